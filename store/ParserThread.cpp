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
        std::vector<TMesgItem *> rows;
        while (m_Parser->TakeWork(this, rows))
            m_Parser->ParseRows(rows);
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
    m_HoldPlacements = false;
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
    // Rows the workers parsed and left waiting for a batch.
    PlacePending();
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

void TParserThread::EnqueueRows(std::span<TMesgItem *const> Rows)
{
    if (Rows.empty())
        return;
    {
        std::lock_guard lock(m_QueueMutex);
        const std::uint32_t generation = m_Generation.load();
        for (TMesgItem *row : Rows) {
            row->Generation.store(generation);
            m_Queue.push_back(row);
            ++row->m_QueueCount;
        }
    }
    // The thread takes every row queued when it gets to the message.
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
    {
        std::lock_guard lock(m_QueueMutex);
        m_Generation.fetch_add(1);
    }
    // The rows held for a batch belong to the cancelled load: dropped now.
    m_HoldPlacements = false;
    PlacePending();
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

bool TParserThread::Busy()
{
    {
        std::lock_guard lock(m_QueueMutex);
        if (!m_Queue.empty())
            return true;
    }
    std::lock_guard lock(m_WorkMutex);
    return m_InFlight > 0;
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
    // A row of a cancelled load is dropped when placed: it is no answer for the present load.
    const std::uint32_t generation = m_Generation.load();
    const auto current = [&](const TMesgItem *row) {
        return row->Id() == Id && !row->PendingFree() && row->Generation.load() == generation;
    };
    for (TMesgItem *row : m_InParse)
        if (current(row))
            return held(row);
    for (TMesgItem *row : m_Placing)
        if (current(row))
            return held(row);
    return TSyncItemRef();
}

bool TParserThread::LoadFinished() const
{
    std::lock_guard lock(m_EventMutex);
    return m_FinishedEvent;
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
        HandleItems();
        return true;
    case WM_PARSER_RESET: {
        // The slice's room is made now, while the store lists the folder: the first large
        // block this thread asks for after a list's rows were freed makes the allocator sort
        // out all their small blocks (tens of milliseconds for a large folder), which would
        // otherwise hold up the load's first rows.
        m_SliceWork = {};
        m_SliceWork.reserve(HandleSliceRows);
        m_ListedRows = 0;
        m_HoldPlacements = !m_Workers.empty();
        std::lock_guard lock(m_EventMutex);
        m_FinishedEvent = false;
        m_Parsed.store(0);
        m_Read.store(0, std::memory_order_relaxed);
        return true;
    }
    case WM_PARSER_FINISH: {
        WaitWorkDone();
        // The load's batches are placed: the list's sort hints, kept for them, are not needed
        // by the single rows of notices that follow.
        m_Items->ReleaseSortHints();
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

void TParserThread::HandleItems()
{
    while (HandleItemSlice()) {
    }
    // Rows dropped here rather than handed out bring no placing: rows waiting for a batch
    // that nothing more joins are placed now.
    size_t pending;
    {
        std::lock_guard lock(m_PlaceMutex);
        pending = m_PendingRows;
    }
    if (pending > 0 && !MoreRowsComing(pending))
        PlacePending();
}

bool TParserThread::HandleItemSlice()
{
    std::vector<TMesgItem *> stale;
    std::vector<TMesgItem *> &work = m_SliceWork;
    work.clear();
    bool more;
    {
        std::lock_guard lock(m_QueueMutex);
        if (m_Queue.empty())
            return false; // taken with an earlier message, or out of the queue meanwhile
        const std::uint32_t generation = m_Generation.load();
        // A slice at a time: the GUI thread queuing a large folder's next rows waits for one
        // slice at most, never for the whole queue that piled up meanwhile.
        const auto sliceEnd = m_Queue.begin() + std::ptrdiff_t(std::min(m_Queue.size(), HandleSliceRows));
        for (auto it = m_Queue.begin(); it != sliceEnd; ++it) {
            TMesgItem *row = *it;
            --row->m_QueueCount;
            if (row->Generation.load() != generation) {
                stale.push_back(row);
            } else if (row->m_Parsing) {
                // A worker parses the row now: it parses it once more when done, so the newest
                // text wins and no two threads fill one row.
                row->m_ParseAgain = true;
                continue;
            } else {
                row->m_Parsing = true;
                row->m_ParseSlot = std::uint32_t(m_InParse.size());
                m_InParse.push_back(row);
                work.push_back(row);
            }
            // Held from here on: if the list lets go of it meanwhile, the last release frees it.
            row->AddRef();
        }
        m_Queue.erase(m_Queue.begin(), sliceEnd);
        more = !m_Queue.empty();
    }
    if (!stale.empty()) {
        std::vector<TMesgItem *> freed;
        {
            TWriteLock lock(*m_Items);
            for (TMesgItem *row : stale)
                if (DropRow(row))
                    freed.push_back(row);
        }
        for (TMesgItem *row : freed)
            row->ReleaseOrMark();
        for (TMesgItem *row : stale)
            row->Release();
    }
    if (work.empty())
        return more;
    if (m_Workers.empty()) {
        for (TMesgItem *row : work)
            ParseItem(row);
        return more;
    }
    {
        std::lock_guard lock(m_WorkMutex);
        m_Work.insert(m_Work.end(), work.begin(), work.end());
        m_InFlight += int(work.size());
    }
    if (work.size() > WorkChunkRows)
        m_WorkQueued.notify_all();
    else
        m_WorkQueued.notify_one();
    return more;
}

bool TParserThread::TakeWork(TParseWorker *Worker, std::vector<TMesgItem *> &Rows)
{
    Rows.clear();
    std::unique_lock lock(m_WorkMutex);
    // Workers are stopped by the parser's destructor, which wakes them: a worker's own stop
    // request is only seen then.
    m_WorkQueued.wait(lock, [&] { return m_Stopping || !m_Work.empty(); });
    if (m_Stopping || Worker->Terminated())
        return false;
    // A share of what waits, so that the other workers get rows too.
    const size_t share = std::clamp<size_t>(m_Work.size() / size_t(m_WorkerCount), 1, WorkChunkRows);
    Rows.assign(m_Work.begin(), m_Work.begin() + std::ptrdiff_t(share));
    m_Work.erase(m_Work.begin(), m_Work.begin() + std::ptrdiff_t(share));
    return true;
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
    // Every row is handed over: the workers place what they parse from now on at once.
    m_HoldPlacements = false;
    PlacePending();
    std::unique_lock lock(m_WorkMutex);
    // In slices, so that a stop request is seen while the workers are busy.
    while (m_InFlight > 0 && !Terminated())
        m_WorkPlaced.wait_for(lock, std::chrono::milliseconds(50));
}

void TParserThread::LeaveParse(TMesgItem *Row)
{
    TMesgItem *last = m_InParse.back();
    m_InParse[Row->m_ParseSlot] = last;
    last->m_ParseSlot = Row->m_ParseSlot;
    m_InParse.pop_back();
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
    std::vector<TPlacement> placement(1);
    std::exception_ptr error;
    bool stop = false;
    ReadItem(Row, placement.front(), error, stop);
    m_Read.fetch_add(1, std::memory_order_relaxed);
    PlaceRows(placement);
    if (error && stop)
        std::rethrow_exception(error);
    if (error)
        QueueException(error);
}

void TParserThread::ParseRows(const std::vector<TMesgItem *> &Rows)
{
    std::vector<TPlacement> placements(Rows.size());
    std::vector<std::exception_ptr> errors;
    std::exception_ptr stopped;
    for (size_t i = 0; i < Rows.size(); ++i) {
        if (stopped) {
            // Asked to stop: the rows not read yet are dropped with the others.
            placements[i].Row = Rows[i];
            placements[i].Drop = true;
            continue;
        }
        std::exception_ptr error;
        bool stop = false;
        ReadItem(Rows[i], placements[i], error, stop);
        if (stop)
            stopped = error;
        else if (error)
            errors.push_back(error);
    }
    m_Read.fetch_add(int(Rows.size()), std::memory_order_relaxed);
    PlaceRows(placements);
    for (const std::exception_ptr &error : errors)
        QueueException(error);
    if (stopped)
        std::rethrow_exception(stopped);
}

void TParserThread::ReadItem(TMesgItem *Row, TPlacement &Placement, std::exception_ptr &Error, bool &Break)
{
    Placement.Row = Row;
    // A row that waited for a worker while a new load began is not parsed at all.
    if (Row->Generation.load() != m_Generation.load()) {
        Placement.Drop = true;
        return;
    }
    // A row the source has cached is placed without reading its message.
    {
        QString caption;
        if (m_Items->CachedRow(*Row, Placement.Fields, caption)) {
            Placement.HasFields = true;
            Placement.Caption = std::move(caption);
            m_Items->NumberSubject(Placement.Fields);
            return;
        }
        Placement.Fields = TMesgHeaderFields();
    }
    QByteArray text;
    try {
        text = Row->ReadRawMessage();
    } catch (const EBreakThread &) {
        Placement.Drop = true;
        Error = std::current_exception();
        Break = true;
        return;
    } catch (const EVoxtrailError &) {
        // The message has gone from its source (deleted or moved meanwhile): no row for it.
        Placement.Drop = true;
        return;
    }
    Placement.Size = text.size();
    Placement.HasFields = true;
    try {
        // The caption is not made here: a row's caption is built when it is first asked for
        // (TMesgItem::SummaryCaption), so a load neither spends the time nor keeps the memory
        // for rows nobody looks at.
        ReadMesgRow(text, Placement.Fields);
        if (m_Items->OnRowRead)
            m_Items->OnRowRead(Placement.Fields);
        m_Items->RowRead(*Row, Placement.Fields);
        m_Items->NumberSubject(Placement.Fields);
    } catch (const EBreakThread &) {
        Placement.Drop = true;
        Placement.HasFields = false;
        Error = std::current_exception();
        Break = true;
    } catch (...) {
        // The row keeps what was filled before the failure; the error is shown on the GUI thread.
        Error = std::current_exception();
    }
}

void TParserThread::PlaceRow(TMesgItem *Row, std::int64_t Size, const TMesgHeaderFields *Fields,
                             const QString &Caption, bool Drop)
{
    std::vector<TPlacement> placement(1);
    TPlacement &p = placement.front();
    p.Row = Row;
    p.Size = Size;
    if (Fields) {
        p.Fields = *Fields;
        p.HasFields = true;
    }
    p.Caption = Caption;
    p.Drop = Drop;
    PlaceRows(placement);
}

void TParserThread::PlaceRows(std::vector<TPlacement> &Placements)
{
    // Rows the parser thread parses itself are not counted as handed over.
    const bool worker = std::this_thread::get_id() != ThreadId();
    for (TPlacement &p : Placements)
        p.Worker = worker;
    size_t pending;
    {
        // Handed over whole: a placement is large, and copying it (its key cannot be moved)
        // would cost more than its place in the list.
        std::lock_guard lock(m_PlaceMutex);
        m_PendingRows += Placements.size();
        pending = m_PendingRows;
        m_Placements.push_back(std::move(Placements));
    }
    Placements = {};
    // A worker's rows wait for a larger batch while the load runs and more rows are on their
    // way: another worker's placing, or the parser thread's handing out, takes them along. (The
    // flag is read after the rows are in, and the end clears it before it places what waits, so
    // no row waits past that.)
    if (worker && m_HoldPlacements.load() && pending < PlaceBatchRows() && MoreRowsComing(pending))
        return;
    PlacePending();
}

bool TParserThread::MoreRowsComing(size_t Pending)
{
    {
        std::lock_guard lock(m_WorkMutex);
        if (size_t(m_InFlight) > Pending)
            return true; // a worker parses rows (those waiting are counted in flight too)
    }
    std::lock_guard lock(m_QueueMutex);
    return !m_Queue.empty();
}

size_t TParserThread::PlaceBatchRows() const
{
    return std::max(PlaceChunkRows, m_ListedRows.load(std::memory_order_relaxed) / PlaceBatchShare);
}

void TParserThread::PlacePending()
{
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
    std::vector<std::vector<TPlacement>> batches;
    {
        std::lock_guard lock(m_PlaceMutex);
        batches.swap(m_Placements);
        m_PendingRows = 0;
    }
    std::vector<TPlacement *> batch;
    for (std::vector<TPlacement> &placements : batches)
        for (TPlacement &p : placements)
            batch.push_back(&p);
    // A batch that grew while the list was busy is placed a part at a time: each write lock is
    // short, so the GUI thread reading rows is never held up for long. A part is as large as a
    // held batch, since each part's merge moves the rows after its first place.
    const size_t part = PlaceBatchRows();
    for (size_t start = 0; start < batch.size(); start += part)
        PlaceChunk(std::span(batch).subspan(start, std::min(part, batch.size() - start)));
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

void TParserThread::PlaceChunk(std::span<TPlacement *const> Chunk)
{
    struct TAfter
    {
        TMesgItem *Row;
        bool Free;
        bool Again;
    };
    std::vector<TAfter> after;
    after.reserve(Chunk.size());
    std::vector<TSyncItem *> inserts;
    std::vector<size_t> insertedAfter; // each insert's entry in after
    int workDone = 0;
    const auto unwanted = [this](const TMesgItem *Row) {
        return Row->Generation.load() != m_Generation.load() || Row->PendingFree();
    };
    // The fields go into the rows a slice at a time, each under a write lock of its own: a
    // chunk of a large list's load holds tens of thousands of rows, and the GUI thread waiting
    // to paint or to take the count gets its turn between the slices.
    bool resorted = false;
    for (size_t first = 0; first < Chunk.size(); first += ApplySliceRows) {
        const size_t end = std::min(Chunk.size(), first + ApplySliceRows);
        TWriteLock lock(*m_Items);
        std::vector<bool> parseAgain(end - first);
        {
            std::lock_guard queueLock(m_QueueMutex);
            for (size_t i = first; i < end; ++i) {
                TMesgItem *row = Chunk[i]->Row;
                if (std::exchange(row->m_Parsing, false))
                    LeaveParse(row);
                parseAgain[i - first] = std::exchange(row->m_ParseAgain, false);
            }
        }
        for (size_t i = first; i < end; ++i) {
            TPlacement &p = *Chunk[i];
            TMesgItem *row = p.Row;
            bool again = parseAgain[i - first];
            bool freeRow = false;
            if (p.Drop || unwanted(row)) {
                freeRow = DropRow(row);
                again = false;
            } else {
                if (p.HasFields)
                    std::move(p.Fields).Apply(*row);
                if (!row->KnownProps)
                    row->Size = p.Size;
                row->SetCaption(p.Caption);
                if (!row->Listed()) {
                    inserts.push_back(row);
                    insertedAfter.push_back(after.size());
                } else {
                    m_Items->Resort(m_Items->IndexOf(row));
                    resorted = true;
                }
            }
            after.push_back({row, freeRow, again});
            if (p.Worker)
                ++workDone;
        }
        // Out of the parse and not yet listed: still found by a notice about the same message.
        std::lock_guard queueLock(m_QueueMutex);
        for (size_t k = m_Placing.size(); k < inserts.size(); ++k)
            m_Placing.push_back(static_cast<TMesgItem *>(inserts[k]));
    }
    if (resorted) {
        TWriteLock lock(*m_Items);
        m_Items->RecountFlags(); // a parse may have changed the attachment bit
    }
    // The new rows go in with the write lock held only to swap the longer list in: a large
    // list's merge moves every row behind the first new place, and the GUI thread paints
    // meanwhile. A load cancelled in between (a new generation, a row let go) is seen under
    // that lock, and the rows are then placed or dropped one by one as above.
    const auto stillWanted = [&] {
        return std::none_of(inserts.begin(), inserts.end(),
                            [&](const TSyncItem *Row) { return unwanted(static_cast<const TMesgItem *>(Row)); });
    };
    if (!inserts.empty() && !m_Items->AddSorted(inserts, stillWanted)) {
        TWriteLock lock(*m_Items);
        std::vector<TSyncItem *> kept;
        for (size_t k = 0; k < inserts.size(); ++k) {
            auto *row = static_cast<TMesgItem *>(inserts[k]);
            if (unwanted(row)) {
                TAfter &a = after[insertedAfter[k]];
                a.Free = DropRow(row);
                a.Again = false;
            } else {
                kept.push_back(row);
            }
        }
        m_Items->AddSorted(kept);
    }
    {
        std::lock_guard queueLock(m_QueueMutex);
        m_Placing.clear();
    }
    {
        TReadLock lock(*m_Items);
        m_ListedRows = size_t(m_Items->Count());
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
