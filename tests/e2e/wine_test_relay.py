"""The counter initializer and relay (Dorvel20161004.exe) under Wine: the
counter port and the relay port are COM names linked to pseudo-terminals (the
relay port in the device form \\\\.\\COMn), the console a pseudo-terminal read as
a screen."""

import re
import unittest

from wine_e2e import BANNER, ESC, RELAY, WineCase, warm_up


def setUpModule():
    warm_up()


class RelayUnderWine(WineCase):

    def relay(self, init="S1", value="0042", lines="11"):
        st = self.station(RELAY)
        counter_com, counter = self.com_line()
        relay_com, relay = self.com_line(12)  # \\.\COM12
        st.write_ini([counter_com, init, value, relay_com, "9600 8 0 0", lines])
        counter.start_reader(precise=True)
        relay.start_reader()
        prog = self.start(st)
        return st, prog, counter_com, relay_com, counter, relay

    def test_init_texts_relay_and_escape(self):
        st, prog, counter_com, relay_com, counter, relay = self.relay()
        screen = prog.wait_screen("Configed Relay: BaudRate=")
        self.assertIn(BANNER(RELAY), screen)
        self.assertIn("Configed CC: BaudRate=4800; ByteSize=8; Parity=0; StopBits=0", screen)
        prog.wait_screen("TimeOuts: ReadInterv=0ms; ReadTotalMulti=0ms; ReadTotalConst=1000ms")
        # The help comes after the report lines: wait for it, not for them
        # (Wine's console host draws slowly on a loaded machine).
        screen = prog.wait_screen("ESC -- Exit.")
        self.assertIn("Configed Relay: BaudRate=9600; ByteSize=8; Parity=0; StopBits=0", screen)

        # The init string and the init value go out byte by byte with their
        # pauses, and then the start command "T".
        # Each byte's window (Line.byte_windows) excuses a reader that ran late.
        sent = counter.wait_received(7, 15)
        self.assertEqual(sent, b"S10042T")
        windows = counter.byte_windows()
        gaps = [l2 - e1 for (e1, _, _), (_, l2, _) in zip(windows, windows[1:])]
        self.assertGreaterEqual(windows[6][1] - windows[0][0], 0.25,
                                "no pauses between the init bytes")
        self.assertGreaterEqual(sum(1 for g in gaps if g >= 0.03), 4, gaps)
        prog.wait_screen("0042")

        # What the counter sends goes to the relay port and to the screen.
        counter.write(b"C=000123\r\n")
        self.assertEqual(relay.wait_received(10, 10), b"C=000123\r\n")
        prog.wait_screen("C=000123")
        prog.keys(ESC)
        self.assertEqual(prog.wait_exit(), 0)

    def test_missing_counter_port_ends_in_the_exit_frame(self):
        st = self.station(RELAY)
        counter_com = self.com_name()  # linked to nothing
        relay_com, relay = self.com_line()
        st.write_ini([counter_com, "S", "0", relay_com, "9600 8 0 0", "11"])
        prog = self.start(st)
        screen = prog.wait_screen("Press any key for Exit")
        self.assertRegex(screen, r"Error: can not open CC Com\n"
                                 r"Reason: %s: .+ \(error \d+\); check the ini file's port name "
                                 r".*\nPress any key for Exit" % re.escape(counter_com))
        prog.keys(b" ")
        self.assertEqual(prog.wait_exit(), 0)

    def test_configuration_failures_stop_with_report_form_b(self):
        st = self.station(RELAY)
        prog = self.start(st)  # no ini file
        prog.wait_screen(re.compile(r"Runtime error 2 at \$[0-9A-F]{8}\n  \$"))
        # A console of its own (`wine X.exe`, as a double click): a key closes it.
        prog.wait_screen("Press any key to close this window")
        prog.keys(b" ")
        self.assertEqual(prog.wait_exit(), 2)

        st.write_ini(["COM5", "S", "0", "COM6", "9600; 8 0 0", "11"])
        prog = self.start(st)
        prog.wait_screen(re.compile(r"Runtime error 106 at \$[0-9A-F]{8}"))
        prog.wait_screen("Press any key to close this window")
        prog.keys(b" ")
        self.assertEqual(prog.wait_exit(), 106)


if __name__ == "__main__":
    unittest.main()
