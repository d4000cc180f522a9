#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "server/mqtt/mqttInternal.hpp"

namespace vantor::mqtt::detail {

// After a CONNECT that went unanswered, the library's network thread looks the
// number of the socket it has just closed up once more, with no lock held in
// between, and drops whichever connection of the library has that number by
// then with "socket error". A new connection opened at once gets that number
// whenever it is the lowest free one, and is dropped before its CONNECT is sent.
// Nothing the library offers tells when that look-up is done: holding the number
// until the new connection has been answered keeps it off the new socket.
// The number is not known either, and the lowest free one is not it once another
// thread has closed a lower descriptor. So every free number up to the highest
// in use is taken, and the one above: the socket's number is among them unless
// it was the highest and the one below it has been closed since.
Reservation reserveFreeDescriptors() {
    Reservation held;
    auto take = [&held] {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            held.emplace_back(fd);
        }
        return fd;
    };
    // The first before looking: listing the table opens a descriptor of its own.
    int last = take();
    int top = -1;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        int fd = -1;
        auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (parsed == std::errc() && rest == name.data() + name.size()) {
            top = std::max(top, fd);
        }
    }
    while (last >= 0 && last <= top) {
        last = take();
    }
    return held;
}

// Guards gPending and every Link's connection flags; held only for a lookup or
// a flag, never across a call into the library.
std::mutex gPendingMu;
std::unordered_map<const void *, std::shared_ptr<Pending>> gPending;

std::shared_ptr<Pending> registerPending(const Link *link, bool isConnect) {
    auto p = std::make_shared<Pending>();
    p->link = link;
    p->isConnect = isConnect;
    std::lock_guard lock(gPendingMu);
    gPending.emplace(p.get(), p);
    return p;
}

void unregisterPending(const std::shared_ptr<Pending> &p) {
    std::lock_guard lock(gPendingMu);
    gPending.erase(p.get());
}

// Ends every request of one client that is still waiting. With `forget` the
// entries go too: the client is destroyed and will never complete them.
void failAll(const Link *link, const Error &err, bool forget) {
    std::lock_guard lock(gPendingMu);
    for (auto it = gPending.begin(); it != gPending.end();) {
        auto &p = it->second;
        if (p->link != link) {
            ++it;
            continue;
        }
        if (!p->done) {
            p->done = true;
            p->error = err;
            p->cv.notify_all();
        }
        it = forget ? gPending.erase(it) : std::next(it);
    }
}

// Waits for the library to finish a request, at most `limit`. A completion that
// comes later finds no entry and is ignored.
Result waitFor(const std::shared_ptr<Pending> &p, std::chrono::milliseconds limit, const char *what) {
    std::unique_lock lock(gPendingMu);
    if (!p->cv.wait_for(lock, limit, [&] { return p->done; })) {
        gPending.erase(p.get());
        return MqttError(std::string(what) + " was broken by timeout");
    }
    if (p->error) {
        return std::unexpected(*p->error);
    }
    return Ok();
}

std::string codeText(int code) {
    switch (code) {
        case 1:
            return "connection refused: unacceptable protocol version";
        case 2:
            return "connection refused: identifier rejected";
        case 3:
            return "connection refused: server unavailable";
        case 4:
            return "connection refused: bad user name or password";
        case 5:
            return "connection refused: not authorised";
        case 0x80:
            return "subscription refused by the broker";
        default:
            break;
    }
    const char *s = MQTTAsync_strerror(code);
    return s != nullptr ? std::string(s) : "error code " + std::to_string(code);
}

void complete(void *context, std::optional<Error> err, bool refused, int connack) {
    std::lock_guard lock(gPendingMu);
    auto it = gPending.find(context);
    if (it == gPending.end()) {
        return;
    }
    auto p = std::move(it->second);
    gPending.erase(it);
    if (p->done) {
        return;
    }
    if (err && p->isConnect && !p->link->tlsError.empty()) {
        err->message += ": " + p->link->tlsError;
    }
    if (err && refused && p->retriedWhenRefused && !IsLoginRefusal(connack)) {
        // Here, on the library's thread right after it closed the socket and
        // before it can open another. Later, on Connect's thread, the number may
        // be held by another thread just then and be free again when the new
        // socket is opened; here that leaves only the instant since the close.
        p->reserved = reserveFreeDescriptors();
    }
    p->done = true;
    p->error = std::move(err);
    p->connectRefused = refused;
    p->connack = connack;
    p->cv.notify_all();
}

}  // namespace vantor::mqtt::detail
