"""The install and kit-station: `cmake --install` of the build into a temporary
prefix lays out the programs, the examples and the manual pages; kit-station
from that prefix makes station folders, refuses what it must refuse, never
overwrites an ini file; a program started through a station's link reads the
station's ini file."""

import filecmp
import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

import kit_e2e as k

PROGRAMS = [k.ECHO_LOGGER, k.PLAIN_LOGGER, k.GENERATOR, k.RELAY]
BUILD = os.path.dirname(os.path.abspath(k.KIT_BIN))


class StationTest(k.KitCase):

    @classmethod
    def setUpClass(cls):
        for p in PROGRAMS:
            if not k.have_program(p):
                raise AssertionError(k.missing_program(k.program_path(p), p))
        cls.prefix = tempfile.mkdtemp(prefix="kit_prefix_", dir="/tmp")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        if r.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + r.stdout.decode(errors="replace"))
        cls.tool = os.path.join(cls.prefix, "bin", "kit-station")
        cls.examples = os.path.join(cls.prefix, "share", "serialkit", "examples")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.root = tempfile.mkdtemp(prefix="kit_st_", dir="/tmp")
        self._dirs.append(self.root)

    def station_tool(self, *args, tool=None):
        return subprocess.run([tool or self.tool] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)

    def test_install_layout(self):
        for p in PROGRAMS:
            self.assertTrue(os.access(os.path.join(self.prefix, "bin", p), os.X_OK), p)
            self.assertTrue(os.path.isfile(os.path.join(self.examples, p + ".ini")), p)
        self.assertTrue(os.access(self.tool, os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "share", "doc", "serialkit",
                                                    "README.md")))
        man1 = os.path.join(self.prefix, "share", "man", "man1")
        for page in PROGRAMS + ["kit-station"]:
            with gzip.open(os.path.join(man1, page + ".1.gz"), "rb") as f:
                text = f.read()
            self.assertTrue(text.startswith(b".TH "), page)
            self.assertNotIn(b"@KIT_MAN_", text, page)  # every shared part filled in

    def test_new_station_for_every_program(self):
        for p in PROGRAMS:
            with self.subTest(program=p):
                d = os.path.join(self.root, p.lower(), "nested")  # parents made too
                r = self.station_tool(d, p)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.readlink(os.path.join(d, p)),
                                 os.path.join(self.prefix, "bin", p))
                self.assertTrue(filecmp.cmp(os.path.join(d, p + ".ini"),
                                            os.path.join(self.examples, p + ".ini"), shallow=False))
                out = r.stdout.decode()
                self.assertIn("line 1", out)
                self.assertIn("/dev/ttyUSB0", out)  # the present port name, to be edited
                self.assertIn("./" + p, out)

    def test_called_through_a_link(self):
        # A link to kit-station elsewhere (as in /usr/local/bin) still finds the kit.
        links = os.path.join(self.root, "links")
        os.mkdir(links)
        os.symlink(self.tool, os.path.join(links, "kit-station"))
        d = os.path.join(self.root, "st")
        r = self.station_tool(d, k.GENERATOR, tool=os.path.join(links, "kit-station"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(os.path.join(d, k.GENERATOR)),
                         os.path.join(self.prefix, "bin", k.GENERATOR))

    def test_existing_ini_is_kept_and_an_old_link_renewed(self):
        d = os.path.join(self.root, "st")
        os.mkdir(d)
        own = b"/dev/ttyS4\r\n19200 8 0 0\r\n"
        with open(os.path.join(d, k.PLAIN_LOGGER + ".ini"), "wb") as f:
            f.write(own)
        os.symlink("/opt/old/" + k.PLAIN_LOGGER, os.path.join(d, k.PLAIN_LOGGER))
        for _ in range(2):
            r = self.station_tool(d, k.PLAIN_LOGGER)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(d, k.PLAIN_LOGGER + ".ini"), "rb") as f:
                self.assertEqual(f.read(), own)
            self.assertIn("kept", r.stdout.decode())
            self.assertIn("now: /dev/ttyS4", r.stdout.decode())
        self.assertEqual(os.readlink(os.path.join(d, k.PLAIN_LOGGER)),
                         os.path.join(self.prefix, "bin", k.PLAIN_LOGGER))

    def test_refusals(self):
        taken = os.path.join(self.root, "taken")
        self.assertEqual(self.station_tool(taken, k.ECHO_LOGGER).returncode, 0)
        ini_only = os.path.join(self.root, "ini_only")
        os.mkdir(ini_only)
        open(os.path.join(ini_only, k.RELAY + ".ini"), "wb").close()
        a_file = os.path.join(self.root, "a_file")
        open(a_file, "wb").close()
        cases = [
            # (folder, program, status, words of the message)
            (taken, k.PLAIN_LOGGER, 1, "station of " + k.ECHO_LOGGER),
            (ini_only, k.GENERATOR, 1, "station of " + k.RELAY),
            (a_file, k.RELAY, 1, "not a folder"),
            (os.path.join(self.prefix, "bin"), k.RELAY, 1, "program folder"),
            (os.path.join(self.root, "new"), "Tarvik", 2, "unknown program"),
            (os.path.join(self.root, "new"), k.ECHO_LOGGER.lower(), 2, "unknown program"),
            (os.path.join(self.root, "x" * 250), k.RELAY, 1, "too long"),
        ]
        for d, p, status, words in cases:
            with self.subTest(folder=os.path.basename(d), program=p):
                before = sorted(os.listdir(d)) if os.path.isdir(d) else None
                r = self.station_tool(d, p)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(words, r.stderr.decode())
                self.assertEqual(sorted(os.listdir(d)) if os.path.isdir(d) else None, before)
        self.assertEqual(self.station_tool(taken).returncode, 2)  # one argument

    def test_program_runs_from_its_station(self):
        d = os.path.join(self.root, "meter")
        os.mkdir(d)
        ini = k.ini_bytes(["/dev/kitnone1", "9600 8 0 0", "13 500", "4096", ".log", "H", "[]",
                           "11"])
        with open(os.path.join(d, k.PLAIN_LOGGER + ".ini"), "wb") as f:
            f.write(ini)
        self.assertEqual(self.station_tool(d, k.PLAIN_LOGGER).returncode, 0)
        prog = k.Program(os.path.join(d, k.PLAIN_LOGGER), d)
        self._programs.append(prog)
        prog.wait_for(b"Press any key for Exit")
        prog.keys(b"x")
        self.assertEqual(prog.wait_exit(), 0)
        lines = prog.text_lines()
        self.assertIn(k.banner(k.PLAIN_LOGGER), lines)
        self.assertIn("Path to work folder: " + d + "/", lines)
        self.assertIn("Expect ini-file name: " + os.path.join(d, k.PLAIN_LOGGER + ".ini"), lines)
        self.assertIn("Read: COM Name=/dev/kitnone1", lines)
        self.assertIn("Error: can not open Com", lines)


if __name__ == "__main__":
    unittest.main()
