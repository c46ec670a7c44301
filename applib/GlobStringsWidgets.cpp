#include "applib/GlobStringsWidgets.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>

namespace {

QPointer<QWidget> g_mainForm;

// The "Menu" section of a published table, -1 without one.
int menuSectionOf(const TIniData &data)
{
    return data.Cached.size() == size_t(lsSectionCount) ? data.Cached[size_t(lsMenu)] : -1;
}

// The object name of a menu item: its action's name, or the sub-menu's name.
QString itemName(const QAction *a)
{
    QString name = a->objectName();
    if (name.isEmpty() && a->menu())
        name = a->menu()->objectName();
    return name;
}

QAction *findMenuItem(const QWidget *menu, const QString &upperKey)
{
    for (QAction *a : menu->actions()) {
        if (itemName(a).toUpper().contains(upperKey))
            return a;
        if (a->menu())
            if (QAction *found = findMenuItem(a->menu(), upperKey))
                return found;
    }
    return nullptr;
}

void setCaption(QAction *a, const QString &caption)
{
    a->setText(caption);
    if (a->menu())
        a->menu()->setTitle(caption);
}

// A menu's own items (made by the menu, owned by it) take the first-match rule of the menus.
bool isMenuItem(const QAction *a)
{
    return qobject_cast<const QMenu *>(a->parent()) || qobject_cast<const QMenuBar *>(a->parent());
}

void addWindowAction(QAction *a, QList<QAction *> &actions)
{
    if (a && !isMenuItem(a) && !actions.contains(a))
        actions.append(a);
}

// Every action of the window: those it or any object inside it owns (action lists, panes,
// tool bars), and those added to it or to its widgets while owned elsewhere; not the items its
// menus own.
QList<QAction *> windowActions(QWidget *form)
{
    QList<QAction *> actions;
    if (!form)
        return actions;
    for (QAction *a : form->findChildren<QAction *>())
        addWindowAction(a, actions);
    for (QAction *a : form->actions())
        addWindowAction(a, actions);
    for (QWidget *w : form->findChildren<QWidget *>())
        for (QAction *a : w->actions())
            addWindowAction(a, actions);
    return actions;
}

} // namespace

void TGlobMenus::SetMainForm(QWidget *Form)
{
    g_mainForm = Form;
    TGlobStrings &table = GlobStrings();
    if (!table.OnReloaded)
        table.OnReloaded = [] { TranslateMenu(GlobStrings()); };
}

QWidget *TGlobMenus::MainForm()
{
    return g_mainForm.data();
}

void TGlobMenus::TranslateMenu(const TGlobStrings &Table, QWidget *Menu)
{
    const TIniSnapshot snap = Table.Snapshot();
    const int menuSection = menuSectionOf(*snap);
    if (menuSection < 0)
        return;
    QWidget *form = MainForm();
    QWidget *menu = Menu;
    if (!menu && form)
        menu = form->findChild<QMenuBar *>();
    const QList<QAction *> actions = windowActions(form);
    const TIniSection &sec = snap->Sections.Get(menuSection);
    for (int i = sec.First + sec.NumCount; i < sec.First + sec.Count; ++i) {
        const TIniEntry &e = snap->Entries[size_t(i)];
        const QString key = e.Name.toUpper();
        if (menu)
            if (QAction *item = findMenuItem(menu, key))
                setCaption(item, e.Value);
        for (QAction *a : actions)
            if (a->objectName().toUpper().contains(key))
                setCaption(a, e.Value);
    }
}

void TGlobMenus::TranslateSharedItem(const QString &Key, const QString &Caption, const QList<QWidget *> &Menus,
                                     const QList<QAction *> &Actions)
{
    const QString key = Key.toUpper();
    for (QWidget *menu : Menus)
        if (menu)
            if (QAction *item = findMenuItem(menu, key))
                setCaption(item, Caption);
    for (QAction *a : Actions)
        if (a && a->objectName().toUpper().contains(key))
            setCaption(a, Caption);
}

void TGlobMenus::TranslateSharedMenus(const TGlobStrings &Table, const QList<QWidget *> &Menus,
                                      const QList<QAction *> &Actions)
{
    const TIniSnapshot snap = Table.Snapshot();
    const int menuSection = menuSectionOf(*snap);
    if (menuSection < 0)
        return;
    const TIniSection &sec = snap->Sections.Get(menuSection);
    for (int i = sec.First + sec.NumCount; i < sec.First + sec.Count; ++i)
        TranslateSharedItem(snap->Entries[size_t(i)].Name, snap->Entries[size_t(i)].Value, Menus, Actions);
}
