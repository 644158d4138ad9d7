// Durability and locking in the runtime layer: what makes a write survive a
// power loss, a replacement of a file atomic, and two processes on one
// archive take turns. Every call passes the fault hook (runtime_faults.h).
#pragma once

#include <cstdint>
#include <cstdio>

// Flushes the stream and asks the system to put its data on the disk
// (fsync; FlushFileBuffers on Windows). 0, or -1 with errno set.
int RuntimeSync(FILE* stream);

// Renames `from` over `to` in one step and makes the rename durable (the
// directory is synced on POSIX; MOVEFILE_WRITE_THROUGH on Windows). On
// Windows neither file may be open. 0, or -1 with errno set.
int RuntimeReplace(const char* from, const char* to);
// Whether RuntimeReplace needs both files closed (Windows), or may run while
// the caller holds them open and locked (POSIX).
bool RuntimeReplaceNeedsClosedFiles();
// The same rename without waiting for the disk: for a name that did not
// exist before, whose loss in a power cut destroys nothing.
int RuntimeRename(const char* from, const char* to);

// Locks the whole file of an open stream for this open file: shared for
// readers, exclusive for a writer. Waits while another holds a conflicting
// lock, at most RuntimeLockWait() milliseconds; then -1 with errno EAGAIN.
// Unlocking happens on RuntimeUnlock or when the stream is closed.
int RuntimeLock(FILE* stream, bool exclusive);
void RuntimeUnlock(FILE* stream);
uint32_t RuntimeLockWait();
void RuntimeSetLockWait(uint32_t milliseconds);
// Called once by each RuntimeLock whose wait passes afterMilliseconds, so a
// tool can tell its user why nothing moves; null (the default) calls nothing.
using RuntimeLockWaitNotice = void (*)(void* context);
void RuntimeSetLockWaitNotice(RuntimeLockWaitNotice notice, void* context, uint32_t afterMilliseconds);
// Used by RuntimeLock after each pause: the wait went from `before` to `now`.
void RuntimeLockWaited(uint32_t before, uint32_t now);

// Creates path as a new file open for reading and writing, readable by its
// owner only. Fails (EEXIST) when anything has that name, a link included,
// so a scratch file is never written through a file or link that was there.
FILE* RuntimeCreateScratch(const char* path);
// Gives the file of `to` the permission bits of the file of `from`, so a
// copy renamed over a file keeps who may read it (Windows: nothing to copy,
// since a file we write has no bits that matter). 0, or -1 with errno set.
int RuntimeCopyPermissions(FILE* from, FILE* to);

// Whether path still names the file open in stream: false once the file was
// replaced (renamed over) or removed, so a lock taken on it protects nothing.
bool RuntimeStreamIsPath(FILE* stream, const char* path);
