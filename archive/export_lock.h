// The exports take turns: one process-wide lock, held for a whole call, so
// that the process-wide records of a call (ArchiveError, Operation,
// CurrentArchive) are never shared by two calls at once. An export that
// calls another (the add's compaction after a full disk) already holds it.
#pragma once

class ExportCall {
public:
    ExportCall();
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;
};
