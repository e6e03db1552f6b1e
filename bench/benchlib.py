"""The benchmarks' harness: pseudo-terminal lines (from tools/ptyline.py),
children in sessions of their own, killed at the end whatever happens, sinks
that drain (and check) what a program writes, a feed that pushes data into a
line, a pump that serves both, and the report's figures."""

import errno
import mmap
import os
import select
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import ptyline  # noqa: E402
from ptyline import close_fds, set_raw  # noqa: E402,F401  (the benchmarks' raw mode)

# Every child started here, killed at the end whatever happens (kill_all).
CHILDREN = []


# ---------------------------------------------------------------- lines


class Pair(ptyline.Pair):
    """A pseudo-terminal pair (tools/ptyline.py), both ends raw. The program
    under test opens `name` (the slave); the benchmark writes to or reads from
    `master` (non-blocking) and keeps its own `slave` descriptor open so the
    line never looks hung up."""

    def __init__(self, rows=0, cols=0):
        super().__init__(rows=rows, cols=cols)


# ---------------------------------------------------------------- children


def start(argv, console=None, stdin_path=None, stdout_path=None, cwd=None):
    """Starts a child in a session of its own. With `console` its stdin,
    stdout and stderr are that pair's slave; otherwise stdin/stdout are the
    given paths."""
    if console is not None:
        fin = fout = console.slave
        ferr = console.slave
        extra = []
    else:
        fin = os.open(stdin_path, os.O_RDONLY | os.O_NOCTTY) if stdin_path else subprocess.DEVNULL
        fout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
        ferr = subprocess.DEVNULL
        extra = [fin, fout]
    try:
        p = subprocess.Popen(argv, stdin=fin, stdout=fout, stderr=ferr, cwd=cwd,
                             start_new_session=True, close_fds=True)
    finally:
        for f in extra:
            if isinstance(f, int) and f >= 0:
                os.close(f)
            elif hasattr(f, "close"):
                f.close()
    CHILDREN.append(p)
    return p


def kill(p, sig=signal.SIGKILL):
    """Ends one child of ours (and its process group, which it leads); a
    SIGKILL is followed by the reaping."""
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, sig)
    except ProcessLookupError:
        pass
    if sig == signal.SIGKILL:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            pass


def stop(p, grace=2.0):
    """SIGTERM, then SIGKILL after `grace` seconds; reaps the child."""
    if p.poll() is None:
        kill(p, signal.SIGTERM)
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            kill(p)
            p.wait(5)


def kill_all():
    for p in CHILDREN:
        kill(p)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            pass


def cpu_ns(pid):
    """CPU time of a process so far in nanoseconds: /proc/<pid>/schedstat when
    the kernel keeps it, otherwise utime+stime of /proc/<pid>/stat."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            ns = int(f.read().split()[0])
        if ns > 0:
            return ns
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        return ticks * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0


def find_descendant(root, exe):
    """A process below `root` whose first argument is `exe`, or None."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    todo = [root]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if f.read().split(b"\0")[0] == exe.encode():
                    return pid
        except OSError:
            pass
        todo += children.get(pid, [])
    return None


def has_open(pid, path):
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


# ---------------------------------------------------------------- pumping


class Sink:
    """Reads and discards (or checks) what arrives on a master."""

    def __init__(self, fd, expect=None, keep=False):
        self.fd = fd
        self.count = 0
        self.expect = expect  # bytes the stream must equal, checked as it comes
        self.mismatch = False
        self.keep = keep
        self.data = bytearray()

    def drain(self):
        got = 0
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                return got
            except OSError as e:
                if e.errno == errno.EIO:
                    return got
                raise
            if not chunk:
                return got
            if self.expect is not None and not self.mismatch:
                if self.expect[self.count:self.count + len(chunk)] != chunk:
                    self.mismatch = True
            if self.keep:
                self.data += chunk
            self.count += len(chunk)
            got += len(chunk)


class ProcessSink:
    """Drains and checks a master from a process of its own (fd None: nothing
    for the benchmark's own loop to drain). The echo edition never waits for
    its echo port, so at full speed on pseudo-terminals a drain that lags
    behind the input (the benchmark busy feeding the input line and draining
    the console) would lose echo bytes that a real line, running at the input's
    rate, takes; a process of its own keeps up with the logger."""

    def __init__(self, fd, expect):
        self.fd = None
        self._shared = mmap.mmap(-1, 32)
        self.pid = os.fork()
        if self.pid == 0:
            self._run(fd, expect)

    def _run(self, fd, expect):
        try:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            count = 0     # bytes received
            pos = 0       # where in `expect` the stream stands
            mismatch = 0  # a byte that is not the data's next, after any drop
            gaps = 0      # runs of the data that never came (dropped), and their bytes
            dropped = 0
            while os.getppid() != 1:
                if not poller.poll(200):
                    continue
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    break
                if not chunk:
                    break
                count += len(chunk)
                view = chunk
                while view and not mismatch:
                    n = len(view)
                    if expect[pos:pos + n] == view:
                        pos += n
                        break
                    # Where the stream leaves the data: the bytes up to there
                    # are the data's next; what follows must be a later part
                    # of the data (a run dropped between), or it is foreign.
                    i = 0
                    while i < n and pos + i < len(expect) and expect[pos + i] == view[i]:
                        i += 1
                    pos += i
                    view = view[i:]
                    q = expect.find(view[:64], pos)
                    if q < 0:
                        mismatch = 1
                        break
                    gaps += 1
                    dropped += q - pos
                    pos = q
                struct.pack_into("qqqq", self._shared, 0, count, mismatch, gaps, dropped)
        finally:
            os._exit(0)

    @property
    def count(self):
        return struct.unpack_from("qqqq", self._shared, 0)[0]

    @property
    def mismatch(self):
        """A byte came that is not the data's next one, drops aside."""
        return bool(struct.unpack_from("qqqq", self._shared, 0)[1])

    @property
    def drops(self):
        """(runs, bytes) of the data that never came, the rest in order."""
        return struct.unpack_from("qqqq", self._shared, 0)[2:]

    def drain(self):
        return 0

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass


class Feed:
    """Writes `data` into a master as fast as the line takes it."""

    def __init__(self, fd, data):
        self.fd = fd
        self.view = memoryview(data)
        self.pos = 0

    def done(self):
        return self.pos >= len(self.view)

    def push(self):
        while self.pos < len(self.view):
            try:
                n = os.write(self.fd, self.view[self.pos:self.pos + 65536])
            except BlockingIOError:
                return
            if n <= 0:
                return
            self.pos += n


def pump(sinks, feed=None, until=None, timeout=10.0, step=0.05):
    """Drains the sinks and pushes the feed until `until()` holds or the
    timeout passes. Returns True when `until()` held."""
    poller = select.poll()
    for s in sinks:
        if s.fd is not None:
            poller.register(s.fd, select.POLLIN)
    if feed is not None:
        poller.register(feed.fd, select.POLLOUT)
    end = time.monotonic() + timeout
    while True:
        if until is not None and until():
            return True
        left = end - time.monotonic()
        if left <= 0:
            return False
        for fd, ev in poller.poll(min(left, step) * 1000):
            if feed is not None and fd == feed.fd and ev & select.POLLOUT:
                feed.push()
                if feed.done():
                    poller.unregister(feed.fd)
            elif ev & (select.POLLIN | select.POLLHUP | select.POLLERR):
                for s in sinks:
                    if s.fd == fd:
                        s.drain()
        if feed is not None and feed.done():
            feed = None


def wait_for_text(sink, text, timeout):
    return pump([sink], until=lambda: text in sink.data, timeout=timeout)



# ---------------------------------------------------------------- figures


def pct(values, q):
    """The q-quantile (0 to 1) of values: the nearest of the sorted values."""
    s = sorted(values)
    return s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))]


def verdict(ok):
    return "met" if ok else "MISSED"
