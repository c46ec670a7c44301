#pragma once
// The crash UI's test mode (VOXTRAIL_CRASH_TEST=1), for tests that run the real program: the
// helper logs every window it shows (its title, and each control's accessible name and role)
// to stderr, and VOXTRAIL_CRASH_UI_SCRIPT ("send;close") presses the box's buttons by action
// number, through the buttons themselves, as a user would.

#include <QPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

class QWidget;
class TExceptionBox;

bool CrashUiTestMode();

class TCrashUiScript
{
public:
    using TLog = std::function<void(const QString &Line)>;
    // Steps: action numbers separated by ";" (a step that is not a number is left out).
    explicit TCrashUiScript(const QString &Steps, TLog Log = {});
    // Test mode only; null otherwise.
    static std::unique_ptr<TCrashUiScript> FromEnvironment();

    void Log(const QString &Line) const;
    void WindowShown(QWidget *Window) const;
    // Logs the box and presses the next step's button once the loop is idle.
    void BoxShown(TExceptionBox *Box);
    bool Done() const { return FSteps.empty(); }

    // "window<TAB>title", then "control<TAB>name<TAB>role" for each control in tab order.
    static QStringList DescribeWindow(QWidget *Window);

private:
    void PressNext(QPointer<TExceptionBox> Box);

    std::deque<int> FSteps;
    TLog FLog;
};
