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

// fb(fsize, written): `fsize` is the package's known total (the size the caller
// gave, else the length the server announced; 0 when neither), `written` the
// bytes stored so far. Runs on the downloading thread, and the download waits
// for it.
using DownloadProgress = std::function<void(std::int64_t fsize, std::int64_t written)>;

// The size of the one buffer a download reads through.
inline constexpr std::size_t kDownloadBufferSize = 32768;

// GET `url` into `localPath`. The file at `localPath` goes as soon as the first
// response head has arrived; a failure after that leaves the bytes received so
// far in the temporary file. `fb` is called after each full buffer that is not
// the last one of the body, never after a failure. The status of the first
// answer is not looked at: an error page is stored like a package (unless its
// length contradicts `size`).
//
// The body is stored as the server sends it: no content coding is asked for,
// and one the server applies anyway is not undone (the package's checks then
// fail on it).
//
// The known total is `size` when given (the package's length as the upgrade
// command or its manifest names it), else the Content-Length of the latest whole
// answer. More bytes than the known total end the download at once with an
// error "larger than announced: more than N bytes", and so does an answer that
// announces more than `size`.
//
// A transfer that breaks off after the first response head (connection lost,
// `limits.stallTimeout` without a byte or below `limits.minSpeed` for as long,
// body short of its length), that ends at another length than the known total,
// or a later attempt answered with a status outside 2xx (a balancer's 503) is
// tried again after each of `limits.retryWaits` in turn. A body served with
// "Accept-Ranges: bytes" and a strong ETag or a Last-Modified is continued from
// the stored bytes with "Range: bytes=N-" and that validator as If-Range. A 206
// is taken only when its Content-Range is exactly "bytes N-(T-1)/T" for the
// known total T (and its validator, if sent, unchanged); any other 206 is an
// interrupted attempt after which the body comes whole. A 200 (the package
// changed, or ranges are not honoured after all) makes the stored bytes go and
// the body come whole. A body that cannot be continued is fetched whole once
// more, no further. `fb` sees one count that only grows: after a start from zero
// it is silent until the file is longer than at its last report. When the
// attempts are spent the last attempt's error is the result.
//
// The whole download, every attempt and pause included, ends with the error
// "download not finished within N s" once `limits.deadline` has passed.
Result DownloadFile(const std::string &url, const std::string &localPath, const DownloadProgress &fb,
                    const HttpLimits &limits = DownloadLimits(),
                    std::optional<std::int64_t> size = std::nullopt);

// A package size as an upgrade command gives it (the text of a JSON number or
// string): a whole number of bytes, 0 to 2^63-1. Empty text: none.
Expected<std::optional<std::int64_t>> ParsePackageSize(const std::string &text);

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
