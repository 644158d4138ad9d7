// The fast levels' block loop: 1 MiB blocks as the default cuts them, coded
// on the block threads, with two choices made per block before the encoder
// runs:
//
// - Blocks whose coding would barely pay are stored at once. The estimate is
//   cheap next to the sort and the coders: the order-0 entropy, times the
//   share of the block that is not a repeat of something earlier in it
//   (the sort finds those even in compressed data, e.g. the same image
//   twice); when that says store, a 64 KiB sample coded decides. A
//   block of sampled data (audio, pixels) is never stored this way, since
//   its delta filter is what makes it shrink.
// - Blocks that look like x86 code get the x86 call filter, which the
//   default never tries: smaller records at the same speed.
//
// The sampled-data filter stays (it is worth a quarter of the size of
// audio), but is looked for in the whole block only where two slices gain
// from it.
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/block_pipeline.h"
#include "archive/block_stream.h"
#include "archive/errors.h"
#include "archive/levels.h"
#include "archive/session.h"
#include "codec/analysis.h"
#include "codec/block_codec.h"
#include "codec/checksum.h"
#include "codec/filters.h"
#include "platform/runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = kFastBlockSize;  // the default's block
constexpr uint32_t kSample = 1u << 16;       // coded to see whether a block shrinks
constexpr uint32_t kSampledSkip = 512;       // as the encoder's detector
constexpr uint32_t kSampledMinimum = 0x20000;
constexpr uint32_t kShortBlock = 3072;  // the encoder takes no kind below this
constexpr int kBlocksInFlightPerThread = 2;

// Predicted record size / block size from which a level stores the block.
double StoreFrom(int32_t level) {
    static const double kStoreFrom[] = {0.82, 0.87, 0.91, 0.95, 0.98};  // levels 1-5
    return kStoreFrom[level >= 1 && level <= 5 ? level - 1 : 4];
}

double ByteEntropy(const uint8_t* data, uint32_t length) {
    uint32_t counts[256];
    CountBytes(data, length, counts);
    double sum = 0.0;
    for (uint32_t c : counts) {
        if (c != 0) sum += c * std::log2(static_cast<double>(c));
    }
    const double n = static_cast<double>(length);
    return std::log2(n) - sum / n;
}

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Share of the block's 32-byte strings that occurred earlier in it, from
// about one position in 32. The positions are picked by their content, so a
// repeat is sampled at the same places as its original. 1 when the block has
// too few distinct strings to tell.
double RepeatedShare(const uint8_t* data, uint32_t length) {
    constexpr uint32_t kWindow = 32;
    constexpr uint32_t kSlots = 1u << 16;
    if (length < 2 * kWindow) return 0.0;
    std::unique_ptr<uint32_t[]> seen(new uint32_t[kSlots]());
    uint32_t anchors = 0;
    uint32_t repeats = 0;
    for (uint32_t i = 0; i + kWindow <= length; ++i) {
        uint32_t head;
        std::memcpy(&head, data + i, 4);
        if ((head * 2654435761u) >> 27 != 0) continue;
        uint64_t h = Load64(data + i) * 0x9E3779B97F4A7C15ull;
        h ^= Load64(data + i + 8) * 0xC2B2AE3D27D4EB4Full;
        h ^= Load64(data + i + 16) * 0x165667B19E3779F9ull;
        h ^= Load64(data + i + 24) * 0x27D4EB2F165667C5ull;
        h ^= h >> 29;
        const uint32_t key = static_cast<uint32_t>(h >> 32) | 1u;  // 0 marks an empty slot
        uint32_t& slot = seen[static_cast<uint32_t>(h) & (kSlots - 1)];
        ++anchors;
        if (slot == key)
            ++repeats;
        else
            slot = key;
    }
    // Random bytes give one anchor in about 32 positions; far fewer means few
    // distinct strings (a short cycle, say), which the sort codes well.
    if (anchors * 4 < (length - kWindow) / 32) return 1.0;
    return static_cast<double>(repeats) / anchors;
}

// The share of its size a block keeps when coded: what is not a repeat
// keeps `share` (its entropy, or a sample's coded size), a repeat about a
// quarter (gzip'd and zip'd files holding copies came within 0.03 of this).
inline double Predicted(double share, double fresh) {
    return share * fresh + 0.25 * (1.0 - fresh);
}

// Whether coding the block would leave at least `storeFrom` of its size.
bool CodingBarelyPays(CodecContext& ctx, const uint8_t* data, uint32_t length, double storeFrom) {
    // Below 7 bits a byte the sort always shrinks real data well (binaries
    // and fonts of 6-7 bits come to half their size or less).
    const double entropyShare = ByteEntropy(data, length) / 8.0;
    if (entropyShare < storeFrom || entropyShare < 7.0 / 8.0) return false;
    const double fresh = 1.0 - RepeatedShare(data, length);
    if (Predicted(entropyShare, fresh) < storeFrom) return false;
    if (length > kSampledMinimum && DetectSampleLayout(data + kSampledSkip, data + length) != 0) return false;
    // Order-0 statistics miss what the sort finds in structured data (tables,
    // fonts, bytes that follow from the one before): a sample from the middle
    // decides. A small block is coded whole for about what the sample costs.
    // Bytes that look random one by one get a quarter of the sample: what
    // the sort finds in them shows in 16 KiB already.
    if (length <= 2 * kSample) return false;
    const uint32_t sample = entropyShare >= 7.9 / 8.0 ? kSample / 4 : kSample;
    Bytes record;
    ctx.dataKind = 0;
    ctx.blockAnalysisOption = 0;
    ctx.deltaDetectionOn = 1;
    if (EncodeBlock(ctx, data + (length - sample) / 2, sample, "", &record) < 0) return false;
    const double sampleShare = static_cast<double>(record.size()) / sample;
    return Predicted(sampleShare, fresh) >= storeFrom;
}

// The x86 choice of the analysis (the opcode 0xE8 of near calls is more
// than one byte in 128, and more than a sixth of them have a displacement
// whose top byte is 0), without the rest of its work.
bool LooksLikeX86(const uint8_t* data, uint32_t length) {
    if (length < kShortBlock) return false;
    uint32_t calls = 0;
    uint32_t near = 0;
    const uint8_t* end = data + length;
    for (const uint8_t* p = data; (p = static_cast<const uint8_t*>(std::memchr(p, 0xE8, end - p))) != nullptr;
         ++p) {
        ++calls;
        if (end - p > 4 && p[4] == 0) ++near;
    }
    return static_cast<uint64_t>(calls) * 128 > length && static_cast<uint64_t>(near) * 6 > calls;
}

// Whether the encoder's sampled-data filter may pay: its detector, and the
// check that the delta lowers the order-0 entropy, on two slices of 64 KiB
// a quarter and three quarters in. Where neither slice gains, the encoder is
// spared both passes over the whole block (the detector alone also fires on
// text). The slices start on even offsets, as the encoder's pass does: the
// detector reads 16-bit samples at even positions from where it starts.
bool DeltaMayPay(CodecContext& ctx, const uint8_t* data, uint32_t length) {
    if (length <= kSampledMinimum) return false;
    Bytes slice(kSample);
    for (uint32_t at : {length / 4, length / 4 * 3 - kSample}) {
        at &= ~15u;
        const int mode = DetectSampleLayout(data + at, data + at + kSample);
        if (mode == 0) continue;
        std::memcpy(slice.data(), data + at, kSample);
        ctx.deltaMode = mode;
        DeltaEncode(ctx, slice.data(), slice.data() + kSample);
        if (ByteEntropy(slice.data(), kSample) < ByteEntropy(data + at, kSample)) return true;
    }
    return false;
}

void AppendStored(const uint8_t* data, uint32_t length, const char* password, Bytes* out) {
    BlockRecordView record{};
    record.sizeHint = length + kSizeHintExtra;
    record.checksum = UpdateChecksum(data, data + length, 0xFFFFFFFFu);
    record.flags = kFlagStored;
    record.maxSymbol = 1;
    record.payload = data;
    record.payloadLength = length;
    out->resize(BlockRecordSize(record));
    SerializeBlockRecord(record, out->data());
    XorWithPassword(password, out->data() + kStoredRecordOverhead, length);
}

struct Job {
    Bytes block;
    Bytes record;
    CodecError error = kCodecOk;
    int32_t failure = 0;  // a read error or the cancel, met where this block would be
    bool end = false;     // nothing was left to read: no record
    bool done = false;
};

}  // namespace

CodecError CodeFastBlock(CodecContext& ctx, int32_t level, const char* password, const uint8_t* data,
                         uint32_t length, Bytes* record) {
    if (length <= kStoredBlockLimit || CodingBarelyPays(ctx, data, length, StoreFrom(level))) {
        AppendStored(data, length, password, record);
        return kCodecOk;
    }
    const bool x86 = LooksLikeX86(data, length);
    ctx.dataKind = x86 ? 4 : 0;
    ctx.blockAnalysisOption = x86 ? 1 : 0;
    ctx.deltaDetectionOn = DeltaMayPay(ctx, data, length) ? 1 : 0;
    return EncodeBlock(ctx, data, length, password, record) < 0 ? ctx.error : kCodecOk;
}

namespace {

void CodeJob(CodecContext& ctx, int32_t level, const char* password, Job* job) {
    job->error = CodeFastBlock(ctx, level, password, job->block.data(),
                               static_cast<uint32_t>(job->block.size()), &job->record);
    Bytes().swap(job->block);
}

// Workers code the jobs in the order they were queued; the destructor drops
// what has not started and waits for the rest.
class Workers {
public:
    Workers(int count, int32_t level) : level_(level) {
        for (int i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { Run(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    bool Started() const { return !threads_.empty(); }

    void Queue(Job* job) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            queue_.push_back(job);
        }
        wake_.notify_one();
    }
    void WaitFor(const Job* job) {
        std::unique_lock<std::mutex> hold(lock_);
        finished_.wait(hold, [job] { return job->done; });
    }
    void MarkDone(Job* job) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            job->done = true;
        }
        finished_.notify_all();
    }

private:
    void Run() {
        CodecContext ctx;
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return closing_ || !queue_.empty(); });
                if (closing_) return;
                job = queue_.front();
                queue_.pop_front();
            }
            try {
                CodeJob(ctx, level_, Operation.password, job);
            } catch (const std::bad_alloc&) {
                job->error = kCodecOutOfMemory;
            }
            ReleaseCodecWorkBuffer(ctx);
            MarkDone(job);
        }
    }

    const int32_t level_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<Job*> queue_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// Reads the next block into *job; false when it is the last one (the end of
// the file, or a failure the job carries).
bool ReadJob(FILE* source, bool first, Job* job) {
    if (Operation.stopFilePath != nullptr && RuntimeAccess(Operation.stopFilePath) == 0) {
        job->failure = kAddCancelled;
        return false;
    }
    job->block.resize(kBlock);
    errno = 0;
    const size_t got = RuntimeRead(job->block.data(), kBlock, source);
    if (got < kBlock && RuntimeHasError(source)) {
        job->failure = ErrnoOr(EIO);
        return false;
    }
    job->block.resize(got);
    // An empty file gets one empty record, as at the default level; a file
    // that ends on a block boundary gets none.
    job->end = got == 0 && !first;
    return got == kBlock;
}

bool WriteJob(const Job& job, uint64_t* stored, uint32_t* blocks) {
    if (job.failure == kAddCancelled) {
        ArchiveError = kAddCancelled;
        RuntimeRemove(Operation.stopFilePath);
        return false;
    }
    if (job.failure != 0) {
        ArchiveError = job.failure;
        return false;
    }
    if (job.error != kCodecOk) {
        ArchiveError = ArchiveErrorOfCodec(job.error, 0);
        return false;
    }
    FILE* output = CurrentArchive->output;
    errno = 0;
    if (RuntimeWrite(job.record.data(), job.record.size(), output) != job.record.size() ||
        RuntimeHasError(output)) {
        ArchiveError = ErrnoOr(EIO);
        return false;
    }
    *stored += job.record.size();
    *blocks += 1;
    return true;
}

}  // namespace

void WriteBlocksFast(FILE* source, uint64_t* stored, uint32_t* blocks) {
    const int threads = BlockThreads();
    std::deque<std::unique_ptr<Job>> jobs;  // in file order; outlives the workers
    Workers workers(threads, addLevel);
    if (!workers.Started()) {
        ArchiveError = kOutOfMemory;
        return;
    }
    const size_t window = static_cast<size_t>(kBlocksInFlightPerThread) * static_cast<size_t>(threads);
    bool more = true;
    bool first = true;
    while (more || !jobs.empty()) {
        while (more && jobs.size() < window) {
            jobs.push_back(std::make_unique<Job>());
            Job* job = jobs.back().get();
            more = ReadJob(source, first, job);
            first = false;
            if (job->failure != 0 || job->end) {
                job->done = true;
            } else {
                workers.Queue(job);
            }
        }
        Job* head = jobs.front().get();
        workers.WaitFor(head);
        // The empty read behind a file's last full block ends the file.
        if (head->end) return;
        if (!WriteJob(*head, stored, blocks)) return;
        jobs.pop_front();
    }
}
