// The float32 store: rows, their norms where kept, and their growth rules.
#include "lumetra/vector_store.h"

#include <cassert>
#include <stdexcept>

#include "simd/kernels.h"
#include "util/capacity.h"

namespace lumetra {

Probe VectorStore::probe(const float* v, size_t length) const {
    return Probe{v, keepsNorms_ ? kernels::normUp(v, length) : 0.0};
}

void VectorStore::clear() {
    data_.clear();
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
    assert(dim_ != 0 && data_.size() + dim_ <= data_.capacity());
    data_.insert(data_.end(), p.v, p.v + dim_);
    if (keepsNorms_) norms_.push_back(p.norm);
}

size_t VectorStore::memoryBytes() const {
    return data_.capacity() * sizeof(float) + norms_.capacity() * sizeof(double);
}

}  // namespace lumetra
