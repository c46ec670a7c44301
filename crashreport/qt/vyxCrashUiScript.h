#pragma once
// The crash UI's test mode (VOXTRAIL_CRASH_TEST=1), for tests that run the real program: the
// helper logs every window it shows (its title, and each control's accessible name and role)
// to stderr, and VOXTRAIL_CRASH_UI_SCRIPT presses buttons through the buttons themselves, as a
// user would. Its steps, separated by ";", are taken in order:
//   <number>        the box's button of that action ("0;6": send, then close);
//   page:continue   the Continue button of the assistant page shown next (also page:skip,
//   page:cancel)    page:cancel); a page step waits for its page, and the box's steps after it
//                   wait until that assistant has ended.
// A step whose button is disabled is logged as skipped; the box's steps wait while the whole
// box is disabled (the progress window shows).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class QWidget;

namespace vyx {

class TExceptionBox;
class TNVForm;

bool CrashUiTestMode();

class TCrashUiScript : public QObject
{
public:
    using TLog = std::function<void(const QString &Line)>;
    // Steps as above (a step that is neither is left out).
    explicit TCrashUiScript(const QString &Steps, TLog Log = {});
    ~TCrashUiScript() override;
    // Test mode only; null otherwise.
    static std::unique_ptr<TCrashUiScript> FromEnvironment();

    void Log(const QString &Line) const;
    void WindowShown(QWidget *Window) const;
    // Logs the box and presses the next step's button once the loop is idle.
    void BoxShown(TExceptionBox *Box);
    // Logs an assistant page and presses the next step's button on it.
    void PageShown(TNVForm *Page);
    // An assistant ended: the box's steps go on.
    void AssistantEnded(TExceptionBox *Box);
    bool Done() const { return FSteps.empty(); }

    // "window<TAB>title", then "control<TAB>name<TAB>role" for each control in tab order.
    static QStringList DescribeWindow(QWidget *Window);

protected:
    // Sees every assistant page as it shows.
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    enum class TPageButton { None, Continue, Skip, Cancel };
    struct TStep
    {
        int Action = -1;  // a box step
        TPageButton Page = TPageButton::None;
    };
    void PressNext(QPointer<TExceptionBox> Box);
    void PressPage(QPointer<TNVForm> Page);

    std::deque<TStep> FSteps;
    TLog FLog;
};

} // namespace vyx
