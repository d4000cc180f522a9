// A log output that keeps every line in memory, for tests that check what the
// daemon logs. Header-only: tests that use it link the logger already.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"

namespace vantor::testing {

class CaptureSink final : public log::Sink {
public:
    void Write(std::string_view line, log::TimePoint) override {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Lines containing `text`.
    int Count(std::string_view text) const {
        int n = 0;
        for (const auto &l : Lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    // Lines whose message is exactly `msg`, written as the log writes a message.
    int CountMessage(const std::string &msg) const {
        std::string formatted = "msg=";
        log::AppendValue(formatted, msg);
        return Count(formatted + " ");
    }
    std::string Last() const {
        auto lines = Lines();
        return lines.empty() ? std::string() : lines.back();
    }
    void Clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Installs a capture sink for the lifetime of the object.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) { log::SetSink(sink_); }
    ~LogCapture() { log::SetSink(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    CaptureSink &operator*() const { return *sink_; }
    CaptureSink *operator->() const { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vantor::testing
