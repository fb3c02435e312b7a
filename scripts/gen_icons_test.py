#!/usr/bin/env python3
"""The program shows one logo: the committed application icon, tray states and first-run logo are the skin's
logo (the "logo.png" description of resources/skin/art/icons.json) drawn at their sizes. Reads the committed
PNGs, not what the script would write now (scripts/gen_icons.py --check compares those)."""

import json
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_skin_images as art  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICONS = os.path.join(ROOT, "resources", "icons")


def read_png(path):
    """RGBA rows of a PNG as the skin script writes them (8-bit RGBA, filter 0 on every row)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4 + 1
    rows = []
    for y in range(height):
        line = raw[y * stride:(y + 1) * stride]
        assert line[0] == 0, "%s: row %d is filtered" % (path, y)
        rows.append([tuple(line[1 + 4 * x:5 + 4 * x]) for x in range(width)])
    return rows


def skin_logo(size):
    """The skin's logo drawn size x size."""
    with open(os.path.join(art.ART, "icons.json"), encoding="utf-8") as f:
        described = json.load(f)
    image = next(i for i in described["images"] if i["file"] == "logo.png")
    k = size / float(image["cell"][0])
    shapes = []
    for shape in image["cells"][0]:
        out = dict(shape)
        for key in ("rrect", "line", "circle"):
            if key in shape:
                out[key] = [v * k for v in shape[key]]
        for key in ("r", "width"):
            if key in shape:
                out[key] = shape[key] * k
        shapes.append(out)
    return art.rasterise(size, size, shapes, described.get("colors", {}))


def outside_badge(rows):
    """The pixels a tray state's badge (the icon's bottom-right quarter) leaves alone."""
    half = len(rows) // 2
    return [px for y, row in enumerate(rows) for x, px in enumerate(row) if x < half or y < half]


class OneLogo(unittest.TestCase):
    def assertSamePixels(self, shown, expected):
        # A count, not the lists: unittest's diff of two long lists takes minutes.
        self.assertEqual(len(shown), len(expected))
        differing = sum(1 for a, b in zip(shown, expected) if a != b)
        self.assertEqual(differing, 0, "%d of %d pixels differ from the skin's logo" % (differing, len(shown)))

    def test_application_icon_and_first_run_logo_are_the_skins_logo(self):
        for name, size in (("icon_1_16.png", 16), ("icon_1_32.png", 32), ("icon_1_48.png", 48),
                           ("icon_2_16.png", 16), ("icon_2_32.png", 32), ("png_99.png", 52)):
            with self.subTest(name=name):
                shown, logo = read_png(os.path.join(ICONS, name)), skin_logo(size)
                self.assertSamePixels([p for row in shown for p in row], [p for row in logo for p in row])

    def test_tray_states_show_the_skins_logo_beside_their_badge(self):
        # The connected states: the logo itself; the not-connected ones: its shape on a grey tile.
        for number, same_colours in ((5, True), (9, True), (3, False), (4, False)):
            for size in (16, 32):
                with self.subTest(icon=number, size=size):
                    shown = outside_badge(read_png(os.path.join(ICONS, "icon_%d_%d.png" % (number, size))))
                    logo = outside_badge(skin_logo(size))
                    if same_colours:
                        self.assertSamePixels(shown, logo)
                    else:
                        # The same outline, and the letter's white where the logo has it.
                        self.assertSamePixels([p[3] for p in shown], [p[3] for p in logo])
                        white = (255, 255, 255, 255)
                        self.assertSamePixels([p == white for p in shown], [p == white for p in logo])


if __name__ == "__main__":
    unittest.main()
