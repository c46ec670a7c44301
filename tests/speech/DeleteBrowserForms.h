#pragma once
// Deletes every browser window (menus of theirs are top-level widgets too: the list is taken first).
#include "browser/TriForms.h"

#include <QApplication>
#include <QList>
#include <QPointer>

namespace testenv {

inline void DeleteBrowserForms()
{
    QList<QPointer<TTriForm>> forms;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *form = qobject_cast<TTriForm *>(w))
            forms << form;
    for (const QPointer<TTriForm> &form : forms)
        delete form.data();
}

} // namespace testenv
