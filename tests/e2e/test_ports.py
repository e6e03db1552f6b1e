"""Port set-up of the four programs, end to end: pseudo-terminal pairs stand in
for the serial lines (the test holds the far ends) and a pseudo-terminal is the
console. Checks the report lines, the open and config errors with their exit
frame, and that a second program cannot take a port that is in use."""

import os
import unittest

import kit_e2e as k

TIMEOUTS = b"TimeOuts: ReadInterv=0ms; ReadTotalMulti=0ms; ReadTotalConst=1000ms"
PRESS = b"Press any key for Exit"


def plain_ini(port, settings="9600 8 0 0", zzz="10"):
    return [port, settings, "13 500", "4096", ".txt", "H", "[]", zzz]


def echo_ini(port, echo, settings="9600 8 0 0", zzz="10"):
    return [port, echo, settings, "13 500", "4096", ".txt", "H", "[]", zzz]


class PortSetup(k.KitCase):

    def start(self, program, ini):
        """One program in a station folder of its own, on a console of 60 x 160."""
        st = self.station(program)
        st.write_ini(ini)
        return super().start(st, rows=60, cols=160)

    @staticmethod
    def lines(run):
        return k.strip_controls(run.output()).split(b"\r\n")

    def assert_in_order(self, run, expected):
        lines = self.lines(run)
        at = -1
        for want in expected:
            self.assertIn(want, lines[at + 1:], run.output().decode(errors="replace"))
            at = lines.index(want, at + 1)

    def assert_ends_in_exit_frame(self, run, error):
        run.wait_for(PRESS)
        self.assert_in_order(run, [error, PRESS])
        self.assertNotIn(b"Configed", run.output().split(error)[1])
        run.keys(b"x")
        self.assertEqual(run.wait_exit(5), 0)

    def end_with_esc(self, run):
        run.esc()
        self.assertEqual(run.wait_exit(5), 0)

    def test_plain_logger_reports_what_the_port_took(self):
        cases = [
            ("9600 8 0 0", b"Configed: BaudRate=9600; ByteSize=8; Parity=0; StopBits=0"),
            ("12345 8 0 2", b"Configed: BaudRate=12345; ByteSize=8; Parity=0; StopBits=2"),
        ]
        for settings, report in cases:
            with self.subTest(settings=settings):
                port = self.line()
                run = self.start("Tarvik20170104", plain_ini(port.name, settings))
                run.wait_for(b"...data waiting.")
                self.assert_in_order(run, [report, TIMEOUTS, b"================="])
                self.end_with_esc(run)

    def test_refused_settings_end_in_the_exit_frame(self):
        # A pseudo-terminal takes neither parity nor 7 data bits.
        for settings in ("9600 8 2 0", "9600 7 0 0", "0 8 0 0"):
            with self.subTest(settings=settings):
                port = self.line()
                run = self.start("Tarvik20170104", plain_ini(port.name, settings))
                self.assert_ends_in_exit_frame(run, b"Error: can not config Com")

    def test_missing_port_ends_in_the_exit_frame(self):
        run = self.start("Tarvik20170104", plain_ini("/dev/kit-no-such-port"))
        self.assert_ends_in_exit_frame(run, b"Error: can not open Com")

    def test_echo_edition(self):
        port, echo = self.line(), self.line()
        run = self.start("Tarvik20191117", echo_ini(port.name, echo.name, "19200 8 0 0"))
        run.wait_for(b"...data waiting.")
        self.assert_in_order(run, [
            b"Configed: BaudRate=19200; ByteSize=8; Parity=0; StopBits=0",
            b"Configed2: BaudRate=19200; ByteSize=8; Parity=0; StopBits=0",
            TIMEOUTS,
        ])
        self.end_with_esc(run)

    def test_echo_edition_reports_what_a_refused_call_left(self):
        # The first, untested call is refused (a pseudo-terminal has no parity):
        # the report shows what the port holds, and the tested call then reports
        # the refusal instead of logging on settings that were not configured.
        port, echo = self.line(), self.line()
        run = self.start("Tarvik20191117", echo_ini(port.name, echo.name, "9600 8 2 0"))
        self.assert_ends_in_exit_frame(run, b"Error: can not config Com")
        self.assertIn(b"Configed: BaudRate=9600; ByteSize=8; Parity=0; StopBits=0", run.output())
        self.assertNotIn(b"Configed2", run.output())

    def test_echo_edition_missing_echo_port(self):
        port = self.line()
        run = self.start("Tarvik20191117", echo_ini(port.name, "/dev/kit-no-such-port"))
        self.assert_ends_in_exit_frame(run, b"Error: can not open Com_Out")
        self.assertNotIn(b"Configed", run.output())

    def test_generator(self):
        port = self.line()
        run = self.start("Pelmar20190524", [port.name, "115200 8 0 0", ".txt", "H", "[]"])
        run.wait_for(b"...data waiting.")
        self.assert_in_order(run, [
            b"Configed: BaudRate=115200; ByteSize=8; Parity=0; StopBits=0", TIMEOUTS])
        self.end_with_esc(run)

    def test_relay(self):
        cc, relay = self.line(), self.line()
        run = self.start("Dorvel20161004",
                         [cc.name, "S", "1", relay.name, "19200 8 0 2", "11"])
        run.wait_for(TIMEOUTS)
        self.assert_in_order(run, [
            b"Configed CC: BaudRate=4800; ByteSize=8; Parity=0; StopBits=0",
            b"Configed Relay: BaudRate=19200; ByteSize=8; Parity=0; StopBits=2",
            TIMEOUTS])
        self.assertEqual(run.output().count(b"TimeOuts:"), 1)
        self.end_with_esc(run)

    def test_relay_errors(self):
        cc, relay = self.line(), self.line()
        cases = [
            ([ "/dev/kit-no-such-port", "S", "1", relay.name, "9600 8 0 0", "11"],
             b"Error: can not open CC Com"),
            ([cc.name, "S", "1", "/dev/kit-no-such-port", "9600 8 0 0", "11"],
             b"Error: can not open Com"),
            ([cc.name, "S", "1", relay.name, "9600 8 1 0", "11"], b"Error: can not config Com"),
        ]
        for ini, error in cases:
            with self.subTest(error=error):
                run = self.start("Dorvel20161004", ini)
                self.assert_ends_in_exit_frame(run, error)

    def test_port_in_use_is_refused_to_a_second_program(self):
        port = self.line()
        first = self.start("Tarvik20170104", plain_ini(port.name))
        first.wait_for(b"...data waiting.")
        link = port.link(os.path.join(first.cwd, "ttyKIT"))
        for name in (port.name, link):
            with self.subTest(name=name):
                second = self.start("Pelmar20190524", [name, "9600 8 0 0", ".txt", "H", "[]"])
                self.assert_ends_in_exit_frame(second, b"Error: can not open Com")
        self.end_with_esc(first)
        # Released at the normal end: the port opens again.
        again = self.start("Pelmar20190524", [port.name, "9600 8 0 0", ".txt", "H", "[]"])
        again.wait_for(b"...data waiting.")
        self.end_with_esc(again)


if __name__ == "__main__":
    unittest.main()
