#!/usr/bin/env python3
"""Checks the built packages, as CI does after tools/kit-package.

The .deb: unpacked into a scratch root (dpkg -x); the packaged kit-station
makes a station there, and the packaged echo logger is run in it with a
pseudo-terminal as its console: it must print its banner and the echo of its
ini file, fail on the missing port through the exit frame, and end with one
key and status 0.

The zip: its contents are listed; the ini files and README.txt must have CR LF
line ends, and the four .exe must be in it when the Windows build makes them.

Usage: check_packages.py DEB ZIP [WINDOWS_BIN]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import kit_e2e as k  # noqa: E402

PROGRAMS = [k.ECHO_LOGGER, k.PLAIN_LOGGER, k.GENERATOR, k.RELAY]


def fail(message):
    print("check_packages: " + message, file=sys.stderr)
    sys.exit(1)


def check_deb(deb):
    print(subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"],
                         check=True, stdout=subprocess.PIPE).stdout.decode().rstrip())
    scratch = tempfile.mkdtemp(prefix="kit_deb_", dir="/tmp")
    try:
        root = os.path.join(scratch, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        usr = os.path.join(root, "usr")
        for p in PROGRAMS:
            if not os.access(os.path.join(usr, "bin", p), os.X_OK):
                fail("%s is not in %s" % (p, deb))
            if not os.path.isfile(os.path.join(usr, "share", "man", "man1", p + ".1.gz")):
                fail("the manual page of %s is not in %s" % (p, deb))

        station = os.path.join(scratch, "station")
        os.mkdir(station)
        prog = k.ECHO_LOGGER
        with open(os.path.join(station, prog + ".ini"), "wb") as f:
            f.write(k.ini_bytes(["/dev/kitnone1", "/dev/kitnone2", "9600 8 0 0", "13 500",
                                 "4096", ".log", "H", "[]", "11"]))
        subprocess.run([os.path.join(usr, "bin", "kit-station"), station, prog], check=True,
                       stdout=subprocess.DEVNULL, timeout=30)
        link = os.path.join(station, prog)
        if os.readlink(link) != os.path.join(usr, "bin", prog):
            fail("kit-station linked %s to %s" % (link, os.readlink(link)))

        run = k.Program(link, station)
        try:
            run.wait_for(b"Press any key for Exit", timeout=20)
            run.esc()
            status = run.wait_exit(timeout=20)
        finally:
            run.kill()
        lines = [line for line in run.text_lines() if line]
        print("\n".join("  | " + line for line in lines))
        for want in [k.banner(prog), "Read: COM Name=/dev/kitnone1",
                     "Read: DTR='1'; RTS='1'", "Error: can not open Com"]:
            if want not in lines:
                fail("the packaged %s did not print %r" % (prog, want))
        if status != 0:
            fail("the packaged %s ended with status %d" % (prog, status))
        print("deb: %s runs from the package (status 0)" % prog)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check_zip(path, windows_bin):
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        for info in z.infolist():
            print("  %8d  %s" % (info.file_size, info.filename))
        for name in names:
            if name.endswith(".ini") or name.endswith(".txt"):
                rest = z.read(name).replace(b"\r\n", b"")
                if b"\n" in rest or b"\r" in rest:
                    fail("%s in the zip has line ends other than CR LF" % name)
    base = {n.split("/", 1)[-1] for n in names}
    wanted = ["README.txt"] + ["examples/%s.ini" % p for p in PROGRAMS]
    built = [p + ".exe" for p in PROGRAMS
             if windows_bin and os.path.isfile(os.path.join(windows_bin, p + ".exe"))]
    missing = [n for n in wanted + built if n not in base]
    if missing:
        fail("the zip lacks " + ", ".join(missing))
    print("zip: %d files, %d programs" % (len([n for n in names if not n.endswith("/")]),
                                          len(built)))


def main():
    if len(sys.argv) not in (3, 4):
        fail(__doc__.strip().splitlines()[-1])
    check_deb(sys.argv[1])
    check_zip(sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None)


if __name__ == "__main__":
    main()
