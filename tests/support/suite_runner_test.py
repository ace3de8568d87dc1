#!/usr/bin/env python3
"""Checks suite_runner.py against a stand-in test program that prints what a GoogleTest
program prints and ends its process in chosen tests, as a sanitizer report, a watchdog,
a signal or an exit(0) would: every other test of the suite must still run and be
reported, and a test the program lists but never reports fails the entry."""
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "suite_runner.py")

# The stand-in: tests "S.t0".."S.t5" and "P/S.c/0"; BEHAVIOUR maps a test to what it does
# ("silent": never run nor reported; "quit": exit 0 once it passed; "slow": says it took 1.5 s;
# "echo", "echoquit": prints result lines of other tests, then passes or exits 0).
FAKE = textwrap.dedent("""\
    #!{python}
    import fnmatch, os, signal, sys, time
    BEHAVIOUR = {behaviour!r}
    TESTS = ["S.t%d" % i for i in range(6)] + ["P/S.c/0"]
    args = sys.argv[1:]
    flt = ([a for a in args if a.startswith("--gtest_filter=")] or ["=*"])[0].split("=", 1)[1]
    pos, _, neg = flt.partition("-")
    sel = [t for t in TESTS if any(fnmatch.fnmatchcase(t, p) for p in pos.split(":"))
           and not any(fnmatch.fnmatchcase(t, n) for n in neg.split(":") if n)]
    if "--gtest_list_tests" in args:
        for suite, note in (("S", ""), ("P/S", "  # TypeParam = int")):
            tests = [t.split(".", 1)[1] for t in sel if t.startswith(suite + ".")]
            if tests:
                print(suite + "." + note + "".join("\\n  " + t + ("  # GetParam() = 1" if "/" in t else "")
                                                   for t in tests))
        sys.exit(0)
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(flt + "\\n")
    failed = False
    for t in sel:
        what = BEHAVIOUR.get(t, "pass")
        if what == "silent":
            continue
        print("[ RUN      ] " + t, flush=True)
        if what == "exit0":
            os._exit(0)
        if what == "skip":
            print("[  SKIPPED ] " + t + " (0 ms)", flush=True)
            continue
        if what == "abort":
            sys.stderr.write("==1==ERROR: AddressSanitizer: heap-use-after-free\\n"); sys.stderr.flush()
            os.abort()
        if what == "exit3":
            print("watchdog: the test did not finish within 60 s (deadlock?)", flush=True)
            os._exit(3)
        if what == "exit1":
            os._exit(1)
        if what in ("echo", "echoquit"):
            # The code under test prints what looks like GoogleTest's own result lines.
            print("[  FAILED  ] S.t0 (0 ms)", flush=True)
            print("[       OK ] S.t3 (0 ms)", flush=True)
            if what == "echoquit":
                os._exit(0)
        if what == "hang":
            time.sleep(600)
        if what == "fail":
            failed = True
            suffix = ", where GetParam() = 1" if "/" in t else ""
            print("[  FAILED  ] " + t + suffix + " (1 ms)", flush=True)
        else:
            print("[       OK ] " + t + (" (1500 ms)" if what == "slow" else " (0 ms)"), flush=True)
        if what == "quit":
            sys.exit(0)
    if failed:
        print("[  FAILED  ] 1 test, listed below:")
    if BEHAVIOUR.get("atexit"):
        os._exit(BEHAVIOUR["atexit"])
    sys.exit(1 if failed else 0)
    """)


def fake_program(folder, behaviour):
    """A stand-in test program in `folder` whose tests behave as `behaviour` says."""
    exe = os.path.join(folder, "fake_test")
    with open(exe, "w") as f:
        f.write(FAKE.format(python=sys.executable, behaviour=behaviour))
    os.chmod(exe, os.stat(exe).st_mode | stat.S_IEXEC)
    return exe


class SuiteRunnerTest(unittest.TestCase):
    def run_suite(self, behaviour, test_filter="S.*:P/S.*", timeout=60, times=()):
        with tempfile.TemporaryDirectory() as d:
            exe = fake_program(d, behaviour)
            log = os.path.join(d, "runs.log")
            env = dict(os.environ, FAKE_LOG=log)
            r = subprocess.run([sys.executable, RUNNER, "run", exe, test_filter, str(timeout), *times], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            with open(log) as f:
                runs = f.read().split()
            return r.returncode, r.stdout, runs

    def test_outcomes(self):
        rows = [
            # behaviour, exit code, summary lines expected, tests that must have passed
            ({}, 0, [], ["S.t0", "S.t5", "P/S.c/0"]),
            ({"S.t1": "fail"}, 1, ["FAILED  S.t1"], ["S.t0", "S.t2", "S.t5"]),
            ({"P/S.c/0": "fail"}, 1, ["FAILED  P/S.c/0"], ["S.t5"]),
            ({"S.t2": "abort"}, 1, ["ENDED   S.t2: ended the test program"], ["S.t3", "S.t5", "P/S.c/0"]),
            ({"S.t0": "exit3", "S.t4": "abort", "S.t5": "fail"}, 1,
             ["ENDED   S.t0:", "ENDED   S.t4:", "FAILED  S.t5"], ["S.t1", "S.t3", "P/S.c/0"]),
            ({"S.t3": "exit1"}, 1, ["ENDED   S.t3:"], ["S.t4", "P/S.c/0"]),
            ({"atexit": 23}, 1, ["ENDED   (outside any test): exit code 23"], ["S.t5"]),
            # An exit(0) in the code under test ends the process as an abort does.
            ({"S.t2": "exit0"}, 1, ["ENDED   S.t2: ended the test program (exit code 0)"], ["S.t3", "P/S.c/0"]),
            ({"S.t1": "skip"}, 0, [], ["S.t0", "S.t2", "P/S.c/0"]),
            # Result lines printed inside a test are no report of another test.
            ({"S.t2": "echo"}, 0, [], ["S.t0", "S.t3", "P/S.c/0"]),
            ({"S.t2": "echoquit"}, 1, ["ENDED   S.t2: ended the test program (exit code 0)"], ["S.t3", "S.t5"]),
        ]
        for behaviour, code, summary, passed in rows:
            with self.subTest(behaviour=behaviour):
                rc, out, _ = self.run_suite(behaviour)
                self.assertEqual(rc, code, out)
                # The summary names exactly these: failures by their whole line, ends by prefix.
                lines = out.split("== suite summary ==")[-1].splitlines() if summary else []
                reported = [ln for ln in lines if ln.startswith(("FAILED  ", "ENDED   "))]
                self.assertEqual(len(reported), len(summary), out)
                for line in summary:
                    self.assertTrue(any(r == line or (line.startswith("ENDED") and r.startswith(line))
                                        for r in reported), line + "\n" + out)
                for t in passed:
                    self.assertIn("[       OK ] " + t + " ", out)
                # Every test of the suite ran exactly once.
                for t in ["S.t%d" % i for i in range(6)] + ["P/S.c/0"]:
                    self.assertEqual(out.count("[ RUN      ] " + t + "\n"), 1, t)

    def test_a_test_never_reported_fails_the_entry_by_its_name(self):
        rows = [
            # behaviour, filter, exit code, the tests named missing
            ({"S.t3": "quit"}, "S.*:P/S.*", 1, ["S.t4", "S.t5", "P/S.c/0"]),
            ({"S.t4": "silent"}, "S.*:P/S.*", 1, ["S.t4"]),
            ({"P/S.c/0": "silent", "S.t0": "abort"}, "S.*:P/S.*", 1, ["P/S.c/0"]),
            # What the filter leaves out is not missing.
            ({"S.t4": "silent"}, "S.*-S.t4", 0, []),
            ({"S.t3": "quit"}, "S.t0:S.t3", 0, []),
        ]
        for behaviour, test_filter, code, missing in rows:
            with self.subTest(behaviour=behaviour, test_filter=test_filter):
                rc, out, _ = self.run_suite(behaviour, test_filter)
                self.assertEqual(rc, code, out)
                named = [ln.split()[1].rstrip(":") for ln in out.splitlines() if ln.startswith("MISSING ")]
                self.assertEqual(named, missing, out)
                for t in missing:
                    self.assertIn(f"MISSING {t}: selected by the filter, never reported", out)

    def test_a_rerun_keeps_the_entrys_own_exclusions(self):
        rc, out, runs = self.run_suite({"S.t1": "abort"}, "S.*-S.t4")
        self.assertEqual(rc, 1, out)
        self.assertNotIn("S.t4", out)
        self.assertEqual(len(runs), 2)
        self.assertTrue(runs[1].startswith("S.*-S.t4:"), runs)

    def test_a_hang_is_named_when_the_entry_times_out(self):
        rc, out, _ = self.run_suite({"S.t2": "hang"}, timeout=3)
        self.assertEqual(rc, 1, out)
        self.assertIn("ENDED   S.t2: still running after the entry's 3 s", out)

    def test_discovery_lists_suites_and_splits_large_ones(self):
        with tempfile.TemporaryDirectory() as d:
            exe = fake_program(d, {})
            for per_entry, names in [(0, ["lab.S", "lab.P/S"]), (4, ["lab.S#1", "lab.S#2", "lab.P/S"]),
                                     (2, ["lab.S#1", "lab.S#2", "lab.S#3", "lab.P/S"])]:
                out = os.path.join(d, "suites.cmake")
                subprocess.run([sys.executable, RUNNER, "discover", exe, "lab", out, RUNNER, "100", str(per_entry)],
                               check=True, timeout=60)
                with open(out) as f:
                    text = f.read()
                self.assertEqual([line.split("[==[")[1].split("]==]")[0] for line in text.splitlines()
                                  if line.startswith("add_test(")], names)
                # The parts of a split suite name every test once between them.
                listed = [t for t in text.replace("]==]", " ").replace("[==[", " ").split() if t.startswith("S.t")]
                joined = ":".join(listed).split(":")
                if per_entry:
                    self.assertEqual(sorted(joined), ["S.t%d" % i for i in range(6)])

    def test_a_table_of_costs_orders_the_entries_and_splits_the_costly_suites(self):
        with tempfile.TemporaryDirectory() as d:
            exe = fake_program(d, {})
            # CTest's record, with a suite run in two parts and a failed entry after the line.
            data = os.path.join(d, "CTestCostData.txt")
            with open(data, "w") as f:
                f.write("lab.S#1 3 30.5\nlab.S#2 3 20\nlab.P/S 1 2.25\nother.T 1 7\n---\nlab.P/S\n")
            costs = os.path.join(d, "costs.txt")
            subprocess.run([sys.executable, RUNNER, "costs", data, costs], check=True, timeout=60)
            with open(costs) as f:
                rows = [line.split() for line in f if not line.startswith("#")]
            self.assertEqual(rows, [["lab.S", "50.5"], ["other.T", "7.0"], ["lab.P/S", "2.2"]])
            out = os.path.join(d, "suites.cmake")
            subprocess.run([sys.executable, RUNNER, "discover", exe, "lab", out, RUNNER, "100", "0", costs, "20"],
                           check=True, timeout=60)
            with open(out) as f:
                text = f.read()
            names = [line.split("[==[")[1].split("]==]")[0] for line in text.splitlines()
                     if line.startswith("add_test(")]
            self.assertEqual(names, ["lab.S#1", "lab.S#2", "lab.S#3", "lab.P/S"])
            cost_of = {line.split("[==[")[1].split("]==]")[0]: float(line.rsplit("COST ", 1)[1].rstrip(")"))
                       for line in text.splitlines() if line.startswith("set_tests_properties(")}
            self.assertEqual(cost_of, {"lab.S#1": 16.8, "lab.S#2": 16.8, "lab.S#3": 16.8, "lab.P/S": 2.2})
            listed = [t for t in text.replace("]==]", " ").replace("[==[", " ").split() if t.startswith("S.t")]
            self.assertEqual(sorted(":".join(listed).split(":")), ["S.t%d" % i for i in range(6)])


    def discover_parts(self, table, split="20"):
        """The entries (name, filter, COST) discovery makes of the stand-in with `table`."""
        with tempfile.TemporaryDirectory() as d:
            exe = fake_program(d, {})
            costs = os.path.join(d, "costs.txt")
            with open(costs, "w") as f:
                f.write(table)
            out = os.path.join(d, "suites.cmake")
            subprocess.run([sys.executable, RUNNER, "discover", exe, "lab", out, RUNNER, "100", "0", costs, split],
                           check=True, timeout=60)
            with open(out) as f:
                lines = f.read().splitlines()
        quoted = lambda line: [q.split("]==]")[0] for q in line.split("[==[")[1:]]
        filters = {quoted(ln)[0]: quoted(ln)[4] for ln in lines if ln.startswith("add_test(")}
        return [(name, filters[name], float(ln.rsplit("COST ", 1)[1].rstrip(")")))
                for ln in lines if ln.startswith("set_tests_properties(") for name in [quoted(ln)[0]]]

    def test_a_suite_is_split_by_its_tests_costs_where_that_shortens_its_longest_part(self):
        # t0 takes 40 of the suite's 50.5 s: by numbers of tests one part would take t0 and
        # t1 (42.1 s); by cost t0 runs alone, the others share what is left.
        parts = self.discover_parts("lab.S 50.5\nlab.S.t0 40\nlab.P/S 1\n")
        self.assertEqual(parts, [("lab.S#1", "S.t0", 40.0), ("lab.S#2", "S.t1:S.t3:S.t5", 6.3),
                                 ("lab.S#3", "S.t2:S.t4", 4.2), ("lab.P/S", "P/S.*", 1.0)])
        # The costly test last: the same parts, in the program's order.
        parts = self.discover_parts("lab.S 50.5\nlab.S.t5 40\n")
        self.assertEqual([p[1] for p in parts[:3]], ["S.t0:S.t2:S.t4", "S.t1:S.t3", "S.t5"])
        # Tests of equal cost: parts of equal numbers of tests, as without the lines.
        parts = self.discover_parts("lab.S 60\nlab.S.t0 10\nlab.S.t3 10\n", split="30")
        self.assertEqual(parts[:2], [("lab.S#1", "S.t0:S.t1:S.t2", 30.0), ("lab.S#2", "S.t3:S.t4:S.t5", 30.0)])

    def test_the_tests_times_make_lines_of_the_table_of_costs(self):
        with tempfile.TemporaryDirectory() as d:
            times = os.path.join(d, "test-times")
            rc, out, _ = self.run_suite({"S.t2": "slow", "P/S.c/0": "slow"}, "S.*",
                                        times=[os.path.join(times, "lab.S.txt")])
            self.assertEqual(rc, 0, out)
            rc, out, _ = self.run_suite({"P/S.c/0": "slow"}, "P/S.*", times=[os.path.join(times, "lab.P%2FS.txt")])
            self.assertEqual(rc, 0, out)
            with open(os.path.join(times, "lab.S.txt")) as f:
                self.assertEqual(sorted(f.read().split("\n")), [""] + ["S.t%d %s" % (i, "1.500" if i == 2 else "0.000")
                                                                          for i in range(6)])
            data = os.path.join(d, "CTestCostData.txt")
            with open(data, "w") as f:
                f.write("lab.S 1 2.5\nlab.P/S 1 2\n")
            costs = os.path.join(d, "costs.txt")
            subprocess.run([sys.executable, RUNNER, "costs", data, costs, times], check=True, timeout=60)
            with open(costs) as f:
                rows = [line.split() for line in f if not line.startswith("#")]
            self.assertEqual(rows, [["lab.S", "2.5"], ["lab.S.t2", "1.5"], ["lab.P/S", "2.0"], ["lab.P/S.c/0", "1.5"]])


if __name__ == "__main__":
    unittest.main()
