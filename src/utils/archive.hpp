// Unpacking upgrade packages: a three-way existence test and the extraction of a
// ZIP archive into a directory, keeping every entry inside that directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace vantor {

// Whether something exists at `path` (links followed). A missing path, dangling
// link included, is false without an error; any other failed lookup (a denied
// permission, a component that is not a directory) is an error.
Expected<bool> PathExists(const std::string &path);

struct UnzipResult {
    // The paths of the entries handled so far, in archive order, on every outcome.
    std::vector<std::string> filenames;
    std::optional<Error> error;
};

// Extracts the ZIP archive `src` below the directory `dest`, creating directories
// as needed. Stops at the first failing entry; what came before stays on disk.
// Entries must be stored or deflated; their CRC-32 is checked. A file made on
// Unix gets its recorded permission bits (0777 at most: never set-user-id,
// set-group-id or sticky), less the umask. The disk's reserve (DiskReserve)
// stays free: entries whose recorded sizes together do not fit beside it are
// refused before anything is written, "no room for the package's files: N bytes
// to unpack, M free beyond the R reserved", and the writes stop where they would
// no longer fit ("stopped at N bytes").
UnzipResult Unzip(const std::string &src, const std::string &dest);

// Lexical normalisation of a "/"-separated path: repeated separators collapse,
// "." elements go, ".." removes the element before it (and goes at the root), a
// trailing separator goes; an empty result is ".".
std::string CleanPath(const std::string &path);

}  // namespace vantor
