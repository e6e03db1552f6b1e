"""What a program does with the arguments it is started with: --help, -h and
--version answer and end with status 0, anything else is one line and status
2, and in every case nothing is opened: the port keeps its settings and gets
no byte, no lock file and no log file are made, the console is not cleared.
And the station a program takes when it is started by its bare name."""

import os
import re
import select
import subprocess
import termios
import time
import unittest

from kit_e2e import (ECHO_LOGGER, GENERATOR, KIT_BIN, PLAIN_LOGGER, RELAY, ConsoleProcess,
                     KitCase, lock_file, logger_ini)

PROGRAMS = (ECHO_LOGGER, PLAIN_LOGGER, GENERATOR, RELAY)
VERSION = re.compile(r"^(\S+) \(serial kit\) (\d+\.\d+\.\d+)\n$")

# (arguments, exit status, where the answer goes)
CASES = (
    (["--help"], 0, "stdout"),
    (["-h"], 0, "stdout"),
    (["--version"], 0, "stdout"),
    (["--verbose"], 2, "stderr"),
    (["/dev/ttyUSB0"], 2, "stderr"),
    (["/?"], 2, "stderr"),  # help only on Windows; a file name here
    (["--help", "--version"], 2, "stderr"),
    ([""], 2, "stderr"),
)


def written_to(line):
    """What the program wrote into the line (readable at the test's end)."""
    data = b""
    while select.select([line.master], [], [], 0)[0]:
        chunk = os.read(line.master, 4096)
        if not chunk:
            break
        data += chunk
    return data


def read_lock(port):
    """The lock file of the port: its content and time, or None."""
    try:
        with open(lock_file(port), "rb") as f:
            return f.read(), os.fstat(f.fileno()).st_mtime_ns
    except FileNotFoundError:
        return None


def ini_for(name, lines):
    """The station's ini: every port of the program on a line of its own."""
    if name in (ECHO_LOGGER, PLAIN_LOGGER):
        return logger_ini(name, lines[0].name, echo_port=lines[1].name)
    if name == GENERATOR:
        return [lines[0].name, "9600 8 0 0", ".txt", "N", "[]"]
    return [lines[0].name, "S", "0000", lines[1].name, "9600 8 0 0", "11"]


class Arguments(KitCase):

    def run_program(self, args, cwd, env=None):
        return subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=10)

    def test_answers_and_refusals_open_nothing(self):
        versions = set()
        for name in PROGRAMS:
            for args, status, where in CASES:
                with self.subTest(program=name, args=args):
                    st = self.station(name)
                    # As a Linux serial device starts: cooked, so that an open
                    # (which makes the line raw) shows in its settings.
                    lines = [self.line(cooked=True), self.line(cooked=True)]
                    st.write_ini(ini_for(name, lines))
                    before = [termios.tcgetattr(line.slave) for line in lines]
                    # A lock file of an earlier line of the same number may be
                    # left over (a killed program); it must stay as it is.
                    locks = [read_lock(line.name) for line in lines]

                    r = self.run_program([st.exe] + args, st.dir)

                    self.assertEqual(r.returncode, status, r)
                    answer = r.stdout if where == "stdout" else r.stderr
                    other = r.stderr if where == "stdout" else r.stdout
                    self.assertEqual(other, b"")
                    self.assertNotIn(b"\x1b", answer, "the console was driven")
                    text = answer.decode()
                    if status == 2:
                        self.assertEqual(text.count("\n"), 1, text)
                        self.assertTrue(text.startswith(name + ": takes no arguments"), text)
                        self.assertIn(name + " --help", text)
                    elif args == ["--version"]:
                        m = VERSION.match(text)
                        self.assertTrue(m, text)
                        self.assertEqual(m.group(1), name)
                        versions.add(m.group(2))
                    else:
                        self.assertIn("Ini file it reads:  %s\n" % st.ini, text)
                        self.assertIn("man %s\n" % name, text)
                        self.assertIn("Keys while it runs:", text)
                        self.assertIn("ESC", text)

                    # Nothing opened: the lines keep their settings and got
                    # nothing, no lock file, no log file.
                    time.sleep(0.1)
                    for line, attrs, lock in zip(lines, before, locks):
                        self.assertEqual(termios.tcgetattr(line.slave), attrs, line.name)
                        self.assertEqual(written_to(line), b"", line.name)
                        self.assertEqual(read_lock(line.name), lock, line.name)
                    self.assertEqual(sorted(os.listdir(st.dir)),
                                     sorted([name, name + ".ini"]))
        self.assertEqual(len(versions), 1, versions)

    def test_bare_name_takes_the_station_it_is_started_in(self):
        self.require(PLAIN_LOGGER)
        bin_dir = os.path.abspath(KIT_BIN)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        # A station holding only the ini file: the program is found on PATH.
        st = self.station(PLAIN_LOGGER)
        os.unlink(st.exe)
        line = self.line()
        st.write_ini(logger_ini(PLAIN_LOGGER, line.name))

        r = self.run_program([PLAIN_LOGGER, "--help"], st.dir, env)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("Ini file it reads:  %s\n" % st.ini, r.stdout.decode())

        # A folder without the ini file is no station: the installed program's
        # own folder serves, as before.
        elsewhere = self.station(GENERATOR)
        r = self.run_program([PLAIN_LOGGER, "--help"], elsewhere.dir, env)
        self.assertIn("Ini file it reads:  %s\n"
                      % os.path.join(os.path.realpath(bin_dir), PLAIN_LOGGER + ".ini"),
                      r.stdout.decode())

        # And a real run by the bare name logs into the station.
        prog = ConsoleProcess([PLAIN_LOGGER], st.dir, 50, 200, env=env)
        self._programs.append(prog)
        deadline = time.monotonic() + 10
        while b"...data waiting." not in prog.output():
            self.assertLess(time.monotonic(), deadline, prog.output()[-600:])
            self.assertTrue(prog.running(), prog.output()[-600:])
            time.sleep(0.05)
        self.assertIn(("Path to work folder: %s/" % st.dir).encode(), prog.output())
        self.assertTrue(st.wait_log_files(1), os.listdir(st.dir))
        prog.keys(b"\x1b")
        self.assertEqual(prog.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()
