#include "crashreport/qt/vyxCrashUiScript.h"

#include "crashreport/qt/vyxExceptBox.h"
#include "crashreport/vyxExceptBoxLogic.h"

#include <QAccessible>
#include <QMetaEnum>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

QString RoleName(QAccessible::Role Role)
{
    const char *key = QMetaEnum::fromType<QAccessible::Role>().valueToKey(Role);
    return key ? QString::fromLatin1(key) : QString::number(int(Role));
}

} // namespace

bool CrashUiTestMode()
{
    return qEnvironmentVariable("VOXTRAIL_CRASH_TEST") == QStringLiteral("1");
}

TCrashUiScript::TCrashUiScript(const QString &Steps, TLog Log) : FLog(std::move(Log))
{
    for (const QString &step : Steps.split(u';', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int action = step.trimmed().toInt(&ok);
        if (ok)
            FSteps.push_back(action);
    }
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
    std::fprintf(stderr, "crash-ui\t%s\n", Line.toUtf8().constData());
    std::fflush(stderr);
}

QStringList TCrashUiScript::DescribeWindow(QWidget *Window)
{
    QStringList lines{QStringLiteral("window\t") + Window->windowTitle()};
    // The controls in the order Tab reaches them, then any the chain leaves out.
    QList<QWidget *> controls;
    for (QWidget *w = Window->nextInFocusChain(); w && w != Window; w = w->nextInFocusChain())
        if (w->isVisibleTo(Window) && w->focusPolicy() & Qt::TabFocus && !controls.contains(w))
            controls << w;
    for (QWidget *w : Window->findChildren<QWidget *>())
        if (w->isVisibleTo(Window) && w->focusPolicy() != Qt::NoFocus && !controls.contains(w))
            controls << w;
    for (QWidget *w : controls) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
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
    if (!Box || FSteps.empty())
        return;
    const int action = FSteps.front();
    FSteps.pop_front();
    TBoxButton *button = Box->Button(action);
    if (!button || !button->isEnabled()) {
        Log(QStringLiteral("skip\t%1").arg(action));
        QTimer::singleShot(0, Box, [this, Box] { PressNext(Box); });
        return;
    }
    Log(QStringLiteral("press\t%1\t%2").arg(action).arg(button->accessibleName()));
    const bool endsBox = BoxButtonAction(Box->Init(), action) >= actShowDetails;
    button->click();
    // A button that ends the box: the next step waits for the box that follows.
    if (!endsBox)
        QTimer::singleShot(0, Box, [this, Box] { PressNext(Box); });
}
