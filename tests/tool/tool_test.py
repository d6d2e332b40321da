#!/usr/bin/env python3
"""End-to-end tests of the cmdprocess host tool, run by CTest.

  tool_test.py CASE --tool PATH --testchild PATH --samplechild PATH [--emulator WINE] --work DIR

With --emulator the tool is a Windows program: it runs under that emulator and is given Windows
paths. Each case prints what it checked and exits non-zero on the first failure.
"""
import argparse
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

try:
    import resource
except ImportError:  # not on every platform Python runs on
    resource = None

A = None
# Scales the upper bounds of the slower checks for sanitized and emulated runs (CTest's presets set
# it), as the other suites do.
MULT = float(os.environ.get("CMDP_TEST_TIMEOUT_MULTIPLIER", "1") or "1")


def native(path):
    """A path as the tool under test spells it."""
    path = os.path.abspath(path)
    if A.emulator:
        return "Z:" + path.replace("/", "\\")
    return path


def tool_command(args):
    # CMake hands the emulator over as a list: "env;VAR=...;wine".
    return [w for w in A.emulator.split(";") if w] + [A.tool] + args


def tool_env(env):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return full_env


def show(cmd, took, p, stdout, stderr):
    sys.stdout.write("$ %s  (%.1f s, exit %d)\n%s" % (" ".join(cmd), took, p.returncode, stdout))
    if stderr:
        sys.stdout.write("stderr:\n" + stderr)


class Running:
    """The tool running in the background, its output read as it comes."""

    def __init__(self, args, env=None, stdin_text=None):
        self.cmd = tool_command(args)
        self.start = time.monotonic()
        self.p = subprocess.Popen(self.cmd, stdin=subprocess.PIPE if stdin_text is not None else None,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=tool_env(env))
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(self.p.stdout, self.out)),
                        threading.Thread(target=self._read, args=(self.p.stderr, self.err))]
        for r in self.readers:
            r.start()
        if stdin_text is not None:
            self.p.stdin.write(stdin_text)
            self.p.stdin.close()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.append(line)

    def wait_for(self, text, timeout):
        until = time.monotonic() + timeout
        while time.monotonic() < until and self.p.poll() is None:
            if any(text in l for l in self.out):
                return True
            time.sleep(0.01)
        return any(text in l for l in self.out)

    def finish(self, timeout):
        """Waits for the exit and for the end of the output; returns when the process ended (under
        Wine, services the first process started may hold the output open a while longer)."""
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        ended = time.monotonic()
        for r in self.readers:
            r.join()
        show(self.cmd, ended - self.start, self.p, "".join(self.out), "".join(self.err))
        return ended


class Result:
    pass


def run_tool(args, stdin_text=None, timeout=120, env=None):
    """Runs the tool to its end: returncode, stdout, stderr, and took, the seconds to its exit."""
    r = Running(args, env, stdin_text)
    ended = r.finish(timeout)
    res = Result()
    res.returncode, res.stdout, res.stderr = r.p.returncode, "".join(r.out), "".join(r.err)
    res.took = ended - r.start
    return res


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
    # Long enough for progress lines (one a second): the sample child reports per mille of a
    # file, shown as a percentage that grows.
    longer = os.path.join(A.work, "longer.y4m")
    write_y4m(longer, 8, 6, frames * 20)
    p = run_tool(["play", native(longer), "--child", native(A.samplechild), "--fps", "25",
                  "--seconds", "30"])
    positions = re.findall(r"^progress (\S+)  frames", p.stdout, re.M)
    check(positions and all(re.fullmatch(r"\d{1,3}\.\d%", x) for x in positions),
          "progress is a percentage for a file")
    check(float(positions[-1][:-1]) > 0, "and it rises above 0")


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
    progress = [re.match(r"progress frame (\d+)  frames (\d+)  ", l) for l in out[lost:]
                if l.startswith("progress ")]
    check(all(progress), "progress is the frame number for the endless pattern")
    counts = [int(m.group(2)) for m in progress]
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


def case_fail_fast():
    """What play can check alone fails before any child starts; a child that cannot stay up, or
    does not answer, or a frame that cannot be written, is said to be that, in one line."""
    clip = os.path.join(A.work, "clip.y4m")
    write_y4m(clip, 8, 6, [{"y": [81], "cb": [90], "cr": [240]}] * 25)
    not_y4m = os.path.join(A.work, "not.y4m")
    with open(not_y4m, "wb") as f:
        f.write(b"RIFF\x00\x00\x00\x00WAVEfmt \n")
    plain = os.path.join(A.work, "plain-file")
    with open(plain, "w") as f:
        f.write("not a folder\n")
    blocked = os.path.join(A.work, "frames-blocked")
    os.makedirs(os.path.join(blocked, "frame_000003.png"), exist_ok=True)  # where frame 3 goes
    missing = os.path.join(A.work, "no-such-folder")
    sample = ["--child", native(A.samplechild)]
    testchild = ["--child", native(A.testchild)]
    # Upper bounds: what the protocol takes (a child is up after 1 s, open is given 5 s) plus
    # overheads that scale. The waits these errors used to take were 6.6 s and more.
    checked = 1.5 * MULT             # a check alone, no child
    two_launches = 2.0 + 2.0 * MULT  # two children, each seen gone at its first second
    open_limit = 6.0 + 3.0 * MULT    # one child up, then open's limit runs out
    # what, arguments, child environment, exit status, what stderr says, upper bound (s),
    # whether a child is started
    cases = [
        ("a source that does not exist", ["play", native(os.path.join(A.work, "nosuch.y4m"))] + sample,
         {}, 2, ["cannot play", "nosuch.y4m"], checked, False),
        ("a .y4m that is not YUV4MPEG2", ["play", native(not_y4m)] + sample,
         {}, 2, ["cannot play", "YUV4MPEG2"], checked, False),
        ("a pattern of no size", ["play", "pattern:0x5"] + sample,
         {}, 2, ["cannot play", "pattern:WIDTHxHEIGHT"], checked, False),
        ("--frames-out into a folder that does not exist",
         ["play", native(clip), "--frames-out", native(missing)] + sample,
         {}, 2, ["cannot write frames to", "no-such-folder"], checked, False),
        ("--frames-out into a file", ["play", native(clip), "--frames-out", native(plain)] + sample,
         {}, 2, ["cannot write frames to", "not a folder"], checked, False),
        ("--save-frame into a folder that does not exist",
         ["play", native(clip), "--save-frame", "1", native(os.path.join(missing, "one.png"))] + sample,
         {}, 2, ["cannot write", "one.png"], checked, False),
        ("--seek -1", ["play", native(clip), "--seek", "-1"] + sample,
         {}, 2, ["--seek", "-1"], checked, False),
        # On a loaded machine the first child may be seen gone only once open has been sent to
        # it: that is said too, with how it ended.
        ("a child that leaves at once", ["play", native(clip)] + testchild,
         {"CMDP_TC_CRASH": "start"}, 1,
         (["did not stay up", "2 launches", "exit status 70"],
          ["the child left while open waited", "exit status 70"]),
         two_launches, True),
        ("a child that never acknowledges open", ["play", native(clip)] + testchild,
         {"CMDP_TC_NO_ACK": "1"}, 1, ["did not acknowledge open within"], open_limit, True),
        ("a frame that cannot be written",
         ["play", native(clip), "--fps", "10", "--frames-out", native(blocked)] + sample,
         {}, 1, ["cannot write", "frame_000003.png"], open_limit, True),
    ]
    if not A.emulator:
        fifo = os.path.join(A.work, "a-fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        cases.insert(0, ("a FIFO, which no one writes", ["play", native(fifo)] + sample,
                         {}, 2, ["cannot play", "not a regular file"], checked, False))
        with open(os.path.join(A.work, "not-a-program"), "w") as f:
            f.write("plain text\n")
        cases.insert(0, ("a child that is not executable",
                      ["play", native(clip), "--child", native(os.path.join(A.work, "not-a-program"))],
                      {}, 2, ["cannot be started", "not executable"], checked, False))
    for what, args, env, status, says, bound, starts in cases:
        p = run_tool(args, env=env)
        check(p.returncode == status, "%s: exit status %d" % (what, status))
        lines = p.stderr.splitlines()
        ways = says if isinstance(says, tuple) else (says,)
        check(len(lines) == 1 and any(all(x in lines[0] for x in way) for way in ways) and
              len(lines[0]) < 300,
              "%s: one line of stderr saying %s" % (what, " or ".join(" / ".join(w) for w in ways)))
        check(p.took < bound, "%s: done in %.1f s, within %.1f s" % (what, p.took, bound))
        check(("starting " in p.stdout) == starts,
              "%s: %s" % (what, "a child was started" if starts else "no child was started"))
    stopped = [l for l in p.stdout.splitlines() if l.startswith("a frame could not be written: ")]
    # Frame 3 comes at 0.3 s, the last of 25 at 2.5 s.
    check(len(stopped) == 1 and int(stopped[0].split()[6]) < 15, "playback stops at the frame not written")


def case_interrupt():
    """Ctrl-C ends play within about a second, whatever it waits for, with exit status 130."""
    clip = os.path.join(A.work, "clip.y4m")
    write_y4m(clip, 8, 6, [{"y": [81], "cb": [90], "cr": [240]}] * 5)
    # The tool leaves a call it cannot cut short 1 s after Ctrl-C; the rest is overhead. Open's
    # limit, which such a call would otherwise wait out, is 5 s.
    bound = 1.0 + 1.0 * MULT
    log = os.path.join(A.work, "no-ack-child.log")
    if os.path.exists(log):
        os.remove(log)

    def open_arrived():
        return os.path.exists(log) and any(l.startswith("cmd 1 ") for l in open(log))

    # what, arguments, child environment, the line after which Ctrl-C comes (and, when the child
    # logs, what it must have logged), whether the controller is released (not when a call is
    # still waiting for the child)
    cases = [
        ("while a child comes up", ["play", "pattern:64x48", "--child", native(A.samplechild)], {},
         "starting ", None, True),
        ("during playback", ["play", "pattern:64x48", "--child", native(A.samplechild), "--fps", "50"],
         {}, "progress ", None, True),
        ("while open waits for a child that does not answer",
         ["play", native(clip), "--child", native(A.testchild)],
         {"CMDP_TC_NO_ACK": "1", "CMDP_TC_LOG": native(log)}, "ready: ", open_arrived, False),
    ]
    for what, args, env, after, logged, released in cases:
        r = Running(args, env)
        check(r.wait_for(after, 30 * MULT), "%s: '%s' is printed" % (what, after.strip()))
        if logged:
            until = time.monotonic() + 10 * MULT
            while not logged() and time.monotonic() < until:
                time.sleep(0.01)
            check(logged(), "%s: the child got the command" % what)
        sent = time.monotonic()
        r.p.send_signal(signal.SIGINT)
        took = r.finish(30 * MULT) - sent
        check(r.p.returncode == 130, "%s: exit status 130" % what)
        check(took < bound, "%s: gone %.1f s after Ctrl-C, within %.1f s" % (what, took, bound))
        out = "".join(r.out)
        if released:
            check("released the controller" in out, "%s: the controller is released" % what)
        else:
            check("interrupted while waiting for the child to acknowledge open" in "".join(r.err),
                  "%s: it says what it was waiting for" % what)


def case_lying_args():
    """A child whose frame arguments claim more, or less, than the frame it delivers: the tool takes
    no byte past the frame delivered (a sanitized build would stop at the first one), and a frame
    shorter than the picture its arguments describe is not written as one."""
    def no_overflow(p):
        check("AddressSanitizer" not in p.stderr and p.returncode >= 0, "nothing read past the frame")

    # drive: 64 MiB claimed by RGBA 4096x4096, 16 bytes delivered.
    lie = {"CMDP_TC_FRAMES": "3", "CMDP_TC_FRAME_SIZE": "16", "CMDP_TC_FRAME_ARGS": "4096:4096"}
    p = run_tool(["drive", "--child", native(A.testchild)], "run\nwait 3\nquit\n", env=lie)
    no_overflow(p)
    frames = [l.split() for l in p.stdout.splitlines() if l.startswith("frame ")]
    check(len(frames) == 3 and all("size=16" in f and "delivered=16" in f for f in frames),
          "drive takes the 16 bytes delivered of each frame")
    check(frames[0][-1] == "first=" + "".join("%02x" % j for j in range(8)), "frame 0's first bytes")

    # play: the picture claimed is not there, so neither --save-frame nor --frames-out writes it.
    out = os.path.join(A.work, "lying-frames")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    png = os.path.join(A.work, "lying.png")
    if os.path.exists(png):
        os.remove(png)
    for extra in (["--save-frame", "1", native(png)], ["--frames-out", native(out)]):
        p = run_tool(["play", "pattern:8x8", "--child", native(A.testchild), "--frames", "3"] + extra,
                     env=lie)
        no_overflow(p)
        check(p.returncode == 1 and "is not an RGBA picture of 4096x4096" in p.stderr,
              "%s refuses a frame shorter than its arguments say" % extra[0])
        check("never arrived" not in p.stderr, "%s says why, not that no frame came" % extra[0])
    check(not os.path.exists(png) and os.listdir(out) == [], "nothing was written")

    # play: less claimed (2x2, 16 bytes) than delivered (64): the picture is the first 16 bytes.
    p = run_tool(["play", "pattern:8x8", "--child", native(A.testchild), "--frames", "2",
                  "--save-frame", "1", native(png)],
                 env={"CMDP_TC_FRAMES": "2", "CMDP_TC_FRAME_SIZE": "64", "CMDP_TC_FRAME_ARGS": "2:2"})
    no_overflow(p)
    check(p.returncode == 0, "play exits 0")
    width, height, rows = read_png_rgba(png)
    check((width, height) == (2, 2) and b"".join(rows) == bytes(range(16)), "the 2x2 picture of frame 0")


def case_frames_out():
    """A child faster than the PNG writer is paused, not buffered without end: every frame is
    written, and the memory held stays near the bound."""
    out = os.path.join(A.work, "frames")
    if os.path.isdir(out):
        for name in os.listdir(out):
            os.remove(os.path.join(out, name))
    os.makedirs(out, exist_ok=True)
    # AddressSanitizer holds freed blocks back (256 MB by default), which would read as frames held.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=8"}
    # Frames small enough to write quickly in sanitized builds, many enough that the writer falls
    # behind a child at 1000 frames a second.
    args = ["play", "pattern:160x120", "--child", native(A.samplechild), "--fps", "1000", "--seconds", "3"]
    if not A.emulator:
        import resource
        run_tool(args, env=env)  # the same run without frames to write: the memory it takes anyway
        baseline_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    p = run_tool(args + ["--frames-out", native(out)], env=env)
    check(p.returncode == 0, "play exits 0")
    check("paused while the writer catches up" in p.stdout, "the writer fell behind and paused the child")
    summary = [l for l in p.stdout.splitlines() if l.startswith("time limit reached: ")]
    check(len(summary) == 1, "the time limit ends it")
    frames = int(summary[0].split()[3])
    names = sorted(os.listdir(out))
    check(frames > 0 and names == ["frame_%06d.png" % k for k in range(1, frames + 1)],
          "all %d frames received were written, none dropped" % frames)
    if not A.emulator:
        # The peak of both runs: the larger one's. 64 MiB may wait, and the child is paused at
        # 4 MiB; unbounded, frames at this rate pile up by some 70 MB a second.
        peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
        check(peak_mb < baseline_mb + 100, "peak memory %.0f MB with frames to write, %.0f MB without"
              % (peak_mb, baseline_mb))


def case_terminal():
    """On a terminal, lines printed while the bar is drawn start on a line of their own."""
    if A.emulator:
        print("skipped: the terminal is the host's, not the emulated program's")
        return
    import pty
    master, slave = pty.openpty()
    cmd = tool_command(["play", "pattern:64x48", "--child", native(A.samplechild), "--fps", "50",
                        "--kill-child-after", "2", "--seconds", "4"])
    p = subprocess.Popen(cmd, stdout=slave, stderr=subprocess.PIPE, env=tool_env(None))
    os.close(slave)
    raw = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        raw += chunk
    p.wait(60)
    os.close(master)
    text = raw.decode(errors="replace").replace("\r\n", "\n")
    print(text[-2000:])
    check(p.returncode == 0, "play exits 0")
    check("\r\x1b[Kprogress frame" in text, "the progress line is redrawn in place")
    for start in ("killed 1 child", "lost: ", "ready: "):
        lines = [l for l in text.split("\n") if start in l]
        # What comes after the last carriage return is what the terminal shows on that line.
        check(lines and all(re.sub(r"^\x1b\[K", "", l.split("\r")[-1]).startswith(start) for l in lines),
              "'%s' lines start a line of their own" % start.strip())


def case_sandbox():
    if A.emulator:
        print("skipped: the tool's sandbox is checked on Linux")
        return
    # play --sandbox grants the source: the child reads it and nothing else.
    src = os.path.join(A.work, "tiny.y4m")
    write_y4m(src, 8, 6, [{"y": [145], "cb": [54], "cr": [34]}] * 3)
    png = os.path.join(A.work, "sandboxed-frame2.png")
    if os.path.exists(png):
        os.remove(png)
    p = run_tool(["play", "--sandbox", native(src), "--child", native(A.samplechild), "--fps", "50",
                  "--save-frame", "2", native(png), "--seconds", "30"])
    check(p.returncode == 0, "play --sandbox exits 0")
    check(any(l.startswith("sandbox: no_new_privs") for l in p.stdout.splitlines()),
          "the layers the child got are said")
    check(not any("refused" in l for l in p.stdout.splitlines()), "none was refused")
    w, h, rows = read_png_rgba(png)
    check((w, h) == (8, 6), "the sandboxed child read the granted source")
    # drive --sandbox: a file is read only once granted (the test child's attack says 0 when
    # it read the file, else the errno).
    secret = os.path.join(A.work, "secret.txt")
    with open(secret, "w") as f:
        f.write("granted")
    env = {"CMDP_TC_ATTACK": "read_file", "CMDP_TC_ATTACK_PATH": secret,
           "CMDP_TC_ATTACK_VALUE": "granted", "CMDP_TC_FRAMES": "1"}
    # The frame's own progress (GetProgress may be reset by Run's acknowledgement after the
    # frame was read).
    script = "run\nwait 1\nsandbox\nquit\n"
    results = {}
    for name, grant in (("ungranted", []), ("granted", ["--grant", native(secret)])):
        p = run_tool(["drive", "--sandbox", "--child", native(A.testchild)] + grant,
                     stdin_text=script, env=env)
        check(p.returncode == 0, "drive --sandbox exits 0 (%s)" % name)
        m = re.search(r"^frame \d+ .* progress=(-?\d+)", p.stdout, re.M)
        check(m is not None, "the frame is printed with its progress (%s)" % name)
        results[name] = int(m.group(1))
        check(re.search(r"^sandbox -> sandbox: ", p.stdout, re.M) is not None,
              "the sandbox command says the layers (%s)" % name)
    check(results["ungranted"] == 13, "an ungranted file cannot be read (EACCES)")
    check(results["granted"] == 0, "a granted one can")
    # Nothing to read: the tool refuses before reading any (and may be gone before a write).
    p = run_tool(["drive", "--grant", native(secret), "--child", native(A.testchild)], stdin_text="")
    check(p.returncode == 2, "--grant without --sandbox is refused")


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
     "long_line": case_long_line, "lying_args": case_lying_args,
     "fail_fast": case_fail_fast, "interrupt": case_interrupt, "frames_out": case_frames_out,
     "terminal": case_terminal, "sandbox": case_sandbox}[A.case]()
    print("passed")


if __name__ == "__main__":
    main()
