// Fetching an upgrade package over HTTP(S) into a file, with progress reports.
// The body streams through one fixed buffer into localPath + ".download", which is
// renamed onto localPath once the whole body is stored. No state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/error.hpp"
#include "utils/httpClient.hpp"

namespace vantor {

// fb(fsize, written): `fsize` is the length the server announced (0 when it gave
// no usable one), `written` the bytes stored so far. Runs
// on the downloading thread, and the download waits for it.
using DownloadProgress = std::function<void(std::int64_t fsize, std::int64_t written)>;

// The size of the one buffer a download reads through.
inline constexpr std::size_t kDownloadBufferSize = 32768;

// GET `url` into `localPath`, whatever the response's status. The file at
// `localPath` goes as soon as the response head has arrived; a failure after that
// leaves the bytes received so far in the temporary file. `fb` is called after
// each full buffer that is not the last one of the body, never after a failure.
Result DownloadFile(const std::string &url, const std::string &localPath, const DownloadProgress &fb,
                    const HttpLimits &limits = DownloadLimits());

// Removes a file, a link or an empty directory; a failure is ignored. Nothing
// there at all (links followed) is logged.
void DeleteFile(const std::string &filename);

// The total a download reports, from the response's Content-Length (none when the
// header is missing or was dropped). `problem` says why the header was not usable
// as it stands, naming its value.
struct AnnouncedLength {
    std::int64_t fsize{0};
    std::optional<std::string> problem;
};
AnnouncedLength ParseContentLength(const std::optional<std::string> &header);

}  // namespace vantor
