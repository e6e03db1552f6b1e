"""The counter message generator end to end: keys typed on a pseudo-terminal
console, messages on a pseudo-terminal line, in its log files and on the
console."""

import os
import re
import signal
import time
import unittest

from kit_e2e import (CTRL_C, ESC, GENERATOR, HELP_END, PAGE_DOWN, KitCase, context_switches,
                     day_ms, lock_file, ms_distance, name_time, seconds_to_next_second,
                     strip_controls, wait_until)

F3 = b"\x1bOR"
F9 = b"\x1b[20~"
MESSAGE = re.compile(rb"\[(\d{8})\](\d{4,5})\r\n")


def generator_ini(port, baud="9600 8 0 0", ext=".txt", autobreak="N", delims="[]"):
    return [port, baud, ext, autobreak, delims]


def messages(data):
    """(stamp, counter) of each message; the data must be messages only."""
    found = MESSAGE.findall(data)
    if b"".join(b"[%s]%s\r\n" % m for m in found) != data:
        raise AssertionError("not a sequence of messages: %r" % data[:200])
    return [(int(s), int(c)) for s, c in found]


class Generator(KitCase):

    def generator(self, reader=True, cooked=False, **ini):
        st = self.station(GENERATOR)
        port = self.line(cooked)
        if reader:
            port.start_reader()
        st.write_ini(generator_ini(port.name, **ini))
        prog = self.start(st)
        prog.wait_for(HELP_END)
        st.wait_logging(prog)
        return st, prog, port

    def shown(self, prog):
        """The console after the help block."""
        return strip_controls(prog.output()).split(HELP_END, 1)[1]

    def logged(self, st):
        return b"".join(st.read(n) for n in st.log_files())

    def type_keys(self, prog, keys, count):
        """Type keys and wait until `count` messages are on the console."""
        prog.keys(keys)
        prog.wait_for(re.compile(rb"(?:\[\d{8}\]\d{4,5}\r\n){%d}" % count), timeout=10)

    def test_same_bytes_on_console_port_and_file(self):
        st, prog, port = self.generator()
        self.assertEqual(prog.text_lines()[-6:],
                         ["=================", "ESC -- Hard Exit.",
                          "Q   -- Soft Exit (EOL symbol wailing).", "B   -- Break log-file.",
                          "...data waiting.", ""])
        t0 = time.time()
        # "-" at 0 stays 0; q, c, B and + only send; F3 is 0 and then "=".
        self.type_keys(prog, b"-==qcB+", 7)
        self.type_keys(prog, F3, 9)
        prog.esc()
        self.assertEqual(prog.wait_exit(4), 0)
        shown = self.shown(prog)
        self.assertEqual([c for _, c in messages(shown)], [0, 1, 2, 2, 2, 2, 2, 2, 3, 3])
        for stamp, _ in messages(shown):
            self.assertLess(ms_distance(stamp, day_ms(t0)), 5000)
        self.assertEqual(port.wait_received(len(shown), 3), shown)
        self.assertEqual(self.logged(st), shown)
        self.assertTrue(all(len(m) == 16 for m in MESSAGE.finditer(shown) for m in [m.group(0)]))

    def test_seventeen_bytes_from_10000_and_the_wrap_at_32767(self):
        st, prog, port = self.generator()
        for _ in range(32):
            prog.keys(b"=" * 1024)
        # The 32768th "=" wraps to the negative range, which shows as 0.
        prog.wait_for(b"]32767\r\n", timeout=60)
        prog.wait_for(re.compile(rb"(?:\[\d{8}\]\d{4,5}\r\n){32768}"), timeout=30)
        prog.esc()
        self.assertEqual(prog.wait_exit(10), 0)
        shown = self.shown(prog)
        counters = [c for _, c in messages(shown)]
        self.assertEqual(counters, list(range(1, 32768)) + [0, 0])
        sizes = [len(m.group(0)) for m in MESSAGE.finditer(shown)]
        self.assertEqual(sizes.count(17), 32767 - 10000 + 1)
        self.assertEqual(sizes[9998:10000], [16, 17])  # 9999, then 10000
        self.assertEqual(port.wait_received(len(shown), 10), shown)
        self.assertEqual(self.logged(st), shown)

    def test_new_files_on_c_and_f9_and_page_down_ends(self):
        st, prog, port = self.generator()
        first = st.wait_log_files(1)
        self.assertEqual(len(first), 1)
        time.sleep(1.0 + seconds_to_next_second() + 0.05)
        # Two C within a second: the same name twice, the second continues the
        # file the first made.
        self.type_keys(prog, b"CC", 2)
        time.sleep(seconds_to_next_second() + 0.05)
        # F9: a message for its 0, then 67 acts as C.
        self.type_keys(prog, F9, 4)
        # Page Down: a message for its 0, then 81 acts as Q.
        prog.keys(PAGE_DOWN)
        self.assertEqual(prog.wait_exit(4), 0)
        files = st.log_files()
        self.assertEqual(len(files), 3, files)
        self.assertEqual(files[0], first[0])
        self.assertEqual(st.read(files[0]), b"", "a record before the first key")
        c_file = messages(st.read(files[1]))
        f9_file = messages(st.read(files[2]))
        self.assertEqual(len(c_file), 3)  # C, C, F9's 0
        self.assertEqual(len(f9_file), 3)  # F9's 67, Page Down's 0 and 81
        # Each change's own message is the first record of the file it made.
        for name, recs in ((files[1], c_file), (files[2], f9_file)):
            t = time.localtime(name_time(name))
            self.assertLess(ms_distance(recs[0][0], ((t.tm_hour * 60 + t.tm_min) * 60
                                                      + t.tm_sec) * 1000), 1000)
        shown = self.shown(prog)
        self.assertEqual(self.logged(st), shown)
        self.assertEqual(port.wait_received(len(shown), 3), shown)
        self.assertEqual([c for _, c in messages(shown)], [0] * 6)

    def test_last_message_reaches_the_line_when_its_reader_lags(self):
        # The far end reads only after the end: ESC's and Q's message must not
        # be cut off by the closing purge.
        for key in (ESC, b"Q"):
            with self.subTest(key=key):
                st, prog, port = self.generator(reader=False)
                for _ in range(6):
                    prog.keys(b"B" * 50)
                prog.wait_for(re.compile(rb"(?:\[\d{8}\]\d{4}\r\n){300}"), timeout=10)
                prog.keys(key)
                self.assertEqual(prog.wait_exit(4), 0)
                port.start_reader()
                shown = self.shown(prog)
                self.assertEqual(len(messages(shown)), 301)
                got = port.wait_received(len(shown), 3)
                self.assertEqual(len(got), len(shown), "messages lost on the line")
                self.assertEqual(got, shown)

    def test_escape_ends_in_time_when_the_far_end_never_reads(self):
        for key in (ESC, b"Q"):
            with self.subTest(key=key):
                st, prog, port = self.generator(reader=False)
                port.fill()
                t0 = time.monotonic()
                prog.keys(key)
                self.assertEqual(prog.wait_exit(6), 0)
                self.assertLess(time.monotonic() - t0, 4.0)
                # Shown and logged although the line did not take it.
                self.assertEqual(len(messages(self.logged(st))), 1)
                self.assertEqual(self.logged(st), self.shown(prog))

    def test_a_fresh_line_has_no_flow_control(self):
        # A cooked line (as a Linux device starts) and an XOFF from the far
        # end: the generator configures no flow control, so nothing stalls.
        st, prog, port = self.generator(cooked=True)
        port.write(b"\x13")
        time.sleep(0.2)
        self.type_keys(prog, b"=", 1)
        got = port.wait_received(16, 3)
        self.assertEqual(len(got), 16, "the message stalled on the line")
        prog.esc()
        self.assertEqual(prog.wait_exit(4), 0)
        self.assertEqual(port.wait_received(32, 3), self.shown(prog))

    def test_ctrl_z_and_ctrl_backslash_are_keys(self):
        st, prog, port = self.generator()
        self.type_keys(prog, b"\x1a", 1)
        self.type_keys(prog, b"\x1c", 2)
        time.sleep(0.2)
        self.assertTrue(prog.running())
        prog.esc()
        self.assertEqual(prog.wait_exit(4), 0)
        self.assertEqual(len(messages(self.logged(st))), 3)

    def test_every_ending_removes_the_lock_file(self):
        if not os.access("/run/lock", os.W_OK):
            self.skipTest("no writable /run/lock")
        endings = {
            "ESC": (lambda p: p.esc(), 0),
            "Ctrl+C": (lambda p: p.keys(CTRL_C), -signal.SIGINT),
            "SIGTERM": (lambda p: os.kill(p.pid, signal.SIGTERM), -signal.SIGTERM),
            "hang-up": (lambda p: p.hang_up(), -signal.SIGHUP),
        }
        for how, (end, status) in endings.items():
            with self.subTest(ending=how):
                st, prog, port = self.generator()
                lock = lock_file(port.name)
                self.assertTrue(os.path.exists(lock))
                end(prog)
                self.assertEqual(prog.wait_exit(4), status)
                self.assertFalse(os.path.exists(lock), "lock file left behind")

    def test_idle_generator_sleeps(self):
        st, prog, port = self.generator()
        time.sleep(0.3)
        before = context_switches(prog.pid)
        time.sleep(1.0)
        woke = context_switches(prog.pid) - before
        self.assertLess(woke, 50, "%d wake-ups in a second while idle" % woke)
        prog.esc()
        self.assertEqual(prog.wait_exit(4), 0)


if __name__ == "__main__":
    unittest.main()
