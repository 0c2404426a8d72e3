"""The benchmark data sets and their exact answers.

DATASETS names every data set the runners take (its generator, dimension, default
size and metric); the generators draw the stored vectors and the queries (never a
stored vector); exact_top_k is the float64 ground truth and recall scores a
library's answers against it.

NumPy is passed in as `np` rather than imported here, so that the table can be read
(by the command lines' --help and checks) on an interpreter without it.
"""

from __future__ import annotations

import os
import subprocess
import sys

from common import HERE, ROOT

DATA_CACHE = ROOT / "build" / "bench-data"

DATASETS = {
    "clustered-128": dict(kind="clustered", dim=128, n=100_000, metric="l2"),
    "clustered-384": dict(kind="clustered", dim=384, n=50_000, metric="l2"),
    "clustered-768": dict(kind="clustered", dim=768, n=30_000, metric="l2"),
    "wordnet-minilm": dict(kind="wordnet", dim=384, n=30_000, metric="cosine"),
}


def clustered_vectors(np, n, n_queries, dim, clusters, seed, spread=0.5):
    """Data and queries drawn from one mixture of Gaussian blobs: the queries lie
    near the data but are never stored vectors."""
    data, _, queries, _ = labelled_clustered_vectors(np, n, n_queries, dim, clusters, seed, spread)
    return data, queries


def labelled_clustered_vectors(np, n, n_queries, dim, clusters, seed, spread=0.5):
    """clustered_vectors with each row's blob: (data, data blobs, queries, query
    blobs), the same vectors clustered_vectors draws for the same arguments."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim))

    def draw(count):
        labels = rng.integers(0, clusters, count)
        return (centres[labels] + spread * rng.standard_normal((count, dim))).astype(np.float32), labels

    data, data_labels = draw(n)
    queries, query_labels = draw(n_queries)
    return data, data_labels, queries, query_labels


def gaussian_vectors(np, n, n_queries, dim, seed):
    """Standard Gaussian data and queries: no cluster structure for a graph to use."""
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, dim)).astype(np.float32),
            rng.standard_normal((n_queries, dim)).astype(np.float32))


def wordnet_vectors(np, n, n_queries, seed):
    """Queries are the first rows of the seeded draw of glosses and data the next n,
    so a cached file of at least n + n_queries rows serves every smaller run."""
    rows = n + n_queries
    cached = sorted((p for p in DATA_CACHE.glob(f"wordnet-minilm-*-s{seed}.npy")
                     if int(p.name.split("-")[2]) >= rows), key=lambda p: int(p.name.split("-")[2]))
    if cached:
        path = cached[0]
    else:
        path = DATA_CACHE / f"wordnet-minilm-{rows}-s{seed}.npy"
        print(f"  embedding {rows:,} WordNet glosses once (kept in {path.relative_to(ROOT)})",
              flush=True)
        # A child process, so the encoder may use two BLAS threads while the
        # benchmark itself stays on one.
        env = dict(os.environ, OMP_NUM_THREADS="2")
        subprocess.run([sys.executable, str(HERE / "minilm.py"), "--rows", str(rows),
                        "--seed", str(seed), "--out", str(path)], check=True, env=env)
    vectors = np.load(path)[:rows]
    return np.ascontiguousarray(vectors[n_queries:]), np.ascontiguousarray(vectors[:n_queries])


def load_dataset(np, name, args, n=None):
    """(data, queries) of the named data set: n rows (default args.n, else the
    table's size), args.queries queries, args.clusters blobs, args.seed."""
    info = DATASETS[name]
    n = n or args.n or info["n"]
    if info["kind"] == "clustered":
        data, queries = clustered_vectors(np, n, args.queries, info["dim"], args.clusters, args.seed)
    else:
        data, queries = wordnet_vectors(np, n, args.queries, args.seed)
    return data, queries


def exact_top_k(np, data, queries, k, metric, block=64):
    """Ids of the k best stored vectors per query, in float64 so the reference has
    no rounding doubts; blocks of queries keep the score matrix small."""
    x = data.astype(np.float64)
    if metric == "cosine":
        x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-300)
        x_sq = None
    else:
        x_sq = (x * x).sum(axis=1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), block):
        q = queries[start:start + block].astype(np.float64)
        if metric == "cosine":
            # The query's norm does not change the ranking of one query.
            dist = -(q @ x.T)
        else:
            # |q - x|^2 - |q|^2: the query's own norm does not change the ranking.
            dist = x_sq - 2.0 * (q @ x.T)
        top = np.argpartition(dist, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(dist, top, axis=1), axis=1, kind="stable")
        out[start:start + block] = np.take_along_axis(top, order, axis=1)
    return out


def recall(np, found, truth):
    """Mean share of each query's k true neighbours among the ids found for it."""
    k = truth.shape[1]
    return float(np.mean([len(set(np.asarray(f).tolist()) & set(t.tolist())) / k
                          for f, t in zip(found, truth)]))
