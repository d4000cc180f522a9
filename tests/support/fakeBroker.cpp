/*
 * Plays the server side of MQTT on a loopback socket, recording what clients send and answering by
 * a script. One background thread accepts connections, gathers their bytes, cuts them into
 * packets, parses these and passes them to handle, which records each one before replying or
 * closing. Test threads read the record, wait on it, or send bytes of their own. The mutex mu_
 * guards the script, the record and the connection map, and the condition variable tells waiting
 * tests that something changed. The thread is started last in the constructor and joined before
 * the descriptors are closed.
 */
#include "fakeBroker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vantor::testing {

namespace {

// Reads MQTT fields from a packet body, noting when it runs short.
class Reader {
public:
    // Keeps a reference to the string, so the packet body must outlive the reader.
    explicit Reader(const std::string &s) : s_(s) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ >= s_.size(); }
    int byte() {
        if (pos_ + 1 > s_.size()) {
            // Running short sets a lasting flag and yields 0 instead of throwing, so parse can
            // read straight through and check ok() once at the end.
            ok_ = false;
            return 0;
        }
        return static_cast<unsigned char>(s_[pos_++]);
    }
    int u16() {
        int hi = byte();
        int lo = byte();
        // MQTT integers are big-endian: bytes 0x01 0x02 give 258.
        return (hi << 8) | lo;
    }
    std::string bytes(size_t n) {
        // A field that does not fit is refused whole and pos_ stays where it was, so atEnd() may
        // remain false after a failure.
        if (pos_ + n > s_.size()) {
            ok_ = false;
            return {};
        }
        std::string out = s_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    // An MQTT string is a two-byte length followed by that many bytes.
    std::string str() { return bytes(static_cast<size_t>(u16())); }
    std::string rest() {
        std::string out = pos_ < s_.size() ? s_.substr(pos_) : std::string();
        pos_ = s_.size();
        return out;
    }

private:
    const std::string &s_;
    size_t pos_{0};
    bool ok_{true};
};

// Splits the first byte into type and flags, then reads the fields of that type. First byte 0x32
// gives type 3 (PUBLISH) and flags 2, hence QoS 1. A short body still returns the fields read so
// far, with malformed set.
MqttPacket parse(uint8_t first, const std::string &body) {
    MqttPacket p;
    p.type = first >> 4;
    p.flags = first & 0x0f;
    p.body = body;
    Reader r(body);
    switch (p.type) {
        case kConnect: {
            p.protocolName = r.str();
            p.protocolLevel = r.byte();
            // These bits decide which payload fields follow. For example, 0xC2 means user name,
            // password and clean session, with no will.
            int flags = r.byte();
            p.keepAlive = r.u16();
            p.cleanSession = (flags & 0x02) != 0;
            p.willFlag = (flags & 0x04) != 0;
            p.willQos = (flags >> 3) & 0x03;
            p.willRetain = (flags & 0x20) != 0;
            // The payload fields carry no tags, so they must be read in the protocol's order:
            // client ID, will topic, will message, user, password.
            p.clientId = r.str();
            if (p.willFlag) {
                p.willTopic = r.str();
                p.willMessage = r.str();
            }
            if ((flags & 0x80) != 0) {
                // Assigned only when its flag is set, so a test can tell an absent user name from
                // an empty one.
                p.user = r.str();
            }
            if ((flags & 0x40) != 0) {
                p.password = r.str();
            }
            break;
        }
        case kPublish: {
            p.qos = (p.flags >> 1) & 0x03;
            p.retain = (p.flags & 0x01) != 0;
            p.dup = (p.flags & 0x08) != 0;
            p.topic = r.str();
            // A QoS 0 PUBLISH has no packet ID; reading one would swallow the first two payload
            // bytes.
            if (p.qos > 0) {
                p.packetId = static_cast<uint16_t>(r.u16());
            }
            p.payload = r.rest();
            break;
        }
        case kSubscribe: {
            p.packetId = static_cast<uint16_t>(r.u16());
            // The ok() test is needed to end the loop: a failed string read does not advance, so
            // atEnd() alone could stay false forever.
            while (r.ok() && !r.atEnd()) {
                std::string filter = r.str();
                int qos = r.byte();
                p.topics.emplace_back(filter, qos);
            }
            break;
        }
        case kUnsubscribe: {
            p.packetId = static_cast<uint16_t>(r.u16());
            while (r.ok() && !r.atEnd()) {
                // UNSUBSCRIBE carries no QoS, so -1 fills the second half of the pair.
                p.topics.emplace_back(r.str(), -1);
            }
            break;
        }
        case kPuback:
        case kPubrec:
        case kPubrel:
        case kPubcomp:
            p.packetId = static_cast<uint16_t>(r.u16());
            break;
        default:
            break;
    }
    p.malformed = !r.ok();
    return p;
}

}  // namespace

const char *MqttTypeName(uint8_t type) {
    static const char *names[] = {"RESERVED", "CONNECT",  "CONNACK",    "PUBLISH", "PUBACK",      "PUBREC",
                                  "PUBREL",   "PUBCOMP",  "SUBSCRIBE",  "SUBACK",  "UNSUBSCRIBE", "UNSUBACK",
                                  "PINGREQ",  "PINGRESP", "DISCONNECT", "AUTH"};
    return type < 16 ? names[type] : "?";
}

// Builds the fixed header with the length in base 128, low digits first, the high bit marking that
// more follow. A body of 321 bytes gives 0xC1 0x02, since 321 = 65 + 2 * 128. The loop runs at
// least once, so an empty body still gets its length byte 0.
std::string FakeBroker::Encode(uint8_t firstByte, const std::string &body) {
    std::string out(1, static_cast<char>(firstByte));
    size_t len = body.size();
    do {
        uint8_t b = len % 128;
        len /= 128;
        if (len > 0) {
            b |= 0x80;
        }
        out += static_cast<char>(b);
    } while (len > 0);
    return out + body;
}

// Prefixes the two-byte big-endian length, so "MQTT" becomes 00 04 and the four letters. The
// string must not exceed 65535 bytes to fit that prefix.
std::string FakeBroker::Utf8(const std::string &s) {
    std::string out;
    out += static_cast<char>((s.size() >> 8) & 0xff);
    out += static_cast<char>(s.size() & 0xff);
    return out + s;
}

FakeBroker::FakeBroker() : FakeBroker(Script{}) {}

FakeBroker::FakeBroker(Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the kernel picks a free one, which getsockname reads back below.
    // Tests can thus run side by side.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        // A throwing constructor never reaches the destructor, so the socket is closed by hand
        // first.
        throw std::runtime_error("fake broker: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Writing to this pipe wakes the poll in loop. It is non-blocking so that draining it ends
    // when it is empty instead of hanging.
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("fake broker: pipe");
    }
    thread_ = std::thread([this] { loop(); });
}

FakeBroker::~FakeBroker() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    char c = 'x';
    // The result can be ignored: if the write fails, the poll's 200 ms timeout still lets the
    // thread see stop_.
    [[maybe_unused]] auto n = ::write(wakeFds_[1], &c, 1);
    // The thread uses the descriptors and conns_, so it must be gone before they are closed, and
    // after that no lock is needed.
    thread_.join();
    for (auto &[fd, conn] : conns_) {
        ::close(fd);
    }
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

// Applies to later events, also on open connections. Connection indexes are not reset: after two
// connections the next one takes connackCodes[2], not the first entry.
void FakeBroker::SetScript(const Script &script) {
    std::lock_guard lock(mu_);
    script_ = script;
}

std::vector<MqttPacket> FakeBroker::Packets() const {
    std::lock_guard lock(mu_);
    return packets_;
}

std::vector<MqttPacket> FakeBroker::Packets(uint8_t type) const {
    std::vector<MqttPacket> out;
    // Packets() returns a copy made under the lock, so the filtering runs without holding it.
    for (auto &p : Packets()) {
        if (p.type == type) {
            out.push_back(p);
        }
    }
    return out;
}

int FakeBroker::Connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

int FakeBroker::OpenConnections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
}

bool FakeBroker::WaitFor(const std::function<bool(const std::vector<MqttPacket> &)> &cond,
                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The condition runs with mu_ held, so it must not call Packets(), Connections() or other
    // locking methods, which would deadlock. Packets received before the call count too, and a
    // timeout returns the condition's final value.
    return cv_.wait_for(lock, timeout, [&] { return cond(packets_); });
}

bool FakeBroker::WaitForCount(uint8_t type, size_t n, std::chrono::milliseconds timeout) {
    return WaitFor(
        [&](const std::vector<MqttPacket> &ps) {
            // Counts from the broker's construction, since the record is never cleared; a test
            // waiting for one more packet must add those already seen.
            size_t k = 0;
            for (auto &p : ps) {
                k += p.type == type ? 1 : 0;
            }
            return k >= n;
        },
        timeout);
}

// Shuts the sockets down but leaves closing and erasing to the loop thread, so OpenConnections()
// may still be above 0 just after this returns.
void FakeBroker::DropConnections() {
    std::lock_guard lock(mu_);
    for (auto &[fd, conn] : conns_) {
        ::shutdown(fd, SHUT_RDWR);  // the loop sees the end and closes it
    }
}

bool FakeBroker::SendRaw(const std::string &bytes) {
    // Replies from handle are also sent under mu_, so these bytes cannot land in the middle of
    // one.
    std::lock_guard lock(mu_);
    if (conns_.empty()) {
        return false;
    }
    return sendTo(conns_.rbegin()->first, bytes);
}

bool FakeBroker::SendPublish(const std::string &topic, const std::string &payload, int qos) {
    std::string body = Utf8(topic);
    if (qos > 0) {
        // The length is given explicitly because the literal starts with a zero byte and would
        // otherwise be taken as empty. The packet ID is 1 for each publish with QoS above 0.
        body += std::string("\x00\x01", 2);
    }
    body += payload;
    return SendRaw(Encode(static_cast<uint8_t>(0x30 | (qos << 1)), body));
}

// Repeats until all bytes are out, since send may take just a part. MSG_NOSIGNAL turns a vanished
// peer into a false result instead of a SIGPIPE that would end the test process. Callers hold mu_.
bool FakeBroker::sendTo(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

void FakeBroker::closeConn(Conn &c) {
    // The descriptor is copied because c lives inside conns_ and is destroyed by the erase;
    // callers must not touch c afterwards.
    int fd = c.fd;
    ::close(fd);
    conns_.erase(fd);
}

void FakeBroker::loop() {
    while (true) {
        // Rebuilt on each pass under the lock: slot 0 is the wake pipe, slot 1 the listener, the
        // rest are connections. The poll itself runs unlocked so tests can get at the state
        // meanwhile.
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(mu_);
            if (stop_) {
                return;
            }
            fds.push_back({wakeFds_[0], POLLIN, 0});
            fds.push_back({listenFd_, POLLIN, 0});
            for (auto &[fd, conn] : conns_) {
                fds.push_back({fd, POLLIN, 0});
            }
        }
        int n = ::poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR) {
            return;
        }
        std::lock_guard lock(mu_);
        if (stop_) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char buf[64];
            while (::read(wakeFds_[0], buf, sizeof buf) > 0) {
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Counted before closeOnAccept is looked at, so a connection closed at once still
                // uses up an index and its place in connackCodes.
                int index = accepted_++;
                cv_.notify_all();
                if (script_.closeOnAccept) {
                    ::close(fd);
                } else {
                    conns_[fd] = Conn{fd, index, 0, {}};
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            // Hang-ups and errors set revents without POLLIN, so any non-zero value goes on to
            // recv, which then reports the end.
            if (fds[i].revents == 0) {
                continue;
            }
            auto it = conns_.find(fds[i].fd);
            if (it == conns_.end()) {
                continue;
            }
            Conn &c = it->second;
            char buf[65536];
            ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got <= 0) {
                closeConn(c);
                cv_.notify_all();
                continue;
            }
            c.in.append(buf, static_cast<size_t>(got));
            // Kept apart from c because handling a packet may close the connection and destroy c;
            // the loop below looks it up again by descriptor.
            int fd = c.fd;
            // Every complete packet in the buffer, in order.
            while (conns_.count(fd) != 0) {
                Conn &cc = conns_[fd];
                if (cc.in.size() < 2) {
                    break;
                }
                size_t len = 0;
                size_t mult = 1;
                // Decodes the length from the byte after the type. Bytes 0xC1 0x02 give 65 + 2 *
                // 128 = 321 and leave pos at 3, so the packet is complete at 324 bytes.
                size_t pos = 1;
                bool complete = false;
                bool bad = false;
                while (pos < cc.in.size()) {
                    uint8_t b = static_cast<uint8_t>(cc.in[pos++]);
                    len += (b & 0x7f) * mult;
                    mult *= 128;
                    if ((b & 0x80) == 0) {
                        complete = true;
                        break;
                    }
                    // MQTT allows four length bytes; pos is 5 after the fourth, and if that one
                    // still asks for more, the connection is closed.
                    if (pos > 4) {
                        bad = true;
                        break;
                    }
                }
                if (bad) {
                    closeConn(cc);
                    break;
                }
                // A partial packet stays in the buffer until a later recv brings the rest.
                if (!complete || cc.in.size() < pos + len) {
                    break;
                }
                uint8_t first = static_cast<uint8_t>(cc.in[0]);
                std::string body = cc.in.substr(pos, len);
                // Removed before handle is called, since cc may no longer exist when it returns.
                cc.in.erase(0, pos + len);
                MqttPacket p = parse(first, body);
                p.connection = cc.index;
                handle(cc, std::move(p));
            }
            cv_.notify_all();
        }
    }
}

// Called with mu_ held; may close the connection.
void FakeBroker::handle(Conn &c, MqttPacket p) {
    // Recorded before any closing, so the packet that ends a connection is still visible to tests.
    packets_.push_back(p);
    cv_.notify_all();
    c.packets++;
    // Closing comes before answering: with a limit of 1, CONNECT is recorded but gets no CONNACK.
    // A negative limit turns this off.
    if (script_.closeAfterPackets >= 0 && c.packets >= script_.closeAfterPackets) {
        closeConn(c);
        return;
    }
    switch (p.type) {
        case kConnect: {
            if (!script_.answerConnect) {
                return;
            }
            int rc = 0;
            if (static_cast<size_t>(c.index) < script_.connackCodes.size()) {
                rc = script_.connackCodes[static_cast<size_t>(c.index)];
            }
            if (rc < 0) {
                closeConn(c);  // no CONNACK at all
                return;
            }
            // CONNACK has two body bytes, session present (0) and the return code, so code 5 is
            // sent as 20 02 00 05.
            sendTo(c.fd, Encode(0x20, std::string("\x00", 1) + static_cast<char>(rc)));
            if (rc != 0) {
                closeConn(c);
            }
            return;
        }
        case kPublish: {
            std::string id;
            id += static_cast<char>(p.packetId >> 8);
            id += static_cast<char>(p.packetId & 0xff);
            // QoS 1 gets a PUBACK and QoS 2 a PUBREC, whose exchange the PUBREL case completes
            // with PUBCOMP. QoS 0 gets nothing.
            if (p.qos == 1) {
                sendTo(c.fd, Encode(0x40, id));
            } else if (p.qos == 2) {
                sendTo(c.fd, Encode(0x50, id));
            }
            return;
        }
        case kPubrel: {
            std::string id;
            id += static_cast<char>(p.packetId >> 8);
            id += static_cast<char>(p.packetId & 0xff);
            sendTo(c.fd, Encode(0x70, id));
            return;
        }
        case kSubscribe: {
            if (!script_.answerSubscribes) {
                return;
            }
            std::string body;
            body += static_cast<char>(p.packetId >> 8);
            body += static_cast<char>(p.packetId & 0xff);
            // Grants exactly the QoS asked for, one byte per filter in the order of the request.
            for (auto &t : p.topics) {
                body += static_cast<char>(t.second);
            }
            sendTo(c.fd, Encode(0x90, body));
            return;
        }
        case kUnsubscribe: {
            if (!script_.answerSubscribes) {
                return;
            }
            std::string id;
            id += static_cast<char>(p.packetId >> 8);
            id += static_cast<char>(p.packetId & 0xff);
            sendTo(c.fd, Encode(0xB0, id));
            return;
        }
        case kPingreq:
            if (script_.answerPings) {
                sendTo(c.fd, Encode(0xD0, ""));
            }
            return;
        case kDisconnect:
            closeConn(c);
            return;
        default:
            return;
    }
}

}  // namespace vantor::testing
