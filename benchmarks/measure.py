"""The measuring steps the peer runners share: building every library in turn
(time and resident memory), the timed query passes (recall and queries per
second per ef_search), and the rate at a recall target interpolated along one
library's ef_search curve."""

from __future__ import annotations

import gc
import math
import statistics
import time

from common import release_free_heap, reset_peak_rss, status_kib
from data_sets import recall

RECALL_TARGETS = (0.90, 0.95)


def build_all(adapters, data, metric, M, efc, build_repeats, can_peak, log):
    """Builds every library build_repeats times, taking turns. Memory is read over the
    first round, while each library's index is the newest allocation of the process;
    later rounds only time (each replaces its library's index). Returns
    {name: (lib, build fields)}."""
    n = len(data)
    live, times, memory = {}, {}, {}
    for rnd in range(build_repeats):
        for name, cls, _ in adapters:
            gc.collect()
            release_free_heap()
            rss0 = status_kib("VmRSS")
            reset_peak_rss()
            start = time.perf_counter()
            lib = cls(data.shape[1], metric, M, efc)
            lib.build(data)
            took = time.perf_counter() - start
            times.setdefault(name, []).append(took)
            if rnd == 0:
                rss1 = status_kib("VmRSS")
                peak = status_kib("VmHWM") if can_peak else None
                grown = (rss1 - rss0) * 1024
                memory[name] = dict(rss_growth_mib=round(grown / 2**20, 2),
                                    bytes_per_vector=round(grown / n, 1),
                                    peak_growth_mib=round((peak - rss0) / 1024, 2) if peak else "")
            live[name] = lib  # drops the previous round's index of this library
            log(f"  built {name:<8} n={n:<8,} round {rnd + 1}: {took:8.2f} s"
                + (f", {memory[name]['bytes_per_vector']:.0f} B/vector" if rnd == 0 else ""))
    return {name: (live[name], dict(build_s=round(statistics.median(times[name]), 3),
                                    build_runs=len(times[name]), **memory[name]))
            for name, _, _ in adapters}


def measure_queries(np, libs, queries, truth, ef_values, k, repeats):
    """recall@k and median queries per second for each library and ef_search.
    Returns {(name, ef): (recall, qps)}."""
    out = {}
    names = list(libs)
    for name in names:
        warm = libs[name].searcher(ef_values[0], k)
        for q in queries[:min(200, len(queries))]:
            warm(q)
    for ef in ef_values:
        found = {}
        for name in names:
            search = libs[name].searcher(ef, k)
            found[name] = [search(q) for q in queries]
        # The libraries take turns pass by pass, so a load change on the machine
        # hits all of them alike and the ratios between them stay fair.
        times = {name: [] for name in names}
        for _ in range(repeats):
            for name in names:
                search = libs[name].searcher(ef, k)
                start = time.perf_counter()
                for q in queries:
                    search(q)
                times[name].append(time.perf_counter() - start)
        for name in names:
            out[(name, ef)] = (recall(np, found[name], truth),
                               len(queries) / statistics.median(times[name]))
    return out


def qps_at_recall(points, target):
    """Queries per second at `target` recall on one library's curve of (recall, qps)
    points ordered by ef_search: linear in recall, geometric in qps, between the two
    points that bracket the target. Returns (rate, exact): (None, True) when the
    curve never reaches the target; (first rate, False) when it starts at or above
    it, since ef_search = k is the cheapest search and the rate at the target can
    only be higher than that (a lower bound, not an extrapolation)."""
    if points and points[0][0] >= target:
        return points[0][1], points[0][0] == target
    for (r0, q0), (r1, q1) in zip(points, points[1:]):
        if r0 < target <= r1:
            t = (target - r0) / (r1 - r0)
            return math.exp(math.log(q0) + t * (math.log(q1) - math.log(q0))), True
    return None, True

