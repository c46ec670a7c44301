/*
 * Shows a parsed MIME message in tabbed panels: a plain body, an HTML view, an attachment list and
 * header fields, and in editable panels writes the changes back into the message. Raw bytes go
 * through TMimeMessage::Parse into LoadMessage, which clears the panel, shows the bodies with
 * ShowMessageBody, decodes the headers with the charset the body settled on, then calls the
 * virtual AfterLoad, where subclasses arrange pages, attachment rows and header fields, and
 * finally DropChanges. Saving runs WriteBack first and then writes the message's bytes. Bodies and
 * HTML get a new document that replaces the old one, not the old one cleared, so screen readers
 * are not flooded. Attachments opened from the list are written to private temporary folders that
 * exist as long as their row's file object.
 */
#include "store/MimeMessage.h"  // GMime before Qt

#include "browser/MEditors.h"

#include "applib/Dialogs.h"

#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "applib/Streams.h"
#include "applib/WRichEdit.h"
#include "browser/TaskForms.h"
#include "store/AdvertismentFilters.h"
#include "store/MesgSummary.h"
#include "store/MesgUtils.h"
#include "store/MimeCoders.h"
#include "store/WideIdEMailAddress.h"

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeDatabase>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QCoreApplication>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// One "Label: value" line of a text export; the label is the MesgFields language text for Key, and
// the line always ends in a newline, even when Value is empty.
QString FieldLine(const char *Key, const QString &Value)
{
    return LangText(QStringLiteral("MesgFields"), QString::fromLatin1(Key)) + QStringLiteral(": ") + Value + u'\n';
}

// A document that an edit shows looks as the edit made it: the font and the layout settings.
void CopyDocumentSettings(const QTextDocument &From, QTextDocument &To)
{
    To.setDefaultFont(From.defaultFont());
    To.setDefaultTextOption(From.defaultTextOption());
    To.setDocumentMargin(From.documentMargin());
    To.setIndentWidth(From.indentWidth());
    To.setUseDesignMetrics(From.useDesignMetrics());
}

// An empty document to show in place of Like.
QTextDocument *NewDocumentLike(const QTextDocument &Like, QObject *Parent)
{
    // Parented to Parent, so it is freed with that object unless SetBodyDocument frees it first
    // when it is replaced.
    auto *doc = new QTextDocument(Parent);
    CopyDocumentSettings(Like, *doc);
    return doc;
}

} // namespace

// From and To lines always appear, CC and BC only when non-empty, then Subject and Date, a blank
// line and the body. Headers are decoded with the message's declared charset; the body uses its
// own part charset, and the message's charset when the part names none.
QString MessageToTextString(const TMimeMessage &Msg)
{
    const TIdCharSet charset = CharsetFromName(Msg.Charset());
    auto header = [&](const char *Name) { return DecodeHeaderValue(Msg.RawHeader(Name), charset).trimmed(); };
    QString text = FieldLine("From", header("From")) + FieldLine("To", header("To"));
    const QString cc = header("Cc");
    if (!cc.isEmpty())
        text += FieldLine("CC", cc);
    const QString bc = header("Bcc");
    if (!bc.isEmpty())
        text += FieldLine("BC", bc);
    // A date of zero means the message has none; the Date line then has an empty value rather than
    // a date at the epoch.
    const qint64 date = Msg.DateMSecs();
    text += FieldLine("Subject", header("Subject")) +
            FieldLine("Date", date ? FormatMesgDate(TDateDetails::ddDateAndTime, QDateTime::fromMSecsSinceEpoch(date)) : QString());
    text += u'\n';
    QByteArray body;
    QString bodyCharset;
    Msg.BodyText(body, bodyCharset);
    text += CharsetToWideAutoRus(body, CharsetFromName(bodyCharset.isEmpty() ? Msg.Charset() : bodyCharset));
    return text;
}

void MessageToText(const TMimeMessage &Msg, const QString &FileName)
{
    // Always written as UTF-8, whatever the message's charset, and through a temporary file, so a
    // failed write leaves any old file as it was.
    SaveBytesToFile(FileName, MessageToTextString(Msg).toUtf8());
}

// Writer fills a temporary file in the target's own folder, and that file is then renamed over
// FileName. The target is therefore either the old file or the complete new one. An exception from
// Writer propagates, and the QTemporaryFile, still set to auto-remove, deletes the partial file.
void SaveThroughTempFile(const QString &FileName, const std::function<void(const QString &TempName)> &Writer)
{
    const QFileInfo info(FileName);
    QTemporaryFile temp(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    if (!temp.open())
        throw EFCreateError(QStringLiteral("Cannot create ") + FileName + QStringLiteral(": ") + temp.errorString(), FileName, errno);
    const QString tempName = temp.fileName();
    // Closed so Writer can open the name itself; the QTemporaryFile object still owns the file's
    // removal until the rename succeeds.
    temp.close();
    Writer(tempName);
    // An existing target keeps its mode; without this the replacement would carry the temporary
    // file's permissions.
    if (info.exists())
        QFile::setPermissions(tempName, QFile::permissions(FileName));
    if (std::rename(QFile::encodeName(tempName).constData(), QFile::encodeName(FileName).constData()) != 0)
        throw EWriteError(QStringLiteral("Cannot replace ") + FileName);
    temp.setAutoRemove(false);  // it is FileName now
}

void SaveBytesToFile(const QString &FileName, const QByteArray &Bytes)
{
    SaveThroughTempFile(FileName, [&](const QString &TempName) {
        QFile file(TempName);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw EFCreateError(QStringLiteral("Cannot create ") + TempName, FileName, errno);
        // A short write or a failed flush throws before the rename, so a truncated file never
        // replaces the target.
        if (file.write(Bytes) != Bytes.size() || !file.flush())
            throw EWriteError(QStringLiteral("Cannot write ") + FileName);
        file.close();
        // Close can still report an error from the last buffered bytes, so the error state is
        // checked after it too.
        if (file.error() != QFileDevice::NoError)
            throw EWriteError(QStringLiteral("Cannot write ") + FileName);
    });
}

// ---- Body rules ----

void EncodeBodyText(const QString &Text, TIdCharSet Charset, QByteArray &Bytes, QString &UsedName)
{
    // Line ends become CRLF in two steps: "a\r\nb\nc" first becomes "a\nb\nc", then "a\r\nb\r\nc".
    // The first step keeps an existing "\r\n" from turning into "\r\r\n".
    QString text = Text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\n', QStringLiteral("\r\n"));
    if (Charset != TIdCharSet::csNone) {
        Bytes = WideToCharset(text, Charset);
        // Decoding the bytes back and comparing is the test that every character fits the charset;
        // only an exact match keeps it.
        if (CharsetToWide(Bytes, Charset) == text) {
            UsedName = CharsetName(PreferredCharset(Charset));
            return;
        }
    }
    // A character the charset lacks would become "?": the text goes as UTF-8 and says so.
    Bytes = text.toUtf8();
    UsedName = QStringLiteral("utf-8");
}

// A line is a quote when it starts with '>' or its first '>' lies in its first third. "AB> hi
// there" has 12 characters and '>' at 2, and 3 <= 4 makes it a quote. "x = a > b" has '>' at 6,
// and 7 > 3 rules it out. An empty line is never a quote.
bool IsQuoteLine(const QString &Line)
{
    if (Line.isEmpty())
        return false;
    if (Line.at(0) == u'>')
        return true;
    const qsizetype first = Line.indexOf(u'>');
    return first >= 0 && first + 1 <= Line.size() / 3;
}

void DeleteDoubleReturns(QStringList &Lines)
{
    // Walking backwards keeps removals from shifting lines not yet visited; each run of empty
    // lines shrinks to one, so ["a","","","","b"] becomes ["a","","b"].
    for (qsizetype i = Lines.size() - 1; i >= 1; --i)
        if (Lines.at(i).isEmpty() && Lines.at(i - 1).isEmpty())
            Lines.removeAt(i);
}

// Only valid http, https and mailto links are offered, with the scheme compared in lower case; any
// other scheme, such as file:, is never offered.
bool IsOfferableLink(const QUrl &Url)
{
    const QString scheme = Url.scheme().toLower();
    return Url.isValid() && (scheme == u"http" || scheme == u"https" || scheme == u"mailto");
}

namespace {

// The language section for this file's captions, prompts and accessible names.
const QString kSection = QStringLiteral("MesgEditor");

// A tab caption without its "&" marks, as a control's accessible name.
QString CaptionName(const QString &Key)
{
    QString text = LangText(kSection, Key);
    // "&&" is a literal ampersand and a single "&" marks a shortcut letter. The double one is
    // parked as \x01 so that removing the marks does not eat it, then restored as one "&": "Save
    // && &Close" becomes "Save & Close".
    return text.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(u'&').replace(QStringLiteral("\x01"), QStringLiteral("&"));
}

// Greeting removal runs before the advertisement cut. The other options, collapsing blank lines
// and marking quotes, are applied by the callers that use them.
void ApplyBodyFilters(QStringList &Lines, const TBodyFilterOptions &Filters)
{
    if (Filters.GreetingFilter)
        RemoveGreeting(Lines);
    if (Filters.AdvertismentFilter)
        CutAdvertisement(Lines);
}

// An empty name, or one CharsetFromName does not recognise (csNone), gives Fallback.
TIdCharSet PartCharset(const QString &Name, TIdCharSet Fallback)
{
    const TIdCharSet named = Name.isEmpty() ? TIdCharSet::csNone : CharsetFromName(Name);
    return named == TIdCharSet::csNone ? Fallback : named;
}

// Maps each part's Content-ID, without its angle brackets, to the part's content, so "<img1@x>" is
// found as "img1@x". Parts without an ID are skipped, and a later part with the same ID replaces
// an earlier one in the hash.
QHash<QString, QByteArray> CidParts(const TMimeMessage &Msg)
{
    QHash<QString, QByteArray> parts;
    for (const TMimePart &part : Msg.Parts()) {
        QByteArray id = part.RawHeader("Content-ID").trimmed();
        if (id.startsWith('<') && id.endsWith('>'))
            id = id.mid(1, id.size() - 2);
        if (!id.isEmpty())
            parts.insert(QString::fromLatin1(id), part.Content());
    }
    return parts;
}

void WriteTextFile(const QString &FileName, const QString &Text)
{
    // Writes UTF-8 straight into FileName, truncating it; the file closes when the QFile leaves
    // scope.
    QFile file(FileName);
    const QByteArray bytes = Text.toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EFCreateError(QStringLiteral("Cannot create ") + FileName, FileName, errno);
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw EWriteError(QStringLiteral("Cannot write ") + FileName);
}

} // namespace

// ---- The HTML view ----

void TSafeHtmlDocument::SetCidParts(QHash<QString, QByteArray> Parts)
{
    // Keys are lowered here so that loadResource's lookup ignores case. FAsked and FServed start
    // empty so they record only the requests for this content.
    FParts.clear();
    for (auto it = Parts.cbegin(); it != Parts.cend(); ++it)
        FParts.insert(it.key().toLower(), it.value());
    FAsked.clear();
    FServed.clear();
}

QVariant TSafeHtmlDocument::loadResource(int, const QUrl &Name)
{
    // Never the base: it would read local files and relative names.
    FAsked << Name.toString();
    // Any name that is not cid: gets an empty QVariant, so remote or local images simply show as
    // missing.
    if (Name.scheme().compare(u"cid", Qt::CaseInsensitive) != 0)
        return {};
    // The path of "cid:Img1@X" is "Img1@X"; it is lowered to match the keys SetCidParts stored.
    const auto it = FParts.constFind(Name.path().toLower());
    if (it == FParts.cend())
        return {};
    FServed << Name.toString();
    return it.value();
}

// The view owns its first document through the parent link. Clicked links never navigate:
// openLinks is off, and anchorClicked goes to OfferLink.
TMesgHtmlView::TMesgHtmlView(QWidget *Parent) : QTextBrowser(Parent), FDocument(new TSafeHtmlDocument(this))
{
    setDocument(FDocument);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::TextSelectableByKeyboard);
    setTabChangesFocus(false);
    connect(this, &QTextBrowser::anchorClicked, this, &TMesgHtmlView::OfferLink);
}

QVariant TMesgHtmlView::loadResource(int Type, const QUrl &Name)
{
    // The view's own resource lookups go through the current document, so they follow the same
    // cid-only rule.
    return FDocument->loadResource(Type, Name);
}

void TMesgHtmlView::ShowHtml(const QString &Html, QHash<QString, QByteArray> CidParts)
{
    // Built apart and then shown in one step: a document that changes while the view shows it
    // hands its whole old and new text to screen readers, which a long message floods.
    auto *doc = new TSafeHtmlDocument(this);
    // The new document takes the font and layout of the one shown now, so a message looks like the
    // last one did.
    CopyDocumentSettings(*FDocument, *doc);
    doc->SetCidParts(std::move(CidParts));
    doc->setHtml(Html);
    TSafeHtmlDocument *old = FDocument;
    FDocument = doc;
    // The view is switched to the new document before the old one is deleted, so it never points
    // at a freed document.
    setDocument(doc);
    delete old;
    moveCursor(QTextCursor::Start);
}

void TMesgHtmlView::Blank()
{
    // Skips the document swap when nothing is shown, so repeated clears cost nothing.
    if (!FDocument->isEmpty())
        ShowHtml(QString(), {});
}

void TMesgHtmlView::OfferLink(const QUrl &Url)
{
    if (!IsOfferableLink(Url))
        return;
    const QString address = Url.toString();
    // The user sees the full address and must answer Yes before the shell opens it; any other
    // answer drops the link.
    if (WideMessageDlg(LangFormat(kSection, QStringLiteral("OpenLink"), {address}), mtConfirmation, {mbYes, mbNo}) != mrYes)
        return;
    ShellOpener().Open(address);
}

// ---- The base panel ----

TAbstractMesgEditor::TAbstractMesgEditor(QWidget *Parent)
    : QWidget(Parent), FCharsetChosen(DefaultSystemCharset()), FUsedCharset(DefaultSystemCharset())
{
}

TAbstractMesgEditor::~TAbstractMesgEditor() = default;

void TAbstractMesgEditor::SetBodyControls(TWideRichEdit *Body, TMesgHtmlView *Html)
{
    // Either control may be null; every method below checks FBody and FHtml before using them.
    FBody = Body;
    FHtml = Html;
    if (FBody)
        FBody->SetReadOnly(true);
}

TBodyFilterOptions TAbstractMesgEditor::Filters() const
{
    // With program options, their filters are used, or the unfiltered set when FNoAdCut is on.
    // Without options, only the advertisement filter is set, from FNoAdCut, and the other fields
    // keep their defaults.
    if (TOptions *options = ProgramOptions())
        return options->BodyFilters(FNoAdCut ? afuUnfiltered : afuOption);
    TBodyFilterOptions filters;
    filters.AdvertismentFilter = !FNoAdCut;
    return filters;
}

void TAbstractMesgEditor::ClearMessage()
{
    // An empty document in place of the old one, not the old one emptied: emptying a document the
    // edit shows tells screen readers of every character removed (the flood of a long message
    // left the screen reader silent for half a minute).
    if (FBody && !FBody->document()->isEmpty())
        SetBodyDocument(NewDocumentLike(*FBody->document(), FBody));
    // The modified flag is cleared even when the document was already empty and was not replaced.
    if (FBody)
        FBody->document()->setModified(false);
    if (FHtml)
        FHtml->Blank();
    FModifiedMark = false;
    FPlainText.clear();
    FFrom.clear();
    FTo.clear();
    FSubject.clear();
    FDate.clear();
    // A cleared panel is read-only; LoadMessage puts back the state the panel had before.
    FReadOnlyState = true;
    if (FBody)
        FBody->SetReadOnly(true);
    FCharsetChosen = DefaultSystemCharset();
    FPlainShown = FHtmlShown = false;
    // The message goes with its text: a command on "the shown message" must find none.
    FMessage.reset();
}

void TAbstractMesgEditor::LoadMessageText(const QByteArray &Raw, bool NoAdvertismentCut)
{
    // Parses the raw bytes, then loads them as LoadParsedMessage does.
    LoadParsedMessage(TMimeMessage::Parse(Raw), NoAdvertismentCut);
}

void TAbstractMesgEditor::LoadParsedMessage(std::unique_ptr<TMimeMessage> Msg, bool NoAdvertismentCut)
{
    // Stored before loading, because Filters, called while the body is shown, reads it.
    FNoAdCut = NoAdvertismentCut;
    std::unique_ptr<TMimeMessage> msg = std::move(Msg);
    // A failed parse becomes an empty message, so after loading FMessage is never null.
    if (!msg)
        msg = std::make_unique<TMimeMessage>();
    const TIdCharSet charset = PartCharset(msg->Charset(), DefaultSystemCharset());
    LoadMessage(std::move(msg), charset);
}

void TAbstractMesgEditor::LoadMessage(std::unique_ptr<TMimeMessage> Msg, TIdCharSet Charset, bool KeepCharset)
{
    // ClearMessage forces read-only, so the current state is saved first and restored right after.
    const bool readOnly = FReadOnlyState;
    ClearMessage();
    // A panel someone made editable stays so; its body is then shown unfiltered from the start.
    FReadOnlyState = readOnly;
    if (FBody)
        FBody->SetReadOnly(readOnly);
    FMessage = std::move(Msg);
    FCharsetChosen = Charset;
    // The body comes first because it settles FUsedCharset, and the headers below are decoded with
    // it.
    ShowMessageBody(KeepCharset);
    auto header = [&](const char *Name) { return DecodeHeaderValue(FMessage->RawHeader(Name), FUsedCharset).trimmed(); };
    FSubject = header("Subject");
    FFrom = header("From");
    FTo = header("To");
    const qint64 date = FMessage->DateMSecs();
    FDate = date ? FormatMesgDate(TDateDetails::ddDateAndTime, QDateTime::fromMSecsSinceEpoch(date)) : QString();
    // AfterLoad lets subclasses fill their pages; DropChanges comes last, so nothing done while
    // loading counts as a change.
    AfterLoad();
    DropChanges();
}

void TAbstractMesgEditor::ReloadWithCharset(TIdCharSet Charset)
{
    if (!FMessage)
        return;
    // Parsed again from the serialized bytes, with KeepCharset on, so the chosen charset overrides
    // what the parts declare.
    const QByteArray raw = FMessage->ToBytes();
    LoadMessage(TMimeMessage::Parse(raw), Charset, true);
}

void TAbstractMesgEditor::ShowMessageBody(bool KeepCharset)
{
    // Precondition: FMessage is set. Without KeepCharset each part's declared charset wins, and
    // the system default is used when a part names none. FUsedCharset follows the plain part when
    // there is one, otherwise the HTML part. For example, plain koi8-r and HTML utf-8 give
    // FUsedCharset koi8-r, while the HTML is still decoded as utf-8.
    FUsedCharset = FCharsetChosen;
    QByteArray bytes;
    QString charset;
    if (FMessage->TextPart("plain", bytes, charset)) {
        if (!KeepCharset)
            FUsedCharset = PartCharset(charset, DefaultSystemCharset());
        FPlainText = CharsetToWideAutoRus(bytes, FUsedCharset);
        SetBodyText(FPlainText);
        FPlainShown = true;
    }
    // The same bytes and charset variables are reused; this call overwrites what the plain part
    // left in them.
    if (FMessage->TextPart("html", bytes, charset)) {
        TIdCharSet used = FUsedCharset;
        if (!KeepCharset)
            used = PartCharset(charset, DefaultSystemCharset());
        // The HTML part's charset becomes the panel's charset only when there is no plain part to
        // set it.
        if (!FPlainShown)
            FUsedCharset = used;
        if (FHtml)
            FHtml->ShowHtml(CharsetToWideAutoRus(bytes, used), CidParts(*FMessage));
        FHtmlShown = true;
    }
}

namespace {

// The read-only body as a document of its own: the lines inserted in runs, quote lines italic as
// they go in, without undo. Built apart from the edit and then handed to it, this costs a good
// deal less than setting the text in the edit (which formats the whole document once more) and
// then formatting every quote line in place. Like gives the edit's font and layout settings.
QTextDocument *BuildBodyDocument(const QStringList &Lines, bool MarkQuote, const QTextDocument &Like, QObject *Parent)
{
    QTextDocument *doc = NewDocumentLike(Like, Parent);
    // Undo is off while the document is built, so the build is not recorded as undo steps; it is
    // turned back on for later edits.
    doc->setUndoRedoEnabled(false);
    QTextCharFormat plain, italic;
    italic.setFontItalic(true);
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    QString run;
    bool runIsQuote = false;
    // Lines of one kind gather into runs, each inserted with one call. ["a","> b","> c","d"] gives
    // "a\n" plain, "> b\n> c\n" italic and "d" plain. The newline goes with the line it ends, and
    // the last line gets none.
    for (qsizetype i = 0; i < Lines.size(); ++i) {
        const bool quote = MarkQuote && IsQuoteLine(Lines[i]);
        // A run is empty only before the first line, so nothing empty is ever inserted.
        if (quote != runIsQuote && !run.isEmpty()) {
            cursor.insertText(run, runIsQuote ? italic : plain);
            run.clear();
        }
        runIsQuote = quote;
        run += Lines[i];
        if (i + 1 < Lines.size())
            run += u'\n';
    }
    if (!run.isEmpty())
        cursor.insertText(run, runIsQuote ? italic : plain);
    cursor.endEditBlock();
    doc->setUndoRedoEnabled(true);
    doc->setModified(false);
    return doc;
}

} // namespace

void TAbstractMesgEditor::SetBodyText(const QString &Text)
{
    // Empty text leaves the document as it is; during a load ClearMessage has already emptied it.
    if (!FBody || Text.isEmpty())
        return;
    if (!FReadOnlyState) {
        // Set apart too, for the same reason as the read-only body (see ClearMessage).
        QTextDocument *doc = NewDocumentLike(*FBody->document(), FBody);
        doc->setPlainText(Text);
        doc->setModified(false);
        SetBodyDocument(doc);
        FBody->moveCursor(QTextCursor::Start);
        return;
    }
    // The read-only path: split into lines, collapse runs of blank lines if that option is on,
    // drop greetings and advertisements, then mark quotes in italic as the document is built.
    const TBodyFilterOptions filters = Filters();
    QStringList lines = SplitBodyLines(Text);
    if (filters.DeleteDoubleReturn)
        DeleteDoubleReturns(lines);
    ApplyBodyFilters(lines, filters);
    SetBodyDocument(BuildBodyDocument(lines, filters.MarkQuote, *FBody->document(), FBody));
    FBody->moveCursor(QTextCursor::Start);
    // Moving the caret picks up the format of the text at the start, which may be italic; that
    // format is reset after the move so it does not carry over.
    FBody->setCurrentCharFormat(QTextCharFormat());
}

void TAbstractMesgEditor::SetBodyDocument(QTextDocument *Document)
{
    // The QPointer turns null if setDocument destroyed the old document, so it is never deleted
    // twice. Only documents parented to FBody, the ones this file creates, are deleted here.
    QPointer<QTextDocument> old = FBody->document();
    FBody->setDocument(Document);
    if (old && old->parent() == FBody)
        delete old;  // the body of an earlier load (the edit frees its own first document itself)
    FBody->setCurrentCharFormat(QTextCharFormat());
}

void TAbstractMesgEditor::SetReadOnly(bool ReadOnly)
{
    // Nothing happens when the state does not change, so the body is rebuilt only on a real
    // switch.
    if (ReadOnly == FReadOnlyState)
        return;
    FReadOnlyState = ReadOnly;
    if (FBody)
        FBody->SetReadOnly(ReadOnly);
    if (FPlainShown) {
        // What the reader saw was filtered; an editor works on the message's own text.
        const bool modified = Modified();
        SetBodyText(FPlainText);
        if (FBody)
            FBody->document()->setModified(modified);
    }
}

bool TAbstractMesgEditor::Modified() const
{
    // FModifiedMark covers changes outside the body document, such as added or deleted
    // attachments.
    return FModifiedMark || (FBody && FBody->document()->isModified());
}

void TAbstractMesgEditor::DropChanges()
{
    FModifiedMark = false;
    if (FBody)
        FBody->document()->setModified(false);
}

QString TAbstractMesgEditor::GetFilteredBody() const
{
    // With a plain part, the body's text is returned as shown; a read-only body has already been
    // filtered. With only HTML, the view's text goes through the greeting and advertisement
    // filters, but not the blank-line or quote rules, and is joined with "\n". Nothing shown gives
    // an empty string.
    if (FPlainShown && FBody)
        return FBody->toPlainText();
    if (FHtmlShown && FHtml) {
        QStringList lines = SplitBodyLines(FHtml->toPlainText());
        ApplyBodyFilters(lines, Filters());
        return lines.join(u'\n');
    }
    return {};
}

void TAbstractMesgEditor::SaveAsText(const QString &FileName)
{
    auto line = [](const char *Key, const QString &Value) {
        return LangText(QStringLiteral("MesgFields"), QString::fromLatin1(Key)) + QStringLiteral(": ") + Value + u'\n';
    };
    // Always four header lines, even when empty, then a blank line and the filtered body, written
    // as UTF-8.
    WriteTextFile(FileName, line("From", FFrom) + line("To", FTo) + line("Subject", FSubject) + line("Date", FDate) +
                                u'\n' + GetFilteredBody());
}

void TAbstractMesgEditor::SaveAsMessage(const QString &FileName)
{
    // Without a message the file is created empty. This writes the message as it stands; edits
    // reach it only through an override's WriteBack.
    const QByteArray bytes = FMessage ? FMessage->ToBytes() : QByteArray();
    QFile file(FileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EFCreateError(QStringLiteral("Cannot create ") + FileName, FileName, errno);
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw EWriteError(QStringLiteral("Cannot write ") + FileName);
}

// ---- Summaries ----

namespace {

TBodyFilterOptions OptionFilters()
{
    TOptions *options = ProgramOptions();
    // Default filters when there are no program options.
    return options ? options->BodyFilters() : TBodyFilterOptions();
}

bool OnMainThread()
{
    // Also false when no application object exists yet.
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

// The filters are read once here; later changes to the options do not reach this object.
TMesgPreview::TMesgPreview() : FFilters(OptionFilters()) {}

TBodyLinesFilter TMesgPreview::LinesFilter() const
{
    // An empty function when neither filter is on. The lambda holds its own copy of the options,
    // so it does not depend on this object staying alive.
    if (!FFilters.GreetingFilter && !FFilters.AdvertismentFilter)
        return {};
    const TBodyFilterOptions filters = FFilters;
    return [filters](QStringList &Lines) { ApplyBodyFilters(Lines, filters); };
}

bool TMesgPreview::GetSummaryText(const TMimeMessage &Msg, QString &Text) const
{
    // Text is cleared first, so when the preview is turned off the result is false and Text is
    // empty.
    Text.clear();
    const bool mainThread = OnMainThread();
    // Program options are read only on the main thread. Off it, the preview setting is not
    // consulted and the HTML page text is not parsed.
    if (mainThread) {
        TOptions *options = ProgramOptions();
        if (options && !options->ShowPreview())
            return false;
    }
    const TBodyLinesFilter filter = LinesFilter();
    Text = MesgSummaryText(Msg, filter);
    QByteArray bytes;
    QString charset;
    // Returns early off the main thread, when a plain part exists, or when there is no HTML part.
    // Short-circuiting means the HTML call is reached only when there is no plain part, and it
    // then leaves the page's bytes and charset in place for the code below.
    if (!mainThread || Msg.TextPart("plain", bytes, charset) || !Msg.TextPart("html", bytes, charset))
        return true;
    // HTML alone, on the main thread: the page's text, read without loading anything.
    TSafeHtmlDocument document;
    // The charset comes from the part, else the message, else the system default.
    document.setHtml(CharsetToWideAutoRus(bytes, PartCharset(charset, PartCharset(Msg.Charset(), DefaultSystemCharset()))));
    Text = SummaryText(Text, SplitBodyLines(document.toPlainText()), filter);
    return true;
}

// ---- Attachments ----

TAttachmentList::TAttachmentList(QWidget *Parent) : TIndexListView(Parent), FMenu(new QMenu(this))
{
    // Three columns, matching GetItemText: name, type and size.
    for (int i = 0; i < 3; ++i)
        Columns().Add();
    SetRowSelect(true);
    // The object name carries the action kind as "Attach<kind>", so ApplyLanguage can read the
    // kind back and look up its text.
    for (int kind : {okAdd, okDelete, okSave}) {
        TOrderListAction *action = NewOrderListAction(kind, this);
        action->setObjectName(QStringLiteral("Attach%1").arg(kind));
        action->SetControl(this);
        FMenu->addAction(action);
    }
    ApplyLanguage();
}

void TAttachmentList::ApplyLanguage()
{
    for (QAction *action : FMenu->actions())
        action->setText(LangText(QStringLiteral("OrderListBox"), action->objectName().mid(6).toInt()));
}

void TAttachmentList::keyPressEvent(QKeyEvent *Event)
{
    // The Menu key and Shift+F10 open the menu at the centre of the current row, or at the
    // viewport's top-left corner when there is no current row, and count as keyboard openings.
    if (Event->key() == Qt::Key_Menu || (Event->key() == Qt::Key_F10 && (Event->modifiers() & Qt::ShiftModifier))) {
        const QRect row = visualRect(currentIndex());
        PopupMenu(viewport()->mapToGlobal(row.isValid() ? row.center() : QPoint(0, 0)), true);
        Event->accept();
        return;
    }
    TIndexListView::keyPressEvent(Event);
}

void TAttachmentList::contextMenuEvent(QContextMenuEvent *Event)
{
    // Only a menu opened from the keyboard gets its first item chosen.
    PopupMenu(Event->globalPos(), Event->reason() == QContextMenuEvent::Keyboard);
}

void TAttachmentList::PopupMenu(const QPoint &GlobalPos, bool FromKeyboard)
{
    // The actions' enabled state is refreshed before showing; popup returns at once without
    // waiting for a choice.
    UpdateMenuActions(FMenu);
    FMenu->popup(GlobalPos);
    if (!FromKeyboard)
        return;
    // Once the menu has opened (it chooses no item of its own as it shows).
    QPointer<QMenu> menu(FMenu);
    // The timer runs once the menu is up. The QPointer and the FMenu context cancel the work if
    // the menu is gone. A closed menu, or one where an item is already active, is left alone;
    // otherwise the first enabled, visible item that is not a separator is made active.
    QTimer::singleShot(0, FMenu, [menu] {
        if (!menu || !menu->isVisible() || menu->activeAction())
            return;
        for (QAction *a : menu->actions())
            if (!a->isSeparator() && a->isEnabled() && a->isVisible()) {
                menu->setActiveAction(a);
                return;
            }
    });
}

void TAttachmentList::SetRows(std::vector<TRow> Rows)
{
    // The rows are stored before the count is set, so the view asks for the new rows' text.
    FRows = std::move(Rows);
    SetItemCount(int(FRows.size()));
}

QString TAttachmentList::GetItemText(int Index, int Column) const
{
    // An index out of range gives empty text. Column 0 is the name, 1 the type, and any other
    // column the size in bytes as a decimal number.
    if (Index < 0 || size_t(Index) >= FRows.size())
        return {};
    const TRow &row = FRows[size_t(Index)];
    switch (Column) {
    case 0:
        return row.Name;
    case 1:
        return row.Type;
    default:
        return QString::number(row.Size);
    }
}

TAttachmentFile::TAttachmentFile(const QString &Name, const QByteArray &Bytes)
{
    // mkdtemp makes a new folder only the owner can enter, so two attachments with the same name
    // never collide.
    QByteArray pattern = QFile::encodeName(GetTempFolder() + QStringLiteral("/attach-XXXXXX"));
    if (!mkdtemp(pattern.data()))
        throw EFCreateError(QStringLiteral("Cannot create a folder in ") + GetTempFolder(), GetTempFolder(), errno);
    FFolder = QFile::decodeName(pattern);
    // A nameless attachment is saved as "attachment".
    FPath = FFolder + u'/' + (Name.isEmpty() ? QStringLiteral("attachment") : Name);
    QFile file(FPath);
    // NewOnly fails if the path exists, and the file is limited to owner read and write. Any
    // failure removes the whole folder before throwing, so no half-written file stays behind.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(Bytes) != Bytes.size() ||
        !file.flush()) {
        QDir(FFolder).removeRecursively();
        throw EFCreateError(QStringLiteral("Cannot create ") + FPath, FPath, errno);
    }
}

TAttachmentFile::~TAttachmentFile()
{
    // The folder and everything in it goes with this object, so Path() is only good while the
    // object lives.
    QDir(FFolder).removeRecursively();
}

// ---- Tab pages ----

TCommonMesgEditor::TCommonMesgEditor(QWidget *Parent)
    : TAbstractMesgEditor(Parent), FLayout(new QVBoxLayout(this)), FTabs(new QTabWidget(this)),
      FAttachList(new TAttachmentList(this)), FHeaderGrid(new THeaderGrid(this))
{
    // No margins, so the tabs fill the panel.
    FLayout->setContentsMargins(0, 0, 0, 0);
    // Ctrl+F and F3 search the body, read-only or not.
    auto *body = new TFindRichEdit(this);
    body->setObjectName(QStringLiteral("Body"));
    auto *html = new TMesgHtmlView(this);
    html->setObjectName(QStringLiteral("HTML"));
    FAttachList->setObjectName(QStringLiteral("Attach"));
    FHeaderGrid->setObjectName(QStringLiteral("Add"));
    SetBodyControls(body, html);
    // The fixed page order. ShowPage uses it to put a page shown again back in its place, whatever
    // else is hidden.
    FPageOrder = {body, html, FAttachList, FHeaderGrid};
    for (QWidget *page : FPageOrder)
        FTabs->addTab(page, QString());
    // The HTML caption is the fixed word, not a language text, and ApplyLanguage does not change
    // it.
    SetPageCaption(html, QStringLiteral("HTML"));
    FLayout->addWidget(FTabs, 1);
    // The tab row takes the keys; the frame around the pages is no control of its own, and a
    // screen reader would announce it as a nameless focusable filler.
    FTabs->setFocusPolicy(Qt::NoFocus);
    FTabs->tabBar()->setFocusPolicy(Qt::TabFocus);
    FAttachList->SetOrder(&FOrder);
    // Activating a row opens that attachment, after the user confirms.
    connect(FAttachList, &QAbstractItemView::activated, this, [this](const QModelIndex &Index) { OpenAttachment(Index.row()); });
    AddPageKeys();
    ApplyLanguage();
    // The panel starts empty, with pages and rows in their cleared state.
    ClearMessage();
}

// Ctrl+Tab and Ctrl+PgDn (back: Ctrl+Shift+Tab, Ctrl+PgUp) step through the pages from anywhere
// in the panel, the header fields too, not only from the tab row itself.
void TCommonMesgEditor::AddPageKeys()
{
    auto pageAction = [this](const char *Name, int Delta, const QList<QKeySequence> &Keys) {
        auto *action = new QAction(this);
        action->setObjectName(QString::fromLatin1(Name));
        action->setShortcuts(Keys);
        // The shortcuts work while the focus is anywhere inside this panel, but not from other
        // widgets in the window.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(action);
        connect(action, &QAction::triggered, this, [this, Delta] { StepPage(Delta); });
    };
    pageAction("NextPage", 1, {QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)});
    // Shift+Tab can arrive as Backtab or as Tab with Shift, so both are listed.
    pageAction("PreviousPage", -1,
               {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                QKeySequence(Qt::CTRL | Qt::Key_PageUp)});
}

bool TCommonMesgEditor::StepPage(int Delta)
{
    // Steps Delta pages around the tabs, skipping disabled ones, and tries at most count times.
    // With 3 tabs and the current one at 2, Delta 1 gives (2+1+3)%3 = 0. Adding count keeps the
    // value non-negative for Delta -1: from 0, (0-1+3)%3 = 2.
    const int count = FTabs->count();
    int index = FTabs->currentIndex();
    for (int i = 0; i < count; ++i) {
        index = (index + Delta + count) % count;
        if (FTabs->isTabEnabled(index))
            break;
    }
    // Landing back on the current page, for example because no other tab is enabled, reports that
    // nothing changed. With no tabs, index stays -1, which equals currentIndex.
    if (index == FTabs->currentIndex())
        return false;
    FTabs->setCurrentIndex(index);
    // The user asked for that page: it takes the focus, so a screen reader reads it.
    FTabs->currentWidget()->setFocus(Qt::TabFocusReason);
    return true;
}

TCommonMesgEditor::~TCommonMesgEditor() = default;

bool TCommonMesgEditor::PageShown(const QWidget *Page) const
{
    // Tells whether the page is a tab now; a null page is never shown.
    return Page && FTabs->indexOf(const_cast<QWidget *>(Page)) >= 0;
}

void TCommonMesgEditor::ShowPage(QWidget *Page, bool Show)
{
    // Nothing happens when the page is already shown or hidden as asked. Removing a tab keeps the
    // widget, so it can be shown again.
    const int index = FTabs->indexOf(Page);
    if (Show == (index >= 0))
        return;
    if (!Show) {
        FTabs->removeTab(index);
        return;
    }
    // Its place: after the pages of the fixed order before it that are shown.
    int at = 0;
    for (QWidget *page : FPageOrder) {
        if (page == Page)
            break;
        if (FTabs->indexOf(page) >= 0)
            ++at;
    }
    FTabs->insertTab(at, Page, FPageCaptions.value(Page));
}

void TCommonMesgEditor::SetPageCaption(QWidget *Page, const QString &Caption)
{
    // The caption is kept for hidden pages too, so ShowPage can name a page it puts back.
    FPageCaptions.insert(Page, Caption);
    const int index = FTabs->indexOf(Page);
    if (index >= 0)
        FTabs->setTabText(index, Caption);
}

QWidget *TCommonMesgEditor::BodyPage() const { return BodyEdit(); }
QWidget *TCommonMesgEditor::HtmlPage() const { return HtmlView(); }
QWidget *TCommonMesgEditor::AttachPage() const { return FAttachList; }

void TCommonMesgEditor::ApplyLanguage()
{
    // Tab captions keep their "&" marks as shortcuts; the accessible names set below come through
    // CaptionName without them.
    SetPageCaption(BodyPage(), LangText(kSection, QStringLiteral("Body")));
    SetPageCaption(AttachPage(), LangText(kSection, QStringLiteral("Attach")));
    SetPageCaption(FHeaderGrid, LangText(kSection, QStringLiteral("Add")));
    FTabs->setAccessibleName(CaptionName(QStringLiteral("Pages")));
    FTabs->tabBar()->setAccessibleName(CaptionName(QStringLiteral("Pages")));  // the tab row takes the focus
    BodyEdit()->setAccessibleName(CaptionName(QStringLiteral("Body")));
    HtmlView()->setAccessibleName(QStringLiteral("HTML"));
    FAttachList->setAccessibleName(CaptionName(QStringLiteral("Attach")));
    FAttachList->ApplyLanguage();
    FHeaderGrid->setAccessibleName(CaptionName(QStringLiteral("Add")));
    FAttachList->Columns()[0]->SetCaption(LangText(kSection, QStringLiteral("AttachName")));
    FAttachList->Columns()[1]->SetCaption(LangText(kSection, QStringLiteral("AttachType")));
    FAttachList->Columns()[2]->SetCaption(LangText(kSection, QStringLiteral("AttachSize")));
    FHeaderGrid->Columns()[0]->SetCaption(LangText(QStringLiteral("MesgFields"), QStringLiteral("Fields")));
    FHeaderGrid->Columns()[1]->SetCaption(LangText(QStringLiteral("MesgFields"), QStringLiteral("Values")));
    // The grid looks up its labels when it draws, so refilling it repaints them in the new
    // language.
    FillHeaderGrid();
}

void TCommonMesgEditor::changeEvent(QEvent *Event)
{
    if (Event->type() == QEvent::LanguageChange)
        ApplyLanguage();
    TAbstractMesgEditor::changeEvent(Event);
}

void TCommonMesgEditor::ClearMessage()
{
    TAbstractMesgEditor::ClearMessage();
    // Destroying the attachment file objects removes their temporary folders.
    FAttachFiles.clear();
    FAttachParts.clear();
    FAttachList->SetRows({});
    FHeaderRows.clear();
    FillHeaderGrid();
}

void TCommonMesgEditor::AfterLoad()
{
    QWidget *body = BodyPage();
    QWidget *html = HtmlPage();
    QWidget *active = FTabs->currentWidget();
    // A message without any text keeps its (empty) Body page: the panel always has a text page
    // for the keys and the caret.
    const bool bodyShown = PlainShown() || !HtmlShown();
    // The page that stays is the one the user was on, when it still has something to show.
    QWidget *current = active;
    // On Body when the new message has only HTML, the HTML page takes over; on HTML when it has
    // only plain text, Body does. From any other page, or from one that now has nothing to show,
    // Body is used if shown, else HTML.
    if (active == body && !PlainShown() && HtmlShown())
        current = html;
    else if (active == html && !HtmlShown() && PlainShown())
        current = body;
    else if ((active != body && active != html) || (active == body ? !bodyShown : !HtmlShown()))
        current = bodyShown ? body : html;
    // The chosen page is shown and made current before the others are hidden, so removing the
    // active tab never makes the tab widget jump to some other page. It is set again at the end,
    // whatever was inserted or removed around it.
    ShowPage(current, true);
    FTabs->setCurrentWidget(current);
    ShowPage(body, bodyShown);
    ShowPage(html, HtmlShown());
    FTabs->setCurrentWidget(current);

    FillAttachmentRows();
    // The attachments page is shown when there are attachments, or when the panel is editable so
    // that files can be added.
    ShowPage(AttachPage(), !FAttachParts.empty() || !ReadOnly());

    auto header = [&](const char *Name) { return DecodeHeaderValue(Message()->RawHeader(Name), UsedCharset()).trimmed(); };
    // The first value of each row is a MesgFields language key; To reuses the decoded FTo, and the
    // other values are decoded here.
    FHeaderRows = {{QStringLiteral("To"), To()},
                   {QStringLiteral("CC"), header("Cc")},
                   {QStringLiteral("BC"), header("Bcc")},
                   {QStringLiteral("Sender"), header("Sender")},
                   {QStringLiteral("ReplyTo"), header("Reply-To")},
                   {QStringLiteral("Organization"), header("Organization")},
                   {QStringLiteral("NewsGroup"), header("Newsgroups")}};
    FillHeaderGrid();
}

// The rows of the message's attachments; files saved for opening stay with their rows (an added
// attachment is always the last one, so earlier rows keep their places).
void TCommonMesgEditor::FillAttachmentRows()
{
    std::vector<TAttachmentList::TRow> rows;
    FAttachParts.clear();
    const std::vector<TMimePart> parts = Message()->Parts();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].IsAttachment())
            continue;
        // Maps rows to part indexes: parts [text, html, pdf, jpg] with the last two attached give
        // [2, 3].
        FAttachParts.push_back(int(i));
        rows.push_back({parts[i].FileName(), QString::fromLatin1(parts[i].ContentType()), parts[i].Content().size()});
    }
    // Existing file objects keep their rows and new rows get none. Rows beyond the new count are
    // dropped, which removes their folders.
    FAttachFiles.resize(rows.size());
    FAttachList->SetRows(std::move(rows));
}

void TCommonMesgEditor::FillHeaderGrid()
{
    // The grid gets a copy; FHeaderRows stays for later refills.
    FHeaderGrid->SetRows(FHeaderRows);
}

THeaderGrid::THeaderGrid(QWidget *Parent) : TIndexListView(Parent)
{
    // Two columns: the field label and its value.
    Columns().Add();
    Columns().Add();
    SetRowSelect(true);
}

void THeaderGrid::SetRows(std::vector<std::pair<QString, QString>> Rows)
{
    FRows = std::move(Rows);
    SetItemCount(int(FRows.size()));
    // A repaint is asked for so that new texts show even when the row count stays the same.
    viewport()->update();
}

QString THeaderGrid::GetItemText(int Index, int Column) const
{
    // An index out of range gives empty text. Column 0 is the label: To, CC and BC get a trailing
    // colon and the others none.
    if (Index < 0 || size_t(Index) >= FRows.size())
        return {};
    const auto &row = FRows[size_t(Index)];
    if (Column)
        return row.second;
    QString label = LangText(QStringLiteral("MesgFields"), row.first);
    if (row.first == u"To" || row.first == u"CC" || row.first == u"BC")
        label += u':';
    return label;
}

void TCommonMesgEditor::WriteBack()
{
    // Only an editable panel that shows a plain body writes back; a message with HTML alone keeps
    // its body.
    if (!Message() || !PlainShown() || ReadOnly())
        return;
    QByteArray bytes;
    QString charset;
    // The body keeps the panel's charset when every character fits it, and goes as UTF-8
    // otherwise.
    EncodeBodyText(BodyEdit()->toPlainText(), UsedCharset(), bytes, charset);
    Message()->SetPlainText(bytes, charset);
}

void TCommonMesgEditor::SaveToStream(TStream &Stream)
{
    // Anything but an empty stream at position 0 is refused before anything is written. With no
    // message the stream stays empty.
    if (Stream.Size() != 0 || Stream.Position() != 0)
        throw EWriteError(QStringLiteral("A message is saved only into a new, empty stream"));
    if (!Message())
        return;
    WriteBack();
    Message()->SaveToStream(Stream);
}

void TCommonMesgEditor::SetReadOnly(bool ReadOnly)
{
    TAbstractMesgEditor::SetReadOnly(ReadOnly);
    // The attachments page is checked again, so switching to editable shows it for adding files.
    ShowPage(AttachPage(), !FAttachParts.empty() || !ReadOnly);
}

void TCommonMesgEditor::SaveAsMessage(const QString &FileName)
{
    // Only a modified panel writes back before the base writes the bytes.
    if (Modified())
        WriteBack();
    TAbstractMesgEditor::SaveAsMessage(FileName);
}

bool TCommonMesgEditor::DeleteAttachment(int Index)
{
    // Returns false when read-only, without a message, out of range, or when the message does not
    // remove the part.
    if (ReadOnly() || !Message() || Index < 0 || size_t(Index) >= FAttachParts.size())
        return false;
    if (!Message()->RemovePart(FAttachParts[size_t(Index)]))
        return false;
    FModifiedMark = true;
    // Rows, files and part indexes are erased at the same place so they stay aligned; erasing the
    // file object removes its folder.
    std::vector<TAttachmentList::TRow> rows = FAttachList->Rows();
    rows.erase(rows.begin() + Index);
    FAttachFiles.erase(FAttachFiles.begin() + Index);
    FAttachParts.erase(FAttachParts.begin() + Index);
    // Part indexes [2, 3, 5] with row 0 deleted become [3, 5], then [2, 4].
    for (size_t i = size_t(Index); i < FAttachParts.size(); ++i)
        --FAttachParts[i];  // the parts after it moved up by one
    FAttachList->SetRows(std::move(rows));
    return true;
}

bool TCommonMesgEditor::AddAttachmentFile(const QString &Path)
{
    if (ReadOnly() || !Message())
        return false;
    QFile file(Path);
    // Open and read errors throw with the path. The whole file is read into memory, and its type
    // is guessed from both the name and the content.
    if (!file.open(QIODevice::ReadOnly))
        throw EFOpenError(QStringLiteral("Cannot open ") + Path + QStringLiteral(": ") + file.errorString(), Path, errno);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EReadError(QStringLiteral("Cannot read ") + Path + QStringLiteral(": ") + file.errorString());
    const QByteArray type = QMimeDatabase().mimeTypeForFileNameAndData(Path, bytes).name().toLatin1();
    if (!Message()->AddAttachment(QFileInfo(Path).fileName(), type, bytes))
        return false;
    FModifiedMark = true;
    FillAttachmentRows();
    // The new attachment is the last row, so it is selected.
    FAttachList->SetItemIndex(int(FAttachParts.size()) - 1);
    return true;
}

void TCommonMesgEditor::SaveAttachment(int Index, const QString &FileName) const
{
    // Without a message, or with an index out of range, nothing is written; the bytes go through a
    // temporary file renamed over FileName.
    if (!Message() || Index < 0 || size_t(Index) >= FAttachParts.size())
        return;
    SaveBytesToFile(FileName, Message()->Parts()[size_t(FAttachParts[size_t(Index)])].Content());
}

bool TOrderAttachments::CanDelete(int Index) const
{
    // Deleting needs an editable panel and an existing row.
    return !FEditor->ReadOnly() && Index >= 0 && Index < ItemCount();
}

int TOrderAttachments::ItemCount() const
{
    return int(FEditor->AttachmentList()->Rows().size());
}

bool TOrderAttachments::CanAdd() const
{
    // Adding needs an editable panel with a message.
    return !FEditor->ReadOnly() && FEditor->Message();
}

void TOrderAttachments::AddItem()
{
    if (!CanAdd())
        return;
    TFocusKeeper keeper;  // the file dialog took the focus (without a window manager nothing gives it back)
    // The ChooseOpenName hook, when set, replaces the Qt file dialog. A cancelled choice returns
    // an empty path and nothing changes.
    const QString path = ChooseOpenName ? ChooseOpenName(FEditor, FLastFolder)
                                        : QFileDialog::getOpenFileName(FEditor, QString(), FLastFolder);
    if (path.isEmpty())
        return;
    // The folder is remembered only for a file actually chosen, and only after the choice.
    FLastFolder = QFileInfo(path).absolutePath();
    try {
        FEditor->AddAttachmentFile(path);
    } catch (...) {
        // Errors are shown in a box and not passed to the caller.
        ShowErrorBox(ExceptionText(std::current_exception()));
    }
}

void TOrderAttachments::DeleteItem(int Index)
{
    // The checks are in DeleteAttachment; its result is not used here.
    FEditor->DeleteAttachment(Index);
}

void TOrderAttachments::SaveItems(int Index)
{
    if (Index < 0 || Index >= ItemCount())
        return;
    const QString name = FEditor->AttachmentList()->Rows()[size_t(Index)].Name;
    TFocusKeeper keeper;  // the file dialog took the focus (without a window manager nothing gives it back)
    // The row's name is offered as the file name; the ChooseSaveName hook, when set, replaces the
    // dialog.
    const QString target = ChooseSaveName ? ChooseSaveName(FEditor, name)
                                          : QFileDialog::getSaveFileName(FEditor, QString(), name);
    if (target.isEmpty())
        return;
    try {
        FEditor->SaveAttachment(Index, target);
    } catch (...) {
        ShowErrorBox(ExceptionText(std::current_exception()));
    }
}

// ---- The message window's editor ----

TMesgEditor::TMesgEditor(QWidget *Parent) : TCommonMesgEditor(Parent)
{
    auto *grid = new QGridLayout;
    // Eight fields laid out in two pairs per grid row. Key index 3, "ToEmail", goes to grid row 1,
    // with the label in column 2 and the field in column 3.
    const char *keys[] = {"FromRealName", "FromEmail", "ToRealName", "ToEmail", "CC", "BC", "Date", "Subject"};
    int row = 0;
    for (const char *key : keys) {
        auto *label = new QLabel(this);
        auto *field = new QLineEdit(this);
        field->setObjectName(QString::fromLatin1(key));
        label->setBuddy(field);
        grid->addWidget(label, row / 2, (row % 2) * 2);
        grid->addWidget(field, row / 2, (row % 2) * 2 + 1);
        ++row;
        FLabels.push_back(label);
        // Each key is both the MesgFields language key and the name Field looks up.
        FFields.emplace_back(QString::fromLatin1(key), field);
    }
    MainLayout()->insertLayout(0, grid);
    ApplyLanguage();
    // Starts read-only, and this SetReadOnly also makes every field read-only.
    SetReadOnly(true);
}

QLineEdit *TMesgEditor::Field(const QString &Key) const
{
    // A linear search; an unknown key gives null, and the callers here pass only keys built in the
    // constructor.
    for (const auto &f : FFields)
        if (f.first == Key)
            return f.second;
    return nullptr;
}

void TMesgEditor::ApplyLanguage()
{
    TCommonMesgEditor::ApplyLanguage();
    for (size_t i = 0; i < FFields.size(); ++i) {
        const QString text = LangText(QStringLiteral("MesgFields"), FFields[i].first);
        // Labels get a colon; the accessible names do not.
        FLabels[i]->setText(text + u':');
        FFields[i].second->setAccessibleName(text);
    }
}

void TMesgEditor::ClearMessage()
{
    TCommonMesgEditor::ClearMessage();
    for (const auto &f : FFields)
        f.second->clear();
}

void TMesgEditor::SetReadOnly(bool ReadOnly)
{
    TCommonMesgEditor::SetReadOnly(ReadOnly);
    for (const auto &f : FFields)
        f.second->setReadOnly(ReadOnly);
}

void TMesgEditor::AfterLoad()
{
    // Only the first From and the first To address are shown, split into name and address; an
    // empty list leaves both fields empty.
    TCommonMesgEditor::AfterLoad();
    TWideIdEMailAddressList from, to;
    from.SetEMailAddresses(From());
    to.SetEMailAddresses(To());
    auto set = [&](const char *Key, const QString &Value) {
        QLineEdit *field = Field(QString::fromLatin1(Key));
        field->setText(Value);
        // The caret goes to the start so the beginning of a long value shows.
        field->setCursorPosition(0);
    };
    set("FromRealName", from.Count() ? from.Items(0).Name() : QString());
    set("FromEmail", from.Count() ? from.Items(0).Address() : QString());
    set("ToRealName", to.Count() ? to.Items(0).Name() : QString());
    set("ToEmail", to.Count() ? to.Items(0).Address() : QString());
    auto header = [&](const char *Name) { return DecodeHeaderValue(Message()->RawHeader(Name), UsedCharset()).trimmed(); };
    set("CC", header("Cc"));
    set("BC", header("Bcc"));
    set("Date", DateText());
    set("Subject", Subject());
}

bool TMesgEditor::Modified() const
{
    if (TCommonMesgEditor::Modified())
        return true;
    // QLineEdit::setText clears a field's modified flag, so only the user's edits count, not the
    // values AfterLoad sets.
    for (const auto &f : FFields)
        if (f.second->isModified())
            return true;
    return false;
}

void TMesgEditor::DropChanges()
{
    TCommonMesgEditor::DropChanges();
    for (const auto &f : FFields)
        f.second->setModified(false);
}

void TMesgEditor::WriteBack()
{
    // The body is written by the base, and only when a plain part is shown. The header fields
    // below are written even when there is no plain part.
    TCommonMesgEditor::WriteBack();
    if (!Message() || ReadOnly())
        return;
    auto address = [&](const char *Name, const char *Email) {
        TWideIdEMailAddressItem item;
        item.SetName(Field(QString::fromLatin1(Name))->text().trimmed());
        item.SetAddress(Field(QString::fromLatin1(Email))->text().trimmed());
        // A header whose name and address are both empty yields no text, and put then removes it.
        return item.Address().isEmpty() && item.Name().isEmpty() ? QString() : item.Text();
    };
    auto put = [&](const char *Header, const QString &Value) {
        if (Value.isEmpty())
            Message()->RemoveHeader(Header);
        else
            Message()->SetHeader(Header, Value);  // words that are not ASCII go out encoded as UTF-8
    };
    Message()->SetHeader("Unsent", QStringLiteral("1"));  // what IsUnsentMessage looks for
    put("From", address("FromRealName", "FromEmail"));
    put("To", address("ToRealName", "ToEmail"));
    put("Cc", Field(QStringLiteral("CC"))->text().trimmed());
    put("Bcc", Field(QStringLiteral("BC"))->text().trimmed());
    // The subject is not trimmed; an empty subject removes the header.
    put("Subject", Field(QStringLiteral("Subject"))->text());
}

QString TCommonMesgEditor::AttachmentFilePath(int Index) const
{
    // Empty when no file has been written for that row yet.
    if (Index < 0 || size_t(Index) >= FAttachFiles.size() || !FAttachFiles[size_t(Index)])
        return {};
    return FAttachFiles[size_t(Index)]->Path();
}

void TCommonMesgEditor::ReleaseAttachmentFile(int Index)
{
    // Destroying the file object removes its folder; the next OpenAttachment writes the file
    // again.
    if (Index >= 0 && size_t(Index) < FAttachFiles.size())
        FAttachFiles[size_t(Index)].reset();
}

bool TCommonMesgEditor::OpenAttachment(int Index)
{
    if (!Message() || Index < 0 || size_t(Index) >= FAttachParts.size())
        return false;
    const TAttachmentList::TRow &row = FAttachList->Rows()[size_t(Index)];
    // The user confirms with the attachment's name and type. The file is written on the first open
    // and reused after that; a write failure is shown and returns false.
    if (WideMessageDlg(LangFormat(kSection, QStringLiteral("OpenAttachment"), {row.Name, row.Type}), mtConfirmation,
                       {mbYes, mbNo}) != mrYes)
        return false;
    auto &file = FAttachFiles[size_t(Index)];
    if (!file) {
        // A copy of the part, taken before the file is written.
        const TMimePart part = Message()->Parts()[size_t(FAttachParts[size_t(Index)])];
        try {
            file = std::make_unique<TAttachmentFile>(row.Name, part.Content());
        } catch (...) {
            ShowErrorBox(ExceptionText(std::current_exception()));
            return false;
        }
    }
    ShellOpenFile(file->Path());
    return true;
}

// ---- The browser's pane ----

TQuickMesgEditor::TQuickMesgEditor(QWidget *Parent) : TCommonMesgEditor(Parent)
{
    auto *grid = new QGridLayout;
    auto addField = [&](int Row, QLabel *&Label, QLineEdit *&Field) {
        Label = new QLabel(this);
        Field = new QLineEdit(this);
        // Read-only but still reachable with the keyboard, so screen readers can read the header
        // values.
        Field->setReadOnly(true);
        Field->setFocusPolicy(Qt::StrongFocus);
        Label->setBuddy(Field);
        grid->addWidget(Label, Row, 0);
        grid->addWidget(Field, Row, 1);
    };
    addField(0, FFromLabel, FFromField);
    addField(1, FToLabel, FToField);
    addField(2, FSubjectLabel, FSubjectField);
    MainLayout()->insertLayout(0, grid);
    setTabOrder(FFromField, FToField);
    setTabOrder(FToField, FSubjectField);
    // Tab moves from the three fields to the tab widget.
    setTabOrder(FSubjectField, Tabs());
    ApplyLanguage();
    // The header page follows the program option when there is one.
    if (TOptions *options = ProgramOptions())
        SetShowHeader(options->ShowHeader());
}

void TQuickMesgEditor::ApplyLanguage()
{
    TCommonMesgEditor::ApplyLanguage();
    // Skipped while the fields do not exist yet.
    if (!FFromLabel)
        return;
    const QString section = QStringLiteral("MesgFields");
    FFromLabel->setText(LangText(section, QStringLiteral("From")) + u':');
    FToLabel->setText(LangText(section, QStringLiteral("To")) + u':');
    FSubjectLabel->setText(LangText(section, QStringLiteral("Subject")) + u':');
    FFromField->setAccessibleName(LangText(section, QStringLiteral("From")));
    FToField->setAccessibleName(LangText(section, QStringLiteral("To")));
    FSubjectField->setAccessibleName(LangText(section, QStringLiteral("Subject")));
    if (FHeaderText) {
        // The header page is added at the end of the tabs, so its caption is set by index here.
        Tabs()->setTabText(Tabs()->indexOf(FHeaderText), LangText(kSection, QStringLiteral("Header")));
        FHeaderText->setAccessibleName(CaptionName(QStringLiteral("Header")));
    }
}

QWidget *TQuickMesgEditor::HeaderPage() const { return FHeaderText; }

void TQuickMesgEditor::ClearMessage()
{
    TCommonMesgEditor::ClearMessage();
    // Skipped while the fields do not exist yet.
    if (!FFromField)
        return;
    FFromField->clear();
    FToField->clear();
    FSubjectField->clear();
    if (FHeaderText)
        FHeaderText->clear();
}

void TQuickMesgEditor::AfterLoad()
{
    TCommonMesgEditor::AfterLoad();
    FFromField->setText(From());
    FToField->setText(To());
    FSubjectField->setText(Subject());
    for (QLineEdit *field : {FFromField, FToField, FSubjectField})
        field->setCursorPosition(0);
    if (FHeaderText) {
        const QByteArray bytes = Message()->ToBytes();
        // The header text is everything before the first blank line, whichever form comes first.
        // In "A: 1\r\nB: 2\r\n\r\nbody", "\r\n\r\n" is at 10, so it is "A: 1\r\nB: 2". With no
        // blank line the whole message is used.
        qsizetype end = bytes.indexOf("\n\n");
        const qsizetype crEnd = bytes.indexOf("\r\n\r\n");
        if (crEnd >= 0 && (end < 0 || crEnd < end))
            end = crEnd;
        FHeaderText->setPlainText(DecodeHeaderValue(end >= 0 ? bytes.left(end) : bytes, UsedCharset()));
    }
}

void TQuickMesgEditor::SetShowHeader(bool Show)
{
    // Does nothing when the page is already there or already gone as asked.
    if (Show == (FHeaderText != nullptr))
        return;
    if (Show) {
        FHeaderText = new TWideRichEdit(this);
        FHeaderText->SetReadOnly(true);
        Tabs()->addTab(FHeaderText, QString());
        ApplyLanguage();
        // A new page is filled by running the whole AfterLoad again when a message is loaded.
        if (Message())
            AfterLoad();
    } else {
        // Deleting the page also removes its tab from the tab widget.
        delete FHeaderText;
        FHeaderText = nullptr;
    }
}

bool TQuickMesgEditor::event(QEvent *Event)
{
    // A change of the option is reread here; the event counts as handled and is not passed on.
    if (Event->type() == WM_SHOWHEADER_CHANGED) {
        if (TOptions *options = ProgramOptions())
            SetShowHeader(options->ShowHeader());
        return true;
    }
    return TCommonMesgEditor::event(Event);
}
