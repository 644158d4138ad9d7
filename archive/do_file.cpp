// The dispatcher between the export frame and the operations. Each flow
// opens one archive session and closes it itself on success; on failure it
// returns with ArchiveError set and the session open for the frame to close.
#include <cstring>

#include "archive/operations.h"
#include "archive/session.h"

void DoFile() {
    EntryInfo* info = static_cast<EntryInfo*>(ArchiveAlloc(sizeof(EntryInfo)));
    if (info == nullptr) return;
    std::memset(info, 0, sizeof *info);
    switch (Operation.opCode) {
        case 1:
        case 5:
            RunAddOperation(info);
            break;
        case 2:
            RunExtractOperation(info);
            break;
        case 4:
            RunListOperation(info);
            break;
        case 6:
            RunDeleteOperation(info);
            break;
        case 8:
            RunCompactOperation(info);
            break;
        case 9:
            RunPasswordUpdateOperation(info);
            break;
        case 10:
            RunDeletedSizeOperation(info);
            break;
        case 11:
            RunCheckOperation(info);
            break;
        default:
            break;
    }
    ArchiveFree(info);
}
