// Blocks on several threads. The calling thread reads blocks (add) or block
// records (extract, test) in order and hands each to a pool of workers, each
// with its own codec context; it then writes the results in the order it
// read them. At most two blocks per worker are in flight, so memory stays
// bounded whatever the file's size.
//
// Everything the one-thread loops decide from the stream (where a block is
// cut, the stop file, read errors) is decided by the reading thread at the
// same place in the sequence, and the writer reports the first failure in
// that order: the same error as one thread, with no block behind it written.
// The only state the add carries from block to block (a dataKind of 4, x86
// code, sticks for the rest of the file) is chained by the reader with
// EncoderEndsAsX86 before the blocks are encoded.
#include "archive/block_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#endif

#include "archive/block_stream.h"
#include "archive/levels.h"
#include "archive/session_helpers.h"
#include "archive/state.h"
#include "codec/block_codec.h"
#include "codec/page_hints.h"
#include "platform/runtime.h"

namespace {

constexpr int kMaxThreads = 64;
constexpr int kDefaultThreadCap = 8;
// Blocks read and not yet coded, per thread: enough that no worker waits for
// the reader. Blocks coded and waiting for their turn to be written hold
// only their result (a record, a restored block); more of them keep the
// workers busy behind a slow block.
constexpr int kBlocksPendingPerThread = 2;
constexpr int kBlocksInFlightPerThread = 4;
constexpr uint64_t kFormatLimit = 0xFFFFFFFFull;
constexpr uint32_t kMaxBlocksPerRecord = 0xFFFF;

// Constant-initialised: no start-up code runs for it.
std::atomic<int> threadsSet{0};

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// A timeline of a block loop's steps, for bench/pipeline_trace.py: with
// QVT_TRACE set to a file name, every loop appends its steps to that file
// when it ends. Off, a loop holds no timeline and each step costs a test of
// a null pointer.
class Timeline {
public:
    enum Step : uint8_t { kRead, kReadEnd, kWork, kWorkEnd, kWait, kWaitEnd, kWrite, kWriteEnd, kEnd };

    // Null unless QVT_TRACE names a file.
    static std::unique_ptr<Timeline> Open(const char* loop) {
        const char* path = std::getenv("QVT_TRACE");
        if (path == nullptr || *path == '\0') return nullptr;
        try {
            return std::unique_ptr<Timeline>(new Timeline(path, loop));
        } catch (const std::bad_alloc&) {
            return nullptr;  // the loop runs on without one
        }
    }

    ~Timeline() {
        Note(kEnd, 0, -1);  // everything the loop made is gone
        FILE* file = std::fopen(path_, "a");
        if (file == nullptr) return;
        const size_t count = std::min(next_.load(), marks_.size());
        const auto origin = std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch());
        std::fprintf(file, "loop %s threads %d marks %lu start %.1f\n", loop_, threads_,
                     static_cast<unsigned long>(count), static_cast<double>(origin.count()) / 1000.0);
        static const char* const kNames[] = {"read",     "read_end", "work",      "work_end", "wait",
                                             "wait_end", "write",    "write_end", "end"};
        for (size_t i = 0; i < count; ++i) {
            const Mark& mark = marks_[i];
            std::fprintf(file, "%s %u %d %.1f %llu\n", kNames[mark.step], mark.block, mark.worker,
                         static_cast<double>(mark.nanoseconds) / 1000.0,
                         static_cast<unsigned long long>(mark.value));
        }
        std::fclose(file);
    }

    void SetThreads(int threads) { threads_ = threads; }

    // `worker` is -1 for the loop's own thread; `value` a size or cost.
    void Note(Step step, size_t block, int worker, uint64_t value = 0) {
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
        const size_t index = next_.fetch_add(1, std::memory_order_relaxed);
        if (index >= marks_.size()) return;  // full: the rest is dropped
        marks_[index] = Mark{now, value, static_cast<uint32_t>(block), static_cast<int16_t>(worker), step};
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Mark {
        uint64_t nanoseconds;
        uint64_t value;
        uint32_t block;
        int16_t worker;
        Step step;
    };
    Timeline(const char* path, const char* loop)
        : path_(path), loop_(loop), marks_(size_t{1} << 17), start_(Clock::now()) {}

    const char* const path_;
    const char* const loop_;
    int threads_ = 0;
    std::vector<Mark> marks_;
    std::atomic<size_t> next_{0};
    const Clock::time_point start_;
};

// A worker's work buffer (a few MiB, kept from block to block). On Linux it
// goes on transparent huge pages where the system gives them on request:
// the sort's and the inverse transform's reads all over it then miss the
// TLB far less (about 1% of the coding time on 8 and 16 threads), and a
// worker's first block maps it in a few faults instead of one per 4 KiB,
// which many workers starting together would otherwise queue on. Freed and
// grown with free and realloc, as the codec does.
uint8_t* AllocateWorkBuffer(size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kHugePage = size_t{2} << 20;
    if (size >= kHugePage) {
        void* buffer = nullptr;
        if (posix_memalign(&buffer, kHugePage, size) != 0) return nullptr;
        AskForLargePages(buffer, size);
        return static_cast<uint8_t*>(buffer);
    }
#endif
    return static_cast<uint8_t*>(malloc(size));
}

// What a worker keeps from task to task: its codec context and the size of
// the encoder's work buffer it holds in it.
struct Worker {
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { free(decodeBuffer); }

    CodecContext ctx;
    int id = 0;  // the worker's place in its pool
    size_t encodeBufferSize = 0;
    // The decoder's work buffer: each record is moved into it, so only the
    // worker's few buffers are ever written all over.
    uint8_t* decodeBuffer = nullptr;
    size_t decodeBufferSize = 0;
};

// A fixed set of workers, each with its own codec context. A worker takes
// the costliest of the oldest waiting tasks, as many as there are workers: a
// costly block starts early instead of at the end, while a cheap one waits
// behind only a few, so the oldest job the writer waits for is soon done.
// Once the reader has given the last task (Drain), the costliest of all goes
// first: the blocks left at the end of a walk then finish together instead
// of one slow block running on alone. Then a worker that finds no task left
// retires: its thread ends and its buffers go while the others finish the
// last blocks, instead of all of them after the last block is written. The
// destructor drops the tasks not yet started and waits for the running ones.
class WorkerPool {
public:
    using Task = std::function<void(Worker&)>;
    // Called by each worker as it retires, with the count of workers still
    // at work.
    using Retired = std::function<void(size_t)>;

    explicit WorkerPool(int threads) : lookahead_(threads > 0 ? static_cast<size_t>(threads) : 1) {
        workers_.reserve(static_cast<size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            try {
                std::lock_guard<std::mutex> hold(mutex_);
                workers_.emplace_back([this, i] { Run(i); });
                ++active_;
            } catch (...) {
                break;  // fewer threads than asked for still do the work
            }
        }
    }

    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
            tasks_.clear();
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int Size() const { return static_cast<int>(workers_.size()); }

    // `cost` is a guess of the task's work, in any unit common to the tasks.
    void Submit(Task task, uint64_t cost = 0) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            tasks_.push_back(Queued{std::move(task), cost});
        }
        wake_.notify_one();
    }

    // No task follows the ones given. `retired` (if any) runs on each
    // worker as it retires, its own buffers gone.
    void Drain(Retired retired = nullptr) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (draining_) return;
            draining_ = true;
            retired_ = std::move(retired);
        }
        wake_.notify_all();
    }

private:
    void Run(int id) {
        if (!Work(id)) return;
        size_t active = 0;
        const Retired* retired = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            active = --active_;
            // Set once before draining_, never changed after: safe to call unlocked.
            if (retired_) retired = &retired_;
        }
        if (retired != nullptr) (*retired)(active);
    }

    // Runs tasks until the pool stops (false) or, once drained, none is left
    // (true). The worker's buffers are freed on return.
    bool Work(int id) {
        Worker worker;
        worker.id = id;
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                wake_.wait(hold, [this] { return stopping_ || draining_ || !tasks_.empty(); });
                if (stopping_) return false;
                if (tasks_.empty()) return true;
                auto next = tasks_.begin();
                const auto end = draining_ || tasks_.size() <= lookahead_
                                     ? tasks_.end()
                                     : tasks_.begin() + static_cast<std::ptrdiff_t>(lookahead_);
                for (auto it = next; it != end; ++it)
                    if (it->cost > next->cost) next = it;
                task = std::move(next->task);
                tasks_.erase(next);
            }
            task(worker);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    struct Queued {
        Task task;
        uint64_t cost;
    };
    std::deque<Queued> tasks_;
    const size_t lookahead_;  // the waiting tasks a worker chooses from before Drain
    bool stopping_ = false;
    bool draining_ = false;
    Retired retired_;
    size_t active_ = 0;  // workers not retired
    std::vector<std::thread> workers_;
};

// Finished flags of the jobs in flight and how many have finished.
class Completion {
public:
    void MarkDone(bool* done) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            *done = true;
            ++finished_;
        }
        changed_.notify_all();
    }
    // Waits until *done, or (anyFinish) until more than *finished jobs have
    // finished; returns *done and updates *finished.
    bool WaitFor(const bool* done, bool anyFinish, size_t* finished) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return *done || (anyFinish && finished_ > *finished); });
        *finished = finished_;
        return *done;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t finished_ = 0;
};

// The writer's wait for the oldest job (Completion::WaitFor), on the
// timeline when one is kept.
bool WaitForOldest(Completion& completion, const bool* done, bool anyFinish, size_t* finished,
                   Timeline* trace, size_t step) {
    if (trace != nullptr) trace->Note(Timeline::kWait, step, -1);
    const bool ready = completion.WaitFor(done, anyFinish, finished);
    if (trace != nullptr) trace->Note(Timeline::kWaitEnd, step, -1, ready ? 1 : 0);
    return ready;
}

// The bounds of a block loop: the jobs read and not yet finished, and all
// jobs not yet written.
struct InFlight {
    explicit InFlight(int workers)
        : pendingLimit(static_cast<size_t>(workers) * kBlocksPendingPerThread),
          windowLimit(static_cast<size_t>(workers) * kBlocksInFlightPerThread) {}
    bool Room(size_t window) const { return window < windowLimit && submitted - finished < pendingLimit; }

    const size_t pendingLimit;
    const size_t windowLimit;
    size_t submitted = 0;  // jobs given to the pool
    size_t finished = 0;   // of them, finished
};

// Idle buffers a pool keeps: as many as the jobs read and not yet coded.
size_t PoolLimit(int threads, int perThread) {
    return threads > 0 ? static_cast<size_t>(threads) * static_cast<size_t>(perThread) : 0;
}

// Work buffers that finished jobs give back for later ones, so their pages
// stay mapped instead of being faulted in afresh for every block (on many
// threads those faults also wait on each other in the kernel). At most
// `limit` are kept idle; a buffer is taken only if large enough, and the
// smallest goes when the pool is full.
class BufferPool {
public:
    explicit BufferPool(size_t limit) : limit_(limit) { idle_.reserve(limit); }
    ~BufferPool() {
        for (const Idle& idle : idle_) free(idle.buffer);
    }
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // The smallest idle buffer of at least `size` bytes (0: the largest of
    // all), or null; *taken gets its size.
    uint8_t* Take(size_t size, size_t* taken) {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t best = idle_.size();
        for (size_t i = 0; i < idle_.size(); ++i) {
            if (size == 0
                    ? (best == idle_.size() || idle_[i].size > idle_[best].size)
                    : (idle_[i].size >= size && (best == idle_.size() || idle_[i].size < idle_[best].size)))
                best = i;
        }
        if (best == idle_.size()) {
            *taken = 0;
            return nullptr;
        }
        uint8_t* buffer = idle_[best].buffer;
        *taken = idle_[best].size;
        idle_[best] = idle_.back();
        idle_.pop_back();
        return buffer;
    }

    // Keeps at most `limit` idle buffers from now on (the largest); frees the
    // others.
    void Shrink(size_t limit) {
        std::vector<uint8_t*> dropped;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (limit < limit_) limit_ = limit;
            while (idle_.size() > limit_) {
                size_t smallest = 0;
                for (size_t i = 1; i < idle_.size(); ++i)
                    if (idle_[i].size < idle_[smallest].size) smallest = i;
                dropped.push_back(idle_[smallest].buffer);
                idle_[smallest] = idle_.back();
                idle_.pop_back();
            }
        }
        for (uint8_t* buffer : dropped) free(buffer);
    }

    // Takes `buffer` of `size` bytes back; one of unknown size (0) is freed.
    void Give(uint8_t* buffer, size_t size) {
        if (buffer == nullptr) return;
        if (size != 0) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (idle_.size() < limit_) {
                idle_.push_back(Idle{buffer, size});
                return;
            }
            size_t smallest = 0;
            for (size_t i = 1; i < idle_.size(); ++i)
                if (idle_[i].size < idle_[smallest].size) smallest = i;
            if (!idle_.empty() && idle_[smallest].size < size) {
                std::swap(buffer, idle_[smallest].buffer);
                idle_[smallest].size = size;
            }
        }
        free(buffer);
    }

private:
    struct Idle {
        uint8_t* buffer;
        size_t size;
    };
    size_t limit_;
    std::mutex mutex_;
    std::vector<Idle> idle_;
};

// A fresh block vector's pages mapped in one call before the read fills
// them, instead of one fault per page during the read: the first blocks of a
// loop are read while the workers wait for them (1.1-1.5 ms a fresh 1 MiB
// read, 0.9-1.1 ms so). Only a hint: its failure changes nothing.
void MapAhead(void* storage, size_t size) {
    constexpr size_t kMinimum = size_t{256} << 10;
    if (size >= kMinimum) MapPagesIn(storage, size);
}

// Bytes that a resize leaves as they were instead of zeroing them: the
// reader sizes a block's vector to the capacity and reads into it, so the
// zeroing was a whole pass over every block, for nothing.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) {}
    T* allocate(size_t count) {
        T* storage = std::allocator<T>::allocate(count);
        MapAhead(storage, count * sizeof(T));
        return storage;
    }
    template <typename U>
    void construct(U* place) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};
using BlockBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// The same for the add's block vectors: a coded block's vector serves a
// later block, its pages already mapped.
class VectorPool {
public:
    explicit VectorPool(size_t limit) : limit_(limit) { idle_.reserve(limit); }
    VectorPool(const VectorPool&) = delete;
    VectorPool& operator=(const VectorPool&) = delete;

    void Take(BlockBytes* bytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (idle_.empty()) return;
        bytes->swap(idle_.back());
        idle_.pop_back();
    }
    // Keeps no idle vector from now on.
    void Close() {
        std::vector<BlockBytes> dropped;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            limit_ = 0;
            dropped.swap(idle_);
        }
    }

    // Takes the vector's storage, or frees it when the pool is full.
    void Give(BlockBytes* bytes) {
        bytes->clear();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (idle_.size() < limit_) {
                idle_.emplace_back();  // within the reserved room: no allocation
                idle_.back().swap(*bytes);
                return;
            }
        }
        BlockBytes().swap(*bytes);
    }

private:
    size_t limit_;
    std::mutex mutex_;
    std::vector<BlockBytes> idle_;
};

// ---------------------------------------------------------------------------
// Add.

// Starts the writing of the archive's new records to the disk while later
// ones are coded, so that the sync when the archive is closed waits for the
// last few megabytes instead of all of them. Only a hint to the kernel: the
// bytes and their order do not change, and a failure here shows again in
// that sync, which reports it.
class EarlyWriteback {
public:
    explicit EarlyWriteback(FILE* stream) : stream_(stream) {}

    void Wrote(uint64_t bytes) {
        pending_ += bytes;
        if (pending_ < kStep) return;
        pending_ = 0;
#if defined(__linux__)
        if (stream_ != nullptr) sync_file_range(fileno(stream_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }

private:
    static constexpr uint64_t kStep = uint64_t{1} << 20;
    FILE* const stream_;
    uint64_t pending_ = 0;
};

struct EncodeJob {
    size_t entry = 0;
    FILE* source = nullptr;    // the entry's source, open until its last job is written
    bool first = false;        // the entry's first job: its header is written before it
    bool last = false;         // the entry's last job as read: the source was at its end behind it
    bool hasBlock = false;     // false for an entry without blocks and for a failure in a block's place
    bool whole = false;        // a fast level's: its record is written in one piece
    int32_t openFailure = 0;   // the entry could not be opened so
    bool cancelled = false;    // the stop file was found in this block's place
    int32_t readFailure = 0;   // the read of this block failed so
    int32_t afterFailure = 0;  // what failed right behind the block
    BlockBytes block;          // as read; dropped once coded
    int32_t entryKind = 0;
    int32_t nextKind = 0;  // the kind the block after this one starts with
    uint64_t cost = 0;     // a guess of its coding time (EncodeCost)
    uint32_t capacity = 0;
    int64_t startPos = 0;
    int64_t sourceEnd = 0;
    std::vector<uint8_t> record;
    uint32_t headSize = 0;    // the record's fields before the side stream
    uint32_t sideLength = 0;  // 0 for a stored record
    uint32_t reloaded = 0;    // bytes the stored fallback took again (0: it did not)
    bool reloadAsked = false;
    CodecError error = kCodecOk;
    bool done = false;
};

// A guess of a block's coding time, for the pool's order only: it grows with
// the bytes' order-0 entropy, about as its square (a block of noise takes ten
// times as long as one of runs). A sample of the bytes is enough for that.
uint64_t EncodeCost(const uint8_t* data, size_t length) {
    // Odd, so that it does not fall in step with records of a power-of-two size.
    constexpr size_t kStride = 13;
    if (length == 0) return 0;
    uint32_t counts[256] = {};
    uint32_t samples = 0;
    for (size_t i = 0; i < length; i += kStride, ++samples) ++counts[data[i]];
    double bits = 0;  // per sampled byte
    for (uint32_t count : counts)
        if (count != 0) bits -= count * std::log2(static_cast<double>(count) / samples);
    bits /= samples;
    return static_cast<uint64_t>(static_cast<double>(length) * (1.0 + bits * bits));
}

struct EncodeSettings {
    int32_t analysisOption;
    int32_t deltaDetection;
    const char* password;
    int32_t level;
};

struct MemoryBlock {
    EncodeJob* job;
};

// The stored fallback takes the block as it was read.
int64_t ReloadFromMemory(void* context, uint8_t* dest, uint32_t length) {
    EncodeJob* job = static_cast<MemoryBlock*>(context)->job;
    const BlockBytes& bytes = job->block;
    const uint32_t count = length < bytes.size() ? length : static_cast<uint32_t>(bytes.size());
    if (count != 0) std::memcpy(dest, bytes.data(), count);
    job->reloadAsked = true;
    job->reloaded = length;
    return count;
}

void EncodeOne(Worker& worker, const EncodeSettings& settings, VectorPool& blocks, EncodeJob* job) {
    CodecContext& ctx = worker.ctx;
    if (settings.level < kDefaultLevel) {
        try {
            job->error = CodeFastBlock(ctx, settings.level, settings.password, job->block.data(),
                                       static_cast<uint32_t>(job->block.size()), &job->record);
        } catch (const std::bad_alloc&) {
            job->error = kCodecOutOfMemory;
        }
        ReleaseCodecWorkBuffer(ctx);
        worker.encodeBufferSize = 0;
        blocks.Give(&job->block);
        return;
    }
    ctx.dataKind = job->entryKind;
    ctx.blockAnalysisOption = settings.analysisOption;
    ctx.deltaDetectionOn = settings.deltaDetection;
    // The worker's buffer serves block after block (the encoder may have
    // enlarged it, never shrunk it).
    const size_t bufferSize = EncoderBufferSize(job->capacity);
    if (ctx.codecWorkBuffer == nullptr || worker.encodeBufferSize < bufferSize) {
        ReleaseCodecWorkBuffer(ctx);
        worker.encodeBufferSize = 0;
        ctx.codecWorkBuffer = AllocateWorkBuffer(bufferSize);
        if (ctx.codecWorkBuffer == nullptr) {
            job->error = kCodecOutOfMemory;
            return;
        }
        worker.encodeBufferSize = bufferSize;
    }
    const uint32_t length = static_cast<uint32_t>(job->block.size());
    if (length != 0) std::memcpy(ctx.codecWorkBuffer, job->block.data(), length);
    MemoryBlock source{job};
    BlockRecordView record;
    if (EncodeBlockInBuffer(ctx, job->capacity, worker.encodeBufferSize, length, settings.password,
                            BlockReloader{&source, ReloadFromMemory}, &record) != 0) {
        job->error = ctx.error;
        ReleaseCodecWorkBuffer(ctx);
        worker.encodeBufferSize = 0;
    } else {
        try {
            job->record.resize(BlockRecordSize(record));
            SerializeBlockRecord(record, job->record.data());
            job->headSize = IsStoredRecord(record) ? kRecordHeadSize : kCodedHeadSize;
            job->sideLength = IsStoredRecord(record) ? 0 : record.sideLength;
        } catch (const std::bad_alloc&) {
            job->error = kCodecOutOfMemory;
        }
    }
    blocks.Give(&job->block);
}

// What the writer keeps of the entry whose records it is writing.
struct EntryTotals {
    uint32_t blocks = 0;
    uint64_t recordBytes = 0;
    int64_t sourceEnd = 0;
};

// False with kSizeLimit when a file that grew while it was read passes what
// the record can describe.
bool TotalsFit(const EntryTotals& totals) {
    if (static_cast<uint64_t>(totals.sourceEnd) > kFormatLimit || totals.recordBytes > kFormatLimit ||
        totals.blocks > kMaxBlocksPerRecord) {
        ArchiveError = kSizeLimit;
        return false;
    }
    return true;
}

// The one-thread driver's stored fallback reads the block again from the
// source, and a read that takes exactly the bytes left may leave the
// stream's end-of-file indicator clear where the first read had set it;
// the one-thread loop then reads one more, empty, block. The same calls on
// the same stream tell whether it does. False with ArchiveError set as the
// driver's failed reload sets it.
bool ReplayReload(const EncodeJob& job, std::vector<uint8_t>* scratch) {
    FILE* input = job.source;
    if (RuntimeSeek(input, job.startPos, SEEK_SET) != 0) {
        ArchiveError = ArchiveErrorOfCodec(kCodecSourceFailed, kSeekReadFailed);
        return false;
    }
    scratch->resize(job.reloaded);
    errno = 0;
    const size_t got = RuntimeRead(scratch->data(), job.reloaded, input);
    if (got < job.reloaded && RuntimeHasError(input)) {
        ArchiveError = ArchiveErrorOfCodec(kCodecSourceFailed, ErrnoOr(EIO));
        return false;
    }
    return true;
}

// The writer's step for one block's job: false with ArchiveError set when the
// add ends here.
bool WriteBlockJob(EncodeJob& job, EntryTotals* totals, std::vector<uint8_t>* scratch) {
    if (job.cancelled) {
        ArchiveError = kAddCancelled;
        RuntimeRemove(Operation.stopFilePath);
        return false;
    }
    if (job.readFailure != 0) {
        ArchiveError = job.readFailure;
        return false;
    }
    if (job.error != kCodecOk) {
        ArchiveError = ArchiveErrorOfCodec(job.error, 0);
        return false;
    }
    if (job.last && job.reloadAsked && !ReplayReload(job, scratch)) return false;
    // In the pieces the one-thread driver writes, so that a write that fails
    // or a process killed between two writes leaves the same bytes.
    FILE* output = CurrentArchive->output;
    const uint8_t* p = job.record.data();
    if (job.whole) {
        if (!WriteAll(output, p, job.record.size())) return false;
    } else {
        const size_t payload = job.record.size() - job.headSize - job.sideLength - kLengthFieldSize;
        if (!WriteAll(output, p, job.headSize) || !WriteAll(output, p + job.headSize, job.sideLength) ||
            !WriteAll(output, p + job.headSize + job.sideLength, kLengthFieldSize) ||
            !WriteAll(output, p + job.headSize + job.sideLength + kLengthFieldSize, payload))
            return false;
    }
    totals->recordBytes += job.record.size();
    totals->blocks += 1;
    std::vector<uint8_t>().swap(job.record);
    if (job.afterFailure != 0) {
        ArchiveError = job.afterFailure;
        return false;
    }
    if (!job.whole || job.last) totals->sourceEnd = job.sourceEnd;
    if (!TotalsFit(*totals)) return false;
    if (!job.last || job.whole || RuntimeAtEnd(job.source)) return true;
    // The source goes on behind what the reader saw (see ReplayReload): the
    // rest of it as the one-thread loop codes it.
    ArchiveContext* archive = CurrentArchive;
    archive->input = job.source;
    const bool ok =
        CompressSourceBlocks(job.nextKind, &totals->blocks, &totals->recordBytes, &totals->sourceEnd);
    archive->input = nullptr;
    return ok;
}

// The sources the loop holds open, each closed once.
class OpenSources {
public:
    ~OpenSources() {
        for (FILE* source : open_) RuntimeClose(source);
    }
    void Add(FILE* source) { open_.push_back(source); }
    int32_t Close(FILE* source) {
        for (size_t i = 0; i < open_.size(); ++i) {
            if (open_[i] != source) continue;
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
            return RuntimeClose(source) != 0 ? kCloseReadFailed : 0;
        }
        return 0;
    }

private:
    std::vector<FILE*> open_;
};

// The writer's step for the oldest job: its entry's header before it, its
// block, the entry's completion after it.
bool WriteEncodeJob(EntrySequence& entries, OpenSources& sources, EncodeJob& job, EntryTotals* totals,
                    std::vector<uint8_t>* scratch) {
    if (job.first) {
        if (job.openFailure != 0) {
            ArchiveError = job.openFailure;
            return false;
        }
        if (!entries.BeginEntry(job.entry)) return false;
        *totals = EntryTotals{};
    }
    if ((job.hasBlock || job.cancelled || job.readFailure != 0) && !WriteBlockJob(job, totals, scratch))
        return false;
    if (!job.last) return true;
    if (job.whole && !job.hasBlock) {
        // A fast level's empty read behind a last full block: no record, but
        // where the source ended.
        if (job.afterFailure != 0) {
            ArchiveError = job.afterFailure;
            return false;
        }
        totals->sourceEnd = job.sourceEnd;
    }
    const int32_t closeStatus = job.source != nullptr ? sources.Close(job.source) : 0;
    return entries.EndEntry(job.entry, totals->blocks, totals->recordBytes, totals->sourceEnd, closeStatus);
}

// The reading side: walks the entries and their blocks in order, as the
// one-thread loop would.
class EntryReader {
public:
    EntryReader(EntrySequence& entries, OpenSources& sources, VectorPool& blocks, size_t count,
                const EncodeSettings& settings)
        : entries_(entries),
          sources_(sources),
          blocks_(blocks),
          count_(count),
          analysisOption_(settings.analysisOption),
          fast_(settings.level < kDefaultLevel) {}

    // Fills *job with the next step; false when it ends the sequence (the
    // last entry's end, or a failure in its place).
    bool Next(EncodeJob* job) {
        ArchiveContext* archive = CurrentArchive;
        job->entry = next_;
        if (source_ == nullptr) {
            job->first = true;
            bool blocks = false;
            if (!entries_.OpenEntry(next_, &blocks, &capacity_)) {
                // What the open left in CurrentArchive->input is the add's to close.
                job->openFailure = ArchiveError != 0 ? ArchiveError : kOpenReadFailed;
                ArchiveError = 0;
                return false;
            }
            if (!blocks) {
                job->last = true;
                return ++next_ < count_;
            }
            source_ = archive->input;
            archive->input = nullptr;
            sources_.Add(source_);
            previousX86_ = false;
            firstBlock_ = true;
        }
        job->source = source_;
        if (Operation.stopFilePath != nullptr && RuntimeAccess(Operation.stopFilePath) == 0) {
            job->cancelled = true;
            return false;
        }
        archive->input = source_;
        const bool more = fast_ ? ReadFastBlock(job) : ReadBlock(archive, job);
        firstBlock_ = false;
        archive->input = nullptr;
        if (!more || !job->last) return more;
        source_ = nullptr;
        return ++next_ < count_;
    }

private:
    // A fast level's block, read as its one-thread loop reads it: the end of
    // the source is a short read, and only its position there is asked for.
    bool ReadFastBlock(EncodeJob* job) {
        blocks_.Take(&job->block);
        job->block.resize(kFastBlockSize);
        errno = 0;
        const size_t got = RuntimeRead(job->block.data(), kFastBlockSize, source_);
        if (got < kFastBlockSize && RuntimeHasError(source_)) {
            job->readFailure = ErrnoOr(EIO);
            return false;
        }
        job->block.resize(got);
        job->cost = EncodeCost(job->block.data(), got);
        job->whole = true;
        job->hasBlock = got != 0 || firstBlock_;
        job->last = got < kFastBlockSize;
        if (!job->hasBlock) blocks_.Give(&job->block);
        if (!job->last) return true;
        errno = 0;
        job->sourceEnd = RuntimeTell(source_);
        if (job->sourceEnd < 0) {
            job->afterFailure = ErrnoOr(EIO);
            // Reported behind the block, as the loop reports it behind the file.
            job->sourceEnd = 0;
        }
        return true;
    }

    bool ReadBlock(ArchiveContext* archive, EncodeJob* job) {
        errno = 0;
        job->startPos = RuntimeTell(source_);
        if (job->startPos < 0) {
            job->readFailure = ErrnoOr(EIO);
            return false;
        }
        blocks_.Take(&job->block);
        job->block.resize(capacity_);
        const int64_t length = ReadSourceBlock(archive, capacity_, job->block.data());
        if (length < 0) {
            job->readFailure = ArchiveError != 0 ? ArchiveError : kSeekReadFailed;
            ArchiveError = 0;
            return false;
        }
        job->hasBlock = true;
        job->capacity = capacity_;
        job->block.resize(static_cast<size_t>(length));
        job->cost = EncodeCost(job->block.data(), job->block.size());
        job->entryKind = previousX86_ ? 4 : archive->initialDataKind;
        previousX86_ = EncoderEndsAsX86(job->entryKind, analysisOption_, job->block.data(),
                                        static_cast<uint32_t>(length));
        job->nextKind = previousX86_ ? 4 : archive->initialDataKind;
        errno = 0;
        job->sourceEnd = RuntimeTell(source_);
        if (job->sourceEnd < 0) {
            job->afterFailure = ErrnoOr(EIO);
            return false;
        }
        job->last = RuntimeAtEnd(source_);
        return true;
    }

    EntrySequence& entries_;
    OpenSources& sources_;
    VectorPool& blocks_;
    const size_t count_;
    const int32_t analysisOption_;
    const bool fast_;  // a fast level's blocks
    bool firstBlock_ = false;
    size_t next_ = 0;
    FILE* source_ = nullptr;  // of the entry being read
    uint32_t capacity_ = 0;
    bool previousX86_ = false;
};

// ---------------------------------------------------------------------------
// Extract and test.

struct DecodeJob {
    bool first = false;    // the entry's first job (RestoreEntries)
    bool last = false;     // the entry's last job
    bool walkEnd = false;  // no entry: the walk ends here, with walkStatus
    int32_t walkStatus = 0;
    bool hasBlock = false;
    int64_t after = -1;
    uint8_t* buffer = nullptr;  // the record's work buffer, then the block's
    size_t bufferSize = 0;      // its size, 0 when not known
    BlockRecordView record{};
    int32_t readFailure = 0;
    CodecError error = kCodecOk;
    uint8_t* block = nullptr;
    int64_t length = 0;
    bool done = false;

    DecodeJob() = default;
    DecodeJob(const DecodeJob&) = delete;
    DecodeJob& operator=(const DecodeJob&) = delete;
    ~DecodeJob() { free(buffer); }
};

// The work buffers of the records in flight, and the buffers the restored
// blocks wait in until they are written.
struct DecodePools {
    explicit DecodePools(int threads)
        : work(PoolLimit(threads, kBlocksPendingPerThread)),
          blocks(PoolLimit(threads, kBlocksInFlightPerThread)) {}
    // For Drain: no record is read any more, and a block buffer is taken
    // only by a worker still at work.
    WorkerPool::Retired Retiring() {
        return [this](size_t active) {
            work.Shrink(0);
            blocks.Shrink(active);
        };
    }

    BufferPool work;
    BufferPool blocks;
};

// A guess of a record's decoding time: the entropy decoders' work follows
// the coded bytes, the inverse transform's the block length; a stored
// record costs a checksum.
uint64_t DecodeCost(const BlockRecordView& record) {
    if (IsStoredRecord(record)) return record.payloadLength / 16;
    return record.symbolCount / 8 + record.payloadLength + record.sideLength;
}

// Before the reader reads a record: an idle work buffer for it, unless it
// keeps one of its own. One too small is freed by the decoder.
void LendWorkBuffer(CodecContext& reader, BufferPool& pool) {
    ReleaseCodecWorkBuffer(reader);
    ForgetTakenKeptBuffer(reader);
    if (reader.keptBuffer == nullptr) reader.keptBuffer = pool.Take(0, &reader.keptSize);
}

// The record read: its work buffer goes to the job. Its size is known when it
// is the decoder's kept buffer (all but the largest are).
void TakeWorkBuffer(CodecContext& reader, DecodeJob* job) {
    job->buffer = reader.codecWorkBuffer;
    job->bufferSize = reader.keptInUse && reader.keptBuffer == job->buffer ? reader.keptSize : 0;
    reader.codecWorkBuffer = nullptr;
    ForgetTakenKeptBuffer(reader);
}

// After the block is written (or dropped): its buffer serves a later one.
void ReturnBlockBuffer(DecodePools& pools, DecodeJob& job) {
    pools.blocks.Give(job.buffer, job.bufferSize);
    job.buffer = nullptr;
    job.bufferSize = 0;
}

// Moves the record from the reader's buffer, which the reader only wrote at
// the streams' places, to the worker's; false when there is none that fits.
bool MoveToWorker(Worker& worker, BufferPool& work, DecodeJob* job) {
    if (job->bufferSize == 0) return false;
    if (worker.decodeBufferSize < job->bufferSize) {
        free(worker.decodeBuffer);
        worker.decodeBufferSize = 0;
        worker.decodeBuffer = AllocateWorkBuffer(job->bufferSize);
        if (worker.decodeBuffer == nullptr) return false;
        worker.decodeBufferSize = job->bufferSize;
    }
    size_t payloadOffset = 0;
    size_t sideOffset = 0;
    BlockRecordAreas(job->record, &payloadOffset, &sideOffset);
    const BlockRecordView& record = job->record;
    if (record.payloadLength != 0)
        std::memcpy(worker.decodeBuffer + payloadOffset, job->buffer + payloadOffset, record.payloadLength);
    if (!IsStoredRecord(record) && record.sideLength != 0)
        std::memcpy(worker.decodeBuffer + sideOffset, job->buffer + sideOffset, record.sideLength);
    work.Give(job->buffer, job->bufferSize);
    job->buffer = nullptr;
    job->bufferSize = 0;
    return true;
}

void DecodeOne(Worker& worker, const char* password, DecodePools& pools, DecodeJob* job) {
    CodecContext& ctx = worker.ctx;
    ReleaseCodecWorkBuffer(ctx);
    const bool moved = MoveToWorker(worker, pools.work, job);
    ctx.codecWorkBuffer = moved ? worker.decodeBuffer : job->buffer;
    job->length = RestoreBlock(ctx, job->record, password, &job->block);
    ctx.codecWorkBuffer = nullptr;
    if (job->length < 0) {
        job->error = ctx.error;
        return;
    }
    // The block waits for its turn to be written in a buffer of about its
    // own size, not in the record's work buffer (about five times larger),
    // which goes back for the next record.
    const size_t length = static_cast<size_t>(job->length);
    const size_t wanted = length != 0 ? length : 1;
    size_t size = 0;
    uint8_t* out = pools.blocks.Take(wanted, &size);
    if (out == nullptr) {
        out = static_cast<uint8_t*>(malloc(wanted));
        size = wanted;
        if (out == nullptr) {
            // It waits in the work buffer, which the worker gives up.
            if (moved) {
                job->buffer = worker.decodeBuffer;
                job->bufferSize = worker.decodeBufferSize;
                worker.decodeBuffer = nullptr;
                worker.decodeBufferSize = 0;
            }
            return;
        }
    }
    if (length != 0) std::memcpy(out, job->block, length);
    if (!moved) pools.work.Give(job->buffer, job->bufferSize);
    job->buffer = out;
    job->bufferSize = size;
    job->block = out;
}

// Hands a read record to the pool; the writer waits on the job's done flag.
void SubmitDecode(WorkerPool& pool, InFlight& flight, Completion& completion, const char* password,
                  DecodePools& pools, DecodeJob* job, Timeline* trace, size_t step) {
    ++flight.submitted;
    const uint64_t cost = DecodeCost(job->record);
    pool.Submit(
        [job, password, trace, step, cost, &pools, &completion](Worker& worker) {
            if (trace != nullptr) trace->Note(Timeline::kWork, step, worker.id, cost);
            DecodeOne(worker, password, pools, job);
            if (trace != nullptr) trace->Note(Timeline::kWorkEnd, step, worker.id);
            completion.MarkDone(&job->done);
        },
        cost);
}

}  // namespace

int BlockThreads() {
    const int set = threadsSet.load();
    if (set > 0) return set;
    const char* text = std::getenv("QVT_THREADS");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != nullptr && *end == '\0' && value >= 1)
            return value > kMaxThreads ? kMaxThreads : static_cast<int>(value);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) return 1;
    return cores > static_cast<unsigned>(kDefaultThreadCap) ? kDefaultThreadCap : static_cast<int>(cores);
}

void SetBlockThreads(int threads) {
    if (threads < 0) threads = 0;
    if (threads > kMaxThreads) threads = kMaxThreads;
    threadsSet.store(threads);
}

bool CompressSourceBlocks(int32_t firstKind, uint32_t* blocks, uint64_t* sum, int64_t* sourceEnd) {
    ArchiveContext* archive = CurrentArchive;
    FILE* source = archive->input;
    CodecContext* codec = StreamCodec();
    if (codec == nullptr) return false;
    codec->dataKind = firstKind;
    codec->deltaDetectionOn = archive->deltaDetection;
    EntryTotals totals{*blocks, *sum, *sourceEnd};
    do {
        if (Operation.stopFilePath != nullptr && RuntimeAccess(Operation.stopFilePath) == 0) {
            ArchiveError = kAddCancelled;
            RuntimeRemove(Operation.stopFilePath);
            return false;
        }
        if (codec->dataKind != 4) codec->dataKind = archive->initialDataKind;
        codec->blockAnalysisOption = archive->analysisOption;
        DebugLog("Before CompressBlock()\r\n");
        const int appended = CompressBlock();
        DebugLog("After CompressBlock()\r\n");
        if (ArchiveError != 0) return false;
        if (appended < 0) {  // a driver that failed without saying why
            ArchiveError = kArchiveDamaged;
            return false;
        }
        errno = 0;
        totals.sourceEnd = RuntimeTell(source);
        if (totals.sourceEnd < 0) {
            ArchiveError = ErrnoOr(EIO);
            return false;
        }
        totals.recordBytes += static_cast<uint32_t>(appended);
        totals.blocks += 1;
        *blocks = totals.blocks;
        *sum = totals.recordBytes;
        *sourceEnd = totals.sourceEnd;
        if (!TotalsFit(totals)) return false;
    } while (!RuntimeAtEnd(source));
    return true;
}

bool EncodeEntries(int threads, size_t count, EntrySequence& entries, size_t* failedEntry) {
    ArchiveContext* archive = CurrentArchive;
    size_t written = 0;  // entries complete
    if (count == 0) return true;
    const EncodeSettings settings{archive->analysisOption, archive->deltaDetection, Operation.password,
                                  addLevel};
    try {
        // Outlives the pool, so that it also times the pool's teardown.
        const std::unique_ptr<Timeline> timeline = Timeline::Open("add");
        Timeline* const trace = timeline.get();
        OpenSources sources;                          // closed after the pool is gone
        std::deque<std::unique_ptr<EncodeJob>> jobs;  // destroyed after the pool, which may still use them
        Completion completion;
        VectorPool blocks(PoolLimit(threads, kBlocksPendingPerThread));
        WorkerPool pool(threads);
        if (pool.Size() == 0) throw std::bad_alloc();
        InFlight flight(pool.Size());
        EntryReader reader(entries, sources, blocks, count, settings);
        EntryTotals totals;
        std::vector<uint8_t> scratch;
        EarlyWriteback writeback(archive->output);
        if (trace != nullptr) trace->SetThreads(pool.Size());
        size_t readSteps = 0;   // jobs read
        size_t writeSteps = 0;  // jobs written
        bool reading = true;
        while (reading || !jobs.empty()) {
            if (reading && flight.Room(jobs.size())) {
                jobs.push_back(std::make_unique<EncodeJob>());
                EncodeJob* job = jobs.back().get();
                const size_t step = readSteps++;
                if (trace != nullptr) trace->Note(Timeline::kRead, step, -1);
                reading = reader.Next(job);
                if (trace != nullptr) trace->Note(Timeline::kReadEnd, step, -1, job->block.size());
                if (!job->hasBlock) {
                    job->done = true;  // nothing to encode
                } else {
                    ++flight.submitted;
                    pool.Submit(
                        [job, step, trace, &settings, &blocks, &completion](Worker& worker) {
                            if (trace != nullptr) trace->Note(Timeline::kWork, step, worker.id, job->cost);
                            EncodeOne(worker, settings, blocks, job);
                            if (trace != nullptr) trace->Note(Timeline::kWorkEnd, step, worker.id);
                            completion.MarkDone(&job->done);
                        },
                        job->cost);
                }
                // No block is read after the last: the idle vectors can go.
                if (!reading) pool.Drain([&blocks](size_t) { blocks.Close(); });
                continue;
            }
            EncodeJob& oldest = *jobs.front();
            // While the window has room, a finished job also lets the reader on.
            if (!WaitForOldest(completion, &oldest.done, reading && jobs.size() < flight.windowLimit,
                               &flight.finished, trace, writeSteps))
                continue;
            if (trace != nullptr) trace->Note(Timeline::kWrite, writeSteps, -1);
            const size_t recordBytes = oldest.record.size();  // the write gives the record up
            if (!WriteEncodeJob(entries, sources, oldest, &totals, &scratch)) {
                *failedEntry = written;
                return false;
            }
            if (trace != nullptr) trace->Note(Timeline::kWriteEnd, writeSteps, -1, recordBytes);
            writeback.Wrote(recordBytes);
            ++writeSteps;
            if (oldest.last) ++written;
            jobs.pop_front();
        }
        return true;
    } catch (const std::bad_alloc&) {
        ArchiveError = kOutOfMemory;
    } catch (const std::system_error&) {
        ArchiveError = kOutOfMemory;
    }
    // Out of memory: in the place of the oldest entry not yet complete.
    *failedEntry = written;
    return false;
}

bool DecodeEntryBlocks(int threads, int testOnly, uint32_t count, uint64_t* total) {
    ArchiveContext* archive = CurrentArchive;
    *total = 0;
    CodecContext* reader = StreamCodec();
    if (reader == nullptr) return false;
    const char* password = Operation.password;
    try {
        const std::unique_ptr<Timeline> timeline = Timeline::Open("decode");
        Timeline* const trace = timeline.get();
        std::deque<std::unique_ptr<DecodeJob>> jobs;
        Completion completion;
        DecodePools pools(threads);  // destroyed after the workers, which use them
        WorkerPool pool(threads);
        if (pool.Size() == 0) throw std::bad_alloc();
        InFlight flight(pool.Size());
        if (trace != nullptr) trace->SetThreads(pool.Size());
        size_t writeSteps = 0;
        uint32_t read = 0;
        bool reading = count != 0;
        while (reading || !jobs.empty()) {
            if (reading && flight.Room(jobs.size())) {
                jobs.push_back(std::make_unique<DecodeJob>());
                DecodeJob* job = jobs.back().get();
                if (trace != nullptr) trace->Note(Timeline::kRead, read, -1);
                StreamRecord source{archive->input, 0};
                LendWorkBuffer(*reader, pools.work);
                if (ReadBlockRecord(*reader, RecordReader{&source, ReadRecordFromStream}, &job->record) !=
                    0) {
                    job->readFailure = ArchiveErrorOfCodec(reader->error, source.error);
                    ReleaseCodecWorkBuffer(*reader);
                    job->done = true;
                    reading = false;
                    pool.Drain(pools.Retiring());
                    continue;
                }
                TakeWorkBuffer(*reader, job);
                if (trace != nullptr) trace->Note(Timeline::kReadEnd, read, -1, job->record.symbolCount);
                SubmitDecode(pool, flight, completion, password, pools, job, trace, read);
                reading = ++read < count;
                if (!reading) pool.Drain(pools.Retiring());
                continue;
            }
            DecodeJob& oldest = *jobs.front();
            // While the window has room, a finished job also lets the reader on.
            if (!WaitForOldest(completion, &oldest.done, reading && jobs.size() < flight.windowLimit,
                               &flight.finished, trace, writeSteps))
                continue;
            if (trace != nullptr) trace->Note(Timeline::kWrite, writeSteps, -1);
            if (oldest.readFailure != 0) {
                ArchiveError = oldest.readFailure;
                return false;
            }
            if (oldest.error != kCodecOk) {
                ArchiveError = ArchiveErrorOfCodec(oldest.error, 0);
                return false;
            }
            if (testOnly == 0 && !WriteAll(archive->output, oldest.block, static_cast<size_t>(oldest.length)))
                return false;
            *total += static_cast<uint64_t>(oldest.length);
            // The format cannot describe a file of 4 GiB or more.
            if (*total > kFormatLimit) {
                ArchiveError = kSizeLimit;
                return false;
            }
            ReturnBlockBuffer(pools, oldest);
            jobs.pop_front();
            if (trace != nullptr) trace->Note(Timeline::kWriteEnd, writeSteps, -1);
            ++writeSteps;
        }
        return true;
    } catch (const std::bad_alloc&) {
        ArchiveError = kOutOfMemory;
        return false;
    } catch (const std::system_error&) {
        ArchiveError = kOutOfMemory;
        return false;
    }
}

namespace {

// The reading side of RestoreEntries.
class RestoreReader {
public:
    explicit RestoreReader(RecordSequence& records) : records_(records) {}

    // Fills *job with the next step; false when it ends the walk.
    bool Next(CodecContext& reader, BufferPool& work, DecodeJob* job) {
        ArchiveContext* archive = CurrentArchive;
        if (remaining_ == 0) {
            uint32_t blocks = 0;
            if (!records_.NextEntry(&blocks)) {
                job->walkEnd = true;
                job->walkStatus = ArchiveError;
                ArchiveError = 0;
                return false;
            }
            job->first = true;
            remaining_ = blocks;
            if (blocks == 0) return EndEntry(archive, job);
        }
        StreamRecord source{archive->input, 0};
        LendWorkBuffer(reader, work);
        if (ReadBlockRecord(reader, RecordReader{&source, ReadRecordFromStream}, &job->record) != 0) {
            job->readFailure = ArchiveErrorOfCodec(reader.error, source.error);
            ReleaseCodecWorkBuffer(reader);
            remaining_ = 0;
            job->last = true;
            records_.EntryRead(-1);
            return true;
        }
        TakeWorkBuffer(reader, job);
        job->hasBlock = true;
        if (--remaining_ == 0) return EndEntry(archive, job);
        return true;
    }

private:
    bool EndEntry(ArchiveContext* archive, DecodeJob* job) {
        job->last = true;
        job->after = RuntimeTell(archive->input);
        if (job->after < 0) job->readFailure = StreamErrno();
        records_.EntryRead(job->after);
        return true;
    }

    RecordSequence& records_;
    uint32_t remaining_ = 0;
};

}  // namespace

bool RestoreEntries(int threads, int testOnly, RecordSequence& records) {
    ArchiveContext* archive = CurrentArchive;
    CodecContext* reader = StreamCodec();
    if (reader == nullptr) return false;
    const char* password = Operation.password;
    try {
        const std::unique_ptr<Timeline> timeline = Timeline::Open("restore");
        Timeline* const trace = timeline.get();
        std::deque<std::unique_ptr<DecodeJob>> jobs;
        Completion completion;
        DecodePools pools(threads);  // destroyed after the workers, which use them
        WorkerPool pool(threads);
        if (pool.Size() == 0) throw std::bad_alloc();
        InFlight flight(pool.Size());
        RestoreReader walk(records);
        if (trace != nullptr) trace->SetThreads(pool.Size());
        size_t readSteps = 0;
        size_t writeSteps = 0;
        bool reading = true;
        int32_t failure = 0;  // of the entry being written
        uint64_t total = 0;
        while (reading || !jobs.empty()) {
            if (reading && flight.Room(jobs.size())) {
                jobs.push_back(std::make_unique<DecodeJob>());
                DecodeJob* job = jobs.back().get();
                const size_t step = readSteps++;
                if (trace != nullptr) trace->Note(Timeline::kRead, step, -1);
                reading = walk.Next(*reader, pools.work, job);
                if (trace != nullptr) trace->Note(Timeline::kReadEnd, step, -1, job->record.symbolCount);
                if (!job->hasBlock) {
                    job->done = true;
                } else {
                    SubmitDecode(pool, flight, completion, password, pools, job, trace, step);
                }
                if (!reading) pool.Drain(pools.Retiring());
                continue;
            }
            DecodeJob& oldest = *jobs.front();
            if (!WaitForOldest(completion, &oldest.done, reading && jobs.size() < flight.windowLimit,
                               &flight.finished, trace, writeSteps))
                continue;
            if (trace != nullptr) trace->Note(Timeline::kWrite, writeSteps, -1);
            if (oldest.walkEnd) {
                ArchiveError = oldest.walkStatus;
                return oldest.walkStatus == 0;
            }
            if (oldest.first) {
                total = 0;
                failure = records.BeginEntry() ? 0 : (ArchiveError != 0 ? ArchiveError : kArchiveDamaged);
                ArchiveError = 0;
            }
            if (failure == 0 && oldest.hasBlock) {
                if (oldest.error != kCodecOk) {
                    failure = ArchiveErrorOfCodec(oldest.error, 0);
                } else if (testOnly == 0 &&
                           !WriteAll(archive->output, oldest.block, static_cast<size_t>(oldest.length))) {
                    failure = ArchiveError;
                } else {
                    total += static_cast<uint64_t>(oldest.length);
                    // The format cannot describe a file of 4 GiB or more.
                    if (total > kFormatLimit) failure = kSizeLimit;
                }
                ArchiveError = 0;
            }
            if (failure == 0 && oldest.readFailure != 0) failure = oldest.readFailure;
            if (oldest.last) records.EndEntry(failure, total, oldest.after);
            ReturnBlockBuffer(pools, oldest);
            jobs.pop_front();
            if (trace != nullptr) trace->Note(Timeline::kWriteEnd, writeSteps, -1);
            ++writeSteps;
        }
        return true;
    } catch (const std::bad_alloc&) {
        ArchiveError = kOutOfMemory;
        return false;
    } catch (const std::system_error&) {
        ArchiveError = kOutOfMemory;
        return false;
    }
}
