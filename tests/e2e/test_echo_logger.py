"""The echo logger edition end to end: everything the plain edition does, plus
the forward of every byte to the echo line and the writer's failure ending."""

import time
import unittest

import kit_e2e as k
import instrument


class EchoLoggerTest(k.LoggerCases, k.KitCase):
    C_LINE = "C   -- New log-file."
    PROGRAM = k.ECHO_LOGGER

    def test_forwards_every_byte_value_unchanged(self):
        # Line-control characters other than 0 and 1 leave the input port's
        # flow control off, so XON and XOFF are data like any other byte.
        data = bytes(range(256)) * 3
        st, prog, src, echo = self.logger(lines="--")
        src.write(data)
        fwd = echo.wait_received(len(data), 5)
        self.assertEqual(fwd, data)
        self.finish(prog, k.ESC)
        self.assertEqual(k.logged_data(st), data)

    def test_stalled_echo_port_never_stalls_the_log(self):
        # Nobody reads the echo line: it takes a few KB and then holds back.
        st = self.station(self.PROGRAM)
        src, echo = self.line(), self.line()
        st.write_ini(k.logger_ini(self.PROGRAM, src.name, echo.name, autobreak="N"))
        prog = self.start(st)
        prog.wait_for(k.HELP_END)
        st.wait_logging(prog)
        data = instrument.flood_data(512 * 1024, 64)
        src.write_in_background(data)
        src.join_writer(20)
        src.wait_drained(10)
        self.finish(prog, k.ESC, timeout=5)
        self.assertTrue(k.logged_data(st) == data, "log differs from the data sent")

    def test_echo_pause_neither_splits_lines_nor_loses_bytes(self):
        # The device on the echo line sends XOFF between two parts of a line
        # sent 300 ms apart: the line stays whole, stamped by its first byte,
        # and everything sent during the pause reaches the echo line after XON.
        st, prog, src, echo = self.logger(eol_time=500)
        t0 = time.time()
        src.write(b"T=23.5 ")
        self.assertEqual(echo.wait_received(7, 5), b"T=23.5 ")
        echo.hold()
        time.sleep(max(0.0, t0 + 0.3 - time.time()))
        src.write(b"P=1013\r")
        prog.wait_for(b"P=1013\r")
        more = b"".join(b"line %03d\r" % i for i in range(40))
        src.write(more)
        prog.wait_for(b"line 039\r")
        time.sleep(0.2)
        self.assertEqual(echo.received(), b"T=23.5 ", "bytes passed the XOFF")
        echo.release()
        sent = b"T=23.5 P=1013\r" + more
        self.assertEqual(echo.wait_received(len(sent), 5), sent)
        self.finish(prog, k.ESC)
        lines = k.logged_lines(st)
        self.assertEqual(lines[0][1], b"T=23.5 P=1013\r")
        self.assertLess(k.ms_distance(lines[0][0], k.day_ms(t0)), 250)
        self.assertEqual(b"".join(d for _, d in lines), sent)

    def test_soft_exit_forwards_only_what_is_logged(self):
        st, prog, src, echo = self.logger(eol_time=10000)
        src.write(b"abc")
        prog.wait_for(b"abc")
        prog.keys(b"Q")
        time.sleep(1.3)  # the loop takes the key within one read time-out
        src.write(b"def\rghi\rjkl")
        self.assertEqual(prog.wait_exit(3.0), 0)
        self.assertEqual([d for _, d in k.logged_lines(st)], [b"abcdef\r"])
        # Everything up to the end-of-line byte reaches the echo line (the
        # closing purge lets forwarded bytes leave first), nothing after it.
        self.assertEqual(echo.wait_received(len(b"abcdef\rg"), 1.0), b"abcdef\r")

    def test_failed_last_write_is_told(self):
        # A buffer larger than what the disk holds: only the final write at
        # ESC meets the full disk, and the session is not reported a success.
        root, preexec = k.full_disk(self)
        st, prog, src, _ = self.logger(root=root, preexec=preexec, bufsize=1000000)
        data = instrument.flood_data(200 * 1024, 64)
        src.write(data)
        # A flood is shown as frames of the window: its last line stands in a
        # row of the last frame, without its end-of-line byte.
        prog.wait_for(data[-64:-1], timeout=20)
        prog.esc()
        self.assertEqual(prog.wait_exit(10), 1)
        text = k.strip_controls(prog.output())
        self.assertRegex(text[-100:], rb"GetOverlappedResult Error=\d+\r\n\Z")

    def test_full_disk_ends_with_the_writer_error(self):
        root, preexec = k.full_disk(self)
        st, prog, src, _ = self.logger(root=root, preexec=preexec)
        src.write_in_background(instrument.flood_data(1 << 20, 64))
        self.assertEqual(prog.wait_exit(30), 1)
        text = k.strip_controls(prog.output())
        self.assertRegex(text[-200:], rb"(GetOverlappedResult|WriteFile) Error=\d+\r\n\Z")


if __name__ == "__main__":
    unittest.main()
