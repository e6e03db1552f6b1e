#!/usr/bin/env python3
"""Throughput and byte latency of the relay (Dorvel20161004) against socat.

The relay forwards what the counter port receives to the relay port and shows
it on its console. Here both ports are pseudo-terminal pairs whose far ends the
benchmark holds, and the console is a pseudo-terminal of 80x25 that it drains.
socat forwards between two other pairs in the same run, as the reference:

    socat -u FILE:slaveA,raw,echo=0 FILE:slaveB,raw,echo=0

1. Throughput: printable bytes (the counter port runs with XON/XOFF, so 0x11
   and 0x13 would be taken by the line) written into the input line as fast as
   it takes them; the clock stops when every byte has come out of the output
   line. Bytes lost and corrupted are counted.
2. Latency: one byte written, the next as soon as it has come out; median,
   99th percentile and maximum.

Goals: at least 0.3 of socat's rate, median latency within 2x of socat's. The
script prints the figures and "met" or "MISSED"; it never fails on them (exit
status 0, or 2 when the relay is not built).

    bench/relay.py --build build/bin [--mb 4] [--latency-bytes 1000] [--quick]
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import close_fds, pct, ptyline, verdict  # noqa: F401

PROGRAM = "Dorvel20161004"


class Pair(ptyline.Pair):
    """A pseudo-terminal pair (tools/ptyline.py); the benchmark holds both
    ends. A line is raw; a console (rows given) keeps the terminal's cooked
    defaults."""

    def __init__(self, rows=0, cols=0):
        super().__init__(cooked=bool(rows), rows=rows, cols=cols)


class Drain(threading.Thread):
    """Reads a master end in the background, counting (and keeping, if asked)."""

    def __init__(self, fd, keep=False):
        super().__init__(daemon=True)
        self.fd = fd
        self.keep = keep
        self.data = bytearray()
        self.count = 0
        self.stop = False
        self.start()

    def run(self):
        while not self.stop:
            try:
                r, _, _ = select.select([self.fd], [], [], 0.05)
            except (OSError, ValueError):
                return
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.count += len(chunk)
            if self.keep:
                self.data += chunk


def write_all(fd, data, drains, timeout=120.0):
    view = memoryview(data)
    end = time.monotonic() + timeout
    while view and time.monotonic() < end:
        _, w, _ = select.select([], [fd], [], 0.1)
        if not w:
            continue
        try:
            n = os.write(fd, view[:65536])
        except BlockingIOError:
            continue
        view = view[n:]
    return len(data) - len(view)


def wait_count(drain, count, timeout):
    end = time.monotonic() + timeout
    while drain.count < count and time.monotonic() < end:
        time.sleep(0.0005)
    return drain.count >= count


def flood(total):
    line = bytes(range(0x20, 0x7F)) + b"\r\n"
    return (line * (total // len(line) + 1))[:total]


class RelayRun:
    """The relay in a station folder of its own, started and past its start command."""

    def __init__(self, bindir):
        self.dir = tempfile.mkdtemp(prefix="kit_bench_relay_")
        exe = os.path.join(self.dir, PROGRAM)
        os.symlink(os.path.abspath(os.path.join(bindir, PROGRAM)), exe)
        self.src = Pair()
        self.out = Pair()
        self.console = Pair(25, 80)
        with open(exe + ".ini", "wb") as f:
            f.write(b"%s\r\n\r\n\r\n%s\r\n115200 8 0 0\r\nxx\r\n"
                    % (self.src.name.encode(), self.out.name.encode()))
        self.shown = Drain(self.console.master)
        self.proc = subprocess.Popen([exe], cwd=self.dir, stdin=self.console.slave,
                                     stdout=self.console.slave, stderr=self.console.slave,
                                     start_new_session=True)
        end = time.monotonic() + 10
        got = b""
        while b"T" not in got and time.monotonic() < end:
            r, _, _ = select.select([self.src.master], [], [], 0.1)
            if r:
                got += os.read(self.src.master, 100)
        if b"T" not in got:
            raise RuntimeError("the relay sent no start command")
        self.input = self.src.master
        self.output = self.out.master

    def close(self):
        if self.proc.poll() is None:
            os.write(self.console.master, b"\x1b")
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The drain ends before its descriptor is closed: a number the next run
        # reuses must not be read by a thread of this one.
        self.shown.stop = True
        self.shown.join(2)
        for p in (self.src, self.out, self.console):
            p.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SocatRun:
    def __init__(self):
        self.src = Pair()
        self.out = Pair()
        self.proc = subprocess.Popen(
            ["socat", "-u", "FILE:%s,raw,echo=0" % self.src.name,
             "FILE:%s,raw,echo=0" % self.out.name],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        self.input = self.src.master
        self.output = self.out.master

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.src.close()
        self.out.close()


def throughput(run, total):
    data = flood(total)
    sink = Drain(run.output, keep=True)
    t0 = time.monotonic()
    write_all(run.input, data, [sink])
    wait_count(sink, total, 60)
    took = time.monotonic() - t0
    time.sleep(0.2)
    sink.stop = True
    sink.join(1)
    got = bytes(sink.data)
    lost = max(0, total - len(got))
    return total / took / 1e6, lost, got == data


def latency(run, count):
    """Write-to-arrival times; the output is read in this thread, so the
    figure holds no thread hand-over of the benchmark's own."""
    values = []
    for i in range(count):
        t0 = time.monotonic()
        os.write(run.input, b"%c" % (0x41 + i % 26))
        r, _, _ = select.select([run.output], [], [], 3)
        if not r:
            print("  %s: byte %d did not come out within 3 s" % (run.__class__.__name__, i))
            break
        t1 = time.monotonic()
        os.read(run.output, 100)
        values.append((t1 - t0) * 1e6)
        time.sleep(0.002)
    return values


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("KIT_BIN", "build/bin"))
    ap.add_argument("--mb", type=float, default=4.0)
    ap.add_argument("--latency-bytes", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3, help="throughput rounds (median shown)")
    ap.add_argument("--quick", action="store_true", help="1 MB, 200 latency bytes, one round")
    args = ap.parse_args()
    if args.quick:
        args.mb, args.latency_bytes, args.repeat = 1.0, 200, 1
    if not os.access(os.path.join(args.build, PROGRAM), os.X_OK):
        print("%s is not built in %s" % (PROGRAM, args.build))
        return 2
    have_socat = shutil.which("socat") is not None
    if not have_socat:
        print("socat not found (apt-get install socat): the reference is skipped")
    total = int(args.mb * 1e6)
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())

    makers = [("relay", lambda: RelayRun(args.build))]
    if have_socat:
        makers.append(("socat", SocatRun))
    rounds = {name: [] for name, _ in makers}
    # The contenders take turns in every round, so that a change of load
    # touches both alike.
    for _ in range(args.repeat):
        for name, make in makers:
            run = make()
            try:
                rounds[name].append(throughput(run, total))
            finally:
                run.close()
    results = {}
    for name, make in makers:
        rates = sorted(r[0] for r in rounds[name])
        rate = rates[len(rates) // 2]
        lost = max(r[1] for r in rounds[name])
        intact = all(r[2] for r in rounds[name])
        run = make()
        try:
            lat = latency(run, args.latency_bytes)
        finally:
            run.close()
        results[name] = (rate, lost, intact, lat)

    print("\nthroughput, %.1f MB of printable bytes at full speed, median of %d rounds"
          % (args.mb, args.repeat))
    print("  %-6s %8s %10s %8s" % ("", "MB/s", "bytes lost", "intact"))
    for name, (rate, lost, intact, _) in results.items():
        print("  %-6s %8.2f %10d %8s" % (name, rate, lost, "yes" if intact else "NO"))
    print("\nlatency, one byte at a time, microseconds")
    print("  %-6s %8s %8s %8s %6s" % ("", "median", "p99", "max", "bytes"))
    for name, (_, _, _, lat) in results.items():
        if lat:
            print("  %-6s %8.0f %8.0f %8.0f %6d" % (name, pct(lat, 0.5), pct(lat, 0.99), max(lat),
                                                   len(lat)))
    if "socat" in results and results["relay"][3] and results["socat"][3]:
        ratio = results["relay"][0] / results["socat"][0]
        lat_ratio = pct(results["relay"][3], 0.5) / pct(results["socat"][3], 0.5)
        print("\nrelay/socat throughput %.2f (goal >= 0.3: %s)" % (ratio, verdict(ratio >= 0.3)))
        print("relay/socat median latency %.2f (goal <= 2: %s)" % (lat_ratio,
                                                                   verdict(lat_ratio <= 2.0)))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
