#include "applib/VirtualListView.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <exception>
#include <memory>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

bool IsGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Qt hands a posted event to the receiving thread under its own futex-based lock, which
// ThreadSanitizer cannot see. These two tell it what that lock does: the posting thread is done
// with the event before the receiving thread (or Qt, freeing an undelivered event) touches it.
void HandOver(QEvent *event)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(event);
#else
    (void)event;
#endif
}

void TakeOver(QEvent *event)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(event);
#else
    (void)event;
#endif
}

// An item asks for its row to be repainted (from any thread).
const QEvent::Type RowUpdateEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Every event a list posts to its view from another thread.
class TPostedEvent : public QEvent {
public:
    TPostedEvent(Type type, int row) : QEvent(type), Row(row) {}
    ~TPostedEvent() override { TakeOver(this); }
    int Row;
};

} // namespace


// ---------------------------------------------------------------------------------------------
// TVirtItem

TVirtItem::TVirtItem(TSyncItems *Owner) : TSyncItem(Owner) {}

void TVirtItem::SetChecked(bool value)
{
    TSyncItems *owner = Owner();
    if (!owner) {
        m_checked = value;
        return;
    }
    TUpdateLock bracket(*owner);
    if (m_checked != value) {
        m_checked = value;
        owner->SetModified(true);
    }
}

void TVirtItem::ToggleChecked()
{
    TSyncItems *owner = Owner();
    if (!owner) {
        m_checked = !m_checked;
        return;
    }
    TUpdateLock bracket(*owner);
    m_checked = !m_checked;
    owner->SetModified(true);
}

void TVirtItem::Update()
{
    auto *owner = dynamic_cast<TVirtItems *>(Owner());
    if (!owner)
        return;
    const int row = owner->IndexOf(this);
    if (row >= 0)
        owner->PostEventToObservers(RowUpdateEvent, row);
}

QString TVirtItem::GetText(int Column) const
{
    (void)Column;
    return QString();
}

int TVirtItem::GetImageIndex(int Column) const
{
    return Column == 0 ? ImageIndex : -1;
}

QString TVirtItem::GetCaption() const
{
    return m_caption;
}

void TVirtItem::SetCaptionText(const QString &value)
{
    m_caption = value;
}

TSyncItem *TVirtItem::NewInstance(TSyncItems *Owner) const
{
    return new TVirtItem(Owner);
}

void TVirtItem::Assign(const TSyncItem *Source)
{
    TSyncItem::Assign(Source);
    const auto *source = dynamic_cast<const TVirtItem *>(Source);
    if (!source)
        return;
    m_caption = source->GetCaption();
    Indent = source->Indent;
    StateIndex = source->StateIndex;
    m_checked = source->m_checked;
}

// ---------------------------------------------------------------------------------------------
// TVirtItemsRelay

// Lives on the GUI thread: takes the notices that other threads post and hands them to the
// list's observers. Owned by its list; Qt drops the events still on their way when it goes.
class TVirtItemsRelay : public QObject {
public:
    explicit TVirtItemsRelay(TVirtItems *list) : m_list(list) {}
    void Detach() { m_list.store(nullptr); }

protected:
    bool event(QEvent *event) override
    {
        TakeOver(event);
        TVirtItems *list = m_list.load();
        if (!list || event->type() < QEvent::User)
            return QObject::event(event);
        const int row = static_cast<TPostedEvent *>(event)->Row;
        switch (int(event->type())) {
        case WM_LV_SYNCCOUNT:
            // Cleared before the observers read the count: a change after that posts again.
            list->m_countPosted = false;
            break;
        case WM_LV_CHANGED:
            list->m_changedPosted = false;
            break;
        default:
            break;
        }
        list->Deliver(event->type(), row, false);
        return true;
    }

private:
    std::atomic<TVirtItems *> m_list;
};

// ---------------------------------------------------------------------------------------------
// TVirtItems

void TVirtItems::ReleaseObservers()
{
    // Each observer lets go of the list (and stops its own work on it) before the list goes.
    for (IVirtItemsObserver *observer : ObserversNow()) {
        Q_ASSERT(IsGuiThread());
        if (HasObserver(observer)) {
            RemoveObserver(observer);
            observer->ItemsDestroyed(this);
        }
    }
}

TVirtItems::TVirtItems()
{
    ItemClass = [](TSyncItems *owner) -> TSyncItem * { return new TVirtItem(owner); };
}

TVirtItems::~TVirtItems()
{
    ReleaseObservers();
    if (m_relay) {
        m_relay->Detach();
        if (IsGuiThread())
            delete m_relay;
        else
            m_relay->deleteLater();
        m_relay = nullptr;
    }
    // The base destructor would only see the base Clear.
    TSyncItems::Clear();
}

void TVirtItems::AddObserver(IVirtItemsObserver *Observer)
{
    Q_ASSERT(IsGuiThread());
    if (!Observer || HasObserver(Observer))
        return;
    {
        std::lock_guard<std::mutex> lock(m_observerMutex);
        if (!m_relay)
            m_relay = new TVirtItemsRelay(this);
        m_observers.push_back(Observer);
    }
    m_countPosted = false;
    m_changedPosted = false;
    if (UpdateCount() == 0)
        Observer->ItemsCountChanged(this, true);
}

void TVirtItems::RemoveObserver(IVirtItemsObserver *Observer)
{
    std::lock_guard<std::mutex> lock(m_observerMutex);
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), Observer), m_observers.end());
}

bool TVirtItems::HasObserver(const IVirtItemsObserver *Observer) const
{
    std::lock_guard<std::mutex> lock(m_observerMutex);
    return std::find(m_observers.begin(), m_observers.end(), Observer) != m_observers.end();
}

int TVirtItems::ObserverCount() const
{
    std::lock_guard<std::mutex> lock(m_observerMutex);
    return int(m_observers.size());
}

std::vector<IVirtItemsObserver *> TVirtItems::ObserversNow() const
{
    std::lock_guard<std::mutex> lock(m_observerMutex);
    return m_observers;
}

void TVirtItems::Deliver(QEvent::Type type, int row, bool now)
{
    Q_ASSERT(IsGuiThread());
    // An observer may leave (or make another leave) while the notice goes round: each is asked
    // whether it still listens just before its call.
    for (IVirtItemsObserver *observer : ObserversNow()) {
        if (!HasObserver(observer))
            continue;
        switch (int(type)) {
        case WM_LV_SYNCCOUNT: observer->ItemsCountChanged(this, now); break;
        case WM_LV_CHANGED: observer->ItemsRowsChanged(this, -1); break;
        case WM_LV_BEGINUPDATE: observer->ItemsBeginViewUpdate(this); break;
        case WM_LV_ENDUPDATE: observer->ItemsEndViewUpdate(this); break;
        case WM_LV_RESELECT: observer->ItemsReselect(this); break;
        default:
            if (type == RowUpdateEvent)
                observer->ItemsRowsChanged(this, row);
            else
                observer->ItemsNotice(this, type);
            break;
        }
    }
}

int TVirtItems::AddItem(const QString &Caption, TVirtItem *Item)
{
    (void)Caption;
    TWriteLock lock(*this);
    return Resort(Add(Item));
}

TVirtItem *TVirtItems::GetVirtItem(int Index) const
{
    TReadLock lock(*this);
    if (Index < 0 || Index >= Count()) {
        // An observer showed a row that is gone: it takes the count again (later, never in the
        // middle of whatever asked).
        PostCountSync();
        return nullptr;
    }
    return dynamic_cast<TVirtItem *>(Items(Index));
}

void TVirtItems::Clear()
{
    TSyncItems::Clear();
    UpdateViewCount();
}

int TVirtItems::Recount()
{
    int checked = 0;
    if (m_countChecks) {
        TReadLock lock(*this);
        const int count = Count();
        for (int i = 0; i < count; ++i) {
            const auto *item = dynamic_cast<const TVirtItem *>(Items(i));
            if (item && item->Checked())
                ++checked;
        }
    }
    m_checkedCount = checked;
    return checked;
}

int TVirtItems::IndexOfName(const QString &Name) const
{
    (void)Name;
    return -1;
}

void TVirtItems::CheckRange(int From, int To)
{
    TUpdateLock bracket(*this);
    const int first = std::max(0, std::min(From, To));
    const int last = std::min(Count() - 1, std::max(From, To));
    for (int i = first; i <= last; ++i)
        if (auto *item = dynamic_cast<TVirtItem *>(Items(i)))
            item->SetChecked(true);
}

void TVirtItems::UpdateViewCount()
{
    if (UpdateCount() > 0)
        return; // the end of the open bracket sends the count
    if (IsGuiThread())
        Deliver(WM_LV_SYNCCOUNT, -1, true);
    else
        PostCountSync();
}

void TVirtItems::PostCountSync() const
{
    // One notice on its way is enough: the observers read the live count when it arrives.
    if (!m_countPosted.exchange(true) && !PostEventToObservers(WM_LV_SYNCCOUNT, -1))
        m_countPosted = false;
}

void TVirtItems::BeginViewUpdate()
{
    if (IsGuiThread())
        Deliver(WM_LV_BEGINUPDATE, -1, true);
    else
        PostEventToObservers(WM_LV_BEGINUPDATE, -1);
}

void TVirtItems::EndViewUpdate()
{
    if (IsGuiThread())
        Deliver(WM_LV_ENDUPDATE, -1, true);
    else
        PostEventToObservers(WM_LV_ENDUPDATE, -1);
}

void TVirtItems::ItemsChanged()
{
    if (IsGuiThread())
        Deliver(WM_LV_CHANGED, -1, true);
    else if (!m_changedPosted.exchange(true) && !PostEventToObservers(WM_LV_CHANGED, -1))
        m_changedPosted = false;
}

void TVirtItems::Reselect()
{
    PostEventToObservers(WM_LV_RESELECT, -1);
}

bool TVirtItems::PostNotice(QEvent::Type type) const
{
    return PostEventToObservers(type, -1);
}

// Every notice that crosses from another thread (or is put off to the event loop) goes here.
bool TVirtItems::PostEventToObservers(QEvent::Type type, int row) const
{
    std::lock_guard<std::mutex> lock(m_observerMutex);
    if (m_observers.empty() || !m_relay)
        return false;
    auto *event = new TPostedEvent(type, row);
    HandOver(event);
    QCoreApplication::postEvent(m_relay, event);
    return true;
}

bool TVirtItems::SendNotice(QEvent::Type type) const
{
    if (!IsGuiThread())
        return PostNotice(type);
    if (ObserverCount() == 0)
        return false;
    const_cast<TVirtItems *>(this)->Deliver(type, -1, true);
    return true;
}

void TVirtItems::SetUpdateState(bool Updating)
{
    if (!Updating) {
        Recount();
        UpdateViewCount();
        ItemsChanged();
    }
    TSyncItems::SetUpdateState(Updating);
}
