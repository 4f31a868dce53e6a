#!/usr/bin/env python3
"""Writes src/template_images.h and src/template_images.cpp: the images and
the empty Flash movie that the daemon serves as built-in templates.

Every file is drawn and encoded here (GIF89a with its own LZW coder, SWF 4
by hand), so the build needs no image tools. Each file must come out at an
exact byte size: the gap between the encoded image and that size is filled
with a GIF comment extension or by cutting the image data into more
sub-blocks, both of which every decoder skips.

    python3 scripts/gen_template_images.py   # from the source tree's root
"""

import os
import struct
import sys

# ---------------------------------------------------------------------------
# GIF (GIF89a): LZW coding and container.


def lzw_encode(pixels, min_code_size):
    """GIF variable-length LZW: codes packed least significant bit first."""
    clear = 1 << min_code_size
    eoi = clear + 1
    out = bytearray()
    acc = 0
    nbits = 0

    def emit(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def reset():
        return {(None, i): i for i in range(clear)}, eoi + 1, min_code_size + 1

    table, next_code, width = reset()
    emit(clear, width)
    prefix = None
    for p in pixels:
        key = (prefix, p)
        if key in table:
            prefix = table[key]
            continue
        emit(prefix, width)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
            # The decoder learns each code one step later than the coder,
            # so the width grows once the new code no longer fits.
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table, next_code, width = reset()
        prefix = table[(None, p)]
    if prefix is not None:
        emit(prefix, width)
    emit(eoi, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data, pieces):
    """Data sub-blocks ended by a zero-length block: the data cut into at
    least `pieces` blocks of 1 to 255 bytes, as even as possible."""
    count = min(len(data), max(pieces, -(-len(data) // 255)))
    out = bytearray()
    pos = 0
    for i in range(count):
        size = len(data) // count + (1 if i < len(data) % count else 0)
        out.append(size)
        out += data[pos:pos + size]
        pos += size
    out.append(0)
    return bytes(out)


def comment_extension(text):
    out = bytearray(b"\x21\xfe")
    for i in range(0, len(text), 255):
        piece = text[i:i + 255]
        out.append(len(piece))
        out += piece
    out.append(0)
    return bytes(out)


def gif(width, height, palette, pixels, transparent, size, comment=b"quillvane"):
    """A GIF89a file of exactly `size` bytes. `palette` is a list of RGB
    triples whose length is a power of two from 2 to 256."""
    colours = len(palette)
    bits = colours.bit_length() - 1
    assert colours == 1 << bits and 1 <= bits <= 8
    assert len(pixels) == width * height and max(pixels) < colours
    head = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80 | 0x70 | (bits - 1), 0, 0)
    head += b"".join(bytes(rgb) for rgb in palette)
    if transparent is not None:
        head += b"\x21\xf9\x04" + struct.pack("<BHB", 0x01, 0, transparent) + b"\x00"
    head += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    # The code size follows the highest index used, not the table: the
    # arrows use two of their eight colours and fit their size only so.
    min_code_size = max(2, max(pixels).bit_length())
    data = lzw_encode(pixels, min_code_size)
    base = len(head) + 1 + len(sub_blocks(data, 1)) + 1
    gap = size - base
    if gap < 0:
        sys.exit("image too large for %d bytes: %d" % (size, base))
    # Extra sub-blocks cost one byte each; a comment costs its text plus
    # three bytes per 255-byte piece and one for its end.
    pieces = 1
    extension = b""
    if gap >= 4:
        text_len = gap - 3
        while text_len > 0 and len(comment_extension(b"x" * text_len)) > gap:
            text_len -= 1
        text = (comment + b" " * text_len)[:text_len] if text_len else b""
        extension = comment_extension(text) if text_len else b"\x21\xfe\x00"
        gap -= len(extension)
    pieces += gap
    body = bytes([min_code_size]) + sub_blocks(data, pieces)
    out = head + body + extension + b"\x3b"
    assert len(out) == size, (len(out), size)
    return out


# ---------------------------------------------------------------------------
# Drawing.

# Lower-case letters 5 wide and 9 high: two rows above the x-height, five
# rows of x-height, two of descender.
FONT = {
    "q": [".....", ".....", ".####", "#...#", "#...#", "#...#", ".####", "....#", "....#"],
    "u": [".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#", ".....", "....."],
    "i": ["..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", ".....", "....."],
    "l": [".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", ".....", "....."],
    "v": [".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#..", ".....", "....."],
    "a": [".....", ".....", ".###.", "....#", ".####", "#...#", ".####", ".....", "....."],
    "n": [".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", ".....", "....."],
    "e": [".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", ".....", "....."],
}


def text_mask(text, scale, gap):
    """Set of (x, y) pixels of the text drawn at `scale`, with its size."""
    pixels = set()
    x0 = 0
    for ch in text:
        glyph = FONT[ch]
        for gy, row in enumerate(glyph):
            for gx, cell in enumerate(row):
                if cell == "#":
                    for dy in range(scale):
                        for dx in range(scale):
                            pixels.add((x0 + gx * scale + dx, gy * scale + dy))
        x0 += 5 * scale + gap
    return pixels, x0 - gap, 9 * scale


def rounded_inside(x, y, width, height, radius):
    """Whether (x, y) lies inside a rectangle with rounded corners."""
    cx = min(max(x, radius), width - 1 - radius)
    cy = min(max(y, radius), height - 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius + radius


def blend(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


LOGO_W, LOGO_H = 195, 42
NAVY = (0x1D, 0x35, 0x57)
TEAL = (0x2A, 0x9D, 0x8F)
INK = (0x0B, 0x1A, 0x2B)
WHITE = (0xFF, 0xFF, 0xFF)


def logo(steps, transparent):
    """The banner logo: the product name in white over a navy-to-teal band
    with rounded corners and a dark drop shadow. `steps` gradient colours;
    outside the band either transparent (index 0) or white."""
    mask, text_w, text_h = text_mask("quillvane", 3, 3)
    ox = (LOGO_W - text_w) // 2
    oy = (LOGO_H - text_h) // 2 + 3
    first = 3  # 0 outside, 1 text, 2 shadow, then the gradient
    palette = [WHITE, WHITE, INK] + [blend(NAVY, TEAL, i / (steps - 1)) for i in range(steps)]
    size = 1
    while size < len(palette):
        size *= 2
    palette += [(0, 0, 0)] * (size - len(palette))
    pixels = []
    for y in range(LOGO_H):
        for x in range(LOGO_W):
            if not rounded_inside(x, y, LOGO_W, LOGO_H, 8):
                pixels.append(0)
            elif (x - ox, y - oy) in mask:
                pixels.append(1)
            elif (x - ox - 1, y - oy - 1) in mask:
                pixels.append(2)
            else:
                # A diagonal band: lighter to the right and towards the top.
                t = (x + (LOGO_H - 1 - y) * 0.6) / (LOGO_W - 1 + (LOGO_H - 1) * 0.6)
                pixels.append(first + min(steps - 1, int(t * steps)))
    return palette, pixels, (0 if transparent else None)


def arrow(up):
    """A 27 by 27 sort arrow: a solid triangle 13 pixels wide and 7 high,
    slate on a transparent ground, pointing up or down. Its eight colours
    are the slate and grey tones of the interface."""
    palette = [WHITE, (0x33, 0x41, 0x55), (0x64, 0x74, 0x8B), (0x94, 0xA3, 0xB8),
               (0xCB, 0xD5, 0xE1), (0xE2, 0xE8, 0xF0), (0x1D, 0x35, 0x57), (0x2A, 0x9D, 0x8F)]
    pixels = []
    for y in range(27):
        row = y - 10 if up else 16 - y
        for x in range(27):
            pixels.append(1 if 0 <= row < 7 and abs(x - 13) <= row else 0)
    return palette, pixels


def checkered():
    return [WHITE, (0xC0, 0xC0, 0xC0)], [(x + y) & 1 for y in range(4) for x in range(4)]


# ---------------------------------------------------------------------------
# SWF 4: an empty movie of one frame.


def swf(size):
    def tag(code, body):
        if len(body) < 0x3F:
            return struct.pack("<H", (code << 6) | len(body)) + body
        return struct.pack("<HI", (code << 6) | 0x3F, len(body)) + body

    # Frame 1 by 1 pixel (20 twips): a RECT of signed 15-bit fields 0, 20,
    # 0, 20 (the width that authoring tools write for any stage size).
    nbits = 15
    fields = [0, 20, 0, 20]
    bits = format(nbits, "05b") + "".join(format(v, "0%db" % nbits) for v in fields)
    bits += "0" * (-len(bits) % 8)
    rect = int(bits, 2).to_bytes(len(bits) // 8, "big")
    frame = rect + struct.pack("<HH", 12 << 8, 1)  # 12 frames a second, 1 frame
    background = tag(9, bytes(WHITE))  # SetBackgroundColor
    show_frame = tag(1, b"")
    end = tag(0, b"")

    def do_action(padding):
        # ActionPush (0x96) of one string, then ActionPop (0x17), ActionStop
        # (0x07) and the end of the action list: the movie stays on its one
        # empty frame; the pushed text only fills the file to its size.
        text = (b"quillvane" + b" " * padding)[:padding] + b"\x00"
        push = b"\x96" + struct.pack("<H", 1 + len(text)) + b"\x00" + text
        return tag(12, push + b"\x17\x07\x00")

    fixed = 8 + len(frame) + len(background) + len(show_frame) + len(end)
    for padding in range(0, 1024):
        body = frame + background + do_action(padding) + show_frame + end
        if 8 + len(body) == size:
            return b"FWS" + bytes([4]) + struct.pack("<I", size) + body
    sys.exit("no SWF of %d bytes (fixed part %d)" % (size, fixed))


# ---------------------------------------------------------------------------


def build():
    files = []
    files.append(("tinygif", gif(1, 1, [(0, 0, 0), WHITE], [0], 0, 43, comment=b"")))
    palette, pixels, transparent = logo(200, True)
    files.append(("logo1", gif(LOGO_W, LOGO_H, palette, pixels, transparent, 4554)))
    palette, pixels, transparent = logo(24, False)
    files.append(("logo", gif(LOGO_W, LOGO_H, palette, pixels, transparent, 2768)))
    palette, pixels = checkered()
    files.append(("checkeredgif", gif(4, 4, palette, pixels, 0, 64)))
    palette, pixels = arrow(True)
    files.append(("uparrow", gif(27, 27, palette, pixels, 0, 96)))
    palette, pixels = arrow(False)
    files.append(("downarrow", gif(27, 27, palette, pixels, 0, 97)))
    files.append(("tinyswf", swf(327)))
    return files


def c_array(name, data):
    lines = ["const unsigned char template_%s[%d] = {" % (name, len(data))]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = build()
    note = "// Generated by scripts/gen_template_images.py; edit that script, not this file.\n"
    header = [note + "// The images and the empty Flash movie served as built-in templates.",
              "#pragma once", ""]
    for name, data in files:
        header.append("extern const unsigned char template_%s[%d];" % (name, len(data)))
    source = [note + '#include "template_images.h"', ""]
    for name, data in files:
        source.append(c_array(name, data))
        source.append("")
    with open(os.path.join(root, "src", "template_images.h"), "w") as f:
        f.write("\n".join(header) + "\n")
    with open(os.path.join(root, "src", "template_images.cpp"), "w") as f:
        f.write("\n".join(source))
    for name, data in files:
        print("%-13s %5d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
