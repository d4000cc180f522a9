#include "server/download/fileDownload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "logger/logger.hpp"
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
        : path_(std::move(path)), fb_(fb), buffer_(std::make_unique<char[]>(kDownloadBufferSize)) {}

    Result Open() {
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            return SystemError("open " + path_);
        }
        fd_ = UniqueFd(fd);
        return Ok();
    }

    bool Opened() const { return fd_.Valid(); }
    void SetTotal(std::int64_t fsize) { fsize_ = fsize; }

    Result Feed(std::string_view data) {
        while (!data.empty()) {
            if (callbackOwed_) {
                callbackOwed_ = false;
                if (fb_) {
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
        const char *p = buffer_.get();
        size_t left = filled_;
        filled_ = 0;
        while (left > 0) {
            ssize_t n = ::write(fd_.Get(), p, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return SystemError("write " + path_);
            }
            if (n == 0) {
                return MakeError(ErrorCode::System, "short write");
            }
            p += n;
            left -= static_cast<size_t>(n);
            written_ += n;
        }
        return Ok();
    }

    std::string path_;
    const DownloadProgress &fb_;
    std::unique_ptr<char[]> buffer_;
    size_t filled_{0};
    std::int64_t fsize_{0};
    std::int64_t written_{0};
    bool callbackOwed_{false};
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

Result DownloadFile(const std::string &url, const std::string &localPath, const DownloadProgress &fb,
                    const HttpLimits &limits) {
    std::string tmpFilePath = localPath + ".download";
    BodyWriter writer(tmpFilePath, fb);
    std::optional<Error> writeError;

    HttpStreamHandler handler;
    handler.onResponse = [&](const HttpResponseHead &head) -> Result {
        // The status is not looked at: an error page is stored like a package.
        std::optional<std::string> header = head.Header("Content-Length");
        AnnouncedLength total;
        if (head.decoded && header) {
            total.problem = "Content-Length \"" + *header + "\" dropped: the body arrives gzip-decoded";
        } else {
            total = ParseContentLength(header);
        }
        if (total.problem) {
            log::Info(*total.problem);
        }
        writer.SetTotal(total.fsize);
        DeleteFile(localPath);
        return writer.Open();
    };
    handler.onBody = [&](std::string_view data) -> Result {
        auto r = writer.Feed(data);
        if (!r) {
            writeError = r.error();
        }
        return r;
    };

    Result transfer = HttpGetStream(url, limits, handler);
    if (!writer.Opened()) {
        // No response, or the temporary file could not be made.
        return transfer;
    }
    if (writeError) {
        return std::unexpected(*writeError);
    }
    if (auto r = writer.Finish(); !r) {
        return r;
    }
    if (!transfer) {
        return transfer;
    }
    if (auto r = writer.Close(); !r) {
        return r;
    }
    if (::rename(tmpFilePath.c_str(), localPath.c_str()) != 0) {
        return SystemError("rename " + tmpFilePath + " " + localPath);
    }
    return Ok();
}

}  // namespace vantor
