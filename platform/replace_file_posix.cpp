// Temporary file beside a destination, modes and times on the open file, and
// the rename that puts it in place, on POSIX.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/replace_file.h"

namespace {

// The file creation mask without changing it: umask() can only be read by
// setting it, which would race with files other threads create meanwhile.
mode_t CreationMask() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                std::fclose(status);
                return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
            }
        }
        std::fclose(status);
    }
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask & 0777;
}

}  // namespace

FILE* RuntimeCreateBeside(const char* destination, char** tempPath) {
    if (destination == nullptr || tempPath == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    *tempPath = nullptr;
    static const char kTemplate[] = ".qvt-part-XXXXXX";
    const char* slash = std::strrchr(destination, '/');
    const size_t dirLength = slash == nullptr ? 0 : static_cast<size_t>(slash - destination) + 1;
    char* path = static_cast<char*>(std::malloc(dirLength + sizeof kTemplate));
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(path, destination, dirLength);
    std::memcpy(path + dirLength, kTemplate, sizeof kTemplate);
    // mkstemp creates the file exclusively with mode 0600.
    int fd = ::mkstemp(path);
    if (fd < 0) {
        int saved = errno;
        std::free(path);
        errno = saved;
        return nullptr;
    }
    FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        int saved = errno;
        ::close(fd);
        ::unlink(path);
        std::free(path);
        errno = saved;
        return nullptr;
    }
    *tempPath = path;
    return stream;
}

uint16_t RuntimeCreationMode(uint16_t mode) {
    return static_cast<uint16_t>(mode & 0777 & ~CreationMask());
}

int RuntimeSetModeAndTimes(FILE* stream, uint16_t mode, int64_t time) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (std::fflush(stream) != 0) return -1;
    const int fd = ::fileno(stream);
    if (::fchmod(fd, static_cast<mode_t>(RuntimeCreationMode(mode))) != 0) return -1;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(time);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return ::futimens(fd, times) == 0 ? 0 : -1;
}

int RuntimeMkdirMode(const char* path, uint16_t mode) {
    // mkdir applies the creation mask itself.
    return ::mkdir(path, static_cast<mode_t>(mode & 0777)) == 0 ? 0 : -1;
}
