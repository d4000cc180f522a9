// Fetching an upgrade package over HTTP(S) into a file, with progress reports.
// The body streams through one fixed buffer into localPath + ".download", which is
// renamed onto localPath once the whole body is stored. Between calls only a
// killed download's resume record (below) is kept.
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
// response head has arrived. `fb` is called after each full buffer that is not
// the last one of the body, never after a failure.
//
// The first answer must be a 2xx: any other status fails the download at once
// with "HTTP <code> <reason>" ("HTTP 404 Not Found": the reason phrase of the
// status line, or the standard one when the server sent none), and nothing is
// stored or removed.
//
// The download keeps the disk's reserve (DiskReserve) free on the file system
// of `localPath`: a known total that does not fit beside it is refused as soon
// as the head arrives, "no room for the package: N bytes announced, M free
// beyond the R reserved", and a body without one stops where it would no
// longer fit, "no room for the package: stopped at N bytes, ...".
//
// A failure the caller is told of leaves no temporary file (nor its record,
// below) behind: whatever was stored so far is removed.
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
// Across a restart: while a resumable body is being stored, its resume record
// (ResumeRecordPath: the URL, the validator, the known total) lies beside the
// temporary file, written whole whenever a response head is taken, removed when
// the download succeeds or fails. A process killed mid-download therefore
// leaves both, and a later call for the same `url` into the same `localPath`
// (with the same `size`, or none) continues the temporary file from its length:
// its first request asks for the rest, and the rules above decide whether the
// answer continues it. An answer that does not (another validator, another
// range, a status outside 2xx) costs no attempt: the stored bytes go and the
// package comes whole, its answer judged as a first one. A record that does not
// match, or none, starts the download from zero.
//
// The whole download, every attempt and pause included, ends with the error
// "download not finished within N s" once `limits.deadline` has passed.
Result DownloadFile(const std::string &url, const std::string &localPath, const DownloadProgress &fb,
                    const HttpLimits &limits = DownloadLimits(),
                    std::optional<std::int64_t> size = std::nullopt);

// What a killed download leaves beside its temporary file for the next call:
// "<localPath>.download.resume".
struct ResumeRecord {
    std::string url;
    std::string validatorName;  // "ETag" or "Last-Modified"
    std::string validator;
    std::optional<std::int64_t> total;  // the known total, when there was one
};
std::string ResumeRecordPath(const std::string &localPath);
// None when the file is missing or is no record of this format.
std::optional<ResumeRecord> ReadResumeRecord(const std::string &path);
// Atomically: the record is whole, or the old one stays.
Result WriteResumeRecord(const std::string &path, const ResumeRecord &record);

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
