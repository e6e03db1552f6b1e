#!/usr/bin/env python3
"""Key-to-wire latency of the counter message generator (Pelmar20190524).

A key is typed into the generator's console (a pseudo-terminal) and the clock
runs until the whole 16-byte message has come out of its output line (another
pair whose far end the benchmark holds). The reference is one bare
pseudo-terminal hop: a byte written into a pair's master until it can be read
from its slave, in the benchmark's own process. The generator's path holds two
such hops (console, line) plus its work: the clock, the console write, the
port write and the log file write.

Also measured: the generator's wake-ups and CPU while it waits for a key.

It prints the figures and never fails on them (exit status 0, or 2 when the
generator is not built).

    bench/generator_latency.py --build build/bin [--keys 500] [--quick]
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import pct, ptyline, set_raw

PROGRAM = "Pelmar20190524"
MESSAGE = 16


def bare_hop(count):
    master, slave = os.openpty()
    set_raw(slave)
    values = []
    try:
        for _ in range(count):
            t0 = time.monotonic()
            os.write(master, b"B")
            select.select([slave], [], [], 3)
            values.append((time.monotonic() - t0) * 1e6)
            os.read(slave, 16)
            time.sleep(0.002)
    finally:
        os.close(master)
        os.close(slave)
    return values


def proc_cpu_and_switches(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    switches = 0
    with open("/proc/%d/status" % pid) as f:
        for row in f:
            if row.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(row.split()[1])
    return ticks / os.sysconf("SC_CLK_TCK"), switches


def generator(bindir, keys, idle_seconds):
    folder = tempfile.mkdtemp(prefix="kit_bench_gen_")
    exe = os.path.join(folder, PROGRAM)
    os.symlink(os.path.abspath(os.path.join(bindir, PROGRAM)), exe)
    line = ptyline.Pair(blocking=True)
    line_master, line_slave = line.master, line.slave
    console = ptyline.Pair(cooked=True, rows=25, cols=80, blocking=True)
    con_master, con_slave = console.master, console.slave
    with open(exe + ".ini", "wb") as f:
        f.write(b"%s\r\n115200 8 0 0\r\n.log\r\nN\r\n[]\r\n" % os.ttyname(line_slave).encode())
    shown = bytearray()
    stop = [False]

    def drain():
        while not stop[0]:
            try:
                r, _, _ = select.select([con_master], [], [], 0.05)
                if r:
                    shown.extend(os.read(con_master, 65536))
            except OSError:
                return

    proc = subprocess.Popen([exe], cwd=folder, stdin=con_slave, stdout=con_slave,
                            stderr=con_slave, start_new_session=True)
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    values = []
    idle = None
    try:
        end = time.monotonic() + 10
        while b"...data waiting." not in shown and time.monotonic() < end:
            time.sleep(0.01)
        time.sleep(0.3)  # past the purge and the first log file
        cpu0, sw0 = proc_cpu_and_switches(proc.pid)
        time.sleep(idle_seconds)
        cpu1, sw1 = proc_cpu_and_switches(proc.pid)
        idle = ((cpu1 - cpu0) / idle_seconds, (sw1 - sw0) / idle_seconds)
        for _ in range(keys):
            t0 = time.monotonic()
            os.write(con_master, b"B")
            got = 0
            while got < MESSAGE:
                r, _, _ = select.select([line_master], [], [], 3)
                if not r:
                    break
                got += len(os.read(line_master, 64))
            if got < MESSAGE:
                print("  a message did not come out within 3 s")
                break
            values.append((time.monotonic() - t0) * 1e6)
            time.sleep(0.002)
        t_end = time.monotonic()
        os.write(con_master, b"\x1b")
        proc.wait(5)
        ending = time.monotonic() - t_end
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        stop[0] = True
        reader.join(2)
        for fd in (line_master, line_slave, con_master, con_slave):
            os.close(fd)
        shutil.rmtree(folder, ignore_errors=True)
    return values, idle, ending


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("KIT_BIN", "build/bin"))
    ap.add_argument("--keys", type=int, default=500)
    ap.add_argument("--idle-seconds", type=float, default=2.0)
    ap.add_argument("--quick", action="store_true", help="100 keys, 1 s idle")
    args = ap.parse_args()
    if args.quick:
        args.keys, args.idle_seconds = 100, 1.0
    if not os.access(os.path.join(args.build, PROGRAM), os.X_OK):
        print("%s is not built in %s" % (PROGRAM, args.build))
        return 2
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    hop = bare_hop(args.keys)
    gen, idle, ending = generator(args.build, args.keys, args.idle_seconds)
    print("\nlatency in microseconds, %d keys" % len(gen))
    print("  %-28s %8s %8s %8s" % ("", "median", "p99", "max"))
    for name, v in (("bare pseudo-terminal hop", hop), ("generator key to wire", gen)):
        if v:
            print("  %-28s %8.0f %8.0f %8.0f" % (name, pct(v, 0.5), pct(v, 0.99), max(v)))
    if hop and gen:
        print("\ngenerator/bare hop median: %.1f (two hops and the generator's work)"
              % (pct(gen, 0.5) / pct(hop, 0.5)))
    if idle:
        print("idle: %.1f %% of a core, %.1f wake-ups per second" % (idle[0] * 100, idle[1]))
    print("ESC to exit: %.0f ms" % (ending * 1000))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
