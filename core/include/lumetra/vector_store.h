// The stored vectors and what is kept beside each of them.
//
// Rows are float32, row-major, addressed by node id. Where the certified
// scorer's bound needs it (the similarities, unless every pair is scored
// exactly) each row also keeps its Euclidean norm rounded up. Everything that
// reads a stored vector goes through this store and its view, so a store of
// another element type brings its own rows and kernels and no graph code
// changes.
//
// The rows are the store's own vector or, for an index mapped from its file,
// rows read in place from memory the store does not own (the index keeps that
// memory alive); both are read through the same view. A store of borrowed rows
// is read-only, and a copy of it owns a copy of its rows.
#pragma once

#include <cstddef>
#include <vector>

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
    const float* data;    ///< row i is data[i * dim, (i + 1) * dim)
    const double* norms;  ///< norms[i]: normUp of row i; null where norms are not kept
    size_t dim;           ///< floats per row
    const float* row(int id) const { return data + static_cast<size_t>(id) * dim; }
    /// Bytes of one stored row (what a prefetch of a row requests).
    size_t rowBytes() const { return dim * sizeof(float); }
    double norm(int id) const { return norms ? norms[static_cast<size_t>(id)] : 0.0; }
    /// Stored row id as the query of its own scoring (its list's re-selection).
    Probe probe(int id) const { return Probe{row(id), norm(id)}; }
};

class VectorStore {
public:
    /// keepsNorms: keep normUp of every row (the scorer says whether its bound needs it).
    explicit VectorStore(bool keepsNorms = false) : keepsNorms_(keepsNorms) {}
    /// A copy owns its rows, whatever the source reads them from.
    VectorStore(const VectorStore& other);
    VectorStore& operator=(const VectorStore& other);
    /// A move takes the rows over, borrowed ones too; the source is left empty of them.
    VectorStore(VectorStore&& other) noexcept;
    VectorStore& operator=(VectorStore&& other) noexcept;
    ~VectorStore() = default;

    size_t dimension() const { return dim_; }
    bool keepsNorms() const { return keepsNorms_; }
    /// The element type of the rows.
    Storage storage() const { return Storage::FLOAT32; }
    /// Bytes of one stored row.
    size_t rowBytes() const { return dim_ * elementBytes(storage()); }
    StoreView view() const { return StoreView{rows(), keepsNorms_ ? norms_.data() : nullptr, dim_}; }
    const float* row(int id) const { return rows() + static_cast<size_t>(id) * dim_; }
    /// The rows wherever they are (owned or borrowed), values() values.
    const float* rows() const { return borrowed_ ? borrowed_ : data_.data(); }
    size_t values() const { return borrowed_ ? borrowedValues_ : data_.size(); }
    /// Whether the rows are read in place from memory the store does not own.
    bool borrowsRows() const { return borrowed_ != nullptr; }
    /// A vector that is not (yet) stored, with the norm a stored copy would keep.
    Probe probe(const float* v, size_t length) const;

    /// Fixes the row length (0: none, only while empty).
    void setDimension(size_t dim) { dim_ = dim; }
    /// Drops every row; keeps the capacity and clears the dimension.
    void clear();
    /// Drops the rows from `rows` on (rows <= the row count); cannot fail.
    void truncate(size_t rows) {
        data_.resize(rows * dim_);
        if (keepsNorms_) norms_.resize(rows);
    }
    /// Room for exactly `rows` rows of `dim` floats (a bulk build that knows
    /// its size); std::length_error when that many floats cannot be held.
    void reserveExact(size_t rows, size_t dim);
    /// Room for `rows` more rows of the current length, grown geometrically,
    /// so that the appends that follow cannot fail; bad_alloc leaves the store as it was.
    void growFor(size_t rows, size_t length);
    /// Appends p as the next row (its norm kept where norms are). Within the
    /// room growFor made, so it does not allocate or throw.
    void append(const Probe& p);
    /// Bytes held (capacity, not size).
    size_t memoryBytes() const;
    /// Rows holds rows*dim floats; norms holds one entry per row, or none.
    bool consistent(size_t rows) const {
        return values() == rows * dim_ && norms_.size() == (keepsNorms_ ? rows : 0);
    }

private:
    friend class IndexFile;
    std::vector<float> data_;    ///< row-major rows, row i at [i * dim_, (i + 1) * dim_); empty while borrowed_
    const float* borrowed_ = nullptr;  ///< the rows read in place (a mapped file), or null
    size_t borrowedValues_ = 0;        ///< values at borrowed_
    std::vector<double> norms_;  ///< normUp of each row where keepsNorms_, else empty
    size_t dim_ = 0;             ///< floats per row; 0 until the first row fixes it
    bool keepsNorms_;            ///< whether norms_ is kept
};

}  // namespace lumetra
