#!/usr/bin/env python3
"""Generates the program's icons (resources/icons/): the application icon (1 large, 2 small), the
tray states (3 not connected, 4 connecting, 5 up to date, 9 paused) and the 19 frames of the syncing
animation (20 to 38); and the login dialog's "png" resources (png_N.png: the frame 40 to 47, the
settings and close buttons 60 to 63, the text button's three-part sets 64 to 72, the spinner's frames
80 to 91, the welcome picture 93, the tour's pictures 94 to 98, the logo 99). Each icon is a list file icon_N.icon naming its PNG sizes, packed at build
time by vesku-pack-icon through resources/vesku.manifest. The PNGs and lists are committed; the check
mode (used as a test) shows the script reproduces them byte for byte:

    scripts/gen_icons.py            # writes the icons
    scripts/gen_icons.py --check    # exit 1 when a file differs, is missing or is extra

The pictures are drawn on a 32-unit canvas and scaled to each size, with the skin images' rasteriser
and PNG writer (scripts/gen_skin_images.py). The logo is the skin's own (the "logo.png" description in
resources/skin/art/icons.json, drawn there on 64 units), so the icons, the first-run window and the skinned
windows show one picture.
"""

import argparse
import json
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
SKIN_LOGO_ART = os.path.join(art.ART, "icons.json")


def skin_logo():
    """The skin's logo on the 32-unit canvas: its shapes with their colours resolved, the tile first."""
    with open(SKIN_LOGO_ART, encoding="utf-8") as f:
        described = json.load(f)
    palette = described.get("colors", {})
    image = next(i for i in described["images"] if i["file"] == "logo.png")
    shapes = []
    for shape in image["cells"][0]:
        shape = {k: (palette.get(v, v) if k in ("fill", "stroke") else v) for k, v in shape.items()}
        shapes.append(scaled(shape, 32.0 / image["cell"][0]))
    return shapes


def logo(tile_colour=None):
    """The logo, its tile in `tile_colour` when given (the greyed states)."""
    shapes = skin_logo()
    if tile_colour is not None:
        shapes[0] = dict(shapes[0], fill=tile_colour)
    return shapes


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


def badge(colour, marks):
    """A round badge at the bottom right with a white rim and its marks."""
    return [{"circle": [24, 24, 7.5], "fill": "rim"}, {"circle": [24, 24, 6], "fill": colour}] + marks


CHECK = [{"line": [20.8, 24.2, 23.2, 26.6], "stroke": "white", "width": 2},
         {"line": [23.2, 26.6, 27.4, 21.6], "stroke": "white", "width": 2}]
BAR = [{"line": [20.5, 24, 27.5, 24], "stroke": "white", "width": 2.2}]
PAUSE = [{"rrect": [21, 20.5, 23, 27.5], "fill": "white"}, {"rrect": [25, 20.5, 27, 27.5], "fill": "white"}]


def frame(i):
    """Frame i of the animation: three dots running round a faint ring, the head largest."""
    # On the logo's tile, so that the icon keeps its colour when the animation starts and stops.
    shapes = tile(skin_logo()[0]["fill"]) + [{"circle": [16, 16, 9.5], "stroke": "faint", "width": 2}]
    for trail, radius in ((2, 1.6), (1, 2.1), (0, 2.8)):
        angle = 2 * math.pi * (i - trail * 0.9) / FRAMES - math.pi / 2
        shapes.append({"circle": [16 + 9.5 * math.cos(angle), 16 + 9.5 * math.sin(angle), radius], "fill": "white"})
    return shapes


def pictures():
    """{icon number: (shapes, sizes)}."""
    icons = {
        1: (logo(), (16, 32, 48)),
        2: (logo(), (16, 32)),
        3: (logo("grey") + badge("red", BAR), (16, 32)),
        4: (logo("grey"), (16, 32)),
        5: (logo() + badge("green", CHECK), (16, 32)),
        9: (logo() + badge("orange", PAUSE), (16, 32)),
    }
    for i in range(FRAMES):
        icons[20 + i] = (frame(i), (16, 32))
    return icons


# ---- the login dialog's images (resource type "png") ----------------------------------------------

LOGIN_PALETTE = dict(PALETTE, **{
    "border": "#D5D9DE",
    "paper": "#FFFFFF",
    "green": "#88BC00",
    "greenpale": "#F3F9E3",
    "btn": "#FAFAFA",
    "btnline": "#C9CED4",
    "off": "#F4F4F4",
    "offline": "#E1E3E6",
    "ink": "#9AA3AD",
    "inkdark": "#3C3C3C",
    "sky": "#DCEBFA",
    "skyline": "#9CC3EA",
    "screen": "#EEF3F8",
    "gold": "#F2B33D",
})


def cut(rows, x0, y0, x1, y1):
    return [row[x0:x1] for row in rows[y0:y1]]


def frame_parts():
    """PNG 40 to 47 from one 21 x 21 rounded frame: corners 10 x 10, edges one pixel across."""
    big = art.rasterise(21, 21, [{"rrect": [0, 0, 21, 21], "r": 5.5, "stroke": "border", "fill": "paper", "width": 1}],
                        LOGIN_PALETTE)
    return {40: cut(big, 0, 0, 10, 10), 41: cut(big, 10, 0, 11, 10), 42: cut(big, 11, 0, 21, 10),
            43: cut(big, 0, 10, 10, 11), 44: cut(big, 11, 10, 21, 11), 45: cut(big, 0, 11, 10, 21),
            46: cut(big, 10, 11, 11, 21), 47: cut(big, 11, 11, 21, 21)}


def button_parts(first, fill, line):
    """Left (6), middle (1) and right (6) parts of a 30 pixels high text button."""
    big = art.rasterise(13, 30, [{"rrect": [0.5, 0.5, 12.5, 29.5], "r": 5, "stroke": line, "fill": fill, "width": 1}],
                        LOGIN_PALETTE)
    return {first: cut(big, 0, 0, 6, 30), first + 1: cut(big, 6, 0, 7, 30), first + 2: cut(big, 7, 0, 13, 30)}


def gear(colour):
    shapes = []
    for i in range(8):
        a = 2 * math.pi * i / 8
        shapes.append({"line": [9 + 4 * math.cos(a), 9 + 4 * math.sin(a), 9 + 7.6 * math.cos(a), 9 + 7.6 * math.sin(a)],
                       "stroke": colour, "width": 2.6})
    return shapes + [{"circle": [9, 9, 5.6], "fill": colour}, {"circle": [9, 9, 2.3], "fill": "paper"}]


def cross(colour):
    return [{"line": [4.5, 4.5, 13.5, 13.5], "stroke": colour, "width": 1.8},
            {"line": [13.5, 4.5, 4.5, 13.5], "stroke": colour, "width": 1.8}]


def spinner(i):
    """Frame i of 12: twelve spokes, the one at i darkest, fading behind it."""
    shapes = []
    for k in range(12):
        a = 2 * math.pi * k / 12 - math.pi / 2
        age = (i - k) % 12
        alpha = max(0x30, 0xFF - age * 0x18)
        shapes.append({"line": [12 + 5 * math.cos(a), 12 + 5 * math.sin(a), 12 + 10 * math.cos(a), 12 + 10 * math.sin(a)],
                       "stroke": "#6F7882%02X" % alpha, "width": 2.2})
    return shapes


def computer(x, y, colour="blue"):
    return [{"rrect": [x, y, x + 44, y + 30], "r": 3, "stroke": colour, "fill": "screen", "width": 2.5},
            {"rrect": [x + 16, y + 30, x + 28, y + 36], "fill": colour},
            {"rrect": [x + 8, y + 36, x + 36, y + 39], "r": 1.5, "fill": colour}]


def cloud(cx, cy, k=1.0):
    parts = [(0, 6, 16), (-16, 10, 11), (16, 10, 12), (-6, -4, 13), (9, -2, 12)]
    shapes = [{"circle": [cx + dx * k, cy + dy * k, (r + 1.5) * k], "fill": "skyline"} for dx, dy, r in parts]
    shapes += [{"circle": [cx + dx * k, cy + dy * k, r * k], "fill": "sky"} for dx, dy, r in parts]
    return shapes + [{"rrect": [cx - 24 * k, cy + 8 * k, cx + 26 * k, cy + 20 * k], "fill": "sky"}]


def folder(x, y, colour="gold"):
    return [{"rrect": [x, y, x + 20, y + 10], "r": 3, "fill": colour},
            {"rrect": [x, y + 5, x + 48, y + 38], "r": 4, "fill": colour},
            {"rrect": [x + 4, y + 12, x + 44, y + 34], "r": 2, "fill": "#FFFFFF55"}]


def person(x, y, colour):
    return [{"circle": [x, y, 7], "fill": colour}, {"rrect": [x - 11, y + 10, x + 11, y + 28], "r": 8, "fill": colour}]


def link(x, y):
    return [{"rrect": [x, y, x + 34, y + 16], "r": 8, "stroke": "green", "width": 4},
            {"rrect": [x + 22, y, x + 56, y + 16], "r": 8, "stroke": "blue", "width": 4}]


def tick(x, y, k=1.0):
    return [{"circle": [x, y, 22 * k], "fill": "green"},
            {"line": [x - 10 * k, y, x - 3 * k, y + 8 * k], "stroke": "white", "width": 5 * k},
            {"line": [x - 3 * k, y + 8 * k, x + 11 * k, y - 9 * k], "stroke": "white", "width": 5 * k}]


def arrow(x0, x1, y, colour="ink"):
    return [{"line": [x0, y, x1, y], "stroke": colour, "width": 2.5},
            {"poly": [[x1 + 6, y], [x1 - 2, y - 6], [x1 - 2, y + 6]], "fill": colour}]


def login_pictures():
    """{resource number: RGBA rows}."""
    out = dict(frame_parts())
    out[60] = art.rasterise(18, 18, gear("ink"), LOGIN_PALETTE)
    out[61] = art.rasterise(18, 18, gear("inkdark"), LOGIN_PALETTE)
    out[62] = art.rasterise(18, 18, cross("ink"), LOGIN_PALETTE)
    out[63] = art.rasterise(18, 18, cross("inkdark"), LOGIN_PALETTE)
    out.update(button_parts(64, "btn", "btnline"))
    out.update(button_parts(67, "greenpale", "green"))
    out.update(button_parts(70, "off", "offline"))
    for i in range(12):
        out[80 + i] = art.rasterise(24, 24, spinner(i), LOGIN_PALETTE)
    out[93] = art.rasterise(220, 100, cloud(110, 30, 1.2) + computer(14, 48) + computer(162, 48) +
                            arrow(62, 84, 58) + arrow(158, 136, 58), LOGIN_PALETTE)
    width, height = 260, 110
    tour = {
        94: folder(80, 30) + tick(184, 54, 0.9),
        95: folder(106, 40) + person(56, 36, "blue") + person(206, 36, "green") + arrow(74, 96, 60) + arrow(188, 166, 60),
        96: computer(20, 34) + computer(108, 34, "green") + computer(196, 34, "ink") + cloud(130, 14, 0.6),
        97: folder(40, 36) + link(120, 46) + person(214, 38, "green"),
        98: tick(130, 55, 1.5),
    }
    for number, shapes in tour.items():
        out[number] = art.rasterise(width, height, shapes, LOGIN_PALETTE)
    out[99] = art.rasterise(52, 52, [scaled(s, 52 / 32.0) for s in logo()], PALETTE)
    return out


def build_all():
    files = {}
    for number, rows in sorted(login_pictures().items()):
        files["png_%d.png" % number] = art.png_bytes(rows)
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
