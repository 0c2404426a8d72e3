// The stored vectors and what is kept beside each of them.
//
// Rows are row-major, addressed by node id, in the store's element type
// (lumetra/storage.h): float32 as given, or rounded once to a 16-bit type on
// the way in. Where the certified scorer's bound needs it (the similarities,
// unless every pair is scored exactly) each row also keeps the Euclidean norm
// of its stored values, rounded up. Everything that reads a stored vector
// goes through this store and its view, which hands the scorer float32
// values: the rows themselves, or 16-bit rows widened (exactly) into the
// caller's scratch. So no graph code knows the element type.
//
// The rows are the store's own vector or, for an index mapped from its file,
// rows read in place from memory the store does not own (the index keeps that
// memory alive); both are read through the same view. A store of borrowed rows
// is read-only, and a copy of it owns a copy of its rows.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumetra/large_array.h"
#include "lumetra/storage.h"

namespace lumetra {

class IndexFile;

/// One side of a scored pair: a vector and the norm it carries (normUp where
/// the store keeps norms, else 0). A query, a row being inserted, or a stored
/// row scoring its own neighbours.
struct Probe {
    const float* v;
    double norm;
};

/// The store as one call reads it; valid until the store next grows.
struct StoreView {
    const float* data;       ///< float32 rows: row i is data[i * dim, (i + 1) * dim); null for 16-bit rows
    const uint16_t* narrow;  ///< 16-bit rows, laid out the same; null for float32 rows
    const double* norms;     ///< norms[i]: normUp of row i; null where norms are not kept
    size_t dim;              ///< values per row
    Storage storage;         ///< the element type

    /// Whether rows must be widened before they are scored.
    bool widens() const { return narrow != nullptr; }
    /// Float32 row id in place; only for a float32 store.
    const float* row(int id) const {
        assert(!widens());
        return data + static_cast<size_t>(id) * dim;
    }
    /// Row id as float32 values: the row itself, or widened into `into`
    /// (dim floats of the caller's) for a 16-bit store.
    const float* floats(int id, float* into) const;
    /// Where row id starts (what a prefetch of it requests).
    const void* address(int id) const {
        return widens() ? static_cast<const void*>(narrow + static_cast<size_t>(id) * dim)
                        : static_cast<const void*>(data + static_cast<size_t>(id) * dim);
    }
    /// Bytes of one stored row.
    size_t rowBytes() const { return dim * elementBytes(storage); }
    double norm(int id) const { return norms ? norms[static_cast<size_t>(id)] : 0.0; }
};

class VectorStore {
public:
    /// keepsNorms: keep normUp of every row (the scorer says whether its bound needs it).
    explicit VectorStore(bool keepsNorms = false, Storage storage = Storage::FLOAT32)
        : keepsNorms_(keepsNorms), storage_(storage) {}
    /// A copy owns its rows, whatever the source reads them from.
    VectorStore(const VectorStore& other);
    VectorStore& operator=(const VectorStore& other);
    /// A move takes the rows over, borrowed ones too; the source is left empty of them.
    VectorStore(VectorStore&& other) noexcept;
    VectorStore& operator=(VectorStore&& other) noexcept;
    ~VectorStore() = default;
    /// An empty store of the same kind.
    VectorStore emptyLike() const { return VectorStore(keepsNorms_, storage_); }

    size_t dimension() const { return dim_; }
    bool keepsNorms() const { return keepsNorms_; }
    Storage storage() const { return storage_; }
    /// Bytes of one stored row.
    size_t rowBytes() const { return dim_ * elementBytes(storage_); }
    /// Values held (rows times the dimension), owned or borrowed.
    size_t values() const {
        return borrowed_ ? borrowedValues_ : storage_ == Storage::FLOAT32 ? data_.size() : narrow_.size();
    }
    /// The first byte of the rows, owned or borrowed (values() * elementBytes of them).
    const void* rowBytesStart() const {
        if (borrowed_) return borrowed_;
        return storage_ == Storage::FLOAT32 ? static_cast<const void*>(data_.data())
                                            : static_cast<const void*>(narrow_.data());
    }
    /// Whether the rows are read in place from memory the store does not own.
    bool borrowsRows() const { return borrowed_ != nullptr; }
    StoreView view() const {
        const void* start = rowBytesStart();
        const bool wide = storage_ == Storage::FLOAT32;
        return StoreView{wide ? static_cast<const float*>(start) : nullptr,
                         wide ? nullptr : static_cast<const uint16_t*>(start), keepsNorms_ ? norms_.data() : nullptr,
                         dim_, storage_};
    }
    /// Float32 row id in place; only for a float32 store.
    const float* row(int id) const { return view().row(id); }
    /// Copies the stored values of row id, as float32, to out (dim floats).
    void read(int id, float* out) const;
    /// A query: a vector that is not stored, with the norm a stored copy
    /// would keep. Queries are scored as given, whatever the storage.
    Probe probe(const float* v, size_t length) const;
    /// A row about to be inserted, as it will be stored: rounded to the
    /// storage type into `rounded` (length floats of the caller's) unless
    /// the store keeps float32, with the norm of the stored values.
    Probe incoming(const float* v, size_t length, float* rounded) const;

    /// Fixes the row length (0: none, only while empty).
    void setDimension(size_t dim) { dim_ = dim; }
    /// Drops every row; keeps the capacity and clears the dimension.
    void clear();
    /// Drops the rows from `rows` on (rows <= the row count); cannot fail.
    void truncate(size_t rows);
    /// Room for exactly `rows` rows of `dim` values (a bulk build that knows
    /// its size); std::length_error when that many cannot be held.
    void reserveExact(size_t rows, size_t dim);
    /// Room for `rows` more rows of the current length, grown geometrically,
    /// so that the appends that follow cannot fail; bad_alloc leaves the store as it was.
    void growFor(size_t rows, size_t length);
    /// Appends p as the next row, rounded to the storage type (its norm kept
    /// where norms are: the norm of the stored values, which the caller
    /// computed from incoming()). Within the room growFor made, so it does
    /// not allocate or throw.
    void append(const Probe& p);
    /// Appends row id of `from` (a store of the same kind and dimension) as it is stored.
    void appendStored(const StoreView& from, int id);
    /// Bytes held (capacity, not size).
    size_t memoryBytes() const;
    /// Rows and norms agree with `rows` rows.
    bool consistent(size_t rows) const {
        // At most one of the three holds the rows: the vector of the storage
        // type, unless they are borrowed.
        const bool ownsWide = !borrowed_ && storage_ == Storage::FLOAT32;
        const bool ownsNarrow = !borrowed_ && storage_ != Storage::FLOAT32;
        return values() == rows * dim_ && (ownsWide || data_.empty()) && (ownsNarrow || narrow_.empty()) &&
               norms_.size() == (keepsNorms_ ? rows : 0);
    }

private:
    friend class IndexFile;
    ArrayVector<float> data_;       ///< float32 rows, row i at [i * dim_, (i + 1) * dim_); empty for 16-bit storage
    ArrayVector<uint16_t> narrow_;  ///< 16-bit rows, laid out the same; empty for float32 storage
    const void* borrowed_ = nullptr;  ///< the rows read in place (a mapped file) in the storage type, or null
    size_t borrowedValues_ = 0;       ///< values at borrowed_
    ArrayVector<double> norms_;     ///< normUp of each row's stored values where keepsNorms_, else empty
    size_t dim_ = 0;                ///< values per row; 0 until the first row fixes it
    bool keepsNorms_;               ///< whether norms_ is kept
    Storage storage_;               ///< the element type of the rows
};

}  // namespace lumetra
