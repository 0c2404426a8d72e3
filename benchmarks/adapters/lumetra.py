"""lumetra's HnswCPU as an adapter: create(data) row by row, create(data,
num_threads=T) batched, search per query and search_batch."""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError

from adapters.base import Adapter, version_of


class Lumetra(Adapter):
    name = "lumetra"
    # None: the module's default rule, so that the adapter also runs on builds
    # whose rule names differ (the before/after timing runs an older wheel).
    insertion = None

    def __init__(self, dim, metric, M, efc):
        import _lumetra
        kind = _lumetra.DistanceType.COSINE if metric == "cosine" else _lumetra.DistanceType.L2
        extra = {} if self.insertion is None else {"insertion": self.insertion}
        self.index = _lumetra.HnswCPU(M=M, ef_construction=efc, distance_type=kind, **extra)

    def add(self, data, threads=None):
        if threads is None:
            self.index.create(data)
        else:
            self.index.create(data, num_threads=threads)

    def searcher(self, ef, k):
        search = self.index.search
        return lambda q: search(q, k, ef)

    def batch(self, queries, ef, k, threads):
        return self.index.search_batch(queries, k, ef, threads)[0]

    @staticmethod
    def version():
        import _lumetra  # noqa: F401  (an ImportError here: the module is missing)
        try:
            return version_of("lumetra")
        except PackageNotFoundError:
            # A module from a build directory (PYTHONPATH) has no package metadata.
            return "unpackaged build"


class LumetraRepair(Lumetra):
    """lumetra with the repairing insertion (insertion="repair")."""
    name = "lumetra-repair"
    insertion = "repair"
