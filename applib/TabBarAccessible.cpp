/*
 * Replaces Qt's accessible object for each QTabBar with one that exposes the tabs, then the bar's
 * scroll buttons, as children, and reports a focused tab only while the bar itself has the
 * keyboard focus. The bar object creates a TTabAccessible per tab index on demand, registers it
 * with QAccessible and keeps its id, so later lookups return the same object. Each tab object
 * reads everything live from its QTabBar through a guarded pointer and turns invalid once the bar
 * is gone or its index is out of range.
 */
#include "applib/TabBarAccessible.h"

#include <QTabBar>
#include <QToolButton>

namespace {

// A caption's "&" marks its mnemonic; "&&" is a plain "&".
QString WithoutMnemonic(const QString &Caption)
{
    QString result;
    result.reserve(Caption.size());
    // "&Open" gives "Open" and "a&&b" gives "a&b"; a "&" at the very end has no character after it
    // and is kept.
    for (qsizetype i = 0; i < Caption.size(); ++i) {
        if (Caption.at(i) == u'&' && i + 1 < Caption.size())
            ++i;
        result += Caption.at(i);
    }
    return result;
}

} // namespace

QAccessibleInterface *TabBarAccessibleFactory(const QString &, QObject *Object)
{
    // Returning nullptr for other objects leaves them to Qt's other factories.
    if (auto *bar = qobject_cast<QTabBar *>(Object))
        return new TTabBarAccessible(bar);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TTabBarAccessible

TTabBarAccessible::TTabBarAccessible(QTabBar *Bar) : QAccessibleWidget(Bar, QAccessible::PageTabList) {}

TTabBarAccessible::~TTabBarAccessible()
{
    // The tab objects were registered with QAccessible, so they are released through it by id.
    for (QAccessible::Id id : std::as_const(m_tabs))
        QAccessible::deleteAccessibleInterface(id);
}

QTabBar *TTabBarAccessible::Bar() const
{
    return static_cast<QTabBar *>(object());
}

QList<QWidget *> TTabBarAccessible::Buttons() const
{
    QList<QWidget *> buttons;
    // Direct child tool buttons are the bar's scroll buttons, numbered after the tabs.
    if (QTabBar *bar = Bar())
        for (QToolButton *button : bar->findChildren<QToolButton *>(Qt::FindDirectChildrenOnly))
            buttons << button;
    return buttons;
}

QString TTabBarAccessible::text(QAccessible::Text Type) const
{
    // Named after the page on show, as Qt names it.
    QTabBar *bar = Bar();
    if (Type != QAccessible::Name || !bar || bar->currentIndex() < 0)
        return QAccessibleWidget::text(Type);
    const QString name = bar->accessibleTabName(bar->currentIndex());
    // Same name rule as a single tab's: the accessible tab name when set, otherwise the caption
    // without its mnemonic.
    return name.isEmpty() ? WithoutMnemonic(bar->tabText(bar->currentIndex())) : name;
}

int TTabBarAccessible::childCount() const
{
    QTabBar *bar = Bar();
    return bar ? bar->count() + int(Buttons().size()) : 0;
}

QAccessibleInterface *TTabBarAccessible::child(int Index) const
{
    QTabBar *bar = Bar();
    if (!bar || Index < 0)
        return nullptr;
    if (Index >= bar->count()) {
        const QList<QWidget *> buttons = Buttons();
        const int button = Index - bar->count();
        // With 3 tabs, Index 5 is button 2, the third scroll button; an index past the last button
        // gives nullptr.
        return button < buttons.size() ? QAccessible::queryAccessibleInterface(buttons.at(button)) : nullptr;
    }
    if (auto it = m_tabs.find(Index); it != m_tabs.end()) {
        // A cached id whose interface Qt has since deleted is dropped, and a new object is made
        // and registered for that index.
        if (QAccessibleInterface *tab = QAccessible::accessibleInterface(it.value()))
            return tab;
        m_tabs.erase(it);
    }
    auto *tab = new TTabAccessible(bar, Index);
    m_tabs.insert(Index, QAccessible::registerAccessibleInterface(tab));
    return tab;
}

int TTabBarAccessible::indexOfChild(const QAccessibleInterface *Child) const
{
    QTabBar *bar = Bar();
    if (!bar || !Child)
        return -1;
    // A tab object counts only if its index still fits the bar and its parent is this bar's
    // interface.
    if (const auto *tab = dynamic_cast<const TTabAccessible *>(Child))
        return tab->isValid() && tab->parent() == this ? tab->TabIndex() : -1;
    const int button = int(Buttons().indexOf(qobject_cast<QWidget *>(Child->object())));
    return button < 0 ? -1 : bar->count() + button;
}

QAccessibleInterface *TTabBarAccessible::focusChild() const
{
    QTabBar *bar = Bar();
    // Without the focus test the current tab would be reported focused while the keys act
    // elsewhere.
    return bar && bar->hasFocus() && bar->currentIndex() >= 0 ? child(bar->currentIndex()) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// TTabAccessible

TTabAccessible::TTabAccessible(QTabBar *Bar, int Index) : m_bar(Bar), m_index(Index) {}

bool TTabAccessible::isValid() const
{
    return m_bar && m_index >= 0 && m_index < m_bar->count();
}

QWindow *TTabAccessible::window() const
{
    return m_bar ? m_bar->window()->windowHandle() : nullptr;
}

QAccessibleInterface *TTabAccessible::parent() const
{
    return m_bar ? QAccessible::queryAccessibleInterface(m_bar.data()) : nullptr;
}

QString TTabAccessible::text(QAccessible::Text Type) const
{
    if (!isValid())
        return QString();
    switch (Type) {
    case QAccessible::Name: {
        const QString name = m_bar->accessibleTabName(m_index);
        return name.isEmpty() ? WithoutMnemonic(m_bar->tabText(m_index)) : name;
    }
    case QAccessible::Description:
        return m_bar->tabToolTip(m_index);
    default:
        return QString();
    }
}

QRect TTabAccessible::rect() const
{
    if (!isValid())
        return {};
    const QRect tab = m_bar->tabRect(m_index);
    // tabRect is in the bar's coordinates; the interface reports screen coordinates.
    return QRect(m_bar->mapToGlobal(tab.topLeft()), tab.size());
}

QAccessible::State TTabAccessible::state() const
{
    QAccessible::State st;
    if (!isValid()) {
        st.invalid = true;
        return st;
    }
    st.selectable = true;
    st.focusable = m_bar->focusPolicy() != Qt::NoFocus;
    st.selected = m_index == m_bar->currentIndex();
    // The page on show is not where the keys are unless its tab row has the focus.
    st.focused = st.selected && m_bar->hasFocus();
    // Hidden tabs, and every tab of a hidden bar, are reported both invisible and offscreen.
    st.invisible = !m_bar->isTabVisible(m_index) || !m_bar->isVisible();
    st.offscreen = st.invisible;
    st.disabled = !m_bar->isTabEnabled(m_index) || !m_bar->isEnabled();
    return st;
}

void *TTabAccessible::interface_cast(QAccessible::InterfaceType Type)
{
    // Only the action interface is offered, which gives the tab its single press action.
    return Type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
}

QStringList TTabAccessible::actionNames() const
{
    return isValid() ? QStringList{pressAction()} : QStringList{};
}

void TTabAccessible::doAction(const QString &Name)
{
    // Pressing selects the tab by making it the bar's current one.
    if (isValid() && Name == pressAction())
        m_bar->setCurrentIndex(m_index);
}
