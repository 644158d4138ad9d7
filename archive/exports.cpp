// The exported functions and their common frame: fill the operation record,
// run DoFile, take ArchiveError as the status and, after a failure, close
// whatever the operation left open. QVT_CheckFileExisted has its own frame
// (archive/queries.cpp).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "archive/block_stream.h"
#include "archive/export_lock.h"
#include "archive/levels.h"
#include "archive/operations.h"
#include "archive/qvt.h"
#include "platform/image_imports.h"
#include "archive/session.h"
#include "platform/runtime.h"

namespace {

// What one export puts into the operation record besides the common fields.
struct FrameRequest {
    int32_t opCode;
    const char* archivePath;
    const char* secondArg;  // entry name or source path; null when the call has one slot
    bool twoSlots;
    bool logDoFile = false;  // the list wraps DoFile in two log calls
};

size_t WideLength(const uint16_t* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

int32_t Reject(int32_t code) {
    ArchiveError = code;
    return code;
}

// Steps 2 to 7 of the frame; the caller does step 1 before and steps 8 to 10
// after. Returns false when the argument array could not be allocated (the
// status is then -1 and nothing else was done).
template <typename Fill>
bool RunFrame(const FrameRequest& request, Fill fill) {
    Operation.args = static_cast<char**>(ArchiveAlloc((request.twoSlots ? 2 : 1) * sizeof(char*)));
    if (Operation.args == nullptr) {
        ArchiveError = kOutOfMemory;
        Operation.result = -1;
        return false;
    }
    Operation.argCount = 0;
    Operation.createDirectories = request.opCode == 2 ? 1 : 0;
    Operation.analysisOption = 0;
    Operation.blockSize = kDefaultBlockSize;
    ArchiveError = 0;
    Operation.opCode = request.opCode;
    // Texts of an earlier call are never carried into this one: the caller
    // may have released them, and a PT text given to one archive must not
    // end up in another that a later add creates.
    Operation.password = nullptr;
    Operation.ptText = nullptr;
    Operation.newEntryName = nullptr;
    Operation.stopFilePath = nullptr;

    Operation.args[Operation.argCount++] = const_cast<char*>(request.archivePath);
    if (request.twoSlots) Operation.args[Operation.argCount++] = const_cast<char*>(request.secondArg);
    // A fill that fails (out of memory) has set ArchiveError; DoFile is skipped.
    if (fill()) {
        if (request.logDoFile) DebugLog("Before DoFiles\r\n");
        DoFile();
        if (request.logDoFile) DebugLog("After DoFiles\r\n");
    }

    Operation.result = ArchiveError;
    return true;
}

void CleanUpAfterFailure() {
    if (Operation.result != 0) {
        CloseArchive(nullptr);
        ReleaseStreamCodec();
    }
}

void FreeArgs() {
    ArchiveFree(Operation.args);
    Operation.args = nullptr;
    Operation.argCount = 0;
}

bool PathFits(const char* path) {
    return std::strlen(path) < kPathBufferSize;
}

int32_t AddFrame(const char* archivePath, const char* sourcePath, const uint16_t* wideSource,
                 const char* entryName, const char* password, QvtAddResult* result,
                 const char* stopFilePath) {
    if (archivePath == nullptr || (sourcePath == nullptr && wideSource == nullptr) || entryName == nullptr ||
        password == nullptr || result == nullptr)
        return Reject(kInvalidArgument);
    if (!PathFits(archivePath) || std::strlen(entryName) > kMaxNameLength - 1 ||
        (sourcePath != nullptr && !PathFits(sourcePath)) ||
        (wideSource != nullptr && WideLength(wideSource) >= kWidePathUnits))
        return Reject(kPathTooLong);

    // A failed call reports zeros, not the results of an earlier one.
    Operation.resultTotalStored = 0;
    Operation.resultTotalSize = 0;
    Operation.resultLastTime = 0;
    const char* second = wideSource != nullptr ? reinterpret_cast<const char*>(wideSource) : sourcePath;
    bool ran = RunFrame({1, archivePath, second, true}, [&] {
        Operation.deltaDetection = 1;
        Operation.wideNames = wideSource != nullptr ? 1 : 0;
        Operation.password = password;
        Operation.newEntryName = entryName;
        Operation.stopFilePath = stopFilePath;
        return true;
    });
    if (!ran) return -1;
    result->totalStored = Operation.resultTotalStored;
    result->totalSize = Operation.resultTotalSize;
    result->lastTime = Operation.resultLastTime;
    CleanUpAfterFailure();
    FreeArgs();
    int32_t status = Operation.result;
    // A full disk or a cancelled add leaves the unfinished record's bytes
    // behind the last counted one; compaction cuts them off.
    if (status == 28 || status == kAddCancelled) QVT_CompressArchive(archivePath);
    ArchiveError = status;
    Operation.result = status;
    return status;
}

}  // namespace

namespace {

// Constant-initialised (std::mutex has a constexpr constructor and nothing
// to destroy): a program that loads us never runs our start-up code.
std::mutex exportMutex;
// Calls this thread is inside; only the outermost takes the lock.
thread_local int exportDepth = 0;

}  // namespace

ExportCall::ExportCall() {
    // The lock itself calls the system: in an executable loaded by another
    // program its imports must be bound first.
    QvtBindImageImports();
    if (exportDepth++ == 0) exportMutex.lock();
}

ExportCall::~ExportCall() {
    if (--exportDepth == 0) exportMutex.unlock();
}

extern "C" {

QVT_API int32_t QVT_CALL QVT_AddFile(const char* archivePath, const char* sourcePath, const char* entryName,
                                     const char* password, QvtAddResult* result, const char* stopFilePath) {
    ExportCall call;
    QvtBindImageImports();
    if (sourcePath == nullptr) return Reject(kInvalidArgument);
    return AddFrame(archivePath, sourcePath, nullptr, entryName, password, result, stopFilePath);
}

QVT_API int32_t QVT_CALL QVT_AddFileW(const char* archivePath, const uint16_t* sourcePath,
                                      const char* entryName, const char* password, QvtAddResult* result,
                                      const char* stopFilePath) {
    ExportCall call;
    QvtBindImageImports();
    if (sourcePath == nullptr) return Reject(kInvalidArgument);
    return AddFrame(archivePath, nullptr, sourcePath, entryName, password, result, stopFilePath);
}

}  // extern "C"

int32_t AddFileAtLevel(const char* archivePath, const char* sourcePath, const char* entryName,
                       const char* password, QvtAddResult* result, const char* stopFilePath, int32_t level) {
    if (level < kFastestLevel || level > kBestLevel) return Reject(kInvalidArgument);
    addLevel = level;
    const int32_t status = QVT_AddFile(archivePath, sourcePath, entryName, password, result, stopFilePath);
    addLevel = kDefaultLevel;
    return status;
}

extern "C" {

QVT_API int32_t QVT_CALL QVT_DeleteFile(const char* archivePath, const char* entryName) {
    ExportCall call;
    QvtBindImageImports();
    if (archivePath == nullptr || entryName == nullptr) return Reject(kInvalidArgument);
    if (!PathFits(archivePath)) return Reject(kPathTooLong);
    if (!RunFrame({6, archivePath, entryName, true}, [] { return true; })) return -1;
    CleanUpAfterFailure();
    FreeArgs();
    return Operation.result;
}

QVT_API int32_t QVT_CALL QVT_CompressArchive(const char* archivePath) {
    ExportCall call;
    QvtBindImageImports();
    if (archivePath == nullptr) return Reject(kInvalidArgument);
    if (!PathFits(archivePath)) return Reject(kPathTooLong);
    if (!RunFrame({8, archivePath, nullptr, false}, [] { return true; })) return -1;
    CleanUpAfterFailure();
    FreeArgs();
    return Operation.result;
}

QVT_API int32_t QVT_CALL QVT_ListFile(const char* archivePath, char** listText) {
    ExportCall call;
    QvtBindImageImports();
    if (listText != nullptr) *listText = nullptr;
    if (archivePath == nullptr || listText == nullptr) return Reject(kInvalidArgument);
    if (!PathFits(archivePath)) return Reject(kPathTooLong);
    Operation.listCapacity = 0;
    Operation.listLength = 0;
    Operation.listText = nullptr;
    bool ran = RunFrame({4, archivePath, nullptr, false, true}, [] { return true; });
    if (!ran) return -1;
    CleanUpAfterFailure();
    FreeArgs();
    if (Operation.listText != nullptr) {
        *listText = static_cast<char*>(std::malloc(static_cast<size_t>(Operation.listLength) + 1));
        if (*listText != nullptr) {
            std::memcpy(*listText, Operation.listText, static_cast<size_t>(Operation.listLength) + 1);
        } else if (Operation.result == 0) {
            Operation.result = kOutOfMemory;
        }
        std::free(Operation.listText);
    }
    Operation.listText = nullptr;
    Operation.listCapacity = 0;
    Operation.listLength = 0;
    ArchiveError = Operation.result;
    return Operation.result;
}

QVT_API int32_t QVT_CALL QVT_UpdatePassword(const char* archivePath, const char* ptText,
                                            const char* password) {
    ExportCall call;
    QvtBindImageImports();
    if (archivePath == nullptr || ptText == nullptr || password == nullptr) return Reject(kInvalidArgument);
    if (!PathFits(archivePath)) return Reject(kPathTooLong);
    bool ran = RunFrame({9, archivePath, nullptr, false}, [&] {
        Operation.password = password;
        Operation.ptText = ptText;
        return true;
    });
    if (!ran) return -1;
    CleanUpAfterFailure();
    FreeArgs();
    Operation.password = nullptr;
    Operation.ptText = nullptr;
    return Operation.result;
}

QVT_API int32_t QVT_CALL QVT_GetCumulatedDeletedSize(const char* archivePath, uint32_t* deletedSize) {
    ExportCall call;
    QvtBindImageImports();
    if (archivePath == nullptr || deletedSize == nullptr) {
        if (deletedSize != nullptr) *deletedSize = 0;
        return Reject(kInvalidArgument);
    }
    if (!PathFits(archivePath)) {
        *deletedSize = 0;
        return Reject(kPathTooLong);
    }
    Operation.resultDeletedSize = 0;
    if (!RunFrame({10, archivePath, nullptr, false}, [] { return true; })) {
        *deletedSize = 0;
        return -1;
    }
    *deletedSize = Operation.resultDeletedSize;
    CleanUpAfterFailure();
    FreeArgs();
    return Operation.result;
}

QVT_API int32_t QVT_CALL QVT_CheckArchiveFile(const char* archivePath, int32_t repair, int32_t testEntries,
                                              const char* password, QvtCheckResult* result) {
    ExportCall call;
    QvtBindImageImports();
    if (archivePath == nullptr || password == nullptr || result == nullptr) return Reject(kInvalidArgument);
    if (!PathFits(archivePath)) return Reject(kPathTooLong);
    Operation.listCapacity = 0;
    Operation.listLength = 0;
    Operation.listText = nullptr;
    bool ran = RunFrame({11, archivePath, nullptr, false}, [&] {
        Operation.password = password;
        Operation.headerCount = 0;
        Operation.walkedRecords = 0;
        Operation.fileRecords = 0;
        Operation.directoryRecords = 0;
        Operation.reservedCount = 0;
        Operation.damagedRecords = 0;
        Operation.testFailures = 0;
        Operation.repair = repair;
        Operation.testEntries = testEntries;
        return true;
    });
    if (!ran) return -1;
    CleanUpAfterFailure();
    FreeArgs();
    if (Operation.result == 0) {
        result->headerCount = Operation.headerCount;
        result->walkedRecords = Operation.walkedRecords;
        result->fileRecords = Operation.fileRecords;
        result->directoryRecords = Operation.directoryRecords;
        result->reservedCount = Operation.reservedCount;
        result->damagedRecords = Operation.damagedRecords;
        result->testFailures = Operation.testFailures;
    }
    return Operation.result;
}

QVT_API int32_t QVT_CALL QVT_ExtractFile(const char* archivePath, const char* entryName,
                                         const char* destinationPath, const char* password) {
    ExportCall call;
    QvtBindImageImports();
    if (archivePath == nullptr || entryName == nullptr || destinationPath == nullptr || password == nullptr)
        return Reject(kInvalidArgument);
    if (!PathFits(archivePath) || !PathFits(destinationPath)) return Reject(kPathTooLong);
    bool ran = RunFrame({2, archivePath, entryName, true}, [&] {
        Operation.password = password;
        Operation.destinationPath = static_cast<char*>(ArchiveAlloc(kPathBufferSize));
        if (Operation.destinationPath == nullptr) return false;
        std::memcpy(Operation.destinationPath, destinationPath, std::strlen(destinationPath) + 1);
        return true;
    });
    if (!ran) return -1;
    CleanUpAfterFailure();
    FreeArgs();
    // The destination buffer belongs to this frame, whatever happened.
    ArchiveFree(Operation.destinationPath);
    Operation.destinationPath = nullptr;
    return Operation.result;
}

}  // extern "C"
