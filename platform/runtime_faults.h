// Test hook of the runtime layer: makes the Nth call of one kind of stream or
// file operation fail with a chosen errno (28 for a full disk), so that tests
// can show what the library leaves behind after a failure. Compiled into the
// library but inert until a test arms it.
#pragma once

#include <cstdint>
#include <cstdio>

enum RuntimeFaultKind {
    kFaultRead = 0,
    kFaultWrite,
    kFaultSeek,
    kFaultTell,
    kFaultTruncate,
    kFaultClose,
    kFaultFlush,
    kFaultSync,    // RuntimeSync: flush to the disk
    kFaultRename,  // RuntimeReplace
    kFaultLock,    // RuntimeLock: the lock is taken by another
    kFaultKindCount
};

// Arms one kind: the nth call from now (1 = the next one) fails with
// errorNumber. With sticky set, every later call of that kind fails too, as a
// disk that stays full would. Re-arming a kind resets its call counter.
void RuntimeArmFault(RuntimeFaultKind kind, uint32_t nth, int errorNumber, bool sticky = false);
// Arms one kind to end the process instead: when the nth call from now is
// made, the process is killed on the spot (SIGKILL; TerminateProcess on
// Windows) before the call runs, as a crash or a kill -9 would.
void RuntimeArmKill(RuntimeFaultKind kind, uint32_t nth);
// Disarms every kind and resets the counters.
void RuntimeDisarmFaults();
// Calls of that kind seen since the last arming or reset (armed or not), so a
// test can first count the calls of an operation and then fail each in turn.
uint32_t RuntimeFaultCalls(RuntimeFaultKind kind);
// How many injected failures have fired since the last reset.
uint32_t RuntimeFaultsFired();

// Used by the runtime layer itself.
// Counts one call of that kind; true when it must fail (errno is then set).
bool RuntimeFaultHit(RuntimeFaultKind kind);
// A stream whose read or write was failed by the hook reports an error until
// it is closed, as a real stream's error indicator would.
void RuntimeMarkStreamFaulted(FILE* stream);
bool RuntimeStreamFaulted(FILE* stream);
void RuntimeForgetStream(FILE* stream);

// Recording of what an operation does to files, for tests that rebuild the
// states a crash can leave. Off until a recorder is set.
enum RuntimeEventKind {
    kEventOpen = 0,  // a stream opened; `size` is 1 when the open truncated
    kEventWrite,     // `size` bytes of `data` at `offset`
    kEventTruncate,  // cut to `offset` bytes
    kEventSync,      // the file's data is on the disk
    kEventRename,    // `path` renamed over `otherPath`, durably
    kEventRemove,
};
struct RuntimeEvent {
    RuntimeEventKind kind;
    const char* path;
    const char* otherPath;
    int64_t offset;
    const void* data;
    size_t size;
};
typedef void (*RuntimeRecorder)(const RuntimeEvent& event);
void RuntimeSetRecorder(RuntimeRecorder recorder);
// Used by the runtime layer itself.
bool RuntimeRecording();
int64_t RuntimeTellQuiet(FILE* stream);  // position, past the fault hook
void RuntimeRecordOpen(FILE* stream, const char* path, bool truncated);
void RuntimeRecordClose(FILE* stream);
void RuntimeRecord(RuntimeEventKind kind, FILE* stream, int64_t offset, const void* data, size_t size);
void RuntimeRecordPaths(RuntimeEventKind kind, const char* path, const char* otherPath);
