// The runtime layer on Windows: the real C runtime, with its 64-bit stream
// positions (_fseeki64/_ftelli64), 64-bit status and truncation, so archives
// up to 4 GiB - 1 work in a 32-bit process.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>
#include <windows.h>

#include "platform/runtime.h"
#include "platform/runtime_faults.h"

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
    if (WantsWrite(mode) && ::_stati64(path, &st) == 0 && (st.st_mode & _S_IFREG) != 0 &&
        (st.st_mode & _S_IWRITE) == 0) {
        errno = EACCES;
        return nullptr;
    }
    return std::fopen(path, mode);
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
    if (wide == nullptr || out == nullptr || outSize == 0 || outSize > 0x7FFFFFFF) return false;
    BOOL usedDefault = FALSE;
    int written = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, reinterpret_cast<const wchar_t*>(wide),
                                        -1, out, static_cast<int>(outSize), nullptr, &usedDefault);
    // A character the code page cannot hold would name another file.
    return written > 0 && !usedDefault;
}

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
    if (std::fflush(stream) != 0) return -1;
    errno_t result = ::_chsize_s(::_fileno(stream), static_cast<__int64>(length));
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

int RuntimeMkdir(const char* path) {
    return ::_mkdir(path) == 0 ? 0 : -1;
}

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

char* RuntimeStrdup(const char* text) {
    return text == nullptr ? nullptr : ::_strdup(text);
}
