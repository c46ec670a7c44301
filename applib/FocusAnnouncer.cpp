/*
 * When the accessibility bridge becomes active, one process-wide observer queues
 * AnnounceActiveWindow on the event loop. That function first sends a state-change event marking
 * the active window active. It then sends a focus event for the focused widget, or, for a tree
 * view with a valid current item, hands that item to NotifyCurrentItem instead.
 */
#include "applib/FocusAnnouncer.h"

#include "applib/ItemViewAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QTreeView>

#include <mutex>

namespace {

class TBridgeWatch : public QAccessible::ActivationObserver {
public:
    void accessibilityActiveChanged(bool Active) override
    {
        // After the bridge has finished connecting (this is called in the middle of it).
        if (Active && qApp)
            QTimer::singleShot(0, qApp, [] { AnnounceActiveWindow(); });
    }
};

} // namespace

void InstallFocusAnnouncer()
{
    static std::once_flag installed;
    // call_once keeps repeated installs from registering a second observer. The static watch lives
    // for the whole process, because Qt keeps only the pointer that was passed to it.
    std::call_once(installed, [] {
        static TBridgeWatch watch;
        QAccessible::installActivationObserver(&watch);
    });
}

void AnnounceActiveWindow()
{
    QWidget *window = QApplication::activeWindow();
    if (!window || !QAccessible::isActive())
        return;
    QAccessible::State active;
    active.active = true;
    QAccessibleStateChangeEvent activated(window, active);
    QAccessible::updateAccessibility(&activated);
    QWidget *focus = QApplication::focusWidget();
    if (!focus)
        return;
    // A tree view's current item is announced in place of the plain focus event, so the row the
    // keys act on is what gets heard.
    if (auto *view = qobject_cast<QTreeView *>(focus); view && view->currentIndex().isValid()) {
        NotifyCurrentItem(view, view->currentIndex());
        return;
    }
    QAccessibleEvent focused(focus, QAccessible::Focus);
    QAccessible::updateAccessibility(&focused);
}
