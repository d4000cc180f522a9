#include "utils/serviceNotifier.hpp"

#include <algorithm>
#include <utility>

#include "logger/logger.hpp"
#include "utils/systemdNotify.hpp"

namespace vantor {

bool TickFresh(std::int64_t lastMs, std::int64_t nowMs, std::int64_t windowMs) {
    return lastMs >= 0 && nowMs - lastMs <= windowMs;
}

ServiceNotifier::ServiceNotifier(Options options) : options_(std::move(options)) {}

ServiceNotifier::~ServiceNotifier() {
    rounds_.RequestStop();
    (void)rounds_.Stop(std::chrono::seconds(1));
}

namespace {

constexpr std::chrono::microseconds kStartExtension{std::chrono::seconds(30)};

}  // namespace

std::vector<std::string> ServiceNotifier::Stalled(std::int64_t nowMs) const {
    std::vector<std::string> stalled;
    for (const WatchedThread &w : options_.watched) {
        if (w.excused && w.excused(nowMs)) {
            continue;
        }
        const std::int64_t last = w.tick->Last() >= 0 ? w.tick->Last() : readyMs_.load();
        if (!TickFresh(last, nowMs, w.window.count())) {
            stalled.push_back(w.name);
        }
    }
    return stalled;
}

std::string ServiceNotifier::Round(std::int64_t nowMs) {
    std::string datagram;
    const std::string status = options_.status ? StatusLine(options_.status()) : "";
    // Before READY=1 the threads watched have not started: nothing is stalled.
    const bool starting = starting_;
    const std::vector<std::string> stalled = starting ? std::vector<std::string>{} : Stalled(nowMs);
    std::string note;
    for (const auto &name : stalled) {
        note += note.empty() ? name : ", " + name;
    }
    {
        std::lock_guard lock(statusMu_);
        if (status != lastStatus_) {
            datagram += "STATUS=" + status + "\n";
            lastStatus_ = status;
        }
        if (note != stalledNote_) {
            if (!note.empty()) {
                log::Error("watchdog withheld, exception->", "no progress of the ", note, " thread");
            }
            stalledNote_ = note;
        }
    }
    if (starting) {
        // Three rounds' worth: a round missed is no failure, a frozen daemon is.
        datagram += "EXTEND_TIMEOUT_USEC=" + std::to_string(kStartExtension.count()) + "\n";
        if (options_.watchdog) {
            datagram += "WATCHDOG=1\n";
        }
        return datagram;
    }
    if (options_.watchdog && stalled.empty()) {
        datagram += "WATCHDOG=1\n";
    }
    return datagram;
}

void ServiceNotifier::send(const std::string &datagram) {
    if (datagram.empty()) {
        return;
    }
    // A manager that cannot be reached changes nothing in what the daemon does.
    (void)Notify(options_.socket, datagram);
}

void ServiceNotifier::Begin() {
    starting_ = true;
    startRounds();
}

void ServiceNotifier::startRounds() {
    if (options_.socket.empty() || rounds_.Started()) {
        return;
    }
    auto every = std::chrono::milliseconds(std::chrono::seconds(5));
    if (options_.watchdog) {
        every = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*options_.watchdog / 4),
                           std::chrono::milliseconds(50), every);
    }
    rounds_ = StoppableThread([this, every](std::stop_token stop) {
        do {
            send(Round(options_.monoMs()));
        } while (WaitOrStop(stop, every));
    });
}

void ServiceNotifier::Ready() {
    if (options_.socket.empty()) {
        starting_ = false;
        return;
    }
    readyMs_ = options_.monoMs();
    std::string status = options_.status ? StatusLine(options_.status()) : "";
    {
        std::lock_guard lock(statusMu_);
        lastStatus_ = status;
        starting_ = false;
    }
    send("READY=1\nSTATUS=" + status + "\n");
    startRounds();
}

void ServiceNotifier::Stopping() {
    rounds_.RequestStop();
    (void)rounds_.Stop(std::chrono::seconds(1));
    send("STOPPING=1\n");
}

}  // namespace vantor
