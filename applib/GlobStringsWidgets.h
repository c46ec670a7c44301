#pragma once
// The language table's menu side: captions from its "Menu" section for the main form's menus
// and actions and for the shared popup menus. Kept apart from the table so that code without
// windows can use the table.
#include "applib/GlobStrings.h"

#include <QList>

class QAction;
class QWidget;

class TGlobMenus {
public:
    // The window whose menus follow the process-wide table: from the first call on, every
    // reload of GlobStrings() translates them.
    static void SetMainForm(QWidget *Form);
    static QWidget *MainForm();

    // For each named key of Table's "Menu" section, the first item (depth first) of Menu whose
    // object name contains the key, and every action of the main form whose object name
    // contains it (actions anywhere inside the form or added to it, not its menus' own items).
    // Menu null means the main form's menu bar.
    static void TranslateMenu(const TGlobStrings &Table, QWidget *Menu = nullptr);
    // The same rule for the shared popup menus and actions that the manager window registers.
    static void TranslateSharedMenus(const TGlobStrings &Table, const QList<QWidget *> &Menus,
                                     const QList<QAction *> &Actions);
    static void TranslateSharedItem(const QString &Key, const QString &Caption, const QList<QWidget *> &Menus,
                                    const QList<QAction *> &Actions);
};

// The first action of the list that is of class T; null when none.
template <class T>
T *FindActionOfClass(const QList<QAction *> &Actions)
{
    for (QAction *a : Actions)
        if (T *t = qobject_cast<T *>(a))
            return t;
    return nullptr;
}
