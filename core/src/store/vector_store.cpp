// The float32 store: rows, their norms where kept, and their growth rules.
#include "lumetra/vector_store.h"

#include <cassert>
#include <stdexcept>
#include <utility>

#include "simd/kernels.h"
#include "util/capacity.h"

namespace lumetra {

VectorStore::VectorStore(const VectorStore& other)
    : data_(other.borrowed_ ? std::vector<float>(other.borrowed_, other.borrowed_ + other.borrowedValues_)
                            : other.data_),
      norms_(other.norms_),
      dim_(other.dim_),
      keepsNorms_(other.keepsNorms_) {}

VectorStore& VectorStore::operator=(const VectorStore& other) {
    if (this != &other) *this = VectorStore(other);
    return *this;
}

VectorStore::VectorStore(VectorStore&& other) noexcept
    : data_(std::move(other.data_)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      borrowedValues_(std::exchange(other.borrowedValues_, 0)),
      norms_(std::move(other.norms_)),
      dim_(other.dim_),
      keepsNorms_(other.keepsNorms_) {}

VectorStore& VectorStore::operator=(VectorStore&& other) noexcept {
    if (this == &other) return *this;
    data_ = std::move(other.data_);
    borrowed_ = std::exchange(other.borrowed_, nullptr);
    borrowedValues_ = std::exchange(other.borrowedValues_, 0);
    norms_ = std::move(other.norms_);
    dim_ = other.dim_;
    keepsNorms_ = other.keepsNorms_;
    return *this;
}

Probe VectorStore::probe(const float* v, size_t length) const {
    return Probe{v, keepsNorms_ ? kernels::normUp(v, length) : 0.0};
}

void VectorStore::clear() {
    data_.clear();
    borrowed_ = nullptr;
    borrowedValues_ = 0;
    norms_.clear();
    dim_ = 0;
}

void VectorStore::reserveExact(size_t rows, size_t dim) {
    if (rows != 0 && dim > data_.max_size() / rows)
        throw std::length_error("cannot create std::vector larger than max_size()");
    data_.reserve(rows * dim);
    if (keepsNorms_) norms_.reserve(rows);
}

void VectorStore::growFor(size_t rows, size_t length) {
    if (keepsNorms_) growCapacity(norms_, norms_.size() + rows);
    growCapacity(data_, data_.size() + rows * length);
}

void VectorStore::append(const Probe& p) {
    assert(dim_ != 0 && !borrowed_ && data_.size() + dim_ <= data_.capacity());
    data_.insert(data_.end(), p.v, p.v + dim_);
    if (keepsNorms_) norms_.push_back(p.norm);
}

size_t VectorStore::memoryBytes() const {
    return data_.capacity() * sizeof(float) + norms_.capacity() * sizeof(double);
}

}  // namespace lumetra
