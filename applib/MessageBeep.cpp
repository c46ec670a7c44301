#include "applib/MessageBeep.h"

#include <QApplication>

#include <mutex>

namespace {

std::mutex g_hookMutex;
TBeepHook g_hook;

} // namespace

void MessageBeep(TBeepKind kind)
{
    TBeepHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) {
        hook(kind);
        return;
    }
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QApplication::beep();
}

TBeepHook SetBeepHook(TBeepHook hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    TBeepHook previous = std::move(g_hook);
    g_hook = std::move(hook);
    return previous;
}
