#!/usr/bin/env python3
"""End-to-end tests of the cmdprocess host tool, run by CTest.

  tool_test.py CASE --tool PATH --testchild PATH --samplechild PATH [--emulator WINE] --work DIR

With --emulator the tool is a Windows program: it runs under that emulator and is given Windows
paths. Each case prints what it checked and exits non-zero on the first failure.
"""
import argparse
import os
import struct
import subprocess
import sys
import time
import zlib

try:
    import resource
except ImportError:  # not on every platform Python runs on
    resource = None

A = None


def native(path):
    """A path as the tool under test spells it."""
    path = os.path.abspath(path)
    if A.emulator:
        return "Z:" + path.replace("/", "\\")
    return path


def run_tool(args, stdin_text=None, timeout=120, env=None):
    # CMake hands the emulator over as a list: "env;VAR=...;wine".
    cmd = [w for w in A.emulator.split(";") if w] + [A.tool] + args
    full_env = dict(os.environ)
    full_env.update(env or {})
    start = time.monotonic()
    p = subprocess.run(cmd, input=stdin_text, capture_output=True, text=True, timeout=timeout,
                       env=full_env)
    took = time.monotonic() - start
    sys.stdout.write("$ %s  (%.1f s, exit %d)\n%s" % (" ".join(cmd), took, p.returncode, p.stdout))
    if p.stderr:
        sys.stdout.write("stderr:\n" + p.stderr)
    return p


def check(cond, what):
    if not cond:
        print("FAILED: " + what)
        sys.exit(1)
    print("ok: " + what)


def read_png_rgba(path):
    """Decodes an 8-bit RGBA, non-interlaced PNG (what the tool writes)."""
    data = open(path, "rb").read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            check(depth == 8 and colour == 6 and interlace == 0, "8-bit RGBA, not interlaced")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def yuv_to_rgb(y, cb, cr):
    """BT.601 limited range, as the sample child converts."""
    clamp = lambda v: max(0, min(255, v))
    c, d, e = y - 16, cb - 128, cr - 128
    return (clamp((298 * c + 409 * e + 128) >> 8),
            clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
            clamp((298 * c + 516 * d + 128) >> 8))


def case_drive():
    log = os.path.join(A.work, "drive-child.log")
    if os.path.exists(log):
        os.remove(log)
    script = "\n".join([
        "state",
        'open "%s" 7 9' % "some input.bin",
        "run",
        "wait 3",
        "state",
        "value 42",
        "flag 1",
        "seek 5",
        "probe",
        "pause",
        "state",
        "bogus",
        "stop",
        "state",
        "quit",
    ]) + "\n"
    p = run_tool(["drive", "--child", native(A.testchild), "--frame-size", "arg2"], script,
                 env={"CMDP_TC_LOG": native(log), "CMDP_TC_FRAMES": "3", "CMDP_TC_FRAME_SIZE": "16"})
    out = p.stdout.splitlines()
    check(p.returncode == 1, "exit code 1 after an unknown command")
    expected = [
        ("state", "0"), ('open "some input.bin" 7 9', "1"), ("run", "true"), ("wait 3", "3"),
        ("state", "1"),
        ("value 42", "1"), ("flag 1", "1"), ("seek 5", "1"), ("probe", "false"),
        ("pause", "true"), ("state", "2"), ("stop", "true"), ("state", "3"),
    ]
    for cmd, result in expected:
        check("%s -> %s" % (cmd, result) in out, "'%s' prints '%s'" % (cmd, result))
    check(any(l.startswith("bogus -> error") for l in out), "an unknown command is an error line")
    check("status ready" in out, "the ready status is printed")
    frames = [l for l in out if l.startswith("frame ")]
    check(len(frames) == 3, "three frame lines")
    # Frame k of 16 bytes: byte j = (k*131 + j) & 0xff; arg1 = k, arg2 = size.
    first = frames[0].split()
    check("arg1=0" in first and "arg2=16" in first and "size=16" in first, "frame 0's arguments")
    check(frames[1].endswith("first=%s" % "".join("%02x" % ((131 + j) & 0xFF) for j in range(8))),
          "frame 1's first bytes")
    check(out[-1] == "released", "the controller is released at the end")
    record = open(log).read().splitlines()
    cmds = [l for l in record if l.startswith("cmd ")]
    check(cmds[:1] == ["cmd 1 268 7 9 some input.bin"], "the child got open with its payload")
    codes = [int(l.split()[1]) for l in cmds]
    check(codes == [1, 11, 17, 16, 14, 32, 12, 15], "the child got every command in order")
    check("cmd 17 42" in record and "cmd 16 1" in record and "cmd 14 5" in record, "values arrive")


def write_y4m(path, width, height, frames):
    with open(path, "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C444\n" % (width, height))
        for k in frames:
            f.write(b"FRAME\n")
            f.write(bytes(k["y"]) * (width * height))
            f.write(bytes(k["cb"]) * (width * height))
            f.write(bytes(k["cr"]) * (width * height))


def case_y4m():
    src = os.path.join(A.work, "tiny.y4m")
    frames = [{"y": [81], "cb": [90], "cr": [240]},    # red
              {"y": [145], "cb": [54], "cr": [34]},    # green
              {"y": [41], "cb": [240], "cr": [110]}]   # blue
    write_y4m(src, 8, 6, frames)
    png = os.path.join(A.work, "tiny-frame2.png")
    if os.path.exists(png):
        os.remove(png)
    p = run_tool(["play", native(src), "--child", native(A.samplechild), "--fps", "50",
                  "--save-frame", "2", native(png), "--seconds", "30"])
    check(p.returncode == 0, "play exits 0")
    check(any("finished" in l for l in p.stdout.splitlines()), "the end of the file is reported")
    w, h, rows = read_png_rgba(png)
    check((w, h) == (8, 6), "the PNG is 8x6")
    want = yuv_to_rgb(145, 54, 34)
    pixels = {tuple(rows[y][x * 4:x * 4 + 4]) for y in range(h) for x in range(w)}
    check(pixels == {want + (255,)}, "every pixel of frame 2 is %s" % (want,))


def case_kill():
    p = run_tool(["play", "--child", native(A.samplechild), "pattern:64x48", "--fps", "50",
                  "--kill-child-after", "2", "--seconds", "7"])
    out = p.stdout.splitlines()
    check(p.returncode == 0, "play exits 0")
    idx = lambda pred, start=0: next((i for i in range(start, len(out)) if pred(out[i])), None)
    killed = idx(lambda l: l.startswith("killed 1 child"))
    check(killed is not None, "one child was killed from outside")
    lost = idx(lambda l: l.startswith("lost"), killed)
    check(lost is not None, "lost is shown after the kill")
    ready = idx(lambda l: l.startswith("ready"), lost)
    check(ready is not None, "ready is shown after lost")
    check(idx(lambda l: l.startswith("playback goes on"), ready) is not None, "playback resumes")
    # Frames keep coming with the new child: the last count is well above the count shown when
    # the old child was found gone.
    counts = [int(l.split()[3]) for l in out[lost:] if l.startswith("progress ")]
    check(len(counts) >= 2 and counts[-1] > counts[0] + 10, "frames resume after the new child")


def case_errors():
    p = run_tool(["play", "--child", native(os.path.join(A.work, "no-such-child"))])
    check(p.returncode != 0 and "no child at" in p.stderr, "a missing child is one clear error")
    p = run_tool(["play", "--fps", "lots"])
    check(p.returncode == 2 and p.stderr.count("\n") == 1, "a bad option is one line and exit 2")


def case_long_line():
    """drive keeps at most 4096 bytes of a line: a longer one is an error and costs no memory."""
    limit = 4096
    exact = "state" + " " * (limit - len("state"))
    over = "value " + "1" * (limit + 1 - len("value "))  # one byte more than the limit
    # Natively a line far beyond the limit, whose keeping would show in the tool's peak memory;
    # under the emulator a shorter one, since only the answers are checked there.
    huge_mib = 64 if not A.emulator else 4
    base = ["state", "quit"]
    p = run_tool(["drive", "--child", native(A.testchild)], "\n".join(base) + "\n")
    check(p.returncode == 0, "a short script exits 0")
    rss_base = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss if resource else 0

    # Written in pieces and handed over as a file: a child forked from a process holding the
    # whole script would count its pages as its own.
    path = os.path.join(A.work, "long-lines.txt")
    with open(path, "w") as f:
        f.write(exact + "\n" + over + "\nopen ")
        for _ in range(huge_mib):
            f.write("x" * (1 << 20))
        f.write(" 1 2\nstate\nquit\n")
    cmd = [w for w in A.emulator.split(";") if w] + [A.tool, "drive", "--child",
                                                     native(A.testchild)]
    with open(path) as f:
        p = subprocess.run(cmd, stdin=f, capture_output=True, text=True, timeout=120)
    os.remove(path)
    out = p.stdout.splitlines()
    sys.stdout.write("$ %s < (lines of %d, %d bytes and %d MiB)  (exit %d)\n%s"
                     % (" ".join(cmd), len(exact), len(over), huge_mib, p.returncode,
                        "".join(l[:100] + "\n" for l in out)))
    check(p.returncode == 1, "exit code 1 after a line that is too long")
    check(out[:1] == [exact + " -> 0"], "a line of exactly %d bytes is read" % limit)
    said = "-> error: a command line holds at most %d bytes" % limit
    errors = [l for l in out if l.endswith(said)]
    check(len(errors) == 2, "each longer line is one error line")
    check(errors[0].startswith("value 111") and errors[1].startswith("open xxx"),
          "the error lines show the start of the line")
    check(all(len(l) <= limit + 100 for l in out), "no longer line is echoed whole")
    check(out[-2:] == ["state -> 0", "released"], "the commands after them are served")
    if resource and not A.emulator:
        grew_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss - rss_base
        check(grew_kib < (huge_mib << 10) // 4,
              "a %d MiB line costs no memory (peak grew by %d KiB)" % (huge_mib, max(grew_kib, 0)))


def main():
    global A
    ap = argparse.ArgumentParser()
    ap.add_argument("case")
    ap.add_argument("--tool", required=True)
    ap.add_argument("--testchild", required=True)
    ap.add_argument("--samplechild", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--work", required=True)
    A = ap.parse_args()
    os.makedirs(A.work, exist_ok=True)
    {"drive": case_drive, "y4m": case_y4m, "kill": case_kill, "errors": case_errors,
     "long_line": case_long_line}[A.case]()
    print("passed")


if __name__ == "__main__":
    main()
