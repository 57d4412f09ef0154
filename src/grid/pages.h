// Zeroed memory for a large table that is read at scattered places, such as
// a search's window records.
//
// Its pages are faulted in as they are first touched, as calloc's are. On
// Linux a block of kHugePage bytes or more is mapped on its own, aligned to
// kHugePage, and the kernel is asked to back it with pages of that size where
// it can (transparent huge pages in "madvise" mode, the default of many
// distributions). Reads scattered over many megabytes of 4 KB pages mostly
// miss the TLB as well as the caches, and each such miss waits for a page
// walk first. Elsewhere, and for smaller blocks, the memory comes from calloc.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif

namespace qv {

class ZeroedPages {
public:
    static constexpr size_t kHugePage = size_t{1} << 21;
    // Whether blocks of kHugePage bytes or more are mappings of their own.
    // Not under AddressSanitizer, which guards the blocks of the C allocator
    // only: a read past the end of a mapping would go unseen.
#if defined(__linux__) && !defined(QV_ADDRESS_SANITIZER)
    static constexpr bool kMapsLarge = true;
#else
    static constexpr bool kMapsLarge = false;
#endif

    ZeroedPages() = default;
    ~ZeroedPages() { release(); }
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;

    // Replaces the block by n zeroed elements of `size` bytes, as calloc
    // gives them; the old block is freed first. Throws std::bad_alloc (also
    // when n * size overflows), and then holds no block.
    void reset(size_t n, size_t size);
    // Frees the block.
    void release();

    void* data() const { return mem; }
    size_t size() const { return len; }
    // Whether the block is a mapping of its own (aligned to kHugePage).
    bool mapped() const { return map_len != 0; }

private:
    void* mem = nullptr;
    size_t len = 0;
    size_t map_len = 0;  // bytes of the mapping; 0 for calloc's memory
};

}  // namespace qv
