// Fault injection for tests. Plain zero-initialised globals: nothing runs
// before a test arms the hook, and a program that never arms it pays one
// comparison per call.
#include <cerrno>

#include "platform/runtime_faults.h"

namespace {

struct FaultSlot {
    uint32_t calls;
    uint32_t failAt;  // 0 = not armed
    int errorNumber;
    bool sticky;
};

FaultSlot slots[kFaultKindCount];
uint32_t firedCount;

// A handful of streams is plenty: the library has at most three open.
constexpr int kMaxFaultedStreams = 8;
FILE* faultedStreams[kMaxFaultedStreams];

}  // namespace

void RuntimeArmFault(RuntimeFaultKind kind, uint32_t nth, int errorNumber, bool sticky) {
    if (kind < 0 || kind >= kFaultKindCount) return;
    slots[kind].calls = 0;
    slots[kind].failAt = nth;
    slots[kind].errorNumber = errorNumber;
    slots[kind].sticky = sticky;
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
    ++slot.calls;
    if (slot.failAt == 0) return false;
    bool fire = slot.sticky ? slot.calls >= slot.failAt : slot.calls == slot.failAt;
    if (!fire) return false;
    ++firedCount;
    errno = slot.errorNumber;
    return true;
}

void RuntimeMarkStreamFaulted(FILE* stream) {
    if (RuntimeStreamFaulted(stream)) return;
    for (FILE*& slot : faultedStreams) {
        if (slot == nullptr) {
            slot = stream;
            return;
        }
    }
}

bool RuntimeStreamFaulted(FILE* stream) {
    if (stream == nullptr) return false;
    for (FILE* slot : faultedStreams)
        if (slot == stream) return true;
    return false;
}

void RuntimeForgetStream(FILE* stream) {
    for (FILE*& slot : faultedStreams)
        if (slot == stream) slot = nullptr;
}
