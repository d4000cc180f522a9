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
// `localPath` goes as soon as the first response head has arrived; a failure
// after that leaves the bytes received so far in the temporary file. `fb` is
// called after each full buffer that is not the last one of the body, never
// after a failure.
//
// A transfer that breaks off after the first response head (connection lost,
// `limits.stallTimeout` without a byte, body short of its length) is tried again
// after each of `limits.retryWaits` in turn, each attempt under the same connect
// and stall bounds. A body served with "Accept-Ranges: bytes" and a strong ETag
// or a Last-Modified, not gzip-decoded, is continued from the stored bytes with
// "Range: bytes=N-" and that validator as If-Range; an answer that is not a 206
// continuing at N (the package changed, or ranges are not honoured after all)
// makes the stored bytes go and the body come whole. A body that cannot be
// continued is fetched whole once more, no further. `fb` sees one count that only
// grows: after a start from zero it is silent until the file is longer than at
// its last report. When the attempts are spent the last attempt's error is the
// result.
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
