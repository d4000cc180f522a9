#include "server/status/statusPublisher.hpp"

#include <utility>

namespace vantor {

StatusPublisher::StatusPublisher(Gather gather, Send send, std::function<bool()> connected,
                                 std::chrono::milliseconds period)
    : gather_(std::move(gather)), send_(std::move(send)), connected_(std::move(connected)), period_(period) {}

void StatusPublisher::Start() {
    if (!thread_.Started()) {
        thread_ = StoppableThread([this](std::stop_token stop) { run(stop); });
    }
}

bool StatusPublisher::Stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    return thread_.Stop(grace);
}

void StatusPublisher::Connected() {
    {
        std::lock_guard lock(mu_);
        announce_ = true;
        poked_ = true;
    }
    cv_.notify_all();
}

void StatusPublisher::Changed() {
    {
        std::lock_guard lock(mu_);
        poked_ = true;
    }
    cv_.notify_all();
}

void StatusPublisher::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, stop, period_, [&] { return poked_; });
            poked_ = false;
        }
        if (stop.stop_requested()) {
            return;
        }
        (void)Step();
    }
}

bool StatusPublisher::Step() {
    if (connected_ && !connected_()) {
        return false;
    }
    Status now = BuildStatus(gather_());
    bool announce = false;
    {
        std::lock_guard lock(mu_);
        announce = announce_;
        if (stopped_ || (!announce && last_ && last_->SameFacts(now))) {
            return false;
        }
        announce_ = false;
    }
    if (auto r = send_(now.mac, StatusJson(now)); !r) {
        // Tried again on the next look: a connection's status stays wanted, and
        // a change stays unpublished.
        std::lock_guard lock(mu_);
        announce_ = announce_ || announce;
        return false;
    }
    std::lock_guard lock(mu_);
    last_ = std::move(now);
    return true;
}

}  // namespace vantor
