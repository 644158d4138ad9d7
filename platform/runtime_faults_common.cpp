// Fault injection for tests. Plain zero-initialised globals: nothing runs
// before a test arms the hook, and a program that never arms it pays one
// comparison per call.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/runtime_faults.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

struct FaultSlot {
    uint32_t calls;
    uint32_t failAt;  // 0 = not armed
    int errorNumber;
    bool sticky;
    // Makes RuntimeFaultHit end the process where the slot would otherwise have failed the call.
    bool kill;
};

FaultSlot slots[kFaultKindCount];
uint32_t firedCount;

// A handful of streams is plenty: the library has at most three open.
constexpr int kMaxFaultedStreams = 8;
// Null marks a free entry.
FILE* faultedStreams[kMaxFaultedStreams];

}  // namespace

// An nth of 0 leaves the kind disarmed but still resets its counter. firedCount is not touched, so
// it adds up across armings until RuntimeDisarmFaults.
void RuntimeArmFault(RuntimeFaultKind kind, uint32_t nth, int errorNumber, bool sticky) {
    if (kind < 0 || kind >= kFaultKindCount) return;
    slots[kind].calls = 0;
    slots[kind].failAt = nth;
    slots[kind].errorNumber = errorNumber;
    slots[kind].sticky = sticky;
    slots[kind].kill = false;
}

void RuntimeArmKill(RuntimeFaultKind kind, uint32_t nth) {
    if (kind < 0 || kind >= kFaultKindCount) return;
    slots[kind] = FaultSlot{0, nth, 0, false, true};
}

void RuntimeDisarmFaults() {
    for (FaultSlot& slot : slots) slot = FaultSlot{};
    firedCount = 0;
}

uint32_t RuntimeFaultCalls(RuntimeFaultKind kind) {
    if (kind < 0 || kind >= kFaultKindCount) return 0;
    return slots[kind].calls;
}

uint32_t RuntimeFaultsFired() {
    return firedCount;
}

bool RuntimeFaultHit(RuntimeFaultKind kind) {
    FaultSlot& slot = slots[kind];
    // Counted before the armed check, so RuntimeFaultCalls also works for a kind that was never
    // armed.
    ++slot.calls;
    if (slot.failAt == 0) return false;
    // With failAt at 3, a plain slot fires on call 3 alone, a sticky one on calls 3, 4, 5 and so
    // on.
    bool fire = slot.sticky ? slot.calls >= slot.failAt : slot.calls == slot.failAt;
    if (!fire) return false;
    if (slot.kill) {
#ifdef _WIN32
        TerminateProcess(GetCurrentProcess(), 137);
#else
        kill(getpid(), SIGKILL);
#endif
    }
    ++firedCount;
    errno = slot.errorNumber;
    return true;
}

void RuntimeMarkStreamFaulted(FILE* stream) {
    // Keeps a stream to one entry, so repeated failures do not use up the table.
    if (RuntimeStreamFaulted(stream)) return;
    for (FILE*& slot : faultedStreams) {
        if (slot == nullptr) {
            slot = stream;
            return;
        }
    }
}

bool RuntimeStreamFaulted(FILE* stream) {
    // Free entries hold null, so a null stream would otherwise match one of them.
    if (stream == nullptr) return false;
    for (FILE* slot : faultedStreams)
        if (slot == stream) return true;
    return false;
}

// Has to run when a stream closes: the C library may hand the same FILE address to the next open,
// which would then start out as faulted.
void RuntimeForgetStream(FILE* stream) {
    for (FILE*& slot : faultedStreams)
        if (slot == stream) slot = nullptr;
}

namespace {

RuntimeRecorder recorder;
// Paths of the streams open while recording.
constexpr int kMaxRecordedStreams = 8;
struct RecordedStream {
    FILE* stream;
    // A copy of its own, since the path given to RuntimeRecordOpen may sit in a caller's local
    // buffer.
    std::string path;
};
RecordedStream recordedStreams[kMaxRecordedStreams];

// The pointer refers to the slot's own string and is good only until that slot is cleared or
// reused.
const char* RecordedPath(FILE* stream) {
    for (RecordedStream& slot : recordedStreams)
        if (slot.stream == stream && stream != nullptr) return slot.path.c_str();
    return nullptr;
}

}  // namespace

void RuntimeSetRecorder(RuntimeRecorder newRecorder) {
    recorder = newRecorder;
    // Only turning recording off forgets the paths; switching straight to another recorder keeps
    // the open streams known.
    if (recorder == nullptr)
        for (RecordedStream& slot : recordedStreams) slot = RecordedStream{nullptr, std::string()};
}

bool RuntimeRecording() {
    return recorder != nullptr;
}

void RuntimeRecordOpen(FILE* stream, const char* path, bool truncated) {
    if (recorder == nullptr || stream == nullptr || path == nullptr) return;
    for (RecordedStream& slot : recordedStreams) {
        if (slot.stream == nullptr) {
            slot.stream = stream;
            slot.path = path;
            break;
        }
    }
    RuntimeEvent event{kEventOpen, path, nullptr, 0, nullptr, truncated ? 1u : 0u};
    recorder(event);
}

void RuntimeRecordClose(FILE* stream) {
    for (RecordedStream& slot : recordedStreams)
        if (slot.stream == stream) slot = RecordedStream{nullptr, std::string()};
}

void RuntimeRecord(RuntimeEventKind kind, FILE* stream, int64_t offset, const void* data, size_t size) {
    if (recorder == nullptr) return;
    const char* path = RecordedPath(stream);
    if (path == nullptr) return;  // a stream opened before recording began
    // The path and data are borrowed pointers: a recorder that wants them later must copy them
    // during the call.
    RuntimeEvent event{kind, path, nullptr, offset, data, size};
    recorder(event);
}

void RuntimeRecordPaths(RuntimeEventKind kind, const char* path, const char* otherPath) {
    if (recorder == nullptr) return;
    RuntimeEvent event{kind, path, otherPath, 0, nullptr, 0};
    recorder(event);
}
