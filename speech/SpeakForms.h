#pragma once
// The read-aloud browser window: the browser window with a "Speak!" menu. Start reads the
// messages of the list one after another, from the selected one to the end, field by field
// (number, From, To, Date, Subject, body; one engine call per field), to the speakers or into one
// WAV or MP3 file per message ("qbymesg0001.wav" ... in the destination folder). While it reads,
// the preview keeps the message being read (a row selected meanwhile is not shown) and its caret
// follows the word being spoken. Alt+1/2/3/6 say From, Date, To and Subject of the selected
// message through the screen reader.
//
// One run at a time in the whole process: the window that started it owns it, and Stop, from
// whichever window it is pressed, stops that run. The messages of a run are the ids of the rows
// from the selected one to the end, taken at Start, so rows that arrive, go or move meanwhile
// neither shift nor repeat what is read. A run that cannot go on (no encoder, a file that cannot
// be made, an engine that does not answer) stops and says why and how many messages were done.
#include "browser/TriForms.h"

#include <QLocale>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <vector>

class QAction;
class QTimer;
class TSpeechOptions;

// Makes the read-aloud window the program's browser window class (new windows, the first one
// and a restored window set are of it). The program calls it before its first window.
void RegisterSpeakForm();

// Where the run's watchdog reads the time (monotonic ms; empty: the steady clock), and how long
// an engine may stay silent (no word, no end) before the run is given up. Both give the previous.
using TSpeakClock = std::function<std::int64_t()>;
TSpeakClock SetSpeakFormClock(TSpeakClock Clock);
std::int64_t SetSpeakWatchdogLimit(std::int64_t LimitMs);
// The system's language, which decides whether the engine reset item is offered (empty:
// QLocale::system()). Gives the previous.
using TSystemLanguage = std::function<QLocale::Language()>;
TSystemLanguage SetSystemLanguageHook(TSystemLanguage Hook);

// How a control is announced to the screen reader again (empty: an accessibility focus event).
// Gives the previous.
using TFocusAnnouncer = std::function<void(QWidget *)>;
TFocusAnnouncer SetFocusAnnouncer(TFocusAnnouncer Announcer);

// A read-aloud run is in progress somewhere in the process.
bool SpeakReading();

class TSpeakForm : public TTriForm {
    Q_OBJECT
public:
    Q_INVOKABLE explicit TSpeakForm(QWidget *Parent = nullptr);
    ~TSpeakForm() override;

    // The window whose run is in progress (null when none).
    static TSpeakForm *ReadingForm();

    // The commands (also run by tests without a key). Stop stops the run of the window that
    // owns it, wherever it is pressed.
    void AStartSpeakExecute();
    void AStopSpeakExecute();
    void APauseSpeakExecute();
    void AResumeSpeakExecute();
    void ASpeechEnginesExecute();
    void AFieldsToSpeechExecute();
    void ADestSpeechExecute();
    void AJawsFromExecute();
    void AJawsDateExecute();
    void AJawsToExecute();
    void AJawsSubjectExecute();
    void mJawsIntegrationClick();
    void mDigaloResetClick();
    bool CanChangeSettings() const;
    bool CanStart() const;
    bool CanStop() const;
    bool CanPause() const;
    bool CanResume() const;
    bool CanSayFields() const;
    // The command of that object name (null when the window has none).
    QAction *SpeakAction(const QString &Name) const;

    // The reading state: the field being spoken (0 between messages), messages begun in this
    // run, the id of the message being read (0: none), the run's message ids.
    bool HoldPreview() const { return FHoldPreview; }
    int FieldIndex() const { return FFieldIndex; }
    int MesgCounter() const { return FMesgCounter; }
    std::uint32_t ReadingId() const;
    const std::vector<std::uint32_t> &RunIds() const { return FRunIds; }

    // The text of field Kind (TSpeechOptions::TSpeechField) of the message being read.
    QString BuildFieldText(int Kind);
    // The caret of the preview to the body position Position of the spoken text.
    void ShowSpeakPosition(int Position);
    // The watchdog's check (its timer's, also called by tests).
    void WatchdogTick();

protected:
    bool PreviewHeld() const override { return FHoldPreview; }
    void LoadItemToEditor(TMesgItem *Row, TAbstractMesgEditor *Editor) override;
    bool event(QEvent *Event) override;
    void closeEvent(QCloseEvent *Event) override;

private:
    enum TEndKind { ekEnded, ekFailed };

    void BuildSpeakCommands();
    TSpeechOptions *Engines() const;
    bool CheckStart(QString &Folder);
    bool CheckSpeakers();
    void SpeakNextMessage();
    void SpeakNextField();
    bool SpeakField(int Kind);
    void GoToNextMessage();
    void RunPendingMessages();
    bool ShowRunMessage();
    bool IsLastMessage() const;
    bool RouteOutput();
    void StopRun(TEndKind Kind);
    void FailRun(const QString &Reason);
    void ShowMp3Finished();
    void ShowOutputFailed(const QString &Reason, int FilesDone);
    void SayField(int Kind);
    void EngineAnswered();
    void AnnounceFocusedEditorAgain(TAbstractMesgEditor *Editor);
    void KeepLongBlockLayouts();

    // The run.
    std::vector<std::uint32_t> FRunIds;
    int FRunPos = -1;              // index into FRunIds of the message being read
    int FFieldIndex = 0;
    int FMesgCounter = 0;
    int FDoneCount = 0;            // messages read to their end (the text of a failed run)
    QString FPrevSubject;
    bool FOverwriteAll = false;
    bool FHoldPreview = false;
    bool FToFile = false;
    QString FFolder;               // the destination folder of the run, with its "/"
    bool FAwaitingDone = false;
    bool FSpokeInMessage = false;  // a field of the message being read was given to the engine
    bool FStepping = false;        // a message step is running (the next one waits for it)
    bool FNextMessagePending = false;
    std::vector<qsizetype> FBodyOffsets;  // spoken body position -> preview text position
    std::int64_t FLastSign = 0;    // when the engine last answered (watchdog clock)
    QTimer *FWatchdog = nullptr;
    std::vector<QAction *> FActions;
};
