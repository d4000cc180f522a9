// ZIP archives written header by header, so their records can say what they
// like (sizes that lie, offsets past 4 GiB): what no archiver would write.
#pragma once

#include <string>
#include <vector>

namespace vantor::testing {

struct RawEntry {
    std::string name;
    std::string data;              // what the entry really holds, before compression
    int method{8};                 // 8 deflated, 0 stored
    long long recordedSize{-1};    // the uncompressed size in both headers; -1: the true one
    unsigned long long repeat{1};  // `data` repeated this many times (large data stays small here)
};

// Writes the archive with python3's struct and zlib only. `hole` bytes of sparse
// file come before the first entry; an entry or central directory that then
// lies past 4 GiB gets the ZIP64 records for it.
void MakeRawZip(const std::string &path, const std::vector<RawEntry> &entries, unsigned long long hole = 0);

}  // namespace vantor::testing
