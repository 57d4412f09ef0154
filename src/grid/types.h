// Basic value types shared by every engine: cells, edges, failures, and the
// open-addressing hash containers used for sparse keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// A broken invariant of the native code; the binding raises the internal-error
// exception with this text.
struct InternalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Cell {
    int32_t ix = 0, iy = 0, layer = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Cell order: ascending by (ix, iy, layer), signed.
inline bool cell_less(const Cell& a, const Cell& b) {
    if (a.ix != b.ix) return a.ix < b.ix;
    if (a.iy != b.iy) return a.iy < b.iy;
    return a.layer < b.layer;
}
// cell_less as a function object: the standard algorithms inline it, where
// they call through a function pointer.
struct CellLess {
    bool operator()(const Cell& a, const Cell& b) const { return cell_less(a, b); }
};

struct Edge {
    Cell a, b;
    friend bool operator==(const Edge&, const Edge&) = default;
};

inline bool is_via_edge(const Edge& e) {
    return e.a.ix == e.b.ix && e.a.iy == e.b.iy && e.a.layer != e.b.layer;
}

// Wrapping 64-bit arithmetic: indices of cells far outside the grid wrap
// instead of overflowing.
inline int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The index spaces. All three are signed 64-bit and are formed only by the
// conversion function of the same name below.
using CellIndex = int64_t;   // (layer * ny + iy) * nx + ix: key of per-cell tables, maps and sets
using PlaneIndex = int64_t;  // iy * nx + ix: a position in one layer's plane
using GcellKey = int64_t;    // gx * kGcellFactor + gy: a gcell of the plane

// Multiplier of a gcell's x coordinate in its key. Not a power of two: keys
// are compared with keys the caller computed the same way.
inline constexpr int64_t kGcellFactor = 2000000;

// Odd 64-bit multiplier (2^64 / golden ratio) used to combine hashed fields.
inline constexpr uint64_t kHashMul = 0x9E3779B97F4A7C15ULL;

// Cell index (layer * ny + iy) * nx + ix from sign-extended 32-bit values.
inline CellIndex cell_index(int32_t nx, int32_t ny, int32_t ix, int32_t iy, int32_t layer) {
    return wrap_add(wrap_mul(wrap_add(wrap_mul(layer, ny), iy), nx), ix);
}
inline CellIndex cell_index(int32_t nx, int32_t ny, const Cell& c) {
    return cell_index(nx, ny, c.ix, c.iy, c.layer);
}
inline PlaneIndex plane_index(int32_t nx, int32_t ix, int32_t iy) {
    return wrap_add(wrap_mul(iy, nx), ix);
}

// Truncating 32-bit division that reports the two undefined cases (a zero
// divisor, and INT32_MIN / -1) as broken invariants instead of executing them.
inline int32_t checked_div(int32_t a, int32_t b) {
    if (b == 0) throw InternalError("integer division by zero (gc = 0)");
    if (b == -1 && a == INT32_MIN) throw InternalError("integer division overflow: " + std::to_string(a) + " / -1");
    return a / b;
}

// Gcell key of the gcell (gx, gy), in wrapping 64-bit arithmetic.
inline GcellKey gcell_key(int32_t gx, int32_t gy) { return wrap_add(wrap_mul(gx, kGcellFactor), gy); }

// Gcell key of the gcell holding cell (ix, iy): (ix / gc, iy / gc), truncating
// toward zero. Throws InternalError for gc = 0 and for INT32_MIN / -1.
inline GcellKey gcell_key(int32_t ix, int32_t iy, int32_t gc) {
    return gcell_key(checked_div(ix, gc), checked_div(iy, gc));
}

// ---------------------------------------------------------------------------
// Hashing

inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Integer keys: one multiplication by the odd constant. The containers take
// the top bits of a hash, and the top bits of k * kHashMul spread runs and
// strided keys (cell indices of rows, columns and layers) over the table.
template <class K>
struct KeyHash {
    uint64_t operator()(const K& k) const { return static_cast<uint64_t>(k) * kHashMul; }
};

template <>
struct KeyHash<Cell> {
    uint64_t operator()(const Cell& c) const {
        uint64_t h = static_cast<uint32_t>(c.ix);
        h = h * kHashMul + static_cast<uint32_t>(c.iy);
        h = h * kHashMul + static_cast<uint32_t>(c.layer);
        return mix64(h);
    }
};

// Open-addressing hash map with linear probing and backward-shift deletion.
// Each slot holds its flag, key and value together, so a lookup touches one
// cache line in the common case. A key's home slot is the top bits of its
// hash, so a hasher must mix into the high bits. Iteration order is arbitrary (but not
// seeded); callers never let it reach a result.
template <class K, class V, class H = KeyHash<K>>
class HashMap {
    struct Slot {
        K key{};
        bool full = false;
        V val{};
    };

public:
    HashMap() = default;
    HashMap(const HashMap&) = default;
    HashMap& operator=(const HashMap&) = default;
    HashMap(HashMap&& o) noexcept { swap(o); }
    HashMap& operator=(HashMap&& o) noexcept {
        if (this != &o) {
            HashMap t;
            swap(t);
            swap(o);
        }
        return *this;
    }
    void swap(HashMap& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(size_, o.size_);
        std::swap(mask_, o.mask_);
        std::swap(shift_, o.shift_);
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void reserve(size_t n) {
        if (n == 0) return;  // nothing to make room for: an empty map allocates nothing
        size_t need = 8;
        while (need * 3 / 4 < n) {
            if (need > (SIZE_MAX >> 2)) throw std::bad_alloc();
            need <<= 1;
        }
        if (need > capacity()) rehash(need);
    }

    V* find(const K& k) {
        if (size_ == 0) return nullptr;
        // The probe walks slot pointers and wraps at the end, which takes
        // fewer steps per probe than masking an index.
        Slot* const first = slots_.data();
        Slot* const end = first + slots_.size();
        for (Slot* s = first + slot_of(k); s->full;) {
            if (s->key == k) return &s->val;
            if (++s == end) s = first;
        }
        return nullptr;
    }
    const V* find(const K& k) const { return const_cast<HashMap*>(this)->find(k); }
    bool contains(const K& k) const { return find(k) != nullptr; }

    // Returns the value for k, inserting a default-constructed one if absent;
    // the flag tells whether it was inserted.
    std::pair<V*, bool> try_emplace(const K& k) {
        if ((size_ + 1) * 4 > capacity() * 3) rehash(capacity() ? capacity() * 2 : 8);
        size_t i = slot_of(k);
        while (slots_[i].full) {
            if (slots_[i].key == k) return {&slots_[i].val, false};
            i = (i + 1) & mask_;
        }
        Slot& s = slots_[i];
        s.full = true;
        s.key = k;
        s.val = V();
        ++size_;
        return {&s.val, true};
    }
    V& operator[](const K& k) { return *try_emplace(k).first; }

    bool erase(const K& k) {
        if (size_ == 0) return false;
        size_t i = slot_of(k);
        while (slots_[i].full) {
            if (slots_[i].key == k) {
                erase_slot(i);
                return true;
            }
            i = (i + 1) & mask_;
        }
        return false;
    }

    // Removes every entry, keeping the allocated capacity.
    void clear() {
        if (size_ == 0) return;
        for (Slot& s : slots_) {
            if (s.full) {
                s.full = false;
                s.val = V();
            }
        }
        size_ = 0;
    }

    template <class F>
    void for_each(F&& f) {
        for (Slot& s : slots_)
            if (s.full) f(static_cast<const K&>(s.key), s.val);
    }
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.full) f(s.key, s.val);
    }

private:
    size_t capacity() const { return slots_.size(); }
    size_t slot_of(const K& k) const { return home(H()(k), shift_); }
    static size_t home(uint64_t h, unsigned shift) { return static_cast<size_t>(h >> shift); }

    // Out of line: inlined into every insert's loop it costs registers there
    // (1.3% of a route_boxes batch) for a path that runs once per doubling.
    [[gnu::noinline]] void rehash(size_t cap) {
        std::vector<Slot> slots(cap);
        const size_t mask = cap - 1;
        unsigned shift = 64;
        for (size_t c = cap; c > 1; c >>= 1) --shift;
        for (Slot& s : slots_) {
            if (!s.full) continue;
            size_t j = home(H()(s.key), shift);
            while (slots[j].full) j = (j + 1) & mask;
            slots[j].full = true;
            slots[j].key = s.key;
            slots[j].val = std::move(s.val);
        }
        slots_.swap(slots);
        mask_ = mask;
        shift_ = shift;
    }

    void erase_slot(size_t i) {
        size_t j = i;
        for (;;) {
            j = (j + 1) & mask_;
            if (!slots_[j].full) break;
            size_t home = slot_of(slots_[j].key);
            // Move j back to i unless its home lies cyclically in (i, j].
            bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            slots_[i].key = slots_[j].key;
            slots_[i].val = std::move(slots_[j].val);
            i = j;
        }
        slots_[i].full = false;
        slots_[i].val = V();
        --size_;
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 63;  // 64 - log2(capacity)
};

struct Empty {};

template <class K, class H = KeyHash<K>>
class HashSet {
public:
    size_t size() const { return m_.size(); }
    bool empty() const { return m_.empty(); }
    void reserve(size_t n) { m_.reserve(n); }
    bool insert(const K& k) { return m_.try_emplace(k).second; }
    bool contains(const K& k) const { return m_.contains(k); }
    bool erase(const K& k) { return m_.erase(k); }
    void clear() { m_.clear(); }
    template <class F>
    void for_each(F&& f) const {
        m_.for_each([&](const K& k, const Empty&) { f(k); });
    }

private:
    HashMap<K, Empty, H> m_;
};

}  // namespace qv
