#include "store/ParserThread.h"

#include "store/MesgRowReader.h"

#include <algorithm>
#include <span>
#include <utility>
#include <thread>
#include <chrono>

// A thread that reads, parses and places the rows the parser thread hands it.
class TParseWorker : public TExtThread
{
public:
    TParseWorker(TThreadRefBase *Ref, TParserThread *Parser) : TExtThread(Ref, false), m_Parser(Parser) {}

protected:
    void DoExecute() override
    {
        // Each row ends in a placement, which counts it done.
        while (TMesgItem *row = m_Parser->TakeWork(this))
            m_Parser->ParseItem(row);
    }

private:
    TParserThread *const m_Parser;
};

int TParserThread::DefaultParseWorkers()
{
    // Reading a row takes no lock of the list or the store's engine, so every processor but
    // the GUI thread's can read rows.
    const int processors = int(std::thread::hardware_concurrency());
    return std::clamp(processors - 1, 1, MaxParseWorkers);
}

TParserThread::TParserThread(TThreadRefBase *Ref, bool CreateSuspended, TMesgItems *Items, int Workers)
    : TDispatchThread(Ref, CreateSuspended, nullptr), m_Items(Items),
      m_WorkerCount(Workers > 0 ? Workers : DefaultParseWorkers())
{
    m_Items->SetRowQueue(this);
    if (m_WorkerCount > 1)
        for (int i = 0; i < m_WorkerCount; ++i) {
            m_Workers.push_back(std::make_unique<TThreadRef<TParseWorker>>());
            NewThread<TParseWorker>(m_Workers.back().get(), this);
        }
}

TParserThread::~TParserThread()
{
    {
        std::lock_guard lock(m_WorkMutex);
        m_Stopping = true;
    }
    m_WorkQueued.notify_all();
    // Each worker ends after the row it is parsing.
    for (auto &worker : m_Workers)
        FreeThread(*worker, true);
    // Rows handed over and never parsed: held, so dropped as a parse would drop them.
    std::deque<TMesgItem *> left;
    {
        std::lock_guard lock(m_WorkMutex);
        left.swap(m_Work);
    }
    for (TMesgItem *row : left)
        PlaceRow(row, 0, nullptr, QString(), true);
    ClearQueue();
    m_Items->SetRowQueue(nullptr);
}

void TParserThread::Enqueue(TMesgItem *Row)
{
    {
        std::lock_guard lock(m_QueueMutex);
        Row->Generation.store(m_Generation.load());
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
        std::lock_guard lock(m_QueueMutex);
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
    std::lock_guard lock(m_QueueMutex);
    m_Generation.fetch_add(1);
}

void TParserThread::ClearQueue()
{
    TWriteLock listLock(*m_Items);
    std::lock_guard lock(m_QueueMutex);
    m_Generation.fetch_add(1);
    while (!m_Queue.empty()) {
        TMesgItem *row = m_Queue.back();
        m_Queue.pop_back();
        // A row queued twice is freed with its last place in the queue; a row a worker parses
        // now is the worker's to drop. One that a source holds (FindQueuedRow) goes with its
        // last Release.
        if (--row->m_QueueCount == 0 && !row->Listed() && !row->m_Parsing)
            row->ReleaseOrMark();
    }
}

void TParserThread::Unqueue(TMesgItem *Row)
{
    std::lock_guard lock(m_QueueMutex);
    if (Row->m_QueueCount == 0)
        return;
    std::erase(m_Queue, Row);
    Row->m_QueueCount = 0;
}

int TParserThread::QueuedCount() const
{
    std::lock_guard lock(m_QueueMutex);
    return int(m_Queue.size());
}

TSyncItemRef TParserThread::FindQueuedRow(std::uint32_t Id) const
{
    // Under both locks nothing frees a queued row or one in the parse, so the reference is
    // taken before anyone can.
    TReadLock listLock(*m_Items);
    std::lock_guard lock(m_QueueMutex);
    const auto held = [](TMesgItem *row) {
        row->AddRef();
        return TSyncItemRef(row);
    };
    for (TMesgItem *row : m_Queue)
        if (row->Id() == Id)
            return held(row);
    for (TMesgItem *row : m_InParse)
        if (row->Id() == Id && !row->PendingFree())
            return held(row);
    return TSyncItemRef();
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
        WaitWorkDone();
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
    bool stale = false;
    {
        std::lock_guard lock(m_QueueMutex);
        if (m_Queue.empty())
            return; // taken out of the queue meanwhile
        row = m_Queue.front();
        m_Queue.pop_front();
        --row->m_QueueCount;
        if (row->Generation.load() != m_Generation.load()) {
            stale = true;
        } else if (row->m_Parsing) {
            // A worker parses the row now: it parses it once more when done, so the newest
            // text wins and no two threads fill one row.
            row->m_ParseAgain = true;
            return;
        } else {
            row->m_Parsing = true;
            m_InParse.insert(row);
        }
        // Held from here on: if the list lets go of it meanwhile, the last release frees it.
        row->AddRef();
    }
    if (stale) {
        bool freeRow;
        {
            TWriteLock lock(*m_Items);
            freeRow = DropRow(row);
        }
        if (freeRow)
            row->ReleaseOrMark();
        row->Release();
        return;
    }
    if (m_Workers.empty()) {
        ParseItem(row);
        return;
    }
    {
        std::lock_guard lock(m_WorkMutex);
        m_Work.push_back(row);
        ++m_InFlight;
    }
    m_WorkQueued.notify_one();
}

TMesgItem *TParserThread::TakeWork(TParseWorker *Worker)
{
    std::unique_lock lock(m_WorkMutex);
    // Workers are stopped by the parser's destructor, which wakes them: a worker's own stop
    // request is only seen then.
    m_WorkQueued.wait(lock, [&] { return m_Stopping || !m_Work.empty(); });
    if (m_Stopping || Worker->Terminated())
        return nullptr;
    TMesgItem *row = m_Work.front();
    m_Work.pop_front();
    return row;
}

void TParserThread::WorkDone(int Rows)
{
    bool idle;
    {
        std::lock_guard lock(m_WorkMutex);
        idle = (m_InFlight -= Rows) == 0;
    }
    // Only the end of all work is waited for.
    if (idle)
        m_WorkPlaced.notify_all();
}

void TParserThread::WaitWorkDone()
{
    std::unique_lock lock(m_WorkMutex);
    // In slices, so that a stop request is seen while the workers are busy.
    while (m_InFlight > 0 && !Terminated())
        m_WorkPlaced.wait_for(lock, std::chrono::milliseconds(50));
}

bool TParserThread::DropRow(TMesgItem *Row)
{
    if (Row->PendingFree())
        return false; // the list has let go of it: the last release frees it
    if (Row->Listed()) {
        m_Items->Remove(Row);
        return false;
    }
    // Queued again meanwhile, or parsed by another worker: that turn decides.
    std::lock_guard lock(m_QueueMutex);
    return Row->m_QueueCount == 0 && !Row->m_Parsing;
}

void TParserThread::ParseItem(TMesgItem *Row)
{
    // A row that waited for a worker while a new load began is not parsed at all.
    if (Row->Generation.load() != m_Generation.load()) {
        PlaceRow(Row, 0, nullptr, QString(), true);
        return;
    }
    // A row the source has cached is placed without reading its message.
    {
        TMesgHeaderFields cached;
        QString caption;
        if (m_Items->CachedRow(*Row, cached, caption)) {
            PlaceRow(Row, 0, &cached, caption, false);
            return;
        }
    }
    QByteArray text;
    try {
        text = Row->ReadRawMessage();
    } catch (const EBreakThread &) {
        PlaceRow(Row, 0, nullptr, QString(), true);
        throw;
    } catch (const EVoxtrailError &) {
        // The message has gone from its source (deleted or moved meanwhile): no row for it.
        PlaceRow(Row, 0, nullptr, QString(), true);
        return;
    }
    const std::int64_t size = text.size();
    TMesgHeaderFields fields;
    std::exception_ptr error;
    try {
        // The caption is not made here: a row's caption is built when it is first asked for
        // (TMesgItem::SummaryCaption), so a load neither spends the time nor keeps the memory
        // for rows nobody looks at.
        ReadMesgRow(text, fields);
        if (m_Items->OnRowRead)
            m_Items->OnRowRead(fields);
        m_Items->RowRead(*Row, fields);
    } catch (const EBreakThread &) {
        PlaceRow(Row, size, nullptr, QString(), true);
        throw;
    } catch (...) {
        // The row keeps what was filled before the failure; the error is shown on the GUI thread.
        error = std::current_exception();
    }
    PlaceRow(Row, size, &fields, QString(), false);
    if (error)
        QueueException(error);
}

void TParserThread::PlaceRow(TMesgItem *Row, std::int64_t Size, const TMesgHeaderFields *Fields,
                             const QString &Caption, bool Drop)
{
    TPlacement placement;
    placement.Row = Row;
    placement.Size = Size;
    if (Fields) {
        placement.Fields = *Fields;
        placement.HasFields = true;
    }
    placement.Caption = Caption;
    placement.Drop = Drop;
    // Rows the parser thread parses itself are not counted as handed over.
    placement.Worker = std::this_thread::get_id() != ThreadId();
    {
        std::lock_guard lock(m_PlaceMutex);
        m_Placements.push_back(std::move(placement));
    }
    for (;;) {
        std::unique_lock flush(m_FlushMutex, std::try_to_lock);
        if (!flush.owns_lock())
            return; // the thread placing now looks again when it is done
        FlushPlacements();
        flush.unlock();
        std::lock_guard lock(m_PlaceMutex);
        if (m_Placements.empty())
            return;
    }
}

void TParserThread::FlushPlacements()
{
    std::vector<TPlacement> batch;
    {
        std::lock_guard lock(m_PlaceMutex);
        batch.swap(m_Placements);
    }
    // A batch that grew while the list was busy is placed a part at a time: each write lock is
    // short, so the GUI thread reading rows is never held up for long.
    for (size_t start = 0; start < batch.size(); start += PlaceChunkRows)
        PlaceChunk(std::span(batch).subspan(start, std::min(PlaceChunkRows, batch.size() - start)));
    bool drained;
    {
        std::lock_guard lock(m_QueueMutex);
        drained = m_Queue.empty();
    }
    if (drained && !m_Workers.empty()) {
        std::lock_guard lock(m_WorkMutex);
        drained = m_InFlight == 0;
    }
    // The last rows of a burst: the view takes the count now rather than at the next batch.
    if (drained && !batch.empty())
        m_Items->UpdateViewCount();
}

void TParserThread::PlaceChunk(std::span<TPlacement> Chunk)
{
    struct TAfter
    {
        TMesgItem *Row;
        bool Free;
        bool Again;
    };
    std::vector<TAfter> after;
    after.reserve(Chunk.size());
    int workDone = 0;
    {
        TWriteLock lock(*m_Items);
        std::vector<TSyncItem *> inserts;
        bool resorted = false;
        for (TPlacement &p : Chunk) {
            TMesgItem *row = p.Row;
            bool again;
            {
                std::lock_guard queueLock(m_QueueMutex);
                row->m_Parsing = false;
                m_InParse.erase(row);
                again = std::exchange(row->m_ParseAgain, false);
            }
            bool freeRow = false;
            if (p.Drop || row->Generation.load() != m_Generation.load() || row->PendingFree()) {
                freeRow = DropRow(row);
                again = false;
            } else {
                if (p.HasFields)
                    p.Fields.Apply(*row);
                if (!row->KnownProps)
                    row->Size = p.Size;
                row->SetCaption(p.Caption);
                if (!row->Listed()) {
                    inserts.push_back(row);
                } else {
                    m_Items->Resort(m_Items->IndexOf(row));
                    resorted = true;
                }
            }
            after.push_back({row, freeRow, again});
            if (p.Worker)
                ++workDone;
        }
        m_Items->AddSorted(inserts);
        if (resorted)
            m_Items->RecountFlags(); // a parse may have changed the attachment bit
    }
    for (const TAfter &a : after) {
        // Queued again while it was parsed: its turn comes now (the list holds it).
        if (a.Again)
            Enqueue(a.Row);
        if (a.Free)
            a.Row->ReleaseOrMark(); // freed by the last Release: this one, or a source's
        a.Row->Release();
        m_Parsed.fetch_add(1);
    }
    if (workDone)
        WorkDone(workDone);
}
