"""Harness of the end-to-end tests of the Windows programs under Wine.

A Windows station is a folder holding a copy of the .exe and its ini file. A
serial line is a pseudo-terminal pair whose far end the test holds; its near end
is linked into the Wine prefix as a COM port (dosdevices/comN -> /dev/pts/M),
with numbers from COM5 up (COM1 to COM4 may be the machine's own ports; from
COM10 on, as on Windows, only the device form "\\.\COM10" opens). The
console is a pseudo-terminal too; Wine's console host draws the program's
window on it with cursor moves, so the tests read it as a screen (a small
terminal emulator below), not as a byte stream.

Environment: KIT_BIN is the folder of the built .exe files, KIT_TOOLS the tools/
folder; WINEPREFIX the prefix (default ~/.wine). Every wait is bounded; tearDown
ends the program's whole process group and removes the COM links.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import kit_e2e
import ptyline
from kit_e2e import Line, parse_log, ini_bytes, wait_until  # noqa: F401

KIT_BIN = kit_e2e.KIT_BIN
WINEPREFIX = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
DOSDEVICES = os.path.join(WINEPREFIX, "dosdevices")

ECHO_LOGGER = kit_e2e.ECHO_LOGGER
PLAIN_LOGGER = kit_e2e.PLAIN_LOGGER
GENERATOR = kit_e2e.GENERATOR
RELAY = kit_e2e.RELAY
BANNER = kit_e2e.banner

ESC = b"\x1b"
CTRL_C = b"\x03"
FIRST_COM = 5

ROWS = 60
COLS = 160


def exe_path(name):
    return os.path.join(KIT_BIN, name + ".exe")


def windows_path(path):
    """The name Wine gives a host path: the Z: drive is the root."""
    return "Z:" + path.replace("/", "\\")


class Screen:
    """Just enough of a terminal for what Wine's console host sends: text, CR,
    LF, BS, cursor positioning and moves, erasing, scrolling at the bottom."""

    _SEQ = re.compile(rb"\x1b\[([?0-9;]*)([A-Za-z@])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[78=>]")

    def __init__(self, rows=ROWS, cols=COLS):
        self.rows, self.cols = rows, cols
        self.cells = [[" "] * cols for _ in range(rows)]
        self.r = self.c = 0

    def _down(self):
        self.r += 1
        if self.r >= self.rows:
            self.cells.pop(0)
            self.cells.append([" "] * self.cols)
            self.r = self.rows - 1

    def feed(self, data):
        pos = 0
        while pos < len(data):
            b = data[pos]
            if b == 0x1B:
                m = self._SEQ.match(data, pos)
                if not m:
                    pos += 1
                    continue
                if m.group(2):
                    self._csi(m.group(1).decode(), m.group(2).decode())
                pos = m.end()
            elif b == 0x0D:
                self.c = 0
                pos += 1
            elif b == 0x0A:
                self._down()
                pos += 1
            elif b == 0x08:
                self.c = max(0, self.c - 1)
                pos += 1
            elif b < 0x20 or b == 0x7F:
                pos += 1
            else:
                # one UTF-8 character
                n = 1
                if b >= 0xF0:
                    n = 4
                elif b >= 0xE0:
                    n = 3
                elif b >= 0xC0:
                    n = 2
                ch = data[pos:pos + n].decode("utf-8", "replace")
                if self.c >= self.cols:
                    self.c = 0
                    self._down()
                self.cells[self.r][self.c] = ch
                self.c += 1
                pos += n

    def _csi(self, params, final):
        if params.startswith("?"):
            return
        nums = [int(p) if p else 0 for p in params.split(";")] if params else []

        def arg(i, default):
            return nums[i] if len(nums) > i and nums[i] else default

        if final in "Hf":
            self.r = min(self.rows - 1, arg(0, 1) - 1)
            self.c = min(self.cols - 1, arg(1, 1) - 1)
        elif final == "A":
            self.r = max(0, self.r - arg(0, 1))
        elif final == "B":
            self.r = min(self.rows - 1, self.r + arg(0, 1))
        elif final == "C":
            self.c = min(self.cols - 1, self.c + arg(0, 1))
        elif final == "D":
            self.c = max(0, self.c - arg(0, 1))
        elif final == "G":
            self.c = min(self.cols - 1, arg(0, 1) - 1)
        elif final == "d":
            self.r = min(self.rows - 1, arg(0, 1) - 1)
        elif final == "K":
            mode = arg(0, 0)
            row = self.cells[self.r]
            lo, hi = {0: (self.c, self.cols), 1: (0, self.c + 1), 2: (0, self.cols)}.get(mode, (0, 0))
            for i in range(lo, min(hi, self.cols)):
                row[i] = " "
        elif final == "J":
            mode = arg(0, 0)
            if mode == 2 or mode == 3:
                self.cells = [[" "] * self.cols for _ in range(self.rows)]
            elif mode == 0:
                self._csi("0", "K")
                for r in range(self.r + 1, self.rows):
                    self.cells[r] = [" "] * self.cols
            elif mode == 1:
                self._csi("1", "K")
                for r in range(0, self.r):
                    self.cells[r] = [" "] * self.cols
        elif final == "X":
            for i in range(self.c, min(self.cols, self.c + arg(0, 1))):
                self.cells[self.r][i] = " "

    def lines(self):
        """The rows as text, trailing blanks and trailing empty rows removed."""
        out = ["".join(row).rstrip() for row in self.cells]
        while out and not out[-1]:
            out.pop()
        return out


class WineProgram(kit_e2e.ConsoleProcess):
    """A Windows program run by Wine with a pseudo-terminal as its console.
    In a session of its own with the console as controlling terminal: Wine's
    console host leaves ISIG on, so a typed Ctrl+C (0x03) reaches the program
    as SIGINT, which Wine turns into CTRL_C_EVENT. Without a controlling
    terminal Ctrl+C does nothing at all."""

    # Wine's console host, in the program's process group, may outlive the
    # program: the output is collected until the console closes or kill().
    collect_ends_with_process = False

    def __init__(self, exe, cwd, rows=ROWS, cols=COLS):
        env = dict(os.environ, WINEDEBUG="-all", LANG="C.UTF-8", WINEPREFIX=WINEPREFIX,
                   WINEDLLOVERRIDES="winemenubuilder.exe=d")
        super().__init__(["wine", exe], cwd, rows, cols, env=env)

    def screen(self):
        s = Screen(self.rows, self.cols)
        s.feed(self.output())
        return s.lines()

    def screen_text(self):
        return "\n".join(self.screen())

    def wait_screen(self, needle, timeout=20.0):
        """Wait until the screen shows `needle` (a str, or a compiled regex)."""
        end = time.monotonic() + timeout
        while True:
            text = self.screen_text()
            if (needle.search(text) if hasattr(needle, "search") else needle in text):
                return text
            if time.monotonic() >= end:
                raise AssertionError("screen never showed %r within %.0fs; status %r; screen:\n%s"
                                     % (needle, timeout, self.proc.poll(), text))
            time.sleep(0.05)

    def still_running(self, timeout):
        return "program still running after %.0fs; screen:\n%s" % (timeout, self.screen_text())

    def wait_exit(self, timeout=20.0):
        # A status of -9 that the harness did not cause comes from the
        # wineserver: once a program's last Windows thread has ended, the
        # server gives the Unix process half a second to go and then kills it.
        # On a machine loaded with busy loops the Unix side of an exit took
        # longer about once in 250 program runs (seen with the kernel's signal
        # trace: the kill came from wineserver after the program's own exit
        # had begun). It is not the program's status; a rerun tells.
        return super().wait_exit(timeout)

    def cpu_seconds(self):
        """User and system time of the program's process so far."""
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def end_process(self):
        """Kill the whole process group, also once the program has ended: the
        console host may outlive the program in it."""
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass


class WineStation(kit_e2e.StationFolder):
    """A folder with a copy of one program's .exe and its ini file."""

    def __init__(self, name, root=None):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="kitwin_", dir=root or "/tmp")
        self.exe = os.path.join(self.dir, name + ".exe")
        shutil.copyfile(exe_path(name), self.exe)
        self.ini = os.path.join(self.dir, name + ".ini")

    def wait_log_files(self, count, ext=".txt", timeout=10.0):
        wait_until(lambda: len(self.log_files(ext)) >= count, timeout, 0.05)
        return self.log_files(ext)


class WineCase(kit_e2e.Harness):
    """Base of the Wine tests: the shared clean-up (kit_e2e.Harness), plus the
    COM names a test uses, which are removed before its lines close."""

    def setUp(self):
        super().setUp()
        if shutil.which("wine") is None:
            self.fail("wine is not installed (tools/kit-deps test installs it)")
        if not os.path.isdir(DOSDEVICES):
            self.fail("no Wine prefix at %s (wineboot -i makes one; tools/kit-test does)"
                      % WINEPREFIX)
        self._links = []
        self._next_com = FIRST_COM

    def tearDown(self):
        for link in self._links:
            ptyline.remove_link(link)
        super().tearDown()

    def station(self, name, root=None):
        self.require_file(exe_path(name), name + ".exe")
        st = WineStation(name, root)
        self._dirs.append(st.dir)
        return st

    def small_disk(self, size):
        """A folder on a file system of `size` bytes of its own; skipped where
        mounting is not allowed (not root), which no test can change."""
        d = self.tmpfs("%dk" % (size // 1024))
        if d is None:
            self.skipTest("no tmpfs of our own here (mounting needs root)")
        return d

    def com_name(self, number=None):
        """A COM name of this test, linked to nothing yet: COM5 to COM9 as
        such, higher numbers in the device form \\.\COMn."""
        n = number if number is not None else self._next_com
        if number is None:
            self._next_com += 1
        link = os.path.join(DOSDEVICES, "com%d" % n)
        if os.path.lexists(link):
            os.unlink(link)
        self._links.append(link)
        return ("COM%d" if n < 10 else r"\\.\COM%d") % n

    def link(self, com, line):
        """Make the COM name the near end of the line; the name goes when the
        line closes (an unplug) or at the end of the test."""
        link = os.path.join(DOSDEVICES, com.rsplit("\\", 1)[-1].lower())
        line.link(link)
        if link not in self._links:
            self._links.append(link)

    def unlink(self, com):
        """The COM name names nothing any more (a USB adapter unplugged)."""
        link = os.path.join(DOSDEVICES, com.rsplit("\\", 1)[-1].lower())
        if os.path.lexists(link):
            os.unlink(link)

    def com_line(self, number=None):
        """A fresh serial line linked as a COM port: (COM name, line)."""
        line = self.line()
        com = self.com_name(number)
        self.link(com, line)
        return com, line

    def start(self, station):
        return self._started(WineProgram(station.exe, station.dir))


def warm_up():
    """A server that stays up while the tests run (and two minutes after) and
    one run of our own with its output elsewhere, so that no test waits on a
    cold prefix or on the services a first run starts (see tools/kit-test)."""
    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=WINEPREFIX)
    for args in (["wineserver", "-p120"], ["wine", "cmd", "/c", "exit"]):
        try:
            subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
        except (OSError, subprocess.TimeoutExpired):
            pass


def logger_ini(name, port, echo_port=None, **kw):
    return kit_e2e.logger_ini(name, port, echo_port, **kw)


if __name__ == "__main__":
    sys.exit("a helper module of the Wine tests")
