// The lock wait shared by both platforms' RuntimeLock.
#include "platform/durable.h"

namespace {
// Long enough for another add or a compaction of a large archive to finish.
uint32_t lockWaitMilliseconds = 10000;
}  // namespace

uint32_t RuntimeLockWait() {
    return lockWaitMilliseconds;
}

void RuntimeSetLockWait(uint32_t milliseconds) {
    lockWaitMilliseconds = milliseconds;
}
