#!/usr/bin/env python3
"""Writes CHANGELOG.md in the Debian changelog form, which the package keeps as
/usr/share/doc/serialkit/changelog.gz (a package without a separate Debian
revision carries its own changelog there, and the packaging tools read it as a
Debian changelog).

CHANGELOG.md: "## VERSION (YYYY-MM-DD)" headings, each followed by "- " items
(continued on indented lines). Usage: debian_changelog.py CHANGELOG.md PACKAGE
MAINTAINER OUT; the newest entry's version must be the package's (--version).
"""

import argparse
import datetime
import re
import sys
import textwrap

HEADING = re.compile(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)\s*$")


def entries(text):
    found = []
    for line in text.splitlines():
        m = HEADING.match(line)
        if m:
            found.append((m.group(1), m.group(2), []))
        elif found and line.startswith("- "):
            found[-1][2].append(line[2:].strip())
        elif found and found[-1][2] and line.startswith("  ") and line.strip():
            found[-1][2][-1] += " " + line.strip()
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("changelog")
    ap.add_argument("package")
    ap.add_argument("maintainer")
    ap.add_argument("out")
    ap.add_argument("--version", required=True)
    args = ap.parse_args()
    with open(args.changelog, encoding="utf-8") as f:
        found = entries(f.read())
    if not found:
        sys.exit("%s: no '## VERSION (YYYY-MM-DD)' entries" % args.changelog)
    if found[0][0] != args.version:
        sys.exit("%s: the newest entry is %s, the build's version %s"
                 % (args.changelog, found[0][0], args.version))
    out = []
    for version, date, items in found:
        out.append("%s (%s) unstable; urgency=medium\n\n" % (args.package, version))
        for item in items:
            out.append(textwrap.fill(item.replace("`", ""), width=78, initial_indent="  * ",
                                     subsequent_indent="    ") + "\n")
        day = datetime.datetime.strptime(date, "%Y-%m-%d").replace(
            hour=12, tzinfo=datetime.timezone.utc)
        out.append("\n -- %s  %s\n\n" % (args.maintainer,
                                          day.strftime("%a, %d %b %Y %H:%M:%S +0000")))
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("".join(out).rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
