"""cmdprocess: run a separate child program and control it from Python.

A :class:`Controller` launches the child, keeps one running (a child that crashes or hangs is
replaced), sends it commands and hands its frames and events to callbacks::

    import cmdprocess

    with cmdprocess.Controller(cmdprocess.sample_child()) as child:
        child.on_frame(lambda frame: print(frame.arg1, frame.arg2, frame.size))
        child.open("pattern:320x240")
        child.run()

Callbacks run on the controller's delivery thread, never while the child waits for the host:
they may take their time (frames then wait in a bounded queue, and the oldest are dropped and
counted) and may issue commands. Failures raise :class:`CmdpError` subclasses that are also the
matching built-in exceptions (``FileNotFoundError``, ``PermissionError``, ``TimeoutError``).
"""
from __future__ import annotations

import ctypes
import enum
import itertools
import os
import sys
import threading
import traceback
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Union

from . import _native
from ._native import lib

try:  # numpy is optional: without it frames are bytes
    import numpy as _np
except ImportError:  # pragma: no cover - depends on the environment
    _np = None

__all__ = [
    "Controller", "Frame", "Event", "EventType", "Exit", "FrameCounts", "State",
    "Sandbox", "SandboxMode", "SandboxLayers",
    "CmdpError", "InvalidArgument", "ChildNotFound", "ChildNotExecutable", "LaunchFailed",
    "NoChildUp", "NotAcknowledged", "ChildLost", "InCallback", "Releasing", "NotStarted",
    "NotSent", "sample_child", "version", "version_string", "__version__",
]

PathLike = Union[str, "os.PathLike[str]"]


def version() -> tuple[int, int, int]:
    """The running library's release as (major, minor, patch)."""
    v = lib.cmdp_version()
    return (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF


def version_string() -> str:
    return lib.cmdp_version_string().decode("ascii")


__version__ = version_string()


def sample_child() -> str:
    """The path of the sample child shipped in the package (it plays a moving pattern:
    ``open("pattern:WIDTHxHEIGHT")``, or a .y4m file)."""
    name = "cmdp_samplechild.exe" if sys.platform == "win32" else "cmdp_samplechild"
    path = _native.BIN_DIR / name
    if not path.exists():
        raise FileNotFoundError(f"cmdprocess: no sample child in the package ({path})")
    return str(path)


class State(enum.IntEnum):
    """The last commanded state."""
    IDLE = 0
    RUNNING = 1
    PAUSED = 2
    STOPPED = 3


class EventType(enum.IntEnum):
    PROGRESS = 1
    READY = 2
    LOST = 3
    FINISHED = 4


@dataclass(frozen=True)
class Exit:
    """How a child ended: an exit status, or the signal that ended it (POSIX)."""
    exit_status: Optional[int]
    signal: Optional[int]
    killed: bool  # the controller terminated it

    @staticmethod
    def _from(native: _native.Exit) -> Optional["Exit"]:
        if native.how == _native.EXIT_CODE:
            return Exit(native.value, None, bool(native.killed))
        if native.how == _native.EXIT_SIGNAL:
            return Exit(None, native.value, bool(native.killed))
        return None

    def __str__(self) -> str:
        how = f"signal {self.signal}" if self.signal is not None else f"exit status {self.exit_status}"
        return how + (", terminated by the controller" if self.killed else "")


@dataclass(frozen=True)
class Event:
    type: EventType
    progress: int = 0          # PROGRESS
    exit: Optional[Exit] = None  # LOST


@dataclass(frozen=True)
class FrameCounts:
    delivered: int
    dropped: int


class SandboxMode(enum.IntEnum):
    """OFF: the child has the host's rights; ON: every layer the platform has, or the launch
    fails; ALLOWED: every layer the system allows (``sandbox_layers`` says which)."""
    OFF = 0
    ON = 1
    ALLOWED = 2


@dataclass(frozen=True)
class Sandbox:
    """The sandbox of the children a controller launches; limits of 0 are none. ``grants`` are
    the files or folders the child may read besides what a program needs to run."""
    mode: SandboxMode = SandboxMode.ON
    memory_mib: int = 0
    descriptors: int = 0
    cpu_seconds: int = 0
    processes: int = 0
    grants: tuple = ()


@dataclass(frozen=True)
class SandboxLayers:
    """What the last launch got (``layers``) and was refused (``refused``), as the CMDP_SANDBOX_
    bits of cmdp.h."""
    layers: int
    refused: int


class Frame:
    """One frame as the child published it.

    ``data`` is the frame's bytes: a ``bytes`` copy, or with ``view=True`` a ``memoryview`` valid
    only during the callback. ``pixels`` is the same as a numpy array of shape (height, width, 4)
    when numpy is there and the frame follows the RGBA convention (arg1 the width, arg2 the
    height), else None: read-only over the copy (``.copy()`` makes a writable one), or over the
    library's buffer with ``view=True``, and then valid only during the callback. ``arg1``, ``arg2`` and ``progress`` are the child's word only; ``size``
    is how many bytes the frame holds.
    """

    __slots__ = ("data", "size", "arg1", "arg2", "progress", "_pixels")

    def __init__(self, data: Union[bytes, memoryview], arg1: int, arg2: int, progress: int,
                 pixels: Any):
        self.data = data
        self.size = len(data)
        self.arg1 = arg1
        self.arg2 = arg2
        self.progress = progress
        self._pixels = pixels

    @property
    def width(self) -> int:
        return self.arg1

    @property
    def height(self) -> int:
        return self.arg2

    @property
    def pixels(self) -> Any:
        return self._pixels

    def __repr__(self) -> str:
        return (f"Frame(size={self.size}, arg1={self.arg1}, arg2={self.arg2}, "
                f"progress={self.progress})")


class CmdpError(Exception):
    """A call on the controller failed: ``code`` is the library's, ``message`` says why."""

    code: int = 0

    def __init__(self, message: str, code: int, command: int = 0, waited_ms: int = 0,
                 exit: Optional[Exit] = None):
        super().__init__(message)
        self.message = message
        self.code = code
        self.command = command
        self.waited_ms = waited_ms
        self.exit = exit

    @property
    def exit_status(self) -> Optional[int]:
        return self.exit.exit_status if self.exit else None

    @property
    def signal(self) -> Optional[int]:
        return self.exit.signal if self.exit else None

    def __str__(self) -> str:
        return self.message


class InvalidArgument(CmdpError, ValueError):
    pass


class ChildNotFound(CmdpError, FileNotFoundError):
    pass


class ChildNotExecutable(CmdpError, PermissionError):
    pass


class LaunchFailed(CmdpError, OSError):
    pass


class NoChildUp(CmdpError):
    """Children were launched but none stayed up; ``exit`` says how the last one ended."""


class NotAcknowledged(CmdpError, TimeoutError):
    """The child did not acknowledge a command in time (``command``, ``waited_ms``)."""


class ChildLost(CmdpError):
    """The child ended while a command waited: ``exit_status`` or ``signal`` says how."""


class InCallback(CmdpError, RuntimeError):
    pass


class Releasing(CmdpError, RuntimeError):
    pass


class NotStarted(CmdpError, RuntimeError):
    pass


class NotSent(CmdpError, TimeoutError):
    pass


_ERRORS: Dict[int, type] = {
    _native.E_INVALID_ARGUMENT: InvalidArgument,
    _native.E_NO_SUCH_CHILD: ChildNotFound,
    _native.E_NOT_EXECUTABLE: ChildNotExecutable,
    _native.E_LAUNCH_FAILED: LaunchFailed,
    _native.E_NO_CHILD_UP: NoChildUp,
    _native.E_NOT_ACKNOWLEDGED: NotAcknowledged,
    _native.E_CHILD_LOST: ChildLost,
    _native.E_IN_CALLBACK: InCallback,
    _native.E_RELEASING: Releasing,
    _native.E_NOT_STARTED: NotStarted,
    _native.E_NOT_SENT: NotSent,
    _native.E_NO_MEMORY: MemoryError,
}


def _check(rc: int) -> int:
    if rc >= 0:
        return rc
    info = _native.ErrorInfo()
    lib.cmdp_last_error(ctypes.byref(info))
    message = lib.cmdp_last_error_message().decode("utf-8", "replace")
    if info.code != rc:  # not this call's (cannot happen on one thread); say what is known
        message = lib.cmdp_strerror(rc).decode()
    if not message:
        message = lib.cmdp_strerror(rc).decode()
    cls = _ERRORS.get(rc, CmdpError)
    if cls is MemoryError:
        raise MemoryError(message)
    raise cls(message, rc, info.command, info.waited_ms, Exit._from(info.exit))


# One trampoline of each kind for every controller: the user pointer says whose call it is.
_controllers: "weakref.WeakValueDictionary[int, Controller]" = weakref.WeakValueDictionary()
_keys = itertools.count(1)


def _report_callback_error() -> None:
    traceback.print_exc(file=sys.stderr)


def _frame_trampoline(user: Optional[int], data: Optional[int], size: int, arg1: int, arg2: int,
                      progress: int) -> None:
    controller = _controllers.get(user or 0)
    if controller is None or controller._frame_cb is None:
        return
    try:
        controller._deliver_frame(data, size, arg1, arg2, progress)
    except BaseException:
        _report_callback_error()


def _event_trampoline(user: Optional[int], event: Any) -> None:
    controller = _controllers.get(user or 0)
    if controller is None or controller._event_cb is None:
        return
    try:
        e = event.contents
        controller._event_cb(Event(EventType(e.type), e.progress, Exit._from(e.exit)))
    except BaseException:
        _report_callback_error()


_FRAME_TRAMPOLINE = _native.FRAME_FN(_frame_trampoline)
_EVENT_TRAMPOLINE = _native.EVENT_FN(_event_trampoline)


def _release_handle(handle: int) -> None:
    """Releases a handle; on the delivery thread itself (a finalizer run from a callback), hands
    the release to a thread of its own, since the delivery thread cannot wait for itself."""
    if lib.cmdp_release(handle) == _native.E_IN_CALLBACK:
        threading.Thread(target=lib.cmdp_release, args=(handle,), daemon=False).start()


class Controller:
    """One child program and its channel.

    ``child`` is the child executable's path. ``frame_queue`` is how many frames may wait for a
    slow frame callback (1 to 64) before the oldest are dropped. ``sandbox`` confines the
    children it launches (see ``Sandbox``).
    """

    def __init__(self, child: Optional[PathLike] = None, *, frame_queue: Optional[int] = None,
                 sandbox: Optional[Sandbox] = None):
        handle = lib.cmdp_create()
        if not handle:
            raise MemoryError("cmdprocess: the controller cannot be allocated")
        self._handle: Optional[int] = handle
        self._key = next(_keys)
        self._frame_cb: Optional[Callable[[Frame], Any]] = None
        self._event_cb: Optional[Callable[[Event], Any]] = None
        self._frame_view = False
        _controllers[self._key] = self
        self._finalizer = weakref.finalize(self, _release_handle, handle)
        if child is not None:
            self.set_child_path(child)
        if frame_queue is not None:
            self.set_frame_queue(frame_queue)
        if sandbox is not None:
            self.set_sandbox(sandbox)

    # Lifetime.
    def release(self) -> None:
        """Terminates the child and stops the controller's threads. Not from its own callbacks
        (InCallback); a second call does nothing."""
        handle = self._handle
        if handle is None:
            return
        _check(lib.cmdp_release(handle))
        self._handle = None
        self._finalizer.detach()

    close = release

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.release()

    def _h(self) -> int:
        if self._handle is None:
            raise ValueError("cmdprocess: the controller has been released")
        return self._handle

    # Callbacks.
    def on_frame(self, callback: Optional[Callable[[Frame], Any]], *, view: bool = False,
                 in_place: bool = False) -> None:
        """Calls ``callback(frame)`` for every frame, on the delivery thread; None turns it off.
        With ``view=True`` the frame's data (and pixels) are views of the library's buffer,
        valid only during the call, instead of copies.

        With ``in_place=True`` the library makes no copy of its own: the callback runs on the
        controller's channel thread with the child's slot itself (a view of it with ``view=True``,
        else the one copy into ``bytes``), the queue is bypassed and the child waits for the
        callback. A child that breaks its contract can change a view's bytes during the call
        (see cmdp_set_frame_in_place in cmdp.h)."""
        self._frame_cb = callback
        self._frame_view = view
        fn = _FRAME_TRAMPOLINE if callback is not None else _native.FRAME_FN()
        _check(lib.cmdp_set_frame_in_place(self._h(), 1 if in_place else 0))
        _check(lib.cmdp_set_frame_callback(self._h(), fn, self._key))

    def on_event(self, callback: Optional[Callable[[Event], Any]]) -> None:
        """Calls ``callback(event)`` for every status event, on the delivery thread."""
        self._event_cb = callback
        fn = _EVENT_TRAMPOLINE if callback is not None else _native.EVENT_FN()
        _check(lib.cmdp_set_event_callback(self._h(), fn, self._key))

    def _deliver_frame(self, data: Optional[int], size: int, arg1: int, arg2: int,
                       progress: int) -> None:
        cb = self._frame_cb
        if cb is None:
            return
        raw = (ctypes.c_ubyte * size).from_address(data) if size and data else None
        if self._frame_view:
            view = memoryview(raw).cast("B") if raw is not None else memoryview(b"")
            pixels = self._pixels(raw, arg1, arg2, copy=False)
            try:
                cb(Frame(view, arg1, arg2, progress, pixels))
            finally:
                view.release()  # a view kept past the call raises instead of reading freed memory
            return
        copy = bytes(raw) if raw is not None else b""
        cb(Frame(copy, arg1, arg2, progress, self._pixels(copy, arg1, arg2, copy=False)))

    @staticmethod
    def _pixels(buffer: Any, width: int, height: int, copy: bool) -> Any:
        if _np is None or buffer is None or width <= 0 or height <= 0:
            return None
        need = width * height * 4
        if len(buffer) < need:
            return None
        array = _np.frombuffer(buffer, dtype=_np.uint8, count=need).reshape(height, width, 4)
        return array.copy() if copy else array

    # Configuration.
    def set_child_path(self, path: PathLike) -> None:
        _check(lib.cmdp_set_child_path(self._h(), _native.fs_bytes(path)))

    def set_frame_queue(self, frames: int) -> None:
        _check(lib.cmdp_set_frame_queue(self._h(), frames))

    def set_sandbox(self, sandbox: Optional[Sandbox]) -> None:
        """The sandbox of the children launched from now on; None turns it off."""
        if sandbox is None:
            _check(lib.cmdp_set_sandbox(self._h(), None))
            return
        grants = [_native.fs_bytes(g) for g in sandbox.grants]
        array = (ctypes.c_char_p * max(len(grants), 1))(*grants)
        native = _native.Sandbox(int(sandbox.mode), sandbox.memory_mib, sandbox.descriptors,
                                 sandbox.cpu_seconds, sandbox.processes, len(grants),
                                 ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p)))
        _check(lib.cmdp_set_sandbox(self._h(), ctypes.byref(native)))

    @property
    def sandbox_layers(self) -> SandboxLayers:
        layers, refused = ctypes.c_int32(0), ctypes.c_int32(0)
        _check(lib.cmdp_sandbox_layers(self._h(), ctypes.byref(layers), ctypes.byref(refused)))
        return SandboxLayers(layers.value, refused.value)

    # Supervision.
    def start(self) -> None:
        """Launches a child and waits until it is up, without the watchdog open and run start."""
        _check(lib.cmdp_start(self._h()))

    @property
    def is_running(self) -> bool:
        return _check(lib.cmdp_is_running(self._h())) == 1

    # Commands.
    def open(self, path: PathLike, value1: int = 0, value2: int = 0) -> None:
        _check(lib.cmdp_open(self._h(), _native.fs_bytes(path), value1, value2))

    def run(self) -> None:
        _check(lib.cmdp_run(self._h()))

    def stop(self) -> None:
        _check(lib.cmdp_stop(self._h()))

    def pause(self) -> None:
        _check(lib.cmdp_pause(self._h()))

    def set_flag(self, flag: bool) -> None:
        _check(lib.cmdp_set_flag(self._h(), 1 if flag else 0))

    def set_value(self, value: int) -> None:
        _check(lib.cmdp_set_value(self._h(), value))

    def seek(self, frame: int) -> None:
        _check(lib.cmdp_seek(self._h(), frame))

    def probe(self) -> bool:
        """True when the child answered, False when it did not (it is not terminated for it)."""
        rc = lib.cmdp_probe(self._h())
        if rc == _native.E_NOT_ACKNOWLEDGED:
            return False
        _check(rc)
        return True

    # State.
    @property
    def state(self) -> State:
        return State(_check(lib.cmdp_state(self._h())))

    @property
    def progress(self) -> int:
        return int(lib.cmdp_progress(self._h()))

    @property
    def last_exit(self) -> Optional[Exit]:
        native = _native.Exit()
        _check(lib.cmdp_last_exit(self._h(), ctypes.byref(native)))
        return Exit._from(native)

    @property
    def frame_counts(self) -> FrameCounts:
        counts = _native.FrameCounts()
        _check(lib.cmdp_frame_stats(self._h(), ctypes.byref(counts)))
        return FrameCounts(counts.delivered, counts.dropped)
