"""The interface every library adapter has, and the version lookup they share.

An adapter wraps one index of one library, called as that library's users call
it. Building is two steps so that a runner can time the insertion alone:
reserve(n) does what must precede it (hnswlib's init_index), add(data, threads)
inserts. threads=None is the library's one-thread call (for lumetra the
row-by-row create(data)); a number asks the library's threaded build for that
many threads. Memory is not asked of the adapters: the runners read it from the
process's resident set, the same way for every library.
"""

from __future__ import annotations


def version_of(dist):
    from importlib.metadata import version
    return version(dist)


class Adapter:
    name = ""

    def __init__(self, dim, metric, M, efc):
        raise NotImplementedError

    def reserve(self, n):
        """Prepares room for n vectors; most libraries need nothing."""

    def add(self, data, threads=None):
        raise NotImplementedError

    def build(self, data, threads=None):
        self.reserve(len(data))
        self.add(data, threads)

    def searcher(self, ef, k):
        """A function of one query returning its ids: one library call per query."""
        raise NotImplementedError

    def batch(self, queries, ef, k, threads):
        """Ids of all queries from one call on `threads` threads."""
        raise NotImplementedError

    @staticmethod
    def version():
        raise NotImplementedError
