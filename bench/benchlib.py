"""Small helpers the benchmarks share: raw mode for a pseudo-terminal end,
closing descriptors at the end of a run, and the report's figures."""

import os
import termios


def set_raw(fd):
    """Raw mode: 8 data bits, no flow control, no echo, no line editing, no
    output processing; a read returns as soon as one byte is there."""
    a = termios.tcgetattr(fd)
    a[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
              | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF)
    a[1] &= ~termios.OPOST
    a[2] = (a[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8 | termios.CREAD
    a[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    a[6][termios.VMIN] = 1
    a[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, a)


def close_fds(*fds):
    """Close each descriptor; one already closed is no error."""
    for fd in fds:
        try:
            os.close(fd)
        except OSError:
            pass


def pct(values, q):
    """The q-quantile (0 to 1) of values: the nearest of the sorted values."""
    s = sorted(values)
    return s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))]


def verdict(ok):
    return "met" if ok else "MISSED"
