#!/usr/bin/env python3
"""End-to-end tests of `cmdprocess play` with the decoding child, on media ffmpeg makes here.

  av_test.py CASE --tool PATH --avchild PATH --crashy PATH --ffmpeg PATH --ffprobe PATH --work DIR

Frames are compared with ffmpeg's own decode of the same frame (by index, in display order) by
ffmpeg's psnr filter. No media is kept in the source tree: every clip is made in DIR.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_test as t  # noqa: E402  (run_tool, check)

check = t.check
A = None
MIN_PSNR = 40.0
# A clip's key frames come every GOP frames, so that seeks land between them.
GOP = 12


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.stdout.write("$ %s\n%s%s" % (" ".join(cmd), p.stdout, p.stderr))
    check(p.returncode == 0, "%s ran" % os.path.basename(cmd[0]))
    return p.stdout + p.stderr


# name, size, frames, encoder arguments. Short and small: every frame is written as a PNG, which
# under the sanitizers takes a good part of a second for the largest.
H264 = ["-c:v", "libx264", "-bf", "3", "-g", str(GOP), "-pix_fmt", "yuv420p"]
CLIPS = {
    "h264.mp4": ("638x358", 3 * GOP, H264),
    "vp9.webm": ("322x182", 2 * GOP, ["-c:v", "libvpx-vp9", "-g", str(GOP), "-deadline", "realtime",
                                      "-cpu-used", "8", "-pix_fmt", "yuv420p"]),
    "mjpeg.avi": ("317x239", 20, ["-c:v", "mjpeg", "-q:v", "3"]),
}
# For the crash tests, which write every frame twice over: more frames, smaller.
EXTRA = {"h264-small.mp4": ("160x90", 4 * GOP, H264)}


def clip(name):
    """Makes the clip once (a moving test picture, every frame unlike the one before)."""
    path = os.path.join(A.work, name)
    if not os.path.exists(path):
        size, frames, args = {**CLIPS, **EXTRA}[name]
        part = os.path.join(A.work, "part-" + name)  # ffmpeg picks the container by the name
        run([A.ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=%s:rate=25" % size, "-frames:v", str(frames)] + args + [part])
        os.replace(part, path)
    return path


def reference(path):
    """ffmpeg's own decode of every frame, in display order: DIR/000001.png is frame 0."""
    out = path + ".ref"
    if not os.path.isdir(out):
        os.makedirs(out + ".part", exist_ok=True)
        run([A.ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-i", path, "-fps_mode",
             "passthrough", "-pix_fmt", "rgba", os.path.join(out + ".part", "%06d.png")])
        os.replace(out + ".part", out)
    return sorted(os.path.join(out, f) for f in os.listdir(out))


def psnr(pairs):
    """The PSNR of each (ours, theirs) pair of PNGs, from one run of ffmpeg's psnr filter."""
    side = os.path.join(A.work, "psnr")
    shutil.rmtree(side, ignore_errors=True)
    os.makedirs(os.path.join(side, "a"))
    os.makedirs(os.path.join(side, "b"))
    for i, (a, b) in enumerate(pairs):
        os.symlink(os.path.abspath(a), os.path.join(side, "a", "%06d.png" % (i + 1)))
        os.symlink(os.path.abspath(b), os.path.join(side, "b", "%06d.png" % (i + 1)))
    stats = os.path.join(side, "stats.txt")
    run([A.ffmpeg, "-hide_banner", "-loglevel", "error", "-i", os.path.join(side, "a", "%06d.png"),
         "-i", os.path.join(side, "b", "%06d.png"), "-lavfi", "psnr=stats_file=" + stats, "-f", "null", "-"])
    values = [float(m) for m in re.findall(r"psnr_avg:(\S+)", open(stats).read())]
    check(len(values) == len(pairs), "a PSNR for each of %d frames" % len(pairs))
    return values


def frames_in(folder):
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".png"))


def fresh(name):
    folder = os.path.join(A.work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


# What a sanitizer says in the tool or a child (whose standard error is the tool's): a child that
# dies of it would otherwise be recovered from like any other.
SANITIZER_REPORT = re.compile(r"(WARNING|ERROR): \w+Sanitizer|runtime error:")


def play(args, **kw):
    p = t.run_tool(["play"] + args, **kw)
    check(not SANITIZER_REPORT.search(p.stderr), "no sanitizer report")
    return p


def frame_count(path):
    out = run([A.ffprobe, "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
               "stream=nb_read_frames", "-of", "csv=p=0", path])
    return int(out.strip().split()[0])


def case_formats():
    """Every frame of each clip, played by the child the tool picks, against ffmpeg's decode."""
    for name in CLIPS:
        path = clip(name)
        ref = reference(path)
        check(len(ref) == frame_count(path) == CLIPS[name][1], "%s: ffmpeg decodes %d frames" % (name, len(ref)))
        if name == "h264.mp4":
            out = run([A.ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=has_b_frames", "-of", "csv=p=0", path])
            check(int(out.strip()) > 0, "the H.264 clip has B-frames")
        folder = fresh("formats-" + name)
        # No --child: the tool takes the decoding child beside it for a file that is not .y4m.
        p = play([path, "--fps", "1000", "--frames-out", folder, "--seconds", "60"])
        check(p.returncode == 0, "%s: play exits 0" % name)
        check("starting " + A.avchild in p.stdout, "%s: played by the decoding child" % name)
        check("finished: the child reached the end" in p.stdout, "%s: the end is reported" % name)
        ours = frames_in(folder)
        check(len(ours) == len(ref), "%s: all %d frames arrived (%d)" % (name, len(ref), len(ours)))
        worst = min(psnr(list(zip(ours, ref))))
        check(worst >= MIN_PSNR, "%s: every frame within %.0f dB of ffmpeg's (worst %.1f)" % (name, MIN_PSNR, worst))
        progress = re.findall(r"^progress (\S+)%  frames", p.stdout, re.M)
        check(all(0 <= float(x) <= 100 for x in progress), "%s: progress is a percentage" % name)


def case_seek():
    """--seek N gives frame N exactly: between key frames, on one, just before one, the last."""
    for name, targets in (("h264.mp4", [5, GOP, GOP + 1, 2 * GOP - 1, 2 * GOP + 7, 3 * GOP - 1]),
                          ("vp9.webm", [7, GOP + 5, 2 * GOP - 1])):
        path = clip(name)
        ref = reference(path)
        got = []
        for n in targets:
            png = os.path.join(A.work, "seek-%s-%d.png" % (name, n))
            if os.path.exists(png):
                os.remove(png)
            p = play([path, "--seek", str(n), "--save-frame", "1", png, "--frames", "2", "--fps", "1000",
                      "--seconds", "60"])
            check(p.returncode == 0 and os.path.exists(png), "%s: frame %d saved after --seek %d" % (name, n, n))
            got.append(png)
        # Each against its own frame and against its neighbours: only its own matches.
        own = psnr([(g, ref[n]) for g, n in zip(got, targets)])
        before = psnr([(g, ref[n - 1]) for g, n in zip(got, targets)])
        for n, a, b in zip(targets, own, before):
            check(a >= MIN_PSNR and b < a - 10, "%s: --seek %d is frame %d (%.1f dB; frame %d: %.1f dB)"
                  % (name, n, n, a, n - 1, b))
    # Past the end: nothing to play, and the end is said.
    p = play([clip("h264.mp4"), "--seek", str(3 * GOP), "--fps", "1000", "--seconds", "60"])
    check(p.returncode == 0 and "finished" in p.stdout and "0 frames" in p.stdout,
          "a seek past the last frame finishes with no frame")


def case_end():
    """A hold around the end (Pause, then Run, as the tool's writer holds the child) plays
    nothing a second time; Stop, then Run, plays the file again."""
    path = clip("h264-small.mp4")
    frames = EXTRA["h264-small.mp4"][1]
    script = "\n".join(['open "%s" 1000 0' % path, "run", "wait %d" % frames, "pause", "run",
                        # Nothing more within its 10 s: the child stayed at the end.
                        "wait %d" % (frames + 1), "stop", "run", "wait %d" % (frames + 1), "quit"]) + "\n"
    p = t.run_tool(["drive", "--child", A.avchild], script)
    check(not SANITIZER_REPORT.search(p.stderr), "no sanitizer report")
    out = p.stdout.splitlines()
    waits = [l.split(" -> ")[1] for l in out if l.startswith("wait ")]
    check(p.returncode == 0 and len(waits) == 3, "the script ran (exit %d)" % p.returncode)
    check("status finished" in out, "the end is reported")
    check(waits[0] == str(frames), "every frame came (%s of %d)" % (waits[0], frames))
    check(waits[1] == str(frames), "none came again after a pause and a run at the end (%s)" % waits[1])
    check(int(waits[2]) > frames, "after stop and run the file plays again (%s)" % waits[2])


def case_crash():
    """A child that crashes on frames: the tool resumes after the last frame delivered, skips a
    frame crashed on twice, says which, and delivers every other frame."""
    path = clip("h264-small.mp4")
    ref = reference(path)
    folder = fresh("crash-always")
    p = play([path, "--child", A.crashy, "--fps", "1000", "--frames-out", folder, "--seconds", "150"],
             env={"CMDP_AVCHILD_CRASH_AT": "10,20-21"})
    check(p.returncode == 1, "play exits 1 when frames were skipped")
    check("frame 10 skipped: the decoder crashed on it" in p.stderr, "frame 10 is named as skipped")
    check("frames 20\u201321 skipped: the decoder crashed on them" in p.stderr, "frames 20\u201321 are named")
    check(p.stderr.count("skipped:") == 2, "nothing else is named as skipped")
    check("finished: the child reached the end" in p.stdout, "playback reaches the end")
    ours = frames_in(folder)
    want = [n for n in range(len(ref)) if n not in (10, 20, 21)]
    check(len(ours) == len(want), "every other frame arrived (%d of %d)" % (len(ours), len(want)))
    worst = min(psnr([(o, ref[n]) for o, n in zip(ours, want)]))
    check(worst >= MIN_PSNR, "each is the frame of its number (worst %.1f dB)" % worst)

    # Once only: the frame is decoded again by the next child and nothing is skipped.
    marks = fresh("crash-marks")
    folder = fresh("crash-once")
    p = play([path, "--child", A.crashy, "--fps", "1000", "--frames-out", folder, "--seconds", "150"],
             env={"CMDP_AVCHILD_CRASH_AT": str(2 * GOP + 9), "CMDP_AVCHILD_CRASH_ONCE": marks})
    check(p.returncode == 0 and "skipped" not in p.stdout + p.stderr, "a crash once skips nothing")
    check("playback goes on with the new child from frame" in p.stdout, "the new child goes on")
    ours = frames_in(folder)
    check(len(ours) == len(ref), "every frame arrived (%d)" % len(ours))
    check(min(psnr(list(zip(ours, ref)))) >= MIN_PSNR, "each once, in order")


def case_crash_bound():
    """A child that crashes on every frame from some point: the tool gives up after ten losses in
    a row without a frame, names what it skipped, and ends."""
    path = clip("h264-small.mp4")
    p = play([path, "--child", A.crashy, "--fps", "1000", "--seconds", "150"],
             env={"CMDP_AVCHILD_CRASH_AT": "7-1000"})
    check(p.returncode == 1, "play exits 1")
    check("lost 10 times in a row without delivering a frame" in p.stdout, "it gives up, and says so")
    check("the rest of the source from frame 12 is not played" in p.stdout, "it says where it stopped")
    check("frames 7\u201311 skipped: the decoder crashed on them" in p.stderr, "frames 7\u201311 are named")
    check(len(re.findall(r"^lost:", p.stdout, re.M)) == 10, "ten children were lost, and no more")


def damaged_corpus():
    """Damaged copies of the clips, always the same ones (a fixed seed)."""
    rng = random.Random(26)
    corpus = []
    for name in CLIPS:
        data = open(clip(name), "rb").read()
        flipped = bytearray(data)
        for _ in range(40):
            i = rng.randrange(len(data) // 8, len(data))
            flipped[i] ^= 1 << rng.randrange(8)
        corpus.append(("flips-" + name, bytes(flipped)))
        corpus.append(("cut-" + name, data[:len(data) * 3 // 5]))
        zeroed = bytearray(data)
        a = len(data) // 3
        zeroed[a:a + len(data) // 6] = bytes(len(data) // 6)
        corpus.append(("hole-" + name, bytes(zeroed)))
        corpus.append(("header-" + name, bytes(rng.randrange(256) for _ in range(4096)) + data[4096:]))
    corpus.append(("noise.mp4", bytes(rng.randrange(256) for _ in range(64 << 10))))
    corpus.append(("empty.mkv", b""))
    return corpus


def case_damaged():
    """Damaged files: the decoder may fail on them; the tool never does, and always ends."""
    bound = 60 * t.MULT
    runs = []
    for name, data in damaged_corpus():
        path = os.path.join(A.work, "damaged-" + name)
        open(path, "wb").write(data)
        runs.append((name, path))
    # A few at a time: a file refused costs the whole limit of the open command.
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda r: play([r[1], "--fps", "1000", "--seconds", "40"],
                                                timeout=bound + 30), runs))
    for (name, _), p in zip(runs, results):
        check(p.returncode in (0, 1), "%s: the tool ends by itself (exit %d)" % (name, p.returncode))
        check(p.took < bound, "%s: within %.0f s (%.1f s)" % (name, bound, p.took))
        check("cmdprocess: " not in p.stdout, "%s: errors go to standard error" % name)
        skips = re.findall(r"^frame (\d+) skipped: the child was lost twice", p.stdout, re.M)
        named = re.findall(r"^frames? (\d+)(?:\u2013(\d+))? skipped: the decoder crashed", p.stderr, re.M)
        check(bool(skips) == bool(named), "%s: frames skipped are named at the end" % name)
        if p.returncode == 0:
            check("finished" in p.stdout, "%s: a playback that succeeds reaches the end" % name)
        else:
            check(p.stderr.strip() != "", "%s: a failure says why" % name)


def case_errors():
    """No decoding child beside the tool: a clear error at once, before any child starts."""
    lone = fresh("lone")
    tool = os.path.join(lone, os.path.basename(A.tool))
    shutil.copy2(A.tool, tool)
    p = subprocess.run([tool, "play", clip("mjpeg.avi")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=60)
    sys.stdout.write(p.stdout + p.stderr)
    check(p.returncode == 2 and "decoding child" in p.stderr and p.stdout == "",
          "a file for the decoding child, without one, is one error and exit 2")


def main():
    global A
    ap = argparse.ArgumentParser()
    ap.add_argument("case")
    for opt in ("--tool", "--avchild", "--crashy", "--ffmpeg", "--ffprobe", "--work"):
        ap.add_argument(opt, required=True)
    A = ap.parse_args()
    A.emulator = ""
    t.A = A
    shutil.rmtree(A.work, ignore_errors=True)  # clips of an earlier run may have other sizes
    os.makedirs(A.work)
    {"formats": case_formats, "seek": case_seek, "end": case_end, "crash": case_crash, "crash_bound": case_crash_bound,
     "damaged": case_damaged,
     "errors": case_errors}[A.case]()
    print("passed")


if __name__ == "__main__":
    main()
