#!/usr/bin/env python3
"""Runs a command with a serial line at the far end of a COM port under Wine.

Makes a pseudo-terminal pair (both ends raw), links its near end into the Wine
prefix as COMn ($WINEPREFIX/dosdevices/comn), and runs the command with
KIT_TEST_COM=COMn in its environment. The far end answers as a loopback: every
byte written to the port comes back. The byte 0x02 makes it a stalled line:
it stops reading for --stall seconds (so writes to the port back up) and then
only drains, answering nothing more. The exit status is the command's; a
command that runs longer than --timeout seconds is ended with its process group.

    with-com-loopback.py [--com N] [--timeout S] [--stall S] command args...
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptyline  # noqa: E402


def loopback(master, stall, stop):
    stalled_until = None
    while not stop.is_set():
        if stalled_until is not None and time.monotonic() < stalled_until:
            time.sleep(0.05)
            continue
        r, _, _ = select.select([master], [], [], 0.1)
        if not r:
            continue
        try:
            data = os.read(master, 65536)
        except OSError:
            return
        if stalled_until is not None:
            continue  # after the stall: drain only
        if b"\x02" in data:
            data = data[:data.index(b"\x02")]
            stalled_until = time.monotonic() + stall
        if data:
            try:
                os.write(master, data)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--com", type=int, default=8)
    ap.add_argument("--timeout", type=float, default=240)
    ap.add_argument("--stall", type=float, default=3.0)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    link = os.path.join(prefix, "dosdevices", "com%d" % args.com)
    line = ptyline.Pair(blocking=True)
    master = line.master
    line.link(link)
    stop = threading.Event()
    thread = threading.Thread(target=loopback, args=(master, args.stall, stop), daemon=True)
    thread.start()
    env = dict(os.environ, KIT_TEST_COM=("COM%d" if args.com < 10 else r"\\.\COM%d") % args.com)
    proc = subprocess.Popen(args.command, env=env, start_new_session=True)
    try:
        status = proc.wait(args.timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        print("with-com-loopback: ended after %.0f s" % args.timeout, file=sys.stderr)
        status = 1
    finally:
        stop.set()
        thread.join(2.0)
        line.close()  # the COM link first, then the line
    return status


if __name__ == "__main__":
    sys.exit(main())
