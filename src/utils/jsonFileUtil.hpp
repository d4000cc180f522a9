// Configuration map files: one JSON object per file (baseconfig.json).
#pragma once

#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace vantor {

using ConfigMap = json::Map;

// Reads the first JSON value of the file as a map. A top-level null gives an
// empty map; anything after the value is never read. Logs its own failure
// ("open file failured, ..." or "decode failured, ...") before returning it.
Expected<ConfigMap> ReadJson2Map(const std::string &path);

// Replaces the file's content with `data` written compactly, keys sorted. The new
// content goes to a temporary file in the same directory, is flushed to disk and
// renamed over the old file, so a power cut leaves either the old or the new
// file, never a cut one. A path that is a symbolic link is written through it:
// the temporary file lies in the directory of the file the link leads to, and
// the link stays. The old file's owner and permission bits are kept; a new file
// gets 0666 less the umask. Logs nothing.
Result WriteMap2File(const std::string &filePath, const ConfigMap &data);

// Replaces the file's content with `text` the way WriteMap2File does: a new file
// beside it (past any link), flushed and renamed over it, the old owner and
// permission bits kept.
Result WriteFileAtomically(const std::string &filePath, std::string_view text);

// Removes the temporary files that WriteMap2File leaves beside `filePath` when
// the process dies between creating one and renaming it (".<name>.tmp<pid>.<n>",
// beside the file a link leads to); nothing else in the directory is touched.
// For start-up, before any write.
void RemoveLeftoverTempFiles(const std::string &filePath);

// The value under `key`, or nullptr when the key is missing.
const json::Value *FindValue(const ConfigMap &map, const std::string &key);

}  // namespace vantor
