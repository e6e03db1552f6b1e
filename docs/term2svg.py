#!/usr/bin/env python3
"""Draws a captured terminal screen (the text of `tmux capture-pane -p`) as an
SVG picture of a terminal window. Used once for docs/demo.svg:

    tmux new-session -d -s demo -x 96 -y 36 tools/kit-demo
    (a few seconds later)  tmux capture-pane -t demo -p > screen.txt
    python3 docs/term2svg.py --title tools/kit-demo screen.txt > docs/demo.svg
"""

import argparse
import sys
from xml.sax.saxutils import escape

CHAR_W = 7.83  # DejaVu Sans Mono at 13 px
LINE_H = 17
PAD = 14
BAR = 28


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("screen")
    ap.add_argument("--title", default="")
    ap.add_argument("--cols", type=int, default=0, help="width in columns (default: longest row)")
    args = ap.parse_args()
    with open(args.screen, encoding="utf-8") as f:
        rows = f.read().rstrip("\n").split("\n")
    while rows and not rows[-1].strip():
        rows.pop()
    rows.append("")  # the row of the cursor
    cols = args.cols or max(len(r) for r in rows)
    width = round(2 * PAD + cols * CHAR_W)
    height = BAR + 2 * PAD + len(rows) * LINE_H
    out = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
        % (width, height, width, height),
        "<title>%s</title>" % escape(args.title or "terminal"),
        '<rect width="%d" height="%d" rx="8" fill="#1e1f22"/>' % (width, height),
        '<rect width="%d" height="%d" rx="8" fill="#3a3c41"/>' % (width, BAR + 8),
        '<rect y="%d" width="%d" height="8" fill="#1e1f22"/>' % (BAR, width),
    ]
    for i, colour in enumerate(["#ff5f57", "#febc2e", "#28c840"]):
        out.append('<circle cx="%d" cy="%d" r="6" fill="%s"/>' % (18 + 20 * i, BAR // 2, colour))
    out.append('<text x="%d" y="%d" text-anchor="middle" fill="#c8c8c8" '
               'font-family="DejaVu Sans, Verdana, sans-serif" font-size="13">%s</text>'
               % (width // 2, BAR // 2 + 5, escape(args.title)))
    out.append('<g font-family="DejaVu Sans Mono, Consolas, monospace" font-size="13" '
               'fill="#d8d8d8" xml:space="preserve">')
    for i, row in enumerate(rows):
        if row.strip():
            out.append('<text x="%d" y="%d">%s</text>'
                       % (PAD, BAR + PAD + (i + 1) * LINE_H - 4, escape(row.rstrip())))
    y = BAR + PAD + (len(rows) - 1) * LINE_H
    out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="#d8d8d8"/>'
               % (PAD, y + 1, CHAR_W, LINE_H - 2))
    out.append("</g>")
    out.append("</svg>")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
