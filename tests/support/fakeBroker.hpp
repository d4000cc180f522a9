// A scripted fake MQTT broker on a loopback port, speaking raw MQTT 3.1/3.1.1
// packets. It records every packet a client sends, in order, and answers as its
// script says: for what a real broker will not do on demand (refuse a protocol
// level, stay silent after CONNECT, ignore pings, drop the connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::testing {

// MQTT control packet types.
enum MqttType : uint8_t {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kSubscribe = 8,
    kSuback = 9,
    kUnsubscribe = 10,
    kUnsuback = 11,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

const char *MqttTypeName(uint8_t type);

// One packet as a client sent it, with the fields a test looks at.
struct MqttPacket {
    int connection{0};  // index of the connection it came on, from 0
    uint8_t type{0};
    uint8_t flags{0};  // low nibble of the first byte
    std::string body;  // everything after the fixed header

    // CONNECT
    std::string protocolName;
    int protocolLevel{0};
    bool cleanSession{false};
    int keepAlive{0};
    std::string clientId;
    bool willFlag{false};
    std::string willTopic;
    std::string willMessage;
    int willQos{0};
    bool willRetain{false};
    std::optional<std::string> user;
    std::optional<std::string> password;

    // PUBLISH, SUBSCRIBE, UNSUBSCRIBE, PUBREL
    uint16_t packetId{0};
    std::string topic;                                // PUBLISH
    std::string payload;                              // PUBLISH
    int qos{0};                                       // PUBLISH
    bool retain{false};                               // PUBLISH
    bool dup{false};                                  // PUBLISH
    std::vector<std::pair<std::string, int>> topics;  // SUBSCRIBE (filter, QoS); UNSUBSCRIBE (filter, -1)

    bool malformed{false};
};

class FakeBroker {
public:
    struct Script {
        // CONNACK return code for each connection in turn; connections past the
        // end of the list are accepted (0). A refusal closes the connection; a
        // negative code closes it without a CONNACK.
        std::vector<int> connackCodes;
        bool answerConnect{true};     // false: read CONNECT and stay silent
        bool answerPings{true};       // false: PINGREQ goes unanswered
        bool answerSubscribes{true};  // false: no SUBACK / UNSUBACK
        // Close the connection once this many packets came in on it (CONNECT counts).
        int closeAfterPackets{-1};
        // Close the connection as soon as it is accepted, before reading anything.
        bool closeOnAccept{false};
    };

    FakeBroker();
    explicit FakeBroker(Script script);
    ~FakeBroker();
    FakeBroker(const FakeBroker &) = delete;
    FakeBroker &operator=(const FakeBroker &) = delete;

    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    void SetScript(const Script &script);
    std::vector<MqttPacket> Packets() const;
    // Packets of one type, in order.
    std::vector<MqttPacket> Packets(uint8_t type) const;
    int Connections() const;
    int OpenConnections() const;

    // Waits (bounded) until `cond` holds over the packets received so far.
    bool WaitFor(const std::function<bool(const std::vector<MqttPacket> &)> &cond,
                 std::chrono::milliseconds timeout);
    bool WaitForCount(uint8_t type, size_t n, std::chrono::milliseconds timeout);

    // Closes every open connection without a word.
    void DropConnections();
    // Sends a PUBLISH on the newest open connection.
    bool SendPublish(const std::string &topic, const std::string &payload, int qos = 0);
    // Sends raw bytes on the newest open connection.
    bool SendRaw(const std::string &bytes);

    // Packet encoding, for tests that build their own bytes.
    static std::string Encode(uint8_t firstByte, const std::string &body);
    static std::string Utf8(const std::string &s);

private:
    struct Conn {
        int fd{-1};
        int index{0};
        int packets{0};
        std::string in;
    };

    void loop();
    void handle(Conn &c, MqttPacket p);
    bool sendTo(int fd, const std::string &bytes);
    void closeConn(Conn &c);

    int listenFd_{-1};
    int wakeFds_[2]{-1, -1};
    int port_{0};
    std::thread thread_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_{false};
    Script script_;
    std::vector<MqttPacket> packets_;
    std::map<int, Conn> conns_;  // by fd; touched by the loop thread, read by others under mu_
    int accepted_{0};
    std::mutex writeMu_;
    std::vector<int> toDrop_;
    bool dropAll_{false};
};

}  // namespace vantor::testing
