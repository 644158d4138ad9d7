// The lock wait shared by both platforms' RuntimeLock.
#include "platform/durable.h"

namespace {
// Long enough for another add or a compaction of a large archive to finish.
uint32_t lockWaitMilliseconds = 10000;
RuntimeLockWaitNotice waitNotice = nullptr;
void* waitNoticeContext = nullptr;
uint32_t waitNoticeAfter = 0;
}  // namespace

uint32_t RuntimeLockWait() {
    return lockWaitMilliseconds;
}

void RuntimeSetLockWait(uint32_t milliseconds) {
    lockWaitMilliseconds = milliseconds;
}

void RuntimeSetLockWaitNotice(RuntimeLockWaitNotice notice, void* context, uint32_t afterMilliseconds) {
    waitNotice = notice;
    waitNoticeContext = context;
    waitNoticeAfter = afterMilliseconds;
}

void RuntimeLockWaited(uint32_t before, uint32_t now) {
    if (waitNotice != nullptr && before < waitNoticeAfter && now >= waitNoticeAfter)
        waitNotice(waitNoticeContext);
}
