#!/usr/bin/env python3
"""Generates the skin's images (resources/skin/images/*.png) from their vector descriptions in
resources/skin/art/*.json. The PNGs are committed; the check mode (used as a test) shows the script
reproduces them byte for byte:

    scripts/gen_skin_images.py            # writes the images
    scripts/gen_skin_images.py --check    # exit 1 when an image differs, is missing or is extra

Python 3 and its standard library only: a small anti-aliased rasteriser (rounded rectangles,
circles, lines, polygons; 4 x 4 samples per pixel, drawn in order, source over) and a PNG writer
(8-bit RGBA, filter 0, zlib level 9). docs/formats/skin-xml.md describes the description format;
in short, each art file holds {"colors": {...}, "images": [...]} where an image is either

  {"file": F, "cell": [w, h], "cells": [[shape, ...], ...]}      cells side by side,
  {"file": F, "frame": {...}}                                    a frame cell with markers,
  {"file": F, "arrows": {"size": n, "color": c}}                 chevrons up, right, down, left,
  {"file": F, "spinner": {"size": n, "frames": k, "color": c}}   a turning ring of dots,
  {"file": F, "states": {"cell": [w, h], "colors": [4 colours], "images": [[shape, ...], ...]}}
                                                                 four cells per image (normal,
                                                                 focused, hover, disabled), "$" in
                                                                 a shape's colour being the state's

and a shape is {"rrect": [x0, y0, x1, y1], "r": radius} / {"circle": [cx, cy, r]} /
{"line": [x0, y0, x1, y1]} / {"poly": [[x, y], ...]} with "fill", or "stroke" and "width" (lines
and outlines), colours as "#RRGGBB", "#RRGGBBAA" or a name from "colors".
"""

import argparse
import json
import math
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ART = os.path.join(ROOT, "resources", "skin", "art")
OUT = os.path.join(ROOT, "resources", "skin", "images")
SAMPLES = 4


def parse_color(text, palette):
    text = palette.get(text, text)
    if not text.startswith("#") or len(text) not in (7, 9):
        raise ValueError("bad colour %r" % text)
    r, g, b = int(text[1:3], 16), int(text[3:5], 16), int(text[5:7], 16)
    a = int(text[7:9], 16) if len(text) == 9 else 255
    return (r, g, b, a)


# ---- shapes: each answers whether a sample point is inside ----------------------------------------

def inside_rrect(x, y, box, r):
    x0, y0, x1, y1 = box
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    r = min(r, (x1 - x0) / 2, (y1 - y0) / 2)
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_circle(x, y, c):
    return (x - c[0]) ** 2 + (y - c[1]) ** 2 <= c[2] ** 2


def near_segment(x, y, seg, half):
    x0, y0, x1, y1 = seg
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
    px, py = x0 + t * dx, y0 + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half * half


def inside_poly(x, y, points):
    inside = False
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
            inside = not inside
    return inside


def shape_box(shape):
    """The shape's bounds (x0, y0, x1, y1), with room for its stroke."""
    width = shape.get("width", 1.0)
    if "rrect" in shape:
        return tuple(shape["rrect"])
    if "circle" in shape:
        cx, cy, r = shape["circle"]
        return (cx - r, cy - r, cx + r, cy + r)
    if "line" in shape:
        x0, y0, x1, y1 = shape["line"]
        h = width / 2
        return (min(x0, x1) - h, min(y0, y1) - h, max(x0, x1) + h, max(y0, y1) + h)
    xs = [p[0] for p in shape["poly"]]
    ys = [p[1] for p in shape["poly"]]
    return (min(xs), min(ys), max(xs), max(ys))


def shape_tests(shape, palette):
    """(test, colour, bounds) triples painted in order for one shape."""
    return [(t, c, shape_box(shape)) for t, c in _shape_tests(shape, palette)]


def _shape_tests(shape, palette):
    fill = parse_color(shape["fill"], palette) if "fill" in shape else None
    stroke = parse_color(shape["stroke"], palette) if "stroke" in shape else None
    width = shape.get("width", 1.0)
    tests = []
    if "rrect" in shape:
        box, r = shape["rrect"], shape.get("r", 0)
        inner = [box[0] + width, box[1] + width, box[2] - width, box[3] - width]
        if stroke:
            tests.append((lambda x, y: inside_rrect(x, y, box, r) and not inside_rrect(x, y, inner, max(r - width, 0)),
                          stroke))
            if fill:
                tests.append((lambda x, y: inside_rrect(x, y, inner, max(r - width, 0)), fill))
        elif fill:
            tests.append((lambda x, y: inside_rrect(x, y, box, r), fill))
    elif "circle" in shape:
        c = shape["circle"]
        if stroke:
            tests.append((lambda x, y: inside_circle(x, y, c) and not inside_circle(x, y, (c[0], c[1], c[2] - width)),
                          stroke))
            if fill:
                tests.append((lambda x, y: inside_circle(x, y, (c[0], c[1], c[2] - width)), fill))
        elif fill:
            tests.append((lambda x, y: inside_circle(x, y, c), fill))
    elif "line" in shape:
        seg = shape["line"]
        tests.append((lambda x, y: near_segment(x, y, seg, width / 2), stroke or fill))
    elif "poly" in shape:
        pts = shape["poly"]
        tests.append((lambda x, y: inside_poly(x, y, pts), fill))
    else:
        raise ValueError("unknown shape %r" % shape)
    return tests


def rasterise(width, height, shapes, palette, ox=0.0, oy=0.0):
    """RGBA rows (lists of 4-tuples) of the shapes drawn with their origin at (ox, oy)."""
    tests = [t for shape in shapes for t in shape_tests(shape, palette)]
    rows = []
    step = 1.0 / SAMPLES
    for py in range(height):
        row = []
        for px in range(width):
            # Only the shapes whose bounds touch this pixel can cover its samples.
            x0, y0 = px - ox, py - oy
            near = [(t, c) for t, c, (bx0, by0, bx1, by1) in tests if bx0 <= x0 + 1 and bx1 >= x0 and by0 <= y0 + 1 and by1 >= y0]
            if not near:
                row.append((0, 0, 0, 0))
                continue
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied sums
            for sy in range(SAMPLES):
                y = py + (sy + 0.5) * step - oy
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) * step - ox
                    pr = pg = pb = pa = 0.0
                    for test, (r, g, b, a) in near:
                        if test(x, y):
                            fa = a / 255.0
                            pr = r * fa + pr * (1 - fa)
                            pg = g * fa + pg * (1 - fa)
                            pb = b * fa + pb * (1 - fa)
                            pa = fa + pa * (1 - fa)
                    acc[0] += pr
                    acc[1] += pg
                    acc[2] += pb
                    acc[3] += pa
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((int(round(acc[0] / n / alpha)), int(round(acc[1] / n / alpha)),
                            int(round(acc[2] / n / alpha)), int(round(alpha * 255))))
        rows.append(row)
    return rows


# ---- image kinds ---------------------------------------------------------------------------------

def arrow_cells(spec):
    n = spec["size"]
    c = spec["color"]
    w = max(1.2, n / 7.0)
    a, m, b = n * 0.25, n * 0.5, n * 0.75
    lo, hi = n * 0.38, n * 0.62
    chevrons = [
        [[a, hi], [m, lo], [b, hi]],  # up
        [[lo, a], [hi, m], [lo, b]],  # right
        [[a, lo], [m, hi], [b, lo]],  # down
        [[hi, a], [lo, m], [hi, b]],  # left
    ]
    cells = []
    for (p0, p1, p2) in chevrons:
        cells.append([{"line": p0 + p1, "stroke": c, "width": w}, {"line": p1 + p2, "stroke": c, "width": w}])
    return {"cell": [n, n], "cells": cells}


def spinner_cells(spec):
    n, frames, c = spec["size"], spec["frames"], spec["color"]
    dots = 8
    radius, dot = n * 0.36, max(1.0, n * 0.09)
    cells = []
    for frame in range(frames):
        shapes = []
        for i in range(dots):
            angle = 2 * math.pi * i / dots - math.pi / 2
            age = (frame - i * frames // dots) % frames
            alpha = 255 - age * 200 // max(frames - 1, 1)
            colour = c + "%02X" % alpha if c.startswith("#") and len(c) == 7 else c
            shapes.append({"circle": [round(n / 2 + radius * math.cos(angle), 3),
                                      round(n / 2 + radius * math.sin(angle), 3), dot], "fill": colour})
        cells.append(shapes)
    return {"cell": [n, n], "cells": cells}


def substitute(shape, colour):
    return {k: (colour if v == "$" else v) for k, v in shape.items()}


def state_cells(spec, palette):
    cells = []
    for image in spec["images"]:
        for colour in spec["colors"]:
            cells.append([substitute(shape, palette.get(colour, colour)) for shape in image])
    return {"cell": spec["cell"], "cells": cells}


def cells_image(spec, palette):
    w, h = spec["cell"]
    strips = [rasterise(w, h, shapes, palette) for shapes in spec["cells"]]
    return [[px for strip in strips for px in strip[y]] for y in range(h)]


def frame_shapes(frame):
    """The frame's shapes in picture coordinates (the marker row and column come on top)."""
    size = frame["size"]
    w, h = (size, size) if isinstance(size, int) else size
    r = frame.get("radius", 0)
    shapes = list(frame.get("before", []))
    body = {"rrect": [0, 0, w, h], "r": r}
    if "stroke" in frame:
        body["stroke"] = frame["stroke"]
        body["width"] = frame.get("width", 1)
    if "fill" in frame:
        body["fill"] = frame["fill"]
    if "stroke" in body or "fill" in body:
        shapes.append(body)
    shapes.extend(frame.get("after", []))
    return w, h, shapes


def add_markers(rows, frame):
    """Row 0 and column 0: black markers for the stretch slices, white ones extending them to the
    content slices."""
    height, width = len(rows), len(rows[0])
    black, white = (0, 0, 0, 255), (255, 255, 255, 255)
    s = frame["stretch"]
    c = frame.get("content", s)
    sl, st, sr, sb = (s, s, s, s) if isinstance(s, int) else s
    cl, ct, cr, cb = (c, c, c, c) if isinstance(c, int) else c
    for x in range(1, width):
        inside_stretch = sl + 1 <= x <= width - 1 - sr
        inside_content = cl + 1 <= x <= width - 1 - cr
        rows[0][x] = black if inside_stretch else white if inside_content else (0, 0, 0, 0)
    for y in range(1, height):
        inside_stretch = st + 1 <= y <= height - 1 - sb
        inside_content = ct + 1 <= y <= height - 1 - cb
        rows[y][0] = black if inside_stretch else white if inside_content else (0, 0, 0, 0)
    rows[0][0] = (0, 0, 0, 0)


def frame_image(spec, palette):
    frame = spec["frame"]
    w, h, shapes = frame_shapes(frame)
    rows = rasterise(w + 1, h + 1, shapes, palette, 1.0, 1.0)
    if frame.get("mask"):
        # The shape alone in opaque black: its alpha is the frame's mask.
        shapes = frame.get("maskShapes") or [{"rrect": [0, 0, w, h], "r": frame.get("radius", 0), "fill": "#000000"}]
        rows = rasterise(w + 1, h + 1, shapes, palette, 1.0, 1.0)
        for x in range(w + 1):
            rows[0][x] = (0, 0, 0, 0)
        for y in range(h + 1):
            rows[y][0] = (0, 0, 0, 0)
        return rows
    add_markers(rows, frame)
    return rows


def png_bytes(rows):
    height, width = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for r, g, b, a in row:
            raw.extend((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def build_all():
    images = {}
    for name in sorted(os.listdir(ART)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(ART, name), encoding="utf-8") as f:
            art = json.load(f)
        palette = art.get("colors", {})
        for spec in art["images"]:
            if "frame" in spec:
                rows = frame_image(spec, palette)
            elif "arrows" in spec:
                arrows = dict(spec["arrows"], color=palette.get(spec["arrows"]["color"], spec["arrows"]["color"]))
                rows = cells_image(arrow_cells(arrows), palette)
            elif "spinner" in spec:
                spinner = dict(spec["spinner"], color=palette.get(spec["spinner"]["color"], spec["spinner"]["color"]))
                rows = cells_image(spinner_cells(spinner), palette)
            elif "states" in spec:
                rows = cells_image(state_cells(spec["states"], palette), palette)
            else:
                rows = cells_image(spec, palette)
            if spec["file"] in images:
                raise ValueError("two descriptions of %s" % spec["file"])
            images[spec["file"]] = png_bytes(rows)
    return images


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed images")
    args = parser.parse_args()
    present = {n for n in os.listdir(OUT) if n.endswith(".png")} if os.path.isdir(OUT) else set()
    return check_or_write(build_all(), OUT, present, args.check)


def check_or_write(files, out, present, check):
    """Compares `files` (name -> bytes) with those `present` in `out` (1 when any differs, is missing or is
    not described), or writes them there (0)."""
    if check:
        bad = sorted(n for n in files if n not in present or open(os.path.join(out, n), "rb").read() != files[n])
        extra = sorted(present - set(files))
        for n in bad:
            print("differs or missing: %s" % n)
        for n in extra:
            print("not described: %s" % n)
        return 1 if bad or extra else 0
    os.makedirs(out, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
