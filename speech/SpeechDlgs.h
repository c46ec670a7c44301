#pragma once
// The speech settings' dialogs, built with the dialog builder over the settings they edit. Each
// answers true when it closed with OK; the bound values are then in the object and saved with
// the program's options. The read-aloud window's menu opens them.
#include <QString>

class QWidget;
class TMultiSapiEngines;
class TSpeechOptions;

// Which header fields are read, and how From, To and Subject are read.
bool FieldsToSpeechDlg(QWidget *Parent, TSpeechOptions &Options);
// Speakers, WAV or MP3 files, and the folder for the files.
bool DestSpeechDlg(QWidget *Parent, TMultiSapiEngines &Engines);
// Engine, speed and pitch (applied at once, so a test phrase sounds as set) and the test phrase.
bool SynthDlg(QWidget *Parent, TMultiSapiEngines &Engines);
// SynthDlg with the test phrase going to the speakers whatever the destination; Cancel puts the
// engine, speed, pitch and every other setting of Engines back as they were, and the destination
// is the former one again in any case.
bool ShowSynthDlg(QWidget *Parent, TMultiSapiEngines &Engines);
// Whether the screen reader's hot keys are used.
bool JawsDlg(QWidget *Parent, TSpeechOptions &Options);
