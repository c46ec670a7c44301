#!/usr/bin/python3
"""Draws the exception box's button pictures ("mei" + the action's name) as PNG files in this
folder: 16 x 16 (the big error picture 32 x 32), straight alpha, each shape sampled 4 x 4 times a
pixel for smooth edges. Run it again after changing a picture; the PNG files are kept in the
tree, so the build needs no Python picture library.

    python3 draw_icons.py
"""
import math
import os
import struct
import zlib

SAMPLES = 4


def png(path, side, pixels):
    """pixels: rows of (r, g, b, a) tuples, top row first."""
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


# ----- shapes: each answers whether a point (in pixel units, 0..side) lies inside

def polygon(*points):
    def inside(x, y):
        hit = False
        for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
            if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
                hit = not hit
        return hit
    return inside


def rect(x1, y1, x2, y2):
    return lambda x, y: x1 <= x < x2 and y1 <= y < y2


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r1, r2, start=0.0, end=360.0):
    """Between radii r1 and r2, from angle start to end (degrees, clockwise from 3 o'clock)."""
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if not r1 <= d <= r2:
            return False
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360
        return (start <= a <= end) if start <= end else (a >= start or a <= end)
    return inside


def line(x1, y1, x2, y2, width):
    def inside(x, y):
        dx, dy = x2 - x1, y2 - y1
        t = max(0.0, min(1.0, ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (x1 + t * dx), y - (y1 + t * dy)) <= width / 2
    return inside


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


def draw(side, layers):
    """layers: (shape, (r, g, b)) painted in order, each over the ones before."""
    rows = []
    for py in range(side):
        row = []
        for px in range(side):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x, y = px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES
                    colour = None
                    for shape, c in layers:
                        if shape(x, y):
                            colour = c
                    if colour:
                        r, g, b, a = r + colour[0], g + colour[1], b + colour[2], a + 1
            n = SAMPLES * SAMPLES
            if a:
                row.append((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


BLUE, DARK_BLUE, GREEN, RED, GREY = (40, 100, 200), (20, 50, 120), (30, 150, 50), (200, 30, 30), (130, 130, 130)
WHITE, DARK = (255, 255, 255), (50, 50, 50)

ICONS = {
    # An envelope: a white letter with a dark outline and its flap.
    "send": (16, [
        (rect(1, 3, 15, 13), DARK),
        (rect(2, 4, 14, 12), WHITE),
        (line(2, 4.5, 8, 9, 1.2), DARK),
        (line(14, 4.5, 8, 9, 1.2), DARK),
    ]),
    # A floppy disk: dark blue, a white label below, a grey shutter above.
    "save": (16, [
        (polygon((1, 1), (13, 1), (15, 3), (15, 15), (1, 15)), DARK_BLUE),
        (rect(4, 9, 12, 15), WHITE),
        (rect(5, 1, 11, 6), GREY),
        (rect(8.5, 2, 10, 5), DARK_BLUE),
    ]),
    # A printer: a sheet above a grey body with a dark slot.
    "print": (16, [
        (rect(4, 1, 12, 7), DARK),
        (rect(5, 2, 11, 7), WHITE),
        (rect(1, 6, 15, 13), GREY),
        (rect(3, 10, 13, 11.5), DARK),
        (rect(12, 7.5, 13.5, 9), GREEN),
    ]),
    # A page of text under a magnifying glass.
    "show": (16, [
        (rect(1, 1, 11, 15), DARK),
        (rect(2, 2, 10, 14), WHITE),
        (rect(3, 4, 9, 5), GREY),
        (rect(3, 7, 9, 8), GREY),
        (rect(3, 10, 7, 11), GREY),
        (line(11, 11, 15, 15, 2.2), DARK),
        (ring(9.5, 9.5, 2.2, 3.6), DARK_BLUE),
    ]),
    # A green "go on" triangle.
    "continue": (16, [
        (polygon((3, 1.5), (14, 8), (3, 14.5)), GREEN),
    ]),
    # The same, greyed and crossed: the program cannot go on.
    "cantContinue": (16, [
        (polygon((3, 1.5), (14, 8), (3, 14.5)), GREY),
        (line(2, 14, 14, 2, 1.8), RED),
    ]),
    # A circular arrow.
    "restart": (16, [
        (ring(8, 8.5, 4, 6.2, 300, 240), BLUE),
        (polygon((9.5, 0.5), (14.5, 2.5), (10.5, 7)), BLUE),
    ]),
    # A red disc with a white cross.
    "close": (16, [
        (circle(8, 8, 7.3), RED),
        (line(5, 5, 11, 11, 2), WHITE),
        (line(11, 5, 5, 11, 2), WHITE),
    ]),
    # The box's big picture: a red disc with a white exclamation mark.
    "big": (32, [
        (circle(16, 16, 15), RED),
        (line(16, 7, 16, 19, 4), WHITE),
        (circle(16, 24.5, 2.3), WHITE),
    ]),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, (side, layers) in ICONS.items():
        png(os.path.join(here, "mei%s.png" % name), side, draw(side, layers))


if __name__ == "__main__":
    main()
