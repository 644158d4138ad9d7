// Loaded into the tool ahead of the C library (LD_PRELOAD): every fsync
// fails as on a disk that cannot take the data, so the tests see what an
// add tells its user when its commit fails.
#include <cerrno>

extern "C" int fsync(int) {
    errno = EIO;
    return -1;
}
