#!/usr/bin/python3
"""A strict PNG checker for the crash reporter's screenshot writer.

    pngcheck.py FILE [--pixels]

Checks the signature, every chunk's CRC, the IHDR fields, the PLTE (present for palette images,
before IDAT, at most 2^depth entries), one zlib stream over the IDAT chunks (header, complete
stream, Adler-32, nothing after it), the exact length of the scan lines, the filter bytes,
palette indices and zero padding bits, and IEND last. On success prints
"OK width height depth colourtype palette-entries" and, with --pixels, one line per row of
RRGGBB values; on a fault prints it to stderr and exits with 1.
"""
import struct
import sys
import zlib

ALLOWED_DEPTHS = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


class PngFault(Exception):
    pass


def read_chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise PngFault("bad signature")
    pos, chunks = 8, []
    while pos < len(data):
        if pos + 12 > len(data):
            raise PngFault("truncated chunk at %d" % pos)
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        ctype = data[pos + 4:pos + 8]
        if length > 0x7FFFFFFF or pos + 12 + length > len(data):
            raise PngFault("chunk %r runs past the end" % ctype)
        if not all(65 <= c <= 90 or 97 <= c <= 122 for c in ctype):
            raise PngFault("bad chunk type %r" % ctype)
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(ctype + body) & 0xFFFFFFFF != crc:
            raise PngFault("bad CRC in chunk %r" % ctype)
        chunks.append((ctype, body))
        pos += 12 + length
    return chunks


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, height, row_bytes, bpp):
    rows, prev, pos = [], bytearray(row_bytes), 0
    for y in range(height):
        ftype = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + row_bytes])
        pos += 1 + row_bytes
        if ftype > 4:
            raise PngFault("row %d has filter type %d" % (y, ftype))
        for i in range(row_bytes):
            left = line[i - bpp] if i >= bpp else 0
            up, upleft = prev[i], (prev[i - bpp] if i >= bpp else 0)
            if ftype == 1:
                line[i] = (line[i] + left) & 255
            elif ftype == 2:
                line[i] = (line[i] + up) & 255
            elif ftype == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif ftype == 4:
                line[i] = (line[i] + paeth(left, up, upleft)) & 255
        rows.append(line)
        prev = line
    return rows


def samples(line, width, depth, channels):
    if depth == 8:
        return list(line[:width * channels])
    if depth == 16:
        return [line[2 * i] << 8 | line[2 * i + 1] for i in range(width * channels)]
    per_byte, mask, out = 8 // depth, (1 << depth) - 1, []
    for i in range(width * channels):
        shift = 8 - depth * (i % per_byte + 1)
        out.append(line[i // per_byte] >> shift & mask)
    used_bits = width * channels * depth
    if used_bits % 8 and line[-1] & ((1 << (8 - used_bits % 8)) - 1):
        raise PngFault("padding bits at the end of a row are not zero")
    return out


def check(data):
    chunks = read_chunks(data)
    if not chunks or chunks[0][0] != b"IHDR" or len(chunks[0][1]) != 13:
        raise PngFault("IHDR must come first with 13 bytes")
    width, height, depth, ctype, comp, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if not (0 < width < 2 ** 31 and 0 < height < 2 ** 31):
        raise PngFault("bad size %dx%d" % (width, height))
    if ctype not in ALLOWED_DEPTHS or depth not in ALLOWED_DEPTHS[ctype]:
        raise PngFault("depth %d is not allowed for colour type %d" % (depth, ctype))
    if comp != 0 or filt != 0 or interlace != 0:
        raise PngFault("unexpected compression, filter or interlace method")
    if chunks[-1] != (b"IEND", b""):
        raise PngFault("IEND must come last and be empty")
    types = [c[0] for c in chunks]
    if types.count(b"IHDR") != 1 or types.count(b"IEND") != 1 or types.count(b"PLTE") > 1:
        raise PngFault("repeated IHDR, PLTE or IEND")
    idat_at = [i for i, t in enumerate(types) if t == b"IDAT"]
    if not idat_at or idat_at != list(range(idat_at[0], idat_at[-1] + 1)):
        raise PngFault("IDAT chunks missing or not consecutive")
    palette = None
    if b"PLTE" in types:
        at = types.index(b"PLTE")
        body = chunks[at][1]
        if at > idat_at[0] or len(body) % 3 or not 0 < len(body) // 3 <= 256:
            raise PngFault("bad PLTE")
        palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        if ctype == 3 and len(palette) > 1 << depth:
            raise PngFault("%d palette entries for depth %d" % (len(palette), depth))
    if ctype == 3 and palette is None:
        raise PngFault("palette image without PLTE")
    stream = b"".join(chunks[i][1] for i in idat_at)
    if len(stream) < 6 or stream[0] & 15 != 8 or (stream[0] << 8 | stream[1]) % 31 or stream[1] & 32:
        raise PngFault("bad zlib header")
    inflater = zlib.decompressobj()
    try:
        raw = inflater.decompress(stream)
    except zlib.error as e:
        raise PngFault("zlib stream: %s" % e)
    if not inflater.eof or inflater.unused_data:
        raise PngFault("zlib stream incomplete or followed by other data")
    channels = CHANNELS[ctype]
    row_bytes = (width * channels * depth + 7) // 8
    if len(raw) != height * (1 + row_bytes):
        raise PngFault("scan lines hold %d bytes, %d expected" % (len(raw), height * (1 + row_bytes)))
    rows = unfilter(raw, height, row_bytes, max(1, channels * depth // 8))
    pixels = []
    for line in rows:
        values = samples(line, width, depth, channels)
        if ctype == 3:
            if max(values) >= len(palette):
                raise PngFault("palette index past the PLTE")
            pixels.append(["%02x%02x%02x" % palette[v] for v in values])
        elif ctype in (0, 4):
            pixels.append(["%02x%02x%02x" % ((values[i] * 255 // ((1 << depth) - 1),) * 3)
                           for i in range(0, len(values), channels)])
        else:
            pixels.append(["%02x%02x%02x" % tuple(values[i:i + 3]) for i in range(0, len(values), channels)])
    return (width, height, depth, ctype, len(palette) if palette else 0), pixels


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as f:
            header, pixels = check(f.read())
    except (OSError, PngFault) as e:
        print("%s: %s" % (sys.argv[1], e), file=sys.stderr)
        return 1
    print("OK %d %d %d %d %d" % header)
    if "--pixels" in sys.argv[2:]:
        for row in pixels:
            print(" ".join(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
