"""What the generators of the library's pictures share: mixing colours and writing an 8-bit RGBA
PNG from a function of the pixel position. Standard library only."""
import struct
import zlib


def mix(a, b, t):
    """The colour a fraction t of the way from a to b."""
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def encode(width, height, pixel):
    """pixel(x, y) gives (red, green, blue, alpha), each 0 to 255."""
    rows = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", zlib.compress(rows, 9)) +
            _chunk(b"IEND", b""))


def write(path, width, height, pixel):
    with open(path, "wb") as out:
        out.write(encode(width, height, pixel))
