/*
 * Compares device and inode from fstat, so hard links match; null or a failed fstat gives false.
 */
#include "platform/same_file.h"

#include <sys/stat.h>

bool RuntimeSameFile(FILE* first, FILE* second) {
    if (first == nullptr || second == nullptr) return false;
    struct stat a {};
    struct stat b {};
    if (fstat(fileno(first), &a) != 0 || fstat(fileno(second), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
