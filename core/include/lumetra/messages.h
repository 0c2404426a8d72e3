// The texts of the refusals callers see, each written once. The core throws
// them, the Python module raises them, and the `lumetra` package checks its
// own arguments against the same table (exported by the module), so a message
// cannot drift between the three.
#pragma once

namespace lumetra::msg {

// Construction.
inline constexpr const char* kMPositive = "M must be positive";
inline constexpr const char* kMTooLarge = "M is too large";
inline constexpr const char* kEfConstructionPositive = "ef_construction must be positive";
inline constexpr const char* kInsertionRule = "insertion must be 'free_slot' or 'repair'";
inline constexpr const char* kStorage = "storage must be 'float32', 'float16' or 'bfloat16'";

// Rows that go into the index.
inline constexpr const char* kEmbeddingEmpty = "embedding must not be empty";
inline constexpr const char* kEmbeddingDimension = "embedding dimension does not match index";
inline constexpr const char* kEmbeddingFinite = "embedding must be finite";
inline constexpr const char* kEmbeddingRange = "embedding must be within the finite range of the index's storage type";
inline constexpr const char* kEmbeddingDimensionPositive = "embedding dimension must be positive";
inline constexpr const char* kIndexFull = "index is full";

// Queries.
inline constexpr const char* kKPositive = "k must be positive";
inline constexpr const char* kEfSearchPositive = "ef_search must be positive";
inline constexpr const char* kQueryDimension = "query dimension does not match index";
inline constexpr const char* kQueryFinite = "query must be finite";

// Batch calls.
inline constexpr const char* kNumThreadsNegative = "num_threads must not be negative";

// The callers' ids.
inline constexpr const char* kIdsInteger = "ids must be integers";
inline constexpr const char* kIdRange = "ids must be in 0..9223372036854775807";
inline constexpr const char* kIdRepeated = "ids must not repeat within one call";
inline constexpr const char* kIdTaken = "id is already in the index";
inline constexpr const char* kIdsLength = "ids must have one id per row";
inline constexpr const char* kIdsShape = "ids must be an int or a 1D array of ints";
inline constexpr const char* kIdBeyondInt = "an answer's id does not fit an int; searchIds gives it whole";

// An index mapped from its file.
inline constexpr const char* kMappedReadOnly =
    "index is mapped read-only from its file; copy.copy(index) gives a writable copy";

/// Every entry above by a short key, for the module to export.
struct Entry {
    const char* key;
    const char* text;
};
inline constexpr Entry kAll[] = {
    {"m_positive", kMPositive},
    {"m_too_large", kMTooLarge},
    {"ef_construction_positive", kEfConstructionPositive},
    {"insertion_rule", kInsertionRule},
    {"storage", kStorage},
    {"embedding_empty", kEmbeddingEmpty},
    {"embedding_dimension", kEmbeddingDimension},
    {"embedding_finite", kEmbeddingFinite},
    {"embedding_range", kEmbeddingRange},
    {"embedding_dimension_positive", kEmbeddingDimensionPositive},
    {"index_full", kIndexFull},
    {"k_positive", kKPositive},
    {"ef_search_positive", kEfSearchPositive},
    {"query_dimension", kQueryDimension},
    {"query_finite", kQueryFinite},
    {"num_threads_negative", kNumThreadsNegative},
    {"ids_integer", kIdsInteger},
    {"id_range", kIdRange},
    {"id_repeated", kIdRepeated},
    {"id_taken", kIdTaken},
    {"ids_length", kIdsLength},
    {"ids_shape", kIdsShape},
    {"id_beyond_int", kIdBeyondInt},
    {"mapped_read_only", kMappedReadOnly},
};

}  // namespace lumetra::msg
