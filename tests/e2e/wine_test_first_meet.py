"""What a user meets first, on Windows (under Wine): the arguments (/? too),
the wait for a key after a failure in a console window of the program's own (a
double click; `wine X.exe` gives the same console), no such wait when started
from cmd, and the system's reason after a refused port."""

import os
import re
import time
import unittest

import kit_e2e
from wine_e2e import (COLS, ROWS, WINEPREFIX, WineCase, WineProgram, logger_ini, warm_up)

PLAIN_LOGGER = kit_e2e.PLAIN_LOGGER
RELAY = kit_e2e.RELAY
CLOSE = "Press any key to close this window"


def setUpModule():
    warm_up()


class WineCommand(WineProgram):
    """A command line under Wine (`wine ARGS...`) with a pseudo-terminal as
    its console."""

    def __init__(self, args, cwd):
        env = dict(os.environ, WINEDEBUG="-all", LANG="C.UTF-8", WINEPREFIX=WINEPREFIX,
                   WINEDLLOVERRIDES="winemenubuilder.exe=d")
        kit_e2e.ConsoleProcess.__init__(self, ["wine"] + args, cwd, ROWS, COLS, env=env)


class FirstMeetUnderWine(WineCase):

    def run_command(self, args, cwd):
        p = WineCommand(args, cwd)
        self._programs.append(p)
        return p

    def test_arguments_answer_without_opening_anything(self):
        st = self.station(PLAIN_LOGGER)
        com, line = self.com_line()
        st.write_ini(logger_ini(PLAIN_LOGGER, com))
        for args, status, needle in (
                (["/?"], 0, "Ini file it reads:  "),
                (["-h"], 0, "Keys while it runs:"),
                (["--version"], 0, "Tarvik20170104 (serial kit) "),
                (["COM3"], 2, "Tarvik20170104: takes no arguments"),
        ):
            with self.subTest(args=args):
                p = self.run_command([st.exe] + args, st.dir)
                self.assertEqual(p.wait_exit(), status)
                text = p.wait_screen(needle, 5)
                self.assertNotIn(CLOSE, text)
                self.assertNotIn("---Tarvik20170104//", text)
                if args == ["/?"]:
                    # The ini file as the start-up derives it from the .exe's path.
                    self.assertRegex(text, r"Ini file it reads:  [A-Z]:\\.*\\Tarvik20170104\.ini")
                    self.assertIn("/?", text)
        self.assertEqual(st.log_files(), [])
        self.assertEqual(line.received(), b"")

    def test_failure_waits_for_a_key_in_a_console_of_its_own(self):
        st = self.station(RELAY)  # no ini file: report form B, status 2
        p = self.run_command([st.exe], st.dir)
        text = p.wait_screen(CLOSE)
        self.assertRegex(text, r"Runtime error 2 at \$[0-9A-F]{8}\n(  \$[0-9A-F]{8}\n)+\n" + CLOSE)
        time.sleep(1.0)
        self.assertTrue(p.running(), "the window closed without a key")
        p.keys(b"x")
        self.assertEqual(p.wait_exit(), 2)

    def test_started_from_cmd_a_failure_ends_at_once(self):
        st = self.station(PLAIN_LOGGER)  # no ini file: report form A, status 217
        p = self.run_command(["cmd", "/c", os.path.basename(st.exe)], st.dir)
        self.assertEqual(p.wait_exit(), 217)
        text = p.wait_screen("EInOutError : File not found", 5)
        self.assertNotIn(CLOSE, text)

    def test_refused_name_tells_the_systems_reason(self):
        # A folder is no port: the system refuses it with its own code and text
        # (what each code adds is checked in the unit tests).
        st = self.station(PLAIN_LOGGER)
        st.write_ini(logger_ini(PLAIN_LOGGER, "C:\\windows"))
        p = self.run_command([st.exe], st.dir)
        text = p.wait_screen("Press any key for Exit")
        self.assertRegex(text, r"Error: can not open Com\nReason: C:\\windows: \S.* \(error \d+\)"
                               r".*\nPress any key for Exit")
        p.keys(b" ")
        self.assertEqual(p.wait_exit(), 0)

if __name__ == "__main__":
    unittest.main()
