/*
 * Runs the crash UI's scripted test mode: the constructor parses a ";"-separated script into the
 * FSteps queue, and every press is made by clicking the real button. Box steps are taken by
 * PressNext, scheduled from the event loop once a box shows or an assistant ends. Page steps are
 * taken by PressPage when the application-wide event filter sees a top-level TNVForm show. Because
 * both read the front of the one queue, a page step waiting there holds the box's later steps back
 * until AssistantEnded restarts them. Each window shown and each press or skip is logged, to the
 * given function or else to stderr.
 */
#include "crashreport/qt/vyxCrashUiScript.h"

#include "crashreport/qt/vyxExceptBox.h"
#include "crashreport/qt/vyxNVAssistant.h"
#include "crashreport/qt/vyxNVControls.h"
#include "crashreport/ui/vyxExceptBoxLogic.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QMetaEnum>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace vyx {

namespace {

QString RoleName(QAccessible::Role Role)
{
    // valueToKey gives null for a value the enum has no key for; the role's number stands in then.
    const char *key = QMetaEnum::fromType<QAccessible::Role>().valueToKey(Role);
    return key ? QString::fromLatin1(key) : QString::number(int(Role));
}

const char kPagePrefix[] = "page:";

QString AccessibleName(QWidget *Widget)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(Widget);
    return a ? a->text(QAccessible::Name) : QString();
}

} // namespace

bool CrashUiTestMode()
{
    // Only the exact text "1" turns test mode on; any other value, or none, leaves it off.
    return qEnvironmentVariable("VOXTRAIL_CRASH_TEST") == QStringLiteral("1");
}

TCrashUiScript::TCrashUiScript(const QString &Steps, TLog Log) : FLog(std::move(Log))
{
    bool pages = false;
    // Steps are trimmed and lowered first, so " Page:Skip " parses as a skip step; empty pieces
    // such as the one after a trailing ";" are dropped.
    for (const QString &text : Steps.split(u';', Qt::SkipEmptyParts)) {
        const QString step = text.trimmed().toLower();
        TStep parsed;
        if (step.startsWith(QLatin1String(kPagePrefix))) {
            // sizeof counts the terminating null, hence the minus one: "page:continue" gives
            // mid(5), which is "continue".
            const QString button = step.mid(int(sizeof(kPagePrefix)) - 1);
            parsed.Page = button == u"continue" ? TPageButton::Continue
                          : button == u"skip"   ? TPageButton::Skip
                          : button == u"cancel" ? TPageButton::Cancel
                                                : TPageButton::None;
            // An unknown page button drops the step rather than queueing a page step with no
            // button.
            if (parsed.Page == TPageButton::None)
                continue;
            pages = true;
        } else {
            bool ok = false;
            // A step that is not a number, such as "x", fails toInt and is dropped.
            parsed.Action = step.toInt(&ok);
            if (!ok)
                continue;
        }
        FSteps.push_back(parsed);
    }
    // The pages run in the forms' own modal loops: they are seen as they show.
    if (pages && qApp)
        qApp->installEventFilter(this);
}

TCrashUiScript::~TCrashUiScript()
{
    // The application may already be gone when the script is destroyed.
    if (qApp)
        qApp->removeEventFilter(this);
}

bool TCrashUiScript::eventFilter(QObject *Watched, QEvent *Event)
{
    // Only top-level forms count as pages; a form shown inside another window is ignored.
    if (Event->type() == QEvent::Show)
        if (auto *page = qobject_cast<TNVForm *>(Watched); page && page->isWindow())
            PageShown(page);
    // The event always goes on to its target; the filter only watches.
    return QObject::eventFilter(Watched, Event);
}

void TCrashUiScript::PageShown(TNVForm *Page)
{
    WindowShown(Page);
    QPointer<TNVForm> page(Page);
    // Deferred so the page finishes showing and its modal loop is running before the click.
    QTimer::singleShot(0, Page, [this, page] { PressPage(page); });
}

void TCrashUiScript::PressPage(QPointer<TNVForm> Page)
{
    // A box step at the front leaves the page alone; the user's presses or a later step decide it.
    if (!Page || !Page->isVisible() || FSteps.empty() || FSteps.front().Page == TPageButton::None)
        return;
    const TPageButton which = FSteps.front().Page;
    FSteps.pop_front();
    TNVButton *button = which == TPageButton::Continue ? Page->ContinueBtn()
                        : which == TPageButton::Skip   ? Page->SkipBtn()
                                                       : Page->CancelBtn();
    const QString name = which == TPageButton::Continue ? QStringLiteral("continue")
                         : which == TPageButton::Skip   ? QStringLiteral("skip")
                                                        : QStringLiteral("cancel");
    // A missing, hidden or disabled button still uses up its step; the following step is then
    // tried on the same page.
    if (!button || !button->isVisible() || !button->isEnabled()) {
        Log(QStringLiteral("skip\tpage:%1").arg(name));
        QTimer::singleShot(0, Page, [this, Page] { PressPage(Page); });
        return;
    }
    Log(QStringLiteral("press\tpage:%1\t%2").arg(name, AccessibleName(button)));
    button->click();
}

void TCrashUiScript::AssistantEnded(TExceptionBox *Box)
{
    if (!Box)
        return;
    QPointer<TExceptionBox> box(Box);
    // The box's steps waited while the assistant ran; they resume once the loop is idle.
    QTimer::singleShot(0, Box, [this, box] { PressNext(box); });
}

std::unique_ptr<TCrashUiScript> TCrashUiScript::FromEnvironment()
{
    if (!CrashUiTestMode())
        return nullptr;
    return std::make_unique<TCrashUiScript>(qEnvironmentVariable("VOXTRAIL_CRASH_UI_SCRIPT"));
}

void TCrashUiScript::Log(const QString &Line) const
{
    if (FLog) {
        FLog(Line);
        return;
    }
    // Flushed at once so the test reads each line even if the helper ends abruptly.
    std::fprintf(stderr, "crash-ui\t%s\n", Line.toUtf8().constData());
    std::fflush(stderr);
}

QStringList TCrashUiScript::DescribeWindow(QWidget *Window)
{
    QStringList lines{QStringLiteral("window\t") + Window->windowTitle()};
    // The controls in the order Tab reaches them, then any the chain leaves out.
    QList<QWidget *> controls;
    // Follows the focus chain until it comes back to the window, keeping only widgets Tab can
    // reach.
    for (QWidget *w = Window->nextInFocusChain(); w && w != Window; w = w->nextInFocusChain())
        if (w->isVisibleTo(Window) && w->focusPolicy() & Qt::TabFocus && !controls.contains(w))
            controls << w;
    // Then any other focusable child the chain missed, in findChildren order.
    for (QWidget *w : Window->findChildren<QWidget *>())
        if (w->isVisibleTo(Window) && w->focusPolicy() != Qt::NoFocus && !controls.contains(w))
            controls << w;
    for (QWidget *w : controls) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        // A widget with no accessible interface is not listed.
        if (!a)
            continue;
        lines << QStringLiteral("control\t%1\t%2").arg(a->text(QAccessible::Name), RoleName(a->role()));
    }
    return lines;
}

void TCrashUiScript::WindowShown(QWidget *Window) const
{
    for (const QString &line : DescribeWindow(Window))
        Log(line);
}

void TCrashUiScript::BoxShown(TExceptionBox *Box)
{
    WindowShown(Box);
    QPointer<TExceptionBox> box(Box);
    QTimer::singleShot(0, Box, [this, box] { PressNext(box); });
}

void TCrashUiScript::PressNext(QPointer<TExceptionBox> Box)
{
    // A page step first: the box waits for that assistant to end.
    if (!Box || FSteps.empty() || FSteps.front().Page != TPageButton::None)
        return;
    // The progress window shows: the box takes presses again when it goes.
    if (!Box->isEnabled()) {
        // Checks again every 50 ms until the box is enabled.
        QTimer::singleShot(50, Box, [this, Box] { PressNext(Box); });
        return;
    }
    const int action = FSteps.front().Action;
    FSteps.pop_front();
    TBoxButton *button = Box->Button(action);
    if (!button || !button->isEnabled()) {
        Log(QStringLiteral("skip\t%1").arg(action));
        QTimer::singleShot(0, Box, [this, Box] { PressNext(Box); });
        return;
    }
    Log(QStringLiteral("press\t%1\t%2").arg(action).arg(button->accessibleName()));
    // Worked out before the click, from the box's init: an action at or past actShowDetails ends
    // the box, and the following step then starts from the next box's BoxShown.
    const bool endsBox = BoxButtonAction(Box->Init(), action) >= actShowDetails;
    button->click();
    // A button that ends the box: the next step waits for the box that follows.
    if (!endsBox)
        QTimer::singleShot(0, Box, [this, Box] { PressNext(Box); });
}

} // namespace vyx
