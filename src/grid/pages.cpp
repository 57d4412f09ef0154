#include "grid/pages.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qv {

void ZeroedPages::release() {
#if defined(__linux__)
    if (map_len) ::munmap(mem, map_len);
#endif
    if (!map_len) std::free(mem);
    mem = nullptr;
    len = map_len = 0;
}

void ZeroedPages::reset(size_t n, size_t size) {
    release();
    if (size != 0 && n > std::numeric_limits<size_t>::max() / size) throw std::bad_alloc();
    const size_t bytes = n * size;
#if defined(__linux__)
    if (kMapsLarge && bytes >= kHugePage) {
        if (bytes > std::numeric_limits<size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
        const size_t want = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        // One page more than wanted, so that an aligned start lies inside;
        // the rest before and after it is given back at once.
        const size_t got = want + kHugePage;
        void* m = ::mmap(nullptr, got, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        const uintptr_t at = reinterpret_cast<uintptr_t>(m);
        const uintptr_t start = (at + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
        if (start > at) ::munmap(m, start - at);
        const uintptr_t end = start + want;
        if (at + got > end) ::munmap(reinterpret_cast<void*>(end), at + got - end);
#if defined(MADV_HUGEPAGE)
        // Advice only: without transparent huge pages the block keeps small ones.
        (void)::madvise(reinterpret_cast<void*>(start), want, MADV_HUGEPAGE);
#endif
        mem = reinterpret_cast<void*>(start);
        len = bytes;
        map_len = want;
        return;
    }
#endif
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p) throw std::bad_alloc();
    mem = p;
    len = bytes;
}

}  // namespace qv
