"""Every writer of benchmark results: CSV files (and reading them back for
--combine), JSON, the markdown tables of the peer comparison, the thread scaling,
the build times by thread count, recall against M and the before/after timing of
two lumetra builds, and the plots.

The tables are the text the README quotes, so their layout is kept here in one
place; the runners hand over rows and never format a file themselves.
"""

from __future__ import annotations

import csv
import json
import statistics

from common import cpu_model
from measure import RECALL_TARGETS


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


def read_csv(path):
    """Rows written by write_csv, with the numbers as numbers again."""
    def value(text):
        for kind in (int, float):
            try:
                return kind(text)
            except ValueError:
                pass
        return text

    with open(path, newline="") as f:
        return [{k: value(v) for k, v in row.items()} for row in csv.DictReader(f)]


def ratio_range(values):
    values = [v for v in values if v]
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    return f"{lo:.2f}x" if f"{lo:.2f}" == f"{hi:.2f}" else f"{lo:.2f}x to {hi:.2f}x"


def summary_markdown(rows, summary, args, adapters):
    """One table per data set, lumetra's ratio against each peer in the last rows:
    queries per second lumetra / peer (above 1: lumetra answers more), build time
    lumetra / peer (below 1: lumetra builds faster)."""
    names = [n for n, _, _ in adapters]
    peers = [n for n in names if n != "lumetra"]
    lines = [f"{cpu_model()}; one thread per library, one query per call; '>=' marks a rate "
             "at a recall that the curve already passes at ef_search = k (a lower bound); "
             + ", ".join(f"{n} {v}" for n, _, v in adapters) + "; "
             f"M {args.M}, ef_construction {args.efc}, k {args.k}; queries per second: median of "
             f"{args.repeats} passes; build: median of {args.build_repeats}."]
    shown = [ef for ef in (10, 50, 100, 200) if ef in args.ef] or args.ef[:3]
    for ds in args.datasets:
        s = {r["library"]: r for r in summary if r["dataset"] == ds}
        by = {(r["library"], r["ef_search"]): r for r in rows if r["dataset"] == ds}
        first = s[names[0]]
        lines += ["", f"**{ds}**: {first['n']:,} x {first['dim']}, {first['metric']}, "
                  f"{first['queries']:,} queries", "",
                  "| | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
        lines.append("| build s | " + " | ".join(f"{s[n]['build_s']:.2f}" for n in names) + " |")
        lines.append("| bytes per vector | "
                     + " | ".join(f"{s[n]['bytes_per_vector']:.0f}" for n in names) + " |")
        for ef in shown:
            lines.append(f"| ef {ef}: recall / qps | " + " | ".join(
                f"{by[(n, ef)]['recall_at_k']:.3f} / {by[(n, ef)]['qps']:,.0f}" for n in names) + " |")
        for t in RECALL_TARGETS:
            key = f"qps_at_recall_{t:.2f}"
            lines.append(f"| qps at recall {t:.2f} | " + " | ".join(
                (">= " if s[n][f"bound_{t:.2f}"] else "") + f"{s[n][key]:,.0f}" if s[n][key] else "-"
                for n in names) + " |")
        if "lumetra" in names and peers:
            lum = s["lumetra"]
            cells = []
            for p in peers:
                cells.append(ratio_range([by[("lumetra", ef)]["qps"] / by[(p, ef)]["qps"]
                                          for ef in args.ef]))
            lines.append("| lumetra qps / peer's, equal ef_search | - | " + " | ".join(cells) + " |")
            for t in RECALL_TARGETS:
                key, bound = f"qps_at_recall_{t:.2f}", f"bound_{t:.2f}"
                cells = []
                for p in peers:
                    if not (lum[key] and s[p][key]) or (lum[bound] and s[p][bound]):
                        cells.append("-")  # missing, or both only bounds: no ratio
                    else:
                        mark = ">= " if lum[bound] else "<= " if s[p][bound] else ""
                        cells.append(f"{mark}{lum[key] / s[p][key]:.2f}x")
                lines.append(f"| lumetra qps / peer's, recall {t:.2f} | - | " + " | ".join(cells)
                             + " |")
            lines.append("| lumetra build time / peer's | - | " + " | ".join(
                f"{lum['build_s'] / s[p]['build_s']:.2f}x" for p in peers) + " |")
    return "\n".join(lines) + "\n"


COLOURS = {"lumetra": "tab:blue", "lumetra-repair": "tab:purple", "hnswlib": "tab:orange", "faiss": "tab:green",
           "usearch": "tab:red"}


def plot_compare(rows, args, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cols = 2 if len(args.datasets) > 1 else 1
    nrows = (len(args.datasets) + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(6.5 * cols, 4.6 * nrows), squeeze=False)
    for ax, ds in zip(axes.flat, args.datasets):
        pts_all = [r for r in rows if r["dataset"] == ds]
        for lib in dict.fromkeys(r["library"] for r in pts_all):
            pts = [r for r in pts_all if r["library"] == lib]
            ax.plot([r["recall_at_k"] for r in pts], [r["qps"] for r in pts], "-", marker="o",
                    markersize=3, color=COLOURS[lib], label=lib)
        r0 = pts_all[0]
        for t in RECALL_TARGETS:
            ax.axvline(t, color="grey", lw=0.6, ls=":")
        ax.set_yscale("log")
        ax.set_xlabel(f"recall@{args.k}")
        ax.set_ylabel("queries per second")
        ax.set_title(f"{ds}: {r0['n']:,} x {r0['dim']}, {r0['metric']}", fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    for ax in list(axes.flat)[len(args.datasets):]:
        ax.axis("off")
    fig.suptitle(f"HNSW, one thread, one query per call, M={args.M}, ef_construction={args.efc}, "
                 f"ef_search {args.ef[0]}..{args.ef[-1]}", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_scale(rows, args, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (a, b) = plt.subplots(1, 2, figsize=(12, 4.6))
    for lib in dict.fromkeys(r["library"] for r in rows):
        pts = sorted((r for r in rows if r["library"] == lib), key=lambda r: r["n"])
        ns = [r["n"] for r in pts]
        a.plot(ns, [r["build_s"] for r in pts], "-o", markersize=3, color=COLOURS[lib], label=lib)
        b.plot(ns, [r["us_per_query"] for r in pts], "-o", markersize=3, color=COLOURS[lib],
               label=lib)
    for ax, ylabel in ((a, "build time, s (one thread)"),
                       (b, f"time per query, us (ef_search {args.scale_ef})")):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("stored vectors n (clustered, d = 128)")
        ax.set_ylabel(ylabel)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.suptitle(f"HNSW, one thread, M={args.M}, ef_construction={args.efc}", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def threads_markdown(rows, args, adapters):
    """Per data set and ef_search: each library's queries per second on t threads,
    lumetra's ratio to each peer, and lumetra's rate against its own one-thread rate."""
    names = [n for n, _, _ in adapters]
    peers = [n for n in names if n != "lumetra"]
    r0 = rows[0]
    lines = [f"{cpu_model()}; {r0['cores']} cores in the machine, {r0['affinity']} in the run's "
             f"CPU affinity; one batch of {r0['queries']:,} queries per call, median of "
             f"{args.repeats} calls; " + ", ".join(f"{n} {v}" for n, _, v in adapters)
             + f"; M {args.M}, ef_construction {args.efc}, k {args.k}; queries per second "
             "(recall@k in brackets)."]
    by = {(r["dataset"], r["library"], r["ef_search"], r["threads"]): r for r in rows}
    one = min(args.threads)
    for ds in dict.fromkeys(r["dataset"] for r in rows):
        first = next(r for r in rows if r["dataset"] == ds)
        lines += ["", f"**{ds}**: {first['n']:,} x {first['dim']}", "",
                  "| ef_search | threads | " + " | ".join(names)
                  + "".join(f" | lumetra / {p}" for p in peers)
                  + ("" if "lumetra" not in names else f" | lumetra vs its {one}-thread rate") + " |",
                  "|---" * (2 + len(names) + len(peers) + ("lumetra" in names)) + "|"]
        for ef in args.threads_ef:
            for t in args.threads:
                cells = [f"{by[(ds, n, ef, t)]['qps']:,.0f} ({by[(ds, n, ef, t)]['recall_at_k']:.3f})"
                         for n in names]
                if "lumetra" in names:
                    lum = by[(ds, "lumetra", ef, t)]["qps"]
                    cells += [f"{lum / by[(ds, p, ef, t)]['qps']:.2f}x" for p in peers]
                    cells.append(f"{lum / by[(ds, 'lumetra', ef, one)]['qps']:.2f}x")
                lines.append(f"| {ef} | {t} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1)


# ---- build time by thread count (build_threads.py) -------------------------------

def write_build_threads_csv(path, rows, ef_values):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["dataset", "build", "threads", "median_s", "all_s", "cpu_over_wall", "speedup_vs_row_by_row",
                    "time_vs_hnswlib_same_threads"] + [f"recall_ef{ef}" for ef in ef_values])
        for r in rows:
            w.writerow([r["dataset"], r["build"], r["threads"], f"{r['seconds']:.3f}",
                        " ".join(f"{s:.3f}" for s in r["all_seconds"]), f"{r['cpu_wall']:.2f}",
                        "" if r["speedup"] is None else f"{r['speedup']:.2f}",
                        "" if r["vs_hnswlib"] is None else f"{r['vs_hnswlib']:.2f}"]
                       + [f"{v:.4f}" for v in r["recalls"]])


def build_threads_markdown(rows, args, cores, cpus, load):
    header = ("| data set | build | threads | build s (median of "
              f"{args.repeats}) | cpu/wall | x row-by-row | time / hnswlib's, same threads | "
              + " | ".join(f"recall@{args.k} ef {ef}" for ef in args.ef) + " |")
    lines = [header, "|" + "---|" * (7 + len(args.ef))]
    for r in rows:
        lines.append(f"| {r['dataset']} | {r['build']} | {r['threads']} | {r['seconds']:.2f} | {r['cpu_wall']:.2f} | "
                     + ("-" if r["speedup"] is None else f"{r['speedup']:.2f}x") + " | "
                     + ("-" if r["vs_hnswlib"] is None else f"{r['vs_hnswlib']:.2f}x") + " | "
                     + " | ".join(f"{v:.3f}" for v in r["recalls"]) + " |")
    lines.append("")
    lines.append(f"{cores} cores available to the process (of {cpus}); load average "
                 f"{load:.1f} at the end; M {args.M}, ef_construction {args.efc}, {args.queries} queries.")
    return "\n".join(lines) + "\n"


# ---- recall against M (recall_vs_m.py) -------------------------------------------

def recall_vs_m_markdown(rows, datasets, rules, args):
    ef_cols = " | ".join(f"recall@10 ef {ef}: free slot / repair / hnswlib" for ef in args.ef)
    lines = [f"ef_construction {args.efc}, L2, {args.queries:,} queries; reachable: fewest vectors "
             f"returned by a search with k = ef_search = n over {args.reach_queries} queries.", ""]
    for ds in datasets:
        lines += [f"**{ds}**", "", f"| M | reachable: free slot | reachable: repair | {ef_cols} |",
                  "|---|---|---|" + "---|" * len(args.ef)]
        for r in (r for r in rows if r["dataset"] == ds):
            reach = " | ".join(f"{r[f'{rule}_reachable']:,} ({100 * r[f'{rule}_reachable_share']:.1f} %)"
                               for rule in rules)
            cells = " | ".join(" / ".join(f"{r[f'{lib}_recall_ef{ef}']:.3f}" for lib in (*rules, "hnswlib"))
                               for ef in args.ef)
            lines.append(f"| {r['M']} | {reach} | {cells} |")
        lines.append("")
    return "\n".join(lines)


# ---- before/after timing of lumetra builds (lumetra_timing.py) -------------------

def lumetra_timing_markdown(rows, sets, labels, builds, args, cores, cpus, load):
    """Per data set and measure: each interpreter's median over the runs, and each
    later interpreter's time over the first one's within every pair of runs (the
    two ran one after the other), as the median and range of those ratios."""
    first, later = labels[0], labels[1:]
    lines = [f"{cpu_model()}; {cores} cores available to the process (of {cpus}), load average "
             f"{load:.1f} at the end; M {args.M}, ef_construction {args.efc}, k {args.k}, "
             f"{args.queries:,} queries; {args.runs} runs per interpreter taking turns ("
             + " ".join(labels) + " ...), median; a search is the median of "
             f"{args.search_passes} passes within a run. Builds in seconds, searches in "
             f"microseconds per query; ratios are time / {first}'s within a pair of runs "
             "(below 1: faster).", ""]
    lines += [f"- {label}: `{text}` ({builds.get(label, '?')})"
              for label, text in zip(labels, args.python)]
    head = ["data set", "measure", *labels]
    for label in later:
        head += [f"{label} / {first}, median", f"{label} / {first}, each pair"]
    lines += ["", "| " + " | ".join(head) + " |", "|---" * len(head) + "|"]
    for ds in sets:
        values = {}
        for r in rows:
            if r["dataset"] == ds:
                values.setdefault(r["measure"], {}).setdefault(r["interpreter"], []).append(r["value"])
        for measure, by in values.items():
            is_recall = measure.startswith("recall")
            scale = 1.0 if measure.startswith("build") else 1e6 / args.queries

            def cell(label):
                v = by.get(label)
                if not v:
                    return "-"
                if is_recall:
                    # The graphs are the same run after run; a spread would show here.
                    return " / ".join(f"{x:.4f}" for x in dict.fromkeys(v))
                return f"{statistics.median(v) * scale:,.2f}"

            cells = [ds, measure, *(cell(label) for label in labels)]
            for label in later:
                if is_recall or not by.get(label) or not by.get(first):
                    cells += ["", ""]
                    continue
                pairs = [b / a for a, b in zip(by[first], by[label])]
                cells += [f"{statistics.median(pairs):.3f}x",
                          " ".join(f"{x:.3f}" for x in pairs)]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"
