#!/usr/bin/env python3
"""Generates the program's icons (resources/icons/): the application icon (1 large, 2 small), the
tray states (3 not connected, 4 connecting, 5 up to date, 9 paused) and the 19 frames of the syncing
animation (20 to 38). Each icon is a list file icon_N.icon naming its PNG sizes, packed at build
time by vesku-pack-icon through resources/vesku.manifest. The PNGs and lists are committed; the check
mode (used as a test) shows the script reproduces them byte for byte:

    scripts/gen_icons.py            # writes the icons
    scripts/gen_icons.py --check    # exit 1 when a file differs, is missing or is extra

The pictures are drawn on a 32-unit canvas and scaled to each size, with the skin images' rasteriser
and PNG writer (scripts/gen_skin_images.py).
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_skin_images as art  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "resources", "icons")

PALETTE = {
    "blue": "#2B6CB0",
    "grey": "#8A939E",
    "white": "#FFFFFF",
    "faint": "#FFFFFF70",
    "green": "#2F9E44",
    "red": "#D6336C",
    "orange": "#E8890C",
    "rim": "#FFFFFF",
}

FRAMES = 19  # icons 20 to 38


def scaled(shape, k):
    """The shape with every co-ordinate, radius and width multiplied by k."""
    out = dict(shape)
    for key in ("rrect", "circle", "line"):
        if key in shape:
            out[key] = [v * k for v in shape[key]]
    if "poly" in shape:
        out["poly"] = [[x * k, y * k] for x, y in shape["poly"]]
    if "r" in shape:
        out["r"] = shape["r"] * k
    if "width" in shape:
        out["width"] = shape["width"] * k
    return out


def tile(colour):
    return [{"rrect": [1, 1, 31, 31], "r": 7, "fill": colour}]


def ring(colour="white"):
    return [{"circle": [16, 16, 9.5], "stroke": colour, "width": 3.5}, {"circle": [16, 16, 2.5], "fill": colour}]


def badge(colour, marks):
    """A round badge at the bottom right with a white rim and its marks."""
    return [{"circle": [24, 24, 7.5], "fill": "rim"}, {"circle": [24, 24, 6], "fill": colour}] + marks


CHECK = [{"line": [20.8, 24.2, 23.2, 26.6], "stroke": "white", "width": 2},
         {"line": [23.2, 26.6, 27.4, 21.6], "stroke": "white", "width": 2}]
BAR = [{"line": [20.5, 24, 27.5, 24], "stroke": "white", "width": 2.2}]
PAUSE = [{"rrect": [21, 20.5, 23, 27.5], "fill": "white"}, {"rrect": [25, 20.5, 27, 27.5], "fill": "white"}]


def frame(i):
    """Frame i of the animation: three dots running round a faint ring, the head largest."""
    shapes = tile("blue") + [{"circle": [16, 16, 9.5], "stroke": "faint", "width": 2}]
    for trail, radius in ((2, 1.6), (1, 2.1), (0, 2.8)):
        angle = 2 * math.pi * (i - trail * 0.9) / FRAMES - math.pi / 2
        shapes.append({"circle": [16 + 9.5 * math.cos(angle), 16 + 9.5 * math.sin(angle), radius], "fill": "white"})
    return shapes


def pictures():
    """{icon number: (shapes, sizes)}."""
    logo = tile("blue") + ring()
    icons = {
        1: (logo, (16, 32, 48)),
        2: (logo, (16, 32)),
        3: (tile("grey") + ring() + badge("red", BAR), (16, 32)),
        4: (tile("grey") + ring(), (16, 32)),
        5: (logo + badge("green", CHECK), (16, 32)),
        9: (logo + badge("orange", PAUSE), (16, 32)),
    }
    for i in range(FRAMES):
        icons[20 + i] = (frame(i), (16, 32))
    return icons


def build_all():
    files = {}
    for number, (shapes, sizes) in sorted(pictures().items()):
        names = []
        for size in sizes:
            k = size / 32.0
            rows = art.rasterise(size, size, [scaled(s, k) for s in shapes], PALETTE)
            name = "icon_%d_%d.png" % (number, size)
            files[name] = art.png_bytes(rows)
            names.append(name)
        files["icon_%d.icon" % number] = ("# made by scripts/gen_icons.py\n" + "".join(n + "\n" for n in names)).encode()
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed icons")
    args = parser.parse_args()
    present = set(os.listdir(OUT)) if os.path.isdir(OUT) else set()
    return art.check_or_write(build_all(), OUT, present, args.check)


if __name__ == "__main__":
    sys.exit(main())
