"""The plain logger (Tarvik20170104.exe) under Wine: a COM port linked to a
pseudo-terminal, the console on a pseudo-terminal read as a screen."""

import os
import re
import time
import unittest

from wine_e2e import (BANNER, CTRL_C, ESC, PLAIN_LOGGER, Line, WineCase, exe_path, logger_ini,
                      parse_log, warm_up, windows_path)
from kit_e2e import wait_until  # noqa: E402
import instrument  # noqa: E402  (found through KIT_TOOLS, set up by the harness)

HELP = ["=================", "ESC -- Hard Exit.", "Q   -- Soft Exit (EOL symbol wailing).",
        "C   -- Break log-file.", "...data waiting."]


def held_open(folder, ext=".txt"):
    """True when a process holds a log file of the folder open."""
    folder = os.path.realpath(folder) + os.sep
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if target.startswith(folder) and target.endswith(ext):
                    return True
        except OSError:
            continue
    return False


def setUpModule():
    warm_up()


class PlainLoggerUnderWine(WineCase):

    def logger(self, **kw):
        kw.setdefault("autobreak", "N")  # no hourly file change in the middle of a test
        st = self.station(PLAIN_LOGGER)
        com, line = self.com_line()
        st.write_ini(logger_ini(PLAIN_LOGGER, com, **kw))
        prog = self.start(st)
        prog.wait_screen("...data waiting.")
        # The first log file is opened after the start-up purge.
        self.assertEqual(len(st.wait_log_files(1)), 1, "no log file at the start of logging")
        return st, prog, com, line

    def logged(self, st):
        out = []
        for name in st.log_files():
            out += parse_log(st.read(name))
        return out

    def test_start_up_lines_reports_lines_and_escape(self):
        st, prog, com, line = self.logger(eol_time=300)
        screen = prog.screen()
        folder = windows_path(st.dir) + "\\"
        self.assertEqual(screen[:17], [
            BANNER(PLAIN_LOGGER),
            "Path to work folder: " + folder,
            "Expect ini-file name: " + folder + PLAIN_LOGGER + ".ini",
            "Read: COM Name=" + com,
            "Read: BaudRate=9600; ByteSize=8; Parity=0; StopBits=0",
            "Read: EOL code=13; EOL time=300ms",
            "Read: BufferSize=4096byte",
            "Read: log files extension=.txt",
            "Read: autobreak code=N",
            "Read: LeftDelim='['; RightDelim=']'",
            "Read: DTR='1'; RTS='1'",
            "Configed: BaudRate=9600; ByteSize=8; Parity=0; StopBits=0",
            "TimeOuts: ReadInterv=0ms; ReadTotalMulti=0ms; ReadTotalConst=1000ms",
        ] + HELP[:4])
        self.assertEqual(screen[17], HELP[4])

        t1 = time.time()
        line.write(b"ab\rcd")
        time.sleep(0.8)  # longer than the end-of-line time: "ef" starts a line
        line.write(b"ef\rpart")
        prog.wait_screen("part")
        prog.keys(ESC)
        self.assertEqual(prog.wait_exit(), 0)
        lines = self.logged(st)
        self.assertEqual([d for _, d in lines], [b"ab\r", b"cd", b"ef\r", b"part"])
        stamp = lines[0][0]
        self.assertLess(instrument_distance(stamp, t1), 3000)
        self.assertGreaterEqual(lines[2][0] - lines[1][0], 500)
        # The console shows the stamped lines on one row: a CR returns to
        # column 1 and what follows overwrites the row; a line started by
        # silence goes on where the last one stopped.
        head = ["[%08d]" % stamp for stamp, _ in lines]
        row = head[1] + "cd" + head[2] + "ef"  # "ab" overwritten after its CR
        row = head[3] + "part" + row[len(head[3]) + 4:]
        self.assertEqual(prog.screen()[18:], [row])

    def test_keys_q_and_c(self):
        st, prog, com, line = self.logger(eol_time=10000)
        first = st.log_files()
        prog.keys(b"q")  # lower case does nothing
        line.write(b"L1")
        prog.wait_screen("L1")
        prog.keys(b"C")  # a new file at the end of this line
        time.sleep(1.5)
        self.assertEqual(st.log_files(), first, "C acted in the middle of a line")
        time.sleep(1.0)  # a new second: another name
        line.write(b"\r")
        files = st.wait_log_files(2)
        self.assertEqual(len(files), 2, "C at the line end made no new file")
        line.write(b"L2")
        prog.wait_screen("L2")
        prog.keys(b"Q")
        time.sleep(1.5)
        self.assertTrue(prog.running(), "Q ended the program in the middle of a line")
        line.write(b"\r")
        self.assertEqual(prog.wait_exit(), 0)
        self.assertEqual([d for _, d in parse_log(st.read(files[0]))], [b"L1\r"])
        self.assertEqual([d for _, d in parse_log(st.read(files[1]))], [b"L2\r"])

    def test_ctrl_c_ends_through_the_shut_down(self):
        # A buffer larger than the data: only the shut-down writes it.
        st, prog, com, line = self.logger(bufsize=1000000)
        line.write(b"one\rtwo")
        prog.wait_screen("two")
        self.assertEqual(st.read(st.log_files()[0]), b"")
        prog.keys(CTRL_C)
        self.assertEqual(prog.wait_exit(), 0)
        self.assertEqual([d for _, d in self.logged(st)], [b"one\r", b"two"])

    def test_existing_log_file_is_continued(self):
        st = self.station(PLAIN_LOGGER)
        com, line = self.com_line()
        now = time.time()
        old = {}
        for i in range(-1, 15):
            name = time.strftime("%Y%m%d_%H%M%S", time.localtime(now + i)) + ".txt"
            old[name] = b"[00000000]old\r"
            with open(os.path.join(st.dir, name), "wb") as f:
                f.write(old[name])
        st.write_ini(logger_ini(PLAIN_LOGGER, com, autobreak="N"))
        prog = self.start(st)
        prog.wait_screen("...data waiting.")
        # The help block comes before the start-up purge; the log file opens
        # after it. The files exist already, so wait until one is held open.
        self.assertTrue(wait_until(lambda: held_open(st.dir), 20), "no log file opened")
        line.write(b"new\r")
        prog.wait_screen("new")
        prog.keys(ESC)
        self.assertEqual(prog.wait_exit(), 0)
        self.assertEqual(st.log_files(), sorted(old))
        changed = [n for n in old if st.read(n) != old[n]]
        self.assertEqual(len(changed), 1, changed)
        self.assertEqual([d for _, d in parse_log(st.read(changed[0]))], [b"old\r", b"new\r"])

    def test_missing_port_ends_in_the_exit_frame(self):
        st = self.station(PLAIN_LOGGER)
        com = self.com_name()  # linked to nothing
        st.write_ini(logger_ini(PLAIN_LOGGER, com, autobreak="N"))
        prog = self.start(st)
        screen = prog.wait_screen("Press any key for Exit")
        self.assertRegex(screen, r"Read: DTR='1'; RTS='1'\nError: can not open Com\n"
                                 r"Reason: %s: .+ \(error \d+\); check the ini file's port name "
                                 r".*\nPress any key for Exit" % re.escape(com))
        time.sleep(0.5)
        self.assertTrue(prog.running(), "ended without a key")
        prog.keys(b"x")
        self.assertEqual(prog.wait_exit(), 0)
        self.assertEqual(st.log_files(), [])

    def test_missing_ini_file_stops_with_the_report(self):
        st = self.station(PLAIN_LOGGER)
        prog = self.start(st)
        # `wine X.exe` gives the program a console of its own, as a double
        # click does: the report waits for a key.
        text = prog.wait_screen("Press any key to close this window")
        self.assertRegex(text, r"An unhandled exception occurred at \$[0-9A-F]{8} :\n"
                               r"EInOutError : File not found\n  \$[0-9A-F]{8}")
        time.sleep(0.5)
        self.assertTrue(prog.running(), "the window closed without a key")
        prog.keys(b" ")
        self.assertEqual(prog.wait_exit(), 217)

    def test_full_disk_stops_with_the_disk_full_report(self):
        # The .exe (a few MB) lies on the small file system too: leave room for
        # it and some log, then flood.
        exe_size = os.path.getsize(exe_path(PLAIN_LOGGER))
        disk = self.small_disk(exe_size + 192 * 1024)
        st = self.station(PLAIN_LOGGER, disk)
        com, line = self.com_line()
        st.write_ini(logger_ini(PLAIN_LOGGER, com, autobreak="N", bufsize=16384))
        prog = self.start(st)
        prog.wait_screen("...data waiting.")
        self.assertEqual(len(st.wait_log_files(1)), 1, "no log file at the start of logging")
        data = instrument.flood_data(1024 * 1024, 64)
        line.write_in_background(data)
        prog.wait_screen(re.compile(r"An unhandled exception occurred at \$[0-9A-F]{8} :\n"
                                    r"EInOutError : Disk Full\n  \$[0-9A-F]{8}"), 60)
        prog.wait_screen("Press any key to close this window")
        prog.keys(b" ")
        self.assertEqual(prog.wait_exit(), 217)
        # What the disk took is the start of the data, framed as always (the
        # last block may stop inside a header).
        got = b"".join(d for _, d in self.logged(st))
        self.assertGreater(len(got), 64 * 1024)
        self.assertTrue(data.startswith(got[:-20]), "the log is not the start of the data")

    def test_vanished_port_neither_spins_nor_ends_and_comes_back(self):
        st, prog, com, line = self.logger(eol_time=300)
        line.write(b"before\r")
        prog.wait_screen("before")
        # The line that comes back later is made now: made after the close, it
        # could take the old pseudo-terminal's number, and the program could
        # open it before it is raw.
        line2 = self.line()
        # The adapter is unplugged: the COM name and the line go away. The name
        # goes first: a link left to the closed pseudo-terminal would name the
        # next one made on this machine under that number, another test's line.
        self.unlink(com)
        line.close()
        time.sleep(1.5)
        cpu0 = prog.cpu_seconds()
        time.sleep(3.0)
        spent = prog.cpu_seconds() - cpu0
        self.assertTrue(prog.running())
        self.assertLess(spent, 1.0, "the loop spins on a vanished port")
        # Plugged in again under the same name: the port is opened again.
        self.link(com, line2)
        time.sleep(2.5)
        line2.write(b"after\r")
        prog.wait_screen("after", 10)
        prog.keys(ESC)
        self.assertEqual(prog.wait_exit(), 0)
        self.assertEqual([d for _, d in self.logged(st)], [b"before\r", b"after\r"])

    def test_full_speed_nothing_lost(self):
        data = instrument.flood_data(512 * 1024, 64)
        st, prog, com, line = self.logger(eol_time=2000)
        line.write_in_background(data)
        line.join_writer(120)
        line.wait_drained(60)
        prog.keys(b"Q")
        self.assertEqual(prog.wait_exit(60), 0)
        got = b"".join(d for _, d in self.logged(st))
        self.assertEqual(len(got), len(data))
        self.assertTrue(got == data, "log differs from the data sent")


def instrument_distance(stamp, t):
    from kit_e2e import day_ms, ms_distance
    return ms_distance(stamp, day_ms(t))


if __name__ == "__main__":
    unittest.main()
