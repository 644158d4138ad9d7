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
    kFaultKindCount
};

// Arms one kind: the nth call from now (1 = the next one) fails with
// errorNumber. With sticky set, every later call of that kind fails too, as a
// disk that stays full would. Re-arming a kind resets its call counter.
void RuntimeArmFault(RuntimeFaultKind kind, uint32_t nth, int errorNumber, bool sticky = false);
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
