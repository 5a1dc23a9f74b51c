#!/usr/bin/env python3
"""Draws the wizard's artwork and the Windows application icon.

    scripts/make-artwork.py            redraw resources/Artwork/*, resources/korvo-setup.ico
                                       and resources/icons/*
    scripts/make-artwork.py --out DIR  draw the same files under DIR instead

Only the Python standard library is used: the PNG and ICO files are written
here with zlib and struct.  The output depends on nothing but this script, so
running it again reproduces the committed pictures.

Pictures:
    Artwork/watermark.png            168 x 475 RGBA  soft vertical gradient
    Artwork/banner.png               600 x 100 RGBA  muted colour-bar strip
    Artwork/Korvo-Updater-logo.png   256 x 100 RGBA  product logo
    Artwork/*@2x.png                 the same three at twice the size, for screens scaled above 100 %
    Artwork/preview/pattern-N.png    192 x 128 RGB   the ten stored test patterns, N = 0..9
    korvo-setup.ico                  256 (PNG), 48, 32, 16 (BMP) pixel application icon
    icons/hicolor/NxN/apps/korvo-setup.png
                                     N x N RGBA  the same icon for the Linux desktop (freedesktop
                                     hicolor theme), N = 16, 22, 24, 32, 48, 64, 128, 256
"""

import argparse
import math
import os
import struct
import zlib

# --------------------------------------------------------------------------
# Bitmap font: 5 x 7 cells, '#' is ink.

GLYPHS = {
    '0': [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    '1': ["..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."],
    '2': [".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"],
    '3': ["#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."],
    '4': ["...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."],
    '5': ["#####", "#....", "####.", "....#", "....#", "#...#", ".###."],
    '6': ["..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."],
    '7': ["#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."],
    '8': [".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."],
    '9': [".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."],
    'A': [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    'D': ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    'E': ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    'K': ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    'O': [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    'P': ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    'R': ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    'T': ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    'U': ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    'V': ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
}
GLYPH_W, GLYPH_H = 5, 7

# The seven colour bars at 75 %, in the usual order.
BARS_75 = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0),
           (191, 0, 191), (191, 0, 0), (0, 0, 191)]

INK = (28, 35, 51)          # dark blue-grey of the logo lettering and frames


# --------------------------------------------------------------------------
# Canvas and file writers

class Canvas:
    """A width x height picture, 3 (RGB) or 4 (RGBA, straight alpha) bytes a pixel."""

    def __init__(self, width, height, channels, fill):
        self.width, self.height, self.channels = width, height, channels
        self.data = bytearray(bytes(fill) * (width * height))
        assert len(fill) == channels

    def pixel(self, colour):
        """The bytes of one pixel; an RGB colour on an RGBA canvas is opaque."""
        if len(colour) < self.channels:
            colour = tuple(colour) + (255,)
        return bytes(colour[:self.channels])

    def get(self, x, y):
        i = (y * self.width + x) * self.channels
        return tuple(self.data[i:i + self.channels])

    def set(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            i = (y * self.width + x) * self.channels
            self.data[i:i + self.channels] = self.pixel(colour)

    def fill_rect(self, x0, y0, x1, y1, colour):
        """Fills [x0, x1) x [y0, y1), clipped to the canvas."""
        x0, x1 = max(0, x0), min(self.width, x1)
        y0, y1 = max(0, y0), min(self.height, y1)
        if x0 >= x1:
            return
        row = self.pixel(colour) * (x1 - x0)
        for y in range(y0, y1):
            i = (y * self.width + x0) * self.channels
            self.data[i:i + len(row)] = row

    def blend(self, x, y, colour, alpha):
        """Paints colour with coverage alpha (0..1) over the pixel (source-over)."""
        if not (0 <= x < self.width and 0 <= y < self.height) or alpha <= 0:
            return
        old = self.get(x, y)
        if self.channels == 3:
            self.set(x, y, tuple(round(c * alpha + o * (1 - alpha)) for c, o in zip(colour, old)))
            return
        old_a = old[3] / 255
        out_a = alpha + old_a * (1 - alpha)
        rgb = tuple(round((c * alpha + o * old_a * (1 - alpha)) / out_a) for c, o in zip(colour[:3], old[:3]))
        self.set(x, y, rgb + (round(out_a * 255),))


def png_bytes(canvas):
    """Encodes a canvas as an 8-bit PNG: colour type 6 (RGBA) or 2 (RGB)."""
    w, h, ch = canvas.width, canvas.height, canvas.channels
    stride = w * ch
    raw = bytearray()
    prev = bytes(stride)
    for y in range(h):
        line = bytes(canvas.data[y * stride:(y + 1) * stride])
        # Try filters None, Sub and Up; keep the one with the smallest sum of
        # signed residuals (the usual heuristic).
        sub = bytes((line[i] - (line[i - ch] if i >= ch else 0)) & 0xFF for i in range(stride))
        up = bytes((line[i] - prev[i]) & 0xFF for i in range(stride))
        choices = [(0, line), (1, sub), (2, up)]
        ftype, fdata = min(choices, key=lambda c: sum(b if b < 128 else 256 - b for b in c[1]))
        raw.append(ftype)
        raw += fdata
        prev = line

    def chunk(tag, body):
        return (struct.pack(">I", len(body)) + tag + body
                + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF))

    colour_type = 6 if ch == 4 else 2
    ihdr = struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def bmp_icon_bytes(canvas):
    """An ICO image entry in BMP form: 32-bit BGRA rows bottom-up, then the 1-bit AND mask."""
    w, h = canvas.width, canvas.height
    mask_stride = ((w + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for y in reversed(range(h)):
        bits = bytearray(mask_stride)
        for x in range(w):
            r, g, b, a = canvas.get(x, y)
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(entries):
    """Packs (size, image bytes) pairs into an ICO file."""
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    body = b""
    for size, data in entries:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


# --------------------------------------------------------------------------
# Drawing helpers

def lerp(a, b, t):
    return a + (b - a) * t


def mix(c0, c1, t):
    return tuple(round(lerp(a, b, t)) for a, b in zip(c0, c1))


def gradient(stops, t):
    """Colour at t (0..1) along a list of (position, colour) stops."""
    t = min(max(t, 0.0), 1.0)
    for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
        if t <= p1:
            return mix(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0.0)
    return stops[-1][1]


def paint(canvas, sampler, x0, y0, x1, y1, ss=4):
    """Anti-aliased painting: sampler(fx, fy) gives an RGB colour or None at a
    point; each pixel of the box is sampled ss x ss times and the average is
    painted with the covered fraction as its alpha."""
    n = ss * ss
    for y in range(max(0, y0), min(canvas.height, y1)):
        for x in range(max(0, x0), min(canvas.width, x1)):
            hits, acc = 0, [0, 0, 0]
            for sy in range(ss):
                fy = y + (sy + 0.5) / ss
                for sx in range(ss):
                    c = sampler(x + (sx + 0.5) / ss, fy)
                    if c is not None:
                        hits += 1
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
            if hits:
                canvas.blend(x, y, tuple(round(v / hits) for v in acc), hits / n)


def inside_rounded_rect(fx, fy, x0, y0, x1, y1, radius):
    if fx < x0 or fx > x1 or fy < y0 or fy > y1:
        return False
    cx = min(max(fx, x0 + radius), x1 - radius)
    cy = min(max(fy, y0 + radius), y1 - radius)
    return (fx - cx) ** 2 + (fy - cy) ** 2 <= radius * radius


def text_width(text, scale, spacing):
    return len(text) * GLYPH_W * scale + (len(text) - 1) * spacing


def draw_text(canvas, text, x, y, scale, colour, spacing=None, alpha=1.0):
    """Draws text in the bitmap font, each cell a scale x scale block."""
    if spacing is None:
        spacing = scale
    for ch in text:
        for row, line in enumerate(GLYPHS[ch]):
            for col, cell in enumerate(line):
                if cell == '#':
                    bx, by = x + col * scale, y + row * scale
                    if alpha >= 1.0:
                        canvas.fill_rect(bx, by, bx + scale, by + scale, colour)
                    else:
                        for py in range(by, by + scale):
                            for px in range(bx, bx + scale):
                                canvas.blend(px, py, colour, alpha)
        x += GLYPH_W * scale + spacing


def bar_mark_sampler(x0, y0, size):
    """The product mark: a rounded square with a dark frame holding the seven
    colour bars over a short strip of reversed bars.  Returns a sampler for paint()."""
    radius = size * 0.2
    frame = max(1.0, size * 0.07)
    ix0, iy0, ix1, iy1 = x0 + frame, y0 + frame, x0 + size - frame, y0 + size - frame
    inner_r = max(0.0, radius - frame)
    split = iy0 + (iy1 - iy0) * 0.72
    reverse = [BARS_75[6], INK, BARS_75[4], INK, BARS_75[2], INK, BARS_75[0]]

    def sample(fx, fy):
        if not inside_rounded_rect(fx, fy, x0, y0, x0 + size, y0 + size, radius):
            return None
        if not inside_rounded_rect(fx, fy, ix0, iy0, ix1, iy1, inner_r):
            return INK
        i = min(6, int((fx - ix0) / (ix1 - ix0) * 7))
        return BARS_75[i] if fy < split else reverse[i]
    return sample


# --------------------------------------------------------------------------
# Wizard pictures

def draw_watermark(s=1):
    """168 x 475 (times s): soft vertical gradient from pale blue to pale teal,
    with a faint colour-bar band near the bottom; the right edge fades out.
    The wizard lists its step boxes over it, so it stays light behind dark
    text."""
    w, h = 168 * s, 475 * s
    c = Canvas(w, h, 4, (0, 0, 0, 0))
    stops = [(0.0, (188, 206, 228)), (0.55, (212, 232, 236)), (1.0, (236, 242, 240))]
    for y in range(h):
        colour = gradient(stops, y / (h - 1))
        for x in range(w):
            alpha = 255 if x < w - 16 * s else round(255 * (w - x) / (17 * s))
            c.set(x, y, colour + (alpha,))
    band_top, band_h = h - 70 * s, 10 * s
    for i, bar in enumerate(BARS_75):
        bx0, bx1 = i * (w - 16 * s) // 7, (i + 1) * (w - 16 * s) // 7
        for y in range(band_top, band_top + band_h):
            for x in range(bx0, bx1):
                c.blend(x, y, bar, 0.35)
    return c


def draw_banner(s=1):
    """600 x 100 (times s): the colour bars, washed out towards a light grey so
    that the page title stays readable over them; more transparent on the
    left."""
    w, h = 600 * s, 100 * s
    c = Canvas(w, h, 4, (0, 0, 0, 0))
    muted = [mix(bar, (236, 238, 242), 0.72) for bar in BARS_75]
    for x in range(w):
        bar = muted[x * 7 // w]
        alpha = round(lerp(150, 255, x / (w - 1)))
        for y in range(h):
            # A little darker towards the bottom edge.
            shade = 1.0 - 0.10 * (y / (h - 1)) ** 2
            c.set(x, y, tuple(round(v * shade) for v in bar) + (alpha,))
    # A thin strip of the full-strength bars along the bottom edge.
    for x in range(w):
        bar = mix(BARS_75[x * 7 // w], (128, 128, 128), 0.25)
        c.fill_rect(x, h - 5 * s, x + 1, h, bar + (255,))
    return c


def draw_logo(s=1):
    """256 x 100 (times s) on a transparent background: the colour-bar mark and
    the word KORVO in the block font, with UPDATER beneath it."""
    w, h = 256 * s, 100 * s
    c = Canvas(w, h, 4, (0, 0, 0, 0))
    mark = 58 * s
    mx, my = 6 * s, (h - mark) // 2
    paint(c, bar_mark_sampler(mx, my, mark), mx, my, mx + mark + 1, my + mark + 1)

    scale, spacing = 6 * s, 5 * s
    tx = mx + mark + 12 * s
    ty = my + s
    # Soft shadow first, then the lettering.
    draw_text(c, "KORVO", tx + 2 * s, ty + 2 * s, scale, (0, 0, 0), spacing, alpha=0.25)
    draw_text(c, "KORVO", tx, ty, scale, INK, spacing)
    sub = "UPDATER"
    sub_scale, sub_spacing = 2 * s, 4 * s
    sx = tx + text_width("KORVO", scale, spacing) - text_width(sub, sub_scale, sub_spacing)
    draw_text(c, sub, sx, ty + GLYPH_H * scale + 5 * s, sub_scale, (70, 110, 140), sub_spacing)
    return c


def draw_icon(size):
    """The application icon: the product mark filling the square."""
    c = Canvas(size, size, 4, (0, 0, 0, 0))
    margin = size / 32
    paint(c, bar_mark_sampler(margin, margin, size - 2 * margin), 0, 0, size, size,
          ss=3 if size > 64 else 4)
    return c


# The sizes of the desktop icon in the freedesktop hicolor theme.
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


# --------------------------------------------------------------------------
# Pattern previews: 192 x 128 RGB, one per stored pattern position

PW, PH = 192, 128
WHITE, BLACK = (255, 255, 255), (0, 0, 0)


def grey(v):
    v = round(min(max(v, 0), 255))
    return (v, v, v)


def draw_position_number(c, number):
    """The position number in large digits on a black box with a white rim,
    in the top left corner, legible when the picture is shown 100 pixels wide."""
    scale, pad, rim = 6, 5, 2
    dw, dh = GLYPH_W * scale, GLYPH_H * scale
    x0, y0 = 5, 5
    x1, y1 = x0 + dw + 2 * (pad + rim), y0 + dh + 2 * (pad + rim)
    c.fill_rect(x0, y0, x1, y1, WHITE)
    c.fill_rect(x0 + rim, y0 + rim, x1 - rim, y1 - rim, BLACK)
    draw_text(c, str(number), x0 + rim + pad, y0 + rim + pad, scale, WHITE)


def pattern_colour_bars():
    """75 % colour bars over reversed bars and a strip with white, -I, +Q and PLUGE."""
    c = Canvas(PW, PH, 3, BLACK)
    reverse = [BARS_75[6], BLACK, BARS_75[4], BLACK, BARS_75[2], BLACK, BARS_75[0]]
    top, mid = 86, 96
    for x in range(PW):
        i = x * 7 // PW
        c.fill_rect(x, 0, x + 1, top, BARS_75[i])
        c.fill_rect(x, top, x + 1, mid, reverse[i])
    quarter = PW * 5 // 28
    bottom = [(0, 33, 76), WHITE, (50, 0, 106), BLACK]
    for i, colour in enumerate(bottom):
        c.fill_rect(i * quarter, mid, (i + 1) * quarter, PH, colour)
    px = 4 * quarter
    third = (PW * 6 // 7 - px) // 3
    for i, level in enumerate((0, 10, 20)):
        c.fill_rect(px + i * third, mid, px + (i + 1) * third, PH, grey(level))
    return c


def pattern_grey_ramp():
    """An eleven-step grey staircase over a continuous black-to-white ramp."""
    c = Canvas(PW, PH, 3, BLACK)
    for x in range(PW):
        step = x * 11 // PW
        c.fill_rect(x, 0, x + 1, 62, grey(step * 25.5))
        c.fill_rect(x, 66, x + 1, PH, grey(x * 255 / (PW - 1)))
    c.fill_rect(0, 62, PW, 66, grey(128))
    return c


def pattern_crosshatch():
    """White grid lines every 16 pixels on black, the centre lines doubled."""
    c = Canvas(PW, PH, 3, BLACK)
    for x in list(range(0, PW, 16)) + [PW - 2]:
        c.fill_rect(x, 0, x + 2, PH, WHITE)
    for y in list(range(0, PH, 16)) + [PH - 2]:
        c.fill_rect(0, y, PW, y + 2, WHITE)
    c.fill_rect(PW // 2 - 2, 0, PW // 2 + 2, PH, WHITE)
    c.fill_rect(0, PH // 2 - 2, PW, PH // 2 + 2, WHITE)
    return c


def pattern_checkerboard():
    """Black and white squares, 12 x 8 of 16 pixels."""
    c = Canvas(PW, PH, 3, BLACK)
    for j in range(PH // 16):
        for i in range(PW // 16):
            if (i + j) % 2 == 0:
                c.fill_rect(i * 16, j * 16, (i + 1) * 16, (j + 1) * 16, WHITE)
    return c


def pattern_multiburst():
    """White and black reference flags, then six sine packets of rising frequency."""
    c = Canvas(PW, PH, 3, grey(128))
    flag_w = 24
    c.fill_rect(0, 12, flag_w // 2, PH - 12, WHITE)
    c.fill_rect(flag_w // 2, 12, flag_w, PH - 12, BLACK)
    periods = [24, 14, 9, 6, 4, 3]
    packet_w = (PW - flag_w) // len(periods)
    for k, period in enumerate(periods):
        x0 = flag_w + k * packet_w
        for x in range(x0 + 2, x0 + packet_w - 2):
            v = 128 + 110 * math.sin(2 * math.pi * (x - x0 - 2) / period)
            c.fill_rect(x, 12, x + 1, PH - 12, grey(v))
    return c


def pattern_colour_ramps():
    """Red, green, blue and grey ramps from black to full, one band each."""
    c = Canvas(PW, PH, 3, BLACK)
    bands = [(1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 1)]
    band_h = PH // len(bands)
    for j, (r, g, b) in enumerate(bands):
        for x in range(PW):
            v = round(x * 255 / (PW - 1))
            c.fill_rect(x, j * band_h, x + 1, (j + 1) * band_h, (r * v, g * v, b * v))
    return c


def pattern_pluge():
    """PLUGE: bars just below and above black on a black field, with grey patches."""
    c = Canvas(PW, PH, 3, grey(12))
    for i, level in enumerate((0, 12, 28)):
        x0 = 56 + i * 22
        c.fill_rect(x0, 16, x0 + 16, PH - 16, grey(level))
    patches = [255, 191, 128, 64]
    patch_h = (PH - 32) // len(patches)
    for i, level in enumerate(patches):
        c.fill_rect(140, 16 + i * patch_h, 176, 16 + (i + 1) * patch_h, grey(level))
    return c


def pattern_zone_plate():
    """A circular zone plate: rings whose frequency rises with the radius."""
    c = Canvas(PW, PH, 3, BLACK)
    cx, cy = PW / 2, PH / 2
    k = 0.5 * math.pi / 110  # reaches half the pixel rate 110 pixels out
    for y in range(PH):
        for x in range(PW):
            r2 = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2
            c.set(x, y, grey(127.5 + 127.5 * math.cos(k * r2)))
    return c


def pattern_white_window():
    """A white window covering the middle quarter of a black field."""
    c = Canvas(PW, PH, 3, BLACK)
    c.fill_rect(PW // 4, PH // 4, PW * 3 // 4, PH * 3 // 4, WHITE)
    return c


def pattern_hue_sweep():
    """Every hue across, from white at the top through full colour to black."""
    c = Canvas(PW, PH, 3, BLACK)
    for x in range(PW):
        h6 = x * 6 / PW
        i, f = int(h6), h6 - int(h6)
        hue = [(1, f, 0), (1 - f, 1, 0), (0, 1, f), (0, 1 - f, 1), (f, 0, 1), (1, 0, 1 - f)][i]
        for y in range(PH):
            t = y / (PH - 1)
            if t < 0.5:
                rgb = tuple(lerp(1.0, v, t * 2) for v in hue)
            else:
                rgb = tuple(v * (2 - t * 2) for v in hue)
            c.set(x, y, tuple(round(v * 255) for v in rgb))
    return c


PATTERNS = [
    pattern_colour_bars,
    pattern_grey_ramp,
    pattern_crosshatch,
    pattern_checkerboard,
    pattern_multiburst,
    pattern_colour_ramps,
    pattern_pluge,
    pattern_zone_plate,
    pattern_white_window,
    pattern_hue_sweep,
]


def draw_pattern(number):
    c = PATTERNS[number]()
    draw_position_number(c, number)
    return c


# --------------------------------------------------------------------------

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Draw the wizard artwork and the application icon.")
    parser.add_argument("--out", default=os.path.join(here, "..", "resources"),
                        help="resources folder to write into (default: the project's resources/)")
    out = os.path.normpath(parser.parse_args().out)
    art = os.path.join(out, "Artwork")

    # The wizard's pictures also at twice their size, for screens scaled
    # above 100 % (Qt picks the @2x file there).
    for scale, suffix in ((1, ""), (2, "@2x")):
        write(os.path.join(art, "watermark%s.png" % suffix), png_bytes(draw_watermark(scale)))
        write(os.path.join(art, "banner%s.png" % suffix), png_bytes(draw_banner(scale)))
        write(os.path.join(art, "Korvo-Updater-logo%s.png" % suffix), png_bytes(draw_logo(scale)))
    for n in range(10):
        write(os.path.join(art, "preview", "pattern-%d.png" % n), png_bytes(draw_pattern(n)))
    write(os.path.join(out, "korvo-setup.ico"),
          ico_bytes([(256, png_bytes(draw_icon(256)))]
                    + [(s, bmp_icon_bytes(draw_icon(s))) for s in (48, 32, 16)]))
    for s in HICOLOR_SIZES:
        write(os.path.join(out, "icons", "hicolor", "%dx%d" % (s, s), "apps", "korvo-setup.png"),
              png_bytes(draw_icon(s)))


if __name__ == "__main__":
    main()
