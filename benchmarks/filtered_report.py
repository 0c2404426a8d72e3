#!/usr/bin/env python3
"""The tables and the plot of benchmarks/filtered.py from its figures.

    .venv-bench/bin/python benchmarks/filtered_report.py [benchmarks/results/filtered.json]

writes filtered.md and filtered.png beside the figures (filtered.py calls write()
itself at the end of a run). A section of the old markdown from the line
"## Reading" on is kept.
"""

from __future__ import annotations

import json
import math
import sys
from pathlib import Path

LIBS = ["lumetra", "hnswlib", "faiss"]
KINDS = {"random": "random ids", "blobs": "whole blobs"}
DEFAULT_EF = 50


def fmt_qps(v):
    if v is None:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:,.1f}"


def fmt_recall(v):
    return "-" if v is None else f"{v:.3f}"


def share_text(share):
    return f"{share:g} %"


def rows_of(info, **match):
    return [r for r in info["rows"] if all(r[k] == v for k, v in match.items())]


def one(info, **match):
    found = rows_of(info, **match)
    return found[0] if found else None


def filters_of(info):
    seen = []
    for r in info["rows"]:
        key = (r["kind"], r["share"], r["qualifying"])
        if key not in seen:
            seen.append(key)
    return sorted(seen, key=lambda k: (list(KINDS).index(k[0]), k[1]))


def threads_of(figures):
    return int(figures["args"]["threads"])


def ef_list(info):
    return sorted({r["ef"] for r in info["rows"]})


def default_table(info, threads):
    out = ["| filter | share | qualifying | " + " | ".join(
        f"{lib} recall@10 | {lib} qps 1 thread | {lib} qps {threads} threads" for lib in LIBS) + " |",
        "|---|---|---|" + "---|---|---|" * len(LIBS)]
    for kind, share, q in filters_of(info):
        cells = [KINDS[kind], share_text(share), f"{q:,}"]
        for lib in LIBS:
            one_t = one(info, kind=kind, share=share, lib=lib, ef=DEFAULT_EF, threads=1)
            many = one(info, kind=kind, share=share, lib=lib, ef=DEFAULT_EF, threads=threads)
            rec = one_t or many
            cells += [fmt_recall(rec["recall"] if rec else None), fmt_qps(one_t["qps"] if one_t else None),
                      fmt_qps(many["qps"] if many else None)]
        out.append("| " + " | ".join(cells) + " |")
    return out


def equal_recall_rows(info, threads, base, others):
    """For each filter and thread count: `base` at ef 50 against each of `others`
    at the smallest swept ef whose recall is at least base's (or its best)."""
    table = []
    for kind, share, q in filters_of(info):
        for t in sorted({1, threads}):
            ours = one(info, kind=kind, share=share, lib=base, ef=DEFAULT_EF, threads=t)
            if not ours or ours["recall"] is None:
                continue
            for peer in others:
                sweep = [r for r in rows_of(info, kind=kind, share=share, lib=peer, threads=t)
                         if r["recall"] is not None]
                if not sweep:
                    continue
                sweep.sort(key=lambda r: r["ef"])
                reached = [r for r in sweep if r["recall"] >= ours["recall"]]
                best = reached[0] if reached else max(sweep, key=lambda r: r["recall"])
                table.append(dict(kind=kind, share=share, threads=t, peer=peer, ours=ours, theirs=best,
                                  reached=bool(reached)))
    return table


def equal_recall_table(info, threads, base, others):
    out = [f"| filter | share | threads | {base} recall (ef 50) | {base} qps | other | other ef | other recall | "
           f"other qps | {base} qps / other qps |", "|---|---|---|---|---|---|---|---|---|---|"]
    for row in equal_recall_rows(info, threads, base, others):
        ours, theirs = row["ours"], row["theirs"]
        ef = f"{theirs['ef']}" if row["reached"] else f"{theirs['ef']} (best; never reaches)"
        out.append(f"| {KINDS[row['kind']]} | {share_text(row['share'])} | {row['threads']} | "
                   f"{fmt_recall(ours['recall'])} | {fmt_qps(ours['qps'])} | {row['peer']} | {ef} | "
                   f"{fmt_recall(theirs['recall'])} | {fmt_qps(theirs['qps'])} | "
                   f"{ours['qps'] / theirs['qps']:.2f}x |")
    return out


def sweep_table(info):
    efs = ef_list(info)
    out = ["| filter | share | library | threads | queries | " + " | ".join(f"ef {e}" for e in efs) + " |",
           "|---|---|---|---|---|" + "---|" * len(efs)]
    for kind, share, _ in filters_of(info):
        for lib in LIBS:
            for t in sorted({r["threads"] for r in rows_of(info, kind=kind, share=share, lib=lib)}):
                rs = {r["ef"]: r for r in rows_of(info, kind=kind, share=share, lib=lib, threads=t)}
                if len(rs) < 2:
                    continue
                nq = next(iter(rs.values()))["queries"]
                cells = [f"{fmt_recall(rs[e]['recall'])} / {fmt_qps(rs[e]['qps'])}" if e in rs else "-"
                         for e in efs]
                out.append(f"| {KINDS[kind]} | {share_text(share)} | {lib} | {t} | {nq} | " + " | ".join(cells)
                           + " |")
    return out


def crossings(rows):
    """Per (n, dim, ef, call): the qualifying count where walk and scan cost the
    same, interpolated on log scales between the two measured sizes around it."""
    groups = {}
    for r in rows:
        key = (int(r["n"]), int(r["dim"]), int(r["ef"]), r["call"])
        groups.setdefault(key, []).append((int(r["qualifying"]), float(r["walk_us"]), float(r["scan_us"])))
    out = {}
    for key, pts in groups.items():
        pts.sort()
        cross = None
        for (q0, w0, s0), (q1, w1, s1) in zip(pts, pts[1:]):
            r0, r1 = math.log(w0 / s0), math.log(w1 / s1)
            if r0 >= 0 > r1:
                f = r0 / (r0 - r1)
                cross = math.exp(math.log(q0) + f * (math.log(q1) - math.log(q0)))
                break
        if cross is None:
            if all(w < s for _, w, s in pts):
                cross = ("below", pts[0][0])
            elif all(w >= s for _, w, s in pts):
                cross = ("above", pts[-1][0])
        out[key] = cross
    return out


def cross_tables(figures):
    rows = [r for info in figures["sets"].values() for r in info.get("cross", [])]
    if not rows:
        return []
    out = ["| n | dim | qualifying | ef | call | queries | walk us/query | scan us/query | walk / scan | "
           "walk recall@10 |", "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        w, s = float(r["walk_us"]), float(r["scan_us"])
        out.append(f"| {int(r['n']):,} | {r['dim']} | {int(r['qualifying']):,} | {r['ef']} | {r['call']} | "
                   f"{r.get('queries', figures['args']['cross_queries'])} | {w:,.1f} | {s:,.1f} | {w / s:.2f} | "
                   f"{float(r['walk_recall']):.4f} |")
    out += ["", "Where the walk becomes cheaper than the scan (log-log interpolation between the two sizes "
            "around the sign change) and the constant it gives for qualifying = kPerEf x ef:", "",
            "| n | dim | ef | call | crossover (qualifying ids) | kPerEf |", "|---|---|---|---|---|---|"]
    for (n, dim, ef, call), c in sorted(crossings(rows).items()):
        if isinstance(c, tuple):
            text = f"walk cheaper from the smallest size ({c[1]:,})" if c[0] == "below" \
                else f"scan cheaper up to the largest size ({c[1]:,})"
            per = "-"
        elif c is None:
            text, per = "no single crossing", "-"
        else:
            text, per = f"{c:,.0f}", f"{c / ef:,.0f}"
        out.append(f"| {n:,} | {dim} | {ef} | {call} | {text} | {per} |")
    return out


def exact_table(info, threads):
    if not info.get("exact"):
        return []
    out = ["| threads | queries | lumetra exact=True qps | FAISS IndexFlatL2 qps | lumetra / FAISS | "
           "same ids (as sets) | same order |", "|---|---|---|---|---|---|---|"]
    for e in info["exact"]:
        out.append(f"| {e['threads']} | {e['queries']} | {fmt_qps(e['lumetra_qps'])} | {fmt_qps(e['faiss_qps'])} | "
                   f"{e['lumetra_qps'] / e['faiss_qps']:.2f}x | {e['same_set']}/{e['queries']} | "
                   f"{e['same_order']}/{e['queries']} |")
    return out


def plot(figures, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sets = list(figures["sets"].items())
    fig, axes = plt.subplots(2, len(sets), figsize=(6.5 * len(sets), 8.5), squeeze=False)
    colours = {"lumetra": "tab:blue", "hnswlib": "tab:orange", "faiss": "tab:green"}
    styles = {"random": ("-", "o"), "blobs": ("--", "s")}
    for col, (name, info) in enumerate(sets):
        for lib in LIBS:
            for kind in KINDS:
                rs = sorted(rows_of(info, kind=kind, lib=lib, ef=DEFAULT_EF, threads=1), key=lambda r: r["share"])
                rs = [r for r in rs if r["recall"] is not None]
                if not rs:
                    continue
                line, marker = styles[kind]
                label = f"{lib}, {KINDS[kind]}"
                x = [r["share"] for r in rs]
                axes[0][col].plot(x, [r["recall"] for r in rs], line, marker=marker, color=colours[lib], label=label)
                axes[1][col].plot(x, [r["qps"] for r in rs], line, marker=marker, color=colours[lib], label=label)
        axes[0][col].set_title(f"{name} ({info['n']:,} x {info['dim']}), ef_search 50")
        axes[0][col].set_ylabel("recall@10")
        axes[1][col].set_ylabel("queries per second, 1 thread")
        axes[1][col].set_yscale("log")
        for ax in (axes[0][col], axes[1][col]):
            ax.set_xscale("log")
            ax.set_xlabel("qualifying ids, per cent of the index")
            ax.grid(True, which="both", alpha=0.3)
        axes[0][col].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write(figures, out):
    out = Path(out)
    threads = threads_of(figures)
    old = out.read_text().split("\n") if out.exists() else []
    reading = old[old.index("## Reading"):] if "## Reading" in old else []
    args = figures["args"]
    lines = ["# Filtered search: lumetra against hnswlib and FAISS", "",
             f"Written by `benchmarks/filtered.py` (figures in `{out.stem}.json`, plot `{out.stem}.png`). "
             f"M 16, ef_construction 200 for all three (lumetra's insertion rule: {args.get('insertion', 'free_slot')}), "
             f"k 10, L2; {args['clusters']} Gaussian blobs; "
             f"queries from the same mixture. CPU: {figures['cpu']}, {figures['cores']} cores shared with other "
             f"work, the run pinned to {figures['affinity']} of them (load average {figures['load_start']:.1f} at "
             f"the start, {figures.get('load_end', float('nan')):.1f} at the end); run time "
             f"{figures.get('seconds', float('nan')) / 60:.1f} min.", "",
             *([figures["note"], ""] if figures.get("note") else []),
             "Versions: " + ", ".join(f"{k} {v}" for k, v in figures["versions"].items()) + ".", "",
             "Truth: the exact top 10 among the qualifying ids (lumetra's exact=True; checked against a float64 "
             "NumPy search on the first queries of every filter, below). Filters: random ids, or whole blobs in a "
             "random order while their sizes add up to about the share. lumetra's filter is an IdSet, FAISS's an "
             "IDSelectorBitmap, hnswlib's the membership test of a Python set (`set.__contains__`), each built "
             "once per filter outside the timing. Queries per second are of one batch call of all queries "
             "(hnswlib: fewer, see the queries column), the fastest of the repeats.", ""]
    for name, info in figures["sets"].items():
        lines += [f"## {name}: {info['n']:,} x {info['dim']}", "",
                  "Builds on {} threads: ".format(threads)
                  + ", ".join(f"{lib} {s:.1f} s" for lib, s in info["builds"].items()) + ".", "",
                  "Check of exact=True against NumPy (queries with the same top-10 ids): "
                  + ", ".join(f"{k} %: {v[0]}/{v[1]}" for k, v in info["check"].items()) + ".", "",
                  f"### ef_search {DEFAULT_EF}", ""]
        lines += default_table(info, threads)
        lines += ["", "### Equal recall", "",
                  "lumetra at ef 50 against each peer at the smallest swept ef where the peer's recall is at "
                  "least lumetra's (or, when it never is, at the peer's best recall).", ""]
        lines += equal_recall_table(info, threads, "lumetra", LIBS[1:])
        lines += ["", "Each peer at ef 50 against lumetra at the smallest swept ef where lumetra's recall is at "
                  "least the peer's (a ratio above 1: the peer is faster than lumetra at equal recall).", ""]
        for peer in LIBS[1:]:
            lines += equal_recall_table(info, threads, peer, ["lumetra"]) + [""]
        lines += ["", "### Sweep (recall@10 / queries per second)", ""]
        lines += sweep_table(info)
        cost = info.get("hnswlib_filter_cost")
        if cost:
            lines += ["", "hnswlib's Python filter alone (ef 50, a filter admitting every id against no filter): "
                      + "; ".join(f"{t} thread{'s' if t != '1' else ''}: {c['plain_qps']:,.0f} qps without, "
                                  f"{c['filter_qps']:,.0f} with ({c['plain_qps'] / c['filter_qps']:.1f}x slower)"
                                  for t, c in cost.items()) + "."]
        ex = exact_table(info, threads)
        if ex:
            lines += ["", "### Exact search of every vector: exact=True against IndexFlatL2", ""] + ex
        lines.append("")
    ct = cross_tables(figures)
    if ct:
        lines += ["## Walk against scan (the scan limit)", "",
                  "bench_filtered on the saved lumetra index, one thread pinned to one core: random filters, the walk forced "
                  "(never handing over to the scan) and the scan (exact=True) timed on the same set; `search` is "
                  "one call per query (each plans for itself), `batch` one search_batch call on one thread (one "
                  "plan for the batch). Walk recall is against the scan's answers.", ""] + ct + [""]
    lines += reading
    out.write_text("\n".join(lines).rstrip("\n") + "\n")
    plot(figures, out.with_suffix(".png"))


if __name__ == "__main__":
    default = Path(__file__).resolve().parent / "results" / "filtered.json"
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    write(json.loads(src.read_text()), src.with_suffix(".md"))
