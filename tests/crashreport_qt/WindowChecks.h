#pragma once
// Checks every window of the crash UI passes: each focusable control has an accessible name
// and a role, and Tab reaches every enabled button.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QSet>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace crashui_test {

inline bool Focusable(const QWidget *W)
{
    return W->isVisible() && W->isEnabled() && (W->focusPolicy() & Qt::TabFocus);
}

inline void ExpectFocusableControlsNamed(QWidget *Window)
{
    for (QWidget *w : Window->findChildren<QWidget *>()) {
        if (!Focusable(w))
            continue;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        ASSERT_TRUE(a) << w->objectName().toStdString();
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
        EXPECT_NE(a->role(), QAccessible::NoRole) << w->objectName().toStdString();
        EXPECT_NE(a->role(), QAccessible::Client) << w->objectName().toStdString();
    }
}

// Tabs from the focused control around the window; every enabled, visible button is met.
inline void ExpectTabReachesEveryButton(QWidget *Window)
{
    QApplication::setActiveWindow(Window);
    if (!QApplication::focusWidget() || QApplication::focusWidget()->window() != Window) {
        for (QWidget *w : Window->findChildren<QWidget *>())
            if (Focusable(w)) {
                w->setFocus();
                break;
            }
    }
    QSet<QWidget *> met;
    const int rounds = 2 * int(Window->findChildren<QWidget *>().size()) + 2;
    for (int i = 0; i < rounds; ++i) {
        QWidget *now = QApplication::focusWidget();
        if (!now)
            break;
        met.insert(now);
        QTest::keyClick(now, Qt::Key_Tab);
    }
    for (QAbstractButton *button : Window->findChildren<QAbstractButton *>()) {
        if (Focusable(button)) {
            EXPECT_TRUE(met.contains(button)) << "Tab never reaches " << button->objectName().toStdString();
        }
    }
}

} // namespace crashui_test
