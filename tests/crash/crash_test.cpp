// Crashes and concurrent use: the archive operations killed at many fixed
// points (the runtime layer's hook ends the process at the Nth call of one
// kind), the file states a kill or a power loss can leave rebuilt from a
// recording of an operation's writes, and two processes on one archive.
// After each, every entry that was sound before must extract byte-identical
// and no name may be listed twice.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/qvt.h"
#include "archive/errors.h"
#include "platform/durable.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"
#include "unit/archive_fixture.h"

using namespace fixture;

namespace {

struct Source {
    std::string name;
    Bytes content;
};

// Text-like bytes that the codec compresses (coded blocks) besides the
// varied pattern bytes (stored or coded).
Bytes TextLike(size_t length, uint32_t seed) {
    static const char* words[] = {"archive ", "block ", "record ", "header ", "sync ", "lock ", "entry\n"};
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < length) {
        const char* w = words[random() % 7];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(length);
    return out;
}

// Under the sanitizers every run is several times slower: smaller entries,
// the same kinds of blocks and the same number of kill points.
#ifdef QVT_CRASH_QUICK
constexpr size_t kScale = 16;
constexpr int kRounds = 2;
#else
constexpr size_t kScale = 1;
constexpr int kRounds = 4;
#endif

std::vector<Source> Sources() {
    return {{"one", TextLike(300000 / kScale, 1)},
            {"two", Pattern(70000 / kScale, 2)},
            {"three", TextLike(1300000 / kScale, 3)},
            {"four", Pattern(20, 4)},
            {"five", TextLike(90000 / kScale, 5)}};
}

std::vector<std::string> ListedNames(const std::string& archive, int32_t* status) {
    char* text = nullptr;
    *status = QVT_ListFile(archive.c_str(), &text);
    std::vector<std::string> names;
    if (text == nullptr) return names;
    std::string s = text;
    std::free(text);
    for (size_t at = s.find("<FN>"); at != std::string::npos; at = s.find("<FN>", at + 1))
        names.push_back(s.substr(at + 4, s.find("</FN>", at) - at - 4));
    return names;
}

void AddSource(const TempDir& dir, const std::string& archive, const Source& source) {
    const std::string path = dir.Join("src_" + source.name);
    WriteFileBytes(path, source.content);
    QvtAddResult result{};
    ASSERT_EQ(QVT_AddFile(archive.c_str(), path.c_str(), source.name.c_str(), "", &result, nullptr), 0);
}

// What an archive must hold after a crash: `required` entries, each listed
// once with its bytes, and `optional` ones (the entry an add or delete was
// working on) either absent or whole. Nothing else may be listed. With
// repairFirst (a state a repair was working on), it is repaired again first.
void ExpectSound(const TempDir& dir, const std::string& archive, const std::vector<Source>& required,
                 const std::vector<Source>& optional, bool repairFirst, const std::string& trace) {
    SCOPED_TRACE(trace);
    if (repairFirst) {
        QvtCheckResult result{};
        EXPECT_EQ(QVT_CheckArchiveFile(archive.c_str(), 1, 0, "", &result), 0);
    }
    int32_t status = -99;
    std::vector<std::string> names = ListedNames(archive, &status);
    ASSERT_EQ(status, 0);
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "a name is listed twice";
    std::map<std::string, const Source*> allowed;
    for (const Source& s : required) allowed[s.name] = &s;
    for (const Source& s : optional) allowed[s.name] = &s;
    for (const std::string& name : names)
        EXPECT_TRUE(allowed.count(name) == 1) << "unexpected entry " << name;
    const std::string out = dir.Join("extracted");
    for (const auto& [name, source] : allowed) {
        const bool isRequired =
            std::any_of(required.begin(), required.end(), [&](const Source& s) { return s.name == name; });
        if (!isRequired && unique.count(name) == 0) continue;
        EXPECT_EQ(unique.count(name), 1u) << "lost entry " << name;
        std::remove(out.c_str());
        EXPECT_EQ(QVT_ExtractFile(archive.c_str(), name.c_str(), out.c_str(), ""), 0) << name;
        EXPECT_TRUE(ReadFileBytes(out) == source->content) << "wrong bytes for " << name;
    }
}

enum class Op { kAdd, kDelete, kCompact, kRepair };

const char* OpName(Op op) {
    switch (op) {
        case Op::kAdd:
            return "add";
        case Op::kDelete:
            return "delete";
        case Op::kCompact:
            return "compact";
        case Op::kRepair:
            return "repair";
    }
    return "";
}

// One scenario: the archive before, the operation and what it must keep.
struct Scenario {
    Bytes before;
    std::vector<Source> required;
    std::vector<Source> optional;
    Source added;  // for the add
};

// Builds the archive in dir for op. Compaction and delete get an early entry
// deleted, so data moves; the repair gets 20 bytes of junk after the first
// record (shorter than a placeholder: the repair removes them by rewriting
// the rest of the file).
Scenario MakeScenario(const TempDir& dir, const std::string& archive, Op op) {
    std::vector<Source> sources = Sources();
    Scenario s;
    if (op == Op::kRepair) {
        AddSource(dir, archive, sources[0]);
        const size_t firstEnd = ReadFileBytes(archive).size();
        for (size_t i = 1; i < sources.size(); ++i) AddSource(dir, archive, sources[i]);
        Bytes bytes = ReadFileBytes(archive);
        Bytes junk = Pattern(20, 99);
        bytes.insert(bytes.begin() + static_cast<long>(firstEnd), junk.begin(), junk.end());
        WriteFileBytes(archive, bytes);
        s.required = sources;
    } else {
        for (size_t i = 0; i + 1 < sources.size(); ++i) AddSource(dir, archive, sources[i]);
        if (op == Op::kCompact) {
            EXPECT_EQ(QVT_DeleteFile(archive.c_str(), "one"), 0);
            s.required.assign(sources.begin() + 1, sources.end() - 1);
        } else if (op == Op::kDelete) {
            s.required.assign(sources.begin() + 1, sources.end() - 1);
            s.optional = {sources[0]};
        } else {
            s.required.assign(sources.begin(), sources.end() - 1);
            s.added = sources.back();
            s.optional = {s.added};
            WriteFileBytes(dir.Join("src_" + s.added.name), s.added.content);
        }
    }
    s.before = ReadFileBytes(archive);
    return s;
}

int32_t RunOp(const TempDir& dir, const std::string& archive, Op op, const Scenario& s) {
    switch (op) {
        case Op::kAdd: {
            QvtAddResult result{};
            const std::string path = dir.Join("src_" + s.added.name);
            return QVT_AddFile(archive.c_str(), path.c_str(), s.added.name.c_str(), "", &result, nullptr);
        }
        case Op::kDelete:
            return QVT_DeleteFile(archive.c_str(), "one");
        case Op::kCompact:
            return QVT_CompressArchive(archive.c_str());
        case Op::kRepair: {
            QvtCheckResult result{};
            return QVT_CheckArchiveFile(archive.c_str(), 1, 0, "", &result);
        }
    }
    return -99;
}

// One undisturbed run of op, counting the runtime calls of each kind it makes.
void CountCalls(const TempDir& dir, const std::string& archive, Op op, const Scenario& s,
                uint32_t (&calls)[kFaultKindCount]) {
    RuntimeDisarmFaults();
    ASSERT_EQ(RunOp(dir, archive, op, s), 0);
    for (int k = 0; k < kFaultKindCount; ++k) calls[k] = RuntimeFaultCalls(static_cast<RuntimeFaultKind>(k));
}

// Runs op on the archive as it was before, in a child that the runtime layer
// kills at its nth call of `kind`. True when the kill came.
bool RunKilledAt(const TempDir& dir, const std::string& archive, Op op, const Scenario& s,
                 RuntimeFaultKind kind, uint32_t n) {
    WriteFileBytes(archive, s.before);
    std::remove((archive + ".compact-tmp").c_str());
    std::remove((archive + ".repair-tmp").c_str());
    pid_t child = fork();
    if (child == 0) {
        RuntimeDisarmFaults();
        RuntimeArmKill(kind, n);
        _exit(RunOp(dir, archive, op, s) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "cannot run the operation in a child";
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Kill points: every call of the kinds that change files, and evenly spread
// calls of the others, at least `wanted` in all.
std::vector<std::pair<RuntimeFaultKind, uint32_t>> KillPoints(const uint32_t (&calls)[kFaultKindCount],
                                                              size_t wanted) {
    std::vector<std::pair<RuntimeFaultKind, uint32_t>> points;
    for (RuntimeFaultKind kind :
         {kFaultWrite, kFaultTruncate, kFaultSync, kFaultRename, kFaultFlush, kFaultClose})
        for (uint32_t n = 1; n <= calls[kind]; ++n) points.push_back({kind, n});
    const RuntimeFaultKind others[] = {kFaultSeek, kFaultRead, kFaultTell};
    for (RuntimeFaultKind kind : others) {
        const size_t share = wanted > points.size() ? (wanted - points.size()) / 2 + 1 : 4;
        const uint32_t total = calls[kind];
        for (size_t i = 0; i < share && total > 0; ++i)
            points.push_back({kind, static_cast<uint32_t>(1 + (i * total) / share)});
    }
    return points;
}

class KillTest : public testing::TestWithParam<Op> {};

TEST_P(KillTest, EverySoundEntrySurvivesAKillAtAnyPoint) {
    const Op op = GetParam();
    TempDir dir;
    const std::string archive = dir.Join("k.qv");
    Scenario s = MakeScenario(dir, archive, op);
    uint32_t calls[kFaultKindCount];
    ASSERT_NO_FATAL_FAILURE(CountCalls(dir, archive, op, s, calls));
    const auto points = KillPoints(calls, 60);
    ASSERT_GE(points.size(), 50u);
    int killed = 0;
    for (const auto& [kind, n] : points) {
        if (RunKilledAt(dir, archive, op, s, kind, n)) ++killed;
        const std::string trace = std::string(OpName(op)) + " killed at call " + std::to_string(n) +
                                  " of kind " + std::to_string(kind);
        // The standard: nothing lost without a repair. A killed repair is run again.
        ExpectSound(dir, archive, s.required, s.optional, op == Op::kRepair, trace);
        if (HasFailure()) return;
    }
    EXPECT_GE(killed, 50);
}

INSTANTIATE_TEST_SUITE_P(Ops, KillTest, testing::Values(Op::kAdd, Op::kDelete, Op::kCompact, Op::kRepair),
                         [](const testing::TestParamInfo<Op>& info) {
                             return std::string(OpName(info.param));
                         });

// A kill of the add right after its first writes, then a repair: the half
// record (its first header claims the whole size, no blocks yet) is damage,
// never an entry that extracts to nothing.
TEST(KillTest, AddCutShortThenRepairNeverListsAHalfRecord) {
    TempDir dir;
    const std::string archive = dir.Join("h.qv");
    Scenario s = MakeScenario(dir, archive, Op::kAdd);
    s.added = {"big", Pattern(2000000 / kScale, 8)};  // incompressible: its blocks reach the file at once
    WriteFileBytes(dir.Join("src_big"), s.added.content);
    int halfRecords = 0;
    for (uint32_t n : {2u, 3u, 4u}) {
        WriteFileBytes(archive, s.before);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RuntimeArmKill(kFaultWrite, n + 1);  // killed right after the nth write
            _exit(RunOp(dir, archive, Op::kAdd, s) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        // The half record's header is in the file: its fileSize field holds the whole size.
        const Bytes cut = ReadFileBytes(archive);
        if (cut.size() > s.before.size() + 48) ++halfRecords;
        ExpectSound(dir, archive, s.required, {}, true, "after write " + std::to_string(n));
    }
    EXPECT_GT(halfRecords, 0) << "no kill left a half record to repair";
}

// --- scratch files a killed rewrite leaves ---------------------------------

std::string ScratchOf(const std::string& archive, Op op) {
    return archive + (op == Op::kCompact ? ".compact-tmp" : ".repair-tmp");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class ScratchTest : public testing::TestWithParam<Op> {};

// Whatever a kill leaves under the scratch name is either the whole new
// archive or no archive at all: a list, an extract or a repair of it must not
// take a half copy for an archive with entries missing.
TEST_P(ScratchTest, AScratchFileLeftByAKillIsNeverTakenForAnArchive) {
    const Op op = GetParam();
    TempDir dir;
    const std::string archive = dir.Join("s.qv");
    Scenario s = MakeScenario(dir, archive, op);
    uint32_t calls[kFaultKindCount];
    ASSERT_NO_FATAL_FAILURE(CountCalls(dir, archive, op, s, calls));
    const uint32_t writes = calls[kFaultWrite];
    const std::string probe = dir.Join("probe.qv");
    int partial = 0;
    int whole = 0;
    for (uint32_t n = 1; n <= writes + 1; ++n) {
        RunKilledAt(dir, archive, op, s, kFaultWrite, n);
        const std::string trace = std::string(OpName(op)) + " killed at write " + std::to_string(n);
        const bool leftBehind = Exists(ScratchOf(archive, op));
        const Bytes left = leftBehind ? ReadFileBytes(ScratchOf(archive, op)) : Bytes();
        ExpectSound(dir, archive, s.required, {}, op == Op::kRepair, trace);
        if (!leftBehind) continue;
        WriteFileBytes(probe, left);
        if (left.size() >= 2 && left[0] == 'Q' && left[1] == 'V') {
            ++whole;
            ExpectSound(dir, probe, s.required, {}, false, trace + ", scratch with a header");
        } else {
            ++partial;
            SCOPED_TRACE(trace);
            char* text = nullptr;
            EXPECT_NE(QVT_ListFile(probe.c_str(), &text), 0);
            std::free(text);
            QvtCheckResult result{};
            EXPECT_NE(QVT_CheckArchiveFile(probe.c_str(), 1, 0, "", &result), 0);
            EXPECT_TRUE(ReadFileBytes(probe) == left) << "a repair changed a scratch file";
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(partial, 0) << "no kill left a half-written scratch file";
}

// The next writer of the archive removes a scratch file a kill left; readers,
// and a writer that cannot have the lock, leave it alone.
TEST_P(ScratchTest, TheNextWriterRemovesAStaleScratchFile) {
    const Op op = GetParam();
    TempDir dir;
    const std::string archive = dir.Join("n.qv");
    Scenario s = MakeScenario(dir, archive, op);
    uint32_t calls[kFaultKindCount];
    ASSERT_NO_FATAL_FAILURE(CountCalls(dir, archive, op, s, calls));
    const uint32_t writes = calls[kFaultWrite];
    const Bytes sound = ReadFileBytes(archive);
    RunKilledAt(dir, archive, op, s, kFaultWrite, writes / 2 + 1);
    ASSERT_TRUE(Exists(ScratchOf(archive, op))) << "the kill left no scratch file";
    const Bytes stale = ReadFileBytes(ScratchOf(archive, op));
    WriteFileBytes(dir.Join("src_new"), Pattern(3000, 11));
    const std::string out = dir.Join("out");
    struct Case {
        const char* what;
        bool removes;
        std::function<int32_t()> run;
    } cases[] = {
        {"list", false,
         [&] {
             char* text = nullptr;
             const int32_t status = QVT_ListFile(archive.c_str(), &text);
             std::free(text);
             return status;
         }},
        {"extract", false, [&] { return QVT_ExtractFile(archive.c_str(), "two", out.c_str(), ""); }},
        {"check", false,
         [&] {
             QvtCheckResult result{};
             return QVT_CheckArchiveFile(archive.c_str(), 0, 0, "", &result);
         }},
        {"add", true,
         [&] {
             QvtAddResult result{};
             return QVT_AddFile(archive.c_str(), dir.Join("src_new").c_str(), "new", "", &result, nullptr);
         }},
        {"delete", true, [&] { return QVT_DeleteFile(archive.c_str(), "two"); }},
        {"compact", true, [&] { return QVT_CompressArchive(archive.c_str()); }},
        {"repair", true,
         [&] {
             QvtCheckResult result{};
             return QVT_CheckArchiveFile(archive.c_str(), 1, 0, "", &result);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(archive, sound);
        WriteFileBytes(ScratchOf(archive, op), stale);
        std::remove(out.c_str());
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(Exists(ScratchOf(archive, op)), !c.removes);
        if (!c.removes) {
            EXPECT_TRUE(ReadFileBytes(ScratchOf(archive, op)) == stale);
        }
    }
    // While another process holds the archive's lock, a scratch file may be
    // in the making: a writer that gets no lock touches nothing.
    WriteFileBytes(archive, sound);
    WriteFileBytes(ScratchOf(archive, op), stale);
    int held = open(archive.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RuntimeSetLockWait(100);
    EXPECT_EQ(QVT_DeleteFile(archive.c_str(), "two"), kArchiveInUse);
    RuntimeSetLockWait(10000);
    close(held);
    EXPECT_TRUE(Exists(ScratchOf(archive, op)) && ReadFileBytes(ScratchOf(archive, op)) == stale);
}

// A link, a directory or a file someone put under the scratch name: the
// rewrite never writes through it, never renames it over the archive, and
// the archive keeps its permission bits.
TEST_P(ScratchTest, WhatStandsUnderTheScratchNameNeverReachesTheArchive) {
    const Op op = GetParam();
    TempDir dir;
    const std::string archive = dir.Join("t.qv");
    Scenario s = MakeScenario(dir, archive, op);
    const std::string scratch = ScratchOf(archive, op);
    const std::string victim = dir.Join("victim");
    const Bytes victimBytes = Pattern(500, 3);
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool succeeds;
    } cases[] = {
        {"link to a file", [&] { ASSERT_EQ(symlink(victim.c_str(), scratch.c_str()), 0); }, true},
        {"dangling link", [&] { ASSERT_EQ(symlink(dir.Join("nowhere").c_str(), scratch.c_str()), 0); }, true},
        {"file", [&] { WriteFileBytes(scratch, victimBytes); }, true},
        {"directory", [&] { ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(archive, s.before);
        ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
        WriteFileBytes(victim, victimBytes);
        c.plant();
        const int32_t status = RunOp(dir, archive, op, s);
        struct stat st {};
        ASSERT_EQ(lstat(archive.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_TRUE(ReadFileBytes(victim) == victimBytes);
        EXPECT_FALSE(Exists(dir.Join("nowhere")));
        if (c.succeeds) {
            EXPECT_EQ(status, 0);
            EXPECT_FALSE(Exists(scratch));
            ExpectSound(dir, archive, s.required, {}, false, c.what);
        } else {
            EXPECT_EQ(status, kOpenWriteFailed);
            EXPECT_TRUE(ReadFileBytes(archive) == s.before);
            rmdir(scratch.c_str());
        }
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, ScratchTest, testing::Values(Op::kCompact, Op::kRepair),
                         [](const testing::TestParamInfo<Op>& info) {
                             return std::string(OpName(info.param));
                         });

// --- states rebuilt from a recording ---------------------------------------

struct Event {
    RuntimeEventKind kind;
    std::string path;
    std::string other;
    int64_t offset;
    Bytes data;
};
std::vector<Event>* recording;

void RecordEvent(const RuntimeEvent& e) {
    Event event{
        e.kind, e.path != nullptr ? e.path : "", e.otherPath != nullptr ? e.otherPath : "", e.offset, {}};
    if (e.kind == kEventWrite)
        event.data.assign(static_cast<const uint8_t*>(e.data), static_cast<const uint8_t*>(e.data) + e.size);
    if (e.kind == kEventOpen && e.size == 1) event.kind = kEventTruncate;  // opened for writing from scratch
    recording->push_back(event);
}

void Apply(std::map<std::string, Bytes>& files, const Event& e) {
    switch (e.kind) {
        case kEventWrite: {
            Bytes& f = files[e.path];
            if (f.size() < static_cast<size_t>(e.offset) + e.data.size()) f.resize(e.offset + e.data.size());
            std::copy(e.data.begin(), e.data.end(), f.begin() + e.offset);
            break;
        }
        case kEventTruncate:
            files[e.path].resize(static_cast<size_t>(e.offset));
            break;
        case kEventRename:
            files[e.other] = files[e.path];
            files.erase(e.path);
            break;
        case kEventRemove:
            files.erase(e.path);
            break;
        default:
            break;
    }
}

// The archive a crash after the first `prefix` events leaves. keep decides,
// for each write or truncation not yet synced, whether it reached the disk
// (always true for a process kill; a power loss may drop any of them).
// Renames are durable when made (the directory is synced with them), and a
// rename carries the file's durable state with it.
Bytes CrashState(const std::map<std::string, Bytes>& initial, const std::vector<Event>& events, size_t prefix,
                 const std::string& archive, const std::function<bool(size_t)>& keep) {
    std::map<std::string, Bytes> durable = initial;
    std::map<std::string, std::vector<size_t>> pending;  // per path: unsynced events
    for (size_t i = 0; i < prefix; ++i) {
        const Event& e = events[i];
        if (e.kind == kEventWrite || e.kind == kEventTruncate) {
            pending[e.path].push_back(i);
        } else if (e.kind == kEventSync) {
            for (size_t j : pending[e.path]) Apply(durable, events[j]);
            pending[e.path].clear();
        } else if (e.kind == kEventRename) {
            // Unsynced changes of the renamed file go with it (or are lost).
            for (size_t j : pending[e.path])
                if (keep(j)) Apply(durable, events[j]);
            pending[e.path].clear();
            Apply(durable, e);
        } else if (e.kind == kEventRemove) {
            pending[e.path].clear();
            Apply(durable, e);
        }
    }
    for (auto& [path, list] : pending)
        for (size_t j : list)
            if (keep(j)) Apply(durable, events[j]);
    auto found = durable.find(archive);
    return found == durable.end() ? Bytes() : found->second;
}

class CrashStateTest : public testing::TestWithParam<Op> {};

TEST_P(CrashStateTest, EveryKillAndPowerLossStateKeepsTheSoundEntries) {
    const Op op = GetParam();
    TempDir dir;
    const std::string archive = dir.Join("r.qv");
    Scenario s = MakeScenario(dir, archive, op);
    std::vector<Event> events;
    recording = &events;
    RuntimeSetRecorder(RecordEvent);
    const int32_t status = RunOp(dir, archive, op, s);
    RuntimeSetRecorder(nullptr);
    ASSERT_EQ(status, 0);
    size_t syncs = 0;
    for (const Event& e : events) syncs += e.kind == kEventSync ? 1 : 0;
    EXPECT_GE(syncs, 1u) << "the operation never syncs";
    const std::map<std::string, Bytes> initial = {{archive, s.before}};
    const std::string probe = dir.Join("state.qv");
    std::mt19937 random(7);
    int states = 0;
    for (size_t prefix = 0; prefix <= events.size(); ++prefix) {
        // A process kill keeps everything; a power loss drops all unsynced
        // writes, the later half of them, or a random choice.
        const size_t cut = prefix / 2;
        std::vector<std::pair<std::string, std::function<bool(size_t)>>> models = {
            {"kill", [](size_t) { return true; }},
            {"power loss, unsynced lost", [](size_t) { return false; }},
            {"power loss, early unsynced kept", [cut](size_t j) { return j < cut; }},
        };
        std::vector<bool> coin(events.size());
        for (size_t j = 0; j < coin.size(); ++j) coin[j] = (random() & 1) != 0;
        models.push_back({"power loss, random unsynced kept", [&coin](size_t j) { return coin[j]; }});
        for (const auto& [model, keep] : models) {
            Bytes state = CrashState(initial, events, prefix, archive, keep);
            WriteFileBytes(probe, state);
            ++states;
            ExpectSound(dir, probe, s.required, s.optional, op == Op::kRepair,
                        std::string(OpName(op)) + ": " + model + " after event " + std::to_string(prefix) +
                            " of " + std::to_string(events.size()));
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(states, 8);
}

INSTANTIATE_TEST_SUITE_P(Ops, CrashStateTest,
                         testing::Values(Op::kAdd, Op::kDelete, Op::kCompact, Op::kRepair),
                         [](const testing::TestParamInfo<Op>& info) {
                             return std::string(OpName(info.param));
                         });

// --- concurrent use ----------------------------------------------------------

// Starts a child running body when the parent writes to the pipe; returns
// its pid. The child exits with body's result.
pid_t StartChild(int (*body)(const std::string&, const std::string&), const std::string& a,
                 const std::string& b, int go[2]) {
    pid_t child = fork();
    if (child == 0) {
        char c;
        close(go[1]);
        if (read(go[0], &c, 1) != 1) _exit(99);
        _exit(body(a, b) & 0xFF);
    }
    return child;
}

int AddBody(const std::string& archive, const std::string& name) {
    QvtAddResult result{};
    const std::string source = archive + ".src_" + name;
    return -QVT_AddFile(archive.c_str(), source.c_str(), name.c_str(), "", &result, nullptr);
}

int ExitCode(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConcurrencyTest, TwoWritersBothLandOrOneIsToldTheArchiveIsInUse) {
    TempDir dir;
    const std::string archive = dir.Join("c.qv");
    std::vector<Source> sources = Sources();
    AddSource(dir, archive, sources[3]);
    for (int round = 0; round < kRounds + 1; ++round) {
        const std::string a = "a" + std::to_string(round);
        const std::string b = "b" + std::to_string(round);
        WriteFileBytes(archive + ".src_" + a, sources[2].content);
        WriteFileBytes(archive + ".src_" + b, sources[0].content);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t first = StartChild(AddBody, archive, a, go);
        pid_t second = StartChild(AddBody, archive, b, go);
        close(go[0]);
        ASSERT_EQ(write(go[1], "xx", 2), 2);
        close(go[1]);
        const int firstCode = ExitCode(first);
        const int secondCode = ExitCode(second);
        // Either both waited their turn (the wait is 10 s) or one was refused clearly.
        for (int code : {firstCode, secondCode}) EXPECT_TRUE(code == 0 || code == -kArchiveInUse) << code;
        std::vector<Source> landed = {sources[3]};
        if (firstCode == 0) landed.push_back({a, sources[2].content});
        if (secondCode == 0) landed.push_back({b, sources[0].content});
        // Entries of earlier rounds are there too.
        int32_t status = -99;
        std::vector<std::string> names = ListedNames(archive, &status);
        ASSERT_EQ(status, 0);
        for (const Source& s : landed) EXPECT_EQ(std::count(names.begin(), names.end(), s.name), 1) << s.name;
        ExpectSound(dir, archive, landed, {}, false, "round " + std::to_string(round));
        if (HasFailure()) return;
        // Keep later rounds comparable: only this round's entries go.
        QVT_DeleteFile(archive.c_str(), a.c_str());
        QVT_DeleteFile(archive.c_str(), b.c_str());
    }
}

TEST(ConcurrencyTest, AWriterFindingTheLockHeldGetsTheInUseErrorAndChangesNothing) {
    TempDir dir;
    const std::string archive = dir.Join("l.qv");
    std::vector<Source> sources = Sources();
    AddSource(dir, archive, sources[1]);
    AddSource(dir, archive, sources[3]);
    ASSERT_EQ(QVT_DeleteFile(archive.c_str(), sources[3].name.c_str()), 0);
    const Bytes before = ReadFileBytes(archive);
    WriteFileBytes(dir.Join("src_new"), sources[0].content);
    // Another process's lock, as flock(1) or a second qvt would hold it.
    int held = open(archive.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    RuntimeSetLockWait(100);
    QvtAddResult added{};
    QvtCheckResult checked{};
    struct Case {
        const char* what;
        std::function<int32_t()> run;
    } cases[] = {
        {"add",
         [&] {
             return QVT_AddFile(archive.c_str(), dir.Join("src_new").c_str(), "new", "", &added, nullptr);
         }},
        {"delete", [&] { return QVT_DeleteFile(archive.c_str(), sources[1].name.c_str()); }},
        {"compact", [&] { return QVT_CompressArchive(archive.c_str()); }},
        {"repair", [&] { return QVT_CheckArchiveFile(archive.c_str(), 1, 0, "", &checked); }},
        {"list",
         [&] {
             char* text = nullptr;
             int32_t status = QVT_ListFile(archive.c_str(), &text);
             std::free(text);
             return status;
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), kArchiveInUse) << c.what;
        EXPECT_TRUE(ReadFileBytes(archive) == before) << c.what;
    }
    EXPECT_STREQ(DescribeArchiveError(kArchiveInUse), "the archive is in use");
    // A shared lock lets readers in and keeps writers out.
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    EXPECT_EQ(cases[4].run(), 0);
    EXPECT_EQ(cases[1].run(), kArchiveInUse);
    close(held);
    RuntimeSetLockWait(10000);
    EXPECT_EQ(cases[1].run(), 0);
}

int CompactBody(const std::string& archive, const std::string&) {
    return -QVT_CompressArchive(archive.c_str());
}

int AddOneBody(const std::string& archive, const std::string& name) {
    return AddBody(archive, name);
}

// A reader running while a writer (an add, a compaction) works sees the
// archive before or after, never a half state.
TEST(ConcurrencyTest, ReadersDuringAnAddAndACompactionSeeWholeArchives) {
    TempDir dir;
    const std::string archive = dir.Join("rw.qv");
    std::vector<Source> sources = Sources();
    for (int round = 0; round < kRounds; ++round) {
        std::remove(archive.c_str());
        for (size_t i = 0; i + 1 < sources.size(); ++i) AddSource(dir, archive, sources[i]);
        ASSERT_EQ(QVT_DeleteFile(archive.c_str(), "one"), 0);
        const bool compact = round % 2 == 0;
        WriteFileBytes(archive + ".src_five", sources[4].content);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t writer =
            compact ? StartChild(CompactBody, archive, "", go) : StartChild(AddOneBody, archive, "five", go);
        close(go[0]);
        ASSERT_EQ(write(go[1], "x", 1), 1);
        close(go[1]);
        std::vector<Source> required(sources.begin() + 1, sources.end() - 1);
        std::vector<Source> optional = {sources[4]};
        for (int read = 0; read < 6; ++read)
            ExpectSound(dir, archive, required, optional, false,
                        std::string(compact ? "compaction" : "add") + " round " + std::to_string(round));
        EXPECT_EQ(ExitCode(writer), 0);
        ExpectSound(dir, archive,
                    compact ? required : std::vector<Source>(sources.begin() + 1, sources.end()), {}, false,
                    "after the writer");
        if (HasFailure()) return;
    }
}

// A damaged stretch longer than one placeholder can describe (4 GiB - 1 of
// payload) in a sparse file: the repair covers it with a chain, a later check
// finds nothing to repair, and the entry behind it is reachable.
TEST(LargeArchiveTest, RepairCoversAStretchPast4GiBWithAChainACheckAccepts) {
    TempDir dir;
    const std::string archive = dir.Join("big.qv");
    const Record a = FileRecord("a", Pattern(3000, 1));
    const Record b = FileRecord("b", Pattern(5000, 2));
    Bytes head = BuildArchive({a});
    head[3] = 2;  // the header counts both records
    const Bytes tail = EncodeRecord(b);
    const int64_t gap = 0x100000000ll + 1000;
    FILE* f = std::fopen(archive.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
    ASSERT_EQ(fseeko(f, static_cast<off_t>(head.size() + gap), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    std::fclose(f);
    const uint64_t length = head.size() + gap + tail.size();

    QvtCheckResult repaired{};
    ASSERT_EQ(QVT_CheckArchiveFile(archive.c_str(), 1, 0, "", &repaired), 0);
    EXPECT_EQ(repaired.damagedRecords, 1);
    QvtCheckResult checked{};
    ASSERT_EQ(QVT_CheckArchiveFile(archive.c_str(), 0, 1, "", &checked), 0);
    EXPECT_EQ(checked.damagedRecords, 0);
    EXPECT_EQ(checked.testFailures, 0);
    EXPECT_EQ(checked.walkedRecords, 4);  // a, two placeholders, b
    EXPECT_EQ(checked.headerCount, 4);
    FileStatus status{};
    ASSERT_EQ(RuntimeStat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.size, length);
    int32_t listStatus = -99;
    EXPECT_EQ(ListedNames(archive, &listStatus), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listStatus, 0);
    // The placeholders tile the stretch exactly, each record short enough for
    // a walk's 32-bit record length.
    FILE* in = std::fopen(archive.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    int64_t at = static_cast<int64_t>(head.size());
    int pieces = 0;
    while (at < static_cast<int64_t>(head.size()) + gap && pieces < 4) {
        uint8_t record[52];
        ASSERT_EQ(fseeko(in, static_cast<off_t>(at), SEEK_SET), 0);
        ASSERT_EQ(std::fread(record, 1, sizeof record, in), sizeof record);
        EXPECT_EQ(std::memcmp(record + 28, "-XX-", 4), 0) << at;
        const uint64_t stored = record[38] | record[39] << 8 | record[40] << 16 | uint64_t(record[41]) << 24;
        EXPECT_LE(52 + stored, 0xFFFFFFFFull);
        EXPECT_EQ(record[48], 1);  // deleted
        at += static_cast<int64_t>(52 + stored);
        ++pieces;
    }
    std::fclose(in);
    EXPECT_EQ(pieces, 2);
    EXPECT_EQ(at, static_cast<int64_t>(head.size()) + gap);
    const std::string out = dir.Join("b.out");
    ASSERT_EQ(QVT_ExtractFile(archive.c_str(), "b", out.c_str(), ""), 0);
    EXPECT_TRUE(ReadFileBytes(out) == Pattern(5000, 2));
}

// A record longer than a walk can measure in 32 bits (header, name and a
// stored size near 4 GiB), in a sparse file: every walk calls it damage
// rather than stepping by a wrapped length into its payload, a check counts
// it, and a repair covers it so the entry behind it is reachable again.
TEST(LargeArchiveTest, ARecordLongerThan4GiBInAllIsDamageThatARepairCovers) {
    struct Case {
        const char* what;
        Record record;
    } cases[] = {
        // A deleted record of nothing but zeros, 2^32 bytes in all.
        {"deleted",
         [] {
             Record r;
             r.name = "x";
             r.mode = 0;
             r.deletedFlag = 1;
             r.storedSizeField = 0xFFFFFFFFu - 48;  // 48 + 1 + this = 2^32
             return r;
         }()},
        // A live name whose stored size is as large as the field holds.
        {"live",
         [] {
             Record r = FileRecord("a", Pattern(100, 4));
             r.storedSizeField = 0xFFFFFFFFu;
             return r;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string archive = dir.Join("long.qv");
        const Record a = FileRecord("a0", Pattern(700, 5));
        const Record b = FileRecord("b", Pattern(5000, 2));
        const Bytes head = BuildArchive({a, c.record, b});
        const Bytes tail = EncodeRecord(b);
        // The header and the first record's header and name; its payload is a
        // hole of storedSize bytes, then b.
        const size_t fixedPart = 125 + EncodeRecord(a).size() + 48 + c.record.name.size();
        const uint64_t stored = *c.record.storedSizeField;
        FILE* f = std::fopen(archive.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(head.data(), 1, fixedPart, f), fixedPart);
        ASSERT_EQ(fseeko(f, static_cast<off_t>(fixedPart + stored), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
        std::fclose(f);
        ASSERT_GT(48 + c.record.name.size() + stored, 0xFFFFFFFFull);

        // A list shows what lies before the damage.
        int32_t listStatus = -99;
        EXPECT_EQ(ListedNames(archive, &listStatus), std::vector<std::string>{"a0"});
        EXPECT_EQ(listStatus, 0);
        QvtCheckResult checked{};
        ASSERT_EQ(QVT_CheckArchiveFile(archive.c_str(), 0, 0, "", &checked), 0);
        EXPECT_EQ(checked.damagedRecords, 1);
        QvtCheckResult repaired{};
        ASSERT_EQ(QVT_CheckArchiveFile(archive.c_str(), 1, 0, "", &repaired), 0);
        EXPECT_EQ(repaired.damagedRecords, 1);
        QvtCheckResult after{};
        ASSERT_EQ(QVT_CheckArchiveFile(archive.c_str(), 0, 1, "", &after), 0);
        EXPECT_EQ(after.damagedRecords, 0);
        EXPECT_EQ(after.testFailures, 0);
        EXPECT_EQ(ListedNames(archive, &listStatus), (std::vector<std::string>{"a0", "b"}));
        EXPECT_EQ(listStatus, 0);
        const std::string out = dir.Join("out");
        ASSERT_EQ(QVT_ExtractFile(archive.c_str(), "b", out.c_str(), ""), 0);
        EXPECT_TRUE(ReadFileBytes(out) == Pattern(5000, 2));
        ASSERT_EQ(QVT_ExtractFile(archive.c_str(), "a0", out.c_str(), ""), 0);
        EXPECT_TRUE(ReadFileBytes(out) == Pattern(700, 5));
    }
}

}  // namespace
