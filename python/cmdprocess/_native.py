"""The C interface (cmdp.h) through ctypes: the library, its functions and its structures."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path

_HERE = Path(__file__).resolve().parent
BIN_DIR = _HERE / "_bin"

OK = 0
E_INVALID_ARGUMENT = -1
E_NO_SUCH_CHILD = -2
E_NOT_EXECUTABLE = -3
E_LAUNCH_FAILED = -4
E_NO_CHILD_UP = -5
E_NOT_ACKNOWLEDGED = -6
E_CHILD_LOST = -7
E_IN_CALLBACK = -8
E_RELEASING = -9
E_NOT_STARTED = -10
E_NOT_SENT = -11
E_NO_MEMORY = -12

EXIT_UNKNOWN = 0
EXIT_CODE = 1
EXIT_SIGNAL = 2

FRAME_QUEUE_DEFAULT = 4
FRAME_QUEUE_MAX = 64


class Exit(ctypes.Structure):
    _fields_ = [("how", ctypes.c_int32), ("value", ctypes.c_int32), ("killed", ctypes.c_int32)]


class Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("progress", ctypes.c_int32), ("exit", Exit)]


class ErrorInfo(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_int32),
        ("command", ctypes.c_int32),
        ("waited_ms", ctypes.c_uint32),
        ("exit", Exit),
    ]


class FrameCounts(ctypes.Structure):
    _fields_ = [("delivered", ctypes.c_uint64), ("dropped", ctypes.c_uint64)]


class Sandbox(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_int32),
        ("memory_mib", ctypes.c_int32),
        ("descriptors", ctypes.c_int32),
        ("cpu_seconds", ctypes.c_int32),
        ("processes", ctypes.c_int32),
        ("grant_count", ctypes.c_int32),
        ("grants", ctypes.POINTER(ctypes.c_char_p)),
    ]


# __cdecl on Windows, the platform's C convention elsewhere: CFUNCTYPE in both cases.
FRAME_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                            ctypes.c_int32, ctypes.c_int32, ctypes.c_int32)
EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Event))


def _library_path() -> str:
    """The library shipped in the package, else one the system finds."""
    names = ["cmdProcess.dll"] if sys.platform == "win32" else ["libcmdProcess.so.1",
                                                                "libcmdProcess.so"]
    for name in names:
        candidate = BIN_DIR / name
        if candidate.exists():
            return str(candidate)
    found = ctypes.util.find_library("cmdProcess")
    if found is None:
        raise ImportError("cmdprocess: the cmdProcess library is neither in the package nor "
                          "installed on the system")
    return found


def _load() -> ctypes.CDLL:
    lib = ctypes.CDLL(_library_path())
    handle = ctypes.c_void_p
    i32 = ctypes.c_int32
    signatures = {
        "cmdp_version": (ctypes.c_uint32, []),
        "cmdp_version_string": (ctypes.c_char_p, []),
        "cmdp_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        "cmdp_last_error": (ctypes.c_int, [ctypes.POINTER(ErrorInfo)]),
        "cmdp_last_error_message": (ctypes.c_char_p, []),
        "cmdp_create": (handle, []),
        "cmdp_release": (ctypes.c_int, [handle]),
        "cmdp_set_child_path": (ctypes.c_int, [handle, ctypes.c_char_p]),
        "cmdp_set_frame_callback": (ctypes.c_int, [handle, FRAME_FN, ctypes.c_void_p]),
        "cmdp_set_event_callback": (ctypes.c_int, [handle, EVENT_FN, ctypes.c_void_p]),
        "cmdp_set_frame_queue": (ctypes.c_int, [handle, ctypes.c_uint32]),
        "cmdp_frame_stats": (ctypes.c_int, [handle, ctypes.POINTER(FrameCounts)]),
        "cmdp_set_frame_in_place": (ctypes.c_int, [handle, ctypes.c_int]),
        "cmdp_start": (ctypes.c_int, [handle]),
        "cmdp_is_running": (ctypes.c_int, [handle]),
        "cmdp_open": (ctypes.c_int, [handle, ctypes.c_char_p, i32, i32]),
        "cmdp_run": (ctypes.c_int, [handle]),
        "cmdp_stop": (ctypes.c_int, [handle]),
        "cmdp_pause": (ctypes.c_int, [handle]),
        "cmdp_set_flag": (ctypes.c_int, [handle, ctypes.c_int]),
        "cmdp_set_value": (ctypes.c_int, [handle, i32]),
        "cmdp_seek": (ctypes.c_int, [handle, i32]),
        "cmdp_probe": (ctypes.c_int, [handle]),
        "cmdp_state": (i32, [handle]),
        "cmdp_progress": (i32, [handle]),
        "cmdp_last_exit": (ctypes.c_int, [handle, ctypes.POINTER(Exit)]),
        "cmdp_set_sandbox": (ctypes.c_int, [handle, ctypes.POINTER(Sandbox)]),
        "cmdp_sandbox_layers": (ctypes.c_int, [handle, ctypes.POINTER(i32), ctypes.POINTER(i32)]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


lib = _load()


def fs_bytes(path: "str | os.PathLike[str]") -> bytes:
    """A path as the UTF-8 the interface takes."""
    return os.fsdecode(os.fspath(path)).encode("utf-8", "surrogateescape")
