#!/usr/bin/env python3
"""A serial line that only listens: makes a pseudo-terminal pair, links the end
a program should open to --link, and appends whatever arrives to --out (or
discards it) until it is stopped.

With --pause-every S it pauses now and then, as a device on the line does:
for --pause-ms MS every S seconds it holds the line back with XOFF (and XON
after it; --pause-by xoff, the default, turns XON/XOFF output flow control on
for the program's end of the line), or it stops reading (--pause-by read), so
that the line takes bytes only until its buffer is full."""
import argparse
import os
import select
import signal
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptyline  # noqa: E402

XOFF = b"\x13"
XON = b"\x11"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--link", required=True, help="path of the link to the end to open")
    ap.add_argument("--out", help="file that receives the bytes (default: discard)")
    ap.add_argument("--pause-every", type=float, default=0.0,
                    help="seconds from one pause to the next (default: never pause)")
    ap.add_argument("--pause-ms", type=int, default=200, help="length of a pause (default 200)")
    ap.add_argument("--pause-by", choices=["xoff", "read"], default="xoff",
                    help="xoff: XOFF, then XON; read: stop reading (default xoff)")
    args = ap.parse_args()

    line = ptyline.Pair(blocking=True)
    master, slave = line.master, line.slave
    if args.pause_every > 0 and args.pause_by == "xoff":
        attrs = termios.tcgetattr(slave)
        attrs[0] |= termios.IXON
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
    line.link(args.link)
    running = True

    def stop(*_):
        nonlocal running
        running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    out = open(args.out, "ab") if args.out else None
    next_pause = time.monotonic() + args.pause_every if args.pause_every > 0 else None
    held_until = None
    try:
        while running:
            now = time.monotonic()
            if next_pause is not None and held_until is None and now >= next_pause:
                held_until = now + args.pause_ms / 1000.0
                if args.pause_by == "xoff":
                    os.write(master, XOFF)
            if held_until is not None and now >= held_until:
                held_until = None
                next_pause += args.pause_every
                if args.pause_by == "xoff":
                    os.write(master, XON)
            wait = 0.2
            if held_until is not None:
                wait = max(0.0, min(wait, held_until - now))
            elif next_pause is not None:
                wait = max(0.0, min(wait, next_pause - now))
            reading = held_until is None or args.pause_by != "read"
            try:
                ready, _, _ = select.select([master] if reading else [], [], [], wait)
            except InterruptedError:
                continue
            if ready:
                data = os.read(master, 65536)
                if out and data:
                    out.write(data)
                    out.flush()
    finally:
        if out:
            out.close()
        line.close()  # the link first, then the line
    return 0


if __name__ == "__main__":
    sys.exit(main())
