#pragma once
// What screen readers see of a tab row. Qt's own accessible object says that the current tab has
// the focus even while the tab row does not: a screen reader that looks for the focused object
// (when it starts, or when a window comes forward) found the preview's "Body" tab while the keys
// acted on the message list. Here only the tab row that has the focus has a focused tab; the rest
// is as Qt's: the tabs by index, then the row's scroll buttons.
//
// GUI thread only. Installed by InstallItemViewAccessibles (ItemViewAccessible.h).
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>

class QTabBar;

QAccessibleInterface *TabBarAccessibleFactory(const QString &ClassName, QObject *Object);

class TTabBarAccessible : public QAccessibleWidget {
public:
    explicit TTabBarAccessible(QTabBar *Bar);
    ~TTabBarAccessible() override;

    QTabBar *Bar() const;
    QAccessible::Role role() const override { return QAccessible::PageTabList; }
    QString text(QAccessible::Text Type) const override;
    int childCount() const override;
    QAccessibleInterface *child(int Index) const override;
    int indexOfChild(const QAccessibleInterface *Child) const override;
    QAccessibleInterface *focusChild() const override;

private:
    QList<QWidget *> Buttons() const;
    mutable QHash<int, QAccessible::Id> m_tabs;
};

class TTabAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    TTabAccessible(QTabBar *Bar, int Index);

    int TabIndex() const { return m_index; }
    bool isValid() const override;
    QObject *object() const override { return nullptr; }
    QWindow *window() const override;
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text Type) const override;
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::PageTab; }
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType Type) override;

    QStringList actionNames() const override;
    void doAction(const QString &Name) override;
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<QTabBar> m_bar;
    int m_index;
};
