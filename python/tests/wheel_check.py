"""Installs the wheel into a fresh virtual environment and checks it there.

  readme  an environment with nothing but the wheel: the README's example plays the pattern
          through the sample child the wheel carries, and the launch gate keeps its run bit
  pytest  an environment that also sees the system's pytest and numpy runs the package's tests
          against the installed package (not the sources)
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys


def make_venv(work, system_site):
    shutil.rmtree(work, ignore_errors=True)
    args = [sys.executable, "-m", "venv", work]
    if system_site:
        args.insert(3, "--system-site-packages")
    subprocess.run(args, check=True)
    return os.path.join(work, "bin", "python")


def install(python, dist):
    wheels = glob.glob(os.path.join(dist, "cmdprocess-*.whl"))
    if len(wheels) != 1:
        sys.exit(f"expected one wheel in {dist}, found {wheels}")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet",
                    wheels[0]], check=True)
    return wheels[0]


def readme_example(readme):
    text = open(readme, encoding="utf-8").read()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    if not blocks:
        sys.exit(f"{readme} has no python example")
    return blocks[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["readme", "pytest"])
    ap.add_argument("--dist", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--tests", required=True)
    ap.add_argument("--testchild", required=True)
    a = ap.parse_args()

    # Nothing of the caller's interpreter may leak into the environment.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.pop("VIRTUAL_ENV", None)
    python = make_venv(a.work, system_site=(a.case == "pytest"))
    wheel = install(python, a.dist)
    print("installed", os.path.basename(wheel))

    if a.case == "readme":
        probe = subprocess.run(
            [python, "-c", "import cmdprocess, os, sys; b = cmdprocess._native.BIN_DIR; "
             "print(os.access(b / 'cmdp-launch', os.X_OK), os.access(cmdprocess.sample_child(), os.X_OK)); "
             "print(cmdprocess._native._library_path()); "
             "import importlib.util; print(importlib.util.find_spec('numpy') is not None)"],
            env=env, capture_output=True, text=True, check=True)
        lines = probe.stdout.split("\n")
        print(probe.stdout)
        if lines[0] != "True True":
            sys.exit("the launch gate or the sample child lost its run bit")
        if not lines[1].startswith(os.path.realpath(a.work)) and not lines[1].startswith(a.work):
            sys.exit(f"the library came from outside the environment: {lines[1]}")
        if lines[2] != "False":
            sys.exit("numpy is visible in the bare environment")
        # Run from an empty folder, so that nothing beside the sources can be imported.
        run_dir = os.path.join(a.work, "run")
        os.makedirs(run_dir, exist_ok=True)
        r = subprocess.run([python, "-c", readme_example(a.readme)], env=env, cwd=run_dir,
                           capture_output=True, text=True, timeout=120)
        print(r.stdout[-2000:], r.stderr[-2000:])
        frames = re.findall(r"^frame \d+ 320 x 240$", r.stdout, re.M)
        if r.returncode != 0 or len(frames) < 10:
            sys.exit(f"the README's example: exit {r.returncode}, {len(frames)} frames")
        print(f"the README's example played {len(frames)} frames")
        return

    env["CMDP_TESTCHILD"] = a.testchild
    env["PYTHONDONTWRITEBYTECODE"] = "1"  # nothing written into the source tree
    r = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", a.tests],
                       env=env, cwd=a.work, timeout=280)
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
