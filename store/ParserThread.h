#pragma once
// The parser thread of a message list: while a folder loads on the GUI thread, each row is
// queued here; this thread reads the row's message from its source, reads the row's fields
// from it (ReadMesgRow: the light reader, else the full parse) and inserts the row in sort
// order. Captions are not made here: a row builds its caption when first asked for one.
// Each store message list (so each browser window) owns one.
//
// Loads and generations: every load (Reset), cancelled load (Abort) and emptying of the list
// (ClearQueue) starts a new generation, and a queued row carries the generation it was queued
// in. A row of an older generation is never inserted, also when it was being parsed while the
// list changed folders: it is dropped (removed from the list, or freed).
//
// Parse workers: the reading and parsing of rows, the costly part, is shared out to worker
// threads of the parser (ParseWorkers); parsed rows are placed in batches under one write lock
// of the list, so the rows end in sort order whatever order their parses finish in.
// With one worker the parser thread parses the rows itself.
//
// The rows reach the view through the list (TVirtItems): the view adopts the new count on the
// GUI thread only.
#include "applib/ExtThreads.h"
#include "store/MLists.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// Messages of the parser thread.
constexpr int WM_PARSER_ITEM = QEvent::User + 189;   // parse and insert the first queued row
constexpr int WM_PARSER_RESET = QEvent::User + 190;  // a load begins: finished event and count reset
constexpr int WM_PARSER_FINISH = QEvent::User + 191; // the load is handed over completely

class TParseWorker;

class TParserThread : public TDispatchThread, public TMesgRowQueue
{
public:
    // Items: the list the rows go into; it must outlive the thread, which attaches itself to
    // it as its row queue. Make it with NewThread<TParserThread>(&Ref, false, Items) and free it
    // with FreeThread(Ref, true) before the list. Workers: how many threads parse rows (0: as
    // many as DefaultParseWorkers gives).
    TParserThread(TThreadRefBase *Ref, bool CreateSuspended, TMesgItems *Items, int Workers = 0);
    // Frees the queued rows that never reached the list and detaches from the list.
    ~TParserThread() override;

    TMesgItems *Items() const { return m_Items; }

    // Queues Row (not yet in the list, or in it for a fresh parse) in the current generation.
    // Any thread.
    void Enqueue(TMesgItem *Row);
    // Queues many rows at once (a load's batch): one lock and one message for all of them.
    void EnqueueRows(std::span<TMesgItem *const> Rows);
    // A new load begins: a new generation; the finished event and the parsed count are reset
    // when the thread reaches this point.
    void Reset();
    // The load has been handed over: when the thread has placed every row queued before, the
    // finished event is set and the view brackets an update (so it shows the final count).
    void Finish();
    // A cancelled load: a new generation, so the rows still queued are dropped.
    void Abort();

    // TMesgRowQueue (the list calls them under its write lock).
    // Empties the queue, freeing the rows that are not in the list, and starts a new
    // generation (a row being parsed now will not be inserted either).
    void ClearQueue() override;
    void Unqueue(TMesgItem *Row) override;

    // Waits until the finished event is set (then resets it); false after TimeoutMs.
    bool WaitFinished(int TimeoutMs);
    // Whether the finished event is set, leaving it so.
    bool LoadFinished() const;
    // Rows handled since the last reset.
    int ParsedCount() const { return m_Parsed.load(); }
    // Rows read (or dropped) by a worker since the last reset, placed or not: what a row held
    // until it was read (its source's record) is let go of by then.
    int ReadCount() const { return m_Read.load(std::memory_order_relaxed); }
    std::uint32_t Generation() const { return m_Generation.load(); }
    // Rows waiting in the queue.
    int QueuedCount() const;
    // Rows wait in the queue or are being read by the workers.
    bool Busy();
    int ParseWorkers() const { return m_WorkerCount; }
    // A row with this Id that waits in the queue, is being parsed now or is on its way into
    // the list (so not yet in it), held by a reference (the parser may drop the row meanwhile: the reference keeps it
    // alive until it is released); empty when none. Sources use it so that a notice about a
    // message the load has already queued does not make a second row, and so that a change of
    // its state reaches the row before it is placed.
    TSyncItemRef FindQueuedRow(std::uint32_t Id) const;
    // One fewer than the processors, at least 1 and at most MaxParseWorkers (each worker keeps
    // a store connection of its own, whose folder map grows with the folder).
    static int DefaultParseWorkers();
    static constexpr int MaxParseWorkers = 16;

protected:
    bool Dispatch(int Msg) override;
    // Reads, parses and places one row that the thread holds by a reference.
    virtual void ParseItem(TMesgItem *Row);

private:
    friend class TParseWorker;
    // Takes every row queued now: rows of an older load are dropped, the others handed to the
    // workers (or parsed here when there are none).
    void HandleItems();
    // Takes the first HandleSliceRows of them; true when more wait.
    bool HandleItemSlice();
    static constexpr size_t HandleSliceRows = 1024;
    std::vector<TMesgItem *> m_SliceWork; // the slice being handed out (the parser thread's own)
    // The workers' side: the next rows to parse, at most WorkChunkRows of them (none when the
    // worker is to stop).
    bool TakeWork(TParseWorker *Worker, std::vector<TMesgItem *> &Rows);
    static constexpr size_t WorkChunkRows = 32;
    // Waits until every row handed to the workers is placed (or the thread is stopping).
    void WaitWorkDone();
    // Under the queue mutex: Row is no longer being parsed (the last row being parsed takes
    // its slot).
    void LeaveParse(TMesgItem *Row);
    // Under the list's write lock, for a row the caller holds: drops a row that will not be
    // inserted; true when the caller is to free it (ReleaseOrMark, so that another holder of a
    // reference keeps it until its own Release) before it lets go of it.
    bool DropRow(TMesgItem *Row);
    // Stores what the parse gave (Fields may be null: none) and inserts or re-sorts the row, or
    // drops it; then lets go of it. Placements wait in a batch that one thread at a time
    // places under one write lock of the list (FlushPlacements): a worker that finds another
    // placing leaves its row to it.
    void PlaceRow(TMesgItem *Row, std::int64_t Size, const TMesgHeaderFields *Fields, const QString &Caption,
                  bool Drop);
    void FlushPlacements();
    struct TPlacement;
    // Reads and parses Row into Placement without placing it (a worker places its rows
    // together). Error: a failure to show once the row is placed; a stop request (EBreakThread)
    // leaves the row to be dropped and is handed back there too, to be raised after placing.
    void ReadItem(TMesgItem *Row, TPlacement &Placement, std::exception_ptr &Error, bool &Break);
    // Hands placements to the batch and places what is waiting, as PlaceRow does for one.
    void PlaceRows(std::vector<TPlacement> &Placements);
    // Reads, parses and places the rows a worker took.
    void ParseRows(const std::vector<TMesgItem *> &Rows);
    void WorkDone(int Rows);
    // The most rows placed under one write lock of the list.
    static constexpr size_t PlaceChunkRows = 2048;
    // The rows of a chunk whose fields go in under one write lock of the list.
    static constexpr size_t ApplySliceRows = 4096;

    struct TPlacement
    {
        TMesgItem *Row = nullptr;
        std::int64_t Size = 0;
        TMesgHeaderFields Fields;
        bool HasFields = false;
        QString Caption;
        bool Drop = false;
        bool Worker = false; // handed to a worker: counted in m_InFlight
    };
    void PlaceChunk(std::span<TPlacement *const> Chunk);

    TMesgItems *const m_Items;
    // The queue and the parser's state of each row (TMesgItem's queue fields, m_InParse) are
    // guarded by their own mutex, so that queuing never waits for the list's lock. Lock order:
    // the list's lock before this one, never the other way round.
    mutable std::mutex m_QueueMutex;
    std::deque<TMesgItem *> m_Queue;
    std::vector<TMesgItem *> m_InParse; // held rows out for parsing, each at its m_ParseSlot
    // Held rows parsed and on their way into the list: the list's merge runs without its write
    // lock, so between their parse and their listing they are found here.
    std::vector<TMesgItem *> m_Placing;
    std::atomic<std::uint32_t> m_Generation{1};
    std::atomic<int> m_Parsed{0};
    std::atomic<int> m_Read{0}; // counted a worker's chunk at a time

    mutable std::mutex m_EventMutex;
    std::condition_variable m_EventChanged;
    bool m_FinishedEvent = false;

    const int m_WorkerCount;
    std::vector<std::unique_ptr<TThreadRef<TParseWorker>>> m_Workers;
    std::mutex m_WorkMutex;
    std::condition_variable m_WorkQueued;
    std::condition_variable m_WorkPlaced;
    std::deque<TMesgItem *> m_Work; // held rows handed to the workers, under m_WorkMutex
    int m_InFlight = 0;             // rows handed to the workers and not yet placed
    bool m_Stopping = false;

    std::mutex m_PlaceMutex;
    std::vector<std::vector<TPlacement>> m_Placements; // parsed rows waiting to be placed, under m_PlaceMutex
    size_t m_PendingRows = 0;             // the rows in m_Placements, under m_PlaceMutex
    std::mutex m_FlushMutex;              // held by the one thread placing a batch
    // While a load runs (from its Reset to its Finish or Abort), the workers' parsed rows wait
    // until they make a batch in proportion to the list (PlaceBatchShare): a batch merged into
    // the list moves every row after its first place, so batches of a fixed size would make a
    // large folder's load cost grow with the square of its rows. The rest are placed at the end.
    std::atomic<bool> m_HoldPlacements{false};
    std::atomic<size_t> m_ListedRows{0}; // the list's count after the last placing
    static constexpr size_t PlaceBatchShare = 16;
    // The smallest batch worth placing now: the most rows merged into the list at once.
    size_t PlaceBatchRows() const;
    // Places what waits, whatever its size (the load has ended, or is cancelled).
    void PlacePending();
    // Whether rows other than the Pending ones waiting are being parsed or wait in the queue.
    bool MoreRowsComing(size_t Pending);
};
