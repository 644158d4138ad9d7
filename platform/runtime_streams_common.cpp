// The stream calls that are the same on every platform: the standard
// runtime's own, behind the fault hook that tests arm.
#include <cerrno>
#include <cstdio>

#include "platform/runtime.h"
#include "platform/runtime_faults.h"

size_t RuntimeRead(void* buffer, size_t size, FILE* stream) {
    if (RuntimeFaultHit(kFaultRead)) {
        // Lets RuntimeHasError tell this 0 from an ordinary end of file.
        RuntimeMarkStreamFaulted(stream);
        return 0;
    }
    return std::fread(buffer, 1, size, stream);
}

size_t RuntimeWrite(const void* buffer, size_t size, FILE* stream) {
    if (RuntimeFaultHit(kFaultWrite)) {
        RuntimeMarkStreamFaulted(stream);
        return 0;
    }
    if (RuntimeRecording()) {
        // Taken before the write, which moves the position.
        const int64_t at = RuntimeTellQuiet(stream);
        const size_t written = std::fwrite(buffer, 1, size, stream);
        // After a short write only the bytes that were accepted are recorded.
        if (written > 0) RuntimeRecord(kEventWrite, stream, at, buffer, written);
        return written;
    }
    return std::fwrite(buffer, 1, size, stream);
}

int RuntimeFlush(FILE* stream) {
    if (RuntimeFaultHit(kFaultFlush)) {
        RuntimeMarkStreamFaulted(stream);
        return EOF;
    }
    return std::fflush(stream);
}

// The stream is really closed even when a failure is injected, so its descriptor is not leaked.
// The armed errno is saved first because fclose may overwrite it. The stream must not be used
// again, whatever is returned.
int RuntimeClose(FILE* stream) {
    if (stream == nullptr) return EOF;
    bool injected = RuntimeFaultHit(kFaultClose);
    int saved = errno;
    RuntimeForgetStream(stream);
    RuntimeRecordClose(stream);
    int result = std::fclose(stream);
    if (injected) {
        errno = saved;
        return EOF;
    }
    return result;
}

bool RuntimeAtEnd(FILE* stream) {
    return std::feof(stream) != 0;
}

bool RuntimeHasError(FILE* stream) {
    return std::ferror(stream) != 0 || RuntimeStreamFaulted(stream);
}

// Both the real indicator and the hook's mark must go, or RuntimeHasError would stay true.
void RuntimeClearError(FILE* stream) {
    std::clearerr(stream);
    RuntimeForgetStream(stream);
}

int RuntimeRemove(const char* path) {
    if (std::remove(path) != 0) return -1;
    // Reported only after success, so a failed removal leaves no event.
    RuntimeRecordPaths(kEventRemove, path, nullptr);
    return 0;
}
