"""The counter initializer and relay end to end: a pseudo-terminal line for the
counter device, one for the relay port, a pseudo-terminal console."""

import os
import threading
import time
import unittest

from kit_e2e import ESC, PAGE_DOWN, RELAY, KitCase, strip_controls

HELP = b"=================\r\nESC -- Exit.\r\n=================\r\n"


def relay_ini(counter, relay, init_string="S", init_value="0000", baud="9600 8 0 0", lines="11"):
    return [counter, init_string, init_value, relay, baud, lines]


class Relay(KitCase):

    def relay(self, counter=None, precise=False, **ini):
        """A relay station on fresh lines, started and past its help block.
        Returns (station, program, counter line, relay line); both readers run
        (the counter line's a precise one when asked)."""
        st = self.station(RELAY)
        cc = self.line()
        out = self.line()
        cc.start_reader(precise)
        out.start_reader()
        st.write_ini(relay_ini(counter or cc.name, out.name, **ini))
        prog = self.start(st)
        prog.wait_for(HELP)
        return st, prog, cc, out

    def started(self, prog, cc, init=b"S0000"):
        """Wait for the start command on the counter line."""
        got = cc.wait_received(len(init) + 1, 30)
        self.assertEqual(got, init + b"T")

    def test_init_timing_and_the_start_command_alone(self):
        st, prog, cc, out = self.relay(init_string="S1", init_value="0042", precise=True)
        # When the help block reached the console: its last byte came no
        # earlier than help_earliest.
        help_earliest, help_latest = prog.arrival(prog.wait_for(HELP) - 1)
        self.started(prog, cc, b"S10042")
        # Each byte's window: written after `earliest` and by `latest`. A
        # reader that ran late widens the windows by its lateness, so only
        # what the relay did can make a gap too short or too long.
        windows = cc.byte_windows()
        self.assertEqual(bytes(b for _, _, b in windows), b"S10042T")
        first_earliest, first_latest, _ = windows[0]
        # 300 ms before the first byte, counted from the help block.
        self.assertGreaterEqual(first_latest - help_earliest, 0.15)
        self.assertLess(first_earliest - help_latest, 2.0)
        # 50 ms after every byte of both texts, the last one included.
        for (e1, l1, b1), (e2, l2, b2) in zip(windows, windows[1:]):
            self.assertGreaterEqual(l2 - e1, 0.045, "%r then %r" % (chr(b1), chr(b2)))
            self.assertLess(e2 - l1, 1.0)
        time.sleep(0.5)
        self.assertEqual(cc.received(), b"S10042T", "more than T after the texts")
        # The texts are echoed, each ending its line; T is not.
        shown = strip_controls(prog.output()).split(HELP, 1)[1]
        self.assertEqual(shown, b"S1\r\n0042\r\n")
        prog.esc()
        self.assertEqual(prog.wait_exit(4), 0)

    def test_empty_texts_send_only_the_start_command(self):
        st, prog, cc, out = self.relay(init_string="", init_value="")
        self.started(prog, cc, b"")
        prog.wait_for(HELP + b"\r\n\r\n")
        time.sleep(0.3)
        self.assertEqual(strip_controls(prog.output()).split(HELP, 1)[1], b"\r\n\r\n")
        prog.keys(b"Q")
        self.assertEqual(prog.wait_exit(4), 0)

    def test_bytes_relayed_in_order_all_values_but_xon_xoff(self):
        st, prog, cc, out = self.relay(init_string="ABCDEFGHIJ")
        # Sent while the device is being initialised: relayed first.
        cc.write(b"early")
        self.started(prog, cc, b"ABCDEFGHIJ0000")
        every = bytes(range(256))
        cc.write(every)
        # The counter port runs with XON/XOFF output flow control: the line
        # takes 0x11 and 0x13.
        expected = b"early" + every.replace(b"\x11", b"").replace(b"\x13", b"")
        self.assertEqual(out.wait_received(len(expected), 5), expected)
        prog.keys(PAGE_DOWN)  # 0, then 81: ends as Q
        self.assertEqual(prog.wait_exit(4), 0)
        self.assertEqual(out.received(), expected)

    def test_keys_end_the_loop_also_while_a_read_waits(self):
        cases = [
            ("ESC", [ESC]),
            ("Q", [b"Q"]),
            # ESC, then another key within the same 1 s read: still ESC.
            ("ESC then x", [ESC, b"x"]),
            ("ESC then Q", [ESC, b"Q"]),
        ]
        for name, keys in cases:
            with self.subTest(keys=name):
                st, prog, cc, out = self.relay()
                self.started(prog, cc)
                time.sleep(0.3)
                prog.keys(b"q")  # lower case does nothing
                time.sleep(1.2)
                self.assertTrue(prog.running(), "q ended the loop")
                t0 = time.monotonic()
                for i, key in enumerate(keys):
                    if i:
                        time.sleep(0.25)
                    prog.keys(key)
                self.assertEqual(prog.wait_exit(5), 0)
                self.assertLess(time.monotonic() - t0, 3.5)

    def test_ends_in_time_when_the_far_end_holds_back(self):
        def xoff(line):
            line.write(b"\x13")  # the relay port runs with XON/XOFF (line control 11)

        def never_reads(line):
            line._stop = True  # the reader stops reading
            line._reader.join(2)
            line.fill()

        cases = [("XOFF", xoff, ESC), ("a reader that never reads", never_reads, b"Q")]
        for how, hold, key in cases:
            with self.subTest(far_end=how, key=key):
                st, prog, cc, out = self.relay()
                self.started(prog, cc)
                hold(out)
                stop = threading.Event()

                def device():
                    while not stop.is_set():
                        try:
                            cc.write(b"0123456789" * 10, timeout=1)
                        except AssertionError:
                            pass
                        time.sleep(0.02)

                sender = threading.Thread(target=device, daemon=True)
                sender.start()
                try:
                    time.sleep(1.5)
                    t0 = time.monotonic()
                    prog.keys(key)
                    self.assertEqual(prog.wait_exit(8), 0)
                    self.assertLess(time.monotonic() - t0, 5.0)
                finally:
                    stop.set()
                    sender.join(3)

    def test_vanished_counter_port_comes_back(self):
        # The counter port is named by a link, as /dev/serial/by-id names an
        # adapter; unplugging it removes its line, plugging it in again makes
        # a new one under the same name.
        st = self.station(RELAY)
        link = os.path.join(st.dir, "ttyCOUNTER")
        first = self.line()
        first.link(link)
        out = self.line()
        out.start_reader()
        first.start_reader()
        st.write_ini(relay_ini(link, out.name))
        prog = self.start(st)
        prog.wait_for(HELP)
        self.assertEqual(first.wait_received(6, 10), b"S0000T")
        first.write(b"one")
        self.assertEqual(out.wait_received(3, 5), b"one")
        shown = prog.wait_for(b"one")

        # Unplugged: the link goes with the line, before its pseudo-terminal
        # number can go to anyone else's line.
        first.close()
        self.assertFalse(os.path.lexists(link))
        time.sleep(1.5)
        self.assertTrue(prog.running())
        prog.keys(b"x")  # keys are still served
        time.sleep(0.5)

        second = self.line()
        second.start_reader()
        second.link(link)
        second.write(b"two")
        self.assertEqual(out.wait_received(6, 5), b"onetwo")
        # Nothing is printed into the data, and nothing is sent to the device.
        time.sleep(0.3)
        self.assertEqual(strip_controls(prog.output()[shown:]), b"two")
        self.assertEqual(second.received(), b"")
        prog.esc()
        self.assertEqual(prog.wait_exit(4), 0)


if __name__ == "__main__":
    unittest.main()
