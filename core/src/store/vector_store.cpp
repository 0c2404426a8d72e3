// The store: rows in their element type, their norms where kept, and their
// growth rules.
#include "lumetra/vector_store.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "simd/convert.h"
#include "simd/kernels.h"
#include "util/capacity.h"

namespace lumetra {

// The copy owns its rows in every case: where the source borrows them, the values are copied into
// the vector that fits the element type, so the copy does not depend on the lender's memory.
// borrowedValues_ counts elements, not rows or bytes.
VectorStore::VectorStore(const VectorStore& other)
    : norms_(other.norms_), dim_(other.dim_), keepsNorms_(other.keepsNorms_), storage_(other.storage_) {
    if (!other.borrowed_) {
        data_ = other.data_;
        narrow_ = other.narrow_;
    } else if (storage_ == Storage::FLOAT32) {
        const float* from = static_cast<const float*>(other.borrowed_);
        data_.assign(from, from + other.borrowedValues_);
    } else {
        const uint16_t* from = static_cast<const uint16_t*>(other.borrowed_);
        narrow_.assign(from, from + other.borrowedValues_);
    }
}

VectorStore& VectorStore::operator=(const VectorStore& other) {
    // The temporary is built in full before anything here changes, so a failed allocation leaves
    // this store as it was.
    if (this != &other) *this = VectorStore(other);
    return *this;
}

// Emptying the source's borrowed pointer and count leaves only one of the two stores referring to
// the lent memory. The source keeps its dim_, storage_ and keepsNorms_.
VectorStore::VectorStore(VectorStore&& other) noexcept
    : data_(std::move(other.data_)),
      narrow_(std::move(other.narrow_)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      borrowedValues_(std::exchange(other.borrowedValues_, 0)),
      norms_(std::move(other.norms_)),
      dim_(other.dim_),
      keepsNorms_(other.keepsNorms_),
      storage_(other.storage_) {}

VectorStore& VectorStore::operator=(VectorStore&& other) noexcept {
    // Moving a vector onto itself would leave its contents unspecified.
    if (this == &other) return *this;
    data_ = std::move(other.data_);
    narrow_ = std::move(other.narrow_);
    borrowed_ = std::exchange(other.borrowed_, nullptr);
    borrowedValues_ = std::exchange(other.borrowedValues_, 0);
    norms_ = std::move(other.norms_);
    dim_ = other.dim_;
    keepsNorms_ = other.keepsNorms_;
    storage_ = other.storage_;
    return *this;
}

// The result points either into the store or at `into`, which needs room for dim floats when the
// rows widen. The id is cast before multiplying: row 3,000,000 of 1,024 dimensions starts at
// element 3,072,000,000, past the int range.
const float* StoreView::floats(int id, float* into) const {
    if (!widens()) return data + static_cast<size_t>(id) * dim;
    convert::widen(storage, narrow + static_cast<size_t>(id) * dim, dim, into);
    return into;
}

void VectorStore::read(int id, float* out) const {
    const StoreView v = view();
    const float* row = v.floats(id, out);
    // Narrow rows were already widened straight into out; only float32 rows still need the copy.
    if (row != out) std::copy(row, row + dim_, out);
}

Probe VectorStore::probe(const float* v, size_t length) const {
    // A norm of 0.0 only fills the field when the store keeps none; it says nothing about the
    // vector.
    return Probe{v, keepsNorms_ ? kernels::normUp(v, length) : 0.0};
}

// The norm is taken from the rounded values, so it belongs to the row as stored. For narrow
// storage the probe points into `rounded`, which must hold length floats and outlive it; for
// float32 it points at v.
Probe VectorStore::incoming(const float* v, size_t length, float* rounded) const {
    if (storage_ == Storage::FLOAT32) return probe(v, length);
    // Narrowed and widened back a block at a time: the values the store will hold.
    constexpr size_t kBlock = 256;
    uint16_t bits[kBlock];
    for (size_t at = 0; at < length; at += kBlock) {
        // A length of 600 runs as blocks of 256, 256 and 88.
        const size_t n = std::min(kBlock, length - at);
        convert::narrow(storage_, v + at, n, bits);
        convert::widen(storage_, bits, n, rounded + at);
    }
    return probe(rounded, length);
}

void VectorStore::clear() {
    data_.clear();
    narrow_.clear();
    borrowed_ = nullptr;
    borrowedValues_ = 0;
    norms_.clear();
    // With dim_ at 0, append's assertion refuses rows until a dimension is set again.
    dim_ = 0;
}

// Only the owned vectors are cut. rows must not exceed the number held, because resize would then
// add zero-filled rows.
void VectorStore::truncate(size_t rows) {
    if (storage_ == Storage::FLOAT32) data_.resize(rows * dim_);
    else narrow_.resize(rows * dim_);
    if (keepsNorms_) norms_.resize(rows);
}

void VectorStore::reserveExact(size_t rows, size_t dim) {
    const size_t most = storage_ == Storage::FLOAT32 ? data_.max_size() : narrow_.max_size();
    // Dividing avoids a product that could wrap: with room for 10 elements, 3 rows of 4 give 10 /
    // 3 = 3, and 4 > 3 throws. Past this check rows * dim is exact.
    if (rows != 0 && dim > most / rows) throw std::length_error("cannot create std::vector larger than max_size()");
    if (storage_ == Storage::FLOAT32) data_.reserve(rows * dim);
    else narrow_.reserve(rows * dim);
    if (keepsNorms_) norms_.reserve(rows);
}

// A failure in the second reservation leaves only spare capacity behind, with no change to the
// contents. The row length is passed in, so dim_ may still be 0 here.
void VectorStore::growFor(size_t rows, size_t length) {
    if (keepsNorms_) growCapacity(norms_, norms_.size() + rows);
    if (storage_ == Storage::FLOAT32) growCapacity(data_, data_.size() + rows * length);
    else growCapacity(narrow_, narrow_.size() + rows * length);
}

// Call growFor first: within reserved capacity these insertions do not reallocate, so the row and
// its norm cannot get out of step.
void VectorStore::append(const Probe& p) {
    assert(dim_ != 0 && !borrowed_);
    if (storage_ == Storage::FLOAT32) {
        assert(data_.size() + dim_ <= data_.capacity());
        data_.insert(data_.end(), p.v, p.v + dim_);
    } else {
        assert(narrow_.size() + dim_ <= narrow_.capacity() && convert::fitsStorage(storage_, p.v, dim_));
        const size_t at = narrow_.size();
        narrow_.resize(at + dim_);
        convert::narrow(storage_, p.v, dim_, narrow_.data() + at);
    }
    if (keepsNorms_) norms_.push_back(p.norm);
}

// The stored elements and norm are taken over as they are, without rounding or recomputing. `from`
// must not view this same store, since a vector cannot insert a range of itself.
void VectorStore::appendStored(const StoreView& from, int id) {
    assert(from.storage == storage_ && from.dim == dim_ && !borrowed_);
    const size_t at = static_cast<size_t>(id) * dim_;
    if (storage_ == Storage::FLOAT32) data_.insert(data_.end(), from.data + at, from.data + at + dim_);
    else narrow_.insert(narrow_.end(), from.narrow + at, from.narrow + at + dim_);
    if (keepsNorms_) norms_.push_back(from.norm(id));
}

// Counts reserved capacity, not just used elements; borrowed rows are left out.
size_t VectorStore::memoryBytes() const {
    return data_.capacity() * sizeof(float) + narrow_.capacity() * sizeof(uint16_t) +
           norms_.capacity() * sizeof(double);
}

}  // namespace lumetra
