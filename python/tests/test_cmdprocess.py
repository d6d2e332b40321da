"""The cmdprocess package against the test child (CMDP_TESTCHILD), whose behaviour the CMDP_TC_
variables of the environment choose: a child inherits them at its launch."""
import os
import stat
import threading
import time

import pytest

import cmdprocess

TESTCHILD = os.environ.get("CMDP_TESTCHILD", "")
pytestmark = pytest.mark.skipif(not os.path.exists(TESTCHILD), reason="CMDP_TESTCHILD not set")


def frame_bytes(k, size):
    return bytes((k * 131 + j) & 0xFF for j in range(size))


def wait_until(predicate, limit=20.0):
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def child_env(monkeypatch):
    for name in list(os.environ):
        if name.startswith("CMDP_TC_"):
            monkeypatch.delenv(name)
    return monkeypatch


def test_version_is_the_library_s():
    major, minor, patch = cmdprocess.version()
    assert cmdprocess.__version__ == f"{major}.{minor}.{patch}" == cmdprocess.version_string()


@pytest.mark.parametrize("kind", ["missing", "not_executable"])
def test_a_child_that_cannot_run_is_said_to_be_that_at_once(tmp_path, kind):
    path = tmp_path / "child"
    if kind == "not_executable":
        path.write_bytes(b"#!/bin/sh\n")
        path.chmod(stat.S_IRUSR | stat.S_IWUSR)
    expected = FileNotFoundError if kind == "missing" else PermissionError
    begin = time.monotonic()
    with cmdprocess.Controller(path) as c:
        with pytest.raises(expected) as e:
            c.open("x")
        assert isinstance(e.value, cmdprocess.CmdpError)
        assert str(path) in str(e.value)
        with pytest.raises(expected):
            c.run()
    assert time.monotonic() - begin < 1.0


def test_frames_come_as_copies_or_views_with_pixels(child_env):
    width, height = 8, 5
    size = width * height * 4
    child_env.setenv("CMDP_TC_FRAMES", "20")
    child_env.setenv("CMDP_TC_FRAME_SIZE", str(size))
    child_env.setenv("CMDP_TC_FRAME_ARGS", f"{width}:{height}")
    copies, views, events = [], [], []
    with cmdprocess.Controller(TESTCHILD, frame_queue=64) as c:
        c.on_event(events.append)

        def on_view(frame):
            # The view reads the library's buffer during the call, and not after it.
            views.append((frame.progress, bytes(frame.data), frame))

        c.on_frame(copies.append)
        c.open("input")
        c.run()
        assert c.state is cmdprocess.State.RUNNING
        assert wait_until(lambda: len(copies) == 20)
        c.on_frame(on_view, view=True)
        c.stop()  # rewinds the test child to frame 0
        c.run()
        assert wait_until(lambda: len(views) == 20)
        assert c.frame_counts == cmdprocess.FrameCounts(delivered=40, dropped=0)
    for k, frame in enumerate(copies):
        assert (frame.progress, frame.size, frame.width, frame.height) == (k, size, width, height)
        assert frame.data == frame_bytes(k, size)
        if frame.pixels is not None:  # numpy is there
            assert frame.pixels.shape == (height, width, 4)
            assert frame.pixels.tobytes() == frame_bytes(k, size)
    for k, (progress, data, frame) in enumerate(views):
        assert progress == k and data == frame_bytes(k, size)
        with pytest.raises(ValueError):
            bytes(frame.data)  # released when the callback returned
    assert events[0].type is cmdprocess.EventType.READY


def test_frames_in_place_come_on_the_channel_thread_whole_and_none_dropped(child_env):
    size = 70000
    child_env.setenv("CMDP_TC_FRAMES", "30")
    child_env.setenv("CMDP_TC_FRAME_SIZE", str(size))
    seen, threads = [], set()
    with cmdprocess.Controller(TESTCHILD, frame_queue=1) as c:

        def on_frame(frame):
            threads.add(threading.get_ident())
            seen.append((frame.progress, bytes(frame.data)))
            time.sleep(0.005)  # slower than the child: a queue of one would drop frames

        c.on_frame(on_frame, view=True, in_place=True)
        c.open("input")
        c.run()
        assert wait_until(lambda: len(seen) == 30)
        assert c.frame_counts == cmdprocess.FrameCounts(delivered=30, dropped=0)
    assert threading.get_ident() not in threads and len(threads) == 1
    assert [p for p, _ in seen] == list(range(30))
    assert all(data == frame_bytes(k, size) for k, data in seen)


def test_numpy_pixels_when_numpy_is_there(child_env):
    np = pytest.importorskip("numpy")
    child_env.setenv("CMDP_TC_FRAMES", "1")
    child_env.setenv("CMDP_TC_FRAME_SIZE", str(4 * 3 * 4))
    child_env.setenv("CMDP_TC_FRAME_ARGS", "4:3")
    got = []
    with cmdprocess.Controller(TESTCHILD) as c:
        c.on_frame(got.append)
        c.open("input")
        c.run()
        assert wait_until(lambda: got)
    pixels = got[0].pixels
    assert isinstance(pixels, np.ndarray) and pixels.dtype == np.uint8
    assert pixels.shape == (3, 4, 4)
    assert pixels[0, 1, 0] == (0 * 131 + 4) & 0xFF  # row 0, pixel 1, red: byte 4


def test_a_child_lost_during_a_command_says_how_it_ended(child_env):
    child_env.setenv("CMDP_TC_CRASH", "on_cmd:11")  # leaves with exit status 70 on run
    events = []
    with cmdprocess.Controller(TESTCHILD) as c:
        c.on_event(events.append)
        c.open("input")
        begin = time.monotonic()
        with pytest.raises(cmdprocess.ChildLost) as e:
            c.run()
        assert time.monotonic() - begin < 4.0  # not the 5 s limit
        assert (e.value.exit_status, e.value.signal) == (70, None)
        assert e.value.command == 11
        assert wait_until(lambda: any(ev.type is cmdprocess.EventType.LOST for ev in events))
        lost = next(ev for ev in events if ev.type is cmdprocess.EventType.LOST)
        assert lost.exit == cmdprocess.Exit(exit_status=70, signal=None, killed=False)
        assert c.last_exit == lost.exit


def test_a_command_not_acknowledged_is_a_timeout(child_env):
    child_env.setenv("CMDP_TC_NO_ACK", "12")
    events = []
    with cmdprocess.Controller(TESTCHILD) as c:
        c.on_event(events.append)
        c.open("input")
        with pytest.raises(TimeoutError) as e:
            c.pause()
        assert isinstance(e.value, cmdprocess.NotAcknowledged)
        assert e.value.waited_ms >= 900 and "pause" in str(e.value)
        # The child terminated for it is reported lost, by a signal the controller sent.
        assert wait_until(lambda: any(ev.type is cmdprocess.EventType.LOST for ev in events))
        lost = next(ev for ev in events if ev.type is cmdprocess.EventType.LOST)
        assert lost.exit.killed and lost.exit.signal == 9
        # Its replacement comes up and answers.
        assert wait_until(lambda: sum(ev.type is cmdprocess.EventType.READY for ev in events) >= 2)
        assert c.probe() is True


def test_no_child_up_carries_the_exit_status(child_env):
    child_env.setenv("CMDP_TC_CRASH", "start")
    with cmdprocess.Controller(TESTCHILD) as c:
        with pytest.raises(cmdprocess.NoChildUp) as e:
            c.open("input")
        assert e.value.exit_status == 70


def test_commands_before_a_child_is_kept_fail_at_once():
    with cmdprocess.Controller(TESTCHILD) as c:
        with pytest.raises(cmdprocess.NotStarted):
            c.set_value(1)
        with pytest.raises(ValueError):
            c.set_frame_queue(0)
    with pytest.raises(ValueError):
        c.run()  # released


def test_release_from_a_callback_fails_at_once_and_a_finalizer_there_is_deferred(child_env):
    child_env.setenv("CMDP_TC_FRAMES", "3")
    results = []
    c = cmdprocess.Controller(TESTCHILD)

    def on_frame(frame):
        if not results:
            try:
                c.release()
            except cmdprocess.InCallback as e:
                results.append(e)
        results.append(frame.progress)

    c.on_frame(on_frame)
    c.open("input")
    c.run()
    assert wait_until(lambda: len(results) == 4)
    assert isinstance(results[0], cmdprocess.InCallback)
    c.release()
    c.release()  # a second release does nothing

    # The last reference dropped on the delivery thread: the release goes to a thread of its own.
    holder = {"c": cmdprocess.Controller(TESTCHILD)}
    done = threading.Event()

    def drop(frame):
        holder.pop("c", None)
        done.set()

    holder["c"].on_frame(drop)
    holder["c"].open("input")
    holder["c"].run()
    assert done.wait(20)
    assert wait_until(lambda: not any(t.is_alive() for t in threading.enumerate()
                                      if t is not threading.current_thread() and not t.daemon))


def test_commands_stay_on_time_while_python_is_busy_in_callbacks(child_env):
    """A frame callback that holds the interpreter for a while (and a busy thread beside it)
    does not hold up the child's acknowledgements: frames wait or are dropped instead."""
    child_env.setenv("CMDP_TC_FRAMES", "100000")
    child_env.setenv("CMDP_TC_FRAME_SIZE", "65536")
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            sum(range(1000))

    def slow(frame):
        end = time.perf_counter() + 0.02
        while time.perf_counter() < end:
            pass

    spinner = threading.Thread(target=busy)
    spinner.start()
    try:
        with cmdprocess.Controller(TESTCHILD, frame_queue=2) as c:
            c.on_frame(slow)
            c.open("input")
            c.run()
            assert wait_until(lambda: c.frame_counts.delivered >= 3)
            for v in range(20):
                c.set_value(v)  # 100 ms each; raises on a miss
            counts = c.frame_counts
            assert counts.dropped > 0
    finally:
        stop.set()
        spinner.join()


def test_release_waits_for_calls_under_way_and_turns_new_ones_away(child_env, tmp_path):
    log = tmp_path / "child.log"
    child_env.setenv("CMDP_TC_LOG", str(log))
    child_env.setenv("CMDP_TC_NO_ACK", "12")  # pause waits out its 1 s limit
    c = cmdprocess.Controller(TESTCHILD)
    c.open("input")
    outcome = {}

    def pause():
        try:
            c.pause()
        except cmdprocess.CmdpError as e:
            outcome["pause"] = e

    waiting = threading.Thread(target=pause)
    waiting.start()
    # The child has the command: the pause is under way.
    assert wait_until(lambda: log.exists() and "cmd 12" in log.read_text())
    releasing = threading.Thread(target=c.release)
    releasing.start()
    turned_away = None
    while releasing.is_alive() and turned_away is None:
        try:
            c.state
        except cmdprocess.Releasing as e:
            turned_away = e
        except ValueError:
            break  # released already: the pause cannot have ended this soon
    releasing.join(20)
    waiting.join(20)
    assert isinstance(turned_away, cmdprocess.Releasing)
    assert isinstance(outcome.get("pause"), cmdprocess.NotAcknowledged)
    with pytest.raises(ValueError):
        c.state


def test_a_sandboxed_child_serves_and_says_what_it_got(child_env, tmp_path):
    child_env.setenv("CMDP_TC_FRAMES", "5")
    child_env.setenv("CMDP_TC_FRAME_SIZE", "100")
    with cmdprocess.Controller(TESTCHILD) as c:
        assert c.sandbox_layers == cmdprocess.SandboxLayers(0, 0)
        with pytest.raises(cmdprocess.InvalidArgument):
            c.set_sandbox(cmdprocess.Sandbox(grants=(tmp_path / "none",)))
        with pytest.raises(cmdprocess.InvalidArgument):
            c.set_sandbox(cmdprocess.Sandbox(cpu_seconds=-1))
    frames = []
    box = cmdprocess.Sandbox(mode=cmdprocess.SandboxMode.ALLOWED, grants=(TESTCHILD, tmp_path))
    with cmdprocess.Controller(TESTCHILD, sandbox=box) as c:
        c.on_frame(frames.append)
        c.open("input")
        c.run()
        assert wait_until(lambda: len(frames) == 5)
        got = c.sandbox_layers
        assert got.layers != 0 and got.layers & got.refused == 0
    assert [f.data for f in frames] == [frame_bytes(k, 100) for k in range(5)]
