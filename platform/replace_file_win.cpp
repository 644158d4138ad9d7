// Temporary file beside a destination, attributes and times on the open
// handle, and the replacing move that puts it in place, on Windows.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/replace_file.h"

namespace {

// Reads the thread's last Win32 error, so it must run right after the failed call, before another
// API call overwrites it. Codes not listed become EIO.
int ErrnoFromLastError() {
    switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

}  // namespace

FILE* RuntimeCreateBeside(const char* destination, char** tempPath) {
    if (destination == nullptr || tempPath == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    *tempPath = nullptr;
    // Ends up as the length of the directory part, separator included: 5 for "C:\a\b.txt", 2 for
    // "C:b.txt", and 0 for a bare name, which puts the temporary file in the current directory.
    size_t dirLength = 0;
    for (size_t i = 0; destination[i] != '\0'; ++i) {
        // A trailing byte of a double-byte character may be 0x5C; skip it.
        if (::IsDBCSLeadByte(static_cast<BYTE>(destination[i])) && destination[i + 1] != '\0') {
            ++i;
            continue;
        }
        if (destination[i] == '\\' || destination[i] == '/' || (i == 1 && destination[i] == ':'))
            dirLength = i + 1;
    }
    // The generated name takes 19 bytes: a 10-character prefix, 8 hex digits and the terminator.
    const size_t nameRoom = 32;
    char* path = static_cast<char*>(std::malloc(dirLength + nameRoom));
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(path, destination, dirLength);
    // Shared by all threads and incremented atomically, so simultaneous calls draw different
    // counts.
    static volatile LONG counter = 0;
    const DWORD seed = ::GetCurrentProcessId() * 2654435761u ^ ::GetTickCount();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const DWORD n = seed + static_cast<DWORD>(::InterlockedIncrement(&counter)) * 40503u;
        std::snprintf(path + dirLength, nameRoom, ".qvt-part-%08lx", static_cast<unsigned long>(n));
        // _O_EXCL is what guarantees a new file; the number in the name only makes a clash
        // unlikely.
        const int fd = ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            // Only a taken name is worth another try. Any other error ends the loop, and its errno
            // reaches the caller, as EEXIST does after 100 clashes.
            if (errno == EEXIST) continue;
            break;
        }
        FILE* stream = ::_fdopen(fd, "wb");
        if (stream == nullptr) {
            // The cleanup calls may change errno, so the cause is kept. Closing comes before
            // unlinking because Windows refuses to delete a file the runtime holds open.
            const int saved = errno;
            ::_close(fd);
            ::_unlink(path);
            std::free(path);
            errno = saved;
            return nullptr;
        }
        *tempPath = path;
        return stream;
    }
    const int saved = errno;
    std::free(path);
    errno = saved;
    return nullptr;
}

// No mask applies here; only bits above the low nine are dropped, so octal 4755 becomes 0755.
uint16_t RuntimeCreationMode(uint16_t mode) {
    return static_cast<uint16_t>(mode & 0777);
}

int RuntimeSetModeAndTimes(FILE* stream, uint16_t mode, int64_t time) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Buffered data must go out first, since a write after the stamps are set would move the
    // last-write time again.
    if (std::fflush(stream) != 0) return -1;
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // 100 ns steps since 1601-01-01.
    const int64_t ticks = (time + 11644473600LL) * 10000000LL;
    FILE_BASIC_INFO info;
    std::memset(&info, 0, sizeof info);  // zero times stay as they are
    // A time of 0 gives 116444736000000000 ticks here.
    info.LastAccessTime.QuadPart = ticks;
    info.LastWriteTime.QuadPart = ticks;
    // Zero attributes would mean "leave unchanged", so NORMAL is needed to clear read-only. Octal
    // 0644 has the 0x0080 bit and gives NORMAL; 0444 gives READONLY.
    info.FileAttributes = (mode & 0x0080) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info)) {
        errno = ErrnoFromLastError();
        return -1;
    }
    return 0;
}

// A directory that already exists counts as a failure, with errno EEXIST.
int RuntimeMkdirMode(const char* path, uint16_t) {
    return ::_mkdir(path) == 0 ? 0 : -1;
}
