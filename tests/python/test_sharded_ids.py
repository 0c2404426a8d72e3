"""Callers' ids on the sharded index (local Dask cluster, 127.0.0.1 only).

Random sequences of create, add, remove, update, compact and save/load are
checked after every step against two references: a plain model (a dict of
id to vector in insertion order, searched by an exact scan) and one HnswCPU
per shard fed the calls that shard gets, whose merged answers must be the
sharded index's exactly (the same graphs). Then the refusals, read against
an HnswCPU with the same ids, with the index unchanged after each; Ctrl-C
during an update spread over every shard, which leaves all of it or none;
and directories of the layouts before ids, which still load and go on."""

import importlib.util
import json
import os
import textwrap
import zlib

import numpy as np
import pytest

from conftest import HnswCPU, child_script, interrupt_child, local_client, make_blobs, ranking_values
from test_sharded import raw_values

needs_dask = pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                                reason="dask[distributed] is not installed")
pytestmark = needs_dask

HAS_COMPACT = hasattr(HnswCPU, "compact")


@pytest.fixture(scope="module")
def client():
    yield from local_client(3, 1)


def shard_ids(index):
    """Every live replica's ids, by shard."""
    return [[r.actor.ids().result(timeout=30).tolist() for r in reps if r.alive] for reps in index._group.by_shard]


class Model:
    """What the index must hold: id -> vector in insertion order, and the next default id."""

    def __init__(self):
        self.rows = {}
        self.next_id = 0

    def exact(self, metric, query, k):
        ids = np.array(list(self.rows), dtype=np.int64)
        if not len(ids):
            return [], []
        rows = np.array([self.rows[i] for i in ids.tolist()])
        best = ids[np.lexsort((ids, ranking_values(metric, rows, query)))][:k]
        return best.tolist(), raw_values(metric, np.array([self.rows[i] for i in best.tolist()]), query).tolist()


def merged(metric, model, references, query, k, ef):
    """The per-shard references' answers merged by (ranking value, id)."""
    cands = np.concatenate([np.array(r.search(query, k, ef), dtype=np.int64) for r in references])
    if not len(cands):
        return [], []
    rows = np.array([model.rows[i] for i in cands.tolist()])
    best = cands[np.lexsort((cands, ranking_values(metric, rows, query)))][:min(k, ef)]
    return best.tolist(), raw_values(metric, np.array([model.rows[i] for i in best.tolist()]), query).tolist()


def check(index, model, references, metric, queries, shards):
    ids = index.ids()
    assert ids.dtype == np.int64 and ids.tolist() == list(model.rows) and len(index) == len(model.rows)
    if model.rows:
        np.testing.assert_array_equal(index.get(ids), np.array([model.rows[i] for i in ids.tolist()]))
    # Every id on shard id % shards, each shard's in its own insertion order,
    # on every replica.
    for s, replicas in enumerate(shard_ids(index)):
        want = [i for i in model.rows if i % shards == s]
        assert all(sorted(r) == sorted(want) for r in replicas) and replicas[0] == references[s].ids().tolist()
    for q in queries:
        # ef_search beyond the size: every present vector is reached, so the
        # answers are the exact scan's; no removed id among them.
        assert index.search(q, 5, 400) == model.exact(metric, q, 5)
        # A small ef_search: the answers depend on the graphs, which must be
        # those of the references.
        assert index.search(q, 5, 6) == merged(metric, model, references, q, 5, 6)


def saved_as_references(index, references, directory):
    """Saves the index; each shard's file must be its reference's, byte for byte
    (graph, ids, removed marks, generator)."""
    index.save(directory)
    for s, ref in enumerate(references):
        assert (directory / f"shard-{s}.g1.lmt").read_bytes() == ref.__getstate__(), s


@pytest.mark.parametrize("shards, replicas, metric, seed", [
    (2, 1, "L2", 1), (3, 1, "COSINE", 2), (2, 2, "INNER_PRODUCT", 3), (3, 1, "L2", 4)])
def test_random_calls_agree_with_the_model_and_the_shards_own_indexes(shards, replicas, metric, seed, client,
                                                                      tmp_path):
    import lumetra
    metric = lumetra.DistanceType[metric]
    rng = np.random.default_rng(seed)
    pool = make_blobs(400, 6, 5, seed=seed)
    pool[300:330] = pool[:30]  # equal vectors: ties go to the smaller id
    queries = np.vstack([make_blobs(6, 6, 5, seed=seed + 50), pool[:3]])
    fresh = iter(range(len(pool)))

    def rows(n):
        return pool[[next(fresh) % len(pool) for _ in range(n)]]

    model = Model()
    params = (8, 30, 40 + seed)

    def new_references():
        return [HnswCPU(params[0], params[1], params[2] + s, metric, insertion="repair") for s in range(shards)]

    references = new_references()
    index = lumetra.ShardedIndex(shards, *params, metric, client=client, replicas=replicas)
    ops = ["add", "add_id", "readd", "remove", "update", "save_load", "create"] + (["compact"] if HAS_COMPACT else [])
    try:
        for step in range(16):
            op = "create" if step == 0 else rng.choice(ops)
            present = list(model.rows)
            if op == "create":
                n = int(rng.integers(20, 60))
                data = rows(n)
                ids = None if rng.random() < 0.3 else rng.choice(10_000, n, replace=False)
                index.create(data, ids=ids)
                ids = np.arange(n) if ids is None else ids
                model.rows, model.next_id = {int(i): v for i, v in zip(ids, data)}, n
                # A shard builds a create's block in a new index beside the live one, its
                # generator seeded anew.
                references = new_references()
                for s, ref in enumerate(references):
                    mine = np.flatnonzero(ids % shards == s)
                    ref.create(data[mine], ids=ids[mine], num_threads=1)
            elif op in ("add", "add_id"):
                for v in rows(int(rng.integers(1, 6))):
                    if op == "add":
                        gid = model.next_id
                        if gid in model.rows:
                            continue
                        index.add(v)
                    else:
                        gid = int(rng.integers(10_000, 20_000))
                        if gid in model.rows:
                            continue
                        index.add(v, id=gid)
                    references[gid % shards].add(v, id=gid)
                    model.rows[gid] = v
                    model.next_id += 1
            elif op == "readd":
                # A removed id comes back, on its shard.
                gone = sorted(set(range(model.next_id)) - set(model.rows))
                if gone:
                    v = rows(1)[0]
                    index.add(v, id=gone[0])
                    references[gone[0] % shards].add(v, id=gone[0])
                    model.rows[gone[0]] = v
                    model.next_id += 1
            elif op in ("remove", "update") and present:
                chosen = rng.choice(present, min(len(present), int(rng.integers(1, 12))), replace=False)
                new = rows(len(chosen))
                if op == "remove":
                    index.remove(chosen)
                else:
                    index.update(chosen, new)
                for s, ref in enumerate(references):
                    mine = np.flatnonzero(chosen % shards == s)
                    if len(mine) and op == "remove":
                        ref.remove(chosen[mine])
                    elif len(mine):
                        ref.update(chosen[mine], new[mine], num_threads=1)
                for gid, v in zip(chosen.tolist(), new):
                    del model.rows[gid]
                    if op == "update":
                        model.rows[gid] = v
            elif op == "compact":
                index.compact()
                for ref in references:
                    ref.compact()
                saved_as_references(index, references, tmp_path / f"step{step}")
            elif op == "save_load":
                directory = tmp_path / f"step{step}"
                saved_as_references(index, references, directory)
                index.close()
                index = lumetra.ShardedIndex.load(directory, client=client)
                assert index._next_id == model.next_id
            check(index, model, references, metric, queries, shards)
    finally:
        index.close()


# ---- refusals: HnswCPU's, with nothing changed ---------------------------------------------

V = np.ones(6, dtype=np.float32)
ROWS = np.ones((2, 6), dtype=np.float32)
NAN_ROWS = np.full((2, 6), np.nan, dtype=np.float32)

REFUSED = [
    ("create", (ROWS,), {"ids": [1, 1]}),
    ("create", (ROWS,), {"ids": [1]}),
    ("create", (ROWS,), {"ids": [1, -1]}),
    ("create", (ROWS,), {"ids": [1.0, 2.0]}),
    ("create", (ROWS,), {"ids": [[1, 2]]}),
    ("create", (ROWS,), {"ids": "ab"}),
    ("create", (ROWS,), {"ids": np.array([1, 2**63], dtype=np.uint64)}),
    ("add", (V,), {}),  # the next default id (20) is taken
    ("add", (V,), {"id": 3}),
    ("add", (V,), {"id": -1}),
    ("add", (V,), {"id": 2**63}),
    ("add", (V,), {"id": 3.0}),
    ("add", (V,), {"id": True}),
    ("add", (V[:4],), {"id": 99}),
    ("add", (np.full(6, np.inf, dtype=np.float32),), {"id": 99}),
    ("get", ([3, 99, 98],), {}),
    ("get", (99,), {}),
    ("get", ([[3]],), {}),
    ("get", (1.5,), {}),
    ("remove", ([3, 3],), {}),
    ("remove", ([3, 99],), {}),
    ("remove", ([3, -2],), {}),
    ("remove", ([True],), {}),
    ("update", ([3, 99], ROWS), {}),
    ("update", ([3, 3], ROWS), {}),
    ("update", ([3, 4], NAN_ROWS), {}),
    ("update", ([3, 4], ROWS[:, :4]), {}),
    ("update", ([3], ROWS), {}),
    ("update", ([3, 4], V), {}),
    ("update", ([3, 99], np.ones((2, 0), dtype=np.float32)), {}),
]


def outcome(call):
    try:
        call()
    except (ValueError, KeyError, TypeError) as exc:
        return type(exc).__name__, str(exc)
    return "returned", ""


def test_refusals_read_as_hnswcpu_ones_and_change_nothing(client):
    import lumetra
    data = make_blobs(20, 6, 3, seed=9)
    ids = np.arange(20) + 1  # 1..20: the next default id, 20, is taken
    twin = HnswCPU(8, 30, 1)
    twin.create(data, ids=ids)
    with lumetra.ShardedIndex(3, 8, 30, 1, client=client) as index:
        index.create(data, ids=ids)
        before = (index.ids().tolist(), index.get(ids).tobytes(), index.search_batch(data, 5, 30))
        for method, args, kwargs in REFUSED:
            want = outcome(lambda: getattr(twin, method)(*args, **kwargs))
            got = outcome(lambda: getattr(index, method)(*args, **kwargs))
            assert want[0] != "returned" and got == want, (method, args, kwargs)
            after = (index.ids().tolist(), index.get(ids).tobytes(), index.search_batch(data, 5, 30))
            assert after[:2] == before[:2] and all((a == b).all() for a, b in zip(after[2], before[2])), (
                method, args, kwargs)
        assert [s for reps in shard_ids(index) for s in reps[0]] and sorted(
            sum((reps[0] for reps in shard_ids(index)), [])) == ids.tolist()
        # HnswCPU's binding refuses None ids with nanobind's own TypeError text.
        assert outcome(lambda: twin.update(None, ROWS))[0] == outcome(lambda: index.update(None, ROWS))[0] == "TypeError"
        for probe in [3, 20, 21, 0, -1, 3.0, True, "3", 2**70, np.int64(4), np.uint8(5), None, [3]]:
            assert (probe in index) == (probe in twin), probe


# ---- Ctrl-C during an update over every shard ------------------------------------------------

UPDATE_CHILD = textwrap.dedent("""
    import json, sys, time
    sys.path.insert(0, {module_dir!r})
    import numpy as np
    import distributed, lumetra

    def answers(index, queries):
        ids, dist = index.search_batch(queries, 10, 40)
        return ids.tolist(), dist.tolist()

    if __name__ == "__main__":
        cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None,
                                           scheduler_kwargs={{"dashboard_address": "127.0.0.1:0"}})
        client = distributed.Client(cluster, set_as_default=False, direct_to_workers=True)
        rng = np.random.default_rng(3)
        data = rng.standard_normal((12000, 32)).astype(np.float32)
        new = rng.standard_normal((9000, 32)).astype(np.float32)
        chosen = rng.choice(12000, 9000, replace=False)
        queries = data[:200] + 0.01
        a = lumetra.ShardedIndex(3, 8, 40, 5, client=client)
        b = lumetra.ShardedIndex(3, 8, 40, 5, client=client)
        a.create(data)
        b.create(data)
        old_answers = answers(a, queries)
        began = time.monotonic()
        b.update(chosen, new)
        length = time.monotonic() - began
        new_answers = answers(b, queries)
        print("ready", length, flush=True)
        finished = False
        try:
            a.update(chosen, new)
            finished = True
            # Done before the signal came: it arrives here, where it changes nothing.
            time.sleep(length + 60)
        except KeyboardInterrupt:
            pass
        interrupted = not finished
        print("stopped", flush=True)
        got = a.get(chosen)
        content = "new" if (got == new).all() else "old" if (got == data[chosen]).all() else "mixed"
        now = answers(a, queries)
        graph = "new" if now == new_answers else "old" if now == old_answers else "neither"
        ids = "new" if a.ids().tolist() == b.ids().tolist() else "old" if a.ids().tolist() == list(range(12000)) \\
            else "neither"
        if content == "old":  # the index still takes the update, and then answers as b
            a.update(chosen, new)
            graph_after = answers(a, queries) == new_answers
        else:
            graph_after = True
        print(json.dumps({{"interrupted": interrupted, "content": content, "graph": graph, "ids": ids,
                          "graph_after": graph_after}}), flush=True)
        a.close(); b.close(); client.close(); cluster.close()
""")


@pytest.mark.parametrize("fraction", [0.1, 0.5, 0.95])
def test_ctrl_c_during_an_update_over_every_shard_leaves_all_or_none(fraction):
    answered, state = interrupt_child(UPDATE_CHILD, lambda length: fraction * float(length))
    print(f"Ctrl-C at {fraction:.0%} of an update: {state}, KeyboardInterrupt after {answered:.3f} s")
    assert state["content"] in ("old", "new")
    assert state["graph"] == state["content"] == state["ids"] and state["graph_after"]
    if state["interrupted"]:
        assert answered < 1.0
    if fraction < 0.9:
        # Well inside the call: the interrupt stops it before the switch.
        assert state["interrupted"] and state["content"] == "old"


# ---- directories of the layouts before ids ---------------------------------------------------


def old_layout(directory, version, data, created, shards, params, metric):
    """A directory as the index wrote it before callers' ids: create's rows in
    contiguous blocks (the first ones a row longer), added vector j on shard
    j % shards, each shard file holding local ids with the global ones in its
    ids file. Returns the per-shard indexes (local ids) and their global ids."""
    from lumetra._manifest import _checksum
    directory.mkdir()
    generation = version - 1
    entries, shards_out = [], []
    for s, block in enumerate(np.array_split(np.arange(created), shards)):
        members = np.array(list(block) + [j for j in range(created, len(data)) if j % shards == s], dtype=np.int64)
        index = HnswCPU(params[0], params[1], params[2] + s, metric, insertion="repair")
        index.create(data[block], num_threads=1)
        for j in members[len(block):]:
            index.add(data[j])
        name = f"shard-{s}.lmt" if generation == 0 else f"shard-{s}.g{generation}.lmt"
        index.save(directory / name)
        ids = members.astype("<i8").tobytes()
        (directory / (name + ".ids")).write_bytes(ids)
        raw = (directory / name).read_bytes()
        entries.append({"index": name, "ids": name + ".ids", "vectors": len(members), "index_bytes": len(raw),
                        "index_crc32c": int.from_bytes(raw[-4:], "little"), "ids_bytes": len(ids),
                        "ids_crc32": zlib.crc32(ids)})
        shards_out.append((index, members))
    manifest = {"format": "lumetra sharded index", "version": version, "shards": shards, "replicas": 1,
                "M": params[0], "ef_construction": params[1], "seed": params[2], "distance_type": metric.name,
                "insertion": "repair", "size": len(data), "dimension": data.shape[1], "files": entries}
    if version == 2:
        manifest["generation"] = generation
        manifest["crc32"] = _checksum(manifest)
    (directory / "manifest.json").write_text(json.dumps(manifest))
    return shards_out


@pytest.mark.parametrize("version", [1, 2])
def test_directories_of_the_layout_before_ids_load_and_go_on(version, tmp_path, client):
    import lumetra
    metric = lumetra.DistanceType.L2
    data = make_blobs(130, 6, 4, seed=12)
    queries = make_blobs(20, 6, 4, seed=13)
    params = (8, 30, 3)
    old = old_layout(tmp_path / "old", version, data, 120, 3, params, metric)
    model = Model()
    model.rows = {i: v for i, v in enumerate(data)}
    model.next_id = len(data)
    with lumetra.ShardedIndex.load(tmp_path / "old", client=client) as index:
        assert index.ids().tolist() == list(range(130)) and 129 in index and 130 not in index
        # The same graphs: each shard's local answers, in global ids, merged.
        for q in queries:
            cands = np.concatenate([members[ref.search(q, 5, 6)] for ref, members in old])
            best = cands[np.lexsort((cands, ranking_values(metric, data[cands], q)))][:5].tolist()
            assert index.search(q, 5, 6)[0] == best
        # Block-layout ids stay on their shards; new ids go to id % shards.
        # Id 51 lives on shard 1, where shard 51 % 3 = 0 would take it again.
        with pytest.raises(ValueError, match="^id is already in the index$"):
            index.add(data[0], id=51)
        index.remove([1, 50, 100])
        index.update([2, 51], data[:2] + 1)
        index.add(data[3] + 2)          # the next default id: 130
        index.add(data[4] + 2, id=1)    # a removed id comes back, on shard 1 % 3
        np.testing.assert_array_equal(index.get([2, 51, 130, 1]), np.vstack([data[:2] + 1, data[3:5] + 2]))
        for gid in (1, 50, 100):
            del model.rows[gid]
        for gid, v in [(2, data[0] + 1), (51, data[1] + 1), (130, data[3] + 2), (1, data[4] + 2)]:
            model.rows.pop(gid, None)
            model.rows[gid] = v
        held = shard_ids(index)
        assert 2 in held[0][0] and {51, 130, 1} <= set(held[1][0]) and not any(50 in h[0] for h in held)
        assert index.ids().tolist() == list(model.rows)
        for q in queries:
            assert index.search(q, 5, 400) == model.exact(metric, q, 5)
        answers = index.search_batch(queries, 5, 6)
        index.save(tmp_path / "new")
    manifest = json.loads((tmp_path / "new" / "manifest.json").read_text())
    assert manifest["version"] == 3 and [e["local_ids"] for e in manifest["files"]] == [1, 1, 1]
    with lumetra.ShardedIndex.load(tmp_path / "new", client=client) as index:
        assert index.ids().tolist() == list(model.rows) and index._next_id == 132
        for got, want in zip(index.search_batch(queries, 5, 6), answers):
            np.testing.assert_array_equal(got, want)
        # A create puts everything on shard id % shards, local ids gone.
        index.create(data[:30])
        assert [sorted(r[0]) for r in shard_ids(index)] == [list(range(s, 30, 3)) for s in range(3)]
        index.save(tmp_path / "new")
    manifest = json.loads((tmp_path / "new" / "manifest.json").read_text())
    assert [e["local_ids"] for e in manifest["files"]] == [0, 0, 0]


def test_a_directory_whose_ids_sit_on_the_wrong_shard_is_refused(tmp_path, client):
    # Shards holding the global ids as their own must hold only ids of their
    # residue: a shard file with its ids exchanged with another's is refused.
    import lumetra
    from lumetra._manifest import _checksum
    data = make_blobs(40, 4, 2, seed=1)
    with lumetra.ShardedIndex(2, 8, 30, 1, client=client) as index:
        index.create(data, ids=np.arange(40) * 2 + 1)  # every id odd: all on shard 1, none on shard 0
        assert [len(r[0]) for r in shard_ids(index)] == [0, 40]
        index.save(tmp_path / "d")
    path = tmp_path / "d" / "manifest.json"
    manifest = json.loads(path.read_text())
    files = manifest["files"]
    files[0], files[1] = ({**files[1], "index": files[0]["index"], "ids": files[0]["ids"]},
                          {**files[0], "index": files[1]["index"], "ids": files[1]["ids"]})
    for s in (0, 1):
        os.replace(tmp_path / "d" / f"shard-{s}.g1.lmt", tmp_path / "d" / f"x{s}")
        os.replace(tmp_path / "d" / f"shard-{s}.g1.lmt.ids", tmp_path / "d" / f"y{s}")
    for s in (0, 1):
        os.replace(tmp_path / "d" / f"x{1 - s}", tmp_path / "d" / f"shard-{s}.g1.lmt")
        os.replace(tmp_path / "d" / f"y{1 - s}", tmp_path / "d" / f"shard-{s}.g1.lmt.ids")
    manifest.pop("crc32")
    manifest["crc32"] = _checksum(manifest)
    path.write_text(json.dumps(manifest))
    with pytest.raises(ValueError) as refused:
        lumetra.ShardedIndex.load(tmp_path / "d", client=client)
    assert str(refused.value) == "sharded index ids are out of range or repeated"
