#!/usr/bin/env python3
"""Checks the built packages, as CI does after tools/kit-package.

The .deb: lintian must find no error and no warning. Unpacked into a scratch
root (dpkg -x) without /usr/share/doc (as minimal images install packages,
dpkg --path-exclude=/usr/share/doc/*): the packaged kit-station makes a
station there, and the packaged echo logger is run in it with a
pseudo-terminal as its console: it must print its banner and the echo of its
ini file, fail on the missing port through the exit frame with the reason, and
end with one key and status 0. Then the packaged kit-instrument drives a
station of the packaged plain logger, made by kit-station, whose log file must
get the instrument's readings.

The zip: its name carries the .deb's version; its contents are listed; the
ini files and the .txt files must have CR LF line ends, and the four .exe must
be in it when the Windows build makes them, with README.txt, LICENSE.txt,
CHANGELOG.txt, kit-instrument and its simulators.

Usage: check_packages.py DEB ZIP [WINDOWS_BIN]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import kit_e2e as k  # noqa: E402

PROGRAMS = [k.ECHO_LOGGER, k.PLAIN_LOGGER, k.GENERATOR, k.RELAY]


def fail(message):
    print("check_packages: " + message, file=sys.stderr)
    sys.exit(1)


def check_lintian(deb):
    if shutil.which("lintian") is None:
        fail("lintian is not installed (tools/kit-deps test installs it)")
    r = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    report = [line for line in r.stdout.decode().splitlines()
              if not line.startswith("running with root privileges")]
    print("\n".join("  lintian | " + line for line in report) or "  lintian | (nothing)")
    if r.returncode != 0 or any(line.startswith(("E:", "W:")) for line in report):
        fail("lintian finds errors or warnings in %s" % deb)
    print("deb: lintian clean")


def check_instrument(usr, scratch):
    """The packaged kit-instrument drives a station of the packaged plain
    logger: its readings reach the station's log file."""
    prog = k.PLAIN_LOGGER
    station = os.path.join(scratch, "tryout")
    r = subprocess.run([os.path.join(usr, "bin", "kit-station"), station, prog], check=True,
                       stdout=subprocess.PIPE, timeout=30)
    said = r.stdout.decode()
    link = os.path.join(os.path.realpath(station), "instrument")
    if "kit-instrument --link " + link not in said:
        fail("kit-station does not say how to start kit-instrument:\n" + said)
    ini = os.path.join(station, prog + ".ini")
    with open(ini, "rb") as f:
        lines = f.read().split(b"\r\n")
    lines[0] = link.encode()
    with open(ini, "wb") as f:
        f.write(b"\r\n".join(lines))
    instrument = subprocess.Popen([os.path.join(usr, "bin", "kit-instrument"), "--link", link,
                                   "--seconds", "60"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run = None
    try:
        if not k.wait_until(lambda: os.path.islink(link), 20):
            fail("kit-instrument made no link %s: %s" % (link, instrument.stderr.read1()))
        run = k.Program(os.path.join(station, prog), station)
        run.wait_for(k.HELP_END, timeout=20)
        # Readings come about every half second; the log is written a second
        # after the line falls silent, or at the end.
        time.sleep(3)
        run.esc()
        status = run.wait_exit(timeout=20)
    finally:
        if run is not None:
            run.kill()
        instrument.terminate()
        instrument.wait(10)
    logged = [n for n in os.listdir(station) if n.endswith(".log")]
    data = b"".join(open(os.path.join(station, n), "rb").read() for n in logged)
    if status != 0 or b"T=" not in data:
        fail("the packaged %s with kit-instrument: status %d, log %r"
             % (prog, status, data[:200]))
    print("deb: kit-instrument drove a %s station (%d bytes logged)" % (prog, len(data)))


def check_deb(deb):
    print(subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"],
                         check=True, stdout=subprocess.PIPE).stdout.decode().rstrip())
    check_lintian(deb)
    scratch = tempfile.mkdtemp(prefix="kit_deb_", dir="/tmp")
    try:
        root = os.path.join(scratch, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        usr = os.path.join(root, "usr")
        doc = os.path.join(usr, "share", "doc", "serialkit")
        for name in ("copyright", "changelog.gz"):
            if not os.path.isfile(os.path.join(doc, name)):
                fail("%s is not in %s" % (name, deb))
        # As an image that keeps no documentation installs it.
        shutil.rmtree(os.path.join(usr, "share", "doc"))
        for p in PROGRAMS + ["kit-log", "kit-station", "kit-instrument"]:
            if not os.access(os.path.join(usr, "bin", p), os.X_OK):
                fail("%s is not in %s" % (p, deb))
            if not os.path.isfile(os.path.join(usr, "share", "man", "man1", p + ".1.gz")):
                fail("the manual page of %s is not in %s" % (p, deb))
        for name in ["simulators/instrument.py", "simulators/echo_sink.py", "simulators/ptyline.py"] + \
                ["examples/%s.ini" % p for p in PROGRAMS]:
            if not os.path.isfile(os.path.join(usr, "share", "serialkit", name)):
                fail("share/serialkit/%s is not in %s" % (name, deb))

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
        reason = lines[lines.index("Error: can not open Com") + 1]
        if not reason.startswith("Reason: no device /dev/kitnone1 ("):
            fail("the packaged %s gave no reason for the refused port: %r" % (prog, reason))
        if status != 0:
            fail("the packaged %s ended with status %d" % (prog, status))
        print("deb: %s runs from the package (status 0)" % prog)
        check_instrument(usr, scratch)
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
    wanted = ["README.txt", "LICENSE.txt", "CHANGELOG.txt", "kit-instrument",
              "simulators/instrument.py", "simulators/echo_sink.py", "simulators/ptyline.py"] + \
        ["examples/%s.ini" % p for p in PROGRAMS]
    built = [p + ".exe" for p in PROGRAMS + ["kit-log"]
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
    version = subprocess.run(["dpkg-deb", "-f", sys.argv[1], "Version"], check=True,
                             stdout=subprocess.PIPE).stdout.decode().strip()
    if os.path.basename(sys.argv[2]) != "serialkit-%s-win64.zip" % version:
        fail("the zip %s does not carry the version %s" % (sys.argv[2], version))
    check_zip(sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None)


if __name__ == "__main__":
    main()
