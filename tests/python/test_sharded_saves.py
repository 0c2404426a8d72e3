"""The saved directory of a sharded index: every moment of a re-save (Ctrl-C,
a killed process tree) leaves the old save or the new one, byte for byte; no
file of a dead generation outlives the next good save; damaged and edited
directories are refused with their messages; directories of the layout
before generations still load. And the index's own cluster: private to its
user (another user's planted module never runs), Ctrl-C during its start
prints nothing but the caller's own line; copies refused."""

import importlib.util
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import local_client, make_blobs

needs_dask = pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                                reason="dask[distributed] is not installed")
pytestmark = needs_dask

BAD_MANIFEST = "not a lumetra sharded index directory"
MISMATCH = "sharded index files do not match the manifest"
CHECKSUM = "sharded index manifest checksum mismatch"
IDS = "sharded index ids are out of range or repeated"


@pytest.fixture(scope="module")
def client():
    yield from local_client(3, 1)


def saved_state(directory):
    """What the directory loads as: per shard, its index bytes and ids bytes (names aside)."""
    manifest = json.loads((Path(directory) / "manifest.json").read_text())
    return tuple(((Path(directory) / e["index"]).read_bytes(), (Path(directory) / e["ids"]).read_bytes())
                 for e in manifest["files"])


def dead_files(directory):
    """Files of the directory that its manifest does not name."""
    manifest = json.loads((Path(directory) / "manifest.json").read_text())
    named = {n for e in manifest["files"] for n in (e["index"], e["ids"])} | {"manifest.json",
                                                                               manifest["order"]["file"]}
    return sorted(set(os.listdir(directory)) - named)


# ---- re-saves cut short ------------------------------------------------------------------

# Two indexes (A and B) on one cluster; the directory is re-saved, alternately
# with B over A and A over B, and each save is cut short at a moment drawn
# from its uninterrupted length: by Ctrl-C in the child itself, or by a kill
# of the child's whole process tree from the test.
RESAVE_CHILD = textwrap.dedent("""
    import json, os, random, signal, sys, threading, time
    import numpy as np
    import distributed, lumetra

    def main(mode, directory, references, seed):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None,
                                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
        client = distributed.Client(cluster, set_as_default=False)
        data = np.random.default_rng(5).standard_normal((20000, 64)).astype(np.float32)
        a = lumetra.ShardedIndex(2, 8, 20, 1, client=client)
        b = lumetra.ShardedIndex(2, 8, 20, 2, client=client)
        a.create(data[:12000])
        b.create(data[8000:])
        for name, index in (("A", a), ("B", b)):
            index.save(os.path.join(references, name))
        a.save(directory)
        began = time.monotonic()
        b.save(directory)
        length = time.monotonic() - began
        a.save(directory)
        print(json.dumps({"ready": length}), flush=True)
        rng = random.Random(seed)
        outcomes = []
        for turn in range(int(sys.argv[4])):
            index = (b, a)[turn % 2]
            timer = None
            outcome = None
            try:
                try:
                    if mode == "interrupt":
                        # Started inside the try: a delay near 0 may fire before start() returns.
                        timer = threading.Timer(rng.uniform(0, 1.2 * length), os.kill, (os.getpid(), signal.SIGINT))
                        timer.start()
                    index.save(directory)
                    outcome = "saved"
                finally:
                    if timer is not None:
                        timer.join()
                        time.sleep(0.05)  # a signal that came after the save is taken here
            except KeyboardInterrupt:
                outcome = outcome or "interrupted"
            outcomes.append(outcome)
            print(json.dumps({"turn": turn, "outcome": outcomes[-1]}), flush=True)
            if mode == "interrupt":
                sys.stdin.readline()  # the test has looked at the directory
        a.close(); b.close(); client.close(); cluster.close()

    if __name__ == "__main__":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        main(sys.argv[1], sys.argv[2], sys.argv[3], 7)
""")


def start_resave_child(tmp_path, mode, turns):
    script = tmp_path / "resave.py"
    script.write_text(RESAVE_CHILD)
    directory, references = tmp_path / "index", tmp_path / "references"
    references.mkdir(exist_ok=True)
    child = subprocess.Popen([sys.executable, str(script), mode, str(directory), str(references), str(turns)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    return child, directory, references


def check_old_or_new(directory, references):
    """The directory loads as A or as B, byte for byte; returns which."""
    state = saved_state(directory)
    found = [name for name in ("A", "B") if state == saved_state(references / name)]
    assert len(found) == 1, "the directory holds neither save"
    return found[0]


def test_ctrl_c_at_any_moment_of_a_resave_leaves_the_old_or_the_new_save(tmp_path):
    child, directory, references = start_resave_child(tmp_path, "interrupt", 24)
    outcomes = []
    try:
        first = child.stdout.readline()
        assert first.startswith('{"ready"'), child.stderr.read()
        holds = "A"
        for line in child.stdout:
            turn = json.loads(line)
            outcomes.append(turn["outcome"])
            now = check_old_or_new(directory, references)
            # A save that returned took effect; one interrupted left the old save, or had
            # finished when the interrupt came.
            wanted = ("B", "A")[turn["turn"] % 2]
            assert now == wanted if turn["outcome"] == "saved" else now in (holds, wanted)
            if turn["outcome"] == "saved":
                assert dead_files(directory) == []
            holds = now
            child.stdin.write("next\n")
            child.stdin.flush()
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    print(f"re-saves: {outcomes.count('saved')} finished, {outcomes.count('interrupted')} interrupted")
    assert len(outcomes) == 24 and child.returncode == 0, "\n".join(l for l in err.splitlines() if "leaked" not in l and "INFO" not in l)[-6000:]
    assert outcomes.count("interrupted") >= 6


def test_a_killed_resave_leaves_the_old_or_the_new_save_and_the_next_save_sweeps(tmp_path, client):
    import lumetra
    rng = random.Random(11)
    seen = set()
    length = None
    for attempt in range(4):
        child, directory, references = start_resave_child(tmp_path, "loop", 1000)
        try:
            first = child.stdout.readline()
            assert first.startswith('{"ready"'), child.stderr.read()
            length = json.loads(first)["ready"]
            time.sleep(rng.uniform(0, 3 * length))
        finally:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
        seen.add(check_old_or_new(directory, references))
    print(f"killed 4 times mid-loop (one save: {length:.3f} s); left: {sorted(seen)}")
    # The next good save (here: the loaded index, saved where it came from)
    # removes every dead generation and every writer's leftover.
    with lumetra.ShardedIndex.load(directory, client=client) as index:
        index.save(directory)
    assert dead_files(directory) == []
    check_old_or_new(directory, references)


# ---- damaged, edited and older directories ----------------------------------------------


@pytest.fixture(scope="module")
def saved(tmp_path_factory, client):
    import lumetra
    data = make_blobs(900, 8, 6, seed=4)
    directory = tmp_path_factory.mktemp("saved") / "index"
    with lumetra.ShardedIndex(3, 8, 30, 3, client=client) as index:
        index.create(data[:899])
        index.add(data[899])
        index.save(directory)
        answers = index.search_batch(data[:30], 5)
    return directory, data, answers


def edit_manifest(directory, change, sign=True):
    from lumetra._manifest import _checksum
    path = directory / "manifest.json"
    manifest = json.loads(path.read_text())
    change(manifest)
    manifest.pop("crc32", None)
    if sign:  # an edit that also keeps the checksum right
        manifest["crc32"] = _checksum(manifest)
    path.write_text(json.dumps(manifest))


def flip(path, at):
    data = bytearray(path.read_bytes())
    data[at] ^= 1
    path.write_bytes(bytes(data))


def seed_digit(d):
    text = (d / "manifest.json").read_text()
    return text.index('"seed": ') + len('"seed": ')


def swap_ids(d):
    # Shards 0 and 1 hold 300 vectors each: their ids files exchanged, and
    # the manifest's sizes and checksums made to agree.
    from zlib import crc32
    ids = [(d / f"shard-{s}.g1.lmt.ids").read_bytes() for s in (0, 1)]
    (d / "shard-0.g1.lmt.ids").write_bytes(ids[1])

    def change(m):
        m["files"][0]["ids_crc32"] = crc32(ids[1])
    edit_manifest(d, change)


def order_edited(d):
    # One id of the order file replaced by an id no shard holds, the manifest
    # made to agree.
    from zlib import crc32
    order = np.frombuffer((d / "order.g1.ids").read_bytes(), dtype="<i8").copy()
    order[5] = 10_000
    (d / "order.g1.ids").write_bytes(order.tobytes())
    edit_manifest(d, lambda m: m["order"].__setitem__("crc32", crc32(order.tobytes())))


def bad_manifest(text):
    return lambda d: (d / "manifest.json").write_text(text)


def set_key(key, value, sign=True):
    return lambda d: edit_manifest(d, lambda m: m.__setitem__(key, value), sign)


def set_entry(s, key, value):
    return lambda d: edit_manifest(d, lambda m: m["files"][s].__setitem__(key, value))


DAMAGED = [
    ("no manifest", lambda d: (d / "manifest.json").unlink(), FileNotFoundError, None),
    ("empty object", bad_manifest("{}"), ValueError, BAD_MANIFEST),
    ("not JSON", bad_manifest("{"), ValueError, BAD_MANIFEST),
    ("a shard file missing", lambda d: (d / "shard-2.g1.lmt").unlink(), FileNotFoundError, None),
    ("ids byte flipped", lambda d: flip(d / "shard-1.g1.lmt.ids", 8), ValueError, MISMATCH),
    ("index file of another shard",
     lambda d: (d / "shard-2.g1.lmt").write_bytes((d / "shard-0.g1.lmt").read_bytes()), ValueError, MISMATCH),
    ("index byte flipped", lambda d: flip(d / "shard-0.g1.lmt", 3000), ValueError, "index file checksum mismatch"),
    ("dimension edited", set_key("dimension", 3, sign=False), ValueError, CHECKSUM),
    ("a digit of the seed flipped", lambda d: flip(d / "manifest.json", seed_digit(d)), ValueError, CHECKSUM),
    ("dimension a string", set_key("dimension", "x"), ValueError, BAD_MANIFEST),
    ("dimension a bool", set_key("dimension", True), ValueError, BAD_MANIFEST),
    ("dimension wrong", set_key("dimension", 7), ValueError, MISMATCH),
    ("size wrong", set_key("size", 901), ValueError, MISMATCH),
    ("M out of range", set_key("M", 0), ValueError, BAD_MANIFEST),
    ("unknown metric", set_key("distance_type", "HAMMING"), ValueError, BAD_MANIFEST),
    ("another generation", set_key("generation", 5), ValueError, BAD_MANIFEST),
    ("a file outside", set_entry(1, "index", "../shard-1.g1.lmt"), ValueError, BAD_MANIFEST),
    ("ids exchanged", swap_ids, ValueError, IDS),
    ("order file edited", order_edited, ValueError, IDS),
    ("order file missing", lambda d: (d / "order.g1.ids").unlink(), FileNotFoundError, None),
]


@pytest.mark.parametrize("edit, kind, message", [c[1:] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_damaged_or_edited_directories_are_refused(edit, kind, message, saved, tmp_path, client):
    import lumetra
    directory = tmp_path / "copy"
    shutil.copytree(saved[0], directory)
    edit(directory)
    with pytest.raises(kind) as refused:
        lumetra.ShardedIndex.load(directory, client=client)
    if message is not None:
        assert str(refused.value) == message


def test_a_directory_of_the_single_generation_layout_loads_and_is_replaced(saved, tmp_path, client):
    import lumetra
    directory, data, answers = saved
    old = tmp_path / "old"
    shutil.copytree(directory, old)
    manifest = json.loads((old / "manifest.json").read_text())
    for entry in manifest["files"]:
        for key in ("index", "ids"):
            plain = entry[key].replace(".g1", "")
            (old / entry[key]).rename(old / plain)
            entry[key] = plain
        del entry["local_ids"]
    (old / manifest["order"]["file"]).unlink()
    for key in ("crc32", "generation", "next_id", "order"):
        del manifest[key]
    manifest["version"] = 1
    (old / "manifest.json").write_text(json.dumps(manifest))
    with lumetra.ShardedIndex.load(old, client=client) as index:
        for got, want in zip(index.search_batch(data[:30], 5), answers):
            np.testing.assert_array_equal(got, want)
        index.save(old)
    # The new save's generation replaced the files of the old layout.
    assert sorted(os.listdir(old)) == ["manifest.json", "order.g1.ids"] + sorted(
        f"shard-{s}.g1.lmt{ext}" for s in range(3) for ext in ("", ".ids"))


def test_a_resave_with_fewer_shards_leaves_no_file_of_the_old_one(saved, tmp_path, client):
    import lumetra
    directory, data, _ = saved
    again = tmp_path / "again"
    shutil.copytree(directory, again)
    # What a killed writer leaves: an unlocked temporary of the ids.
    (again / "shard-0.g1.lmt.ids.tmp999999").write_bytes(b"x")
    with lumetra.ShardedIndex(2, 8, 30, 3, client=client) as index:
        index.create(data[:100])
        index.save(again)
        answers = index.search_batch(data[:10], 5)
    assert sorted(os.listdir(again)) == ["manifest.json", "order.g2.ids"] + sorted(
        f"shard-{s}.g2.lmt{ext}" for s in range(2) for ext in ("", ".ids"))
    with lumetra.ShardedIndex.load(again, client=client) as loaded:
        for got, want in zip(loaded.search_batch(data[:10], 5), answers):
            np.testing.assert_array_equal(got, want)


def test_a_save_makes_missing_parents(tmp_path, client):
    import lumetra
    with lumetra.ShardedIndex(1, client=client) as index:
        index.save(tmp_path / "a" / "b" / "c")
    assert (tmp_path / "a" / "b" / "c" / "manifest.json").is_file()


# ---- the index's own cluster -------------------------------------------------------------


def test_copies_and_pickles_are_refused(client):
    import copy
    import pickle

    import lumetra
    with lumetra.ShardedIndex(1, client=client) as index:
        for make in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError) as refused:
                make(index)
            assert str(refused.value) == (
                "a ShardedIndex cannot be copied or pickled: its shards live on Dask workers; "
                "save() it and ShardedIndex.load() the directory instead")


PLANTED = "import os\nopen(os.path.join({marker!r}, 'ran-%d' % os.getpid()), 'w').close()\n"

PRIVATE_CHILD = textwrap.dedent("""
    import json, os, stat, sys
    import numpy as np
    import lumetra

    if __name__ == "__main__":
        with lumetra.ShardedIndex(2) as index:
            index.create(np.random.default_rng(0).random((200, 8), dtype=np.float32))
            index.search(np.zeros(8, np.float32), 3)
            paths = index.client.run(lambda: sys.path)
            scratch = index.client.run(lambda dask_worker: dask_worker.local_directory)
        print(json.dumps({"paths": paths, "scratch": scratch}))
""")


@pytest.fixture
def shared_tmp():
    """A world-writable directory with the sticky bit, as /tmp is."""
    import tempfile
    path = Path(tempfile.mkdtemp(prefix="shared-tmp-"))
    path.chmod(0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_the_own_cluster_imports_nothing_another_user_can_write(tmp_path, shared_tmp):
    """Another user plants modules in the shared scratch directory and the
    current directory, both world-writable; no process of the cluster runs them."""
    shared = shared_tmp / "tmp"
    shared.mkdir()
    shared.chmod(0o1777)
    marker = shared_tmp / "marker"
    marker.mkdir()
    marker.chmod(0o1777)
    script = tmp_path / "child.py"
    script.write_text(PRIVATE_CHILD)
    planter = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 and shutil.which("runuser") else []
    # As the other user: a shell, since this user's interpreter may be out of its reach.
    plant = ('mkdir -p -m 0777 "$1" && { [ -z "$2" ] || chmod "$2" "$1"; } && '
             'for m in csv tornado numpy json six sitecustomize; do printf "%s" "$3" > "$1/$m.py"; done')
    module = PLANTED.format(marker=str(marker))
    for where, mode in ((shared / "dask-scratch-space", "0777"), (shared, "")):
        subprocess.run(planter + ["sh", "-c", plant, "sh", str(where), mode, module], check=True, timeout=30)
    env = dict(os.environ, TMPDIR=str(shared))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=180,
                         cwd=shared, env=env)
    assert out.returncode == 0, out.stderr
    assert os.listdir(marker) == [], "a planted module ran"
    result = json.loads(out.stdout.splitlines()[-1])
    for worker, paths in result["paths"].items():
        for entry in paths:
            if os.path.isdir(entry):
                st = os.stat(entry)
                assert not st.st_mode & 0o002 and st.st_uid in (os.getuid(), 0), (worker, entry)
    # The private scratch directory: this user's, mode 0700, gone after close.
    for directory in result["scratch"].values():
        private = directory.split("/dask-scratch-space")[0]
        assert Path(private).parent == shared and not os.path.exists(private)
    assert [p for p in os.listdir(shared) if p.startswith("lumetra-")] == []
    print("planted by", "nobody" if planter else "this user", "- ran: none")


START_CHILD = textwrap.dedent("""
    import signal
    import lumetra

    if __name__ == "__main__":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print("ready", flush=True)
        try:
            index = lumetra.ShardedIndex(4)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        else:
            # The start won the race (a slow machine): the signal may still
            # come while the index closes.
            try:
                print("started", flush=True)
                index.close()
            except KeyboardInterrupt:
                print("interrupted while closing", flush=True)
""")


def test_ctrl_c_during_the_start_prints_one_line(tmp_path):
    """A terminal's Ctrl-C reaches the whole process group, the workers
    half-way through their imports included; the caller sees its own line only."""
    import psutil
    script = tmp_path / "start.py"
    script.write_text(START_CHILD)
    outputs = []
    # The moments: while the scheduler starts, as the first worker process
    # appears, and once all four have (half-way through their imports).
    for workers, after in ((0, 0.2), (1, 0.0), (4, 0.0), (4, 0.3)):
        child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, start_new_session=True)
        try:
            assert child.stdout.readline() == "ready\n"
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and sum(
                    "spawn_main" in " ".join(p.cmdline()) for p in psutil.Process(child.pid).children()) < workers:
                time.sleep(0.005)
            time.sleep(after)
            seen = psutil.Process(child.pid).children(recursive=True)
            os.killpg(child.pid, signal.SIGINT)
            out, _ = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.communicate()
        outputs.append(out)
        assert (child.returncode, out) in (
            (0, "interrupted\n"), (0, "started\n"), (0, "started\ninterrupted while closing\n")), (
                workers, after, child.returncode, out)
        _, alive = psutil.wait_procs(seen, timeout=10)
        assert not [p for p in alive if p.status() != psutil.STATUS_ZOMBIE]
    assert "interrupted\n" in outputs


# Ctrl-C's signal arrives while the first use of ShardedIndex imports NumPy,
# inside source code the import compiles (as named tuples do): caught, it
# must leave the process to end normally. (Nothing may compile source code
# after it: that would hide the fault.)
LAZY_IMPORT_CHILD = textwrap.dedent("""
    import signal
    import sys

    class InterruptOnNumpy:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy":
                sys.meta_path.remove(self)
                exec("import os, signal, time\\nos.kill(os.getpid(), signal.SIGINT)\\ntime.sleep(0.05)")
            return None

    import lumetra

    if __name__ == "__main__":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.meta_path.insert(0, InterruptOnNumpy())
        try:
            lumetra.ShardedIndex
        except KeyboardInterrupt:
            print("interrupted", flush=True)
""")


def test_ctrl_c_during_the_first_import_lets_the_process_end_normally(tmp_path):
    script = tmp_path / "lazy.py"
    script.write_text(LAZY_IMPORT_CHILD)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "interrupted\n", "")
