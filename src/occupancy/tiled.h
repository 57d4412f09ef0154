// A dense table over the cells of the grid, allocated by tile where it is
// written: rows are layer * ny + iy, columns ix, and a tile is a square of
// 32 x 32 cells. A table that was never written holds no memory, and one that
// covers a few routes holds only the tiles around them. Keys beyond the dense
// range (a layer below 0 or far above the grid's) have no slot here; callers
// keep them in a hash map beside the table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

template <class T>
class TiledTable {
public:
    static constexpr int kShift = 5;
    static constexpr int64_t kSide = int64_t{1} << kShift;
    static constexpr int64_t kTileCells = kSide * kSide;
    // Layers 0 .. kLayers - 1 (and the rows of the layers above that share
    // their indices) are dense.
    static constexpr int64_t kLayers = 64;

    TiledTable() = default;
    TiledTable(int32_t nx, int32_t ny) {
        if (nx <= 0 || ny <= 0) return;
        cols_ = nx;
        tiles_x_ = (cols_ + kSide - 1) >> kShift;
        // Keep every dense index below 2^52 so that the row of an index is
        // found with one floating-point multiply (see locate()).
        rows_ = std::min<int64_t>(int64_t{ny} * kLayers, (int64_t{1} << 52) / cols_);
        inv_cols_ = 1.0 / static_cast<double>(cols_);
    }
    TiledTable(TiledTable&& o) noexcept { swap(o); }
    TiledTable& operator=(TiledTable&& o) noexcept {
        if (this != &o) {
            TiledTable t;
            swap(t);
            swap(o);
        }
        return *this;
    }
    void swap(TiledTable& o) noexcept {
        std::swap(cols_, o.cols_);
        std::swap(rows_, o.rows_);
        std::swap(tiles_x_, o.tiles_x_);
        std::swap(banded_rows_, o.banded_rows_);
        std::swap(inv_cols_, o.inv_cols_);
        std::swap(tiles_, o.tiles_);
        bands_.swap(o.bands_);
    }

    int64_t cols() const { return cols_; }
    bool in_rows(int64_t row) const { return static_cast<uint64_t>(row) < static_cast<uint64_t>(rows_); }
    // Whether `row` lies in the rows and in a band the table has an entry
    // for (its tiles may still be absent): find_banded needs no other test.
    // A row that is in_rows but not banded has no written slot.
    bool in_banded(int64_t row) const { return static_cast<uint64_t>(row) < static_cast<uint64_t>(banded_rows_); }

    // Row and column of a cell index; false when the index has no slot here.
    bool locate(int64_t idx, int64_t& row, int64_t& col) const {
        if (static_cast<uint64_t>(idx) >= static_cast<uint64_t>(rows_ * cols_)) return false;
        int64_t r = static_cast<int64_t>(static_cast<double>(idx) * inv_cols_);
        int64_t c = idx - r * cols_;
        while (c < 0) --r, c += cols_;
        while (c >= cols_) ++r, c -= cols_;
        row = r;
        col = c;
        return true;
    }

    // The slot at (row, col), or null when its tile was never written.
    // Requires in_rows(row) and 0 <= col < cols().
    const T* find(int64_t row, int64_t col) const {
        const T* t = tile(row, col);
        return t ? t + offset(row, col) : nullptr;
    }
    T* find(int64_t row, int64_t col) { return const_cast<T*>(static_cast<const TiledTable*>(this)->find(row, col)); }
    // find() for a row that is in_banded.
    const T* find_banded(int64_t row, int64_t col) const {
        const T* t = banded_tile(row, col);
        return t ? t + offset(row, col) : nullptr;
    }

    // The slot at (row, col), allocating its tile (value-initialised) first.
    // Slots are column-major within a tile: the slot of (row + k, col) is
    // k slots further while row + k stays in the tile's rows.
    T& at(int64_t row, int64_t col) {
        T* t = const_cast<T*>(tile(row, col));
        if (!t) [[unlikely]]
            t = add_tile(row, col);
        return t[offset(row, col)];
    }

    // Calls f(row0, col0, tile) for every allocated tile; the tile's slot
    // (r, c) is the cell (row0 + r, col0 + c), at tile[c * kSide + r].
    template <class F>
    void for_each_tile(F&& f) const {
        for (size_t b = 0; b < bands_.size(); ++b) {
            if (!bands_[b]) continue;
            for (size_t tx = 0; tx < static_cast<size_t>(tiles_x_); ++tx)
                if (const T* t = bands_[b][tx].get())
                    f(static_cast<int64_t>(b) << kShift, static_cast<int64_t>(tx) << kShift, t);
        }
    }

    // Sets every slot back to its value-initialised state, keeping the tiles.
    void clear_slots() {
        for (auto& band : bands_) {
            if (!band) continue;
            for (int64_t tx = 0; tx < tiles_x_; ++tx)
                if (T* t = band[static_cast<size_t>(tx)].get()) std::fill(t, t + kTileCells, T{});
        }
    }

    size_t tiles() const { return tiles_; }

private:
    // Requires in_rows(row): then the band of `row` has an entry exactly
    // when the row is below banded_rows_.
    const T* tile(int64_t row, int64_t col) const { return in_banded(row) ? banded_tile(row, col) : nullptr; }
    const T* banded_tile(int64_t row, int64_t col) const {
        const std::unique_ptr<T[]>* band = bands_[static_cast<size_t>(row >> kShift)].get();
        return band ? band[static_cast<size_t>(col >> kShift)].get() : nullptr;
    }
    [[gnu::noinline]] T* add_tile(int64_t row, int64_t col) {
        const size_t b = static_cast<size_t>(row >> kShift);
        if (b >= bands_.size()) {
            bands_.resize(b + 1);
            banded_rows_ = std::min(rows_, static_cast<int64_t>(bands_.size()) << kShift);
        }
        Band& band = bands_[b];
        if (!band) band.reset(new std::unique_ptr<T[]>[static_cast<size_t>(tiles_x_)]());
        std::unique_ptr<T[]>& t = band[static_cast<size_t>(col >> kShift)];
        t.reset(new T[kTileCells]());
        ++tiles_;
        return t.get();
    }

    // Column-major inside a tile: a footprint's inner loop runs along iy,
    // which is along a row index, so consecutive coverings are neighbours.
    static size_t offset(int64_t row, int64_t col) {
        return static_cast<size_t>(((col & (kSide - 1)) << kShift) | (row & (kSide - 1)));
    }

    // A band: the tile pointers of 32 rows, tiles_x_ of them, null when
    // none of its tiles was written.
    using Band = std::unique_ptr<std::unique_ptr<T[]>[]>;

    int64_t cols_ = 0, rows_ = 0, tiles_x_ = 0;
    int64_t banded_rows_ = 0;  // min(rows_, bands_.size() * kSide)
    double inv_cols_ = 0;
    size_t tiles_ = 0;
    std::vector<Band> bands_;
};

// A set of cells as bits, allocated by tile like TiledTable: rows are
// layer * ny + iy of an nx x ny plane, columns ix, and a tile of 32 x 32
// cells is 32 words, one per column, bit r for the tile's row r. Memory
// follows the tiles that hold a cell (plus one tile pointer per column of
// tiles in each band of 32 rows that holds one), never the whole plane.
class TiledBits {
public:
    static constexpr int kShift = 5;
    static constexpr int64_t kSide = int64_t{1} << kShift;

    TiledBits() = default;
    // Cells of layers 0 .. nz - 1 of an nx x ny plane.
    TiledBits(int32_t nx, int32_t ny, int32_t nz) {
        if (nx <= 0 || ny <= 0 || nz <= 0) return;
        nx_ = nx;
        ny_ = ny;
        nz_ = nz;
        tiles_x_ = (int64_t{nx} + kSide - 1) >> kShift;
        rows_ = int64_t{ny} * nz;
    }

    bool has_grid(int32_t nx, int32_t ny, int32_t nz) const { return nx_ == nx && ny_ == ny && nz_ == nz; }

    // Adds the cell of index `idx`; an index outside the layers is left out
    // (false), since no query can name it.
    bool insert(int64_t idx) {
        if (rows_ == 0 || idx < 0) return false;
        const int64_t row = idx / nx_, col = idx - row * nx_;
        if (row >= rows_) return false;
        const size_t b = static_cast<size_t>(row >> kShift);
        if (b >= bands_.size()) {
            bands_.resize(b + 1);
            banded_rows_ = static_cast<int64_t>(bands_.size()) << kShift;
        }
        Band& band = bands_[b];
        if (!band) band.reset(new std::unique_ptr<uint32_t[]>[static_cast<size_t>(tiles_x_)]());
        std::unique_ptr<uint32_t[]>& t = band[static_cast<size_t>(col >> kShift)];
        if (!t) {
            t.reset(new uint32_t[kSide]());
            ++tiles_;
        }
        t[col & (kSide - 1)] |= uint32_t{1} << (row & (kSide - 1));
        return true;
    }

    // Whether the cell at (row, col) is in the set; requires 0 <= row < nz * ny
    // and 0 <= col < nx.
    bool contains(int64_t row, int64_t col) const {
        if (row >= banded_rows_) return false;
        const std::unique_ptr<uint32_t[]>* band = bands_[static_cast<size_t>(row >> kShift)].get();
        if (!band) return false;
        const uint32_t* t = band[static_cast<size_t>(col >> kShift)].get();
        return t && (t[col & (kSide - 1)] >> (row & (kSide - 1)) & 1u);
    }

    size_t tiles() const { return tiles_; }

private:
    using Band = std::unique_ptr<std::unique_ptr<uint32_t[]>[]>;

    int32_t nx_ = 0, ny_ = 0, nz_ = 0;
    int64_t tiles_x_ = 0, rows_ = 0;
    int64_t banded_rows_ = 0;  // bands_.size() * kSide
    size_t tiles_ = 0;
    std::vector<Band> bands_;
};

}  // namespace qv
