"""Pseudo-terminal pairs standing in for serial lines: the one module the
tests, the tools and the benchmarks make their lines with.

A program under test opens the line's `name` (the slave end); the caller writes
to and reads from `master` and keeps its own `slave` descriptor open, so the
line never looks hung up while the program opens and closes it.

Names that point at a line (a /dev/serial/by-id style link, a Wine COM name)
are made with link() and go first when the line closes, as a real unplug
removes its links: once the pair is closed, its /dev/pts number goes to the
next pseudo-terminal anyone opens, and a link left behind would name that
stranger's line.

    line = Pair()                 # both ends raw, as a serial driver presents a port
    line = Pair(cooked=True)      # the program's end keeps the kernel's cooked defaults
    line.link("/tmp/st/ttyUSB0")  # a name of the line, removed before the line closes
    line.close()
"""

import fcntl
import os
import struct
import sys
import termios


def set_raw(fd):
    """Raw mode: 8 data bits, no flow control, no echo, no line editing, no
    output processing; a read returns as soon as one byte is there."""
    a = termios.tcgetattr(fd)
    a[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
              | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY)
    a[1] &= ~termios.OPOST
    a[2] = (a[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8 | termios.CREAD | termios.CLOCAL
    a[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    a[6] = list(a[6])
    a[6][termios.VMIN] = 1
    a[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, a)


def set_size(fd, rows, cols):
    """The window size a terminal on this pair reports."""
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def pending_input(fd):
    """Bytes readable on fd now (on a line's slave: what the program has not
    read yet; on its master: what the program wrote that nobody read yet)."""
    buf = bytearray(4)
    try:
        fcntl.ioctl(fd, termios.FIONREAD, buf)
    except OSError:
        return 0
    return int.from_bytes(buf, sys.byteorder)


def close_fds(*fds):
    """Close each descriptor; one already closed is no error."""
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def remove_link(path):
    """Remove a link if it is there."""
    try:
        if os.path.islink(path):
            os.unlink(path)
    except OSError:
        pass


class Pair:
    """A pseudo-terminal pair as a serial line. Both ends are raw unless
    `cooked` (then the program's end starts with the kernel's cooked defaults,
    ICRNL IXON OPOST ECHO ICANON..., as a Linux serial device does); `rows` and
    `cols` give it a window size (a console); `blocking` is the master's mode.
    No descriptor is inherited by a child."""

    def __init__(self, cooked=False, rows=0, cols=0, blocking=False):
        self.master, self.slave = os.openpty()
        for fd in (self.master, self.slave):
            os.set_inheritable(fd, False)
            if not cooked:
                set_raw(fd)
        if rows:
            set_size(self.master, rows, cols)
        os.set_blocking(self.master, blocking)
        self.name = os.ttyname(self.slave)
        self.links = []
        self.closed = False

    def pending(self):
        """Bytes written into the line that the program has not read yet."""
        return pending_input(self.slave)

    def unread(self):
        """Bytes the program wrote into the line that nobody has read yet."""
        return pending_input(self.master)

    def link(self, path):
        """Make `path` a name of this line (replacing whatever it named); it is
        removed before the line closes."""
        tmp = path + ".new"
        remove_link(tmp)
        os.symlink(self.name, tmp)
        os.rename(tmp, path)  # one step: the name never names nothing meanwhile
        if path not in self.links:
            self.links.append(path)
        return path

    def unlink(self, path=None):
        """Remove one of this line's names, or all of them."""
        for p in [path] if path is not None else list(self.links):
            # Only a link that still names this line: another line may have
            # taken the name over since.
            try:
                if os.readlink(p) == self.name:
                    os.unlink(p)
            except OSError:
                pass
            if p in self.links:
                self.links.remove(p)

    def close(self):
        """Unplug: the line's names go first, then both ends close."""
        if self.closed:
            return
        self.unlink()
        close_fds(self.master, self.slave)
        self.closed = True


def open_line():
    """A raw pair as (master, slave, name), for callers that keep descriptors;
    the master blocks."""
    p = Pair(blocking=True)
    return p.master, p.slave, p.name


def close_line(master, slave):
    close_fds(master, slave)
