#!/usr/bin/env python3
"""Writes an upgrade package larger than 2 GiB without spending 2 GiB of disk.

The archive holds a stored entry of zeros (the hole of a sparse file) followed
by an executable ready.sh, so the script's local header and the central
directory both lie beyond the 2 GiB mark. Sizes and offsets above 2^31 - 1 go
into ZIP64 extra fields, and the archive ends with the ZIP64 end records, as
common writers do once an archive outgrows 2 GiB.

Usage: make-package.py OUT.zip ZERO_BYTES READY_SCRIPT_TEXT
"""
import struct
import sys
import zlib

LIMIT = 0x7FFFFFFF  # past this a value is moved into the ZIP64 extra field
DOS_TIME, DOS_DATE = 0, (2026 - 1980) << 9 | 1 << 5 | 1


def crc_of_zeros(n):
    chunk = bytes(1 << 20)
    crc = 0
    while n >= len(chunk):
        crc = zlib.crc32(chunk, crc)
        n -= len(chunk)
    return zlib.crc32(bytes(n), crc)


def local_header(name, crc, size):
    big = size > LIMIT
    extra = struct.pack("<HHQQ", 1, 16, size, size) if big else b""
    field = 0xFFFFFFFF if big else size
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, DOS_TIME, DOS_DATE, crc, field, field,
                       len(name), len(extra)) + name + extra


def central_header(name, crc, size, offset, mode):
    values = []
    if size > LIMIT:
        values += [size, size]
    if offset > LIMIT:
        values.append(offset)
    extra = struct.pack("<HH", 1, 8 * len(values)) + struct.pack("<%dQ" % len(values), *values) if values else b""
    sz = 0xFFFFFFFF if size > LIMIT else size
    off = 0xFFFFFFFF if offset > LIMIT else offset
    made_by = 3 << 8 | 45  # Unix, so the mode below is taken
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 45, 0, 0, DOS_TIME, DOS_DATE, crc, sz, sz,
                       len(name), len(extra), 0, 0, 0, mode << 16, off) + name + extra


def main():
    out, zeros, script = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
    entries = [(b"blob.bin", crc_of_zeros(zeros), zeros, None, 0o100644),
               (b"ready.sh", zlib.crc32(script), len(script), script, 0o100755)]
    central = b""
    with open(out, "wb") as f:
        for name, crc, size, data, mode in entries:
            offset = f.tell()
            f.write(local_header(name, crc, size))
            if data is None:
                f.seek(size, 1)  # a hole: reads back as zeros
            else:
                f.write(data)
            central += central_header(name, crc, size, offset, mode)
        cd_offset = f.tell()
        f.write(central)
        eocd64 = f.tell()
        n = len(entries)
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central), cd_offset))
        f.write(struct.pack("<IIQI", 0x07064B50, 0, eocd64, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central),
                            0xFFFFFFFF if cd_offset > LIMIT else cd_offset, 0))


if __name__ == "__main__":
    main()
