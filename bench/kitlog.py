#!/usr/bin/env python3
"""kit-log over a large log: throughput of `lines` (csv, jsonl, raw) and of
`stats`, beside `grep -c` over the same file for scale, and the largest
resident memory of each run.

    bench/kitlog.py                       # 1 GiB log, build/bin/kit-log
    bench/kitlog.py --size 256 --bin build/bin --keep /tmp/big.log

The log is written as the loggers write one: a 10-byte header per line, the
line's bytes (readings, with a few binary bytes) and the end-of-line byte; a
line in 50 is cut by silence. The end-of-line byte is LF here, so that
`grep -c` counts the same lines kit-log does (with CR, grep would see a few
huge lines and skip through them). Every run's output goes to /dev/null (grep's to a pipe); the file is read
once before the runs, so all runs read it from the page cache. The goal is
200 MB/s or more for `lines`.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import verdict

GOAL_MB_S = 200.0


def make_log(path, size_mib, seed=1):
    rng = random.Random(seed)
    # A block of lines repeated with moving stamps keeps the writer fast.
    lines = []
    for i in range(2000):
        body = "%07.3f V;%05d;T=%+05.1f" % (rng.uniform(0, 999), rng.randrange(100000),
                                            rng.uniform(-40, 80))
        data = body.encode() + bytes([rng.randrange(256)]) * (i % 7 == 0)
        data = data.replace(b"\n", b"\r")
        lines.append(data + (b"" if i % 50 == 49 else b"\n"))
    target = size_mib << 20
    written = 0
    t = 0
    with open(path, "wb") as f:
        while written < target:
            chunk = bytearray()
            for data in lines:
                chunk += b"[%08d]" % t + data
                t = (t + 7) % 86400000
            f.write(chunk)
            written += len(chunk)
    return written


TIME = shutil.which("time") or ("/usr/bin/time" if os.path.exists("/usr/bin/time") else None)


def timed(argv):
    """Runs argv with output to /dev/null: (seconds, max RSS in KiB or None,
    status). The memory comes from time(1): a child's own rusage would count
    the memory of this Python process it was forked from."""
    # Not /dev/null: GNU grep notices that and stops at the first match.
    with tempfile.TemporaryFile() as err, open(os.devnull, "wb") as null:
        if argv[0] == "grep":
            null.close()
            null = subprocess.PIPE
        cmd = [TIME, "-f", "RSS %M"] + argv if TIME else argv
        t0 = time.perf_counter()
        if null is subprocess.PIPE:
            p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
            p.communicate()
            status = p.returncode
        else:
            status = subprocess.call(cmd, stdout=null, stderr=err)
        elapsed = time.perf_counter() - t0
        err.seek(0)
        rss = None
        for line in err.read().decode(errors="replace").splitlines():
            if line.startswith("RSS "):
                rss = int(line[4:])
    return elapsed, rss, status


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", type=int, default=1024, help="log size in MiB (default 1024)")
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--keep", help="write the log here and keep it (reused when it exists)")
    ap.add_argument("--runs", type=int, default=3, help="runs of each command; the best counts")
    args = ap.parse_args()
    kitlog = os.path.join(args.bin, "kit-log")
    if not os.access(kitlog, os.X_OK):
        sys.exit("no kit-log at %s (build first)" % kitlog)
    tmp = None
    if args.keep:
        path = args.keep
    else:
        tmp = tempfile.mkdtemp(prefix="kitlog-bench-")
        path = os.path.join(tmp, "20261213_000000.log")
    try:
        if not os.path.exists(path):
            make_log(path, args.size)
        size = os.path.getsize(path)
        with open(path, "rb") as f:  # into the page cache
            while f.read(1 << 24):
                pass
        print("log: %s, %.0f MiB" % (path, size / (1 << 20)))
        cases = [
            ("grep -c", ["grep", "-a", "-c", "V;", path]),
            ("kit-log lines (csv)", [kitlog, "lines", "--eol", "10", path]),
            ("kit-log lines --format jsonl", [kitlog, "lines", "--eol", "10", "--format", "jsonl", path]),
            ("kit-log lines --format raw", [kitlog, "lines", "--eol", "10", "--format", "raw", path]),
            ("kit-log stats", [kitlog, "stats", "--eol", "10", path]),
        ]
        results = {}
        print("%-30s %10s %10s %12s" % ("command", "seconds", "MB/s", "max RSS MiB"))
        for name, argv in cases:
            best = None
            for _ in range(args.runs):
                secs, rss, status = timed(argv)
                if status not in (0, 1) and name != "grep -c":
                    sys.exit("%s ended with status %d" % (name, status))
                if best is None or secs < best[0]:
                    best = (secs, rss)
            mb_s = size / 1e6 / best[0]
            results[name] = mb_s
            rss = "n/a" if best[1] is None else "%.1f" % (best[1] / 1024)
            print("%-30s %10.2f %10.0f %12s" % (name, best[0], mb_s, rss))
        csv = results["kit-log lines (csv)"]
        print("lines (csv) at %.0f MB/s, %.2f x grep -c; goal %.0f MB/s: %s"
              % (csv, csv / results["grep -c"], GOAL_MB_S, verdict(csv >= GOAL_MB_S)))
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
