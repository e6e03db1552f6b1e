#!/usr/bin/env python3
"""Throughput of the plain logger built for Windows and run under Wine, beside
the Linux build's figure of the same run.

Both loggers get the same flood of 64-byte lines at full speed on a
pseudo-terminal pair; the Windows one reads it as a COM port (the pair's near
end linked as dosdevices/comN in the Wine prefix), with its console on a
pseudo-terminal. Prints MB/s (1 MB = 1 000 000 bytes), the bytes lost and the
ratio; no figure makes it fail.

    bench/wine_throughput.py                          # 10 MB a run, 3 runs
    bench/wine_throughput.py --mb 2 --repeat 1
    bench/wine_throughput.py --linux build/bin --windows build-windows/bin --com 9

Environment: WINEPREFIX (default ~/.wine); a wineserver is started that stays up
two minutes after the last Wine process.
"""

import argparse
import atexit
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import throughput as T  # noqa: E402  (the Linux benchmark's lines, feed and stations)

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


class WineStation(T.Station):
    """A Windows station: a copy of the .exe and its ini, the input line linked
    as a COM port in the Wine prefix, the console a pseudo-terminal."""

    def __init__(self, root, bindir, dosdevices, com):
        self.program = T.PLAIN
        self.wrap = ["wine"]
        self.folder = tempfile.mkdtemp(prefix="st-wine-", dir=root)
        self.exe = os.path.join(self.folder, T.PLAIN + ".exe")
        shutil.copyfile(os.path.join(bindir, T.PLAIN + ".exe"), self.exe)
        self.line = T.Pair()
        self.echo = None
        self.console = T.Pair(rows=50, cols=120)
        self.link = os.path.join(dosdevices, "com%d" % com)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.line.name, self.link)
        lines = ["COM%d" % com if com < 10 else r"\\.\COM%d" % com, "115200 8 0 0",
                 "%d %d" % (T.EOL, T.EOL_TIME_MS), str(T.BUFSIZE), self.EXT, "N", "[]",
                 self.LINE_CONTROL]
        with open(os.path.join(self.folder, T.PLAIN + ".ini"), "wb") as f:
            f.write(b"".join(s.encode() + b"\r\n" for s in lines))
        self.con = T.Sink(self.console.master, keep=True)
        self.proc = None

    def run(self, expect_echo=None):
        self.echo_sink = None
        self.proc = T.start(self.wrap + [self.exe], console=self.console, cwd=self.folder)
        # Wine's console host draws the window with cursor moves: the start
        # of logging is told by the first log file, opened after the purge.
        end = time.monotonic() + 60.0
        while not [n for n in os.listdir(self.folder) if n.endswith(self.EXT)]:
            if time.monotonic() > end or self.proc.poll() is not None:
                tail = bytes(self.con.data[-400:]).decode("latin-1")
                raise RuntimeError("the Windows logger did not start: %r" % tail)
            T.pump(self.sinks(), timeout=0.1)
        T.pump(self.sinks(), timeout=0.5)
        self.con.keep = False
        self.con.data = bytearray()

    def close(self):
        super().close()
        if os.path.islink(self.link):
            os.unlink(self.link)


def wine_throughput(root, bindir, dosdevices, com, total):
    data = T.flood(total)
    lines = (total + T.LINE - 1) // T.LINE
    st = WineStation(root, bindir, dosdevices, com)
    try:
        st.run()
        feed = T.Feed(st.line.master, data)
        goal = total + T.HEADER * lines - (T.BUFSIZE + T.HEADER + 1)

        def progress():
            size = T.log_size(st.folder, st.EXT)
            queued = st.line.pending()
            return (size, queued), size >= goal and queued == 0

        until, state = T.quiet_end(progress, feed.done, settle=5.0)
        t0 = time.monotonic()
        T.pump(st.sinks(), feed=feed, until=until, timeout=max(120.0, total / T.MB * 60))
        t1 = state["t"] or time.monotonic()
        st.settle(quiet=0.5, timeout=30.0)
        status = st.end()
        got, _ = T.logged_bytes(st.folder, st.EXT)
        sent = feed.pos
        return {"seconds": t1 - t0, "sent": sent, "lost": sent - len(got),
                "intact": got == data[:sent], "status": status}
    finally:
        st.close()


def linux_throughput(root, bindir, total):
    r = T.logger_throughput(root, T.PLAIN, bindir, [], total)
    return {k: r[k] for k in ("seconds", "sent", "lost", "intact", "status")}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--linux", default=os.path.join(TOP, "build", "bin"),
                    help="folder of the Linux build's programs")
    ap.add_argument("--windows", default=os.path.join(TOP, "build-windows", "bin"),
                    help="folder of the Windows build's .exe files")
    ap.add_argument("--mb", type=float, default=10.0, help="MB per run")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--com", type=int, default=9, help="the COM number to link (above 4)")
    args = ap.parse_args()
    # The programs run from station folders of their own: make the paths absolute.
    args.linux = os.path.abspath(args.linux)
    args.windows = os.path.abspath(args.windows)

    prefix = os.environ.setdefault("WINEPREFIX", os.path.expanduser("~/.wine"))
    os.environ.setdefault("WINEDEBUG", "-all")
    os.environ.setdefault("WINEDLLOVERRIDES", "winemenubuilder.exe=d")
    dosdevices = os.path.join(prefix, "dosdevices")
    if not os.path.isdir(dosdevices) or shutil.which("wine") is None:
        print("no Wine prefix at %s: nothing measured" % prefix)
        return 0
    for need in (os.path.join(args.linux, T.PLAIN), os.path.join(args.windows, T.PLAIN + ".exe")):
        if not os.path.isfile(need):
            print("%s is not built: nothing measured" % need)
            return 1
    for cmd in (["wineserver", "-p120"], ["wine", "cmd", "/c", "exit"]):
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120, check=False)

    root = tempfile.mkdtemp(prefix="kit-wine-bench-")
    atexit.register(shutil.rmtree, root, True)
    atexit.register(T.kill_all)
    total = int(args.mb * T.MB)
    runs = {"Linux": [], "Windows under Wine": []}
    for i in range(max(1, args.repeat)):
        print("run %d of %d, %.1f MB each" % (i + 1, args.repeat, args.mb), flush=True)
        runs["Linux"].append(linux_throughput(root, args.linux, total))
        runs["Windows under Wine"].append(
            wine_throughput(root, args.windows, dosdevices, args.com, total))

    print()
    print("Tarvik20170104 at full speed on a pseudo-terminal (%.1f MB a run)" % args.mb)
    print("%-20s %10s %10s %8s %8s" % ("build", "MB/s", "(spread)", "lost", "intact"))
    medians = {}
    for name, rs in runs.items():
        rates = [r["sent"] / r["seconds"] / T.MB for r in rs if r["seconds"] > 0]
        medians[name] = statistics.median(rates) if rates else 0.0
        print("%-20s %10.2f %10s %8d %8s" % (
            name, medians[name],
            "%.2f-%.2f" % (min(rates), max(rates)) if rates else "-",
            sum(r["lost"] for r in rs), "yes" if all(r["intact"] for r in rs) else "NO"))
    if medians["Linux"] > 0:
        print("Windows under Wine / Linux: %.2f" % (medians["Windows under Wine"] / medians["Linux"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
