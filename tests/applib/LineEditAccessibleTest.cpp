#include "applib/LineEditAccessible.h"

#include "applib/ItemViewAccessible.h"
#include "applib/WRichEdit.h"

#include <QAccessible>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Ends the test program, naming the call under way, when the calls it watches have not finished
// within the limit: a question that never returns must fail the test, not hang it.
class THangWatch {
public:
    explicit THangWatch(std::chrono::seconds Limit)
        : m_thread([this, Limit] {
              std::unique_lock lock(m_mutex);
              if (m_done.wait_for(lock, Limit, [this] { return m_finished; }))
                  return;
              std::fprintf(stderr, "No answer within %lld s to %s\n", static_cast<long long>(Limit.count()),
                           m_call.c_str());
              std::fflush(stderr);
              std::_Exit(EXIT_FAILURE);
          })
    {
    }
    ~THangWatch()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    void Calling(const QString &Call)
    {
        std::lock_guard lock(m_mutex);
        m_call = Call.toStdString();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::string m_call;
    std::thread m_thread;
};

enum class TAsk { Before, At, After };

struct TAnswer {
    QString text;
    int start = -9;
    int end = -9;
};

TAnswer Ask(QAccessibleTextInterface *Text, TAsk Which, int Offset, QAccessible::TextBoundaryType Boundary)
{
    TAnswer a;
    switch (Which) {
    case TAsk::Before:
        a.text = Text->textBeforeOffset(Offset, Boundary, &a.start, &a.end);
        break;
    case TAsk::At:
        a.text = Text->textAtOffset(Offset, Boundary, &a.start, &a.end);
        break;
    case TAsk::After:
        a.text = Text->textAfterOffset(Offset, Boundary, &a.start, &a.end);
        break;
    }
    return a;
}

const char *AskName(TAsk Which)
{
    return Which == TAsk::Before ? "before" : Which == TAsk::At ? "at" : "after";
}

const QAccessible::TextBoundaryType kBoundaries[] = {QAccessible::CharBoundary,      QAccessible::WordBoundary,
                                                     QAccessible::SentenceBoundary,  QAccessible::ParagraphBoundary,
                                                     QAccessible::LineBoundary,      QAccessible::NoBoundary};

// Texts a line edit holds: none, one word, words, spaces at either end, punctuation, letters
// outside the basic plane (two UTF-16 units each) and a letter with a combining accent.
const QString kTexts[] = {
    QString(),
    QStringLiteral("Hello"),
    QStringLiteral("Hello world"),
    QStringLiteral("Hello  "),
    QStringLiteral("  Hi. Yo!"),
    QStringLiteral("Trash"),
    QString::fromUtf8("a\xF0\x9F\x98\x80 b"),
    QString::fromUtf8("\xF0\x9D\x90\x80\xF0\x9D\x90\x81 \xF0\x9D\x90\x82"),
    QString::fromUtf8("Cafe\xCC\x81 au lait."),
};

QString CallText(const QString &Text, TAsk Which, int Offset, QAccessible::TextBoundaryType Boundary)
{
    return QStringLiteral("text %1 in \"%2\" at offset %3 by boundary %4")
        .arg(QString::fromLatin1(AskName(Which)), Text)
        .arg(Offset)
        .arg(int(Boundary));
}

class TLineEditAccessibleTest : public ::testing::Test {
protected:
    void SetUp() override { InstallItemViewAccessibles(); }

    QAccessibleTextInterface *TextOf(QLineEdit &Edit)
    {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&Edit);
        return a ? a->textInterface() : nullptr;
    }
};

TEST_F(TLineEditAccessibleTest, EveryLineEditIsOurs)
{
    QLineEdit plain;
    TWideEdit wide;
    for (QLineEdit *edit : {&plain, static_cast<QLineEdit *>(&wide)}) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(edit);
        ASSERT_NE(dynamic_cast<TLineEditAccessible *>(a), nullptr) << edit->metaObject()->className();
        EXPECT_EQ(a->role(), QAccessible::EditableText);
        EXPECT_TRUE(a->state().editable);
        EXPECT_NE(a->editableTextInterface(), nullptr);
    }
}

// Every offset of every text, the end included, answers for every boundary and every question,
// within a bound; and the answers agree with the text: each is the text between its offsets, the
// piece at an offset holds it, the piece before ends at or before it, the piece after starts at or
// after it, no piece cuts a character in two, and the pieces at successive offsets put the text
// together again.
TEST_F(TLineEditAccessibleTest, EveryOffsetAnswersAPieceOfTheText)
{
    QLineEdit edit;
    QAccessibleTextInterface *text = TextOf(edit);
    ASSERT_NE(text, nullptr);
    THangWatch watch(60s);
    for (const QString &t : kTexts) {
        edit.setText(t);
        const int length = int(t.size());
        for (QAccessible::TextBoundaryType boundary : kBoundaries) {
            QString joined;
            int joinedEnd = 0;
            for (int offset = 0; offset <= length; ++offset) {
                for (TAsk which : {TAsk::Before, TAsk::At, TAsk::After}) {
                    const QString call = CallText(t, which, offset, boundary);
                    watch.Calling(call);
                    const TAnswer a = Ask(text, which, offset, boundary);
                    SCOPED_TRACE(call.toStdString());
                    if (a.start < 0) {
                        EXPECT_EQ(a.start, -1);
                        EXPECT_EQ(a.end, -1);
                        EXPECT_TRUE(a.text.isEmpty());
                        continue;
                    }
                    ASSERT_LT(a.start, a.end);
                    ASSERT_LE(a.end, length);
                    EXPECT_EQ(a.text, t.mid(a.start, a.end - a.start));
                    EXPECT_FALSE(t.at(a.start).isLowSurrogate());
                    EXPECT_TRUE(a.end == length || !t.at(a.end).isLowSurrogate());
                    if (which == TAsk::Before) {
                        EXPECT_LE(a.end, offset);
                    } else if (which == TAsk::After) {
                        EXPECT_GE(a.start, offset);
                    }
                    if (which != TAsk::At)
                        continue;
                    EXPECT_LE(a.start, offset);
                    EXPECT_TRUE(offset < a.end || offset == length);
                    if (a.start == joinedEnd) {
                        joined += a.text;
                        joinedEnd = a.end;
                    }
                }
            }
            EXPECT_EQ(joined, t) << "boundary " << int(boundary);
        }
    }
}

// The answers a screen reader relies on: the word just typed at the end of the field, the piece
// of a text that begins with spaces, the single character at the end (none), a letter of two
// UTF-16 units whole, and a line edit as one line.
TEST_F(TLineEditAccessibleTest, PiecesAtTheEdges)
{
    struct TCase {
        QString text;
        TAsk which;
        int offset;
        QAccessible::TextBoundaryType boundary;
        QString piece;
        int start;
        int end;
    };
    const QString smile = QString::fromUtf8("a\xF0\x9F\x98\x80 b");
    const TCase cases[] = {
        {QStringLiteral("Hello world"), TAsk::At, 11, QAccessible::WordBoundary, QStringLiteral("world"), 6, 11},
        {QStringLiteral("Hello world"), TAsk::At, 10, QAccessible::WordBoundary, QStringLiteral("world"), 6, 11},
        {QStringLiteral("Hello world"), TAsk::At, 5, QAccessible::WordBoundary, QStringLiteral(" "), 5, 6},
        {QStringLiteral("Hello world"), TAsk::Before, 11, QAccessible::WordBoundary, QStringLiteral(" "), 5, 6},
        {QStringLiteral("Hello world"), TAsk::After, 11, QAccessible::WordBoundary, QString(), -1, -1},
        {QStringLiteral("Hello world"), TAsk::At, 11, QAccessible::SentenceBoundary, QStringLiteral("Hello world"), 0, 11},
        {QStringLiteral("Hello world"), TAsk::At, -1, QAccessible::WordBoundary, QStringLiteral("world"), 6, 11},
        {QStringLiteral("Hello"), TAsk::At, 5, QAccessible::WordBoundary, QStringLiteral("Hello"), 0, 5},
        {QStringLiteral("Hello"), TAsk::At, 5, QAccessible::CharBoundary, QString(), -1, -1},
        {QStringLiteral("Hello"), TAsk::Before, 5, QAccessible::CharBoundary, QStringLiteral("o"), 4, 5},
        {QStringLiteral("Hello  "), TAsk::At, 7, QAccessible::WordBoundary, QStringLiteral("  "), 5, 7},
        {QStringLiteral("Hello  "), TAsk::At, 7, QAccessible::SentenceBoundary, QStringLiteral("Hello  "), 0, 7},
        {QStringLiteral("  Hi. Yo!"), TAsk::At, 0, QAccessible::WordBoundary, QStringLiteral("  "), 0, 2},
        {QStringLiteral("  Hi. Yo!"), TAsk::After, 0, QAccessible::WordBoundary, QStringLiteral("Hi"), 2, 4},
        {QStringLiteral("  Hi. Yo!"), TAsk::At, 9, QAccessible::SentenceBoundary, QStringLiteral("Yo!"), 6, 9},
        {QStringLiteral("  Hi. Yo!"), TAsk::Before, 7, QAccessible::SentenceBoundary, QStringLiteral("  Hi. "), 0, 6},
        {smile, TAsk::At, 2, QAccessible::CharBoundary, smile.mid(1, 2), 1, 3},
        {smile, TAsk::After, 0, QAccessible::CharBoundary, smile.mid(1, 2), 1, 3},
        {smile, TAsk::At, 5, QAccessible::WordBoundary, QStringLiteral("b"), 4, 5},
        {QStringLiteral("Hello world"), TAsk::At, 3, QAccessible::LineBoundary, QStringLiteral("Hello world"), 0, 11},
        {QStringLiteral("Hello world"), TAsk::At, 11, QAccessible::ParagraphBoundary, QStringLiteral("Hello world"), 0, 11},
        {QStringLiteral("Hello world"), TAsk::Before, 11, QAccessible::LineBoundary, QString(), -1, -1},
        {QString(), TAsk::At, 0, QAccessible::WordBoundary, QString(), -1, -1},
        {QStringLiteral("Hello"), TAsk::At, 6, QAccessible::WordBoundary, QString(), -1, -1},
    };
    QLineEdit edit;
    QAccessibleTextInterface *text = TextOf(edit);
    ASSERT_NE(text, nullptr);
    THangWatch watch(60s);
    for (const TCase &c : cases) {
        edit.setText(c.text);
        const QString call = CallText(c.text, c.which, c.offset, c.boundary);
        watch.Calling(call);
        const TAnswer a = Ask(text, c.which, c.offset, c.boundary);
        EXPECT_EQ(a.text, c.piece) << call.toStdString();
        EXPECT_EQ(a.start, c.start) << call.toStdString();
        EXPECT_EQ(a.end, c.end) << call.toStdString();
    }
}

// The offset the platform sends for "at the caret" answers for the caret's place.
TEST_F(TLineEditAccessibleTest, CaretOffsetAnswersAtTheCaret)
{
    QLineEdit edit(QStringLiteral("Hello world"));
    QAccessibleTextInterface *text = TextOf(edit);
    ASSERT_NE(text, nullptr);
    edit.setCursorPosition(2);
    TAnswer a = Ask(text, TAsk::At, -2, QAccessible::WordBoundary);
    EXPECT_EQ(a.text, QStringLiteral("Hello"));
    edit.end(false);
    a = Ask(text, TAsk::At, -2, QAccessible::WordBoundary);
    EXPECT_EQ(a.text, QStringLiteral("world"));
}

// A selection is read from its start to its end: the selection and the run of text attributes
// around any offset of it (the end included) cover the whole word.
TEST_F(TLineEditAccessibleTest, SelectedTextAndAttributeRunsCoverTheWholeText)
{
    for (const QString &t : {QStringLiteral("Hello"), QStringLiteral("Trash"), QStringLiteral("Sent")}) {
        QLineEdit edit(t);
        QAccessibleTextInterface *text = TextOf(edit);
        ASSERT_NE(text, nullptr);
        edit.selectAll();
        ASSERT_EQ(text->selectionCount(), 1);
        int start = -9;
        int end = -9;
        text->selection(0, &start, &end);
        EXPECT_EQ(text->text(start, end), t);
        for (int offset = 0; offset <= t.size(); ++offset) {
            EXPECT_TRUE(text->attributes(offset, &start, &end).isEmpty());
            EXPECT_EQ(start, 0) << offset;
            EXPECT_EQ(end, t.size()) << offset;
        }
        text->attributes(int(t.size()) + 1, &start, &end);
        EXPECT_EQ(start, -1);
        EXPECT_EQ(end, -1);
    }
}

// A password field shows screen readers a mask as long as the text, never the text; a field
// without echo shows nothing.
TEST_F(TLineEditAccessibleTest, HiddenTextStaysHidden)
{
    const QString secret = QStringLiteral("Secret word");
    QLineEdit edit(secret);
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&edit);
    QAccessibleTextInterface *text = a->textInterface();
    for (QLineEdit::EchoMode mode : {QLineEdit::Password, QLineEdit::PasswordEchoOnEdit, QLineEdit::NoEcho}) {
        edit.setEchoMode(mode);
        SCOPED_TRACE(int(mode));
        EXPECT_TRUE(a->state().passwordEdit);
        const int shown = mode == QLineEdit::NoEcho ? 0 : int(secret.size());
        EXPECT_EQ(text->characterCount(), shown);
        EXPECT_EQ(a->text(QAccessible::Value).size(), shown);
        QStringList heard{a->text(QAccessible::Value), text->text(0, int(secret.size()))};
        for (int offset = 0; offset <= secret.size(); ++offset)
            for (QAccessible::TextBoundaryType boundary : kBoundaries)
                for (TAsk which : {TAsk::Before, TAsk::At, TAsk::After})
                    heard << Ask(text, which, offset, boundary).text;
        for (const QString &h : heard)
            for (const QString &word : {QStringLiteral("Secret"), QStringLiteral("word")})
                EXPECT_FALSE(h.contains(word)) << h.toStdString();
    }
}

// Changes through the accessible object go into the field, unless it is read-only.
TEST_F(TLineEditAccessibleTest, EditsReachAFieldThatAllowsThem)
{
    QLineEdit edit(QStringLiteral("Hello world"));
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&edit);
    QAccessibleEditableTextInterface *editable = a->editableTextInterface();
    ASSERT_NE(editable, nullptr);
    editable->replaceText(0, 5, QStringLiteral("Goodbye"));
    EXPECT_EQ(edit.text(), QStringLiteral("Goodbye world"));
    editable->deleteText(7, 13);
    EXPECT_EQ(edit.text(), QStringLiteral("Goodbye"));
    editable->insertText(7, QStringLiteral("!"));
    EXPECT_EQ(edit.text(), QStringLiteral("Goodbye!"));
    edit.setReadOnly(true);
    EXPECT_TRUE(a->state().readOnly);
    editable->insertText(0, QStringLiteral("x"));
    a->setText(QAccessible::Value, QStringLiteral("Other"));
    EXPECT_EQ(edit.text(), QStringLiteral("Goodbye!"));
}

} // namespace
