#pragma once
// The message panels' common interface (the panels themselves come with the browser's and the
// message window's editors), and MessageToText, which saves a message as text where no panel
// shows it.
#include "store/Utf16Funcs.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>

class TMimeMessage;

// A panel that shows one parsed message and saves it.
class TAbstractMesgEditor : public QWidget {
public:
    using QWidget::QWidget;

    // Shows the message Raw in the charset its text names. NoAdvertismentCut shows the body
    // without the advertisement cut (a digest is all samples) whatever the options say; the
    // options themselves are never touched, parser threads read them.
    virtual void LoadMessageText(const QByteArray &Raw, bool NoAdvertismentCut) = 0;
    // Shows the loaded message again in Charset.
    virtual void ReloadWithCharset(TIdCharSet Charset) = 0;
    virtual TIdCharSet Charset() const = 0;
    virtual void SetReadOnly(bool ReadOnly) = 0;
    virtual bool ReadOnly() const = 0;
    // The decoded subject of the loaded message.
    virtual QString Subject() const = 0;
    // Edits not yet saved; DropChanges forgets them.
    virtual bool Modified() const = 0;
    virtual void DropChanges() = 0;
    // Write the whole file FileName (file exceptions of applib/Streams.h on failure).
    virtual void SaveAsMessage(const QString &FileName) = 0;
    virtual void SaveAsText(const QString &FileName) = 0;
};

// The text of a message as saved in a ".txt" file: lines "label: value" for From, To, CC and BC
// (each of these two only when not empty), Subject and Date (labels of the language section
// "MesgFields"), an empty line, then the body in the charset the message names (repaired as
// Russian when that option is on). Lines end with "\n".
QString MessageToTextString(const TMimeMessage &Msg);
// That text written to FileName as UTF-8 without a byte-order mark, replacing the file only when
// written whole.
void MessageToText(const TMimeMessage &Msg, const QString &FileName);

// Writes FileName through a temporary file beside it, which Writer fills by its name and which
// then replaces FileName: a failure leaves the old file as it was. A file that existed keeps its
// permissions. File exceptions (applib/Streams.h) when the file cannot be made or replaced;
// anything Writer raises passes on, the temporary file removed.
void SaveThroughTempFile(const QString &FileName, const std::function<void(const QString &TempName)> &Writer);
// The bytes as the whole file FileName, through SaveThroughTempFile.
void SaveBytesToFile(const QString &FileName, const QByteArray &Bytes);
