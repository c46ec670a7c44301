#pragma once
// What a screen reader announces a control by, for tests that walk a window's controls.
#include <QAccessible>
#include <QComboBox>
#include <QString>
#include <QWidget>

namespace testenv {

// The control's accessible name; for a combo box, whose name on this platform is its value, the
// label that the labelled-by relation points to.
inline QString AccessibleName(QWidget *W)
{
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(W);
    if (!a)
        return QString();
    if (qobject_cast<QComboBox *>(W)) {
        for (const auto &relation : a->relations(QAccessible::Label))
            if (relation.first)
                return relation.first->text(QAccessible::Name);
        return QString();
    }
    return a->text(QAccessible::Name);
}

} // namespace testenv
