"""kit-log end to end, on logs the kit's own loggers and generator made from
the simulated instrument and typed keys: the records hold what the instrument
sent, `raw` gives the byte stream back, `merge` puts two stations in time
order, `follow` prints lines as they reach the disk, across a new log file."""

import csv
import io
import json
import os
import random
import re
import signal
import subprocess
import threading
import time
import unittest

import kit_e2e as k
import instrument

KITLOG = os.path.join(k.KIT_BIN, "kit-log")
MESSAGE_SHOWN = re.compile(rb"\[\d{8}\]\d{4}\r\n")


def decode_text(text):
    """The bytes of a record's text: the console's characters back to
    Windows-1252, the escapes back to their bytes."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            e = text[i + 1]
            if e == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out += {"r": b"\r", "n": b"\n", "t": b"\t", "\\": b"\\"}[e]
            i += 2
            continue
        # The console shows the no-break space as a blank and the soft hyphen
        # as a hyphen; the instrument's binary bytes may hold both.
        out += c.encode("cp1252")
        i += 1
    return bytes(out)


def record_bytes(rec):
    if "hex" in rec:
        return bytes.fromhex(rec["hex"])
    data = decode_text(rec["text"])
    return data + (b"\r" if rec["bytes"] == len(data) + 1 else b"")


class Sender:
    """The instrument's demo written into a line, and kept."""

    def __init__(self, line):
        self.line = line
        self.data = bytearray()

    def send(self, data):
        self.line.write(data)
        self.data += data

    def wait(self, seconds):
        time.sleep(seconds)


class KitLogTest(k.KitCase):

    def setUp(self):
        super().setUp()
        # A missing program is a failure, not a skipped test.
        for name in ("kit-log", k.PLAIN_LOGGER, k.GENERATOR):
            self.assertTrue(k.have_program(name), "%s is not built in %s" % (name, k.KIT_BIN))

    def kitlog(self, *args, status=0):
        r = subprocess.run([KITLOG] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        self.assertEqual(r.returncode, status, r.stderr.decode(errors="replace"))
        return r.stdout

    def logger_station(self, **kw):
        kw.setdefault("autobreak", "N")
        return self.start_logger(k.PLAIN_LOGGER, **kw)

    def end(self, prog, key=k.ESC):
        prog.keys(key)
        self.assertEqual(prog.wait_exit(10), 0)

    def test_records_hold_what_the_instrument_sent(self):
        st, prog, src, _ = self.logger_station(eol_time=200)
        sender = Sender(src)
        instrument.run_demo(sender, random.Random(11), 30, instrument.EOL)
        prog.wait_for(b"")  # the console is live; the last line ends with EOL
        time.sleep(0.3)
        self.end(prog, b"Q")
        sent = bytes(sender.data)
        logged = k.logged_lines(st)

        # raw: the byte stream, headers removed.
        self.assertEqual(self.kitlog("lines", "--format", "raw", st.dir), sent)

        # jsonl: one record per logged line, with its bytes and its stamp.
        recs = [json.loads(r) for r in self.kitlog("lines", "--format", "jsonl",
                                                   st.dir).splitlines()]
        self.assertEqual([record_bytes(r) for r in recs], [d for _, d in logged])
        self.assertEqual([r["bytes"] for r in recs], [len(d) for _, d in logged])
        name = st.log_files()[0]
        date = "%s-%s-%s" % (name[0:4], name[4:6], name[6:8])
        for r, (stamp, _) in zip(recs, logged):
            t = r["time"]
            ms = ((int(t[11:13]) * 60 + int(t[14:16])) * 60 + int(t[17:19])) * 1000 + int(t[20:23])
            self.assertEqual(ms, stamp)
            if stamp >= k.name_time(name):  # (a run across midnight moves the date)
                self.assertEqual(t[:10], date)
        self.assertFalse(any(r.get("partial") for r in recs))

        # csv: RFC 4180, the same records.
        rows = list(csv.reader(io.StringIO(self.kitlog("lines", st.dir).decode("utf-8"),
                                           newline="")))
        self.assertEqual(rows[0], ["time", "file", "line", "bytes", "text", "partial"])
        self.assertEqual([row[4] for row in rows[1:]], [r["text"] for r in recs])
        self.assertEqual([int(row[3]) for row in rows[1:]], [r["bytes"] for r in recs])

        # stats agree; plot draws the station.
        stats = json.loads(self.kitlog("stats", "--json", st.dir))
        self.assertEqual(stats["total"]["lines"], len(logged))
        self.assertEqual(stats["total"]["bytes"], sum(len(d) + 10 for _, d in logged) - 10 *
                         len(logged))
        svg = os.path.join(st.dir, "plot.svg")
        self.kitlog("plot", "-o", svg, st.dir)
        with open(svg, encoding="utf-8") as f:
            self.assertIn(">%s<" % os.path.basename(st.dir), f.read())

    def test_merge_puts_a_logger_and_a_generator_in_time_order(self):
        lst, lprog, src, _ = self.logger_station()
        gst = self.station(k.GENERATOR)
        gport = self.line()
        gport.start_reader()
        gst.write_ini([gport.name, "9600 8 0 0", ".txt", "N", "[]"])
        gprog = self.start(gst)
        gprog.wait_for(k.HELP_END)
        gst.wait_logging(gprog)
        expected = []
        shown = 0
        for i in range(5):
            # Each event is on its program's console (so stamped) before the next.
            # A few milliseconds apart, so that no two stamps are equal.
            src.write(b"L%d\r" % i)
            lprog.wait_for(b"L%d" % i)
            expected.append((os.path.basename(lst.dir), "L%d" % i))
            time.sleep(0.02)
            gprog.keys(b"=")
            shown = gprog.wait_for(MESSAGE_SHOWN, start=shown)
            expected.append((os.path.basename(gst.dir), "%04d\\r" % (i + 1)))
            time.sleep(0.02)
        self.end(lprog)
        self.end(gprog)  # ESC sends one more message
        expected.append((os.path.basename(gst.dir), "0005\\r"))
        recs = [json.loads(r) for r in self.kitlog("merge", "--format", "jsonl", gst.dir,
                                                   lst.dir).splitlines()]
        self.assertEqual([(r["station"], r["text"]) for r in recs], expected)
        times = [r["time"] for r in recs]
        self.assertEqual(times, sorted(times))

    def test_follow_prints_lines_as_they_reach_the_disk_across_a_new_file(self):
        st, prog, src, _ = self.logger_station()
        src.write(b"before\r")
        # On the disk before the follower starts: it prints only what comes later.
        self.assertTrue(k.wait_until(lambda: b"before" in k.logged_data(st), 5))
        follower = self.spawn([KITLOG, "follow", "--format", "jsonl", st.dir],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        got = []  # (monotonic time, record)
        cond = threading.Condition()

        def read():
            for row in follower.stdout:
                with cond:
                    got.append((time.monotonic(), json.loads(row)))
                    cond.notify_all()

        threading.Thread(target=read, daemon=True).start()

        def wait_record(text, timeout=6.0):
            end = time.monotonic() + timeout
            with cond:
                while True:
                    for t, r in got:
                        if r["text"] == text:
                            return t, r
                    left = end - time.monotonic()
                    self.assertGreater(left, 0, "no record %r; got %r" % (text, got))
                    cond.wait(left)

        time.sleep(1.2)  # key C then names the new file by a later second
        sent = time.monotonic()
        src.write(b"first\r")
        arrived, rec = wait_record("first")
        # The logger writes a line within about a second; the follower looks
        # every 200 ms.
        self.assertLess(arrived - sent, 2.5)
        first_file = rec["file"]
        prog.keys(b"C")
        self.assertEqual(len(st.wait_log_files(2)), 2)
        src.write(b"second\r")
        _, rec = wait_record("second")
        self.assertNotEqual(rec["file"], first_file)
        self.assertEqual(rec["line"], 1)
        self.end(prog)
        follower.send_signal(signal.SIGINT)
        follower.wait(5)
        self.assertNotIn("before", [r["text"] for _, r in got])

    def test_bad_input_is_told_with_status_one(self):
        st, prog, src, _ = self.logger_station()
        src.write(b"x\r")
        prog.wait_for(b"x")
        self.end(prog)
        # The station's ini and the program's link are no logs; a folder of
        # neither is an error, and so is a file that is not a log.
        empty = os.path.join(st.dir, "empty")
        os.mkdir(empty)
        r = subprocess.run([KITLOG, "lines", empty], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no log files", r.stderr)
        r = subprocess.run([KITLOG, "lines", st.ini], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"carries no date", r.stderr)
        self.assertEqual(self.kitlog("lines", "--format", "raw", st.dir), b"x\r")


if __name__ == "__main__":
    unittest.main()
