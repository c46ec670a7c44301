#include "store/ParserThread.h"

#include "store/MimeMessage.h"

#include <algorithm>
#include <chrono>

TParserThread::TParserThread(TThreadRefBase *Ref, bool CreateSuspended, TMesgItems *Items)
    : TDispatchThread(Ref, CreateSuspended, nullptr), m_Items(Items)
{
    m_Items->SetRowQueue(this);
}

TParserThread::~TParserThread()
{
    TWriteLock lock(*m_Items);
    ClearQueue();
    m_Items->SetRowQueue(nullptr);
}

void TParserThread::Enqueue(TMesgItem *Row)
{
    {
        TWriteLock lock(*m_Items);
        Row->Generation = m_Generation.load();
        m_Queue.push_back(Row);
        ++Row->m_QueueCount;
    }
    // A thread that has ended takes no more messages: the row waits in the queue until the
    // queue is cleared, which frees it.
    PostToThread(WM_PARSER_ITEM);
}

void TParserThread::Reset()
{
    {
        TWriteLock lock(*m_Items);
        m_Generation.fetch_add(1);
    }
    PostToThread(WM_PARSER_RESET);
}

void TParserThread::Finish()
{
    PostToThread(WM_PARSER_FINISH);
}

void TParserThread::Abort()
{
    TWriteLock lock(*m_Items);
    m_Generation.fetch_add(1);
}

void TParserThread::ClearQueue()
{
    TWriteLock lock(*m_Items);
    m_Generation.fetch_add(1);
    while (!m_Queue.empty()) {
        TMesgItem *row = m_Queue.back();
        m_Queue.pop_back();
        // A row queued twice is freed with its last place in the queue.
        if (--row->m_QueueCount == 0 && !row->Listed())
            delete row;
    }
}

void TParserThread::Unqueue(TMesgItem *Row)
{
    TWriteLock lock(*m_Items);
    std::erase(m_Queue, Row);
    Row->m_QueueCount = 0;
}

int TParserThread::QueuedCount() const
{
    TReadLock lock(*m_Items);
    return int(m_Queue.size());
}

TMesgItem *TParserThread::FindQueuedRow(std::uint32_t Id) const
{
    TReadLock lock(*m_Items);
    if (m_Current && m_Current->Id() == Id && !m_Current->PendingFree())
        return m_Current;
    for (TMesgItem *row : m_Queue)
        if (row->Id() == Id)
            return row;
    return nullptr;
}

bool TParserThread::WaitFinished(int TimeoutMs)
{
    std::unique_lock lock(m_EventMutex);
    if (!m_EventChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return m_FinishedEvent; }))
        return false;
    m_FinishedEvent = false;
    return true;
}

bool TParserThread::Dispatch(int Msg)
{
    switch (Msg) {
    case WM_PARSER_ITEM:
        HandleItem();
        return true;
    case WM_PARSER_RESET: {
        std::lock_guard lock(m_EventMutex);
        m_FinishedEvent = false;
        m_Parsed.store(0);
        return true;
    }
    case WM_PARSER_FINISH: {
        {
            std::lock_guard lock(m_EventMutex);
            m_FinishedEvent = true;
        }
        m_EventChanged.notify_all();
        // The view repaints with the final count when the bracket ends.
        m_Items->UpdateViewCount();
        m_Items->BeginViewUpdate();
        m_Items->EndViewUpdate();
        return true;
    }
    default:
        return false;
    }
}

void TParserThread::HandleItem()
{
    TMesgItem *row = nullptr;
    {
        TWriteLock lock(*m_Items);
        if (m_Queue.empty())
            return; // taken out of the queue meanwhile
        row = m_Queue.front();
        m_Queue.pop_front();
        --row->m_QueueCount;
        if (row->Generation != m_Generation.load()) {
            if (DropRow(row))
                delete row;
            return;
        }
        // Held while it is parsed outside the lock: if the list lets go of it meanwhile, the
        // last release frees it.
        row->AddRef();
        m_Current = row;
    }
    ParseItem(row);
}

bool TParserThread::DropRow(TMesgItem *Row)
{
    if (Row->PendingFree())
        return false; // the list has let go of it: the last release frees it
    if (Row->Listed()) {
        m_Items->Remove(Row);
        return false;
    }
    // Queued again meanwhile: that turn decides.
    return Row->m_QueueCount == 0;
}

void TParserThread::ParseItem(TMesgItem *Row)
{
    QByteArray text;
    try {
        text = Row->ReadRawMessage();
    } catch (const EBreakThread &) {
        PlaceRow(Row, 0, QString(), true);
        throw;
    } catch (const EVoxtrailError &) {
        // The message has gone from its source (deleted or moved meanwhile): no row for it.
        PlaceRow(Row, 0, QString(), true);
        return;
    }
    const std::int64_t size = text.size();
    QString caption;
    std::exception_ptr error;
    try {
        TMimeMessage msg;
        msg.Load(text);
        text = QByteArray(); // the message object holds its own copy
        ParseMesgHeaders(*Row, msg);
        caption = m_Items->SummaryText(*Row, msg);
    } catch (const EBreakThread &) {
        PlaceRow(Row, size, QString(), true);
        throw;
    } catch (...) {
        // The row keeps what was filled before the failure; the error is shown on the GUI thread.
        error = std::current_exception();
    }
    PlaceRow(Row, size, caption, false);
    if (error)
        QueueException(error);
}

void TParserThread::PlaceRow(TMesgItem *Row, std::int64_t Size, const QString &Caption, bool Drop)
{
    bool freeRow = false;
    bool drained = false;
    {
        TWriteLock lock(*m_Items);
        if (m_Current == Row)
            m_Current = nullptr;
        if (Drop || Row->Generation != m_Generation.load() || Row->PendingFree()) {
            freeRow = DropRow(Row);
        } else {
            Row->Size = Size;
            Row->SetCaption(Caption);
            if (!Row->Listed()) {
                m_Items->Resort(m_Items->Add(Row));
            } else {
                m_Items->Resort(m_Items->IndexOf(Row));
                m_Items->RecountFlags(); // the parse may have changed the attachment bit
            }
        }
        drained = m_Queue.empty();
    }
    Row->Release();
    if (freeRow)
        delete Row;
    m_Parsed.fetch_add(1);
    // The last row of a burst: the view takes the count now rather than at the next batch.
    if (drained)
        m_Items->UpdateViewCount();
}
