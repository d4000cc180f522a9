/*
 * Builds a ZIP archive by generating a Python script, running it and failing the current test if
 * it fails. The script writes each entry's local header and data at once while collecting the
 * central directory in memory, then appends that directory and the end records.
 */
#include "rawZip.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace vantor::testing {

void MakeRawZip(const std::string &path, const std::vector<RawEntry> &entries, unsigned long long hole) {
    TempDir work("vantor-mkzip");
    // Path, names and data travel as hex, so quotes, newlines or zero bytes cannot break the
    // Python literals. Only the uncompressed size can lie; checksum and compressed length come
    // from the real data. For "ab" repeated 3 times the size is 6, or 100 if recordedSize is 100.
    // Values over 32 bits make struct.pack raise.
    std::string py =
        "import struct, zlib\n"
        "f = open(bytes.fromhex('" +
        HexBytes(path) +
        "').decode(), 'wb')\n"
        "f.truncate(" +
        std::to_string(hole) + "); f.seek(" + std::to_string(hole) +
        ")\n"
        "cd = b''; n = 0\n"
        "def add(name, data, repeat, method, recorded):\n"
        "    global cd, n\n"
        "    crc = 0; comp = b''\n"
        "    c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
        "    for _ in range(repeat):\n"
        "        crc = zlib.crc32(data, crc)\n"
        "        comp += c.compress(data) if method == 8 else data\n"
        "    if method == 8: comp += c.flush()\n"
        "    size = len(data) * repeat if recorded < 0 else recorded\n"
        "    off = f.tell(); z64 = off >= 0xFFFFFFFF\n"
        "    f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, len(comp), size,\n"
        "                        len(name), 0) + name + comp)\n"
        "    extra = struct.pack('<HHQ', 1, 8, off) if z64 else b''\n"
        "    cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x0314, 45 if z64 else 20, 0, method, 0, "
        "0x21,\n"
        "                      crc, len(comp), size, len(name), len(extra), 0, 0, 0, 0o100644 << 16,\n"
        "                      0xFFFFFFFF if z64 else off) + name + extra\n"
        "    n += 1\n";
    for (const auto &e : entries) {
        py += "add(bytes.fromhex('" + HexBytes(e.name) + "'), bytes.fromhex('" + HexBytes(e.data) + "'), " +
              std::to_string(e.repeat) + ", " + std::to_string(e.method) + ", " +
              std::to_string(e.recordedSize) + ")\n";
    }
    // 0xFFFFFFFF itself already counts as too far, since in the classic field it marks "see the
    // ZIP64 record". The locator must follow that record, whose position is kept in `at`.
    py +=
        "cdoff = f.tell(); f.write(cd)\n"
        "if cdoff >= 0xFFFFFFFF:\n"
        "    at = f.tell()\n"
        "    f.write(struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, n, n, len(cd), cdoff))\n"
        "    f.write(struct.pack('<IIQI', 0x07064b50, 0, at, 1))\n"
        "    f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, len(cd), 0xFFFFFFFF, 0))\n"
        "else:\n"
        "    f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n, n, len(cd), cdoff, 0))\n"
        "f.close()\n";
    WriteFile(work / "mk.py", py);
    auto r = Shell("/usr/bin/python3 " + (work / "mk.py") + " 2>&1");
    // ASSERT_EQ returns from this function only; the calling test goes on unless it checks for a
    // fatal failure.
    ASSERT_EQ(r.status, 0) << r.output;
}

}  // namespace vantor::testing
