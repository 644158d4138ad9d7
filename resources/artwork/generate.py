#!/usr/bin/python3
"""Draws the launcher's artwork and writes it in the forms the resource
compiler takes: icon 128, background 129, the window outline 130, the nine
button faces and cursor 134.

    generate.py OUTDIR

Everything is drawn from code so the artwork can be changed and rebuilt;
nothing here is copied from elsewhere. Needs Pillow (Debian: python3-pil).
"""
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

# The window outline: a 558 x 380 rectangle with rounded corners, one band
# per pixel row near the top and bottom edges. The dialog clips itself to
# exactly these rectangles, so the background is drawn from them too.
OUTLINE = [
    (20, 0, 533, 1), (18, 1, 535, 2), (16, 2, 537, 3), (15, 3, 538, 4),
    (13, 4, 540, 5), (12, 5, 541, 6), (11, 6, 542, 7), (10, 7, 544, 8),
    (9, 8, 545, 9), (8, 9, 546, 10), (7, 10, 548, 11), (2, 11, 3, 12),
    (6, 11, 549, 12), (5, 12, 551, 13), (4, 13, 553, 14), (4, 14, 554, 15),
    (3, 15, 555, 16), (2, 16, 556, 17), (2, 17, 557, 18), (1, 18, 557, 19),
    (0, 19, 558, 358), (0, 358, 557, 360), (0, 360, 556, 362),
    (0, 362, 555, 364), (0, 364, 554, 365), (0, 365, 553, 366),
    (1, 366, 553, 367), (2, 367, 552, 368), (3, 368, 551, 369),
    (4, 369, 550, 370), (4, 370, 549, 371), (5, 371, 548, 372),
    (7, 372, 547, 373), (8, 373, 546, 374), (9, 374, 544, 375),
    (10, 375, 543, 376), (11, 376, 542, 377), (13, 377, 540, 378),
    (15, 378, 538, 379), (16, 379, 536, 380),
]
OUTLINE_BOUNDS = (0, 0, 558, 380)

BACKGROUND_SIZE = (580, 400)
# Flat panel behind the buttons: the buttons' rounded corners are filled with
# this colour, so they blend in wherever the frame metrics put the buttons.
PANEL = (22, 52, 82)
PANEL_BOX = (186, 128, 372, 322)

# Face sizes (normal, hover, pressed) of the three buttons.
BUTTONS = {
    "usermanual": ((131, 111, 42), (132, 111, 42), (133, 110, 42)),
    "setup": ((136, 111, 43), (137, 111, 43), (138, 110, 41)),
    "exit": ((139, 111, 41), (140, 111, 41), (141, 110, 41)),
}

FONT_DIRS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation"]


def font(names, size):
    for d in FONT_DIRS:
        for n in names:
            p = os.path.join(d, n)
            if os.path.exists(p):
                return ImageFont.truetype(p, size)
    return ImageFont.load_default()


def bold(size):
    return font(["DejaVuSans-Bold.ttf", "LiberationSans-Bold.ttf"], size)


def regular(size):
    return font(["DejaVuSans.ttf", "LiberationSans-Regular.ttf"], size)


def region_bytes():
    rects = b"".join(struct.pack("<4i", *r) for r in OUTLINE)
    header = struct.pack("<4I4i", 32, 1, len(OUTLINE), len(rects), *OUTLINE_BOUNDS)
    return header + rects


def outline_mask(size):
    m = Image.new("L", size, 0)
    d = ImageDraw.Draw(m)
    for l, t, r, b in OUTLINE:
        d.rectangle((l, t, r - 1, b - 1), fill=255)
    return m


def vgradient(size, top, bottom):
    w, h = size
    img = Image.new("RGB", size)
    px = img.load()
    for y in range(h):
        f = y / max(1, h - 1)
        c = tuple(int(top[i] + (bottom[i] - top[i]) * f) for i in range(3))
        for x in range(w):
            px[x, y] = c
    return img


def background():
    w, h = BACKGROUND_SIZE
    img = vgradient(BACKGROUND_SIZE, (14, 36, 62), (10, 74, 98))
    d = ImageDraw.Draw(img)

    # Soft light from the upper right.
    glow = Image.new("L", BACKGROUND_SIZE, 0)
    ImageDraw.Draw(glow).ellipse((300, -160, 720, 260), fill=70)
    glow = glow.filter(ImageFilter.GaussianBlur(60))
    img = Image.composite(Image.new("RGB", BACKGROUND_SIZE, (60, 150, 190)), img, glow)
    d = ImageDraw.Draw(img)

    # Circuit motif on the right: traces ending in pads, around a chip.
    trace = (70, 160, 200)
    cx, cy = 462, 228
    for i, (dx, dy) in enumerate([(-1, -1), (1, -1), (1, 1), (-1, 1)]):
        for k in range(3):
            off = 14 + 12 * k
            x0, y0 = cx + dx * 40, cy + dy * (off - 8)
            x1 = cx + dx * (62 + 10 * k)
            y1 = cy + dy * (70 + 14 * k)
            d.line((x0, y0, x1, y0), fill=trace, width=2)
            d.line((x1, y0, x1, y1), fill=trace, width=2)
            d.ellipse((x1 - 4, y1 - 4, x1 + 4, y1 + 4), outline=trace, width=2)
    d.rounded_rectangle((cx - 40, cy - 40, cx + 40, cy + 40), radius=8,
                        fill=(18, 44, 70), outline=(120, 200, 230), width=2)
    for k in range(5):
        y = cy - 28 + 14 * k
        d.line((cx - 48, y, cx - 41, y), fill=(120, 200, 230), width=3)
        d.line((cx + 41, y, cx + 48, y), fill=(120, 200, 230), width=3)
    d.text((cx, cy), "V", font=bold(40), fill=(236, 196, 96), anchor="mm")

    # Title block.
    d.text((38, 32), "Dravonel", font=bold(42), fill=(245, 248, 252))
    d.text((41, 86), "VELTA Driver Package", font=regular(17), fill=(150, 210, 232))
    d.line((40, 116, 360, 116), fill=(236, 196, 96), width=2)

    # Panel behind the buttons.
    d.rounded_rectangle(PANEL_BOX, radius=14, fill=PANEL, outline=(64, 120, 156), width=1)

    # Step marks to the left of the three buttons.
    for k, y in enumerate((180, 229, 278)):
        d.ellipse((148, y - 13, 174, y + 13), outline=(236, 196, 96), width=2)
        d.text((161, y), str(k + 1), font=bold(15), fill=(236, 196, 96), anchor="mm")

    d.text((40, 348), "Version 1.0", font=regular(12), fill=(120, 170, 196))

    # Rim along the outline so the rounded shape reads as an edge. The mask is
    # eroded on a padded canvas: at the bitmap's own border the filter would
    # otherwise repeat the edge pixels and leave the top and left edges bare.
    mask = outline_mask(BACKGROUND_SIZE)
    pad = 8
    padded = Image.new("L", (w + 2 * pad, h + 2 * pad), 0)
    padded.paste(mask, (pad, pad))

    def erode(img, size):
        return img.filter(ImageFilter.MinFilter(size))

    inner_padded = erode(padded, 5)
    inner = inner_padded.crop((pad, pad, pad + w, pad + h))
    rim = Image.new("L", BACKGROUND_SIZE, 0)
    rim.paste(255, mask=mask)
    rim.paste(0, mask=inner)
    img = Image.composite(Image.new("RGB", BACKGROUND_SIZE, (96, 170, 205)), img, rim)
    inner2 = erode(inner_padded, 3).crop((pad, pad, pad + w, pad + h))
    edge = Image.new("L", BACKGROUND_SIZE, 0)
    edge.paste(255, mask=inner)
    edge.paste(0, mask=inner2)
    img = Image.composite(Image.new("RGB", BACKGROUND_SIZE, (8, 24, 40)), img, edge)
    return img


FACES = {
    # state: (top colour, bottom colour, border, highlight)
    0: ((252, 252, 253), (200, 210, 222), (120, 140, 160), (255, 255, 255)),
    1: ((255, 246, 214), (240, 196, 92), (170, 120, 30), (255, 252, 236)),
    2: ((226, 178, 72), (248, 222, 150), (130, 92, 24), (214, 164, 60)),
}


def button_face(size, state):
    w, h = size
    top, bottom, border, light = FACES[state]
    scale = 4  # drawn large and reduced, for smooth corners
    big = (w * scale, h * scale)
    face = vgradient(big, top, bottom)
    mask = Image.new("L", big, 0)
    md = ImageDraw.Draw(mask)
    md.rounded_rectangle((0, 0, big[0] - 1, big[1] - 1), radius=11 * scale, fill=255)
    # Soft gloss over the upper half, fading out towards the middle.
    gloss = Image.new("L", big, 0)
    gd = ImageDraw.Draw(gloss)
    top_half = big[1] // 2
    for y in range(2 * scale, top_half):
        a = int(110 * (1 - (y - 2 * scale) / max(1, top_half - 2 * scale)))
        gd.line((3 * scale, y, big[0] - 1 - 3 * scale, y), fill=a)
    face = Image.composite(Image.new("RGB", big, light), face, gloss)
    img = Image.new("RGB", big, PANEL)
    img.paste(face, mask=mask)
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((0, 0, big[0] - 1, big[1] - 1), radius=11 * scale,
                        outline=border, width=scale + 1)
    return img.resize(size, Image.LANCZOS)


def icon_image(n):
    s = 8
    big = n * s
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    r = big // 5
    d.rounded_rectangle((0, 0, big - 1, big - 1), radius=r, fill=(16, 58, 92, 255),
                        outline=(96, 170, 205, 255), width=max(s, big // 24))
    d.rounded_rectangle((big // 8, big // 8, big - 1 - big // 8, big // 2), radius=r // 2,
                        fill=(32, 96, 136, 255))
    d.text((big // 2, big // 2 + big // 40), "D", font=bold(int(big * 0.72)),
           fill=(236, 196, 96, 255), anchor="mm")
    return img.resize((n, n), Image.LANCZOS)


def dib_8bit(img):
    """BITMAPINFOHEADER + palette + XOR pixels + AND mask, as icons store them."""
    n = img.size[0]
    alpha = img.getchannel("A").point(lambda a: 255 if a >= 128 else 0)
    rgb = Image.new("RGB", img.size, (0, 0, 0))
    rgb.paste(img.convert("RGB"), mask=alpha)
    pal_img = rgb.quantize(colors=256, method=Image.MEDIANCUT, dither=Image.NONE)
    pal = pal_img.getpalette()[:768]
    pal += [0] * (768 - len(pal))
    header = struct.pack("<IiiHHIIiiII", 40, n, n * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    palette = b"".join(struct.pack("<BBBB", pal[3 * i + 2], pal[3 * i + 1], pal[3 * i], 0)
                       for i in range(256))
    stride = (n + 3) & ~3
    px = pal_img.load()
    xor = bytearray()
    for y in range(n - 1, -1, -1):
        row = bytes(px[x, y] for x in range(n))
        xor += row + b"\0" * (stride - n)
    and_stride = ((n + 31) // 32) * 4
    am = alpha.load()
    andm = bytearray()
    for y in range(n - 1, -1, -1):
        row = bytearray(and_stride)
        for x in range(n):
            if am[x, y] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        andm += row
    return header + palette + bytes(xor) + bytes(andm)


def icon_file(sizes):
    images = [dib_8bit(icon_image(n)) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 8, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


# 16-colour palette of the cursor; only black and white are used.
VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]

HOT_SPOT = (12, 1)


def hand_cursor():
    """A pointing hand whose index fingertip is the hot spot (12, 1)."""
    img = Image.new("L", (32, 32), 0)       # 0 transparent, 1 black, 2 white
    d = ImageDraw.Draw(img)
    shape = [(10, 2), (11, 1), (13, 1), (14, 2), (14, 11), (16, 10), (18, 10), (19, 11),
             (20, 11), (22, 11), (23, 12), (24, 12), (26, 13), (27, 14), (27, 22),
             (25, 26), (24, 29), (13, 29), (12, 26), (6, 20), (5, 18), (6, 16),
             (8, 16), (10, 18), (10, 2)]
    d.polygon(shape, fill=2, outline=1)
    for x0, y0 in ((14, 12), (19, 12), (23, 13)):
        d.line((x0, y0, x0, y0 + 6), fill=1)
    d.line((13, 26, 24, 26), fill=1)
    return img


def cursor_file():
    img = hand_cursor()
    px = img.load()
    header = struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in VGA16)
    xor = bytearray()
    andm = bytearray()
    for y in range(31, -1, -1):
        row = bytearray(16)
        mrow = bytearray(4)
        for x in range(32):
            v = px[x, y]
            idx = 15 if v == 2 else 0
            if v == 0:
                mrow[x // 8] |= 0x80 >> (x % 8)
            row[x // 2] |= idx << (4 if x % 2 == 0 else 0)
        xor += row
        andm += mrow
    data = header + palette + bytes(xor) + bytes(andm)
    entry = struct.pack("<BBBBHHII", 32, 32, 16, 0, HOT_SPOT[0], HOT_SPOT[1], len(data), 22)
    return struct.pack("<HHH", 0, 2, 1) + entry + data


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: generate.py OUTDIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    write("region130.bin", region_bytes())
    background().save(os.path.join(out, "background129.bmp"))
    for faces in BUTTONS.values():
        for state, (rid, w, h) in enumerate(faces):
            button_face((w, h), state).save(os.path.join(out, "button%d.bmp" % rid))
    write("icon128.ico", icon_file([16, 24, 32, 48]))
    write("cursor134.cur", cursor_file())


if __name__ == "__main__":
    main()
