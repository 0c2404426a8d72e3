"""What a save leaves on disk and which file it replaces, and loads that a
signal interrupts.

A save's temporary file is `.<hash>.<pid>.<counter>.lmt-tmp` beside the file
it replaces (<hash>: 16 hex digits of the 64-bit FNV-1a hash of that file's
name). A killed save leaves it behind; the next save to the same file removes
it once its writer is gone (no such pid, no lock held on it), and nothing
else. A symbolic link is followed and the file it names replaced, the link
kept. A load waiting in open or read runs the signal handlers: one that raises
ends it with exactly that exception, one that does not lets it go on."""

import errno
import fcntl
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from _lumetra import HnswCPU

from conftest import child_script, make_blobs

# The children started here are killed after this many seconds, so a save or
# load that never returns fails its test instead of hanging the session.
TIMEOUT = 120


def name_hash(name):
    """The 64-bit FNV-1a hash of a file name, which names its temporaries."""
    h = 0xCBF29CE484222325
    for c in os.fsencode(name):
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def temporary(name, pid, counter=0):
    """The name a save to `name` by process pid gives its temporary."""
    return f".{name_hash(name):016x}.{pid}.{counter}.lmt-tmp"


def small_index(seed):
    index = HnswCPU(M=4, ef_construction=10, seed=seed)
    index.create(make_blobs(60, 4, 3, seed=seed))
    return index


def answers(index):
    return [index.search(q, 5, ef_search=20) for q in make_blobs(10, 4, 3, seed=99)]


def tree(root):
    """Every file and link under root: its path, and its target or bytes."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


def test_a_name_of_the_longest_length_saves_and_loads(tmp_path):
    name = "n" * 251 + ".lmt"
    assert len(os.fsencode(name)) == 255
    index = small_index(1)
    index.save(tmp_path / name)
    loaded = HnswCPU.load(tmp_path / name)
    assert loaded.__getstate__() == index.__getstate__() and answers(loaded) == answers(index)
    assert os.listdir(tmp_path) == [name]


def lock_state(path):
    """True when another process holds a lock on path, False when it stays
    unlocked for 50 ms (longer than a writer takes from creating its
    temporary to locking it), None when it is gone."""
    for attempt in range(2):
        try:
            with open(path, "rb") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        except FileNotFoundError:
            return None
        if not attempt:
            time.sleep(0.05)
    return False


def test_a_killed_save_leaves_a_temporary_the_next_save_removes(tmp_path):
    # The child saves the same index again and again: it spends almost all its
    # time inside a save, its temporary open and locked, so a kill at any
    # moment almost always leaves one (a kill between two saves is retried).
    target = tmp_path / "index.lmt"
    script = child_script(textwrap.dedent("""
        import sys
        sys.path.append({module_dir!r})
        import numpy as np
        import _lumetra
        index = _lumetra.HnswCPU(4, 10, 1)
        index.create(np.random.default_rng(0).standard_normal((5000, 64), dtype=np.float32))
        index.save(sys.argv[1])
        print("ready", flush=True)
        while True:
            index.save(sys.argv[1])
    """))
    locked = []
    for _ in range(5):
        child = subprocess.Popen([sys.executable, "-c", script, str(target)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            # The writer holds the lock on its temporary while it writes.
            end = time.monotonic() + 10
            while not locked and time.monotonic() < end:
                for name in set(os.listdir(tmp_path)) - {"index.lmt"}:
                    state = lock_state(tmp_path / name)
                    if state is not None:
                        locked.append(state)
            time.sleep(0.1)
        finally:
            child.kill()
            child.communicate(timeout=TIMEOUT)
        left = sorted(set(os.listdir(tmp_path)) - {"index.lmt"})
        if left:
            break
    assert locked and all(locked), locked
    prefix = f".{name_hash('index.lmt'):016x}.{child.pid}."
    assert len(left) == 1 and left[0].startswith(prefix) and left[0].endswith(".lmt-tmp"), left
    killed = HnswCPU.load(target)  # the target is whole: the last finished save
    assert len(killed) == 5000 and killed.dimension() == 64

    index = small_index(2)
    index.save(target)
    assert os.listdir(tmp_path) == ["index.lmt"]
    assert HnswCPU.load(target).__getstate__() == index.__getstate__()


def test_a_save_removes_only_abandoned_temporaries_of_its_own_target(tmp_path):
    # A pid above the kernel's largest names no process, ever.
    with open("/proc/sys/kernel/pid_max") as f:
        dead = int(f.read()) + 1
    # A live process that holds the lock on a temporary of its own, as a
    # running save does, and whose pid names one more file it does not lock.
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, sys, time
        f = open(sys.stdin.readline().strip(), "wb")
        fcntl.flock(f, fcntl.LOCK_EX)
        print("held", flush=True)
        time.sleep(120)
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        live = holder.pid
        cases = {
            temporary("index.lmt", dead): False,
            temporary("index.lmt", dead, 17): False,
            f"index.lmt.tmp{dead}.3.123456789": False,  # the long form
            temporary("index.lmt", live, 1): True,  # a live writer, locked
            temporary("index.lmt", live, 2): True,  # a live pid, unlocked
            temporary("index.lmt", dead, 3): True,  # a dead pid reused: locked here
            temporary("other.lmt", dead): True,
            f"other.lmt.tmp{dead}.3.4": True,
            f"index.lmt.tmp{dead}.3": True,
            f"index.lmt.tmp{dead}.3.4.bak": True,
            temporary("index.lmt", dead) + ".bak": True,
            f".{name_hash('index.lmt'):016x}.{dead}.x.lmt-tmp": True,
            "index.lmt.bak": True,
        }
        for name in cases:
            (tmp_path / name).write_bytes(b"partial")
        holder.stdin.write(str(tmp_path / temporary("index.lmt", live, 1)) + "\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "held"
        # A link named like an abandoned temporary is not a temporary: it stays, and so does its target.
        (tmp_path / "kept").write_bytes(b"kept")
        os.symlink("kept", tmp_path / temporary("index.lmt", dead, 5))
        cases[temporary("index.lmt", dead, 5)] = True
        with open(tmp_path / temporary("index.lmt", dead, 3), "rb") as reused:
            fcntl.flock(reused, fcntl.LOCK_EX)
            index = small_index(3)
            index.save(tmp_path / "index.lmt")
        kept = {name for name, stays in cases.items() if stays}
        assert set(os.listdir(tmp_path)) == kept | {"index.lmt", "kept"}
        assert (tmp_path / "kept").read_bytes() == b"kept"
        assert HnswCPU.load(tmp_path / "index.lmt").__getstate__() == index.__getstate__()
    finally:
        holder.kill()
        holder.communicate(timeout=TIMEOUT)


# Each layout: the links to make (name -> target, relative to the directory
# the test runs in unless absolute), the path saved to, and the file that must
# receive the index.
LINKS = {
    "relative": ({"current.lmt": "v3/index.lmt"}, "current.lmt", "v3/index.lmt"),
    "absolute": ({"current.lmt": "{root}/v3/index.lmt"}, "current.lmt", "v3/index.lmt"),
    "chain across directories": ({"current.lmt": "links/b.lmt", "links/b.lmt": "../v3/index.lmt"},
                                 "current.lmt", "v3/index.lmt"),
    "chain in one directory": ({"v3/a.lmt": "b.lmt", "v3/b.lmt": "index.lmt"}, "v3/a.lmt", "v3/index.lmt"),
    "dangling": ({"current.lmt": "v3/new.lmt"}, "current.lmt", "v3/new.lmt"),
    "forty links": ({"l0": "v3/index.lmt", **{f"l{i}": f"l{i - 1}" for i in range(1, 40)}}, "l39", "v3/index.lmt"),
}


@pytest.mark.parametrize("from_cwd", [False, True], ids=["absolute path", "from the working directory"])
@pytest.mark.parametrize("layout", list(LINKS))
def test_a_save_through_a_link_replaces_the_file_it_names(tmp_path, monkeypatch, layout, from_cwd):
    links, saved_to, named = LINKS[layout]
    (tmp_path / "v3").mkdir()
    (tmp_path / "links").mkdir()
    old = small_index(4)
    old.save(tmp_path / "v3" / "index.lmt")
    (tmp_path / "other.lmt").write_bytes(b"bystander")
    for name, target in links.items():
        os.symlink(target.format(root=tmp_path), tmp_path / name)
    before = tree(tmp_path)

    index = small_index(5)
    if from_cwd:
        monkeypatch.chdir(tmp_path)
        index.save(saved_to)
    else:
        index.save(tmp_path / saved_to)
    # Every link stays as it was; only the named file changed, and nothing was left beside it.
    assert tree(tmp_path) == {**before, named: ("file", index.__getstate__())}
    for path in (tmp_path / saved_to, tmp_path / named):
        loaded = HnswCPU.load(path)
        assert answers(loaded) == answers(index) != answers(old)


@pytest.mark.parametrize("links", [{"a.lmt": "b.lmt", "b.lmt": "a.lmt"}, {"a.lmt": "a.lmt"},
                                   {"a.lmt": "l0", **{f"l{i}": f"l{i + 1}" for i in range(39)}, "l39": "v"}],
                         ids=["two", "self", "forty-one"])
def test_a_loop_of_links_is_refused_with_eloop(tmp_path, links):
    for name, target in links.items():
        os.symlink(target, tmp_path / name)
    before = tree(tmp_path)
    with pytest.raises(OSError) as refused:
        small_index(6).save(tmp_path / "a.lmt")
    assert (refused.value.errno, refused.value.filename) == (errno.ELOOP, str(tmp_path / "a.lmt"))
    assert tree(tmp_path) == before


# The loads run in a child's main thread (the one the signal handlers run in),
# the signals sent by a thread of that child to the main thread once it waits
# in the system call (told by /proc where it can). Every wait is bounded: a
# load that does not end gets its pipe's writer after DEADLINE, so the child
# reports what the load did instead of hanging.
FIFO_CHILD = textwrap.dedent("""
    import json, os, platform, signal, sys, threading, time
    sys.path.append({module_dir!r})
    import _lumetra

    DEADLINE = 20
    fifo, good = sys.argv[1], open(sys.argv[2], "rb").read()
    main = threading.main_thread()
    report = dict(fds=len(os.listdir("/proc/self/fd")))
    CALLS = dict(x86_64=dict(open=257, read=0), aarch64=dict(open=56, read=63)).get(platform.machine())

    def waits_in(call):
        # Until the main thread is inside that system call; a fixed pause where /proc cannot tell.
        end = time.monotonic() + DEADLINE
        while CALLS and time.monotonic() < end:
            try:
                with open(f"/proc/self/task/{{main.native_id}}/syscall") as f:
                    if f.read().split()[0] == str(CALLS[call]):
                        return
            except (OSError, IndexError):
                break
            time.sleep(0.01)
        time.sleep(0.3)

    def nudge_until(call, stop):
        # SIGINT to the main thread, once it waits in `call`, until stop() says it was answered.
        waits_in(call)
        end = time.monotonic() + DEADLINE
        while not stop() and time.monotonic() < end:
            signal.pthread_kill(main.ident, signal.SIGINT)
            time.sleep(0.1)
        return stop()

    def outcome(call):
        try:
            index = call()
            return ["loaded", index.__getstate__() == good]
        except BaseException as e:
            return [type(e).__name__, repr(e.__context__), repr(e.__cause__)]

    def write(parts, stop=None):
        # Opens the pipe (which lets the load's open() return) and writes
        # parts, nudging the load in read() between them; says whether every
        # byte reached the reader.
        fd = os.open(fifo, os.O_WRONLY)
        try:
            for i, part in enumerate(parts):
                if i:
                    nudge_until("read", stop)
                os.write(fd, part)
            return "written"
        except BrokenPipeError:
            return "reader gone"
        finally:
            os.close(fd)

    def beside(key, work, load):
        # report[key]: what load did while work ran beside it.
        helper = threading.Thread(target=work)
        helper.start()
        report[key] = outcome(load)
        print(key, report[key], file=sys.stderr, flush=True)
        helper.join()

    # Ctrl-C: a handler that raises, once (later signals find it spent).
    raised = []
    def ctrl_c(signum, frame):
        raised.append(signum)
        if len(raised) == 1:
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, ctrl_c)
    load = lambda: _lumetra.HnswCPU.load(fifo)

    # 1. While open() waits for a writer.
    beside("in open", lambda: nudge_until("open", lambda: raised) or write([b""]), load)

    # 2. While read() waits for the rest of the file: the load must close the
    # pipe, so the writer's next write, once the load has returned, finds no reader.
    raised.clear()
    beside("in read", lambda: report.update(writer=write([good[:100], good[100:]], lambda: "in read" in report)),
           load)

    # 3. A handler that does not raise: the load goes on, through open() and read().
    calls = []
    signal.signal(signal.SIGINT, lambda *a: calls.append(len(calls)))
    def patient():
        nudge_until("open", lambda: calls)
        seen = len(calls)
        report["writer after"] = write([good[:100], good[100:]], lambda: len(calls) > seen)
    beside("handler returns", patient, load)
    report["handled"] = len(calls)
    report["fds after"] = len(os.listdir("/proc/self/fd"))
    print(json.dumps(report))
""")


def test_signals_during_a_load_from_a_pipe(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    good = tmp_path / "good.lmt"
    small_index(7).save(good)
    script = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n" + child_script(FIFO_CHILD)
    run = subprocess.run([sys.executable, "-c", script, str(fifo), str(good)], capture_output=True, text=True,
                         timeout=TIMEOUT)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    plain = ["KeyboardInterrupt", "None", "None"]  # nothing chained, no InterruptedError
    assert report["in open"] == plain, report
    assert report["in read"] == plain and report["writer"] == "reader gone", report
    assert report["handler returns"] == ["loaded", True] and report["writer after"] == "written", report
    assert report["handled"] >= 2, report  # once in open(), once more in read()
    assert report["fds after"] == report["fds"], report
