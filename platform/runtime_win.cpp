// The runtime layer on Windows: the real C runtime, with its 64-bit stream
// positions (_fseeki64/_ftelli64), 64-bit status and truncation, so archives
// up to 4 GiB - 1 work in a 32-bit process.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <windows.h>

#include "platform/durable.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

// The casts from uint16_t* to wchar_t* below need both types to have the same size.
static_assert(sizeof(wchar_t) == sizeof(uint16_t), "UTF-16 paths are passed as wchar_t");

namespace {

void FillStatus(const struct _stati64& st, FileStatus* status) {
    status->mode = static_cast<uint16_t>(st.st_mode);
    status->size = static_cast<uint64_t>(st.st_size);
    status->modified = static_cast<int64_t>(st.st_mtime);
}

}  // namespace

int RuntimeStat(const char* path, FileStatus* status) {
    if (path == nullptr || status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct _stati64 st;
    if (::_stati64(path, &st) != 0) return -1;
    FillStatus(st, status);
    return 0;
}

int RuntimeStatWide(const uint16_t* path, FileStatus* status) {
    if (path == nullptr || status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct _stati64 st;
    if (::_wstati64(reinterpret_cast<const wchar_t*>(path), &st) != 0) return -1;
    FillStatus(st, status);
    return 0;
}

static bool WantsWrite(const char* mode) {
    return std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr ||
           std::strchr(mode, '+') != nullptr;
}

FILE* RuntimeOpen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Windows refuses to write a read-only file; a Windows layer running
    // with more rights (Wine as root) might not, so ask the attribute first.
    struct _stati64 st;
    // The mode is tested first, so plain reads skip the status call. When the path does not exist
    // the status call fails and the open goes ahead, which lets "w" or "a" create the file.
    if (WantsWrite(mode) && ::_stati64(path, &st) == 0 && (st.st_mode & _S_IFREG) != 0 &&
        (st.st_mode & _S_IWRITE) == 0) {
        errno = EACCES;
        return nullptr;
    }
    FILE* stream = std::fopen(path, mode);
    if (stream != nullptr && RuntimeRecording())
        RuntimeRecordOpen(stream, path, std::strchr(mode, 'w') != nullptr);
    return stream;
}

FILE* RuntimeOpenWide(const uint16_t* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    struct _stati64 st;
    if (WantsWrite(mode) && ::_wstati64(reinterpret_cast<const wchar_t*>(path), &st) == 0 &&
        (st.st_mode & _S_IFREG) != 0 && (st.st_mode & _S_IWRITE) == 0) {
        errno = EACCES;
        return nullptr;
    }
    wchar_t wideMode[8];
    size_t i = 0;
    for (; mode[i] != '\0' && i + 1 < sizeof wideMode / sizeof wideMode[0]; ++i)
        wideMode[i] = static_cast<wchar_t>(mode[i]);
    wideMode[i] = L'\0';
    return ::_wfopen(reinterpret_cast<const wchar_t*>(path), wideMode);
}

bool RuntimeWideToNarrow(const uint16_t* wide, char* out, size_t outSize) {
    // The size is passed on as an int, so anything above INT_MAX is refused here rather than
    // turned negative by the cast.
    if (wide == nullptr || out == nullptr || outSize == 0 || outSize > 0x7FFFFFFF) return false;
    BOOL usedDefault = FALSE;
    // The length -1 converts up to and including the terminator, so a result above 0 means that
    // out holds a complete string; a buffer that is too small gives 0.
    int written = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, reinterpret_cast<const wchar_t*>(wide),
                                        -1, out, static_cast<int>(outSize), nullptr, &usedDefault);
    // A character the code page cannot hold would name another file.
    return written > 0 && !usedDefault;
}

// clearerr would wipe the error flag along with the end-of-file flag, so it runs only when no
// error is set; an earlier read or write error therefore stays visible after the seek.
int RuntimeSeek(FILE* stream, int64_t offset, int origin) {
    if (RuntimeFaultHit(kFaultSeek)) return -1;
    if (::_fseeki64(stream, offset, origin) != 0) return -1;
    // A successful seek ends the end-of-file state; some runtimes' 64-bit seek
    // leaves the flag set, and the block loops depend on it being cleared.
    if (std::ferror(stream) == 0) std::clearerr(stream);
    return 0;
}

int64_t RuntimeTell(FILE* stream) {
    if (RuntimeFaultHit(kFaultTell)) return -1;
    return static_cast<int64_t>(::_ftelli64(stream));
}

int RuntimeTruncate(FILE* stream, uint64_t length) {
    if (RuntimeFaultHit(kFaultTruncate)) return -1;
    // Buffered bytes must reach the file before the cut, or a later flush could write them past
    // the new end.
    if (std::fflush(stream) != 0) return -1;
    errno_t result = ::_chsize_s(::_fileno(stream), static_cast<__int64>(length));
    if (result != 0) {
        errno = result;
        return -1;
    }
    RuntimeRecord(kEventTruncate, stream, static_cast<int64_t>(length), nullptr, 0);
    return 0;
}

// Leaves the kFaultTell counter alone, so recording a write does not shift which RuntimeTell call
// a test makes fail.
int64_t RuntimeTellQuiet(FILE* stream) {
    return static_cast<int64_t>(::_ftelli64(stream));
}

namespace {

// The handle stays owned by the stream: it must not be passed to CloseHandle, and it is valid only
// until the stream is closed.
HANDLE HandleOf(FILE* stream) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

// Call it right after the failing Windows call, since another call in between may replace the last
// error. Codes without a case of their own become EIO.
void SetErrnoFromLastError() {
    switch (::GetLastError()) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        default:
            errno = EIO;
            break;
    }
}

// The lock covers one byte far behind any archive's end: Windows locks are
// mandatory, and a lock over the data would stop the library's own second
// stream on the file (and readers) from reading it.
constexpr DWORD kLockOffsetHigh = 0x40000000;

}  // namespace

int RuntimeSync(FILE* stream) {
    if (RuntimeFaultHit(kFaultSync)) return -1;
    if (std::fflush(stream) != 0) return -1;
    if (!::FlushFileBuffers(HandleOf(stream))) {
        SetErrnoFromLastError();
        return -1;
    }
    RuntimeRecord(kEventSync, stream, 0, nullptr, 0);
    return 0;
}

int RuntimeReplace(const char* from, const char* to) {
    if (RuntimeFaultHit(kFaultRename)) return -1;
    // Write-through makes the call return only once the move is on the disk, which is what lets
    // the event stand for a durable rename.
    if (!::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        SetErrnoFromLastError();
        return -1;
    }
    RuntimeRecordPaths(kEventRename, from, to);
    return 0;
}

// Counts as kFaultRename just like RuntimeReplace, but asks for no write-through and records no
// event, so callers must not rely on the new name surviving a crash.
int RuntimeRename(const char* from, const char* to) {
    if (RuntimeFaultHit(kFaultRename)) return -1;
    if (!::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
        SetErrnoFromLastError();
        return -1;
    }
    return 0;
}

// MoveFileExA generally cannot move or replace a file that a C runtime stream still holds open, so
// the streams have to be closed before RuntimeReplace.
bool RuntimeReplaceNeedsClosedFiles() {
    return true;
}

// Tries at once, then polls until the slept milliseconds reach RuntimeLockWait(). With a wait of
// 110 there are 20 sleeps of 5 ms and one of 20 ms, and when the try at 120 also fails it gives up
// with EAGAIN. A wait of 0 means a single try.
int RuntimeLock(FILE* stream, bool exclusive) {
    HANDLE handle = HandleOf(stream);
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    const uint32_t wait = RuntimeLockWait();
    uint32_t waited = 0;
    for (;;) {
        if (RuntimeFaultHit(kFaultLock)) return -1;
        OVERLAPPED region{};
        // Only the high half of the offset is set, which puts the locked byte at 0x40000000 * 2^32
        // = 2^62.
        region.OffsetHigh = kLockOffsetHigh;
        if (::LockFileEx(handle, flags, 0, 1, 0, &region)) return 0;
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            SetErrnoFromLastError();
            return -1;
        }
        if (waited >= wait) {
            errno = EAGAIN;
            return -1;
        }
        const uint32_t step = waited < 100 ? 5 : 20;
        ::Sleep(step);
        RuntimeLockWaited(waited, waited + step);
        waited += step;
    }
}

void RuntimeUnlock(FILE* stream) {
    if (stream == nullptr) return;
    OVERLAPPED region{};
    // Must name the same one-byte region as RuntimeLock, because Windows releases only an exactly
    // matching range.
    region.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(HandleOf(stream), 0, 1, 0, &region);
}

bool RuntimeStreamIsPath(FILE* stream, const char* path) {
    // An access of 0 asks only for file information, so no read or write right is needed, and full
    // sharing keeps this short-lived handle out of the way of others. The backup flag lets a
    // directory be opened as well.
    HANDLE named = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    const bool ok =
        ::GetFileInformationByHandle(HandleOf(stream), &a) && ::GetFileInformationByHandle(named, &b);
    ::CloseHandle(named);
    return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

FILE* RuntimeCreateScratch(const char* path) {
    // With _O_EXCL the open fails when the path already exists, so an existing file is never taken
    // over or emptied.
    const int fd = ::_open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    FILE* stream = ::_fdopen(fd, "w+b");
    if (stream == nullptr) {
        // Closing comes before deleting because Windows normally refuses to remove an open file.
        // errno is kept across both calls so that the caller sees why _fdopen failed.
        const int saved = errno;
        ::_close(fd);
        ::_unlink(path);
        errno = saved;
        return nullptr;
    }
    if (RuntimeRecording()) RuntimeRecordOpen(stream, path, true);
    return stream;
}

int RuntimeCopyPermissions(FILE*, FILE*) {
    return 0;
}

int RuntimeMkdir(const char* path) {
    return ::_mkdir(path) == 0 ? 0 : -1;
}

// For example 0755 is cut to 0600, and 0444 to 0400, which makes the file read-only.
int RuntimeChmod(const char* path, uint16_t mode) {
    // The runtime honours only the owner's read and write bits.
    return ::_chmod(path, mode & (_S_IREAD | _S_IWRITE)) == 0 ? 0 : -1;
}

int RuntimeSetTimes(const char* path, int64_t accessed, int64_t modified) {
    struct __utimbuf64 times;
    times.actime = static_cast<__time64_t>(accessed);
    times.modtime = static_cast<__time64_t>(modified);
    return ::_utime64(path, &times) == 0 ? 0 : -1;
}

int RuntimeAccess(const char* path) {
    return ::_access(path, 0) == 0 ? 0 : -1;
}

// The copy is malloc memory, to be released with free.
char* RuntimeStrdup(const char* text) {
    return text == nullptr ? nullptr : ::_strdup(text);
}
