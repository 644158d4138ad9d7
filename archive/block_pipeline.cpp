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

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "archive/block_stream.h"
#include "archive/state.h"
#include "codec/block_codec.h"
#include "platform/runtime.h"

namespace {

constexpr int kMaxThreads = 64;
constexpr int kDefaultThreadCap = 8;
constexpr int kBlocksInFlightPerThread = 2;
constexpr uint64_t kFormatLimit = 0xFFFFFFFFull;
constexpr uint32_t kMaxBlocksPerRecord = 0xFFFF;

// Constant-initialised: no start-up code runs for it.
std::atomic<int> threadsSet{0};

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// A fixed set of workers, each with its own codec context, taking tasks in
// the order they were given. The destructor drops the tasks not yet started
// and waits for the running ones.
class WorkerPool {
public:
    using Task = std::function<void(CodecContext&)>;

    explicit WorkerPool(int threads) {
        workers_.reserve(static_cast<size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            try {
                workers_.emplace_back([this] { Run(); });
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

    void Submit(Task task) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

private:
    void Run() {
        CodecContext ctx;
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
                if (stopping_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task(ctx);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Finished flags of the jobs in flight, waited for in order.
class Completion {
public:
    void MarkDone(bool* done) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            *done = true;
        }
        changed_.notify_all();
    }
    void WaitFor(const bool* done) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [done] { return *done; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// ---------------------------------------------------------------------------
// Add.

struct EncodeJob {
    std::vector<uint8_t> block;  // as read; dropped once coded
    int32_t entryKind = 0;
    bool cancelled = false;    // the stop file was found in this block's place
    int32_t readFailure = 0;   // the read of this block failed so
    int32_t afterFailure = 0;  // what failed right behind the block
    int64_t sourceEnd = 0;
    std::vector<uint8_t> record;
    uint32_t headSize = 0;    // the record's fields before the side stream
    uint32_t sideLength = 0;  // 0 for a stored record
    CodecError error = kCodecOk;
    bool done = false;
};

struct EncodeSettings {
    uint32_t capacity;
    int32_t analysisOption;
    int32_t deltaDetection;
    const char* password;
};

struct MemoryBlock {
    const std::vector<uint8_t>* bytes;
};

// The stored fallback takes the block as it was read.
int64_t ReloadFromMemory(void* context, uint8_t* dest, uint32_t length) {
    const std::vector<uint8_t>& bytes = *static_cast<MemoryBlock*>(context)->bytes;
    const uint32_t count = length < bytes.size() ? length : static_cast<uint32_t>(bytes.size());
    if (count != 0) std::memcpy(dest, bytes.data(), count);
    return count;
}

void EncodeOne(CodecContext& ctx, const EncodeSettings& settings, EncodeJob* job) {
    ctx.dataKind = job->entryKind;
    ctx.blockAnalysisOption = settings.analysisOption;
    ctx.deltaDetectionOn = settings.deltaDetection;
    const size_t bufferSize = EncoderBufferSize(settings.capacity);
    ReleaseCodecWorkBuffer(ctx);
    ctx.codecWorkBuffer = static_cast<uint8_t*>(malloc(bufferSize));
    if (ctx.codecWorkBuffer == nullptr) {
        job->error = kCodecOutOfMemory;
        return;
    }
    const uint32_t length = static_cast<uint32_t>(job->block.size());
    if (length != 0) std::memcpy(ctx.codecWorkBuffer, job->block.data(), length);
    MemoryBlock source{&job->block};
    BlockRecordView record;
    if (EncodeBlockInBuffer(ctx, settings.capacity, bufferSize, length, settings.password,
                            BlockReloader{&source, ReloadFromMemory}, &record) != 0) {
        job->error = ctx.error;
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
    ReleaseCodecWorkBuffer(ctx);
    std::vector<uint8_t>().swap(job->block);
}

// The writer's step for the oldest job: false with ArchiveError set when the
// add ends here.
bool FinishEncodeJob(EncodeJob& job, uint32_t* blocks, uint64_t* recordBytes, int64_t* sourceEnd) {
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
    // In the pieces the one-thread driver writes, so that a write that fails
    // or a process killed between two writes leaves the same bytes.
    FILE* output = CurrentArchive->output;
    const uint8_t* p = job.record.data();
    const size_t payload = job.record.size() - job.headSize - job.sideLength - kLengthFieldSize;
    if (!WriteAll(output, p, job.headSize) || !WriteAll(output, p + job.headSize, job.sideLength) ||
        !WriteAll(output, p + job.headSize + job.sideLength, kLengthFieldSize) ||
        !WriteAll(output, p + job.headSize + job.sideLength + kLengthFieldSize, payload))
        return false;
    *recordBytes += job.record.size();
    *blocks += 1;
    std::vector<uint8_t>().swap(job.record);
    if (job.afterFailure != 0) {
        ArchiveError = job.afterFailure;
        return false;
    }
    *sourceEnd = job.sourceEnd;
    // A file that grew while it was read may pass what the record can describe.
    if (static_cast<uint64_t>(*sourceEnd) > kFormatLimit || *recordBytes > kFormatLimit ||
        *blocks > kMaxBlocksPerRecord) {
        ArchiveError = kSizeLimit;
        return false;
    }
    return true;
}

// Reads the next block into *job as the one-thread loop would; returns false
// when the job ends the sequence (the file's end, or a failure in its place).
bool ReadEncodeJob(const EncodeSettings& settings, bool* previousX86, EncodeJob* job) {
    ArchiveContext* archive = CurrentArchive;
    if (Operation.stopFilePath != nullptr && RuntimeAccess(Operation.stopFilePath) == 0) {
        job->cancelled = true;
        return false;
    }
    job->block.resize(settings.capacity);
    const int64_t length = ReadSourceBlock(archive, settings.capacity, job->block.data());
    if (length < 0) {
        job->readFailure = ArchiveError != 0 ? ArchiveError : kSeekReadFailed;
        ArchiveError = 0;
        return false;
    }
    job->block.resize(static_cast<size_t>(length));
    job->entryKind = *previousX86 ? 4 : archive->initialDataKind;
    *previousX86 = EncoderEndsAsX86(job->entryKind, settings.analysisOption, job->block.data(),
                                    static_cast<uint32_t>(length));
    errno = 0;
    job->sourceEnd = RuntimeTell(archive->input);
    if (job->sourceEnd < 0) {
        job->afterFailure = ErrnoOr(EIO);
        return false;
    }
    return !RuntimeAtEnd(archive->input);
}

// ---------------------------------------------------------------------------
// Extract and test.

struct DecodeJob {
    uint8_t* buffer = nullptr;  // the record's work buffer, then the block's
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

void DecodeOne(CodecContext& ctx, const char* password, DecodeJob* job) {
    ReleaseCodecWorkBuffer(ctx);
    ctx.codecWorkBuffer = job->buffer;
    job->length = RestoreBlock(ctx, job->record, password, &job->block);
    if (job->length < 0) job->error = ctx.error;
    // The buffer stays with the job until its block is written.
    ctx.codecWorkBuffer = nullptr;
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

bool EncodeFileBlocks(int threads, uint32_t* blocks, uint64_t* recordBytes, int64_t* sourceEnd) {
    ArchiveContext* archive = CurrentArchive;
    *blocks = 0;
    *recordBytes = 0;
    const EncodeSettings settings{SourceBlockCapacity(archive), archive->analysisOption,
                                  archive->deltaDetection, Operation.password};
    try {
        std::deque<std::unique_ptr<EncodeJob>> jobs;  // destroyed after the pool, which may still use them
        Completion completion;
        WorkerPool pool(threads);
        if (pool.Size() == 0) throw std::bad_alloc();
        const size_t limit = static_cast<size_t>(pool.Size()) * kBlocksInFlightPerThread;
        bool reading = true;
        bool previousX86 = false;
        while (reading || !jobs.empty()) {
            if (reading && jobs.size() < limit) {
                jobs.push_back(std::make_unique<EncodeJob>());
                EncodeJob* job = jobs.back().get();
                reading = ReadEncodeJob(settings, &previousX86, job);
                if (job->cancelled || job->readFailure != 0) {
                    job->done = true;  // nothing to encode
                    reading = false;
                } else {
                    pool.Submit([job, &settings, &completion](CodecContext& ctx) {
                        EncodeOne(ctx, settings, job);
                        completion.MarkDone(&job->done);
                    });
                }
                continue;
            }
            EncodeJob& oldest = *jobs.front();
            completion.WaitFor(&oldest.done);
            if (!FinishEncodeJob(oldest, blocks, recordBytes, sourceEnd)) return false;
            jobs.pop_front();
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

bool DecodeEntryBlocks(int threads, int testOnly, uint32_t count, uint64_t* total) {
    ArchiveContext* archive = CurrentArchive;
    *total = 0;
    CodecContext* reader = StreamCodec();
    if (reader == nullptr) return false;
    const char* password = Operation.password;
    try {
        std::deque<std::unique_ptr<DecodeJob>> jobs;
        Completion completion;
        WorkerPool pool(threads);
        if (pool.Size() == 0) throw std::bad_alloc();
        const size_t limit = static_cast<size_t>(pool.Size()) * kBlocksInFlightPerThread;
        uint32_t read = 0;
        bool reading = count != 0;
        while (reading || !jobs.empty()) {
            if (reading && jobs.size() < limit) {
                jobs.push_back(std::make_unique<DecodeJob>());
                DecodeJob* job = jobs.back().get();
                StreamRecord source{archive->input, 0};
                if (ReadBlockRecord(*reader, RecordReader{&source, ReadRecordFromStream}, &job->record) !=
                    0) {
                    job->readFailure = ArchiveErrorOfCodec(reader->error, source.error);
                    ReleaseCodecWorkBuffer(*reader);
                    job->done = true;
                    reading = false;
                    continue;
                }
                job->buffer = reader->codecWorkBuffer;
                reader->codecWorkBuffer = nullptr;
                reading = ++read < count;
                pool.Submit([job, password, &completion](CodecContext& ctx) {
                    DecodeOne(ctx, password, job);
                    completion.MarkDone(&job->done);
                });
                continue;
            }
            DecodeJob& oldest = *jobs.front();
            completion.WaitFor(&oldest.done);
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
            jobs.pop_front();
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
