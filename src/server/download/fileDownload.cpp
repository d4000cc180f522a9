#include "server/download/fileDownload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "logger/logger.hpp"
#include "utils/diskRoom.hpp"
#include "utils/fileOps.hpp"
#include "utils/uniqueFd.hpp"

namespace vantor {

namespace {

// The body's way into the temporary file.
//
// The download is a loop of reads of up to one buffer each, with a progress call
// after every read except the one that reaches the end of the body. libcurl
// instead pushes the body in deliveries of its own size (at most 16 KiB each, and
// the first one shortened by the response head sharing its packet), so a read is
// rebuilt from them: deliveries fill the one buffer, and a read is complete when
// the buffer is full, or when the transfer ends, with or without an error, with
// whatever the buffer holds. Whether a full buffer was the last read is only
// known once the next byte or the end arrives, so its progress call waits for the
// next delivery: it is made when more body comes, and dropped at the end or on a
// failure. Hence a body of 100,000 bytes stores 32,768, 65,536 and 98,304 bytes
// with a call after each, then the last 1,696 bytes with the end and no call.
class BodyWriter {
public:
    BodyWriter(std::string path, const DownloadProgress &fb)
        : path_(std::move(path)),
          fb_(fb),
          buffer_(std::make_unique<char[]>(kDownloadBufferSize)),
          room_(ParentDir(path_), "the package") {}

    // From the first byte, or (`keep`) after the bytes the file already holds.
    Result Open(bool keep = false) {
        int fd =
            ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_LARGEFILE | (keep ? 0 : O_TRUNC), 0666);
        if (fd < 0) {
            return SystemError("open " + path_);
        }
        fd_ = UniqueFd(fd);
        if (keep) {
            const off64_t end = ::lseek64(fd, 0, SEEK_END);
            if (end < 0) {
                return SystemError("seek " + path_);
            }
            written_ = end;
        }
        return Ok();
    }

    // Whether `bytes` more fit beside the disk's reserve.
    Result CheckRoom(std::int64_t bytes) {
        return room_.CheckAhead(bytes, written_ == 0 ? "announced" : "still to come");
    }

    // A download that failed for good leaves nothing behind.
    void Discard() {
        (void)fd_.Close();
        (void)::unlink(path_.c_str());
    }

    bool Opened() const { return fd_.Valid(); }
    void SetTotal(std::int64_t fsize) { fsize_ = fsize; }
    std::int64_t Written() const { return written_; }
    // Stored or waiting in the buffer to be.
    std::int64_t Received() const { return written_ + static_cast<std::int64_t>(filled_); }

    // Drops everything stored so far: the next byte is the body's first again.
    Result Restart() {
        filled_ = 0;
        written_ = 0;
        callbackOwed_ = false;
        if (::ftruncate64(fd_.Get(), 0) != 0 || ::lseek64(fd_.Get(), 0, SEEK_SET) != 0) {
            return SystemError("truncate " + path_);
        }
        return Ok();
    }

    Result Feed(std::string_view data) {
        while (!data.empty()) {
            if (callbackOwed_) {
                callbackOwed_ = false;
                // After a start from zero the file refills what was already
                // reported; the caller only ever sees the count grow.
                if (fb_ && written_ > reported_) {
                    reported_ = written_;
                    fb_(fsize_, written_);
                }
            }
            size_t n = std::min(data.size(), kDownloadBufferSize - filled_);
            std::memcpy(buffer_.get() + filled_, data.data(), n);
            filled_ += n;
            data.remove_prefix(n);
            if (filled_ == kDownloadBufferSize) {
                if (auto r = store(); !r) {
                    return r;
                }
                callbackOwed_ = true;
            }
        }
        return Ok();
    }

    // The last read: what the buffer holds arrived together with the end or an error.
    Result Finish() {
        callbackOwed_ = false;
        return store();
    }

    Result Close() {
        if (fd_.Close() != 0) {
            return SystemError("close " + path_);
        }
        return Ok();
    }

private:
    Result store() {
        const std::string_view data(buffer_.get(), filled_);
        filled_ = 0;
        if (auto r = room_.BeforeWrite(static_cast<std::int64_t>(data.size()), written_); !r) {
            return r;
        }
        if (auto r = WriteAll(fd_.Get(), data, path_); !r) {
            return r;
        }
        written_ += static_cast<std::int64_t>(data.size());
        return Ok();
    }

    std::string path_;
    const DownloadProgress &fb_;
    std::unique_ptr<char[]> buffer_;
    size_t filled_{0};
    std::int64_t fsize_{0};
    std::int64_t written_{0};
    std::int64_t reported_{0};
    bool callbackOwed_{false};
    DiskRoom room_;
    UniqueFd fd_;
};

}  // namespace

AnnouncedLength ParseContentLength(const std::optional<std::string> &header) {
    // Packages above 2 GiB are real: the whole signed 64-bit range is taken as is,
    // so the percentages stay right however large the file.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (!header) {
        return {0, "no Content-Length: total size unknown"};
    }
    const std::string &text = *header;
    auto quoted = "Content-Length \"" + text + "\": ";
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return {0, quoted + "not a number"};
    }
    std::int64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') {
            return {0, quoted + "not a number"};
        }
        const int digit = c - '0';
        if (!overflow && value > (kMax - digit) / 10) {
            overflow = true;
        }
        if (!overflow) {
            value = value * 10 + digit;
        }
    }
    if (negative) {
        return {0, quoted + (overflow ? "out of range" : "negative")};
    }
    if (overflow) {
        return {0, quoted + "out of range"};
    }
    return {value, std::nullopt};
}

void DeleteFile(const std::string &filename) {
    struct stat st {};
    if (::stat(filename.c_str(), &st) != 0 && errno == ENOENT) {
        log::Info("nothing to delete at ", filename);
        return;
    }
    // A file, a link or an empty directory; what can't go shows up at the rename.
    (void)std::remove(filename.c_str());
}

Expected<std::optional<std::int64_t>> ParsePackageSize(const std::string &text) {
    if (text.empty()) {
        return std::optional<std::int64_t>();
    }
    AnnouncedLength parsed = ParseContentLength(text);
    if (parsed.problem || text.front() == '+') {
        return MakeError(ErrorCode::Generic, "size \"" + text + "\" is not a whole number of bytes");
    }
    return std::optional<std::int64_t>(parsed.fsize);
}

namespace {

// What a response says about the body it starts: how long it is, and whether
// a broken transfer of it can be continued with a range request.
struct BodyInfo {
    AnnouncedLength total;
    // The strong validator sent back as If-Range ("ETag: ..." else
    // "Last-Modified: ..."), empty when the body cannot be resumed.
    std::string validatorName;
    std::string validator;

    // The announced length, when there is a usable one.
    std::optional<std::int64_t> Announced() const {
        return total.problem ? std::nullopt : std::optional<std::int64_t>(total.fsize);
    }
};

bool ListsToken(const std::string &list, std::string_view token) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string_view item(list.data() + start, end - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

BodyInfo DescribeBody(const HttpResponseHead &head) {
    BodyInfo info;
    info.total = ParseContentLength(head.Header("Content-Length"));
    // An error page is not worth continuing: it starts over instead.
    auto ranges = head.Header("Accept-Ranges");
    if (head.status != 200 || !ranges || !ListsToken(*ranges, "bytes")) {
        return info;
    }
    // A weak ETag may stay the same across different bytes: If-Range refuses it.
    if (auto etag = head.Header("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) {
        info.validatorName = "ETag";
        info.validator = *etag;
    } else if (auto modified = head.Header("Last-Modified"); modified && !modified->empty()) {
        info.validatorName = "Last-Modified";
        info.validator = *modified;
    }
    return info;
}

bool Is2xx(long status) {
    return status >= 200 && status < 300;
}

// Whether a 206 answer continues the stored bytes: the same body (validator),
// and exactly the rest of it, "bytes offset-(T-1)/T" for the known total T
// (taken from the answer when none is known yet). `whole` gives that T.
std::optional<std::string> CheckContinuation(const HttpResponseHead &head, const BodyInfo &body,
                                             std::optional<std::int64_t> total, std::int64_t offset,
                                             std::int64_t &whole) {
    if (auto v = head.Header(body.validatorName); v && *v != body.validator) {
        return body.validatorName + " changed from " + body.validator + " to " + *v;
    }
    const std::string range = head.Header("Content-Range").value_or("");
    if (total) {
        whole = *total;
    } else {
        const size_t slash = range.rfind('/');
        AnnouncedLength stated = ParseContentLength(
            slash == std::string::npos ? std::nullopt : std::optional<std::string>(range.substr(slash + 1)));
        whole = stated.problem ? -1 : stated.fsize;
    }
    if (whole <= offset) {
        return "range answer \"" + range + "\" does not continue at " + std::to_string(offset);
    }
    const std::string asked =
        "bytes " + std::to_string(offset) + "-" + std::to_string(whole - 1) + "/" + std::to_string(whole);
    if (range != asked) {
        return "range answer \"" + range + "\" is not \"" + asked + "\"";
    }
    if (auto length = head.Header("Content-Length")) {
        AnnouncedLength announced = ParseContentLength(length);
        if (announced.problem || announced.fsize != whole - offset) {
            return "range answer of Content-Length " + *length + " for " + std::to_string(whole - offset) +
                   " bytes";
        }
    }
    return std::nullopt;
}

std::string Seconds(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) {
        return std::to_string(wait.count() / 1000);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", static_cast<double>(wait.count()) / 1000.0);
    return text;
}

Error LargerThanAnnounced(std::int64_t total) {
    return Error(ErrorCode::Http, "larger than announced: more than " + std::to_string(total) + " bytes");
}

// The line that opens every resume record: its format, for a later version to tell.
constexpr std::string_view kResumeMagic = "vantor download resume 1";

// How long a partial file is, or -1 when there is none to continue.
std::int64_t PartialLength(const std::string &path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE, &st) != 0 ||
        !S_ISREG(st.stx_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(st.stx_size);
}

}  // namespace

std::string ResumeRecordPath(const std::string &localPath) {
    return localPath + ".download.resume";
}

std::optional<ResumeRecord> ReadResumeRecord(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        return std::nullopt;
    }
    // A record is a few hundred bytes; anything much longer is no record of ours.
    std::string text(8192, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == text.size()) {
        return std::nullopt;
    }
    text.resize(got);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    if (start != text.size() || lines.size() != 5 || lines[0] != kResumeMagic || lines[1].empty() ||
        (lines[2] != "ETag" && lines[2] != "Last-Modified") || lines[3].empty()) {
        return std::nullopt;
    }
    ResumeRecord record{lines[1], lines[2], lines[3], std::nullopt};
    if (!lines[4].empty()) {
        AnnouncedLength total = ParseContentLength(lines[4]);
        if (total.problem || lines[4].front() == '+') {
            return std::nullopt;
        }
        record.total = total.fsize;
    }
    return record;
}

Result WriteResumeRecord(const std::string &path, const ResumeRecord &record) {
    auto oneLine = [](const std::string &text) { return text.find_first_of("\r\n") == std::string::npos; };
    if (!oneLine(record.url) || !oneLine(record.validatorName) || !oneLine(record.validator)) {
        return MakeError(ErrorCode::Generic, "resume record: a line break in its fields");
    }
    const std::string text = std::string(kResumeMagic) + "\n" + record.url + "\n" + record.validatorName +
                             "\n" + record.validator + "\n" +
                             (record.total ? std::to_string(*record.total) : std::string()) + "\n";
    // Whole or not at all: written beside it, flushed, then renamed over it.
    const std::string tmp = path + ".tmp";
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.Valid()) {
        return SystemError("open " + tmp);
    }
    Result written = WriteAll(fd.Get(), text, tmp);
    if (written && ::fsync(fd.Get()) != 0) {
        written = SystemError("fsync " + tmp);
    }
    if (written && fd.Close() != 0) {
        written = SystemError("close " + tmp);
    }
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
        written = SystemError("rename " + tmp + " " + path);
    }
    if (!written) {
        (void)::unlink(tmp.c_str());
    }
    return written;
}

namespace {

void RemoveResumeRecord(const std::string &path) {
    (void)::unlink(path.c_str());
}

}  // namespace

Result DownloadFile(const std::string &url, const std::string &localPath, const DownloadProgress &fb,
                    const HttpLimits &limits, std::optional<std::int64_t> size) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = limits.deadline.count() > 0;
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    auto pastDeadline = [&] {
        return MakeError(ErrorCode::Http, "download not finished within " + Seconds(limits.deadline) + " s");
    };

    std::string tmpFilePath = localPath + ".download";
    const std::string resumePath = ResumeRecordPath(localPath);
    BodyWriter writer(tmpFilePath, fb);
    // A failure the caller hears of leaves no partial file to fill the disk, nor
    // its record; only a process that is killed leaves both for the next call.
    auto fail = [&](Result r) -> Result {
        writer.Discard();
        RemoveResumeRecord(resumePath);
        return r;
    };
    std::optional<Error> writeError;
    // What no further attempt can mend: the download ends with it.
    std::optional<Error> fatal;
    BodyInfo body;
    // The package's length: the caller's, else the latest whole answer's.
    std::optional<std::int64_t> total = size;
    // The next request asks for the rest of `body` rather than the whole.
    bool continuing = false;
    // A body that cannot be continued is fetched whole once more, not five times.
    bool fetchedWholeAgain = false;
    // The first response head of this call has been taken: the old file is gone
    // and the temporary file is open.
    bool headTaken = false;

    // An earlier process's partial file of the same package, continued when its
    // record still matches; the first request then asks for the rest of it.
    bool probing = false;
    if (auto record = ReadResumeRecord(resumePath);
        record && record->url == url && (!size || !record->total || *record->total == *size)) {
        const std::int64_t stored = PartialLength(tmpFilePath);
        const std::optional<std::int64_t> known = size ? size : record->total;
        if (stored > 0 && (!known || stored < *known) && writer.Open(true)) {
            body.validatorName = record->validatorName;
            body.validator = record->validator;
            total = known;
            writer.SetTotal(total.value_or(0));
            continuing = true;
            probing = true;
            log::Info("download continues at ", writer.Written(), " bytes of an earlier attempt");
        }
    }

    // The temporary file's record, for a process that takes the download over
    // after this one was killed: kept in step with the body being stored.
    auto keepRecord = [&] {
        if (body.validator.empty() ||
            !WriteResumeRecord(resumePath, {url, body.validatorName, body.validator, total})) {
            RemoveResumeRecord(resumePath);
        }
    };
    // What is still to come must fit beside the disk's reserve.
    auto checkRoom = [&]() -> Result {
        if (!total || *total <= writer.Written()) {
            return Ok();
        }
        if (auto r = writer.CheckRoom(*total - writer.Written()); !r) {
            fatal = r.error();
            return r;
        }
        return Ok();
    };

    // A response that starts the body from its first byte.
    auto takeWhole = [&](const HttpResponseHead &head) -> Result {
        body = DescribeBody(head);
        const std::optional<std::int64_t> announced = body.Announced();
        if (size) {
            if (announced && *announced > *size) {
                fatal = LargerThanAnnounced(*size);
                return std::unexpected(*fatal);
            }
        } else {
            total = announced;
        }
        writer.SetTotal(total.value_or(0));
        return Ok();
    };

    HttpStreamHandler handler;
    handler.onBody = [&](std::string_view data) -> Result {
        if (total && writer.Received() + static_cast<std::int64_t>(data.size()) > *total) {
            fatal = LargerThanAnnounced(*total);
            return std::unexpected(*fatal);
        }
        auto r = writer.Feed(data);
        if (!r) {
            writeError = r.error();
        }
        return r;
    };

    for (size_t attempt = 0;;) {
        HttpLimits attemptLimits = limits;
        if (bounded) {
            // Rounded up, so that curl's own timeout never fires before the deadline.
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining.count() <= 0) {
                return fail(pastDeadline());
            }
            // curl takes a long, 32 bits on the boards: past 24 days an attempt
            // ends early and the next one goes on.
            remaining =
                std::min(remaining, std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max()));
            if (attemptLimits.totalTimeout.count() == 0 || remaining < attemptLimits.totalTimeout) {
                attemptLimits.totalTimeout = remaining;
            }
        }
        handler.requestHeaders.clear();
        const std::int64_t offset = writer.Written();
        if (continuing) {
            handler.requestHeaders.push_back("Range: bytes=" + std::to_string(offset) + "-");
            handler.requestHeaders.push_back("If-Range: " + body.validator);
        }
        long status = 0;
        // The answer to a range request could not be appended; the next attempt starts from zero.
        bool refused = false;
        // No answer to store came (a balancer's error page): the stored bytes
        // stand, and the next attempt asks the same again.
        bool unanswered = false;
        // A range answer that continues the stored bytes.
        auto takeRest = [&](const HttpResponseHead &head) -> Result {
            std::int64_t whole = -1;
            std::optional<std::string> problem =
                continuing ? CheckContinuation(head, body, total, offset, whole)
                           : "partial answer \"" + head.Header("Content-Range").value_or("") +
                                 "\" to a request for the whole body";
            if (problem) {
                refused = true;
                return MakeError(ErrorCode::Http, *problem);
            }
            total = whole;
            writer.SetTotal(whole);
            return Ok();
        };
        handler.onResponse = [&](const HttpResponseHead &head) -> Result {
            status = head.status;
            if (probing) {
                // The answer to the range request for an earlier process's bytes:
                // anything but their rest, or the whole package afresh, starts over.
                if (!Is2xx(head.status)) {
                    refused = true;
                    return MakeError(ErrorCode::Http, StatusText(head) + " to the range request");
                }
                if (head.status == 206) {
                    if (auto r = takeRest(head); !r) {
                        return r;
                    }
                } else {
                    if (auto r = takeWhole(head); !r) {
                        return r;
                    }
                    if (auto r = writer.Restart(); !r) {
                        writeError = r.error();
                        return r;
                    }
                }
                headTaken = true;
                DeleteFile(localPath);
                keepRecord();
                return checkRoom();
            }
            if (!headTaken) {
                // An error page is no package: nothing is stored, nothing removed.
                if (!Is2xx(head.status)) {
                    fatal = Error(ErrorCode::Http, StatusText(head));
                    return std::unexpected(*fatal);
                }
                if (auto r = takeWhole(head); !r) {
                    return r;  // before anything on disk is touched
                }
                if (body.total.problem) {
                    log::Info(*body.total.problem);
                }
                DeleteFile(localPath);
                if (auto r = writer.Open(); !r) {
                    fatal = r.error();
                    return r;
                }
                headTaken = true;
                keepRecord();
                return checkRoom();
            }
            if (!Is2xx(head.status)) {
                unanswered = true;
                return MakeError(ErrorCode::Http, "answered with status " + std::to_string(head.status));
            }
            if (head.status == 206) {
                if (auto r = takeRest(head); !r) {
                    return r;
                }
                keepRecord();
                return checkRoom();
            }
            // The whole body again, perhaps a newer one: what is stored goes.
            if (auto r = takeWhole(head); !r) {
                return r;
            }
            auto r = writer.Restart();
            if (!r) {
                writeError = r.error();  // the file, not the link: no point in another attempt
                return r;
            }
            keepRecord();
            return checkRoom();
        };

        Result transfer = HttpGetStream(url, attemptLimits, handler);
        if (probing && !headTaken && !fatal && !writeError) {
            probing = false;
            if (refused) {
                // The earlier bytes cannot be continued: the package comes whole,
                // its answer judged as a first one. This costs no attempt.
                log::Info("download of an earlier attempt not continued (", transfer.error().message,
                          "), starting over");
                continuing = false;
                if (auto r = writer.Restart(); !r) {
                    return fail(r);
                }
                RemoveResumeRecord(resumePath);
                continue;
            }
        }
        if (!headTaken) {
            // No response, an error page, the temporary file could not be made,
            // or the answer announced more than the package has.
            if (fatal) {
                return fail(std::unexpected(*fatal));
            }
            return fail(!transfer && bounded && Clock::now() >= deadline ? pastDeadline() : transfer);
        }
        if (writeError) {
            return fail(std::unexpected(*writeError));
        }
        if (auto r = writer.Finish(); !r) {
            return fail(r);
        }
        if (fatal) {
            return fail(std::unexpected(*fatal));
        }
        const bool complete = total && writer.Written() == *total;
        if (transfer && total && !complete) {
            transfer =
                MakeError(ErrorCode::Http, "download ended at " + std::to_string(writer.Written()) + " of " +
                                               std::to_string(*total) + " bytes" +
                                               (Is2xx(status) ? "" : ", status " + std::to_string(status)));
        } else if (!transfer && complete && !refused && !unanswered) {
            // Every byte is in; only the end of the body went wrong.
            transfer = Ok();
        }
        if (transfer) {
            break;
        }
        if (bounded && Clock::now() >= deadline) {
            return fail(pastDeadline());
        }
        if (attempt >= limits.retryWaits.size()) {
            return fail(transfer);
        }
        if (!unanswered) {
            bool resumable = !refused && !body.validator.empty();
            if (!resumable && !refused) {
                if (fetchedWholeAgain) {
                    return fail(transfer);
                }
                fetchedWholeAgain = true;
            }
            continuing = resumable;
        }
        const auto wait = limits.retryWaits[attempt];
        if (bounded && Clock::now() + wait >= deadline) {
            return fail(pastDeadline());
        }
        log::Info("download interrupted at ", writer.Written(), " bytes (", transfer.error().message, "), ",
                  continuing ? "resuming" : "starting over", " in ", Seconds(wait), " s");
        std::this_thread::sleep_for(wait);
        ++attempt;
    }

    if (auto r = writer.Close(); !r) {
        return fail(r);
    }
    if (::rename(tmpFilePath.c_str(), localPath.c_str()) != 0) {
        return fail(SystemError("rename " + tmpFilePath + " " + localPath));
    }
    RemoveResumeRecord(resumePath);
    return Ok();
}

}  // namespace vantor
