"""A sharded index loaded with mmap=True (local Dask cluster, 127.0.0.1 only):
every shard maps its file on its worker, the answers are those of the copying
load, every change is refused (by the index and by the shards themselves) with
the core's message, and the mapped index saves and its save loads writable."""

import importlib.util
import re

import numpy as np
import pytest

from _lumetra import _messages
from conftest import local_client, make_blobs

needs_dask = pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                                reason="dask[distributed] is not installed")
pytestmark = needs_dask

MAPPED = _messages["mapped_read_only"]


@pytest.fixture(scope="module")
def client():
    yield from local_client(2, 1)


def answers(index, queries):
    ids, values = index.search_batch(queries, 10, ef_search=40)
    exact_ids, exact_values = index.search_batch(queries, 10, exact=True)
    return ids.tolist(), values.tobytes(), exact_ids.tolist(), exact_values.tobytes(), index.ids().tolist()


@pytest.fixture(scope="module")
def saved(client, tmp_path_factory):
    import lumetra

    directory = tmp_path_factory.mktemp("sharded") / "index"
    rows = make_blobs(1200, 16, 10, seed=3)
    with lumetra.ShardedIndex(2, M=8, ef_construction=40, client=client) as index:
        index.create(rows)
        index.remove(np.arange(0, 1200, 11))
        index.save(directory)
    return directory


WRITERS = {
    "create": lambda x, rows: x.create(rows),
    "add": lambda x, rows: x.add(rows[0]),
    "remove": lambda x, rows: x.remove(x.ids()[:2]),
    "update": lambda x, rows: x.update(x.ids()[:2], rows[:2]),
    "compact": lambda x, rows: x.compact(),
}


def test_a_mapped_sharded_index_answers_as_the_copied_one_and_refuses_changes(client, saved, tmp_path):
    import lumetra

    queries = make_blobs(30, 16, 10, seed=4)
    rows = make_blobs(3, 16, 10, seed=5)
    with lumetra.ShardedIndex.load(saved, client) as copied, \
            lumetra.ShardedIndex.load(saved, client, mmap=True) as mapped:
        assert mapped.mapped and not copied.mapped
        want = answers(copied, queries)
        assert answers(mapped, queries) == want
        for name, call in WRITERS.items():
            with pytest.raises(RuntimeError) as refused:
                call(mapped, rows)
            assert str(refused.value) == MAPPED, name
            assert answers(mapped, queries) == want, name
        # The shards hold their files mapped: a worker refuses new content
        # and changes of its own, whoever asks.
        for replicas in mapped._group.by_shard:
            for replica in replicas:
                with pytest.raises(RuntimeError, match=re.escape(MAPPED)):
                    replica.actor.begin("direct", 1, 16).result(timeout=30)
                with pytest.raises(RuntimeError, match=re.escape(MAPPED)):
                    replica.actor.build_compact("direct").result(timeout=30)
                present = replica.actor.ids().result(timeout=30)[:1]
                with pytest.raises(RuntimeError, match=re.escape(MAPPED)):
                    replica.actor.remove("direct", present).result(timeout=30)
        # Its save loads as a writable index with the same answers.
        mapped.save(tmp_path / "again")
        with lumetra.ShardedIndex.load(tmp_path / "again", client) as again:
            assert not again.mapped
            assert answers(again, queries) == want
            again.add(rows[0])


@pytest.mark.parametrize("storage", ["float16", "bfloat16"])
def test_a_sharded_16_bit_index_saves_and_loads_its_storage(client, tmp_path, storage):
    import json

    import lumetra

    rows = make_blobs(600, 16, 10, seed=4)
    queries = make_blobs(20, 16, 10, seed=5)
    with lumetra.ShardedIndex(2, M=8, ef_construction=40, client=client, storage=storage) as index:
        index.create(rows)
        want = answers(index, queries)
        kept = index.get(index.ids())
        index.save(tmp_path / "index")
    assert json.loads((tmp_path / "index" / "manifest.json").read_text())["storage"] == storage
    for mmap in (False, True):
        with lumetra.ShardedIndex.load(tmp_path / "index", client=client, mmap=mmap) as loaded:
            assert loaded.storage() == storage
            assert answers(loaded, queries) == want
            assert np.array_equal(loaded.get(loaded.ids()).view(np.uint32), kept.view(np.uint32))
