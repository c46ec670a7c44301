// The message panels: what the body, HTML and attachment pages show, the quote marks a screen
// reader can report, the HTML view that reaches neither the network nor the disk, links and
// attachments opened only after a question.
#include "store/MimeMessage.h"  // GMime before Qt

#include "browser/MEditors.h"

#include "applib/ExtStreams.h"
#include "applib/FileUtils.h"
#include "applib/GFileUtils.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "applib/WRichEdit.h"
#include "applib/Streams.h"
#include "store/MesgUtils.h"
#include "support/BoxAnswers.h"
#include "support/ShortcutCheck.h"
#include "support/TestEnv.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QDateTime>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace {

// Builds the path under the editors fixture folder. A file that fails to open records a non-fatal
// failure naming it, and readAll then gives empty bytes, so the test goes on and fails on its own
// checks.
QByteArray ReadFixture(const QString &Name)
{
    QFile file(testenv::dataPath(QStringLiteral("editors/") + Name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << Name.toStdString();
    return file.readAll();
}

// Stands in for the shell. Open records the file name and reports success, so the panel goes on as
// if the file were launched. OpenWith always reports no association.
struct TRecordingOpener : TShellOpener {
    // Points at the list owned by TBoxesAndOpener; the opener does not own it.
    QStringList *Opened;
    explicit TRecordingOpener(QStringList *List) : Opened(List) {}
    int Open(const QString &FileName) override
    {
        *Opened << FileName;
        return seSuccess;
    }
    int OpenWith(const QString &) override { return seNoAssoc; }
};

// Answers every box with Answer and keeps its text; records the files opened and puts the old
// opener back.
class TBoxesAndOpener : public testenv::TBoxAnswers {
public:
    // Opened is constructed before this body runs, so the recorder's pointer targets a live list.
    explicit TBoxesAndOpener(int Answer) : TBoxAnswers(Answer)
    {
        // SetShellOpener hands back the opener it replaces. It is kept so the destructor can put
        // it back.
        FOldOpener = SetShellOpener(std::make_unique<TRecordingOpener>(&Opened));
    }
    // The destructor body runs before the members are destroyed. Restoring here frees the recorder
    // while the Opened list it writes to still exists.
    ~TBoxesAndOpener() { SetShellOpener(std::move(FOldOpener)); }
    QStringList Opened;

private:
    std::unique_ptr<TShellOpener> FOldOpener;
};

// Splits on '\n' so a test can ask whether a whole line is present, not just a substring.
QStringList BodyLines(TQuickMesgEditor &Editor)
{
    return Editor.BodyEdit()->toPlainText().split(u'\n');
}

// Each row pairs a line with whether it counts as quoted. A lone '>' counts and an empty line does
// not. A '>' after a prefix counts in some rows and not in others, so any change to IsQuoteLine
// must keep all eight rows.
TEST(MesgEditorRules, QuoteLines)
{
    const struct {
        const char *Line;
        bool Quote;
    } cases[] = {{"ab>de", false}, {">x", true}, {">", true}, {"a>bcdefgh", true}, {"", false}, {"a>", false},
                 {"abc>defghijk", true}, {"abcd>", false}};
    for (const auto &c : cases)
        EXPECT_EQ(IsQuoteLine(QString::fromLatin1(c.Line)), c.Quote) << c.Line;
}

TEST(MesgEditorRules, OnlyHttpHttpsAndMailtoAreOffered)
{
    for (const char *url : {"http://example.com/", "https://example.com/a?b", "mailto:anna@example.org", "HTTP://X.ORG/"})
        EXPECT_TRUE(IsOfferableLink(QUrl(QString::fromLatin1(url)))) << url;
    for (const char *url : {"javascript:alert(1)", "file:///etc/passwd", "cid:logo@example.com", "ftp://example.com/",
                            "data:text/html,x", "relative.html", ""})
        EXPECT_FALSE(IsOfferableLink(QUrl(QString::fromLatin1(url)))) << url;
}

class QuickMesgEditor : public ::testing::Test {
protected:
    // Loads the English string table once for the whole suite, before any test builds a panel.
    static void SetUpTestSuite() { GlobStrings().LoadFile(LocalFolder() + QStringLiteral("/english.ini")); }
};

// The multipart/alternative fixture fills both pages and the header fields.
TEST_F(QuickMesgEditor, PlainAndHtmlBothShown)
{
    // The panel under test is a stack object, so each test starts from a fresh panel.
    TQuickMesgEditor editor;
    QFile file(testenv::dataPath(QStringLiteral("messages/alternative.eml")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    editor.LoadMessageText(file.readAll(), false);
    EXPECT_TRUE(editor.PlainShown());
    EXPECT_TRUE(editor.HtmlShown());
    EXPECT_TRUE(editor.BodyEdit()->toPlainText().contains(QStringLiteral("Second item: the release.")));
    EXPECT_TRUE(editor.HtmlView()->toPlainText().contains(QStringLiteral("The agenda is below.")));
    EXPECT_TRUE(editor.Tabs()->isTabVisible(editor.Tabs()->indexOf(editor.BodyPage())));
    EXPECT_TRUE(editor.Tabs()->isTabVisible(editor.Tabs()->indexOf(editor.HtmlPage())));
    EXPECT_EQ(editor.FromField()->text(), QStringLiteral("Anna Berg <anna@example.org>"));
    EXPECT_EQ(editor.SubjectField()->text(), QStringLiteral("Re: agenda for the meeting"));
    EXPECT_TRUE(editor.BodyEdit()->isReadOnly());
    // A read-only body with its cursor at 0 and keyboard selection lets a screen reader user start
    // reading from the top and move by keys.
    EXPECT_EQ(editor.BodyEdit()->textCursor().position(), 0);
    EXPECT_TRUE(editor.BodyEdit()->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    // Loading a message must not count as a change to save.
    EXPECT_FALSE(editor.Modified());
}

// When the next message arrives, the page in front stays if the message still has content for it;
// otherwise the page with content comes to front. For example, HTML in front and a plain-only
// message next gives Body, and Body in front with an HTML-only message gives HTML.
TEST_F(QuickMesgEditor, AfterLoadKeepsOrSwitchesThePage)
{
    const QByteArray plain = ReadFixture(QStringLiteral("plain.eml"));
    const QByteArray html = ReadFixture(QStringLiteral("html-cid.eml"));
    QFile file(testenv::dataPath(QStringLiteral("messages/alternative.eml")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray both = file.readAll();
    enum TPage { pBody, pHtml };
    const struct {
        TPage Active;
        const QByteArray *Next;
        TPage Expected;
    } cases[] = {{pBody, &plain, pBody}, {pBody, &html, pHtml}, {pBody, &both, pBody},
                 {pHtml, &plain, pBody}, {pHtml, &html, pHtml}, {pHtml, &both, pHtml}};
    for (const auto &c : cases) {
        // A fresh panel for each case, so the page chosen in one case cannot carry over to the
        // next.
        TQuickMesgEditor editor;
        // Loading the two-part message first makes both tabs visible, so either one can be made
        // current.
        editor.LoadMessageText(both, false);
        editor.Tabs()->setCurrentWidget(c.Active == pBody ? editor.BodyPage() : editor.HtmlPage());
        editor.LoadMessageText(*c.Next, false);
        EXPECT_EQ(editor.Tabs()->currentWidget(), c.Expected == pBody ? editor.BodyPage() : editor.HtmlPage())
            << int(c.Active) << " " << int(c.Expected);
    }
}

// In the read-only view, quote lines carry an italic format that the accessible text interface
// reports. Runs of blank lines shrink to a single blank line.
TEST_F(QuickMesgEditor, QuotesAreItalicForScreenReadersAndBlankRunsBecomeOne)
{
    TQuickMesgEditor editor;
    editor.LoadMessageText(ReadFixture(QStringLiteral("plain.eml")), false);
    const QString text = editor.BodyEdit()->toPlainText();
    // "\n\n\n" would mean two blank lines in a row survived.
    EXPECT_FALSE(text.contains(QStringLiteral("\n\n\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("> you asked about the plan\n\nab>de"))) << text.toStdString();

    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(editor.BodyEdit());
    ASSERT_TRUE(iface);
    QAccessibleTextInterface *textIface = iface->textInterface();
    ASSERT_TRUE(textIface);
    auto italicAt = [&](const QString &Line) {
        // If the line is missing, indexOf gives -1, so offset is 0 and the EXPECT_GT below flags
        // it. Otherwise the offset points one character into the line, inside its own format run.
        const int offset = int(text.indexOf(Line)) + 1;
        EXPECT_GT(offset, 0) << Line.toStdString();
        int start = 0, end = 0;
        // Qt reports character formats as "key:value" attribute strings. A quote line's run
        // carries font-style:italic.
        return textIface->attributes(offset, &start, &end).contains(QStringLiteral("font-style:italic"));
    };
    EXPECT_TRUE(italicAt(QStringLiteral("> you asked")));
    EXPECT_TRUE(italicAt(QStringLiteral("a>bcdefgh")));
    // Contains a '>' but is not a quote line, matching its row in the QuoteLines table.
    EXPECT_FALSE(italicAt(QStringLiteral("ab>de")));
    EXPECT_FALSE(italicAt(QStringLiteral("The plan stands.")));
}

// The read-only filters are greeting removal, blank-run collapsing and italic quotes. Switching to
// editable reloads the message's own text with none of them applied.
TEST_F(QuickMesgEditor, FiltersActOnlyWhileReadOnly)
{
    const QByteArray raw = ReadFixture(QStringLiteral("plain.eml"));
    TQuickMesgEditor editor;
    editor.LoadMessageText(raw, false);
    EXPECT_FALSE(BodyLines(editor).contains(QStringLiteral("Hello Boris,")));  // the greeting goes
    // Made editable (an unsent draft): the message's own text, greeting and blank runs kept,
    // nothing italic, and no change to save.
    editor.SetReadOnly(false);
    const QString text = editor.BodyEdit()->toPlainText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Hello Boris,\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n\n\n\n"))) << text.toStdString();
    // Walks every fragment of every block, so an italic format left anywhere by the read-only view
    // is caught.
    for (QTextBlock block = editor.BodyEdit()->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            EXPECT_FALSE(it.fragment().charFormat().fontItalic()) << block.text().toStdString();
    // Replacing the shown text on the switch is not an edit by the user.
    EXPECT_FALSE(editor.Modified());
    // An editable panel loads the next message unfiltered too.
    editor.LoadMessageText(raw, false);
    EXPECT_TRUE(editor.BodyEdit()->toPlainText().startsWith(QStringLiteral("Hello Boris,\n")));
}

// The body and the encoded subject are decoded by their declared charsets. The second load into
// the same panel checks that the first charset does not stick.
TEST_F(QuickMesgEditor, CharsetsOfTheBody)
{
    TQuickMesgEditor editor;
    editor.LoadMessageText(ReadFixture(QStringLiteral("koi8r.eml")), false);
    EXPECT_TRUE(editor.BodyEdit()->toPlainText().contains(QStringLiteral("Всё готово."))) << editor.BodyEdit()->toPlainText().toStdString();
    EXPECT_EQ(editor.Subject(), QStringLiteral("Отчёт"));
    editor.LoadMessageText(ReadFixture(QStringLiteral("utf8.eml")), false);
    EXPECT_TRUE(editor.BodyEdit()->toPlainText().contains(QStringLiteral("Привет, Борис! Grüße.")));
}

TEST_F(QuickMesgEditor, HtmlReachesNeitherNetworkNorDisk)
{
    // A real local listener stands in for a remote image host. Any fetch the page made would show
    // up as a connection here.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QByteArray raw = ReadFixture(QStringLiteral("html-cid.eml"));
    // The fixture carries the word PORT in its remote image URL. It is swapped for the listener's
    // actual port, so a fetch would reach this server.
    raw.replace("PORT", QByteArray::number(server.serverPort()));
    TQuickMesgEditor editor;
    editor.resize(600, 400);
    // Shown, so the HTML view lays out the page and asks for its images as it would on screen.
    editor.show();
    editor.LoadMessageText(raw, false);
    EXPECT_FALSE(editor.PlainShown());
    EXPECT_TRUE(editor.HtmlShown());
    // An HTML-only message brings the HTML page to front.
    EXPECT_EQ(editor.Tabs()->currentWidget(), editor.HtmlPage());
    // Once the page has asked for every image (the remote one, the local file), and what that
    // posted has been delivered, nothing has connected to the server.
    const TSafeHtmlDocument *doc = editor.HtmlView()->SafeDocument();
    const QString remote = QStringLiteral("http://127.0.0.1:%1/x").arg(server.serverPort());
    // Polls until the document has recorded requests for both the remote image and the local file,
    // so the later checks are not run before the page asked.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return doc->Asked().contains(remote) && doc->Asked().contains(QStringLiteral("file:///etc/hostname"));
    }, testenv::kWaitMs)) << doc->Asked().join(u' ').toStdString();
    // Drains posted events, so anything the requests queued has run before the server is checked.
    testenv::ProcessPostedUntilMarker(3);
    EXPECT_FALSE(server.hasPendingConnections());
    // Timeout 0: returns at once, true only if a connection is already waiting.
    EXPECT_FALSE(server.waitForNewConnection(0));
    QStringList served = doc->Served();
    // A resource can be served more than once, so duplicates are dropped before comparing. Only
    // the message's own cid part may appear.
    served.removeDuplicates();
    EXPECT_EQ(served, QStringList{QStringLiteral("cid:logo@example.com")});
    // It was asked for the others and gave nothing.
    EXPECT_TRUE(doc->Asked().contains(QStringLiteral("file:///etc/hostname"))) << doc->Asked().join(u' ').toStdString();
    EXPECT_TRUE(editor.HtmlView()->toPlainText().contains(QStringLiteral("The minutes of Monday are below.")));
    // With openLinks off, a click never navigates the view. It only emits anchorClicked, which
    // goes through the question tested below.
    EXPECT_FALSE(editor.HtmlView()->openLinks());
}

// Qt tells screen readers of every change to a document an edit shows, with the whole old and
// new text: a long message emptied from the preview, or written into it, floods the
// accessibility bus and silences the screen reader for as long as it takes. The panel shows each
// body in a document built apart, and never changes a document while it is shown.
namespace {

// Counts characters removed and added in a document only while that document is the one its edit
// shows. Watch must be called again after each load, because the panel puts in a new document.
class TShownTextChanges {
public:
    // Watches the documents Edit shows now.
    void Watch(QTextEdit *Edit)
    {
        QTextDocument *document = Edit->document();
        // The document is the connection's context, so the connection ends when that document is
        // destroyed.
        QObject::connect(document, &QTextDocument::contentsChange, document,
                         [this, Edit = QPointer<QTextEdit>(Edit), document](int, int Removed, int Added) {
                             // QPointer makes a deleted edit read as null. A document that was
                             // swapped out, or not yet shown, changes without being counted.
                             if (Edit && Edit->document() == document)
                                 Chars += Removed + Added;
                         });
    }
    qint64 Chars = 0;
};

} // namespace

// Each of the 20000 lines is long, so any rewrite of a shown document would add a large count.
// Each load, the switch to HTML and the final clear must go in through a document built apart,
// leaving Chars at 0.
TEST_F(QuickMesgEditor, ALongMessageComesAndGoesWithoutItsTextChangedWhileShown)
{
    QByteArray body;
    for (int i = 0; i < 20000; ++i)
        body += "Line " + QByteArray::number(i) + " of a very long message, with some more words in it.\n";
    const QByteArray plain = "From: Big <big@example.org>\nSubject: Long plain\n\n" + body;
    const QByteArray html = "From: Big <big@example.org>\nSubject: Long page\nContent-Type: text/html\n\n<p>" +
                            body + "</p>\n";
    const QByteArray small = ReadFixture(QStringLiteral("plain.eml"));
    TQuickMesgEditor editor;
    editor.resize(600, 400);
    editor.show();

    TShownTextChanges changes;
    // The small message goes in first. The watch then sits on the document shown at the moment the
    // long one arrives.
    editor.LoadMessageText(small, false);
    changes.Watch(editor.BodyEdit());
    editor.LoadMessageText(plain, false);
    // Shown whole: saving and reading aloud take their text from here.
    EXPECT_TRUE(editor.BodyEdit()->toPlainText().contains(QStringLiteral("Line 19999 of a very long message")));
    // The load put in new documents, so the edits are watched again before the next change.
    changes.Watch(editor.BodyEdit());
    changes.Watch(editor.HtmlView());
    editor.LoadMessageText(html, false);
    EXPECT_TRUE(editor.HtmlView()->toPlainText().contains(QStringLiteral("Line 19999 of a very long message")));
    changes.Watch(editor.BodyEdit());
    changes.Watch(editor.HtmlView());
    editor.LoadMessageText(small, false);
    // Clearing must also replace the shown document rather than empty it.
    editor.ClearMessage();
    EXPECT_EQ(changes.Chars, 0);
}

// A link is opened only after a yes to a box that shows its URL. Links of other schemes are
// dropped without a box.
TEST_F(QuickMesgEditor, LinkActivationAsksFirst)
{
    TQuickMesgEditor editor;
    {
        TBoxesAndOpener boxes(mrNo);
        editor.HtmlView()->OfferLink(QUrl(QStringLiteral("https://example.com/offers")));
        ASSERT_EQ(boxes.Texts.size(), 1);
        EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("https://example.com/offers")));
        // The answer was No, so nothing reached the shell.
        EXPECT_TRUE(boxes.Opened.isEmpty());
    }
    {
        TBoxesAndOpener boxes(mrYes);
        // A click arrives as anchorClicked, the same signal the view emits.
        emit editor.HtmlView()->anchorClicked(QUrl(QStringLiteral("mailto:anna@example.org")));
        EXPECT_EQ(boxes.Opened, QStringList{QStringLiteral("mailto:anna@example.org")});
        for (const char *url : {"javascript:alert(1)", "file:///etc/passwd"})
            emit editor.HtmlView()->anchorClicked(QUrl(QString::fromLatin1(url)));
        // Still one box and one open from the mailto: neither refused scheme raised a question or
        // reached the shell.
        EXPECT_EQ(boxes.Texts.size(), 1);
        EXPECT_EQ(boxes.Opened.size(), 1);
    }
}

// Two attachments named alike open as two distinct files, each under the temp folder, named as in
// the message, readable and writable by the owner alone, and each holding its own part.
TEST_F(QuickMesgEditor, SameNamedAttachmentsOpenAsTwoPrivateFiles)
{
    TQuickMesgEditor editor;
    editor.LoadMessageText(ReadFixture(QStringLiteral("attachments.eml")), false);
    const auto &rows = editor.AttachmentList()->Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Name, QStringLiteral("a.pdf"));
    EXPECT_EQ(rows[1].Name, QStringLiteral("a.pdf"));
    EXPECT_EQ(rows[2].Name, QStringLiteral("отчёт.txt"));
    EXPECT_TRUE(editor.Tabs()->isTabVisible(editor.Tabs()->indexOf(editor.AttachPage())));

    TBoxesAndOpener boxes(mrYes);
    ASSERT_TRUE(editor.OpenAttachment(0));
    ASSERT_TRUE(editor.OpenAttachment(1));
    ASSERT_EQ(boxes.Texts.size(), 2);
    EXPECT_TRUE(boxes.Texts[0].contains(QStringLiteral("a.pdf")) && boxes.Texts[0].contains(QStringLiteral("application/pdf")));
    ASSERT_EQ(boxes.Opened.size(), 2);
    const QString first = boxes.Opened[0], second = boxes.Opened[1];
    EXPECT_NE(first, second);
    EXPECT_EQ(QFileInfo(first).fileName(), QStringLiteral("a.pdf"));
    // Private files go under the application's temp folder.
    EXPECT_TRUE(first.startsWith(GetTempFolder()));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &st), 0);
    // Only the permission bits are compared: owner read and write, no access for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile a(first), b(second);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_TRUE(a.readAll().startsWith("first file"));
    EXPECT_TRUE(b.readAll().startsWith("second file"));
    // Releasing row 0 deletes only its file. Clearing the message deletes any file still held.
    editor.ReleaseAttachmentFile(0);
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_TRUE(QFile::exists(second));
    editor.ClearMessage();
    EXPECT_FALSE(QFile::exists(second));
}

// A No at the box writes no file and leaves no path recorded for the row.
TEST_F(QuickMesgEditor, AttachmentNotOpenedWhenDeclined)
{
    TQuickMesgEditor editor;
    editor.LoadMessageText(ReadFixture(QStringLiteral("attachments.eml")), false);
    TBoxesAndOpener boxes(mrNo);
    // Row 2 is the third attachment. OpenAttachment gives false when declined.
    EXPECT_FALSE(editor.OpenAttachment(2));
    EXPECT_EQ(boxes.Texts.size(), 1);
    EXPECT_TRUE(boxes.Opened.isEmpty());
    EXPECT_TRUE(editor.AttachmentFilePath(2).isEmpty());
}

// Every widget a user can tab to must expose a name and a role. The tab order runs From, To,
// Subject, then into the pages.
TEST_F(QuickMesgEditor, AccessibleAndReachableByKeyboard)
{
    QMainWindow window;
    auto *editor = new TQuickMesgEditor(&window);
    window.setCentralWidget(editor);
    // The header page exists only while the header is shown, so it is turned on before the message
    // is loaded.
    editor->SetShowHeader(true);
    editor->LoadMessageText(ReadFixture(QStringLiteral("attachments.eml")), false);
    window.show();
    EXPECT_NO_SHORTCUT_CLASHES(&window);
    ASSERT_TRUE(editor->HeaderPage());
    EXPECT_TRUE(static_cast<QTextEdit *>(editor->HeaderPage())->toPlainText().contains(QStringLiteral("Subject: Two files")));
    const auto widgets = editor->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        // Skipped: widgets that take no focus, those hidden in the window, and tab bars.
        if (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(&window) || qobject_cast<QTabBar *>(w))
            continue;
        // A scroll area's viewport is skipped, since the scroll area around it is itself checked.
        if (w->parentWidget() && qobject_cast<QAbstractScrollArea *>(w->parentWidget()) &&
            static_cast<QAbstractScrollArea *>(w->parentWidget())->viewport() == w)
            continue;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(iface) << w->metaObject()->className();
        EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty()) << w->metaObject()->className() << " " << w->objectName().toStdString();
        EXPECT_NE(iface->role(), QAccessible::NoRole) << w->metaObject()->className();
    }
    // Tab: the three header fields in order, then the tabs.
    auto nextTabStop = [](QWidget *W) {
        do
            W = W->nextInFocusChain();
        while (!(W->focusPolicy() & Qt::TabFocus) || !W->isVisible());
        return W;
    };
    EXPECT_EQ(nextTabStop(editor->FromField()), editor->ToField());
    EXPECT_EQ(nextTabStop(editor->ToField()), editor->SubjectField());
    // The stop after Subject lies somewhere inside the tab widget, whichever page is in front.
    EXPECT_TRUE(editor->Tabs()->isAncestorOf(nextTabStop(editor->SubjectField())));
    EXPECT_TRUE(editor->FromField()->isReadOnly());
    editor->SetShowHeader(false);
    // Turning the header off removes its page; HeaderPage then gives null.
    EXPECT_EQ(editor->HeaderPage(), nullptr);
}

} // namespace

namespace {

// The body has seven text lines. The second has leading spaces, and a blank line follows it. The
// summary expected below drops both the spaces and the blank line.
const QByteArray kSevenLines = "From: Anna Berg <anna@example.org>\r\n"
                               "To: Boris Petrov <boris@example.org>\r\n"
                               "Subject: Seven lines\r\n"
                               "Date: Wed, 02 Mar 2022 09:15:00 +0100\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "\r\n"
                               "One.\r\n  Two.\r\n\r\nThree.\r\nFour.\r\nFive.\r\nSix.\r\nSeven.\r\n";

// The date is formatted from the parsed message's own time in UTC with the same FormatMesgDate the
// summary uses, so the expected text follows the date format rather than a fixed string. Lines are
// joined by CRLF.
QString ExpectedHeader(const TMimeMessage &Msg, const QString &Subject)
{
    return QStringLiteral("From: Anna Berg <anna@example.org>\r\nTo: Boris Petrov <boris@example.org>\r\nSubject: ") + Subject +
           QStringLiteral("\r\nDate: ") +
           FormatMesgDate(TDateDetails::ddDateAndTime, QDateTime::fromMSecsSinceEpoch(Msg.DateMSecs(), Qt::UTC));
}

// The summary is the header, a blank line, then at most five body lines, never the body's last
// one.
TEST_F(QuickMesgEditor, SummaryTakesFiveBodyLinesNeverTheLast)
{
    const auto msg = TMimeMessage::Parse(kSevenLines);
    ASSERT_TRUE(msg);
    QString text;
    // Default filter options. A true return means a summary was produced.
    ASSERT_TRUE(TMesgPreview(TBodyFilterOptions()).GetSummaryText(*msg, text));
    EXPECT_EQ(text, ExpectedHeader(*msg, QStringLiteral("Seven lines")) +
                        QStringLiteral("\r\n\r\nOne.\r\nTwo.\r\nThree.\r\nFour.\r\nFive."));
    // Six lines: still never the last one.
    QByteArray six = kSevenLines;
    // Removing Seven leaves six text lines. The summary still ends at Five, so the last line, Six,
    // is left out.
    six.replace("Seven.\r\n", "");
    const auto shorter = TMimeMessage::Parse(six);
    ASSERT_TRUE(TMesgPreview(TBodyFilterOptions()).GetSummaryText(*shorter, text));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\r\nFive."))) << text.toStdString();
}

// Off the main thread, an HTML-only message gives just its header. On the main thread, the page's
// text follows after a blank line.
TEST_F(QuickMesgEditor, HtmlOnlySummaryIsTheHeaderOffTheMainThread)
{
    QByteArray raw = ReadFixture(QStringLiteral("html-cid.eml"));
    // The sender is changed to match the fixed From line that ExpectedHeader writes.
    raw.replace("news@example.com", "anna@example.org").replace("From: Shop", "From: Anna Berg");
    const auto msg = TMimeMessage::Parse(raw);
    ASSERT_TRUE(msg);
    const TMesgPreview preview{TBodyFilterOptions()};
    QString onWorker;
    bool given = false;
    // The worker is joined before the checks, so its writes to given and onWorker are visible
    // here.
    std::thread worker([&] { given = preview.GetSummaryText(*msg, onWorker); });
    worker.join();
    EXPECT_TRUE(given);
    EXPECT_EQ(onWorker, ExpectedHeader(*msg, QStringLiteral("Offers")));
    // On the main thread the page's own text follows.
    QString onMain;
    ASSERT_TRUE(preview.GetSummaryText(*msg, onMain));
    EXPECT_TRUE(onMain.startsWith(onWorker + QStringLiteral("\r\n\r\n"))) << onMain.toStdString();
    EXPECT_TRUE(onMain.contains(QStringLiteral("The minutes of Monday are below."))) << onMain.toStdString();
}

} // namespace

namespace {

// An unsent draft in Latin-1 with 8bit transfer: a greeting, three blank lines in a row and a "--
// " signature whose é is the single Latin-1 byte. The read-only filters would change every one of
// these.
const QByteArray kDraft = "From: Anna Berg <anna@example.org>\r\n"
                          "To: Boris Petrov <boris@example.org>\r\n"
                          "Subject: Draft\r\n"
                          "Date: Wed, 02 Mar 2022 09:15:00 +0100\r\n"
                          "X-Unsent: 1\r\n"
                          "Content-Type: text/plain; charset=iso-8859-1\r\n"
                          "Content-Transfer-Encoding: 8bit\r\n"
                          "\r\n"
                          "Hello Boris,\r\n"
                          "\r\n"
                          "the plan for the week is long and detailed.\r\n"
                          "\r\n"
                          "\r\n"
                          "\r\n"
                          "-- \r\n"
                          "Anna Berg, Caf\xe9 Nord\r\n";

// Sizes the array to the whole stream, rewinds and reads it all, whatever position the stream had.
// The stream is left at its end.
QByteArray StreamBytes(TFastMemoryStream &Stream)
{
    QByteArray bytes(qsizetype(Stream.Size()), '\0');
    Stream.SetPosition(0);
    Stream.Read(bytes.data(), bytes.size());
    return bytes;
}

// Gives the text/plain part decoded by its declared charset, with CRLF made LF. Gives empty when
// parsing fails or there is no plain part. Charset, when given, receives the declared name.
QString PlainBody(const QByteArray &Raw, QString *Charset = nullptr)
{
    const auto msg = TMimeMessage::Parse(Raw);
    QByteArray body;
    QString charset;
    if (!msg || !msg->TextPart("plain", body, charset))
        return {};
    if (Charset)
        *Charset = charset;
    return CharsetToWide(body, CharsetFromName(charset)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// As the common form loads a row of the list: the text, then editable for an unsent message.
void LoadDraft(TMesgEditor &Editor, const QByteArray &Raw)
{
    // Loaded read-only first, then made editable, so the editor goes through the same switch as a
    // row chosen in the list.
    Editor.LoadMessageText(Raw, false);
    Editor.SetReadOnly(false);
}

TEST_F(QuickMesgEditor, UnsentDraftKeepsGreetingAndSignatureWhenSaved)
{
    TMesgEditor editor;
    LoadDraft(editor, kDraft);
    QTextCursor cursor = editor.BodyEdit()->textCursor();
    cursor.movePosition(QTextCursor::End);
    // The body ends with a line break, so End is on an empty last line. The saved text therefore
    // reads "Café Nord\nP.S. added".
    cursor.insertText(QStringLiteral("P.S. added"));
    // Typed text marks the editor modified, unlike the loads before it.
    EXPECT_TRUE(editor.Modified());
    TFastMemoryStream stream;
    editor.SaveToStream(stream);
    const QString body = PlainBody(StreamBytes(stream));
    EXPECT_TRUE(body.startsWith(QStringLiteral("Hello Boris,\n\nthe plan"))) << body.toStdString();
    // Greeting, the run of three blank lines and the signature survive the save. The Latin-1 é
    // comes back as é.
    EXPECT_TRUE(body.contains(QStringLiteral("detailed.\n\n\n\n-- \nAnna Berg, Café Nord\nP.S. added")))
        << body.toStdString();
}

// Saving into a stream that already holds bytes throws EWriteError and leaves those bytes as they
// were. An empty stream receives the message.
TEST_F(QuickMesgEditor, SaveToStreamWritesOnlyIntoAnEmptyStream)
{
    TMesgEditor editor;
    LoadDraft(editor, kDraft);
    editor.BodyEdit()->setPlainText(QStringLiteral("Short."));
    TFastMemoryStream used;
    const QByteArray old(4096, 'x');
    used.Write(old.constData(), old.size());
    // Rewound to 0, where a write would overwrite the old bytes. The refusal rests on the stream
    // holding data, not on its position.
    used.SetPosition(0);
    EXPECT_THROW(editor.SaveToStream(used), EWriteError);
    EXPECT_EQ(StreamBytes(used), old);
    TFastMemoryStream fresh;
    editor.SaveToStream(fresh);
    const QByteArray saved = StreamBytes(fresh);
    EXPECT_EQ(PlainBody(saved), QStringLiteral("Short."));
    // No line of the old 'x' filler leaked into the saved message.
    EXPECT_FALSE(saved.contains("x\r\n")) ;
    // The body was replaced by "Short.", so the saved message comes out smaller than the draft.
    EXPECT_LT(saved.size(), kDraft.size());
}

// Body text the message's charset cannot hold is saved as UTF-8, not with replacement characters.
// The subject and the unsent mark survive, and a reading panel gets the text back whole.
TEST_F(QuickMesgEditor, TextTheCharsetCannotHoldIsWrittenAsUtf8)
{
    TMesgEditor editor;
    LoadDraft(editor, kDraft);
    const QString cyrillic = QStringLiteral("Привет, Борис! Café.");
    editor.BodyEdit()->setPlainText(cyrillic);
    editor.Field(QStringLiteral("Subject"))->setText(QStringLiteral("Отчёт"));
    // Marked modified, as a typed change would be.
    editor.Field(QStringLiteral("Subject"))->setModified(true);
    TFastMemoryStream stream;
    editor.SaveToStream(stream);
    const QByteArray saved = StreamBytes(stream);
    QString charset;
    EXPECT_EQ(PlainBody(saved, &charset), cyrillic);
    EXPECT_EQ(charset.toLower(), QStringLiteral("utf-8"));
    // Read back by the panel, whole.
    TQuickMesgEditor reader;
    reader.LoadMessageText(saved, false);
    EXPECT_EQ(reader.BodyEdit()->toPlainText(), cyrillic);
    EXPECT_EQ(reader.Subject(), QStringLiteral("Отчёт"));
    // No pair of question marks, as a lossy conversion to Latin-1 would leave.
    EXPECT_FALSE(saved.contains("??"));
    EXPECT_EQ(TMimeMessage::Parse(saved)->RawHeader("Unsent"), QByteArray("1"));

    // Text that fits keeps the message's charset.
    QByteArray bytes;
    QString used;
    // Text that fits Latin-1 keeps it: é becomes one byte and '\n' becomes CRLF, giving
    // "Caf\xe9\r\nNord".
    EncodeBodyText(QStringLiteral("Caf\u00e9\nNord"), CharsetFromName(QStringLiteral("iso-8859-1")), bytes, used);
    EXPECT_EQ(bytes, QByteArray("Caf\xe9\r\nNord"));
    EXPECT_EQ(used.toLower(), QStringLiteral("iso-8859-1"));
    // U+0416 has no Latin-1 byte, so the whole text goes out as UTF-8.
    EncodeBodyText(QStringLiteral("Caf\u00e9 \u0416"), CharsetFromName(QStringLiteral("iso-8859-1")), bytes, used);
    EXPECT_EQ(used, QStringLiteral("utf-8"));
}

// The editable form splits From into real name and address fields. Loading alone leaves it
// unmodified. The Attach page shows while editable even though the draft has no attachments, and
// every line edit has an accessible name.
TEST_F(QuickMesgEditor, MessageEditorFieldsAndKeyboard)
{
    QMainWindow window;
    auto *editor = new TMesgEditor(&window);
    window.setCentralWidget(editor);
    LoadDraft(*editor, kDraft);
    window.show();
    EXPECT_NO_SHORTCUT_CLASHES(&window);
    EXPECT_EQ(editor->Field(QStringLiteral("FromRealName"))->text(), QStringLiteral("Anna Berg"));
    EXPECT_EQ(editor->Field(QStringLiteral("ToEmail"))->text(), QStringLiteral("boris@example.org"));
    EXPECT_FALSE(editor->Modified());
    EXPECT_TRUE(editor->Tabs()->isTabVisible(editor->Tabs()->indexOf(editor->AttachPage())));  // editable
    for (QLineEdit *field : editor->findChildren<QLineEdit *>()) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(field);
        ASSERT_TRUE(iface);
        EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty()) << field->objectName().toStdString();
    }
    editor->SetReadOnly(true);
    // Going back to read-only makes the header fields read-only too.
    EXPECT_TRUE(editor->Field(QStringLiteral("Subject"))->isReadOnly());
}

} // namespace

namespace {

// Saving an attachment works in either state; deleting one needs the editor to be editable. After
// a delete, the saved message and the row indexes both follow the new order.
TEST_F(QuickMesgEditor, AttachmentCommandsSaveAlwaysDeleteOnlyWhenEditable)
{
    TMesgEditor editor;
    editor.LoadMessageText(ReadFixture(QStringLiteral("attachments.eml")), false);
    IOrderInterface *order = InterfaceOf<IOrderInterface>(editor.AttachmentList());
    ASSERT_TRUE(order);
    EXPECT_FALSE(order->CanDelete(0));  // read-only
    // While read-only the delete is ignored, and all three rows remain.
    editor.DeleteAttachment(0);
    EXPECT_EQ(order->ItemCount(), 3);

    QTemporaryDir dir;
    QString asked;
    // Replaces the save dialog. It records the name proposed, which is the attachment's own, and
    // returns a path in the temporary folder.
    editor.AttachmentOrder().ChooseSaveName = [&](QWidget *, const QString &Name) {
        asked = Name;
        return dir.filePath(QStringLiteral("saved.txt"));
    };
    // Index 2 is the third row, the Cyrillic-named text file.
    order->SaveItems(2);
    EXPECT_EQ(asked, QStringLiteral("отчёт.txt"));
    QFile saved(dir.filePath(QStringLiteral("saved.txt")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().startsWith("report"));

    editor.SetReadOnly(false);
    ASSERT_TRUE(order->CanDelete(0));
    order->DeleteItem(0);
    // A delete while editable is a change to save.
    EXPECT_TRUE(editor.Modified());
    ASSERT_EQ(order->ItemCount(), 2);
    TFastMemoryStream stream;
    editor.SaveToStream(stream);
    const auto msg = TMimeMessage::Parse(StreamBytes(stream));
    ASSERT_TRUE(msg);
    QStringList contents;
    for (const TMimePart &part : msg->Parts())
        if (part.IsAttachment())
            contents << QString::fromUtf8(part.Content().trimmed());
    // Row 0 is gone: the remaining parts are saved in their old order.
    EXPECT_EQ(contents, (QStringList{QStringLiteral("second file"), QStringLiteral("report")}));
    // The rows still open their own parts.
    TBoxesAndOpener boxes(mrYes);
    // Row 0 now opens the part that was second, not the deleted one.
    ASSERT_TRUE(editor.OpenAttachment(0));
    QFile opened(boxes.Opened.value(0));
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    EXPECT_TRUE(opened.readAll().startsWith("second file"));
}

} // namespace

namespace {

// Adding a file through the attachment list's item-list command: refused while read-only, and
// the saved draft reads back with the file, its non-ASCII name and its bytes, the body kept.
TEST_F(QuickMesgEditor, AnAddedAttachmentIsSavedWithTheDraft)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("смета.pdf"));
    // A PDF signature followed by 3000 bytes outside ASCII, so the round trip must keep binary
    // bytes unaltered.
    const QByteArray bytes = QByteArray("%PDF-1.4\n") + QByteArray(3000, '\xb5');
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    TMesgEditor editor;
    // Loaded but never made editable, so the editor starts read-only.
    editor.LoadMessageText(kDraft, false);
    IOrderInterface *order = InterfaceOf<IOrderInterface>(editor.AttachmentList());
    ASSERT_TRUE(order);
    int asked = 0;
    // A value the dialog never returns, so an unchanged value shows the dialog was not called. The
    // first call must overwrite it with an empty folder.
    QString startFolder = QStringLiteral("<none>");
    editor.AttachmentOrder().ChooseOpenName = [&](QWidget *, const QString &Folder) {
        ++asked;
        startFolder = Folder;
        return path;
    };
    EXPECT_FALSE(order->CanAdd());  // read-only
    // While read-only, AddItem neither asks for a file nor adds a row.
    order->AddItem();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(order->ItemCount(), 0);

    editor.SetReadOnly(false);
    ASSERT_TRUE(order->CanAdd());
    // The first through the list's context menu, as a keyboard user reaches it.
    editor.Tabs()->setCurrentWidget(editor.AttachPage());
    QMenu *menu = editor.AttachmentList()->CommandMenu();
    // Refreshes the enabled state of each action before it is read.
    UpdateMenuActions(menu);
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << action->text();
    // The captions carry '&', the accelerator letters a keyboard user presses in the menu.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("&Add"), QStringLiteral("&Delete"), QStringLiteral("&Save")}));
    ASSERT_TRUE(menu->actions().value(0)->isEnabled());
    menu->actions().value(0)->trigger();
    EXPECT_EQ(asked, 1);
    // No file has been added before, so the dialog gets an empty start folder.
    EXPECT_TRUE(startFolder.isEmpty());
    ASSERT_EQ(order->ItemCount(), 1);
    EXPECT_EQ(editor.AttachmentList()->Rows()[0].Name, QStringLiteral("смета.pdf"));
    // The name stays as on disk, and the type is given as PDF.
    EXPECT_EQ(editor.AttachmentList()->Rows()[0].Type, QStringLiteral("application/pdf"));
    EXPECT_TRUE(editor.Modified());
    order->AddItem();  // the dialog starts where the last file came from
    // The second dialog starts in the folder the first file came from.
    EXPECT_EQ(startFolder, QFileInfo(path).absolutePath());
    ASSERT_EQ(order->ItemCount(), 2);

    TFastMemoryStream stream;
    editor.SaveToStream(stream);
    const QByteArray saved = StreamBytes(stream);
    // The Cyrillic name must go out in the RFC 2231 form. Lowercasing lets the charset label match
    // in either case.
    EXPECT_TRUE(saved.toLower().contains("filename*=utf-8''")) << saved.left(2000).constData();
    const auto msg = TMimeMessage::Parse(saved);
    ASSERT_TRUE(msg);
    int found = 0;
    // The same file was added twice, so both parts carry the name and the exact bytes.
    for (const TMimePart &part : msg->Parts())
        if (part.IsAttachment()) {
            ++found;
            EXPECT_EQ(part.FileName(), QStringLiteral("смета.pdf"));
            EXPECT_EQ(part.Content(), bytes);
        }
    EXPECT_EQ(found, 2);
    EXPECT_TRUE(PlainBody(saved).startsWith(QStringLiteral("Hello Boris,")));

    // A file that cannot be read shows an error and adds nothing.
    editor.AttachmentOrder().ChooseOpenName = [&](QWidget *, const QString &) { return dir.filePath(QStringLiteral("gone.pdf")); };
    // mrOk answers the error box the failed read raises.
    TBoxesAndOpener boxes(mrOk);
    order->AddItem();
    EXPECT_EQ(boxes.Texts.size(), 1);
    // The failed add leaves the count at the two added before.
    EXPECT_EQ(order->ItemCount(), 2);
}

// Ctrl+Tab and Ctrl+PgDn step to the next visible page (Ctrl+Shift+Tab and Ctrl+PgUp back), from
// a page and from a header field alike; the page shown takes the focus.
TEST_F(QuickMesgEditor, CtrlTabAndCtrlPageDownStepThroughThePages)
{
    QMainWindow window;
    auto *editor = new TMesgEditor(&window);
    window.setCentralWidget(editor);
    // The attachments fixture gives at least three visible pages: enough to step forward twice and
    // wrap back.
    editor->LoadMessageText(ReadFixture(QStringLiteral("attachments.eml")), false);
    window.show();
    window.activateWindow();
    // Waits for the window to be active, so key clicks reach the focus widget.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testenv::kWaitMs));
    EXPECT_NO_SHORTCUT_CLASHES(&window);
    QTabWidget *tabs = editor->Tabs();
    QStringList visible;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->isTabVisible(i))
            visible << tabs->widget(i)->objectName();
    ASSERT_GE(visible.size(), 3) << visible.join(u',').toStdString();
    editor->BodyEdit()->setFocus();
    ASSERT_EQ(tabs->currentWidget(), editor->BodyPage());
    // Sends each key to whichever widget has focus at that moment, so the checks follow the focus
    // as the pages change it.
    auto press = [](Qt::Key Key, Qt::KeyboardModifiers Mods) { QTest::keyClick(QApplication::focusWidget(), Key, Mods); };
    QWidget *start = tabs->currentWidget();
    press(Qt::Key_Tab, Qt::ControlModifier);
    QWidget *second = tabs->currentWidget();
    EXPECT_NE(second, start);
    EXPECT_TRUE(tabs->isTabVisible(tabs->indexOf(second)));
    // The page brought to front takes the focus.
    EXPECT_EQ(QApplication::focusWidget(), second);
    press(Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_NE(tabs->currentWidget(), second);
    EXPECT_NE(tabs->currentWidget(), start);
    press(Qt::Key_PageUp, Qt::ControlModifier);
    EXPECT_EQ(tabs->currentWidget(), second);
    // Qt delivers Ctrl+Shift+Tab as Key_Backtab.
    press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(tabs->currentWidget(), start);
    // Back from the first visible page goes round to the last one; hidden pages are passed over.
    press(Qt::Key_PageUp, Qt::ControlModifier);
    // Compared by object name with the last entry of the visible list, so hidden pages between are
    // passed over.
    EXPECT_EQ(tabs->currentWidget()->objectName(), visible.last());
    // From a header field, too.
    editor->Field(QStringLiteral("Subject"))->setFocus();
    const QWidget *before = tabs->currentWidget();
    press(Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_NE(tabs->currentWidget(), before);
    EXPECT_EQ(QApplication::focusWidget(), tabs->currentWidget());
    // The attachment list's commands open from the keyboard.
    tabs->setCurrentWidget(editor->AttachPage());
    editor->AttachPage()->setFocus();
    // Shift+F10 is the keyboard way to a context menu.
    QTest::keyClick(editor->AttachPage(), Qt::Key_F10, Qt::ShiftModifier);
    QMenu *menu = editor->AttachmentList()->CommandMenu();
    EXPECT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, testenv::kWaitMs));
    // Hidden so the popup does not stay open after the test.
    menu->hide();
}

// The arrows on the page tabs, and a screen reader reading the tab row, meet only pages that
// show something: a plain message has no HTML page, a message without attachments no Attach
// page; a page comes back in its place when the next message has something for it.
TEST_F(QuickMesgEditor, ThePageTabsOfferOnlyPagesWithSomethingToShow)
{
    // Each row lists the pages, in order, that arrow keys must meet for that message. The last row
    // repeats the first after an HTML message with attachments, so pages that went away must not
    // linger.
    const struct {
        const char *Fixture;
        QStringList Pages;
    } cases[] = {
        {"plain.eml", {QStringLiteral("Body"), QStringLiteral("Add")}},
        {"attachments.eml", {QStringLiteral("Body"), QStringLiteral("Attach"), QStringLiteral("Add")}},
        {"html-cid.eml", {QStringLiteral("HTML"), QStringLiteral("Attach"), QStringLiteral("Add")}},
        {"plain.eml", {QStringLiteral("Body"), QStringLiteral("Add")}},
    };
    QMainWindow window;
    auto *editor = new TMesgEditor(&window);
    window.setCentralWidget(editor);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 30000));
    QTabWidget *tabs = editor->Tabs();
    QTabBar *bar = tabs->tabBar();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Fixture);
        // The same form takes each message in turn, so pages added for one message must go for the
        // next.
        editor->LoadMessageText(ReadFixture(QString::fromLatin1(c.Fixture)), false);
        bar->setFocus();
        tabs->setCurrentIndex(0);
        // Right from the first tab to the last, then Left back: every page met, in order.
        QStringList right{tabs->currentWidget()->objectName()};
        // Six presses is more than any row's page count, so the walk always reaches the last tab.
        // Only changes of page are recorded.
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(bar, Qt::Key_Right);
            if (tabs->currentWidget()->objectName() != right.last())
                right << tabs->currentWidget()->objectName();
        }
        EXPECT_EQ(right.join(u',').toStdString(), c.Pages.join(u',').toStdString());
        QStringList left{tabs->currentWidget()->objectName()};
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(bar, Qt::Key_Left);
            // Prepending keeps the list in tab order, so it compares with the same row as the walk
            // to the right.
            if (tabs->currentWidget()->objectName() != left.first())
                left.prepend(tabs->currentWidget()->objectName());
        }
        EXPECT_EQ(left.join(u',').toStdString(), c.Pages.join(u',').toStdString());
        // The tab row on the accessibility bus: the same pages, named by their captions.
        QStringList spoken;
        QAccessibleInterface *row = QAccessible::queryAccessibleInterface(bar);
        ASSERT_TRUE(row);
        // Children also include the tab bar's scroll buttons, which carry another role.
        for (int i = 0; i < row->childCount(); ++i)
            // Not the scroll buttons; Qt keeps interfaces of tabs that went, marked invalid (the
            // bus leaves them out).
            if (QAccessibleInterface *tab = row->child(i); tab && tab->isValid() && tab->role() == QAccessible::PageTab)
                spoken << tab->text(QAccessible::Name);
        QStringList captions;
        // The accessible name is the caption without its '&', so the captions are compared without
        // it.
        for (int i = 0; i < tabs->count(); ++i)
            captions << tabs->tabText(i).remove(u'&');
        EXPECT_EQ(spoken.join(u',').toStdString(), captions.join(u',').toStdString());
        // The count of tabs equals the pages expected: pages with nothing to show are taken out of
        // the tab widget, not merely hidden.
        EXPECT_EQ(tabs->count(), c.Pages.size());
    }
}

} // namespace
