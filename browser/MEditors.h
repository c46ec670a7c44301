#pragma once
// The message panels' common interface (the panels themselves come with the browser's and the
// message window's editors), and MessageToText, which saves a message as text where no panel
// shows it.
#include "applib/ActsEdit.h"
#include "applib/IndexListView.h"
#include "browser/GOptions.h"
#include "store/MesgSummary.h"
#include "store/Utf16Funcs.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QMenu;
class QLineEdit;
class QVBoxLayout;
class QTabWidget;
class TMimeMessage;
class TStream;
class TWideRichEdit;

// A panel that shows one parsed message and saves it.
// Text written back into a message: in Charset when every character fits it, else as UTF-8
// (Bytes, with the charset name in UsedName); CR LF line ends.
void EncodeBodyText(const QString &Text, TIdCharSet Charset, QByteArray &Bytes, QString &UsedName);

// The panel's body rules, as pure functions. A quote line is a non-empty line that begins with
// ">", or whose first ">" stands (counting from 1) no further than a third of its length.
bool IsQuoteLine(const QString &Line);
// Runs of empty lines become one empty line.
void DeleteDoubleReturns(QStringList &Lines);
// The links the program offers to the desktop: http, https and mailto, nothing else.
bool IsOfferableLink(const QUrl &Url);

// The document of the HTML view: it answers only "cid:" resources, from the parts of the
// message in memory. Anything else (http, https, file, relative names, style sheet imports)
// gets nothing, so showing a message never reaches the network or the disk.
class TSafeHtmlDocument : public QTextDocument {
    Q_OBJECT
public:
    using QTextDocument::QTextDocument;
    // Content ids (without angle brackets) and their parts' bytes.
    void SetCidParts(QHash<QString, QByteArray> Parts);
    // The resources asked for since the last SetCidParts, and those served.
    const QStringList &Asked() const { return FAsked; }
    const QStringList &Served() const { return FServed; }
    QVariant loadResource(int Type, const QUrl &Name) override;

private:
    QHash<QString, QByteArray> FParts;  // keyed by lower-case id
    QStringList FAsked;
    QStringList FServed;
};

// The HTML page of a panel: a text browser that follows no link itself and runs nothing; the
// caret and Tab reach its links. An activated link is offered to the desktop's opener after
// a question showing its address, and only when IsOfferableLink allows it.
class TMesgHtmlView : public QTextBrowser {
    Q_OBJECT
public:
    explicit TMesgHtmlView(QWidget *Parent = nullptr);
    void ShowHtml(const QString &Html, QHash<QString, QByteArray> CidParts);
    void Blank();
    TSafeHtmlDocument *SafeDocument() const { return FDocument; }
    // What activating Url does (the view's anchorClicked ends here).
    void OfferLink(const QUrl &Url);

protected:
    QVariant loadResource(int Type, const QUrl &Name) override;

private:
    TSafeHtmlDocument *FDocument;
};

// A panel that shows one parsed message and saves it. The interface calls have defaults for a
// panel of the family below; other panels (a test's) give their own.
class TAbstractMesgEditor : public QWidget {
    Q_OBJECT
public:
    explicit TAbstractMesgEditor(QWidget *Parent = nullptr);
    ~TAbstractMesgEditor() override;

    // Shows the message Raw in the charset its text names. NoAdvertismentCut shows the body
    // without the advertisement cut (a digest is all samples) whatever the options say; the
    // options themselves are never touched, parser threads read them.
    virtual void LoadMessageText(const QByteArray &Raw, bool NoAdvertismentCut);
    // The same for a message parsed already (the panel takes it).
    void LoadParsedMessage(std::unique_ptr<TMimeMessage> Msg, bool NoAdvertismentCut);
    // Shows the loaded message again in Charset.
    virtual void ReloadWithCharset(TIdCharSet Charset);
    virtual TIdCharSet Charset() const { return FCharsetChosen; }
    // Filters and quote marks apply only to read-only text: a panel made editable shows the
    // message's own body again, unfiltered (an unsent draft keeps its greeting and signature).
    virtual void SetReadOnly(bool ReadOnly);
    virtual bool ReadOnly() const { return FReadOnlyState; }
    // The decoded subject of the loaded message.
    virtual QString Subject() const { return FSubject; }
    // Edits not yet saved; DropChanges forgets them.
    virtual bool Modified() const;
    virtual void DropChanges();
    // Write the whole file FileName (file exceptions of applib/Streams.h on failure).
    virtual void SaveAsMessage(const QString &FileName);
    virtual void SaveAsText(const QString &FileName);

    // Empties the panel and forgets its message (Message() is then null); it becomes read-only,
    // with the system's charset.
    virtual void ClearMessage();
    // Shows Msg (the panel takes it) in Charset; KeepCharset ignores the charsets the parts name.
    void LoadMessage(std::unique_ptr<TMimeMessage> Msg, TIdCharSet Charset, bool KeepCharset = false);
    TMimeMessage *Message() const { return FMessage.get(); }
    bool PlainShown() const { return FPlainShown; }
    bool HtmlShown() const { return FHtmlShown; }
    TIdCharSet UsedCharset() const { return FUsedCharset; }
    QString From() const { return FFrom; }
    QString To() const { return FTo; }
    QString DateText() const { return FDate; }
    TWideRichEdit *BodyEdit() const { return FBody; }
    TMesgHtmlView *HtmlView() const { return FHtml; }
    // The text that is saved and spoken: the body as shown, or the HTML page's text filtered.
    QString GetFilteredBody() const;
    // The filters of the loads to come (by default the options' own).
    TBodyFilterOptions Filters() const;

protected:
    // Sets the body as the read-only rules say; editable text is set as it is.
    virtual void SetBodyText(const QString &Text);
    // Tab pages and lists after a load.
    virtual void AfterLoad() {}
    void ShowMessageBody(bool KeepCharset);
    // Widgets the panels make (either may stay null).
    void SetBodyControls(TWideRichEdit *Body, TMesgHtmlView *Html);
    bool FModifiedMark = false;

private:
    // Shows Document in the body edit (which takes it) and frees the one shown before.
    void SetBodyDocument(QTextDocument *Document);

    std::unique_ptr<TMimeMessage> FMessage;
    TWideRichEdit *FBody = nullptr;
    TMesgHtmlView *FHtml = nullptr;
    TIdCharSet FCharsetChosen;
    TIdCharSet FUsedCharset;
    bool FPlainShown = false;
    bool FHtmlShown = false;
    bool FReadOnlyState = true;
    bool FNoAdCut = false;
    QString FPlainText;  // the plain part as decoded, before any filter
    QString FFrom, FTo, FSubject, FDate;
};

// The summary texts of the message list and the speech window: the header block and the first
// body lines, the greeting filter and the advertisement cut applied as the filters of one load
// say. It holds no widget, so parser threads share one; an HTML-only message gives its text
// only on the main thread (its document is a GUI object), the header block elsewhere.
class TMesgPreview {
public:
    explicit TMesgPreview(const TBodyFilterOptions &Filters) : FFilters(Filters) {}
    // The options' filters when the options exist, the defaults otherwise.
    TMesgPreview();
    // The summary of Msg into Text. False, Text empty, when the ShowPreview option is off and
    // the caller is the main thread: the list then shows no summary there.
    bool GetSummaryText(const TMimeMessage &Msg, QString &Text) const;
    TBodyLinesFilter LinesFilter() const;

private:
    TBodyFilterOptions FFilters;
};

// The attachment list: one row per attachment of the message (name, type, size). Its item-list
// commands go to the order interface the panel gives it.
class TAttachmentList : public TIndexListView, public IOrderInterface {
    Q_OBJECT
public:
    struct TRow {
        QString Name;
        QString Type;
        qint64 Size = 0;
    };
    explicit TAttachmentList(QWidget *Parent = nullptr);
    void SetRows(std::vector<TRow> Rows);
    const std::vector<TRow> &Rows() const { return FRows; }
    void SetOrder(IOrderInterface *Order) { FOrder = Order; }
    // The context menu (Menu key, Shift+F10, right click): add, delete and save as, each enabled
    // as the order interface allows. Opened from the keyboard it starts on its first command that
    // can run, so that a screen reader reads it at once and Enter runs it.
    QMenu *CommandMenu() const { return FMenu; }
    void ApplyLanguage();

    bool CanDo(int Kind) const override { return FOrder && FOrder->CanDo(Kind); }
    bool CanAdd() const override { return FOrder && FOrder->CanAdd(); }
    bool CanDelete(int Index) const override { return FOrder && FOrder->CanDelete(Index); }
    int ItemCount() const override { return int(FRows.size()); }
    void AddItem() override { if (FOrder) FOrder->AddItem(); }
    void DeleteItem(int Index) override { if (FOrder) FOrder->DeleteItem(Index); }
    void MoveItem(int From, int To) override { if (FOrder) FOrder->MoveItem(From, To); }
    void LoadItems(int Index) override { if (FOrder) FOrder->LoadItems(Index); }
    void SaveItems(int Index) override { if (FOrder) FOrder->SaveItems(Index); }
    void MakeDefault(int Index) override { if (FOrder) FOrder->MakeDefault(Index); }
    void ItemProperties(int Index) override { if (FOrder) FOrder->ItemProperties(Index); }

protected:
    QString GetItemText(int Index, int Column) const override;
    void keyPressEvent(QKeyEvent *Event) override;
    void contextMenuEvent(QContextMenuEvent *Event) override;

private:
    void PopupMenu(const QPoint &GlobalPos, bool FromKeyboard);
    std::vector<TRow> FRows;
    IOrderInterface *FOrder = nullptr;
    QMenu *FMenu;
};

// The header grid: field labels (language section "MesgFields") and their values.
class THeaderGrid : public TIndexListView {
    Q_OBJECT
public:
    explicit THeaderGrid(QWidget *Parent = nullptr);
    // Pairs of a "MesgFields" key and a value.
    void SetRows(std::vector<std::pair<QString, QString>> Rows);

protected:
    QString GetItemText(int Index, int Column) const override;

private:
    std::vector<std::pair<QString, QString>> FRows;
};

// An attachment saved for opening: a folder of its own in GetTempFolder() holding the file
// under its own name (0600), both removed with this object.
class TAttachmentFile {
public:
    TAttachmentFile(const QString &Name, const QByteArray &Bytes);
    ~TAttachmentFile();
    TAttachmentFile(const TAttachmentFile &) = delete;
    TAttachmentFile &operator=(const TAttachmentFile &) = delete;
    QString Path() const { return FPath; }

private:
    QString FFolder;
    QString FPath;
};

class TCommonMesgEditor;

// The item-list commands of the attachment list: add and delete (editable panels only) and save
// as. The files come from ChooseOpenName (an open dialog starting in the folder of the last file
// added) and ChooseSaveName (a save dialog); tests put in their own. Either answers an empty
// name when cancelled.
class TOrderAttachments : public IOrderInterface {
public:
    explicit TOrderAttachments(TCommonMesgEditor *Editor) : FEditor(Editor) {}
    std::function<QString(QWidget *Parent, const QString &Name)> ChooseSaveName;
    std::function<QString(QWidget *Parent, const QString &Folder)> ChooseOpenName;

    bool CanDo(int Kind) const override { return Kind == 0 || Kind == 1 || Kind == 5; }
    bool CanAdd() const override;
    bool CanDelete(int Index) const override;
    int ItemCount() const override;
    void AddItem() override;
    void DeleteItem(int Index) override;
    void MoveItem(int, int) override {}
    void LoadItems(int) override {}
    void SaveItems(int Index) override;
    void MakeDefault(int) override {}
    void ItemProperties(int) override {}

private:
    TCommonMesgEditor *FEditor;
    QString FLastFolder;
};

// The tab pages over the base: Body, HTML, Attach and Add (the header grid).
class TCommonMesgEditor : public TAbstractMesgEditor {
    Q_OBJECT
public:
    explicit TCommonMesgEditor(QWidget *Parent = nullptr);
    ~TCommonMesgEditor() override;
    void ClearMessage() override;
    virtual void ApplyLanguage();
    // Puts the edits into the message: the body into its plain text (when it shows one).
    virtual void WriteBack();
    // The whole message with the edits, written into Stream, which must be new and empty (a
    // stream that holds anything would keep its old tail after a shorter message):
    // EWriteError otherwise, the stream untouched.
    void SaveToStream(TStream &Stream);
    void SaveAsMessage(const QString &FileName) override;
    // An editable panel always shows its Attach page (files may be added).
    void SetReadOnly(bool ReadOnly) override;
    QTabWidget *Tabs() const { return FTabs; }
    TAttachmentList *AttachmentList() const { return FAttachList; }
    THeaderGrid *HeaderGrid() const { return FHeaderGrid; }
    QWidget *BodyPage() const;
    QWidget *HtmlPage() const;
    QWidget *AttachPage() const;
    // Asks, naming the file and its type, then saves attachment Index to a folder of its own
    // and hands it to the opener. False when not opened.
    bool OpenAttachment(int Index);
    // Forgets the saved file of attachment Index (its folder goes).
    void ReleaseAttachmentFile(int Index);
    QString AttachmentFilePath(int Index) const;
    TOrderAttachments &AttachmentOrder() { return FOrder; }
    // The next (Delta 1) or previous (-1) visible page, in a circle; it takes the focus. False
    // when there is no other page.
    bool StepPage(int Delta);
    // Whether Page is one of the pages offered: a page with nothing to show is taken out of the
    // tab widget (Qt 6.4 leaves a hidden tab reachable by the arrow keys and on the
    // accessibility bus) and put back in its place when it has.
    bool PageShown(const QWidget *Page) const;
    void ShowPage(QWidget *Page, bool Show);
    // Removes attachment Index from the message (the panel is then modified).
    bool DeleteAttachment(int Index);
    // Adds the file Path to the message as an attachment of its own name and type (editable
    // panels only; the panel is then modified). File exceptions of applib/Streams.h when the
    // file cannot be read.
    bool AddAttachmentFile(const QString &Path);
    // Writes attachment Index's content to FileName (file exceptions of applib/Streams.h).
    void SaveAttachment(int Index, const QString &FileName) const;

protected:
    void AfterLoad() override;
    // A language switch: the pages' captions and names again (ApplyLanguage).
    void changeEvent(QEvent *Event) override;
    QVBoxLayout *MainLayout() const { return FLayout; }

private:
    void FillHeaderGrid();
    void FillAttachmentRows();
    void AddPageKeys();
    void SetPageCaption(QWidget *Page, const QString &Caption);
    QVBoxLayout *FLayout;
    QTabWidget *FTabs;
    TAttachmentList *FAttachList;
    THeaderGrid *FHeaderGrid;
    std::vector<QWidget *> FPageOrder;  // body, HTML, attachments, headers: the places of the pages
    QHash<const QWidget *, QString> FPageCaptions;  // also of the pages taken out
    std::vector<std::pair<QString, QString>> FHeaderRows;
    std::vector<int> FAttachParts;  // part index of each attachment row
    std::vector<std::unique_ptr<TAttachmentFile>> FAttachFiles;
    TOrderAttachments FOrder{this};
};

// The full editor of the message window: sender, recipients, date and subject as edit fields
// above the pages; WriteBack also rebuilds those headers.
class TMesgEditor : public TCommonMesgEditor {
    Q_OBJECT
public:
    explicit TMesgEditor(QWidget *Parent = nullptr);
    void ClearMessage() override;
    void ApplyLanguage() override;
    void WriteBack() override;
    bool Modified() const override;
    void DropChanges() override;
    void SetReadOnly(bool ReadOnly) override;
    // The fields by their "MesgFields" keys: FromRealName, FromEmail, ToRealName, ToEmail,
    // Date, Subject, CC, BC.
    QLineEdit *Field(const QString &Key) const;

protected:
    void AfterLoad() override;

private:
    std::vector<std::pair<QString, QLineEdit *>> FFields;
    std::vector<QLabel *> FLabels;
};

// The lower pane of the browser window: From, To and Subject above the tabs, and the message's
// raw header on a "Header" page while the ShowHeader option is on.
class TQuickMesgEditor : public TCommonMesgEditor {
    Q_OBJECT
public:
    explicit TQuickMesgEditor(QWidget *Parent = nullptr);
    void ClearMessage() override;
    void ApplyLanguage() override;
    // Shows or frees the Header page.
    void SetShowHeader(bool Show);
    QLineEdit *FromField() const { return FFromField; }
    QLineEdit *ToField() const { return FToField; }
    QLineEdit *SubjectField() const { return FSubjectField; }
    QWidget *HeaderPage() const;

protected:
    void AfterLoad() override;
    bool event(QEvent *Event) override;

private:
    QLabel *FFromLabel = nullptr, *FToLabel = nullptr, *FSubjectLabel = nullptr;
    QLineEdit *FFromField = nullptr, *FToField = nullptr, *FSubjectField = nullptr;
    TWideRichEdit *FHeaderText = nullptr;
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
