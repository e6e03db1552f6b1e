"""Capture first: a terminal that is not read, or whose output is suspended,
holds back neither the capture nor the endings; no captured byte waits long
for the disk."""

import fcntl
import os
import select
import signal
import struct
import termios
import threading
import time
import unittest

import kit_e2e as k
import instrument

TIOCGPTN = 0x80045430  # the number of a pseudo-terminal master's slave


class StallableProgram(k.Program):
    """A program whose console terminal can stop being read, as an SSH session
    whose network stalls, and whose output can be suspended, as Scroll Lock
    does on a Linux virtual console."""

    def __init__(self, *args, **kw):
        self.reading = threading.Event()
        self.reading.set()
        self._slave = None
        super().__init__(*args, **kw)

    def _collect(self):
        while not self._stop:
            if not self.reading.is_set():
                if self.proc.poll() is not None:
                    break
                time.sleep(0.02)
                continue
            try:
                r, _, _ = select.select([self.master], [], [], 0.1)
            except (OSError, ValueError):
                break
            if not r:
                if self.proc.poll() is not None:
                    break
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                break
            if not data:
                break
            with self._cond:
                self._out += data
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def stall(self):
        self.reading.clear()

    def resume(self):
        self.reading.set()

    def suspend_output(self):
        """tcflow(TCOOFF) on the program's terminal: its writes are held."""
        n = struct.unpack("I", fcntl.ioctl(self.master, TIOCGPTN, b"\0" * 4))[0]
        self._slave = os.open("/dev/pts/%d" % n, os.O_RDWR | os.O_NOCTTY)
        termios.tcflow(self._slave, termios.TCOOFF)

    def kill(self):
        if self._slave is not None:
            os.close(self._slave)
            self._slave = None
        super().kill()


class PacedSender(threading.Thread):
    """Sends data into a line at `baud` (10 bits a byte) as a UART does: what
    the receiving side has no room for is dropped, as an overrun, and counted.
    `taken` holds what went into the line, in order."""

    def __init__(self, line, data, baud=115200, tick=0.01):
        super().__init__(daemon=True)
        self.line, self.data, self.baud, self.tick = line, data, baud, tick
        self.taken = bytearray()
        self.dropped = 0

    def run(self):
        start = time.monotonic()
        sent = 0
        while sent < len(self.data):
            due = min(len(self.data), int((time.monotonic() - start) * self.baud / 10))
            chunk = self.data[sent:due]
            if chunk:
                try:
                    n = os.write(self.line.master, chunk)
                except BlockingIOError:
                    n = 0
                self.taken += chunk[:n]
                self.dropped += len(chunk) - n
                sent = due
            time.sleep(self.tick)


class CaptureFirst(k.KitCase):

    def start_stallable(self, name, ini_lines):
        st = self.station(name)
        st.write_ini(ini_lines)
        prog = StallableProgram(st.exe, st.dir)
        self._programs.append(prog)
        return st, prog

    def logger(self, name=k.PLAIN_LOGGER, **ini):
        ini.setdefault("autobreak", "N")
        src = self.line()
        echo = self.line() if name == k.ECHO_LOGGER else None
        if echo is not None:
            echo.start_reader()
        st, prog = self.start_stallable(
            name, k.logger_ini(name, src.name, echo.name if echo else None, **ini))
        prog.wait_for(k.HELP_END)
        st.wait_logging(prog)
        return st, prog, src, echo

    def assert_terminal_restored(self, prog):
        lflag = termios.tcgetattr(prog.master)[3]
        self.assertTrue(lflag & termios.ICANON and lflag & termios.ECHO,
                        "terminal left in raw mode")

    def test_a_terminal_nobody_reads_loses_nothing_and_is_repainted(self):
        st, prog, src, _ = self.logger(eol_time=500)
        prog.stall()
        sender = PacedSender(src, instrument.flood_data(115200, 64))
        sender.start()
        sender.join(30)
        self.assertFalse(sender.is_alive())
        self.assertEqual(sender.dropped, 0, "the line dropped bytes the logger did not take")
        # The terminal is read again: it shows the window as it stands.
        mark = len(prog.output())
        prog.resume()
        prog.wait_for(bytes(sender.taken[-64:-1]), timeout=5, start=mark)
        # Stalled once more: ESC still ends the logger at once, with the
        # terminal given back.
        prog.stall()
        more = PacedSender(src, instrument.flood_data(11520, 64))
        more.start()
        more.join(10)
        src.wait_drained(5, quiet=0.1)
        t0 = time.monotonic()
        prog.esc()
        self.assertEqual(prog.wait_exit(5), 0)
        # The budget: the read in progress on the silent line (at most its
        # one-second time-out, after which the loop sees the key), the lane's
        # last second for the stalled terminal, and room for a
        # loaded machine or a sanitizer build (a second). A program that waited for the
        # terminal would take until the 5 s above.
        self.assertLess(time.monotonic() - t0, 3.5, "ESC waited for the terminal")
        self.assert_terminal_restored(prog)
        self.assertTrue(k.logged_data(st) == bytes(sender.taken) + bytes(more.taken),
                        "the log differs from what the line carried")

    def test_signals_end_the_loggers_while_the_output_is_suspended(self):
        for name in (k.PLAIN_LOGGER, k.ECHO_LOGGER):
            for sig in (signal.SIGTERM, signal.SIGHUP):
                with self.subTest(program=name, signal=sig):
                    st, prog, src, echo = self.logger(name)
                    prog.suspend_output()
                    prog.stall()
                    data = instrument.flood_data(64 * 1024, 64)
                    src.write(data)
                    src.wait_drained(10, quiet=0.1)
                    t0 = time.monotonic()
                    os.kill(prog.pid, sig)
                    self.assertEqual(prog.wait_exit(5), 0)
                    self.assertLess(time.monotonic() - t0, 2.5, "the ending waited for the terminal")
                    self.assert_terminal_restored(prog)
                    self.assertTrue(k.logged_data(st) == data, "log incomplete")
                    prog.kill()

    def end_by_signal(self, prog, sig):
        """The signal ends the program within the bound, the terminal given back."""
        t0 = time.monotonic()
        os.kill(prog.pid, sig)
        prog.wait_exit(5)
        self.assertLess(time.monotonic() - t0, 2.5, "the ending waited for the terminal")
        self.assert_terminal_restored(prog)
        prog.kill()

    def test_signals_end_the_generator_and_the_relay_while_the_output_is_suspended(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(program=k.GENERATOR, signal=sig):
                port = self.line()
                port.start_reader()
                st, prog = self.start_stallable(
                    k.GENERATOR, [port.name, "9600 8 0 0", ".txt", "N", "[]"])
                prog.wait_for(k.HELP_END)
                st.wait_logging(prog)
                prog.suspend_output()
                prog.stall()
                prog.keys(b"=" * 2000)
                time.sleep(0.5)
                self.end_by_signal(prog, sig)
            with self.subTest(program=k.RELAY, signal=sig):
                cc = self.line()
                out = self.line()
                cc.start_reader()
                out.start_reader()
                st, prog = self.start_stallable(
                    k.RELAY, [cc.name, "S", "0000", out.name, "9600 8 0 0", "11"])
                prog.wait_for(b"ESC -- Exit.\r\n=================\r\n", timeout=10)
                prog.suspend_output()
                prog.stall()
                # The relay waits for its console: what it cannot pass on
                # stays in the line.
                cc.write_in_background(instrument.flood_data(32 * 1024, 64))
                time.sleep(0.5)
                self.end_by_signal(prog, sig)

    def test_a_key_typed_during_the_shut_down_keeps_the_echo_backlog(self):
        st, prog, src, echo = self.logger(k.ECHO_LOGGER)
        echo.hold()
        data = instrument.flood_data(192000, 64)
        src.write(data)
        src.wait_drained(10, quiet=0.2)
        t0 = time.monotonic()
        os.kill(prog.pid, signal.SIGTERM)
        time.sleep(0.15)
        prog.keys(b"x")
        time.sleep(max(0.0, 0.3 - (time.monotonic() - t0)))
        echo.release()
        self.assertEqual(prog.wait_exit(5), 0)
        got = echo.wait_received(len(data), 5)
        self.assertEqual(len(got), len(data), "the key cut the echo backlog's hand-over short")
        self.assertTrue(got == data)
        self.assertTrue(k.logged_data(st) == data)

    def test_esc_during_the_shut_down_ends_the_echo_backlogs_hand_over(self):
        st, prog, src, echo = self.logger(k.ECHO_LOGGER)
        echo.hold()
        data = instrument.flood_data(192000, 64)
        src.write(data)
        src.wait_drained(10, quiet=0.2)
        os.kill(prog.pid, signal.SIGTERM)
        time.sleep(0.15)
        t0 = time.monotonic()
        prog.keys(k.ESC)
        self.assertEqual(prog.wait_exit(5), 0)
        took = time.monotonic() - t0
        echo.release()
        self.assertTrue(k.logged_data(st) == data)
        self.assertLess(took, 0.7, "ESC did not end the hand-over (%.2f s)" % took)

    def test_no_captured_byte_waits_long_for_the_disk(self):
        # A 30-byte line every 300 ms for 10 s: the log on disk never lags the
        # sent bytes by much more than a second.
        st, prog, src, _ = self.logger(bufsize=100000, eol_time=100)
        name = st.log_files()[0]
        path = os.path.join(st.dir, name)
        sent = []  # (time, bytes sent so far)
        total = 0
        worst = 0.0
        start = time.monotonic()
        i = 0
        while time.monotonic() - start < 10:
            line = (b"%05d " % i) + b"x" * 23 + b"\r"
            src.write(line)
            total += len(line)
            sent.append((time.monotonic(), total))
            i += 1
            next_at = start + 0.3 * i
            while time.monotonic() < next_at:
                # Data bytes on disk, and the oldest sent byte not among them.
                on_disk = len(k.logged_data(st)) if os.path.exists(path) else 0
                now = time.monotonic()
                waiting = [t for t, n in sent if n > on_disk]
                if waiting:
                    worst = max(worst, now - waiting[0])
                time.sleep(0.02)
        prog.esc()
        self.assertEqual(prog.wait_exit(5), 0)
        self.assertLess(worst, 1.5, "a byte waited %.2f s for the disk" % worst)


if __name__ == "__main__":
    unittest.main()
