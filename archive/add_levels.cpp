// Compression levels: the add's block loop when the level is not the default.
//
// The file is taken in segments of 15 MiB (the largest block), each starting
// on a 1 MiB boundary of the file, so that the default's records of a segment
// are exactly the default's records of those bytes.
//
// The fast levels have a loop of their own (archive/add_fast.cpp).
//
// Search levels code each segment with several block sizes (1, 2, 4, 8 and
// 15 MiB, aligned so that each size's blocks split into the next smaller
// size's) and analysis settings, then keep per stretch whichever of "one
// large block" or "its halves, each as good as it gets" is smaller. Since the
// 1 MiB blocks with the default's setting are always among the candidates, a
// segment never takes more bytes than the default gives it. The best level
// also tries blocks cut where the content changes, as a whole-segment plan.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/block_stream.h"
#include "archive/levels.h"
#include "archive/operations.h"
#include "archive/session.h"
#include "codec/analysis.h"
#include "codec/block_codec.h"
#include "codec/byte_order.h"
#include "codec/checksum.h"
#include "platform/runtime.h"

int32_t addLevel = kDefaultLevel;
unsigned levelThreads = 0;

namespace {

constexpr uint32_t kUnit = 1u << 20;           // the default's block
constexpr uint32_t kGrid = kUnit / 2;          // where the search levels' blocks begin and end
constexpr uint32_t kSegmentSize = 15 * kUnit;  // the largest block the format allows
constexpr uint32_t kSegmentGrid = kSegmentSize / kGrid;
constexpr uint32_t kDyadicSizes[] = {1, 2, 4, 8, 16};  // in grid steps; each splits into halves
constexpr size_t kDefaultSize = 1;                     // index of the default's 1 MiB

using Bytes = std::vector<uint8_t>;

// Inputs of the encoder core for one candidate.
struct Setting {
    int32_t kind;    // dataKind given in advance (4: x86 code)
    int32_t option;  // blockAnalysisOption; bit 1 also cuts where the content changes
    int32_t delta;   // deltaDetectionOn
};
constexpr Setting kPlain{0, 0, 1};  // the default's
constexpr Setting kAnalysed{0, 1, 1};
constexpr Setting kAnalysedNoDelta{0, 1, 0};
constexpr Setting kX86{4, 1, 1};
constexpr Setting kCut{0, 3, 1};

struct LevelPlan {
    uint32_t maxGrid;  // the largest block tried, in grid steps
    bool halfBlocks;   // search levels: also blocks of 512 KiB
    bool
        extraSettings;  // x86 given in advance and no sampled-data detection, where 1 MiB blocks hint at them
    bool contentCuts;   // whole-segment plans with blocks cut where the content changes
};

LevelPlan PlanFor(int32_t level) {
    switch (level) {
        case 7:
            return {4, false, false, false};
        case 8:
            return {16, false, true, false};
        default:
            return {kSegmentGrid, true, true, true};
    }
}

// The stored record of data[0, length).
bool AppendStoredRecord(const uint8_t* data, uint32_t length, Bytes* out) {
    BlockRecordView record{};
    record.sizeHint = length + kSizeHintExtra;
    record.checksum = UpdateChecksum(data, data + length, 0xFFFFFFFFu);
    record.flags = kFlagStored;
    record.payload = data;
    record.payloadLength = length;
    const size_t start = out->size();
    out->resize(start + BlockRecordSize(record));
    SerializeBlockRecord(record, out->data() + start);
    XorWithPassword(Operation.password, out->data() + start + kStoredRecordOverhead, length);
    return true;
}

uint16_t RecordFlags(const Bytes& record) {
    BlockRecordView view{};
    ParseRecordHead(record.data(), &view);
    return view.flags;
}

// The best records found for one stretch of a segment.
struct Choice {
    uint64_t size = 0;
    std::vector<Bytes> records;
};

void Take(Choice* into, Choice&& from) {
    into->size += from.size;
    for (Bytes& record : from.records) into->records.push_back(std::move(record));
}

// One coding the search tries: a stretch of the segment as one block with a
// setting, or (cut) a whole-segment plan of blocks of up to `size` bytes cut
// where the content changes. Tasks are independent; each runs on a context of
// its own, and their results are compared in the order they were listed, so
// the records do not depend on how many run at once.
struct Task {
    Setting setting;
    uint32_t begin = 0;
    uint32_t size = 0;
    bool cut = false;
    bool sticky = false;  // cut plans: x86 code stays x86 code from block to block
    Choice out;
    uint16_t flags = 0;  // of a single block's record
    CodecError error = kCodecOk;
};

void RunTask(CodecContext& codec, const uint8_t* segment, uint32_t length, Task* task) {
    auto code = [&](const Setting& setting, uint32_t begin, uint32_t size) -> bool {
        codec.dataKind = setting.kind;
        codec.blockAnalysisOption = setting.option;
        codec.deltaDetectionOn = setting.delta;
        Bytes record;
        if (EncodeBlock(codec, segment + begin, size, Operation.password, &record) < 0) {
            task->error = codec.error != kCodecOk ? codec.error : kCodecOutOfMemory;
            return false;
        }
        task->flags = RecordFlags(record);
        task->out.size += record.size();
        task->out.records.push_back(std::move(record));
        return true;
    };
    if (!task->cut) {
        code(task->setting, task->begin, task->size);
        return;
    }
    Setting setting = task->setting;
    for (uint32_t at = 0; at < length;) {
        uint32_t size = length - at < task->size ? length - at : task->size;
        size = ScanContentChange(segment + at, size);
        if (!code(setting, at, size)) return;
        if (task->sticky && (task->flags & kFlagStored) == 0 &&
            ((task->flags >> kFlagDataKindShift) & 7) == 4)
            setting.kind = 4;
        at += size;
    }
    ReleaseCodecWorkBuffer(codec);
}

// Work memory a task holds at once: the encoder's buffer and the records.
uint64_t TaskMemory(const Task& task) {
    return 7 * static_cast<uint64_t>(task.size) + (1u << 16);
}

// Runs the tasks on up to eight threads, as many at once as the memory
// budget allows (at least one). False when one failed; ArchiveError is set.
constexpr uint64_t kTaskMemoryBudget = 320ull << 20;

bool RunTasks(const uint8_t* segment, uint32_t length, std::vector<Task>* tasks) {
    unsigned threads = levelThreads != 0 ? levelThreads : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    if (levelThreads == 0 && threads > 8) threads = 8;
    if (threads > tasks->size()) threads = static_cast<unsigned>(tasks->size());
    std::mutex lock;
    std::condition_variable freed;
    size_t next = 0;
    uint64_t inUse = 0;
    bool failed = false;
    auto worker = [&] {
        CodecContext codec;
        for (;;) {
            Task* task;
            uint64_t need;
            {
                std::unique_lock<std::mutex> hold(lock);
                for (;;) {
                    if (failed || next >= tasks->size()) return;
                    need = TaskMemory((*tasks)[next]);
                    if (inUse == 0 || inUse + need <= kTaskMemoryBudget) break;
                    freed.wait(hold);
                }
                task = &(*tasks)[next++];
                inUse += need;
            }
            try {
                RunTask(codec, segment, length, task);
            } catch (const std::bad_alloc&) {
                task->error = kCodecOutOfMemory;
            }
            ReleaseCodecWorkBuffer(codec);
            std::lock_guard<std::mutex> hold(lock);
            inUse -= need;
            if (task->error != kCodecOk) failed = true;
            freed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads then; this one works too.
    }
    worker();
    for (std::thread& t : pool) t.join();
    for (const Task& task : *tasks) {
        if (task.error != kCodecOk) {
            ArchiveError = ArchiveErrorOfCodec(task.error, 0);
            return false;
        }
    }
    return true;
}

// Tasks for the stretches of `units` grid steps, one block each, with a setting.
void AddStretchTasks(uint32_t length, uint32_t units, const Setting& setting, std::vector<Task>* tasks) {
    const uint32_t stretch = units * kGrid;
    for (uint32_t begin = 0; begin < length; begin += stretch) {
        Task task;
        task.setting = setting;
        task.begin = begin;
        task.size = length - begin < stretch ? length - begin : stretch;
        tasks->push_back(std::move(task));
    }
}

// Keeps, per stretch, the smaller of what *best holds and the next task's
// record (the first of equal sizes); returns the index of the task after them.
size_t KeepSmaller(std::vector<Task>* tasks, size_t first, size_t count, std::vector<Choice>* best) {
    if (best->size() < count) best->resize(count);
    for (size_t k = 0; k < count; ++k) {
        Choice& slot = (*best)[k];
        Choice& candidate = (*tasks)[first + k].out;
        if (slot.records.empty() || candidate.size < slot.size) slot = std::move(candidate);
    }
    return first + count;
}

uint32_t StretchCount(uint32_t length, uint32_t units) {
    return (length + units * kGrid - 1) / (units * kGrid);
}

bool PlanSearch(const LevelPlan& plan, const uint8_t* segment, uint32_t length, Choice* result) {
    // best[i][k]: the smallest records of stretch k at dyadic size i, over the settings.
    std::vector<std::vector<Choice>> best(5);
    // The default's blocks first: they tell which further settings to try.
    const uint32_t unit = kDyadicSizes[kDefaultSize];
    const uint32_t units = StretchCount(length, unit);
    std::vector<Task> first;
    AddStretchTasks(length, unit, kPlain, &first);
    AddStretchTasks(length, unit, kAnalysed, &first);
    if (!RunTasks(segment, length, &first)) return false;
    bool sawX86 = false;
    bool sawDelta = false;
    for (const Task& task : first) {
        if ((task.flags & kFlagStored) != 0) continue;
        if (((task.flags >> kFlagDataKindShift) & 7) == 4) sawX86 = true;
        const int mode = (task.flags >> kFlagDeltaModeShift) & 7;
        if (mode >= 1 && mode <= 5) sawDelta = true;
    }
    KeepSmaller(&first, KeepSmaller(&first, 0, units, &best[kDefaultSize]), units, &best[kDefaultSize]);

    std::vector<Setting> settings{kPlain, kAnalysed};
    if (plan.extraSettings && sawX86) settings.push_back(kX86);
    if (plan.extraSettings && sawDelta) settings.push_back(kAnalysedNoDelta);

    // Everything else at once, listed in the order it is compared.
    std::vector<Task> tasks;
    for (size_t s = 2; s < settings.size(); ++s) AddStretchTasks(length, unit, settings[s], &tasks);
    const size_t lowest = plan.halfBlocks ? 0 : kDefaultSize;
    if (plan.halfBlocks) {
        for (const Setting& setting : settings) AddStretchTasks(length, kDyadicSizes[0], setting, &tasks);
    }
    // Larger sizes, up to the first that holds the whole segment in one block.
    size_t levels = kDefaultSize + 1;
    for (size_t i = levels; i < 5 && kDyadicSizes[i] <= plan.maxGrid; ++i) {
        if (length <= kDyadicSizes[i - 1] * kGrid) break;  // the smaller size already was one block
        for (const Setting& setting : settings) AddStretchTasks(length, kDyadicSizes[i], setting, &tasks);
        levels = i + 1;
    }
    // One block for the whole segment, when that is larger than any tried so far.
    const bool whole = plan.maxGrid >= kSegmentGrid && length > kDyadicSizes[levels - 1] * kGrid;
    if (whole) {
        for (const Setting& setting : settings) AddStretchTasks(length, kSegmentGrid, setting, &tasks);
    }
    struct CutPlan {
        uint32_t units;
        int32_t kind;
        bool sticky;
    };
    std::vector<CutPlan> cuts;
    if (plan.contentCuts) {
        cuts = {{1, 0, false}, {2, 0, false}};
        if (sawX86) cuts.insert(cuts.end(), {{1, 0, true}, {2, 0, true}, {2, 4, true}});
    }
    for (const CutPlan& c : cuts) {
        Task task;
        task.setting = Setting{c.kind, kCut.option, kCut.delta};
        task.size = c.units * kUnit;
        task.cut = true;
        task.sticky = c.sticky;
        tasks.push_back(std::move(task));
    }
    if (!RunTasks(segment, length, &tasks)) return false;

    size_t at = 0;
    for (size_t s = 2; s < settings.size(); ++s) at = KeepSmaller(&tasks, at, units, &best[kDefaultSize]);
    if (plan.halfBlocks) {
        for (size_t s = 0; s < settings.size(); ++s)
            at = KeepSmaller(&tasks, at, StretchCount(length, kDyadicSizes[0]), &best[0]);
    }
    for (size_t i = kDefaultSize + 1; i < levels; ++i) {
        for (size_t s = 0; s < settings.size(); ++s)
            at = KeepSmaller(&tasks, at, StretchCount(length, kDyadicSizes[i]), &best[i]);
    }
    // From the small stretches up: a stretch keeps its own block or its halves.
    for (size_t i = lowest + 1; i < levels; ++i) {
        std::vector<Choice>& halves = best[i - 1];
        for (size_t k = 0; k < best[i].size(); ++k) {
            uint64_t split = 0;
            for (size_t h = 2 * k; h < 2 * k + 2 && h < halves.size(); ++h) split += halves[h].size;
            if (split < best[i][k].size) {
                Choice merged;
                for (size_t h = 2 * k; h < 2 * k + 2 && h < halves.size(); ++h)
                    Take(&merged, std::move(halves[h]));
                best[i][k] = std::move(merged);
            }
        }
    }
    Choice tree;
    for (Choice& stretch : best[levels - 1]) Take(&tree, std::move(stretch));
    if (whole) {
        std::vector<Choice> one;
        for (size_t s = 0; s < settings.size(); ++s) at = KeepSmaller(&tasks, at, 1, &one);
        if (one[0].size < tree.size) tree = std::move(one[0]);
    }
    for (; at < tasks.size(); ++at) {
        if (tasks[at].out.size < tree.size) tree = std::move(tasks[at].out);
    }
    *result = std::move(tree);
    return true;
}

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

bool WriteRecords(const Choice& choice) {
    FILE* output = CurrentArchive->output;
    for (const Bytes& record : choice.records) {
        errno = 0;
        if (RuntimeWrite(record.data(), record.size(), output) != record.size() || RuntimeHasError(output)) {
            ArchiveError = ErrnoOr(EIO);
            return false;
        }
    }
    return true;
}

// Reads up to `capacity` bytes; returns the count or -1 with ArchiveError set.
int64_t ReadSegment(FILE* source, uint8_t* dest, uint32_t capacity) {
    errno = 0;
    const size_t got = RuntimeRead(dest, capacity, source);
    if (got < capacity && RuntimeHasError(source)) {
        ArchiveError = ErrnoOr(EIO);
        return -1;
    }
    return static_cast<int64_t>(got);
}

bool WriteSegments(FILE* source, uint64_t* stored, uint32_t* blocks) {
    const LevelPlan plan = PlanFor(addLevel);
    const uint32_t capacity = kSegmentSize;
    Bytes segment(capacity);
    bool first = true;
    for (;;) {
        if (Operation.stopFilePath != nullptr && RuntimeAccess(Operation.stopFilePath) == 0) {
            ArchiveError = kAddCancelled;
            RuntimeRemove(Operation.stopFilePath);
            return false;
        }
        const int64_t got = ReadSegment(source, segment.data(), capacity);
        if (got < 0) return false;
        // An empty file gets one empty record, as at the default level.
        if (got == 0 && !first) return true;
        first = false;
        const uint32_t length = static_cast<uint32_t>(got);
        Choice choice;
        if (length <= kStoredBlockLimit) {
            AppendStoredRecord(segment.data(), length, &(choice.records.emplace_back()));
            choice.size = choice.records.back().size();
        } else {
            const bool ok = PlanSearch(plan, segment.data(), length, &choice);
            if (!ok) {
                if (ArchiveError == 0) ArchiveError = kOutOfMemory;
                return false;
            }
        }
        if (!WriteRecords(choice)) return false;
        *stored += choice.size;
        *blocks += static_cast<uint32_t>(choice.records.size());
        if (length < capacity) return true;
    }
}

}  // namespace

void WriteBlocksAtLevel(FILE* source, uint64_t* stored, uint32_t* blocks) {
    ArchiveError = 0;
    try {
        if (addLevel < kDefaultLevel)
            WriteBlocksFast(source, stored, blocks);
        else
            WriteSegments(source, stored, blocks);
    } catch (const std::bad_alloc&) {
        ArchiveError = kOutOfMemory;
    }
    ReleaseStreamCodec();
}
