"""The commands around the programs, as a new user meets them: kit-station's
help and what it says (ports, how to try the station), kit-instrument driving
a station that kit-station made, and the manual pages (found by man -k, not
listing themselves)."""

import os
import re
import shutil
import subprocess
import time
import unittest

import kit_e2e as k

STATION_TOOL = os.path.join(k.KIT_TOOLS, "kit-station")
INSTRUMENT_TOOL = os.path.join(k.KIT_TOOLS, "kit-instrument")
MAN_DIR = os.path.join(k.KIT_BIN, "..", "man")
PAGES = [k.ECHO_LOGGER, k.PLAIN_LOGGER, k.GENERATOR, k.RELAY, "kit-log", "kit-station",
         "kit-instrument"]


class StationTool(k.KitCase):

    def run_tool(self, args, **kw):
        return subprocess.run([STATION_TOOL] + args, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30, **kw)

    def test_help_on_standard_output(self):
        for args in (["--help"], ["-h"], ["/tmp/x", "--help"]):
            with self.subTest(args=args):
                r = self.run_tool(args)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(r.stderr, b"")
                self.assertTrue(r.stdout.startswith(b"usage: kit-station DIR PROGRAM"), r.stdout)
        r = self.run_tool([])
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith(b"usage: kit-station"), r.stderr)
        self.assertEqual(r.stdout, b"")

    def test_what_it_says_for_each_program(self):
        lines_of = {k.ECHO_LOGGER: ("instrument", "echo"), k.PLAIN_LOGGER: ("instrument",),
                    k.GENERATOR: ("output",), k.RELAY: ("counter", "relay")}
        for prog, links in lines_of.items():
            with self.subTest(program=prog):
                d = os.path.join(k.tempfile.mkdtemp(prefix="kit_tool_", dir="/tmp"), "st")
                self._dirs.append(os.path.dirname(d))
                r = self.run_tool([d, prog])
                self.assertEqual(r.returncode, 0, r)
                said = r.stdout.decode()
                by_id = [p for p in (os.listdir("/dev/serial/by-id")
                                     if os.path.isdir("/dev/serial/by-id") else [])]
                devices = [p for p in os.listdir("/dev") if re.match(r"tty(USB|ACM)\d+$", p)]
                if by_id:
                    self.assertIn("(by-id link -> device):", said)
                    self.assertIn(" -> /dev/", said)
                elif devices:
                    self.assertIn("Serial ports on this machine:", said)
                else:
                    self.assertIn("No USB serial ports on this machine", said)
                for name in links:
                    self.assertIn("--link " + os.path.join(d, name), said)
                listens = [n for n in links if n not in ("instrument", "counter")]
                for name in listens:
                    self.assertIn("listen --link " + os.path.join(d, name), said)

    def test_kit_instrument_drives_a_station_kit_station_made(self):
        self.require(k.PLAIN_LOGGER)
        root = k.tempfile.mkdtemp(prefix="kit_try_", dir="/tmp")
        self._dirs.append(root)
        d = os.path.join(root, "st")
        r = self.run_tool([d, k.PLAIN_LOGGER])
        self.assertEqual(r.returncode, 0, r)
        link = os.path.join(d, "instrument")
        said = r.stdout.decode()
        m = re.search(r"^  (\S+) --link %s$" % re.escape(link), said, re.M)
        self.assertTrue(m, said)
        ini = os.path.join(d, k.PLAIN_LOGGER + ".ini")
        with open(ini, "rb") as f:
            rows = f.read().split(b"\r\n")
        rows[0] = link.encode()
        with open(ini, "wb") as f:
            f.write(b"\r\n".join(rows))

        self.spawn([m.group(1), "--link", link, "--seconds", "60"], stdout=subprocess.DEVNULL)
        self.assertTrue(k.wait_until(lambda: os.path.islink(link), 20), "no link")
        st = k.StationFolder()
        st.dir, st.ini = d, ini
        prog = k.Program(os.path.join(d, k.PLAIN_LOGGER), d)
        self._programs.append(prog)
        at = prog.wait_for(k.HELP_END, 20)
        prog.wait_for(re.compile(rb"\[\d{8}\]T="), 20, at)
        prog.esc()
        self.assertEqual(prog.wait_exit(10), 0)
        logged = b"".join(st.read(n) for n in st.log_files(".log"))
        self.assertRegex(logged, rb"\A\[\d{8}\]T=\d")

    def test_help_of_kit_instrument(self):
        r = subprocess.run([INSTRUMENT_TOOL, "--help"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 0, r)
        out = r.stdout.decode()
        self.assertIn("kit-instrument listen --link PATH", out)
        self.assertIn("--seconds", out)
        r = subprocess.run([INSTRUMENT_TOOL, "listen", "--help"], stdout=subprocess.PIPE,
                           timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"--pause-every", r.stdout)


class ManualPages(unittest.TestCase):

    def whatis(self, page):
        r = subprocess.run(["lexgrog", os.path.join(MAN_DIR, page + ".1")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r.stdout.decode()

    def test_found_by_man_k(self):
        if shutil.which("lexgrog") is None:
            self.fail("lexgrog (man-db) is missing")
        for page in PAGES:
            with self.subTest(page=page):
                line = self.whatis(page)
                self.assertIn("serial", line)
                if page.startswith("Tarvik"):
                    self.assertIn("logger", line)

    def test_see_also_lists_the_others_only(self):
        for page in PAGES:
            with self.subTest(page=page):
                with open(os.path.join(MAN_DIR, page + ".1")) as f:
                    text = f.read()
                see_also = text.split(".SH SEE ALSO\n", 1)[1].splitlines()
                named = []
                for row in see_also:  # the list of pages, then the text after it
                    m = re.match(r"\.BR (\S+) \(1\)[,.]$", row)
                    if not m:
                        break
                    named.append(m.group(1))
                self.assertEqual(sorted(n.replace("\\-", "-") for n in named),
                                 sorted(p for p in PAGES if p != page))


if __name__ == "__main__":
    unittest.main()
