"""hnswlib's Index as an adapter: init_index then add_items, set_ef and knn_query."""

from __future__ import annotations

from adapters.base import Adapter, version_of


class Hnswlib(Adapter):
    name = "hnswlib"

    def __init__(self, dim, metric, M, efc):
        import hnswlib
        self.index = hnswlib.Index(space="cosine" if metric == "cosine" else "l2", dim=dim)
        self.index.set_num_threads(1)
        self.M, self.efc = M, efc

    def reserve(self, n):
        self.index.init_index(max_elements=n, ef_construction=self.efc, M=self.M)

    def add(self, data, threads=None):
        self.index.add_items(data, num_threads=1 if threads is None else threads)

    def searcher(self, ef, k):
        self.index.set_ef(ef)
        query = self.index.knn_query
        return lambda q: query(q, k=k, num_threads=1)[0][0]

    def batch(self, queries, ef, k, threads):
        self.index.set_ef(ef)
        return self.index.knn_query(queries, k=k, num_threads=threads)[0]

    @staticmethod
    def version():
        return version_of("hnswlib")
