"""FAISS's IndexHNSWFlat as an adapter; its threads are OpenMP's, set per call and
put back to one afterwards."""

from __future__ import annotations

from adapters.base import Adapter


class Faiss(Adapter):
    """IndexHNSWFlat; for cosine the inner-product metric, which ranks the unit-length
    vectors of the cosine data set exactly as cosine does."""
    name = "faiss"

    def __init__(self, dim, metric, M, efc):
        import faiss
        faiss.omp_set_num_threads(1)
        if metric == "cosine":
            self.index = faiss.IndexHNSWFlat(dim, M, faiss.METRIC_INNER_PRODUCT)
        else:
            self.index = faiss.IndexHNSWFlat(dim, M)
        self.index.hnsw.efConstruction = efc

    def add(self, data, threads=None):
        if threads is None:
            self.index.add(data)
            return
        import faiss
        faiss.omp_set_num_threads(threads)
        try:
            self.index.add(data)
        finally:
            faiss.omp_set_num_threads(1)

    def searcher(self, ef, k):
        self.index.hnsw.efSearch = ef
        search = self.index.search
        return lambda q: search(q[None, :], k)[1][0]

    def batch(self, queries, ef, k, threads):
        import faiss
        self.index.hnsw.efSearch = ef
        faiss.omp_set_num_threads(threads)
        try:
            return self.index.search(queries, k)[1]
        finally:
            faiss.omp_set_num_threads(1)

    @staticmethod
    def version():
        import faiss
        return faiss.__version__
