// The runtime layer on POSIX: stdio streams with 64-bit positions, and the few
// status, directory, time and permission calls shaped like the Windows
// runtime's (mode bits 0x4000/0x8000 and the nine permission bits, errno
// values passed on unchanged).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include "platform/durable.h"
#include "platform/runtime.h"
#include "platform/runtime_faults.h"

static_assert(sizeof(off_t) >= 8, "64-bit file offsets are required");

namespace {

uint16_t ModeFromStat(const struct stat& st) {
    uint16_t mode = static_cast<uint16_t>(st.st_mode & 0777);
    if (S_ISDIR(st.st_mode)) mode |= kModeDirectory;
    if (S_ISREG(st.st_mode)) mode |= kModeRegular;
    return mode;
}

bool WantsWrite(const char* mode) {
    return std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr ||
           std::strchr(mode, '+') != nullptr;
}

// UTF-16 paths of the wide add arrive at most 1034 units long; three UTF-8
// bytes per unit (four per surrogate pair) and the terminator fit in this.
constexpr size_t kWidePathBytes = 1034 * 3 + 1;

}  // namespace

int RuntimeStat(const char* path, FileStatus* status) {
    struct stat st;
    if (path == nullptr || status == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (::stat(path, &st) != 0) return -1;
    status->mode = ModeFromStat(st);
    status->size = static_cast<uint64_t>(st.st_size);
    status->modified = static_cast<int64_t>(st.st_mtime);
    return 0;
}

int RuntimeStatWide(const uint16_t* path, FileStatus* status) {
    char narrow[kWidePathBytes];
    if (!RuntimeWideToNarrow(path, narrow, sizeof narrow)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return RuntimeStat(narrow, status);
}

FILE* RuntimeOpen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat st;
    if (::stat(path, &st) == 0) {
        // The Windows runtime opens neither a directory as a stream nor a
        // file without its write bit for writing, whoever runs the program;
        // root on POSIX could do both.
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
        if (WantsWrite(mode) && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
            errno = EACCES;
            return nullptr;
        }
    }
    FILE* stream = std::fopen(path, mode);
    if (stream != nullptr && RuntimeRecording())
        RuntimeRecordOpen(stream, path, std::strchr(mode, 'w') != nullptr);
    return stream;
}

FILE* RuntimeOpenWide(const uint16_t* path, const char* mode) {
    char narrow[kWidePathBytes];
    if (!RuntimeWideToNarrow(path, narrow, sizeof narrow)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return RuntimeOpen(narrow, mode);
}

bool RuntimeWideToNarrow(const uint16_t* wide, char* out, size_t outSize) {
    if (wide == nullptr || out == nullptr || outSize == 0) return false;
    size_t used = 0;
    auto put = [&](uint32_t byte) {
        if (used + 1 >= outSize) return false;
        out[used++] = static_cast<char>(byte);
        return true;
    };
    for (size_t i = 0; wide[i] != 0; ++i) {
        uint32_t code = wide[i];
        if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = wide[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return false;  // unpaired high half
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;  // unpaired low half
        }
        bool ok;
        if (code < 0x80) {
            ok = put(code);
        } else if (code < 0x800) {
            ok = put(0xC0 | (code >> 6)) && put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            ok = put(0xE0 | (code >> 12)) && put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
        } else {
            ok = put(0xF0 | (code >> 18)) && put(0x80 | ((code >> 12) & 0x3F)) &&
                 put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
        }
        if (!ok) return false;
    }
    out[used] = '\0';
    return true;
}

int RuntimeSeek(FILE* stream, int64_t offset, int origin) {
    if (RuntimeFaultHit(kFaultSeek)) return -1;
    return ::fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

int64_t RuntimeTell(FILE* stream) {
    if (RuntimeFaultHit(kFaultTell)) return -1;
    return static_cast<int64_t>(::ftello(stream));
}

int RuntimeTruncate(FILE* stream, uint64_t length) {
    if (RuntimeFaultHit(kFaultTruncate)) return -1;
    if (std::fflush(stream) != 0) return -1;
    if (::ftruncate(::fileno(stream), static_cast<off_t>(length)) != 0) return -1;
    RuntimeRecord(kEventTruncate, stream, static_cast<int64_t>(length), nullptr, 0);
    return 0;
}

int64_t RuntimeTellQuiet(FILE* stream) {
    return static_cast<int64_t>(::ftello(stream));
}

int RuntimeSync(FILE* stream) {
    if (RuntimeFaultHit(kFaultSync)) return -1;
    if (std::fflush(stream) != 0) return -1;
    if (::fsync(::fileno(stream)) != 0) return -1;
    RuntimeRecord(kEventSync, stream, 0, nullptr, 0);
    return 0;
}

namespace {

// The directory part of path ("." when it has none).
std::string DirectoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

}  // namespace

int RuntimeReplace(const char* from, const char* to) {
    if (RuntimeFaultHit(kFaultRename)) return -1;
    if (::rename(from, to) != 0) return -1;
    // The new name is only durable once the directory that holds it is.
    int dir = ::open(DirectoryOf(to).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0) return -1;
    int synced = ::fsync(dir);
    int saved = errno;
    ::close(dir);
    errno = saved;
    if (synced != 0) return -1;
    RuntimeRecordPaths(kEventRename, from, to);
    return 0;
}

int RuntimeRename(const char* from, const char* to) {
    if (RuntimeFaultHit(kFaultRename)) return -1;
    if (::rename(from, to) != 0) return -1;
    return 0;
}

bool RuntimeReplaceNeedsClosedFiles() {
    return false;
}

int RuntimeLock(FILE* stream, bool exclusive) {
    // flock, not fcntl: its lock belongs to this open file, so another stream
    // the library opens on the same file (and closes) leaves it alone.
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const uint32_t wait = RuntimeLockWait();
    uint32_t waited = 0;
    for (;;) {
        if (RuntimeFaultHit(kFaultLock)) return -1;
        if (::flock(::fileno(stream), operation) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (waited >= wait) {
            errno = EAGAIN;
            return -1;
        }
        const uint32_t step = waited < 100 ? 5 : 20;
        ::usleep(step * 1000);
        RuntimeLockWaited(waited, waited + step);
        waited += step;
    }
}

void RuntimeUnlock(FILE* stream) {
    if (stream != nullptr) ::flock(::fileno(stream), LOCK_UN);
}

bool RuntimeStreamIsPath(FILE* stream, const char* path) {
    struct stat open {};
    struct stat named {};
    if (::fstat(::fileno(stream), &open) != 0 || ::stat(path, &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

FILE* RuntimeCreateScratch(const char* path) {
    // O_EXCL also refuses a symbolic link, dangling or not.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, "w+b");
    if (stream == nullptr) {
        const int saved = errno;
        ::close(fd);
        ::unlink(path);
        errno = saved;
        return nullptr;
    }
    if (RuntimeRecording()) RuntimeRecordOpen(stream, path, true);
    return stream;
}

int RuntimeCopyPermissions(FILE* from, FILE* to) {
    struct stat st {};
    if (::fstat(::fileno(from), &st) != 0) return -1;
    return ::fchmod(::fileno(to), st.st_mode & 0777) == 0 ? 0 : -1;
}

int RuntimeMkdir(const char* path) {
    return ::mkdir(path, 0777) == 0 ? 0 : -1;
}

int RuntimeChmod(const char* path, uint16_t mode) {
    // Only the nine permission bits: an archive never sets set-id or sticky bits.
    return ::chmod(path, static_cast<mode_t>(mode & 0777)) == 0 ? 0 : -1;
}

int RuntimeSetTimes(const char* path, int64_t accessed, int64_t modified) {
    struct utimbuf times;
    times.actime = static_cast<time_t>(accessed);
    times.modtime = static_cast<time_t>(modified);
    return ::utime(path, &times) == 0 ? 0 : -1;
}

int RuntimeAccess(const char* path) {
    return ::access(path, F_OK) == 0 ? 0 : -1;
}

char* RuntimeStrdup(const char* text) {
    return text == nullptr ? nullptr : ::strdup(text);
}
