#!/usr/bin/env python3
"""Runs a command with a pseudo-terminal as its standard input.

Wine gives a Windows program a console when its standard input is a terminal,
so the console tests of the Windows build run this way; standard output and
error stay as they are (CTest reads them). What the console draws on the
terminal is read and dropped. The exit status is the command's; a command that
runs longer than --timeout seconds is ended with its process group.

    with-terminal-input.py [--timeout S] [--size ROWSxCOLS] command args...
"""

import argparse
import os
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptyline  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timeout", type=float, default=240)
    ap.add_argument("--size", default="25x80")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    if not args.command:
        ap.error("no command")
    rows, cols = (int(v) for v in args.size.split("x"))

    console = ptyline.Pair(cooked=True, rows=rows, cols=cols, blocking=True)
    master, slave = console.master, console.slave
    env = dict(os.environ)
    env.setdefault("LANG", "C.UTF-8")
    env["KIT_REQUIRE_CONSOLE"] = "1"
    proc = subprocess.Popen(args.command, stdin=slave, env=env, start_new_session=True)
    os.close(slave)

    def drain():
        while True:
            try:
                if not os.read(master, 4096):
                    return
            except OSError:
                return

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        status = proc.wait(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        print("with-terminal-input: timed out after %g s" % args.timeout, file=sys.stderr)
        status = 124
    finally:
        os.close(master)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
