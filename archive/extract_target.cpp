#include "archive/extract_target.h"

#include <cerrno>
#include <cstdlib>

#include "archive/session_helpers.h"
#include "archive/state.h"
#include "platform/durable.h"
#include "platform/replace_file.h"
#include "platform/runtime.h"

bool OpenExtractTarget(ExtractTarget* target, const char* destination) {
    *target = ExtractTarget();
    target->destination = destination;
    // The rename would replace a read-only file and fail on a directory only
    // after the whole entry was decoded; refuse both up front, as the
    // runtime's open for writing does.
    FileStatus status;
    if (RuntimeStat(destination, &status) == 0) {
        if ((status.mode & kModeDirectory) != 0 ||
            ((status.mode & kModeRegular) != 0 && (status.mode & kModeOwnerWrite) == 0)) {
            ArchiveError = kOpenWriteFailed;
            return false;
        }
        target->replacesFile = true;
    }
    target->stream = RuntimeCreateBeside(destination, &target->tempPath);
    if (target->stream == nullptr) {
        ArchiveError = kOpenWriteFailed;
        return false;
    }
    return true;
}

void AbandonExtractTarget(ExtractTarget* target) {
    if (target->stream != nullptr) RuntimeClose(target->stream);
    target->stream = nullptr;
    if (target->tempPath != nullptr) {
        RuntimeRemove(target->tempPath);
        std::free(target->tempPath);
    }
    target->tempPath = nullptr;
}

bool CommitExtractTarget(ExtractTarget* target, uint16_t entryMode, int64_t entryTime) {
    if (RuntimeBeforeReplaceHook != nullptr) RuntimeBeforeReplaceHook(target->destination);
    errno = 0;
    // Over an existing file the data reaches the disk before the rename, so a
    // power loss cannot leave an empty file where the old one was. A new name
    // has nothing to lose: syncing every file of a large extraction would
    // cost a disk round trip each, for no file that was there before.
    if (RuntimeSetModeAndTimes(target->stream, entryMode, entryTime) != 0 ||
        RuntimeHasError(target->stream) || (target->replacesFile && RuntimeSync(target->stream) != 0)) {
        ArchiveError = StreamErrno();
        AbandonExtractTarget(target);
        return false;
    }
    FILE* stream = target->stream;
    target->stream = nullptr;
    if (RuntimeClose(stream) != 0) {
        ArchiveError = kCloseWriteFailed;
        AbandonExtractTarget(target);
        return false;
    }
    const int renamed = target->replacesFile ? RuntimeReplace(target->tempPath, target->destination)
                                             : RuntimeRename(target->tempPath, target->destination);
    if (renamed != 0) {
        ArchiveError = StreamErrno();
        AbandonExtractTarget(target);
        return false;
    }
    std::free(target->tempPath);
    target->tempPath = nullptr;
    return true;
}
