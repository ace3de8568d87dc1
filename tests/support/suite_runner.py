#!/usr/bin/env python3
"""Runs a GoogleTest program one suite at a time under CTest.

A sanitized test program takes seconds to start (it loads OpenVDB, HDF5, TBB and Mesa
under the sanitizer runtimes), so one process per test spends most of the run
starting. CTest gets one entry per suite instead, or per part of a large suite.

  discover EXE FOLDER OUT RUNNER TIMEOUT PER_ENTRY [COSTS SPLIT]
      Lists the program's tests (after each build) and writes OUT, a CTest file with one
      entry "FOLDER.Suite" per suite, split into parts of at most PER_ENTRY tests (0:
      never split), labelled FOLDER. COSTS, a table of "FOLDER.Suite SECONDS" lines,
      gives each entry its CTest COST, so that the longest start first and none ends a
      phase alone; a suite costing more than SPLIT seconds is split into parts of about
      SPLIT seconds each. A suite the table does not name costs nothing and is not split.
      The table's "FOLDER.Suite.Test SECONDS" lines name the tests that take long; the
      others share what is left of their suite's cost. A suite is split by those costs
      where that makes its longest part shorter than parts of equal numbers of tests.
      Each entry writes its tests' times to a file of OUT's folder "test-times".
  costs COSTDATA OUT [TIMES]
      Writes the table of costs OUT from CTest's record of the entries' times
      (Testing/Temporary/CTestCostData.txt), adding up the parts of a split suite, and
      from TIMES (the entries' "test-times" folder) the tests of at least a second.
  run EXE FILTER TIMEOUT [TIMES_FILE]
      Runs the tests FILTER selects. A test that ends the process (a sanitizer report
      with halt_on_error, a watchdog, a signal) does not hide the others: the program
      runs again on the tests not yet reported, and the summary names every test that
      failed or ended the process. Every test the program lists for FILTER must be
      reported passed, failed or skipped, or have ended the process: one that never was
      (the program exited 0 between tests, or ran fewer) fails the entry by its name.
      The whole entry is bounded by TIMEOUT seconds; the test running when it expires
      is named. TIMES_FILE gets a "Suite.Test SECONDS" line per test reported.
"""
import fnmatch
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse


def list_tests(exe, test_filter=None):
    """(suite, [tests]) in the program's order, from --gtest_list_tests (of the tests
    `test_filter` selects, when given)."""
    args = [exe, "--gtest_list_tests"] + ([f"--gtest_filter={test_filter}"] if test_filter is not None else [])
    # Nothing is allocated to leak: LeakSanitizer's scan at exit would be most of a listing.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                         text=True, errors="replace", timeout=600, check=False)
    if out.returncode != 0:
        sys.stderr.write(out.stdout + out.stderr)
        raise SystemExit(f"{exe}: listing the tests failed with exit code {out.returncode}")
    suites = []
    for line in out.stdout.splitlines():
        name = line.split("#", 1)[0].rstrip()
        if not name:
            continue
        if not line.startswith(" "):
            if name.endswith("."):
                suites.append((name[:-1], []))
        elif suites:
            suites[-1][1].append(name.strip())
    return suites


def cmake_quote(text):
    return "[==[" + text + "]==]"


def read_costs(path):
    """{"FOLDER.Suite": seconds} from a table of costs; {} without one."""
    costs = {}
    if not path:
        return costs
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 2 and not line.startswith("#"):
                costs[fields[0]] = float(fields[1])
    return costs


def split_parts(tests, count):
    """The tests in `count` parts of nearly equal size, in order."""
    count = max(1, min(count, len(tests)))
    size = (len(tests) + count - 1) // count
    return [tests[i:i + size] for i in range(0, len(tests), size)]


def test_costs(name, tests, cost, costs):
    """Each test's seconds: its own line of the table, or an even share of what its
    suite's cost leaves beyond the tests the table names."""
    known = {t: costs[f"{name}.{t}"] for t in tests if f"{name}.{t}" in costs}
    rest = len(tests) - len(known)
    share = max(0.0, cost - sum(known.values())) / rest if rest else 0.0
    return {t: known.get(t, share) for t in tests}


def split_by_cost(tests, count, seconds):
    """The tests in `count` parts of nearly equal cost (the longest test first into the
    cheapest part), in the program's order."""
    count = max(1, min(count, len(tests)))
    parts = [[] for _ in range(count)]
    totals = [0.0] * count
    for t in sorted(tests, key=lambda t: -seconds[t]):
        i = totals.index(min(totals))
        parts[i].append(t)
        totals[i] += seconds[t]
    order = {t: n for n, t in enumerate(tests)}
    return sorted((sorted(p, key=order.get) for p in parts), key=lambda p: order[p[0]])


def discover(exe, folder, out_path, runner, timeout, per_entry, costs_path="", split_seconds=0.0):
    costs = read_costs(costs_path)
    times_dir = os.path.join(os.path.dirname(os.path.abspath(out_path)), "test-times")
    lines = []
    for suite, tests in list_tests(exe):
        if not tests:
            continue
        name = f"{folder}.{suite}"
        cost = costs.get(name, 0.0)
        seconds = test_costs(name, tests, cost, costs)
        chunks = [tests]
        if per_entry > 0 and len(tests) > per_entry:
            chunks = split_parts(tests, (len(tests) + per_entry - 1) // per_entry)
        elif split_seconds > 0 and cost > split_seconds:
            count = int(-(-cost // split_seconds))
            chunks = split_parts(tests, count)
            by_cost = split_by_cost(tests, count, seconds)
            longest = lambda parts: max(sum(seconds[t] for t in p) for p in parts)
            if longest(by_cost) < longest(chunks) - 0.05:
                chunks = by_cost
        if len(chunks) == 1:
            parts = [(name, f"{suite}.*", cost)]
        else:
            parts = [(f"{name}#{i + 1}", ":".join(f"{suite}.{t}" for t in chunk), sum(seconds[t] for t in chunk))
                     for i, chunk in enumerate(chunks)]
        for part, test_filter, part_cost in parts:
            times = os.path.join(times_dir, urllib.parse.quote(part, safe="") + ".txt")
            lines.append(f"add_test({cmake_quote(part)} {cmake_quote(sys.executable)} {cmake_quote(runner)} run "
                         f"{cmake_quote(exe)} {cmake_quote(test_filter)} {timeout} {cmake_quote(times)})")
            # CTest's own limit only backs up the runner's, which names the hung test.
            lines.append(f"set_tests_properties({cmake_quote(part)} PROPERTIES LABELS {cmake_quote(folder)} "
                         f"TIMEOUT {timeout + 120} COST {part_cost:.1f})")
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out_path)


# A test of at least this many seconds has a line of its own in the table of costs.
TEST_LINE_SECONDS = 1.0


def read_times(times_dir):
    """{"FOLDER.Suite.Test": seconds} from the files the entries wrote, each named by
    its entry "FOLDER.Suite" or "FOLDER.Suite#N"."""
    times = {}
    if not times_dir or not os.path.isdir(times_dir):
        return times
    for file_name in os.listdir(times_dir):
        if not file_name.endswith(".txt"):
            continue
        folder = urllib.parse.unquote(file_name[:-4]).split(".", 1)[0]
        with open(os.path.join(times_dir, file_name)) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    times[f"{folder}.{fields[0]}"] = float(fields[1])
    return times


def write_costs(cost_data, out_path, times_dir=""):
    """CTest keeps "NAME RUNS SECONDS" per entry, then a "---" line and the failed ones."""
    totals = {}
    with open(cost_data) as f:
        for line in f:
            if line.startswith("---"):
                break
            fields = line.split()
            if len(fields) == 3:
                suite = fields[0].split("#", 1)[0]
                totals[suite] = totals.get(suite, 0.0) + float(fields[2])
    long_tests = {}
    for test, seconds in read_times(times_dir).items():
        suite = test.rsplit(".", 1)[0]
        if seconds >= TEST_LINE_SECONDS and suite in totals:
            long_tests.setdefault(suite, []).append((test, seconds))
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write("# Seconds each suite takes in this configuration, longest first: CTest starts the longest\n"
                "# first and splits those above the split limit. Under a suite, its tests of a second or\n"
                "# more, by which it is split. Rewritten by `suite_runner.py costs\n"
                "# BUILD/Testing/Temporary/CTestCostData.txt THIS_FILE BUILD/tests/test-times`.\n")
        for suite, seconds in sorted(totals.items(), key=lambda kv: (-kv[1], kv[0])):
            f.write(f"{suite} {seconds:.1f}\n")
            for test, test_seconds in sorted(long_tests.get(suite, []), key=lambda kv: (-kv[1], kv[0])):
                f.write(f"{test} {test_seconds:.1f}\n")
    os.replace(tmp, out_path)


# "[  FAILED  ] Suite.Name/0, where GetParam() = 4 (2 ms)": the name ends at a space or comma.
RESULT = re.compile(r"^\[\s*(RUN|OK|FAILED|SKIPPED)\s*\] ([^\s,]+\.[^\s,]+)")
TAKEN = re.compile(r"\((\d+) ms\)\s*$")
_child = None


def _stop_child(signum, _frame):
    if _child is not None and _child.poll() is None:
        os.killpg(_child.pid, signal.SIGKILL)
    sys.exit(128 + signum)


def run_once(exe, test_filter, deadline):
    """Runs the program once, echoing its output. Returns (exit code or None when the
    deadline passed, tests started, tests ended with their outcome, seconds each ended
    test took)."""
    proc = subprocess.Popen([exe, f"--gtest_filter={test_filter}", "--gtest_color=no"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    global _child
    _child = proc
    started, ended, taken = [], {}, {}
    running = None  # the test whose [ RUN ] line came last and that has not ended
    timed_out = False

    def on_alarm(*_):
        nonlocal timed_out
        timed_out = True
        os.killpg(proc.pid, signal.SIGKILL)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, max(1.0, deadline - time.monotonic()))
    try:
        for raw in proc.stdout:
            sys.stdout.buffer.write(raw)
            line = raw.decode("utf-8", "replace").rstrip("\n")
            m = RESULT.match(line)
            if m:
                if m.group(1) == "RUN":
                    started.append(m.group(2))
                    running = m.group(2)
                elif m.group(2) == running:
                    # A result counts only as the end of the test this process said it
                    # began: the same words printed by the code under test, or the list
                    # GoogleTest repeats at the end, report nothing.
                    running = None
                    ended[m.group(2)] = m.group(1)
                    ms = TAKEN.search(line)
                    if ms:
                        taken[m.group(2)] = int(ms.group(1)) / 1000.0
        code = proc.wait()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        sys.stdout.flush()
    return (None if timed_out else code), started, ended, taken


def write_times(path, taken):
    """One "Suite.Test SECONDS" line per test, for the table of costs."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.writelines(f"{t} {s:.3f}\n" for t, s in taken.items())
    os.replace(tmp, path)


def disabled(name):
    """GoogleTest's rule: a suite or test named "DISABLED_..." or ".../DISABLED_..."."""
    return any(fnmatch.fnmatchcase(part, p) for part in name.split(".", 1) for p in ("DISABLED_*", "*/DISABLED_*"))


def selected_tests(exe, test_filter):
    """Every test the filter selects, "Suite.Name", from the program's own listing: what
    the run must report. Disabled tests are listed but never run."""
    names = [f"{suite}.{t}" for suite, tests in list_tests(exe, test_filter) for t in tests]
    return [n for n in names if not disabled(n)]


def run(exe, test_filter, timeout, times_path=""):
    deadline = time.monotonic() + timeout
    # CTest giving up or an interrupt takes the test program's process group along.
    signal.signal(signal.SIGTERM, _stop_child)
    signal.signal(signal.SIGINT, _stop_child)
    expected = selected_tests(exe, test_filter)
    positive, _, negative = test_filter.partition("-")
    excluded = [n for n in negative.split(":") if n]
    outcomes, ended_process, ended_tests, taken = {}, [], set(), {}
    while True:
        current = positive + ("-" + ":".join(excluded) if excluded else "")
        code, started, ended, took = run_once(exe, current, deadline)
        outcomes.update(ended)
        taken.update(took)
        unfinished = [t for t in started if t not in ended]
        ended_tests.update(unfinished)
        if code is None:
            running = unfinished[-1] if unfinished else "(between tests)"
            ended_process.append(f"{running}: still running after the entry's {timeout} s")
            break
        if not unfinished:
            if code not in (0, 1) or (code == 1 and "FAILED" not in ended.values()):
                ended_process.append(f"(outside any test): exit code {code}")
            break
        # The last test started and never reported ended the process, even with exit
        # code 0 (an exit() or a _exit() in the code under test); run the rest.
        ended_process.append(f"{unfinished[-1]}: ended the test program (exit code {code})")
        excluded += list(ended) + unfinished
    # A test neither reported nor seen ending the process never ran: the program ended
    # between tests, or ran fewer than the filter selects.
    missing = [t for t in expected if t not in outcomes and t not in ended_tests]
    if times_path:
        write_times(times_path, taken)
    failed = sorted(t for t, o in outcomes.items() if o == "FAILED")
    if not failed and not ended_process and not missing:
        return 0
    print("\n== suite summary ==")
    for t in failed:
        print(f"FAILED  {t}")
    for what in ended_process:
        print(f"ENDED   {what}")
    for t in missing:
        print(f"MISSING {t}: selected by the filter, never reported")
    return 1


def main(argv):
    if len(argv) in (8, 10) and argv[1] == "discover":
        extra = (argv[8], float(argv[9])) if len(argv) == 10 else ()
        discover(argv[2], argv[3], argv[4], argv[5], int(argv[6]), int(argv[7]), *extra)
        return 0
    if len(argv) in (4, 5) and argv[1] == "costs":
        write_costs(*argv[2:])
        return 0
    if len(argv) in (5, 6) and argv[1] == "run":
        return run(argv[2], argv[3], int(argv[4]), *argv[5:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
