// Data and timing shared by the graph benchmarks (bench_graph, bench_batch).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

namespace bench {

/// n rows of dim floats, row-major: Gaussian blobs (sd 0.1) around 64 centres
/// drawn uniformly from [-1, 1]^dim, the same for the same arguments. With
/// centres_seed the centres come from a generator of their own, so sets drawn
/// with different seeds share their clusters (queries from the data's
/// clusters); without it they are the first draws of the row generator, so
/// every seed has clusters of its own.
inline std::vector<float> clustered(size_t n, size_t dim, unsigned seed,
                                    std::optional<unsigned> centres_seed = std::nullopt) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
    const size_t clusters = 64;
    std::mt19937 own_gen(centres_seed.value_or(0));
    std::mt19937& centres_gen = centres_seed ? own_gen : gen;
    std::vector<float> centres(clusters * dim);
    for (float& v : centres) v = centre(centres_gen);
    std::vector<float> out(n * dim);
    for (size_t i = 0; i < n; ++i) {
        const float* c = centres.data() + (gen() % clusters) * dim;
        for (size_t k = 0; k < dim; ++k) out[i * dim + k] = c[k] + noise(gen);
    }
    return out;
}

/// Seconds since t0 on the steady clock.
inline double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
