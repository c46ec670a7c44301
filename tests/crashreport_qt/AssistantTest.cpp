// Assistant pages: read from form resources, laid out, run by keyboard and by their buttons.
#include "crashreport/qt/vyxNVAssistant.h"

#include "crashreport/support/vyxTools.h"
#include "ResourceCompiler.h"
#include "WindowChecks.h"
#include "support/ShortcutCheck.h"
#include "support/EventWaits.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

using namespace vyx;

namespace {

std::string Compile(const std::string &Text)
{
    return ObjectTextToBinary(Text, "test.object");
}

// Keeps what the pages report as bad resources, and puts the previous sink back.
class TErrorRecorder
{
public:
    // Installing the sink in the constructor sends every bad-resource report from pages built
    // while the recorder lives into Texts and Captions, and FOld keeps the sink it replaced.
    TErrorRecorder()
    {
        FOld = SetNVErrorSink([this](const std::string &Text, const std::string &Caption) {
            Texts.push_back(Text);
            Captions.push_back(Caption);
        });
    }
    // Putting the old sink back matters because the installed lambda captures this, and a later
    // report must not reach a destroyed recorder; recorders therefore nest only when destroyed in
    // reverse order.
    ~TErrorRecorder() { SetNVErrorSink(FOld); }
    std::vector<std::string> Texts, Captions;

private:
    TNVErrorSink FOld;
};

// One recorded call of a page's action handler; the defaulted == lets tests compare whole events,
// as in events.back() == TEvent{"P", nvaClose, ""}.
struct TEvent
{
    std::string Page;
    int Action;
    std::string Item;  // '' for none
    bool operator==(const TEvent &) const = default;
};

// Events is captured by reference, so the vector must outlive every page the handler is set on; a
// null item is stored as an empty Item, which is how tests tell ticks and closes from item events.
TNVAction Recorder(std::vector<TEvent> &Events)
{
    return [&Events](TNVForm &Form, int Action, TNVItem *Item, INVContext *) {
        Events.push_back({Form.Name(), Action, Item ? Item->Name() : std::string()});
    };
}

// Eight items of known control classes plus one of an unknown class. The test expects the eight
// plus the page's three navigation buttons, Memo's %lf% marks to become line breaks, and its
// nvoOwnSection output to give it a section named details.
const char *const kFields = R"(object Fields: TMEFields
  Message = 'Your details'
  object Label1: INVLabel
    Caption = 'your name:'
  end
  object NameEdit: INVEdit
    Lines = 1
    Text = 'Ann'
  end
  object Label2: INVLabel
    Caption = 'what happened?'
  end
  object Memo: INVEdit
    Lines = 3
    Optional = yes
    Text = 'first%lf%second'
    OutputType = nvoOwnSection
    OutputName = 'details'
  end
  object Check: INVCheckBox
    Text = 'tick me'
    Checked = TRUE
  end
  object Off: INVCheckBox
    Caption = 'disabled'
    Enabled = 0
  end
  object Go: INVButton
    Caption = 'OK'
    MinWidth = 5
  end
  object Pic: INVImage
    Width = 20
    Height = 10
    Clickable = 1
  end
  object Strange: TSomethingElse
    Caption = 'skipped'
  end
end
)";

} // namespace

// The page's first three items are its navigation buttons, which is why the count is 3 + 8 and the
// width loop checks Item(0) to Item(2).
TEST(AssistantTest, ControlsTakeTheirSettings)
{
    TErrorRecorder errors;
    TNVForm page("Fields", Compile(kFields));
    EXPECT_TRUE(errors.Texts.empty());
    ASSERT_EQ(page.ItemCount(), 3 + 8) << "the unknown class is skipped";
    EXPECT_EQ(page.Message(), "Your details");
    EXPECT_EQ(page.accessibleDescription(), QStringLiteral("Your details"));
    EXPECT_EQ(page.windowTitle(), QStringLiteral("page 1 of 1"));

    // 'nameedit' finds the item declared as NameEdit, so item lookups ignore case.
    TNVEdit *name = page.FindEdit("nameedit");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->Text(), "Ann");
    EXPECT_EQ(name->Lines(), 1);
    EXPECT_FALSE(name->Optional());
    EXPECT_TRUE(name->Valid()) << "valid unless told otherwise";
    EXPECT_FALSE(name->SetOutputType(true)) << "a one-line edit has no section of its own";
    EXPECT_FALSE(name->OutputType());

    TNVEdit *memo = page.FindEdit("Memo");
    ASSERT_TRUE(memo);
    EXPECT_EQ(memo->Text(), "first\nsecond");
    EXPECT_EQ(memo->document()->blockCount(), 2);
    EXPECT_TRUE(memo->Optional());
    EXPECT_TRUE(memo->OutputType());
    EXPECT_EQ(memo->OutputName(), "details");

    TNVCheckBox *check = page.FindCheckBox("Check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->Caption(), "tick me");
    EXPECT_TRUE(check->Checked());
    EXPECT_FALSE(page.FindCheckBox("Off")->Enabled());
    EXPECT_FALSE(page.FindCheckBox("Name")) << "a name of another kind is none";
    EXPECT_FALSE(page.FindEdit("Check"));
    TNVImage *pic = page.FindImage("Pic");
    ASSERT_TRUE(pic);
    EXPECT_TRUE(pic->Clickable());
    EXPECT_EQ(pic->ImageWidth(), 20);

    // Default buttons keep their own captions without a resource to change them.
    EXPECT_EQ(page.ContinueBtn()->Caption(), "Next >");
    EXPECT_EQ(page.SkipBtn()->Caption(), "Skip");
    EXPECT_EQ(page.CancelBtn()->Caption(), "Cancel");

    // Open must succeed before the size and accessibility checks, and the test ends with Cancel so
    // the page does not stay running.
    ASSERT_TRUE(page.Open());
    // Widths: a two-letter button 70, the navigation buttons at least 85.
    EXPECT_EQ(page.FindButton("Go")->width(), 70);
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(page.Item(i)->Widget()->width(), 85);
    EXPECT_GE(page.width(), 315);
    // The picture's widget is 12 wider than its image, so Width = 20 gives 32.
    EXPECT_EQ(pic->width(), 20 + 12);
    // Labels name the edits after them.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(name)->text(QAccessible::Name), QStringLiteral("your name:"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(memo)->text(QAccessible::Name), QStringLiteral("what happened?"));
    page.CancelBtn()->click();
}

TEST(AssistantTest, ABadValueTypeIsToldAndThePageKeepsWhatCameBefore)
{
    std::string data = Compile(R"(object Page: TMEPage
  Message = 'Partial'
  object Label1: INVLabel
    Caption = 'first'
  end
  object Label2: INVLabel
    Caption = 'second'
  end
end
)");
    // The caption's bytes follow its length byte, which in turn follows its type byte, so second -
    // 2 is the type byte.
    const std::size_t second = data.find("second");
    ASSERT_NE(second, std::string::npos);
    data[second - 2] = char(0x2a);  // the type byte before the string's length byte
    TErrorRecorder errors;
    TNVForm page("Page", data);
    ASSERT_EQ(errors.Texts.size(), 1u);
    // Reading stops at the first bad value type: exactly one error is told, with the byte shown in
    // hex after $, and the sink receives vyxExcept as its caption.
    EXPECT_EQ(errors.Texts[0], "Internal error: Invalid assistant resource ($2a).");
    EXPECT_EQ(errors.Captions[0], "vyxExcept");
    EXPECT_EQ(page.Message(), "Partial");
    // Five items: the three buttons and both labels. Label2 was created before its bad Caption, so
    // it stays on the page with its name as its caption.
    ASSERT_EQ(page.ItemCount(), 5);
    EXPECT_EQ(page.FindLabel("Label1")->Caption(), "first");
    EXPECT_EQ(page.FindLabel("Label2")->Caption(), "Label2") << "its caption never came";
}

// Data without the form signature is no error; the page is built with only its navigation buttons,
// and Item gives null for an index past the end or below zero.
TEST(AssistantTest, WithoutTheSignatureOnlyTheThreeButtons)
{
    TErrorRecorder errors;
    TNVForm page("Empty", "not a form");
    EXPECT_TRUE(errors.Texts.empty());
    EXPECT_EQ(page.ItemCount(), 3);
    EXPECT_EQ(page.Item(3), nullptr);
    EXPECT_EQ(page.Item(-1), nullptr);
}

// An object named AbortBtn adds no item: its Caption and Enabled go to the page's Cancel button,
// so the count stays 3.
TEST(AssistantTest, AbortBtnIsTheCancelButton)
{
    TNVForm page("P", Compile(R"(object P: TMEP
  object AbortBtn: INVButton
    Caption = 'Stop'
    Enabled = False
  end
end
)"));
    EXPECT_EQ(page.ItemCount(), 3);
    EXPECT_EQ(page.CancelBtn()->Caption(), "Stop");
    EXPECT_FALSE(page.CancelBtn()->Enabled());
}

// An edit that is not Optional must be non-empty and Valid for Continue to be enabled; the button
// follows each SetText and SetValid at once, and a text change is reported as an nvaItem event for
// that edit.
TEST(AssistantTest, ARequiredEditGovernsContinue)
{
    std::vector<TEvent> events;
    TNVForm page("P", Compile(R"(object P: TMEP
  object Label1: INVLabel
    Caption = 'address:'
  end
  object Need: INVEdit
    Text = 'x'
  end
end
)"));
    page.SetOnAction(Recorder(events));
    ASSERT_TRUE(page.Open());
    EXPECT_TRUE(page.ContinueBtn()->isEnabled());
    page.FindEdit("Need")->SetText("");
    EXPECT_FALSE(page.ContinueBtn()->isEnabled()) << "cleared: Continue off at once";
    EXPECT_EQ(events.back(), (TEvent{"P", nvaItem, "Need"}));
    page.FindEdit("Need")->SetText("y");
    EXPECT_TRUE(page.ContinueBtn()->isEnabled());
    page.FindEdit("Need")->SetValid(false);
    EXPECT_FALSE(page.ContinueBtn()->isEnabled());
    page.FindEdit("Need")->SetValid(true);
    // Continue ends the page with nvrContinue and hides it, and the last event is an nvaClose
    // without an item.
    page.ContinueBtn()->click();
    EXPECT_EQ(page.ModalResult(), nvrContinue);
    EXPECT_EQ(events.back(), (TEvent{"P", nvaClose, ""}));
    EXPECT_FALSE(page.isVisible());
}

// Escape works by clicking Cancel, so with Cancel disabled nothing happens: the page keeps
// running, stays visible and has no result.
TEST(AssistantTest, EscapeClicksCancelOnlyWhenItIsEnabled)
{
    std::vector<TEvent> events;
    const std::string resource = Compile(R"(object P: TMEP
  object Edit1: INVEdit
    Optional = True
  end
end
)");
    TNVForm page("P", resource);
    page.SetOnAction(Recorder(events));
    ASSERT_TRUE(page.Open());
    page.CancelBtn()->SetEnabled(false);
    QTest::keyClick(page.FindEdit("Edit1"), Qt::Key_Escape);
    EXPECT_TRUE(page.Running());
    EXPECT_TRUE(page.isVisible());
    EXPECT_EQ(page.ModalResult(), nvrNone);

    page.CancelBtn()->SetEnabled(true);
    QTest::keyClick(page.FindEdit("Edit1"), Qt::Key_Escape);
    EXPECT_FALSE(page.Running());
    EXPECT_FALSE(page.isVisible());
    EXPECT_EQ(page.ModalResult(), nvrCancel);
    EXPECT_EQ(events.back(), (TEvent{"P", nvaClose, ""}));

    // The close box cancels too.
    TNVForm second("P", resource);
    ASSERT_TRUE(second.Open());
    second.close();
    EXPECT_EQ(second.ModalResult(), nvrCancel);
}

// Return in a one-line edit moves the focus to the next edit instead of ending the page, and adds
// nothing to the edit's text.
TEST(AssistantTest, EnterInAOneLineEditMovesOn)
{
    TNVForm page("P", Compile(R"(object P: TMEP
  ActiveControl = 'A'
  object A: INVEdit
    Optional = True
  end
  object B: INVEdit
    Optional = True
  end
end
)"));
    ASSERT_TRUE(page.Open());
    // Activating the page lets QApplication::focusWidget report the focus inside it; ActiveControl
    // = 'A' put that focus on A when the page opened.
    QApplication::setActiveWindow(&page);
    ASSERT_EQ(QApplication::focusWidget(), page.FindEdit("A"));
    QTest::keyClick(page.FindEdit("A"), Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), page.FindEdit("B"));
    EXPECT_EQ(page.FindEdit("A")->Text(), "");
    EXPECT_TRUE(page.Running());
    page.CancelBtn()->click();
}

// With Timer = 20 the page reports a tick every 20 ms as an nvaItem event with no item, while the
// first event is still nvaShow.
TEST(AssistantTest, TimerTicksAreItemEventsWithoutAnItem)
{
    std::vector<TEvent> events;
    TNVForm page("T", Compile(R"(object T: TMET
  Timer = 20
end
)"));
    page.SetOnAction(Recorder(events));
    ASSERT_TRUE(page.Open());
    EXPECT_EQ(events.front(), (TEvent{"T", nvaShow, ""}));
    const auto ticks = [&] {
        return std::count(events.begin(), events.end(), TEvent{"T", nvaItem, ""});
    };
    // Waiting for three ticks shows that the timer repeats and does not fire only once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks() >= 3; }, testenv::kWaitMs));
    page.ContinueBtn()->click();
    const auto after = ticks();
    // A timer of ours started now is due after the page's next tick would be: timers fire in
    // the order they are due, so once ours has fired, a page timer still running has ticked.
    bool later = false;
    // Five periods of the page's timer: with Timer 20 that is 100 ms.
    QTimer::singleShot(5 * page.Timer(), [&later] { later = true; });
    ASSERT_TRUE(QTest::qWaitFor([&later] { return later; }, testenv::kWaitMs));
    EXPECT_EQ(ticks(), after) << "a button ends the ticks";
}

TEST(AssistantTest, ACancelledPageEndsTheAssistant)
{
    const std::string resource = Compile("object P: TMEP\nend\n");
    TNVAssistant assistant("Send Assistant", nullptr);
    assistant.AddPage("One", resource);
    assistant.AddPage("Two", resource);
    assistant.AddPage("Three", resource);
    // Titles count pages from 1 and start with the assistant's caption; Page counts from 0, so
    // Page(3) of three pages is null, and PageByName ignores case.
    EXPECT_EQ(assistant.Page(1)->windowTitle(), QStringLiteral("Send Assistant - page 2 of 3"));
    EXPECT_EQ(assistant.PageByName("two"), assistant.Page(1));
    EXPECT_EQ(assistant.Page(3), nullptr);
    std::vector<std::string> shown;
    assistant.SetOnAction([&](TNVForm &Form, int Action, TNVItem *, INVContext *) {
        if (Action != nvaShow)
            return;
        shown.push_back(Form.Name());
        // The click is deferred to a zero-delay timer owned by the page, so it runs from the event
        // loop after the show callback has returned; One is skipped, Two is cancelled, and Three
        // is never shown.
        QTimer::singleShot(0, &Form, [&Form] {
            (Form.Name() == "Two" ? Form.CancelBtn() : Form.SkipBtn())->click();
        });
    });
    EXPECT_EQ(assistant.ShowModal(), nvrCancel);
    EXPECT_EQ(assistant.ModalResult(), nvrCancel);
    EXPECT_EQ(shown, (std::vector<std::string>{"One", "Two"}));
}

// DoNotShow called before ShowModal means page One is never shown; called from Two's own show
// callback, it ends Two, and the assistant still ends with nvrContinue.
TEST(AssistantTest, APageMarkedNotToShowEndsAtOnce)
{
    TNVAssistant assistant("A", nullptr);
    const std::string resource = Compile("object P: TMEP\nend\n");
    assistant.AddPage("One", resource);
    assistant.AddPage("Two", resource);
    assistant.Page(0)->DoNotShow();
    std::vector<std::string> shown;
    assistant.SetOnAction([&](TNVForm &Form, int Action, TNVItem *, INVContext *) {
        if (Action == nvaShow) {
            shown.push_back(Form.Name());
            Form.DoNotShow();  // from its own show callback
        }
    });
    EXPECT_EQ(assistant.ShowModal(), nvrContinue);
    EXPECT_EQ(shown, (std::vector<std::string>{"Two"}));
}

// A page's OnAction resource name is matched without regard to case against the two names
// RegisterFormActions covers; any other name leaves the page with no handler.
TEST(AssistantTest, OnActionBindsOnlyTheTwoRegisteredNames)
{
    int contact = 0, screenshot = 0;
    RegisterFormActions([&](TNVForm &, int, TNVItem *, INVContext *) { ++contact; },
                        [&](TNVForm &, int, TNVItem *, INVContext *) { ++screenshot; });
    const auto page = [&](const std::string &Name) {
        return std::make_unique<TNVForm>("P", Compile("object P: TMEP\n  OnAction = '" + Name + "'\nend\n"));
    };
    EXPECT_TRUE(page("VYXEXCEPT.handlecontactform")->OnAction());
    EXPECT_TRUE(page("vyxExcept.HandleScreenshotForm")->OnAction());
    EXPECT_FALSE(page("vyxExcept.HandleOtherForm")->OnAction());
    EXPECT_FALSE(page("main")->OnAction());
    auto bound = page("vyxExcept.HandleContactForm");
    bound->Open();
    bound->CancelBtn()->click();
    // Open followed by Cancel reaches the contact handler twice, and the screenshot handler is
    // never called.
    EXPECT_EQ(contact, 2);
    EXPECT_EQ(screenshot, 0);
    // Clearing the registration keeps pages in later tests from binding to handlers whose captured
    // counters are gone.
    RegisterFormActions({}, {});
}

// The reporter's own pages, as linked into the program.
TEST(AssistantTest, ThePagesOfTheProgramAreAccessible)
{
    TErrorRecorder errors;
    auto assistant = NewAssistant(MainModule(), "Send Assistant", {"ContactForm", "DetailsForm", "ScrShotForm"}, nullptr);
    ASSERT_EQ(assistant->PageCount(), 3);
    EXPECT_TRUE(errors.Texts.empty());
    // Each count includes the page's three navigation buttons.
    const std::vector<int> itemCounts = {8, 5, 6};
    for (int i = 0; i < 3; ++i) {
        TNVForm *page = assistant->Page(i);
        SCOPED_TRACE(page->Name());
        EXPECT_EQ(page->ItemCount(), itemCounts[std::size_t(i)]);
        EXPECT_EQ(page->ContinueBtn()->Caption(), "Continue");
        EXPECT_TRUE(page->windowTitle().endsWith(QStringLiteral("page %1 of 3").arg(i + 1)));
        EXPECT_FALSE(page->accessibleDescription().isEmpty());
        ASSERT_TRUE(page->Open());
        // The accessibility, tab and shortcut checks run on the shown window, so the test first
        // waits for it to be exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page, testenv::kWaitMs));
        crashui_test::ExpectFocusableControlsNamed(page);
        crashui_test::ExpectTabReachesEveryButton(page);
        EXPECT_NO_SHORTCUT_CLASHES(page);
        page->CancelBtn()->click();
    }
    TNVForm *contact = assistant->PageByName("ContactForm");
    EXPECT_FALSE(contact->SkipBtn()->isEnabled());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(contact->FindEdit("EmailEdit"))->text(QAccessible::Name),
              QStringLiteral("your email:"));
    EXPECT_EQ(contact->FindEdit("EmailEdit")->OutputName(), "contact email");
    EXPECT_TRUE(assistant->PageByName("DetailsForm")->FindEdit("DetailsMemo")->OutputType());
    TNVForm *shot = assistant->PageByName("ScrShotForm");
    EXPECT_EQ(shot->Timer(), 250);
    EXPECT_EQ(shot->ActiveControl(), "ContinueBtn");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(shot->FindImage("ScrShotImg"))->text(QAccessible::Name),
              QStringLiteral("(click to edit image)"));
}

// Logo is not Clickable, so it must present as a graphic and take no tab focus; Need is Colored,
// so its background tracks its validity.
TEST(AssistantTest, PicturesAndColouredEditsShowWhatTheyAre)
{
    TNVForm page("P", Compile(R"(object P: TMEP
  object Logo: INVImage
    Border = True
  end
  object Need: INVEdit
    Colored = True
  end
end
)"));
    ASSERT_TRUE(page.Open());
    QAccessibleInterface *logo = QAccessible::queryAccessibleInterface(page.FindImage("Logo"));
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->role(), QAccessible::Graphic) << "a picture that cannot be clicked is no button";
    EXPECT_FALSE(page.FindImage("Logo")->focusPolicy() & Qt::TabFocus);
    TNVEdit *need = page.FindEdit("Need");
    // This is the base colour of the required edit while it is empty and so not valid; filling it
    // changes the colour, and SetValid(false) brings the empty colour back.
    const QColor empty = need->palette().color(QPalette::Base);
    need->SetText("filled");
    const QColor filled = need->palette().color(QPalette::Base);
    EXPECT_NE(empty, filled) << "the background follows validity as the user types";
    need->SetValid(false);
    EXPECT_EQ(need->palette().color(QPalette::Base), empty);
    page.CancelBtn()->click();
}
