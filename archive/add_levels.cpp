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
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/block_pipeline.h"
#include "archive/block_stream.h"
#include "archive/levels.h"
#include "archive/operations.h"
#include "archive/session.h"
#include "codec/analysis.h"
#include "codec/block_codec.h"
#include "codec/byte_order.h"
#include "codec/checksum.h"
#include "codec/filters.h"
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
    int32_t kind;            // dataKind given in advance (4: x86 code)
    int32_t option;          // blockAnalysisOption; bit 1 also cuts where the content changes
    int32_t delta;           // deltaDetectionOn
    int32_t runLength = -1;  // the encoder's runLengthChoice (-1: the analysis decides)
    int32_t trigram = -1;    // trigramChoice
    int32_t deltaMode = -1;  // deltaChoice
};
constexpr Setting kPlain{0, 0, 1};  // the default's
constexpr Setting kAnalysed{0, 1, 1};
constexpr Setting kAnalysedNoDelta{0, 1, 0};
constexpr Setting kX86{4, 1, 1};
constexpr Setting kCut{0, 3, 1};

void Apply(const Setting& setting, CodecContext* codec) {
    codec->dataKind = setting.kind;
    codec->blockAnalysisOption = setting.option;
    codec->deltaDetectionOn = setting.delta;
    codec->runLengthChoice = setting.runLength;
    codec->trigramChoice = setting.trigram;
    codec->deltaChoice = setting.deltaMode;
}

struct LevelPlan {
    uint32_t maxGrid;  // the largest block tried, in grid steps
    bool halfBlocks;   // search levels: also blocks of 512 KiB
    bool
        extraSettings;  // x86 given in advance and no sampled-data detection, where 1 MiB blocks hint at them
    bool contentCuts;   // whole-segment plans with blocks cut where the content changes
    bool variants;      // the analysis's run-length and trigram choices turned round, delta filters given
};

LevelPlan PlanFor(int32_t level) {
    switch (level) {
        case 7:
            return {4, false, false, false, false};
        case 8:
            return {16, false, true, false, false};
        default:
            return {kSegmentGrid, true, true, true, true};
    }
}

// Order-0 entropy of the bytes, in bits per byte.
double ByteEntropy(const uint8_t* data, uint32_t length) {
    if (length == 0) return 0.0;
    uint32_t counts[256];
    CountBytes(data, length, counts);
    double sum = 0.0;
    for (int v = 0; v < 256; ++v) {
        const double c = counts[v];
        if (c > 0) sum += c * std::log2(c);
    }
    const double n = static_cast<double>(length);
    return std::log2(n) - sum / n;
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

// One record of a choice. A stored record keeps only the stretch it stores
// and is made again when written, so that the candidates for data that does
// not shrink hold no copies of it.
struct Piece {
    Bytes bytes;
    uint32_t begin = 0;
    uint32_t length = 0;
    bool stored = false;
};

// The best records found for one stretch of a segment.
struct Choice {
    uint64_t size = 0;
    size_t order = 0;  // listing order of the task that found it
    std::vector<Piece> records;
};

void Take(Choice* into, Choice&& from) {
    into->size += from.size;
    for (Piece& record : from.records) into->records.push_back(std::move(record));
}

// Keeps the smaller of the two in *slot; of equal sizes the one listed first.
void Offer(Choice* slot, Choice&& candidate) {
    if (slot->records.empty() || candidate.size < slot->size ||
        (candidate.size == slot->size && candidate.order < slot->order))
        *slot = std::move(candidate);
}

// Where the search keeps its best records: per block size (the dyadic sizes,
// then the whole segment as one block, then the plans cut where the content
// changes), per stretch.
constexpr size_t kWholeLevel = 5;
constexpr size_t kCutLevel = 6;
constexpr size_t kRunLevel = 7;     // blocks from one change of the best setting to another
constexpr size_t kRunCutLevel = 8;  // such a run in blocks cut where the content changes
using Slots = std::vector<std::vector<Choice>>;

// One coding the search tries: a stretch of the segment as one block with a
// setting, or (cut) a whole-segment plan of blocks of up to `size` bytes cut
// where the content changes. Tasks are independent; each runs on a context of
// its own, and its records go to its slot as it ends, where the listing order
// breaks ties, so the records do not depend on how many run at once.
struct Task {
    Setting setting;
    uint32_t begin = 0;
    uint32_t size = 0;
    bool cut = false;
    uint32_t span = 0;    // cut plans: the bytes from begin they cover (0: the whole segment)
    bool sticky = false;  // cut plans: x86 code stays x86 code from block to block
    size_t level = 0;
    size_t stretch = 0;
    Choice out;
    uint64_t outSize = 0;  // out.size, kept when out goes to its slot
    uint16_t flags = 0;    // of a single block's record
    CodecError error = kCodecOk;
};

void RunTask(CodecContext& codec, const uint8_t* segment, uint32_t length, Task* task) {
    auto code = [&](const Setting& setting, uint32_t begin, uint32_t size) -> bool {
        Apply(setting, &codec);
        Piece piece;
        const int64_t n = EncodeBlock(codec, segment + begin, size, Operation.password, &piece.bytes);
        if (n < 0) {
            task->error = codec.error != kCodecOk ? codec.error : kCodecOutOfMemory;
            return false;
        }
        task->flags = RecordFlags(piece.bytes);
        if ((task->flags & kFlagStored) != 0) {
            piece.bytes = Bytes();
            piece.begin = begin;
            piece.length = size;
            piece.stored = true;
        }
        task->out.size += static_cast<uint64_t>(n);
        task->out.records.push_back(std::move(piece));
        return true;
    };
    if (!task->cut) {
        code(task->setting, task->begin, task->size);
        return;
    }
    Setting setting = task->setting;
    const uint32_t end = task->span != 0 ? task->begin + task->span : length;
    for (uint32_t at = task->begin; at < end;) {
        uint32_t size = end - at < task->size ? end - at : task->size;
        size = ScanContentChange(segment + at, size);
        if (!code(setting, at, size)) return;
        if (task->sticky && (task->flags & kFlagStored) == 0 &&
            ((task->flags >> kFlagDataKindShift) & 7) == 4)
            setting.kind = 4;
        at += size;
    }
    ReleaseCodecWorkBuffer(codec);
}

// Work memory a task holds at once: the encoder's buffer (more when a filter
// lengthens the block) and the records.
uint64_t TaskMemory(const Task& task) {
    return 7 * static_cast<uint64_t>(task.size) + (1u << 16);
}

// Runs the tasks on the block threads (-j, QVT_THREADS), as many at once as
// the memory budget allows (at least one), and offers each result to its
// slot. False when one failed; ArchiveError is set.
constexpr uint64_t kTaskMemoryBudget = 240ull << 20;

bool RunTasks(const uint8_t* segment, uint32_t length, std::vector<Task>* tasks, Slots* slots) {
    unsigned threads = levelThreads != 0 ? levelThreads : static_cast<unsigned>(BlockThreads());
    if (threads == 0) threads = 1;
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
            if (task->error != kCodecOk) {
                failed = true;
            } else {
                task->outSize = task->out.size;
                Offer(&(*slots)[task->level][task->stretch], std::move(task->out));
                task->out = Choice();
            }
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

uint32_t StretchCount(uint32_t length, uint32_t units) {
    return (length + units * kGrid - 1) / (units * kGrid);
}

// Tasks for the stretches of `units` grid steps, one block each, with a
// setting; their results go to the slots of `level`.
void AddStretchTasks(uint32_t length, uint32_t units, size_t level, const Setting& setting, size_t* order,
                     std::vector<Task>* tasks, Slots* slots) {
    const uint32_t stretch = units * kGrid;
    if ((*slots)[level].size() < StretchCount(length, units))
        (*slots)[level].resize(StretchCount(length, units));
    for (uint32_t begin = 0; begin < length; begin += stretch) {
        Task task;
        task.setting = setting;
        task.begin = begin;
        task.size = length - begin < stretch ? length - begin : stretch;
        task.level = level;
        task.stretch = begin / stretch;
        task.out.order = (*order)++;
        tasks->push_back(std::move(task));
    }
}

// Delta modes worth coding the segment with although the sampled-data
// detector did not take them: those whose differences have clearly fewer
// order-0 bits than the bytes themselves in some 512 KiB stretch, the ones
// that save most first (at most two).
std::vector<int32_t> DeltaModesWorthTrying(const uint8_t* segment, uint32_t length) {
    double saved[6] = {};
    Bytes copy(length < kGrid ? length : kGrid);
    CodecContext filter;
    for (uint32_t at = 0; at < length; at += kGrid) {
        const uint32_t size = length - at < kGrid ? length - at : kGrid;
        const double plain = size * ByteEntropy(segment + at, size);
        for (int32_t mode = 1; mode <= 5; ++mode) {
            std::memcpy(copy.data(), segment + at, size);
            filter.deltaMode = mode;
            DeltaEncode(filter, copy.data(), copy.data() + size);
            const double bits = size * ByteEntropy(copy.data(), size);
            if (bits < 0.97 * plain) saved[mode] += plain - bits;
        }
    }
    std::vector<int32_t> modes;
    for (int32_t mode = 1; mode <= 5; ++mode) {
        if (saved[mode] > 0) modes.push_back(mode);
    }
    std::sort(modes.begin(), modes.end(), [&](int32_t x, int32_t y) { return saved[x] > saved[y]; });
    if (modes.size() > 2) modes.resize(2);
    return modes;
}

// The partition of the segment into tried blocks that takes the fewest
// bytes: blocks of the dyadic sizes from `lowest` on (each size's stretches
// aligned to it), the whole segment, the cut plan, and the run blocks of
// `tasks`. It is never larger than the tree of the dyadic sizes.
Choice BestPartition(Slots* slots, size_t lowest, size_t levels, uint32_t length,
                     const std::vector<Task>& tasks) {
    struct Edge {
        size_t level;
        size_t stretch;
        uint32_t from;  // in grid steps
        uint32_t to;
    };
    const uint32_t steps = StretchCount(length, 1);
    std::vector<Edge> edges;
    for (size_t i = lowest; i < levels; ++i) {
        for (size_t k = 0; k < (*slots)[i].size(); ++k) {
            const uint32_t from = static_cast<uint32_t>(k) * kDyadicSizes[i];
            edges.push_back({i, k, from, std::min(from + kDyadicSizes[i], steps)});
        }
    }
    if (!(*slots)[kWholeLevel].empty()) edges.push_back({kWholeLevel, 0, 0, steps});
    if (!(*slots)[kCutLevel].empty()) edges.push_back({kCutLevel, 0, 0, steps});
    for (const Task& task : tasks) {
        if (task.level != kRunLevel && task.level != kRunCutLevel) continue;
        const uint32_t end = task.begin + (task.cut ? task.span : task.size);
        const Edge edge{task.level, task.stretch, task.begin / kGrid, end == length ? steps : end / kGrid};
        if (edges.back().level != task.level || edges.back().stretch != task.stretch) edges.push_back(edge);
    }
    std::vector<uint64_t> cost(steps + 1, UINT64_MAX);
    std::vector<size_t> pick(steps + 1, 0);
    cost[0] = 0;
    for (uint32_t at = 0; at < steps; ++at) {
        if (cost[at] == UINT64_MAX) continue;
        for (size_t e = 0; e < edges.size(); ++e) {
            const Edge& edge = edges[e];
            const Choice& slot = (*slots)[edge.level][edge.stretch];
            if (edge.from != at || slot.records.empty()) continue;
            if (cost[at] + slot.size < cost[edge.to]) {
                cost[edge.to] = cost[at] + slot.size;
                pick[edge.to] = e;
            }
        }
    }
    std::vector<size_t> chosen;
    for (uint32_t at = steps; at > 0; at = edges[pick[at]].from) chosen.push_back(pick[at]);
    Choice result;
    for (size_t c = chosen.size(); c-- > 0;) {
        const Edge& edge = edges[chosen[c]];
        Take(&result, std::move((*slots)[edge.level][edge.stretch]));
    }
    return result;
}

bool PlanSearch(const LevelPlan& plan, const uint8_t* segment, uint32_t length, Choice* result) {
    // slots[i][k]: the smallest records of stretch k at dyadic size i, over the settings.
    Slots slots(kRunCutLevel + 1);
    size_t order = 0;
    // The default's blocks first: they tell which further settings to try.
    const uint32_t unit = kDyadicSizes[kDefaultSize];
    std::vector<Task> first;
    AddStretchTasks(length, unit, kDefaultSize, kPlain, &order, &first, &slots);
    const size_t units = first.size();
    AddStretchTasks(length, unit, kDefaultSize, kAnalysed, &order, &first, &slots);
    if (!RunTasks(segment, length, &first, &slots)) return false;
    bool sawX86 = false;
    bool sawDelta = false;
    bool sawRunLength = false;
    bool sawTrigram = false;
    bool sawTextWithout = false;
    uint64_t plainSize = 0;
    uint64_t analysedSize = 0;
    for (size_t t = 0; t < first.size(); ++t) {
        const Task& task = first[t];
        (t < units ? plainSize : analysedSize) += task.outSize;
        if ((task.flags & kFlagStored) != 0) continue;
        const int kind = (task.flags >> kFlagDataKindShift) & 7;
        if (kind == 4) sawX86 = true;
        const int mode = (task.flags >> kFlagDeltaModeShift) & 7;
        if (mode >= 1 && mode <= 5) sawDelta = true;
        if ((task.flags & kFlagRunLength) != 0 && mode != 6) sawRunLength = true;
        if (kind == 1) ((task.flags & kFlagTrigram) != 0 ? sawTrigram : sawTextWithout) = true;
    }

    std::vector<Setting> settings{kPlain, kAnalysed};
    if (plan.extraSettings && sawX86) settings.push_back(kX86);
    if (plan.extraSettings && sawDelta) settings.push_back(kAnalysedNoDelta);
    if (plan.variants) {
        // Runs are cheap for the sort, and the run-length filter's counts
        // can cost more than they save.
        if (sawRunLength) {
            Setting s = analysedSize < plainSize ? kAnalysed : kPlain;
            s.runLength = 0;
            settings.push_back(s);
        }
        // The trigram codes help some texts and not others.
        if (sawTrigram) settings.push_back(Setting{0, 1, 1, -1, 0});
        if (sawTextWithout) settings.push_back(Setting{0, 1, 1, -1, 1});
        // Samples the detector misses (its limits are fixed).
        for (int32_t mode : DeltaModesWorthTrying(segment, length)) {
            settings.push_back(Setting{0, 0, 1, -1, -1, mode});
            if (sawRunLength) settings.push_back(Setting{0, 0, 1, 0, -1, mode});
        }
    }

    // The further settings at the default's size, every setting at half of
    // it, and the plans cut where the content changes.
    std::vector<Task> tasks;
    for (size_t s = 2; s < settings.size(); ++s)
        AddStretchTasks(length, unit, kDefaultSize, settings[s], &order, &tasks, &slots);
    const size_t lowest = plan.halfBlocks ? 0 : kDefaultSize;
    if (plan.halfBlocks) {
        for (const Setting& setting : settings)
            AddStretchTasks(length, kDyadicSizes[0], 0, setting, &order, &tasks, &slots);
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
    if (!cuts.empty()) slots[kCutLevel].resize(1);
    for (const CutPlan& c : cuts) {
        Task task;
        task.setting = Setting{c.kind, kCut.option, kCut.delta};
        task.size = c.units * kUnit;
        task.cut = true;
        task.sticky = c.sticky;
        task.level = kCutLevel;
        task.out.order = order++;
        tasks.push_back(std::move(task));
    }
    if (!RunTasks(segment, length, &tasks, &slots)) return false;

    // The larger sizes with the settings that came near the best of some
    // 1 MiB stretch: one that loses clearly there does not win on more bytes
    // of the same kind.
    std::vector<Setting> carried = settings;
    std::vector<size_t> winner(units);
    if (plan.variants) {
        std::vector<uint64_t> size(settings.size() * units);
        std::vector<uint16_t> flags(settings.size() * units);
        for (size_t t = 0; t < first.size(); ++t) {
            size[t] = first[t].outSize;
            flags[t] = first[t].flags;
        }
        for (size_t t = 0; t < (settings.size() - 2) * units; ++t) {
            size[2 * units + t] = tasks[t].outSize;
            flags[2 * units + t] = tasks[t].flags;
        }
        carried.clear();
        for (size_t k = 0; k < units; ++k) {
            size_t best = 0;
            for (size_t r = 1; r < settings.size(); ++r)
                if (size[r * units + k] < size[best * units + k]) best = r;
            // The setting and what the encoder made of the block with it.
            const uint16_t f = flags[best * units + k];
            winner[k] = (f & kFlagStored) != 0 ? 1u << 16 : best << 8 | (f >> kFlagDataKindShift & 0x3F);
        }
        for (size_t s = 0; s < settings.size(); ++s) {
            bool near = false;
            for (size_t k = 0; k < units && !near; ++k) {
                uint64_t best = UINT64_MAX;
                for (size_t r = 0; r < settings.size(); ++r) best = std::min(best, size[r * units + k]);
                near = size[s * units + k] * 1000 <= best * 1003;
            }
            if (near) carried.push_back(settings[s]);
        }
    }
    std::vector<Task> larger;
    // Larger sizes, up to the first that holds the whole segment in one block.
    size_t levels = kDefaultSize + 1;
    for (size_t i = levels; i < 5 && kDyadicSizes[i] <= plan.maxGrid; ++i) {
        if (length <= kDyadicSizes[i - 1] * kGrid) break;  // the smaller size already was one block
        for (const Setting& setting : carried)
            AddStretchTasks(length, kDyadicSizes[i], i, setting, &order, &larger, &slots);
        levels = i + 1;
    }
    // One block for the whole segment, when that is larger than any tried so far.
    const bool whole = plan.maxGrid >= kSegmentGrid && length > kDyadicSizes[levels - 1] * kGrid;
    if (whole) {
        for (const Setting& setting : carried)
            AddStretchTasks(length, kSegmentGrid, kWholeLevel, setting, &order, &larger, &slots);
    }
    // Blocks that begin and end where the best setting of the 1 MiB
    // stretches changes, that is where the kind of content does: the dyadic
    // sizes cut a file of code and then resources in the wrong places.
    if (plan.variants) {
        std::vector<uint32_t> changes{0};
        for (size_t k = 1; k < units; ++k)
            if (winner[k] != winner[k - 1]) changes.push_back(static_cast<uint32_t>(k) * kUnit);
        changes.push_back(length);
        uint64_t bytes = 0;
        size_t count = 0;
        if (changes.size() > 2) {
            // Unions of one to three neighbouring runs that no dyadic size
            // tried, the shorter first, up to twice the segment's bytes per
            // setting.
            for (size_t span = 1; span <= 3; ++span) {
                for (size_t i = 0; i + span < changes.size(); ++i) {
                    const uint32_t begin = changes[i];
                    const uint32_t end = changes[i + span];
                    bool tried = begin == 0 && end == length;
                    for (size_t l = lowest; l < levels && !tried; ++l) {
                        const uint32_t u = kDyadicSizes[l] * kGrid;
                        tried = begin % u == 0 && (end - begin == u || (end == length && end - begin < u));
                    }
                    if (tried || bytes + (end - begin) > 2ull * length) continue;
                    bytes += end - begin;
                    slots[kRunLevel].resize(count + 1);
                    for (const Setting& setting : carried) {
                        Task task;
                        task.setting = setting;
                        task.begin = begin;
                        task.size = end - begin;
                        task.level = kRunLevel;
                        task.stretch = count;
                        task.out.order = order++;
                        larger.push_back(std::move(task));
                    }
                    ++count;
                }
            }
            // Each run also in blocks cut where the content changes, as the
            // whole segment is.
            slots[kRunCutLevel].resize(changes.size() - 1);
            for (size_t i = 0; i + 1 < changes.size(); ++i) {
                for (const CutPlan& c : cuts) {
                    Task task;
                    task.setting = Setting{c.kind, kCut.option, kCut.delta};
                    task.begin = changes[i];
                    task.span = changes[i + 1] - changes[i];
                    task.size = c.units * kUnit;
                    task.cut = true;
                    task.sticky = c.sticky;
                    task.level = kRunCutLevel;
                    task.stretch = i;
                    task.out.order = order++;
                    larger.push_back(std::move(task));
                }
            }
        }
    }
    if (!RunTasks(segment, length, &larger, &slots)) return false;
    if (plan.variants) {
        *result = BestPartition(&slots, lowest, levels, length, larger);
        return true;
    }

    // From the small stretches up: a stretch keeps its own block or its halves.
    for (size_t i = lowest + 1; i < levels; ++i) {
        std::vector<Choice>& halves = slots[i - 1];
        for (size_t k = 0; k < slots[i].size(); ++k) {
            uint64_t split = 0;
            for (size_t h = 2 * k; h < 2 * k + 2 && h < halves.size(); ++h) split += halves[h].size;
            if (split < slots[i][k].size) {
                Choice merged;
                for (size_t h = 2 * k; h < 2 * k + 2 && h < halves.size(); ++h)
                    Take(&merged, std::move(halves[h]));
                slots[i][k] = std::move(merged);
            }
        }
    }
    Choice tree;
    for (Choice& stretch : slots[levels - 1]) Take(&tree, std::move(stretch));
    if (whole && slots[kWholeLevel][0].size < tree.size) tree = std::move(slots[kWholeLevel][0]);
    if (!cuts.empty() && slots[kCutLevel][0].size < tree.size) tree = std::move(slots[kCutLevel][0]);
    *result = std::move(tree);
    return true;
}

int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

bool WriteRecords(const Choice& choice, const uint8_t* segment) {
    FILE* output = CurrentArchive->output;
    Bytes stored;
    for (const Piece& piece : choice.records) {
        const Bytes* record = &piece.bytes;
        if (piece.stored) {
            stored.clear();
            AppendStoredRecord(segment + piece.begin, piece.length, &stored);
            record = &stored;
        }
        errno = 0;
        if (RuntimeWrite(record->data(), record->size(), output) != record->size() ||
            RuntimeHasError(output)) {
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
            AppendStoredRecord(segment.data(), length, &(choice.records.emplace_back().bytes));
            choice.size = choice.records.back().bytes.size();
        } else {
            const bool ok = PlanSearch(plan, segment.data(), length, &choice);
            if (!ok) {
                if (ArchiveError == 0) ArchiveError = kOutOfMemory;
                return false;
            }
        }
        if (!WriteRecords(choice, segment.data())) return false;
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
