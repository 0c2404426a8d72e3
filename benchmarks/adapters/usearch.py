"""USearch's Index as an adapter: float32 storage, add and search with a thread count."""

from __future__ import annotations

from adapters.base import Adapter, version_of


class USearch(Adapter):
    """float32 storage (dtype f32, no quantisation); connectivity = M,
    expansion_add = ef_construction, expansion_search = ef_search."""
    name = "usearch"

    def __init__(self, dim, metric, M, efc):
        from usearch.index import Index
        self.index = Index(ndim=dim, metric="cos" if metric == "cosine" else "l2sq",
                           dtype="f32", connectivity=M, expansion_add=efc)

    def add(self, data, threads=None):
        import numpy as np
        self.index.add(np.arange(len(data), dtype=np.uint64), data,
                       threads=1 if threads is None else threads)

    def searcher(self, ef, k):
        self.index.expansion_search = ef
        search = self.index.search
        return lambda q: search(q, k, threads=1).keys

    def batch(self, queries, ef, k, threads):
        self.index.expansion_search = ef
        return self.index.search(queries, k, threads=threads).keys

    @staticmethod
    def version():
        return version_of("usearch")
