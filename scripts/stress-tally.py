#!/usr/bin/env python3
"""scripts/stress.sh's bookkeeping.

  stress-tally.py select ALL INCLUDE EXCLUDE NAMES_FILE < ctest --show-only=json-v1
      Picks the tests to stress (every test when ALL is 1, else those of the binaries below and
      the tool's), keeps those matching INCLUDE and drops those matching EXCLUDE (either may be
      empty), writes their names to NAMES_FILE and prints their count, then one anchored
      expression for ctest -R. A suite whose tests are all picked is written "Suite\\..*", so the
      expression stays short. Exits 1 when nothing is picked.

  stress-tally.py table LOG NAMES_FILE
      Reads ctest's output of a --repeat until-fail run, in which every "Test #K: NAME ... STATUS"
      line is one run (a skipped one too, marked so), and prints per test its runs and failures
      (failed tests first), what a failure's output said, and a last line
      "SUMMARY tests runs failed_tests failures not_run".
"""
import json
import re
import sys
from collections import Counter

STRESSED_BINARIES = {"controller_tests", "reliability_tests", "cmdp_child_tests",
                     "cmdp_samplechild_tests", "platform_tests"}


def suite(name):
    return name.split(".", 1)[0]


def quote(text):
    """Escapes what CMake's regular expressions treat as special."""
    return re.sub(r"([][.*+?^$|()\\])", r"\\\1", text)


def select(every_test, include, exclude, names_file):
    tests = json.load(sys.stdin)["tests"]

    def picked(test):
        # The test binary is the command's first word, or the first after an emulator's (Wine).
        name = test["name"]
        words = {re.sub(r"\.exe$", "", w.replace("\\", "/").rsplit("/", 1)[-1])
                 for w in (test.get("command") or [])[:2]}
        if not (every_test or words & STRESSED_BINARIES or name.startswith("Tool.")):
            return False
        if include and not re.search(include, name):
            return False
        return not (exclude and re.search(exclude, name))

    names = [t["name"] for t in tests if picked(t)]
    if not names:
        return 1
    in_suite = Counter(suite(t["name"]) for t in tests)
    chosen = {}
    for name in names:
        chosen.setdefault(suite(name), []).append(name)
    parts = []
    for s, members in chosen.items():
        if len(members) == in_suite[s]:
            parts.append(quote(s) + r"\..*")
        else:
            parts.extend(quote(m) for m in members)
    with open(names_file, "w") as f:
        f.write("\n".join(names) + "\n")
    print(len(names))
    print("^(" + "|".join(parts) + ")$")
    return 0


# "[k/n ]Test #K: NAME ....   STATUS   T sec"; a parameterised test's name has spaces in it
# ("Suite.Case/Param  # GetParam() = Param").
RESULT = re.compile(r"^\s*(?:\d+/\d+\s+)?Test\s+#\d+: (.+?) \.+\s*(\S.*?)\s*(?:[\d.]+ sec)?$")
START = re.compile(r"^\s*Start\s+\d+: ")
# Where a failed run's output says what went wrong: GoogleTest's failures (a few lines each),
# a sanitizer's report or a fatal message.
TELLING = re.compile(r"(: Failure|^Failure)$|ERROR: |Sanitizer|[Ff]atal|[Aa]bort")


def table(log, names_file):
    names = [n for n in open(names_file).read().split("\n") if n]
    runs, failures, skips, kinds, notes = Counter(), Counter(), Counter(), {}, {}
    current, following = None, 0
    with open(log, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = RESULT.match(line)
            if m:
                name, status = m.groups()
                runs[name] += 1
                current = None
                if "Skipped" in status:
                    skips[name] += 1
                elif not status.startswith("Passed"):
                    failures[name] += 1
                    kinds[name] = status.lstrip("*").strip()
                    current, following = name, 0
                    notes[name] = []
            elif START.match(line):
                current = None
            elif current and len(notes[current]) < 16:
                if TELLING.search(line):
                    following = 10
                if following and line.strip():
                    notes[current].append(line.strip())
                    following -= 1
                elif following:
                    following = 0

    position = {n: i for i, n in enumerate(names)}
    order = sorted(names, key=lambda n: (-failures[n], n in runs, position[n]))
    width = max(len(n) for n in names + ["test"])
    print(f"{'test':<{width}}  {'runs':>5}  {'failures':>8}")
    for n in order:
        if n in kinds:
            note = f"  ({kinds[n]})"
        elif n not in runs:
            note = "  (not run)"
        else:
            note = f"  (skipped {skips[n]})" if skips[n] else ""
        print(f"{n:<{width}}  {runs[n]:>5}  {failures[n]:>8}{note}")
    failed = [n for n in names if failures[n]]
    for n in failed:
        print(f"--- {n}, the output of its failed run:")
        for line in notes.get(n) or ["(nothing telling; see " + log + ")"]:
            print("    " + line)
    not_run = sum(1 for n in names if n not in runs)
    print(f"SUMMARY {len(names)} {sum(runs[n] for n in names)} {len(failed)} "
          f"{sum(failures[n] for n in names)} {not_run}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "select":
        sys.exit(select(sys.argv[2] == "1", sys.argv[3], sys.argv[4], sys.argv[5]))
    if len(sys.argv) == 4 and sys.argv[1] == "table":
        sys.exit(table(sys.argv[2], sys.argv[3]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
