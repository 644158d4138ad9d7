// Placeholder until the add operation lands: refuses rather than pretending.
#include "archive/operations.h"
void RunAddOperation(EntryInfo*) { ArchiveError = kInvalidOpenMode; }
