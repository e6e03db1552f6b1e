"""kit-log.exe under Wine gives the same bytes as the Linux kit-log on the same
files: every format of `lines`, `merge`, `stats` and the `plot` picture, over
two stations whose logs hold what the Linux tests meet (midnight, binary and
CR-only lines, header-like data, a partial last line, the generator's CR LF
records) and a file whose name carries no date.

The Linux build's kit-log is taken from KIT_LINUX_BIN (default: build/bin of
this source tree); both must be built."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import wine_e2e as w

HERE = os.path.dirname(os.path.abspath(__file__))
LINUX_BIN = os.environ.get("KIT_LINUX_BIN", os.path.join(HERE, "..", "..", "build", "bin"))


def stamp(h, m, s, ms=0):
    return b"%08d" % (((h * 60 + m) * 60 + s) * 1000 + ms)


def logger_lines(c1=b"[", c2=b"]"):
    def line(t, data):
        return c1 + t + c2 + data
    binary = bytes(b for b in range(256) if b != 13)
    first = (line(stamp(23, 58, 0), b"T=21.50 P=1002.1\r")
             + line(stamp(23, 58, 0), b"equal stamp\r")
             + line(stamp(23, 59, 0, 500), b"\r")
             + line(stamp(23, 59, 1), b"data [00000001] like a header, \"quoted\", comma\r")
             + line(stamp(23, 59, 30), binary + b"\r")
             + line(stamp(0, 0, 0, 250), b"cut by silence")
             + line(stamp(0, 0, 2), b"after midnight \x80\x81\xe9\r"))
    second = (line(stamp(0, 5, 0), b"T=19.00 P=1001.0\r")
              + line(stamp(0, 7, 30), b"partial"))
    return first, second


class WineKitLog(unittest.TestCase):

    def setUp(self):
        self.exe = w.exe_path("kit-log")
        self.linux = os.path.join(LINUX_BIN, "kit-log")
        self.assertTrue(os.path.exists(self.exe), "no %s" % self.exe)
        self.assertTrue(os.access(self.linux, os.X_OK),
                        "no Linux kit-log at %s (build the default preset)" % self.linux)
        self.assertTrue(shutil.which("wine"), "wine is not installed (tools/kit-deps test installs it)")
        self.assertTrue(os.path.isdir(w.DOSDEVICES),
                        "no Wine prefix at %s (wineboot -i makes one; tools/kit-test does)"
                        % w.WINEPREFIX)
        self.root = tempfile.mkdtemp(prefix="kit_wine_log_", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.write("meter/Tarvik20191117.ini",
                   b"COM5\r\nCOM6\r\n9600 8 0 0\r\n13 500\r\n4096\r\n.log\r\nD\r\n[]\r\n11\r\n")
        first, second = logger_lines()
        self.write("meter/20261231_235800.log", first)
        self.write("meter/20270101_000500.log", second)
        self.write("counter/Pelmar20190524.ini", b"COM7\r\n9600 8 0 0\r\n.txt\r\nH\r\n()\r\n")
        self.write("counter/20261231_235900.txt",
                   b"".join(b"(" + stamp(23, 59, s) + b")%04d\r\n" % s for s in range(0, 60, 7))
                   + b"(" + stamp(0, 0, 1) + b")0099\r\n")
        self.write("loose/notes.log", b"[" + stamp(12, 0, 0) + b"]no date in the name\r")

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def run_both(self, args, outfile=None):
        """(Linux result, Wine result): status and output (or the output
        file's bytes)."""
        results = []
        for cmd in ([self.linux], ["wine", self.exe]):
            if outfile:
                target = os.path.join(self.root, outfile)
                if os.path.exists(target):
                    os.unlink(target)
            env = dict(os.environ, WINEDEBUG="-all")
            r = subprocess.run(cmd + args, cwd=self.root, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                               env=env)
            out = r.stdout
            if outfile:
                with open(os.path.join(self.root, outfile), "rb") as f:
                    out = f.read()
            results.append((r.returncode, out))
        return results

    def test_same_bytes_on_both_systems(self):
        cases = [
            ["lines", "meter"],
            ["lines", "--format", "jsonl", "meter"],
            ["lines", "--format", "raw", "meter"],
            ["lines", "--format", "jsonl", "counter"],
            ["lines", "--from", "23:59", "--to", "2027-01-01T00:00:01", "meter", "counter"],
            ["lines", "--format", "jsonl", "--grep", "header|\\\\x81", "meter"],
            ["lines", "--date", "2026-12-31", "loose/notes.log"],
            ["merge", "meter", "counter"],
            ["merge", "--format", "jsonl", "counter", "meter"],
            ["stats", "meter", "counter"],
            ["stats", "--json", "meter", "counter"],
            ["lines", "--ini", "counter/Pelmar20190524.ini", "counter/20261231_235900.txt"],
            ["lines", "--delims", "()", "--eol", "10", "counter/20261231_235900.txt"],
        ]
        for args in cases:
            with self.subTest(args=args):
                linux, wine = self.run_both(args)
                self.assertEqual(linux[0], 0, args)
                self.assertTrue(linux[1], args)
                self.assertEqual(wine, linux)
        linux, wine = self.run_both(["plot", "-o", "plot.svg", "--gap", "30", "meter", "counter"],
                                    outfile="plot.svg")
        self.assertEqual(linux[0], 0)
        self.assertIn(b"<svg", linux[1])
        self.assertEqual(wine, linux)

    def test_bad_input_has_status_one_on_both(self):
        self.write("junk/20261231_120000.log", b"not a log")
        os.makedirs(os.path.join(self.root, "nothing"))
        for args in (["lines", "junk"], ["lines", "nothing"], ["stats", "missing"],
                     ["lines", "meter", "junk"]):
            with self.subTest(args=args):
                linux, wine = self.run_both(args)
                self.assertEqual(linux[0], 1)
                self.assertEqual(wine, linux)

    def test_follow_reads_a_growing_log_and_the_next_file(self):
        live = os.path.join(self.root, "live")
        os.makedirs(live)
        first = os.path.join(live, "20261231_120000.log")
        with open(first, "wb") as f:
            f.write(b"[43200000]there before\r")
        p = subprocess.Popen(["wine", self.exe, "follow", "--format", "jsonl", "live"],
                             cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True)

        def end():
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait(10)
            p.stdout.close()
        self.addCleanup(end)
        got = []
        cond = threading.Condition()

        def read():
            for row in p.stdout:
                with cond:
                    got.append(json.loads(row))
                    cond.notify_all()
        threading.Thread(target=read, daemon=True).start()

        def texts():
            return [r["text"] for r in got]

        # The follower starts at the end of the file; lines appended from then
        # on appear (the first ones may fall before its first look).
        with open(first, "ab") as f:
            for i in range(60):
                f.write(b"[%08d]tick %d\r" % (43201000 + i * 1000, i))
                f.flush()
                with cond:
                    if cond.wait_for(lambda: got, 0.5):
                        break
            self.assertTrue(got, "the follower printed nothing")
            f.write(b"[43300000]cut by")
            f.flush()
        # A later file: the current one ends (its last line, partial), the new
        # one is read from its start.
        with open(os.path.join(live, "20261231_130000.log"), "wb") as f:
            f.write(b"[46800000]next file\r")
        with cond:
            self.assertTrue(cond.wait_for(lambda: "next file" in texts(), 20), texts())
        self.assertNotIn("there before", texts())
        last = [r for r in got if r["text"] == "cut by"]
        self.assertEqual(len(last), 1)
        self.assertTrue(last[0]["partial"])
        self.assertEqual(got[-1]["file"], "20261231_130000.log")
        self.assertEqual(got[-1]["time"], "2026-12-31T13:00:00.000")


if __name__ == "__main__":
    unittest.main()
