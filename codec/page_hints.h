// Hints to the system about fresh memory, in one place for the codec and the
// block loops. Each is only a hint: where the system lacks it, or refuses,
// the memory works as it is.
#pragma once
#include <cstddef>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

// 2 MiB pages, where the system gives them on request, for the whole 2 MiB
// stretches of [memory, memory + bytes): the pages not yet touched take them.
// Memory read and written all over (the sort's array, the inverse's table)
// then misses the address translation cache far less, and is mapped in a
// fault per 2 MiB instead of one per 4 KiB.
inline void AskForLargePages(void* memory, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(memory) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(kLargePage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

// The whole pages of [memory, memory + bytes) mapped in now, in one call,
// instead of one page fault at a time as they are first written (about 70%
// dearer: 5 MiB in 5.2 ms against 3.1 ms).
inline void MapPagesIn(void* memory, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t kPage = 4096;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(memory) + kPage - 1) & ~(kPage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(kPage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)memory;
    (void)bytes;
#endif
}
