"""The generator (Pelmar20190524.exe) and the echo logger (Tarvik20191117.exe)
under Wine, as far as Wine lets them run. Both open a port for writing only
(the generator's output port, the echo port), and Wine's serial driver refuses
the set-up calls (GetCommState, SetCommState, PurgeComm, EscapeCommFunction:
error 5) on such a handle, so neither gets past its port set-up here: the tests
cover the start-up, the configuration echo, the configuration errors and the
exit frame. Their loops are covered by the platform-free unit tests and the
Linux end-to-end tests."""

import re
import time
import unittest

from wine_e2e import (BANNER, ECHO_LOGGER, GENERATOR, WineCase, logger_ini, warm_up,
                      windows_path)

# The reason after the open error of a COM name linked to nothing: the
# system's message and code, and what to do.
def missing_reason(com):
    return re.compile(r"\AReason: %s: .+ \(error \d+\); check the ini file's port name "
                      % re.escape(com))


def close_after_key(test, prog, status):
    """A failure in a console of the program's own (`wine X.exe` gives one, as
    a double click does) waits for a key under its report, then ends."""
    prog.wait_screen("Press any key to close this window")
    time.sleep(0.5)
    test.assertTrue(prog.running(), "the window closed without a key")
    prog.keys(b" ")
    test.assertEqual(prog.wait_exit(), status)


REPORT = r"An unhandled exception occurred at \$[0-9A-F]{8} :\n%s\n  \$[0-9A-F]{8}"


def setUpModule():
    warm_up()


class WritePortsUnderWine(WineCase):

    def exit_frame(self, prog, lines_before):
        """The screen ends in the given lines (str, or a compiled regex) and the
        exit frame; one key ends the program with status 0."""
        screen = prog.wait_screen("Press any key for Exit").split("\n")
        shown = screen[-len(lines_before) - 1:]
        self.assertEqual(len(shown), len(lines_before) + 1, screen)
        for line, want in zip(shown, lines_before + ["Press any key for Exit"]):
            if hasattr(want, "match"):
                self.assertRegex(line, want)
            else:
                self.assertEqual(line, want, screen)
        time.sleep(0.5)
        self.assertTrue(prog.running(), "ended without a key")
        prog.keys(b"k")
        self.assertEqual(prog.wait_exit(), 0)
        return screen

    def test_generator_start_up_and_refused_configuration(self):
        st = self.station(GENERATOR)
        com, _ = self.com_line()
        st.write_ini([com, "19200 8 2 0", ".log", "H", "<>"])
        prog = self.start(st)
        folder = windows_path(st.dir) + "\\"
        screen = self.exit_frame(prog, [
            BANNER(GENERATOR),
            "Path to work folder: " + folder,
            "Expect ini-file name: " + folder + GENERATOR + ".ini",
            "Read: COM Name=" + com,
            "Read: BaudRate=19200; ByteSize=8; Parity=2; StopBits=0",
            "Read: log files extension=.log",
            "Read: autobreak code=H",
            "Read: LeftDelim='<'; RightDelim='>'",
            "Error: can not config Com"])
        self.assertEqual(screen[0], BANNER(GENERATOR))
        self.assertEqual(st.log_files(".log"), [])

    def test_echo_logger_start_up_and_refused_echo_port(self):
        st = self.station(ECHO_LOGGER)
        com, _ = self.com_line()
        echo_com, _ = self.com_line()
        st.write_ini(logger_ini(ECHO_LOGGER, com, echo_com, eol_time=250, bufsize=2048))
        prog = self.start(st)
        folder = windows_path(st.dir) + "\\"
        screen = self.exit_frame(prog, [
            BANNER(ECHO_LOGGER),
            "Path to work folder: " + folder,
            "Expect ini-file name: " + folder + ECHO_LOGGER + ".ini",
            "Read: COM Name=" + com,
            "Read: COM_Out Name=" + echo_com,
            "Read: BaudRate=9600; ByteSize=8; Parity=0; StopBits=0",
            "Read: EOL code=13; EOL time=250ms",
            "Read: BufferSize=2048byte",
            "Read: log files extension=.txt",
            "Read: autobreak code=H",
            "Read: LeftDelim='['; RightDelim=']'",
            "Read: DTR='1'; RTS='1'",
            # The input port (read only) takes its settings; the echo port's
            # block shows what the program put in it, and its set is refused.
            "Configed: BaudRate=9600; ByteSize=8; Parity=0; StopBits=0",
            "Configed2: BaudRate=9600; ByteSize=8; Parity=0; StopBits=0",
            "Error: can not config Com2"])
        self.assertEqual(screen[0], BANNER(ECHO_LOGGER))
        self.assertEqual(st.log_files(), [])

    def test_missing_ports_end_in_the_exit_frame(self):
        cases = [
            (ECHO_LOGGER, lambda com, other: logger_ini(ECHO_LOGGER, other, com),
             "Error: can not open Com_Out"),
            (ECHO_LOGGER, lambda com, other: logger_ini(ECHO_LOGGER, com, other),
             "Error: can not open Com"),
            (GENERATOR, lambda com, other: [com, "9600 8 0 0", ".log", "H", "[]"],
             "Error: can not open Com"),
        ]
        for name, ini, error in cases:
            with self.subTest(program=name, error=error):
                st = self.station(name)
                missing = self.com_name()  # linked to nothing
                other, _ = self.com_line()
                st.write_ini(ini(missing, other))
                prog = self.start(st)
                screen = self.exit_frame(prog, [error, missing_reason(missing)])

    def test_configuration_failures_stop_with_report_form_a(self):
        for name in (GENERATOR, ECHO_LOGGER):
            with self.subTest(program=name):
                st = self.station(name)
                prog = self.start(st)  # no ini file
                prog.wait_screen(re.compile(REPORT % "EInOutError : File not found"))
                close_after_key(self, prog, 217)

                st.write_ini(["COM5", "9600 8 0 0x", ".log", "H", "[]"] if name == GENERATOR
                             else ["COM5", "COM6", "9600 8 0 0", "13 5OO"])
                prog = self.start(st)
                prog.wait_screen(re.compile(REPORT % "EInOutError : Invalid input"))
                close_after_key(self, prog, 217)


if __name__ == "__main__":
    unittest.main()
