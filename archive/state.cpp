// The library's process-wide state. All of it is zero-initialised data, so a
// program that loads the library and calls an export needs no start-up code.
#include "archive/state.h"

int32_t ArchiveError;
OperationRecord Operation;
ArchiveContext* CurrentArchive;

void DebugLog(const char*) {}
