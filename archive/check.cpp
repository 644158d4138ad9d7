// Placeholder until the check operation lands: refuses rather than pretending.
#include "archive/operations.h"
void RunCheckOperation(EntryInfo*) { ArchiveError = kInvalidOpenMode; }
