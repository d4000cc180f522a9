// Keeps the device's retained status current: after each connection (behind
// the announcement) and whenever one of its facts changed since the status
// last published. A thread of its own does the publishing, so that whoever
// reports a change (the keeper, an upgrade, the announcement) never waits for
// the broker; it also looks every `period` for what nobody reports (the IP).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "server/status/status.hpp"
#include "utils/error.hpp"
#include "utils/stoppableThread.hpp"

namespace vantor {

class StatusPublisher {
public:
    // Gathers the facts as they are now.
    using Gather = std::function<StatusFacts()>;
    // Publishes one status (its JSON) for the device `mac`, retained.
    using Send = std::function<Result(const std::string &mac, const std::string &payload)>;

    // `connected`: whether a publication can reach the broker now; while it
    // cannot, nothing is tried (the next connection publishes anyway).
    StatusPublisher(Gather gather, Send send, std::function<bool()> connected,
                    std::chrono::milliseconds period = std::chrono::seconds(10));
    StatusPublisher(const StatusPublisher &) = delete;
    StatusPublisher &operator=(const StatusPublisher &) = delete;

    // Starts the publishing thread; nothing is published without it.
    void Start();
    // Publishes nothing more and ends the thread, waiting at most `grace` (a
    // publication in hand may take the request's own limit); true when it ended.
    bool Stop(std::chrono::milliseconds grace);

    // A new connection: the status goes out again, changed or not.
    void Connected();
    // Something the status is made of may have changed: look now.
    void Changed();

    // One look, on the caller's thread (the publishing thread's step; tests
    // call it directly): publishes when a connection asked for it or a fact
    // differs from what was last published. True when it published.
    bool Step();

private:
    void run(std::stop_token stop);

    const Gather gather_;
    const Send send_;
    const std::function<bool()> connected_;
    const std::chrono::milliseconds period_;

    std::mutex mu_;  // guards the flags and last_; never held while publishing
    std::condition_variable_any cv_;
    bool poked_{false};
    bool announce_{false};  // a connection wants the status whatever it holds
    bool stopped_{false};
    std::optional<Status> last_;  // what was last published
    StoppableThread thread_;
};

}  // namespace vantor
