// test-links: vantor_mqtt
// The MQTT connection adapter against a real mosquitto (plain TCP, TLS,
// WebSocket) and against a scripted fake broker for what a real one will not do
// on demand (refusing a protocol level, staying silent, ignoring pings).
#include "server/mqtt/mqtt.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/broker.hpp"
#include "support/fakeBroker.hpp"
#include "support/mqttTexts.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::BrokerPublish;
using testing::BrokerSubscriber;
using testing::FakeBroker;
using testing::MqttPacket;
using testing::WaitFor;
using testing::mqtt::ErrorText;
using testing::mqtt::kNoClient;
using testing::mqtt::kNotConnected;
using testing::mqtt::kNotConnectedBroker;

// Runs `fn` on a thread of its own and gives up waiting after `timeout`, so a
// hang shows as a failure instead of a stuck test.
template <typename F>
auto RunBounded(F fn, std::chrono::milliseconds timeout) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    // The promise is shared because the thread may outlive this call: after a timeout the function
    // returns while `fn` is still running, and the late set_value needs a promise that still
    // exists.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // Detached, since joining would bring back the hang this helper guards against, and the future
    // of std::async waits in its destructor. `fn` is copied into the thread, so callers capture
    // the adapter by value: the copy keeps it alive for as long as an abandoned call runs.
    std::thread([promise, fn]() mutable { promise->set_value(fn()); }).detach();
    // An empty optional means "did not return in time", which callers check apart from the result
    // itself. That is why they test r.has_value() first and then *r.
    if (future.wait_for(timeout) != std::future_status::ready) {
        return std::nullopt;
    }
    return future.get();
}

FakeBroker::Script Script(const std::function<void(FakeBroker::Script &)> &edit) {
    FakeBroker::Script s;
    // A default script describes a broker that behaves normally; `edit` changes only what a test
    // wants different. Taking a std::function lets the tests pass short lambdas with an `auto &`
    // parameter.
    edit(s);
    return s;
}

// Records what the handlers saw.
struct Events {
    // Guards the fields below. They are written on the adapter's threads and read by the test, so
    // direct reads take this lock too, and the small getters exist so that wait conditions can do
    // it in one call.
    std::mutex mu;
    int connects{0};
    std::vector<std::string> lost;
    // Filled together with `lost` under one lock, so entry i of each belongs to the same event. It
    // keeps what IsConnected said from inside the handler, which cannot be asked afterwards.
    std::vector<bool> connectedWhenLost;
    std::set<std::thread::id> handlerThreads;
    std::vector<std::pair<std::string, std::string>> messages;
    std::set<std::thread::id> deliveryThreads;

    int Connects() {
        std::lock_guard lock(mu);
        return connects;
    }
    size_t Lost() {
        std::lock_guard lock(mu);
        return lost.size();
    }
    size_t Messages() {
        std::lock_guard lock(mu);
        return messages.size();
    }
    // The returned handler holds `this`, so the Events object has to outlive the subscription. The
    // tests get this by declaring it before the adapter: locals are destroyed in reverse order.
    MQTTClient::MessageHandler Handler() {
        return [this](const std::string &topic, std::string_view payload) {
            std::lock_guard lock(mu);
            // The payload arrives as a view, so it is copied into a string before it is stored;
            // the record then owns its bytes after the handler has returned.
            messages.emplace_back(topic, std::string(payload));
            deliveryThreads.insert(std::this_thread::get_id());
        };
    }
};

std::shared_ptr<MQTTClient> NewAdapter(const std::string &host, Events *ev = nullptr,
                                       const std::string &clientId = "vantor-test") {
    // Settings are plain fields filled in before Start. Tests that need other values change them
    // on the returned adapter, again before they call Start.
    auto c = MQTTClient::New();
    c->Host = host;
    c->ClientID = clientId;
    c->CleanSession = true;
    c->KeepAliveInterval = 30s;
    c->PingTimeout = 5s;
    // Without an Events object the two handlers stay unset, so tests that pass none also cover an
    // adapter that has nobody to tell.
    if (ev != nullptr) {
        c->OnConnect = [ev](MQTTClient &) {
            std::lock_guard lock(ev->mu);
            ev->connects++;
            ev->handlerThreads.insert(std::this_thread::get_id());
        };
        c->OnLost = [ev](MQTTClient &self, const Error &err) {
            // Asked before the lock is taken, so the test's mutex is not held during a call into
            // the client, and the value is the one a real handler would see at its start.
            bool connected = self.IsConnected();
            std::lock_guard lock(ev->mu);
            ev->lost.push_back(err.message);
            ev->connectedWhenLost.push_back(connected);
            ev->handlerThreads.insert(std::this_thread::get_id());
        };
    }
    return c;
}

// An adapter started and connected, or none with the failure recorded.
std::shared_ptr<MQTTClient> ConnectedAdapter(const std::string &host, Events *ev = nullptr,
                                             const std::string &clientId = "vantor-test") {
    // Start comes first and Connect second: without a started client Connect can only report that
    // there is none. ADD_FAILURE is used because ASSERT macros work only in functions that return
    // void, so callers must check for a null pointer themselves.
    auto c = NewAdapter(host, ev, clientId);
    if (auto r = c->Start(); !r) {
        ADD_FAILURE() << "Start: " << r.error().message;
        return nullptr;
    }
    if (auto r = c->Connect(); !r) {
        ADD_FAILURE() << "Connect: " << r.error().message;
        return nullptr;
    }
    return c;
}

// Base for the tests that create adapters. googletest calls TearDown after the test body has
// returned and its locals are gone, so the check there also covers adapters released by leaving
// scope. The count belongs to the class and not to one adapter.
class MqttAdapterTest : public ::testing::Test {
protected:
    void TearDown() override {
        // No connect or connection-lost handler thread outlives its test.
        EXPECT_TRUE(WaitFor([] { return MQTTClient::HandlerThreadsRunning() == 0; }, 10s));
    }
};

// ---------------------------------------------------------------- addresses

TEST(BrokerAddressTest, NormalisesAndMapsSchemes) {
    struct Case {
        std::string in;
        std::string uri;
        bool tls;
        bool ws;
    };
    const std::vector<Case> cases = {
        {":1883", "tcp://127.0.0.1:1883", false, false},
        {"10.0.0.5:1883", "tcp://10.0.0.5:1883", false, false},
        {"broker.example:1884", "tcp://broker.example:1884", false, false},
        {"tcp://h:1", "tcp://h:1", false, false},
        {"TCP://h:1", "tcp://h:1", false, false},
        {"mqtt://h:1", "tcp://h:1", false, false},
        {"tcp://h", "tcp://h:1883", false, false},
        {"tcp://user:secret@h:7", "tcp://h:7", false, false},
        {"tcp://h:1/ignored", "tcp://h:1", false, false},
        {"tcp://[::1]:1883", "tcp://[::1]:1883", false, false},
        {"ssl://h:8883", "ssl://h:8883", true, false},
        {"tls://h:8883", "ssl://h:8883", true, false},
        {"tcps://h:8883", "ssl://h:8883", true, false},
        {"mqtts://h:8883", "ssl://h:8883", true, false},
        {"mqtt+ssl://h:8883", "ssl://h:8883", true, false},
        {"ssl://h", "ssl://h:8883", true, false},
        {"ws://h:9001", "ws://h:9001", false, true},
        {"ws://h:9001/mqtt?x=1", "ws://h:9001/mqtt?x=1", false, true},
        {"ws://h", "ws://h:80", false, true},
        {"wss://h:443/mqtt", "wss://h:443/mqtt", true, true},
        {"wss://h", "wss://h:443", true, true},
    };
    for (const auto &c : cases) {
        auto r = NormaliseBrokerAddress(c.in);
        ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
        EXPECT_EQ(r->uri, c.uri) << c.in;
        EXPECT_EQ(r->tls, c.tls) << c.in;
        EXPECT_EQ(r->websocket, c.ws) << c.in;
    }
}

TEST(BrokerAddressTest, PortGoesAfterTheHost) {
    struct Case {
        std::string serverUrl, port;
        std::string host;  // what the session is given
        std::string uri;   // where it leads
    };
    const std::vector<Case> cases = {
        // Without a path: ":" + port appended, as it always was.
        {"127.0.0.1", "1883", "127.0.0.1:1883", "tcp://127.0.0.1:1883"},
        {"tcp://h", "1883", "tcp://h:1883", "tcp://h:1883"},
        {"ws://h", "9001", "ws://h:9001", "ws://h:9001"},
        {"[::1]", "1883", "[::1]:1883", "tcp://[::1]:1883"},
        {"tcp://[::1]", "1883", "tcp://[::1]:1883", "tcp://[::1]:1883"},
        {"", "", ":", "tcp://127.0.0.1:1883"},
        // A path or a query: the port goes before it.
        {"ws://h/mqtt", "9001", "ws://h:9001/mqtt", "ws://h:9001/mqtt"},
        {"wss://h/mqtt?x=1", "8443", "wss://h:8443/mqtt?x=1", "wss://h:8443/mqtt?x=1"},
        {"ws://h?x=1", "9001", "ws://h:9001?x=1", "ws://h:9001?x=1"},
        {"ws://[::1]/mqtt", "9001", "ws://[::1]:9001/mqtt", "ws://[::1]:9001/mqtt"},
        {"tcp://h/", "1884", "tcp://h:1884/", "tcp://h:1884"},
        {"ws://u:p@h/mqtt", "9001", "ws://u:p@h:9001/mqtt", "ws://h:9001/mqtt"},
        {"h/mqtt", "1884", "h:1884/mqtt", "tcp://h:1884"},
        // A port in the address already: left as it was (the platform's port ends
        // up in the path, where it does no harm to a TCP address).
        {"ws://h:9001/mqtt", "9001", "ws://h:9001/mqtt:9001", "ws://h:9001/mqtt:9001"},
        {"tcp://h:1884/", "1883", "tcp://h:1884/:1883", "tcp://h:1884"},
        {"ws://[::1]:9001/mqtt", "1", "ws://[::1]:9001/mqtt:1", "ws://[::1]:9001/mqtt:1"},
    };
    for (const auto &c : cases) {
        const std::string host = BrokerHost(c.serverUrl, c.port);
        EXPECT_EQ(host, c.host) << c.serverUrl << " " << c.port;
        auto r = NormaliseBrokerAddress(host);
        ASSERT_TRUE(r.has_value()) << host << ": " << r.error().message;
        EXPECT_EQ(r->uri, c.uri) << host;
    }
}

TEST(BrokerAddressTest, RejectsWhatIsNotABroker) {
    // Two texts cover the refusals: a well-formed address with a scheme that is not served is an
    // unknown protocol, and one that cannot be read as an address leaves no server to connect to.
    // Ports must lie in 1 to 65535, so 0 and 99999 fail like abc. Spaces, control characters, an
    // unclosed bracket and a scheme starting with a digit are refused as well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"foo://h:1", "unknown protocol"},
        {"http://h:80", "unknown protocol"},
        {"tcp://h:abc", "no servers defined to connect to"},
        {"tcp://h:99999", "no servers defined to connect to"},
        {"tcp://h:0", "no servers defined to connect to"},
        {"tcp://ho st:1", "no servers defined to connect to"},
        {"tcp://h\x01:1", "no servers defined to connect to"},
        {"1tcp://h:1", "no servers defined to connect to"},
        {"://h:1", "no servers defined to connect to"},
        {"", "no servers defined to connect to"},
        {"tcp://:1883", "no servers defined to connect to"},
        {"tcp://[::1:1883", "no servers defined to connect to"},
    };
    for (const auto &[in, text] : cases) {
        auto r = NormaliseBrokerAddress(in);
        ASSERT_FALSE(r.has_value()) << in;
        EXPECT_EQ(r.error().message, text) << in;
        EXPECT_EQ(r.error().code, ErrorCode::Mqtt);
    }
    // Kept out of the table because only part of the message is fixed: it has to name the scheme,
    // so that somebody who configured a socket path can see what was refused.
    auto unix = NormaliseBrokerAddress("unix:///run/mqtt.sock");
    ASSERT_FALSE(unix.has_value());
    EXPECT_NE(unix.error().message.find("unix"), std::string::npos);
}

TEST(TopicMatchTest, Wildcards) {
    struct Case {
        const char *filter;
        const char *topic;
        bool match;
    };
    // A `+` stands for exactly one level, which may be empty, so a/+ matches "a/" but not a/b/c. A
    // `#` stands for the rest and also for nothing: a/# matches plain "a". A wildcard in the first
    // level does not match topics that begin with `$`, so # misses $SYS/x while $SYS/# finds it.
    // The last rows make sure that a command topic does not match its own reply topic.
    const std::vector<Case> cases = {
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/b", "a/b/c", false},
        {"a/+", "a/b", true},
        {"a/+", "a/b/c", false},
        {"a/+/c", "a/x/c", true},
        {"+/+", "a/b", true},
        {"a/#", "a", true},
        {"a/#", "a/b/c", true},
        {"#", "a/b", true},
        {"#", "$SYS/x", false},
        {"+/x", "$SYS/x", false},
        {"$SYS/#", "$SYS/x", true},
        {"a/+", "a/", true},
        {"a//b", "a//b", true},
        {"", "a", false},
        {"ostrellaiot/edge/AA:BB/software", "ostrellaiot/edge/AA:BB/software", true},
        {"ostrellaiot/edge/AA:BB/software", "ostrellaiot/edge/AA:BB/software/reply", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MqttTopicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
    }
}

// ---------------------------------------------------------------- own errors

TEST_F(MqttAdapterTest, ErrorsBeforeStart) {
    // The address is not contacted: before Start there is no client, so the four requests fail at
    // once with the same text and it does not matter what they were given.
    auto c = NewAdapter(":1");
    EXPECT_EQ(ErrorText(c->Connect()), kNoClient);
    EXPECT_EQ(ErrorText(c->Publish("t", 0, false, "x")), kNoClient);
    EXPECT_EQ(ErrorText(c->Subscribe("t", 0, [](auto &, auto) {})), kNoClient);
    EXPECT_EQ(ErrorText(c->Unsubscribe({"t"})), kNoClient);
    // A check on the length catches a stray character in the shared constant itself, which
    // comparing the constant with the adapter's answer would miss if both had changed together.
    EXPECT_EQ(kNoClient.size(), 22u);
    EXPECT_FALSE(c->IsConnected());
    c->Close();  // nothing to close
    EXPECT_FALSE(c->IsConnected());
}

TEST_F(MqttAdapterTest, ErrorsWhenStartedButNotConnected) {
    // A port on which nothing listens, so that nothing could be reached even by accident. Start
    // succeeds all the same: it prepares the client and leaves the network to Connect.
    auto c = NewAdapter(":" + std::to_string(testing::FreeTcpPort()));
    ASSERT_TRUE(c->Start());
    EXPECT_FALSE(c->IsConnected());
    EXPECT_EQ(ErrorText(c->Publish("t", 0, false, "x")), kNotConnectedBroker);
    EXPECT_EQ(ErrorText(c->Subscribe("t", 0, [](auto &, auto) {})), kNotConnectedBroker);
    // Unsubscribe has a shorter text for the same state than Publish and Subscribe, 9 characters
    // against 24. Code that compares these messages has to know both.
    EXPECT_EQ(ErrorText(c->Unsubscribe({"t"})), kNotConnected);
    EXPECT_EQ(kNotConnectedBroker.size(), 24u);
    EXPECT_EQ(kNotConnected.size(), 9u);
}

TEST_F(MqttAdapterTest, BadAddressesFailAtConnect) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://h:abc", "no servers defined to connect to"},
        {"gopher://127.0.0.1:1883", "unknown protocol"},
    };
    // Start accepts these addresses without complaint, and the fault surfaces in Connect. The
    // client exists after that, so Publish answers "not connected" and not "no client", and the
    // connect handler must not have run.
    for (const auto &[host, text] : cases) {
        Events ev;
        auto c = NewAdapter(host, &ev);
        ASSERT_TRUE(c->Start()) << host;
        EXPECT_EQ(ErrorText(c->Connect()), text) << host;
        EXPECT_FALSE(c->IsConnected());
        EXPECT_EQ(ErrorText(c->Publish("t", 0, false, "x")), kNotConnectedBroker);
        c->Close();
        EXPECT_EQ(ev.Connects(), 0);
    }
    auto c = NewAdapter("unix:///run/none.sock");
    ASSERT_TRUE(c->Start());
    auto r = c->Connect();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("unix"), std::string::npos);
}

TEST_F(MqttAdapterTest, NothingListeningIsAnErrorNotAHang) {
    Events ev;
    auto c = NewAdapter(":" + std::to_string(testing::FreeTcpPort()), &ev);
    ASSERT_TRUE(c->Start());
    // The bound of 40 s lies above the adapter's own limit of 30 s for connecting, so a correct
    // timeout inside Connect still counts as an answer and only a real hang trips the check.
    auto r = RunBounded([c] { return c->Connect(); }, 40s);
    ASSERT_TRUE(r.has_value()) << "Connect did not return";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, "TCP/TLS connect failure");
    EXPECT_FALSE(c->IsConnected());
    EXPECT_EQ(ev.Connects(), 0);
    // A connection that never came about cannot be lost. If the lost handler ran here, a caller
    // that reconnects from it would be told of the same failure twice.
    EXPECT_EQ(ev.Lost(), 0u);
}

TEST_F(MqttAdapterTest, ClientIdThatIsNotUtf8FailsAtStart) {
    // The length is passed so that the string holds exactly these five bytes. 0xff and 0xfe do not
    // occur in UTF-8, which MQTT requires for client ids.
    auto c = NewAdapter(":1883", nullptr, std::string("bad\xff\xfe", 5));
    auto r = c->Start();
    ASSERT_FALSE(r);
    // The failed Start is remembered: Connect repeats its message where it would otherwise say
    // only that there is no client, so a caller that looks just at Connect still learns the cause.
    EXPECT_EQ(ErrorText(c->Connect()), r.error().message);
}

// ---------------------------------------------------------------- real broker

class MqttRealBrokerTest : public MqttAdapterTest {
protected:
    static void SetUpTestSuite() {
        // One broker serves all tests of this suite, as starting it per test would be slow. The
        // pointer is static because googletest calls this function once, without a test object.
        broker_ = new Broker();
        std::string why;
        if (!broker_->Start(&why)) {
            // The reason is kept and not reported here, so that SetUp can fail each test with it.
            // The environment variable below is then not set, as there is no CA file to rely on.
            startError_ = why;
            return;
        }
        // Default verification against "the system's trusted roots": OpenSSL's
        // default paths, pointed at the test CA.
        ::setenv("SSL_CERT_FILE", broker_->CaFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // broker that did not start.
    void SetUp() override { ASSERT_TRUE(startError_.empty()) << startError_; }

    // Connects, subscribes, publishes to itself and to a tool, and receives from a tool.
    void RoundTrip(const std::string &host, const std::string &tag) {
        // `tag` keeps the client ids and topics of the runs apart. It matters on a shared broker:
        // a second connection with the same id pushes the first one out, and messages of one run
        // must not reach another.
        Events ev;
        auto c = NewAdapter(host, &ev, "vantor-rt-" + tag);
        ASSERT_TRUE(c->Start());
        auto r = c->Connect();
        ASSERT_TRUE(r) << host << ": " << r.error().message;
        EXPECT_TRUE(c->IsConnected());
        // The handler runs on a thread of its own, so Connect may return before it has been
        // called; the count has to be waited for and cannot be read straight away.
        ASSERT_TRUE(WaitFor([&] { return ev.Connects() == 1; }, 10s));
        {
            std::lock_guard lock(ev.mu);
            EXPECT_EQ(ev.handlerThreads.count(std::this_thread::get_id()), 0u) << "handler ran on the caller";
        }

        const std::string topic = "vantor/test/" + tag;
        ASSERT_TRUE(c->Subscribe(topic + "/in", 0, ev.Handler()));
        // The tool has to be subscribed before anything is published. The message is sent with QoS
        // 0 and not retained, so the broker would simply drop it if no subscriber were there yet.
        BrokerSubscriber tool(*broker_, topic + "/out");
        ASSERT_TRUE(tool.WaitReady()) << tool.Output();

        // The NUL is added as a character, since inside a literal it would end the string at that
        // point. Together with the multi-byte characters it shows that the payload travels by
        // length and is not treated as C text.
        const std::string payload = std::string("{\"a\":\"中文\",\"nul\":\"") + '\0' + "\"}";
        ASSERT_TRUE(c->Publish(topic + "/out", 0, false, payload));
        ASSERT_TRUE(tool.WaitForMessages(1));
        EXPECT_EQ(tool.Messages()[0].topic, topic + "/out");
        EXPECT_EQ(tool.Messages()[0].payload, payload);
        // A retained flag here would mean the tool had received an old message kept by the broker
        // and not the one just published.
        EXPECT_FALSE(tool.Messages()[0].retained);

        ASSERT_TRUE(BrokerPublish(*broker_, topic + "/in", "from the tool"));
        ASSERT_TRUE(WaitFor([&] { return ev.Messages() == 1; }, 10s));
        {
            std::lock_guard lock(ev.mu);
            EXPECT_EQ(ev.messages[0].first, topic + "/in");
            EXPECT_EQ(ev.messages[0].second, "from the tool");
        }
        // Each QoS level completes.
        for (uint8_t q : {0, 1, 2}) {
            // Published to the topic this adapter subscribed itself, so the messages come back.
            // With the one from the tool that makes 1 + 3 = 4, the number waited for next. The
            // subscription is QoS 0, so the levels are exercised on the way to the broker.
            EXPECT_TRUE(c->Publish(topic + "/in", q, false, "q" + std::to_string(q))) << int(q);
        }
        ASSERT_TRUE(WaitFor([&] { return ev.Messages() == 4; }, 10s));

        ASSERT_TRUE(c->Unsubscribe({topic + "/in"}));
        c->Close();
        EXPECT_FALSE(c->IsConnected());
        // After Close, Publish reports that the broker is not connected, as it does before the
        // first Connect, and does not block or queue the message.
        EXPECT_EQ(ErrorText(c->Publish(topic + "/in", 0, false, "late")), kNotConnectedBroker);
        EXPECT_EQ(ev.Lost(), 0u) << "Close must not look like a lost connection";
    }

    static Broker *broker_;
    static std::string startError_;
};

Broker *MqttRealBrokerTest::broker_ = nullptr;
std::string MqttRealBrokerTest::startError_;

TEST_F(MqttRealBrokerTest, RoundTripOverTcp) {
    RoundTrip(broker_->Address(), "tcp");
}

TEST_F(MqttRealBrokerTest, RoundTripWithColonOnlyAddress) {
    // An address of just a colon and a port stands for this machine, so the run must behave like
    // the one with the host written out.
    RoundTrip(":" + std::to_string(broker_->Port()), "colon");
}

TEST_F(MqttRealBrokerTest, RoundTripOverTlsWithDefaultVerification) {
    // The same listener is reached once by IP address and once by name. The host is checked
    // against the certificate in both forms, and these are different kinds of entry in it. No
    // TLSConfig is set, so trust comes from the default paths that the suite pointed at its CA.
    RoundTrip("ssl://127.0.0.1:" + std::to_string(broker_->TlsPort()), "ssl-ip");
    RoundTrip("mqtts://localhost:" + std::to_string(broker_->TlsPort()), "ssl-name");
}

TEST_F(MqttRealBrokerTest, RoundTripOverWebSocket) {
    RoundTrip("ws://127.0.0.1:" + std::to_string(broker_->WsPort()), "ws");
}

TEST_F(MqttRealBrokerTest, CertificateForAnotherHostIsRefused) {
    // Tried by address and by name, because a check that works for one form could still be missing
    // for the other.
    for (const std::string host : {"ssl://127.0.0.1:", "ssl://localhost:"}) {
        Events ev;
        auto c = NewAdapter(host + std::to_string(broker_->WrongHostTlsPort()), &ev);
        ASSERT_TRUE(c->Start());
        auto r = RunBounded([c] { return c->Connect(); }, 40s);
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(*r) << host;
        // rfind with position 0 finds the text only at the very start, so this is a "begins with"
        // test. The library may add details after it.
        EXPECT_EQ(r->error().message.rfind("TCP/TLS connect failure", 0), 0u) << r->error().message;
        EXPECT_FALSE(c->IsConnected());
        EXPECT_EQ(ev.Connects(), 0);
    }
}

TEST_F(MqttRealBrokerTest, CertificateFromAnUntrustedCaIsRefused) {
    // Our own trust store holding a CA that did not sign the broker's certificate.
    testing::TempDir dir;
    auto made = testing::Shell("cd " + dir.Path() +
                               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                               " -keyout other.key -out other.crt -days 1 -subj /CN=Other 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    Events ev;
    // The connection differs from the working TLS run only in its trust store. No name or port
    // problem can therefore be the cause when the handshake fails.
    auto c = NewAdapter("ssl://127.0.0.1:" + std::to_string(broker_->TlsPort()), &ev);
    // The optional has to be given a value before a member can be set through it. Once it holds a
    // CA file, that file decides, and the default trust used in the other tests, which would
    // accept this broker, no longer applies.
    c->TLSConfig = TlsConfig{};
    c->TLSConfig->caFile = dir / "other.crt";
    ASSERT_TRUE(c->Start());
    auto r = c->Connect();
    ASSERT_FALSE(r);
    // Checked for the verification text and not just for failure, because a missing file or a
    // refused TCP connection would also make Connect fail and let the test pass for the wrong
    // reason.
    EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
    EXPECT_EQ(ev.Connects(), 0);

    // The same trust store with the right CA connects.
    auto ok = NewAdapter("ssl://127.0.0.1:" + std::to_string(broker_->TlsPort()));
    ok->TLSConfig = TlsConfig{};
    ok->TLSConfig->caFile = broker_->CaFile();
    ASSERT_TRUE(ok->Start());
    EXPECT_TRUE(ok->Connect());
    ok->Close();
}

TEST_F(MqttRealBrokerTest, TlsAddressOnAPlainListenerFails) {
    // The client opens with a TLS handshake that an MQTT listener cannot read. It may close the
    // connection or say nothing, so the call is bounded, and the exact message is left open.
    auto c = NewAdapter("ssl://127.0.0.1:" + std::to_string(broker_->Port()));
    ASSERT_TRUE(c->Start());
    auto r = RunBounded([c] { return c->Connect(); }, 40s);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
}

TEST_F(MqttRealBrokerTest, BrokerStoppedIsALostConnection) {
    Events ev;
    auto c = ConnectedAdapter(broker_->Address(), &ev, "vantor-stop");
    ASSERT_TRUE(c);
    // Stopping the broker closes the socket without any request from the client, which is what
    // separates a lost connection from a Close.
    broker_->Stop();
    ASSERT_TRUE(WaitFor([&] { return ev.Lost() == 1; }, 15s));
    EXPECT_FALSE(c->IsConnected());
    {
        std::lock_guard lock(ev.mu);
        EXPECT_FALSE(ev.connectedWhenLost[0]) << "the client still said connected in its lost handler";
        EXPECT_FALSE(ev.lost[0].empty());
    }
    EXPECT_EQ(ErrorText(c->Publish("x", 0, false, "y")), kNotConnectedBroker);
    EXPECT_EQ(ErrorText(c->Subscribe("x", 0, [](auto &, auto) {})), kNotConnectedBroker);
    EXPECT_EQ(ErrorText(c->Unsubscribe({"x"})), kNotConnected);
    std::string why;
    // Started again here because later tests in the suite use the same broker. The adapter's
    // Connect below reuses the address it was given at first, so it also depends on the broker
    // coming back on the same port.
    ASSERT_TRUE(broker_->Start(&why)) << why;

    // Nothing reconnects by itself; a new connection on the same adapter works.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(c->IsConnected());
    // No new Start is needed after a lost connection: the client is still there. After Close this
    // would fail, as that gives the client up. The connect handler then runs a second time.
    EXPECT_TRUE(c->Connect());
    EXPECT_TRUE(WaitFor([&] { return ev.Connects() == 2; }, 5s));
    c->Close();
}

TEST_F(MqttRealBrokerTest, ConcurrentPublishersAllComplete) {
    auto c = ConnectedAdapter(broker_->Address(), nullptr, "vantor-many");
    ASSERT_TRUE(c);
    BrokerSubscriber tool(*broker_, "vantor/many/#", 1);
    ASSERT_TRUE(tool.WaitReady()) << tool.Output();
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which is sound since the threads are joined below before those
        // locals end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Goes through QoS 0, 1 and 2 in turn, so the acknowledged and the unacknowledged
                // kinds are in flight at the same time. In 50 messages that gives 17, 17 and 16 of
                // them.
                auto q = static_cast<uint8_t>(i % 3);
                if (!c->Publish("vantor/many/" + std::to_string(t), q, false, std::to_string(i))) {
                    failures++;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 8 threads with 50 messages each make 400. A successful Publish says only that the adapter's
    // side completed, so the arrivals are counted at an independent subscriber as well.
    ASSERT_TRUE(tool.WaitForMessages(kThreads * kEach, 20s)) << tool.Messages().size();
    c->Close();
}

TEST_F(MqttRealBrokerTest, WrongPasswordIsRefused) {
    // A broker of its own, since the shared one has to accept clients without a login. Listeners
    // this test does not use are switched off.
    Broker::Options opts;
    opts.tls = false;
    opts.websockets = false;
    opts.users = {{"vantor_AA", "secret"}};
    Broker locked(opts);
    std::string why;
    ASSERT_TRUE(locked.Start(&why)) << why;
    struct Case {
        std::string user, pass;
        bool ok;
    };
    for (const auto &k :
         std::vector<Case>{{"vantor_AA", "secret", true}, {"vantor_AA", "wrong", false}, {"", "", false}}) {
        // A device's client id is longer than MQTT 3.1 allows, so mosquitto
        // refuses the 3.1 retry for the id; the login's refusal must show all the same.
        for (const char *id : {"vantor-auth", "mqttedge_vantor_AA:BB:CC:DD:EE:01"}) {
            // Six connections in all, three logins with two ids each. The second id has 33
            // characters, above the 23 that MQTT 3.1 allows. The row with an empty user sends no
            // login at all, and this broker refuses that too.
            auto c = NewAdapter(locked.Address(), nullptr, id);
            c->User = k.user;
            c->Passwd = k.pass;
            ASSERT_TRUE(c->Start());
            auto r = c->Connect();
            EXPECT_EQ(r.has_value(), k.ok) << k.user << "/" << k.pass << ": " << ErrorText(r);
            if (!k.ok) {
                EXPECT_NE(r.error().message.find("connection refused"), std::string::npos)
                    << r.error().message;
                EXPECT_EQ(r.error().message.find("identifier rejected"), std::string::npos)
                    << r.error().message;
                // The numeric refusal is what a program should act on, as it separates a rejected
                // login from a network failure. The message text is meant for people.
                EXPECT_TRUE(IsLoginRefusal(c->ConnectRefusal())) << id << ": " << c->ConnectRefusal();
            }
            c->Close();
        }
    }
}

TEST_F(MqttRealBrokerTest, CloseAndStartCyclesLeaveNothingBehind) {
    Events ev;
    auto c = NewAdapter(broker_->Address(), &ev, "vantor-cycle");
    // The same adapter is started and closed again and again, with a subscription each time, so
    // anything left over from one round would meet the next.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(c->Start());
        ASSERT_TRUE(c->Connect()) << i;
        ASSERT_TRUE(c->Subscribe("vantor/cycle", 0, ev.Handler()));
        c->Close();
    }
    // Fresh adapters each time, as the session does.
    for (int i = 0; i < 6; ++i) {
        // The client id stays the same throughout. A broker ends an older connection when its id
        // connects again, so a Close that left one open would show up as a lost connection in
        // `ev`.
        auto a = NewAdapter(broker_->Address(), &ev, "vantor-cycle");
        ASSERT_TRUE(a->Start());
        ASSERT_TRUE(a->Connect()) << i;
        a->Close();
    }
    // 6 rounds on one adapter and 6 on fresh ones make 12 calls of the connect handler. They run
    // on their own threads, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return ev.Connects() == 12; }, 10s));
    EXPECT_EQ(ev.Lost(), 0u);
}

// ---------------------------------------------------------------- fake broker

TEST_F(MqttAdapterTest, ConnectCarriesTheSettings) {
    struct Case {
        std::string user, pass;
        std::chrono::milliseconds keepAlive;
        int wireKeepAlive;
        bool clean;
    };
    // The keep-alive goes out in whole seconds, rounded down: 30900 ms becomes 30 and 999 ms
    // becomes 0, which in MQTT switches the keep-alive off. A password is sent only along with a
    // user name, and a user with an empty password still sends the password field, though empty.
    const std::vector<Case> cases = {
        {"vantor_AA:BB", "pw", 30s, 30, true},
        {"", "ignored-without-user", 30900ms, 30, true},
        {"u", "", 120s, 120, false},
        {"u", "p", 999ms, 0, true},
    };
    for (const auto &k : cases) {
        FakeBroker fake;
        auto c = NewAdapter(fake.Address(), nullptr, "mqttedge_vantor_AA:BB");
        c->User = k.user;
        c->Passwd = k.pass;
        c->KeepAliveInterval = k.keepAlive;
        c->CleanSession = k.clean;
        ASSERT_TRUE(c->Start());
        ASSERT_TRUE(c->Connect());
        c->Close();
        // Exactly one CONNECT is expected: the first try uses protocol level 4, which is MQTT
        // 3.1.1, and an accepted one must not be followed by the retry with the older version.
        auto connects = fake.Packets(testing::kConnect);
        ASSERT_EQ(connects.size(), 1u);
        const MqttPacket &p = connects[0];
        EXPECT_FALSE(p.malformed);
        EXPECT_EQ(p.protocolName, "MQTT");
        EXPECT_EQ(p.protocolLevel, 4);
        EXPECT_EQ(p.keepAlive, k.wireKeepAlive);
        EXPECT_EQ(p.cleanSession, k.clean);
        EXPECT_EQ(p.clientId, "mqttedge_vantor_AA:BB");
        EXPECT_FALSE(p.willFlag);
        if (k.user.empty()) {
            EXPECT_FALSE(p.user.has_value());
            EXPECT_FALSE(p.password.has_value()) << "a password without a user name";
        } else {
            EXPECT_EQ(p.user.value_or("<none>"), k.user);
            EXPECT_EQ(p.password.value_or("<none>"), k.pass);
        }
        ASSERT_TRUE(fake.WaitForCount(testing::kDisconnect, 1, 5s)) << "Close sends DISCONNECT";
    }
}

TEST_F(MqttAdapterTest, WillOnlyWithATopic) {
    // The topic is what switches the will on. The test of the settings above leaves it empty and
    // expects the will flag to be off; here all four parts have to arrive in the CONNECT. Quality
    // and retain flag differ from 0 and false, so that a setting that was ignored would be
    // noticed.
    FakeBroker fake;
    auto c = NewAdapter(fake.Address());
    c->WillTopic = "vantor/will";
    c->WillMessage = "gone";
    c->WillQOS = 1;
    c->WillRetained = true;
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Connect());
    c->Close();
    auto p = fake.Packets(testing::kConnect).at(0);
    EXPECT_TRUE(p.willFlag);
    EXPECT_EQ(p.willTopic, "vantor/will");
    EXPECT_EQ(p.willMessage, "gone");
    EXPECT_EQ(p.willQos, 1);
    EXPECT_TRUE(p.willRetain);
}

TEST_F(MqttAdapterTest, FallsBackToMqtt31WhenRefused) {
    // Code 1 in a CONNACK means that the protocol version is not accepted. The script lists a
    // single code, and the next CONNECT is accepted, so the fallback has something to succeed
    // with.
    FakeBroker fake(Script([](auto &s) { s.connackCodes = {1}; }));
    Events ev;
    auto c = ConnectedAdapter(fake.Address(), &ev);
    ASSERT_TRUE(c);
    // Both tries happen inside the one Connect call. The older version is recognised by its name,
    // MQIsdp, together with level 3. It needs a new connection, as MQTT allows one CONNECT on
    // each.
    auto connects = fake.Packets(testing::kConnect);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].protocolName, "MQTT");
    EXPECT_EQ(connects[0].protocolLevel, 4);
    EXPECT_EQ(connects[0].connection, 0);
    EXPECT_EQ(connects[1].protocolName, "MQIsdp");
    EXPECT_EQ(connects[1].protocolLevel, 3);
    EXPECT_EQ(connects[1].connection, 1) << "the second try is on a new connection";
    // The failed first try must not be reported: the caller sees one successful connection, and so
    // the handler runs once.
    EXPECT_TRUE(WaitFor([&] { return ev.Connects() == 1; }, 5s));
    c->Close();
}

TEST_F(MqttAdapterTest, RefusedTwiceIsTheAnswerToTheFirstConnect) {
    struct Case {
        int v311, v31;     // CONNACK codes for the MQTT 3.1.1 CONNECT and the 3.1 retry
        std::string text;  // Connect's error, empty for success
        int refusal;       // ConnectRefusal afterwards
        size_t connects;   // CONNECT packets the broker saw
    };
    // Each row gives the answer to the first CONNECT, the answer to the retry, and what is left of
    // them. With 3 and then 5 the first answer is reported, because the second may concern only
    // the older version. With 5 and then 0 the retry that would have succeeded is not made. With
    // -1 there is no first answer, so the second one counts.
    const std::vector<Case> cases = {
        {1, 1, "connection refused: unacceptable protocol version", 1, 2},
        {2, 2, "connection refused: identifier rejected", 2, 2},
        {3, 3, "connection refused: server unavailable", 3, 2},
        // A refused login is not asked again at MQTT 3.1: the broker read it
        // and said no, and a fleet refused at once must not double its CONNECTs.
        {4, 4, "connection refused: bad user name or password", 4, 1},
        {5, 5, "connection refused: not authorised", 5, 1},
        {5, 0, "connection refused: not authorised", 5, 1},
        // MQTT 3.1 allows client ids of 23 characters only: a broker refuses the
        // retry for that, which says nothing about the first refusal.
        {3, 5, "connection refused: server unavailable", 3, 2},
        {2, 4, "connection refused: identifier rejected", 2, 2},
        // A 3.1.1 CONNECT closed without a CONNACK (a broker of MQTT 3.1 only):
        // the 3.1 answer is the broker's only word.
        {-1, 4, "connection refused: bad user name or password", 4, 2},
        {-1, 0, "", 0, 2},
        {1, 0, "", 0, 2},
    };
    for (const auto &k : cases) {
        FakeBroker fake(Script([&](auto &s) { s.connackCodes = {k.v311, k.v31}; }));
        Events ev;
        auto c = NewAdapter(fake.Address(), &ev);
        ASSERT_TRUE(c->Start());
        auto r = c->Connect();
        // Names the row by its two codes in failure messages, for example 5/0, as the checks in
        // this loop are not fatal and several rows may fail in one run.
        const std::string label = std::to_string(k.v311) + "/" + std::to_string(k.v31);
        EXPECT_EQ(r ? std::string() : r.error().message, k.text) << label;
        EXPECT_EQ(c->ConnectRefusal(), k.refusal) << label;
        EXPECT_EQ(IsLoginRefusal(c->ConnectRefusal()), k.refusal == 4 || k.refusal == 5) << label;
        EXPECT_EQ(fake.Packets(testing::kConnect).size(), k.connects) << label;
        // An empty `text` marks a row that ends connected. The same condition decides how many
        // calls of the connect handler are expected below.
        EXPECT_EQ(c->IsConnected(), k.text.empty()) << label;
        EXPECT_TRUE(WaitFor([&] { return ev.Connects() == (k.text.empty() ? 1 : 0); }, 5s)) << label;
        c->Close();
    }
}

// The descriptor of this process that is the other end of `accepted`, a
// connection accepted here from a client of this process; -1 when there is none.
int ClientEndOf(int accepted) {
    // The peer address of the accepted socket is the client's own local address. Its port picks
    // out one socket of this process, so it is enough to go through the open descriptors and
    // compare local ports.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(accepted, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        return -1;
    }
    std::error_code ec;
    // On Linux this directory has an entry for each open descriptor, named by its number. The
    // forms that take an error_code are used, so a failed read ends the search and does not throw
    // on the broker's thread.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Stays -1 if the name is not a number, and the condition below then skips the entry.
        int fd = -1;
        std::from_chars(name.data(), name.data() + name.size(), fd);
        sockaddr_in local{};
        // getsockname overwrites the length with the size it stored, so it has to be set again for
        // each descriptor.
        len = sizeof local;
        // Entries that are files or pipes drop out because getsockname fails on them. The ports
        // are compared in network byte order on both sides, so no conversion is needed.
        if (fd >= 0 && fd != accepted && ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
            local.sin_family == AF_INET && local.sin_port == peer.sin_port) {
            return fd;
        }
    }
    return -1;
}

// Accepts one connection and reads its first packet (CONNECT), waiting at most
// `timeout` for each; -1 when either does not come.
int AcceptConnect(int listener, std::chrono::milliseconds timeout) {
    pollfd p{listener, POLLIN, 0};
    // poll gives 1 when the one descriptor is ready, 0 when the time is up and -1 on an error; the
    // last two end the wait alike. Without it a client that never comes would block the broker's
    // thread, and the join in the test with it.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return -1;
    }
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string in;
    while (conn >= 0) {
        // Fixed header, remaining length (one byte for a CONNECT this small), body.
        if (in.size() >= 2 && in.size() >= 2 + static_cast<size_t>(static_cast<unsigned char>(in[1]))) {
            return conn;
        }
        pollfd q{conn, POLLIN, 0};
        char buf[512];
        // A timeout is turned into -1, so that it meets the same check as a failed read. A result
        // of 0 means the client closed the connection early.
        ssize_t n =
            ::poll(&q, 1, static_cast<int>(timeout.count())) == 1 ? ::recv(conn, buf, sizeof buf, 0) : -1;
        // The caller gets only -1 and has no descriptor to close, so the connection has to be
        // closed here.
        if (n <= 0) {
            ::close(conn);
            return -1;
        }
        in.append(buf, static_cast<size_t>(n));
    }
    return -1;
}

TEST_F(MqttAdapterTest, RetryNeverGetsTheNumberOfTheSocketJustClosed) {
    // After a CONNECT that went unanswered the library looks the number of the
    // socket it has closed up once more, a moment later on another thread, and
    // drops the connection that has that number by then ("socket error", the
    // MQTT 3.1 CONNECT never sent). So the 3.1 connection must not get it, also
    // when another thread has closed a lower descriptor meanwhile, which is then
    // the lowest free one. The broker is one of the test's own: it finds the
    // client's descriptor, and closes a lower one, while the first connection is
    // still open.
    for (bool lowerClosed : {false, true}) {
        // Both sockets of this test are opened with the close-on-exec flag, so that a program
        // started elsewhere in the process does not inherit them and keep a connection open.
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port was left at 0, so the system picks a free one. getsockname below reads it back,
        // and ntohs turns it into the number used for the adapter's address.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        auto c = NewAdapter(":" + std::to_string(ntohs(addr.sin_port)));
        ASSERT_TRUE(c->Start());
        // The system gives out the lowest free number. Opened before Connect, this file therefore
        // takes a number that the client's socket would otherwise get, and closing it later makes
        // that number free again.
        int lower = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // below the socket the library opens next
        ASSERT_GE(lower, 0);
        // Written by the broker's thread and read by the test only after the join, which is why
        // plain variables are enough here.
        int clientEnds[2] = {-1, -1};
        int accepted = -1;  // the 3.1 connection, answered and kept open
        std::thread broker([&] {
            // The 3.1.1 CONNECT: its connection is closed without a CONNACK.
            int first = AcceptConnect(listener, 10s);
            if (first < 0) {
                return;
            }
            // Has to be looked up while the connection is open: once either end is closed, its
            // number no longer leads to this socket.
            clientEnds[0] = ClientEndOf(first);
            // std::exchange leaves -1 behind, so the cleanup at the end of the loop does not close
            // a number that may by then belong to something else.
            if (lowerClosed) {
                ::close(std::exchange(lower, -1));
            }
            ::close(first);
            accepted = AcceptConnect(listener, 10s);
            if (accepted >= 0) {
                // The four bytes sent next are a CONNACK: packet type 2, a remaining length of 2,
                // no session present, and return code 0 for accepted. The descriptor is noted
                // first, while the client is certain to have the connection open.
                clientEnds[1] = ClientEndOf(accepted);
                ::send(accepted, "\x20\x02\x00\x00", 4, MSG_NOSIGNAL);
            }
        });
        auto r = c->Connect();
        broker.join();
        const std::string label = lowerClosed ? "a lower descriptor closed" : "nothing else closed";
        EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().message);
        // Both ends must have been found. Without these two checks a lookup that failed once would
        // give -1 against a real number and satisfy the comparison below.
        EXPECT_GE(clientEnds[0], 0) << label;
        EXPECT_GE(clientEnds[1], 0) << label;
        EXPECT_NE(clientEnds[1], clientEnds[0]) << label;
        c->Close();
        // The descriptors are closed after the adapter has been, so the client ends its connection
        // itself and does not see it dropped. Entries that were never opened or are already closed
        // hold -1.
        for (int fd : {accepted, lower, listener}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
}

TEST_F(MqttAdapterTest, OnlyABrokersRefusalIsARefusal) {
    // Nothing listening, and a broker that closes the connection at each CONNECT.
    FakeBroker closing(Script([](auto &s) { s.closeAfterPackets = 1; }));
    // Two ways to fail without a word from the broker: no connection at all, and one closed after
    // the CONNECT. Both must give 0, so that a caller does not take a network fault for a rejected
    // login.
    for (const std::string &host : {":" + std::to_string(testing::FreeTcpPort()), closing.Address()}) {
        auto c = NewAdapter(host);
        ASSERT_TRUE(c->Start());
        EXPECT_FALSE(c->Connect()) << host;
        EXPECT_EQ(c->ConnectRefusal(), 0) << host;
    }
    // A refusal is forgotten by the next Connect.
    FakeBroker fake(Script([](auto &s) { s.connackCodes = {4}; }));
    auto c = NewAdapter(fake.Address());
    ASSERT_TRUE(c->Start());
    EXPECT_FALSE(c->Connect());
    EXPECT_EQ(c->ConnectRefusal(), 4);
    ASSERT_TRUE(c->Start());
    EXPECT_TRUE(c->Connect());
    EXPECT_EQ(c->ConnectRefusal(), 0);
    c->Close();
}

TEST_F(MqttAdapterTest, SilentBrokerDoesNotHoldConnectForEver) {
    FakeBroker fake(Script([](auto &s) { s.answerConnect = false; }));
    Events ev;
    auto c = NewAdapter(fake.Address(), &ev);
    // Shortened from the default so that the test ends soon. The bound of 30 s around the call
    // leaves ample room and serves only to turn a hang into a failure.
    c->ConnectTimeout = 2s;
    ASSERT_TRUE(c->Start());
    auto r = RunBounded([c] { return c->Connect(); }, 30s);
    ASSERT_TRUE(r.has_value()) << "Connect still waiting";
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().message.find("timed out"), std::string::npos) << r->error().message;
    EXPECT_FALSE(c->IsConnected());
    // After the timeout the adapter has to behave as one that never connected: requests fail at
    // once and do not wait for the answer that was given up.
    EXPECT_EQ(ErrorText(c->Publish("t", 0, false, "x")), kNotConnectedBroker);
    // The abandoned attempt is gone for good: no late handler, no open connection.
    EXPECT_TRUE(WaitFor([&] { return fake.OpenConnections() == 0; }, 5s));
    // Gives a connect handler that was wrongly still to come the time to run; checking at once
    // would not catch it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ev.Connects(), 0);
}

TEST_F(MqttAdapterTest, DefaultConnectWaitIsThirtySeconds) {
    // Asked of a new adapter that NewAdapter has not touched, so these are the defaults of the
    // class. "memory" means that no directory is used as a message store.
    auto c = MQTTClient::New();
    EXPECT_EQ(c->ConnectTimeout, 30s);
    EXPECT_EQ(c->FileStorePath, "memory");
}

TEST_F(MqttAdapterTest, BrokerClosingAtAnyPointIsAnErrorValue) {
    struct Case {
        const char *name;
        FakeBroker::Script script;
    };
    // The two points differ in how far the client has got: in the first it may still be sending
    // its CONNECT, in the second it is waiting for the answer. Both must come back as an error
    // value, within the bound and without a call of the connect handler.
    const std::vector<Case> cases = {
        {"on accept", Script([](auto &s) { s.closeOnAccept = true; })},
        {"after CONNECT", Script([](auto &s) { s.closeAfterPackets = 1; })},
    };
    for (const auto &k : cases) {
        FakeBroker fake(k.script);
        Events ev;
        auto c = NewAdapter(fake.Address(), &ev);
        ASSERT_TRUE(c->Start());
        auto r = RunBounded([c] { return c->Connect(); }, 40s);
        ASSERT_TRUE(r.has_value()) << k.name;
        EXPECT_FALSE(*r) << k.name;
        EXPECT_FALSE(c->IsConnected()) << k.name;
        EXPECT_EQ(ev.Connects(), 0) << k.name;
    }
}

TEST_F(MqttAdapterTest, DroppedConnectionCallsTheLostHandlerOnce) {
    FakeBroker fake;
    Events ev;
    auto c = ConnectedAdapter(fake.Address(), &ev);
    ASSERT_TRUE(c);
    // Waiting for the connect handler first fixes the order: the drop then hits a connection that
    // has been fully reported.
    ASSERT_TRUE(WaitFor([&] { return ev.Connects() == 1; }, 5s));
    fake.DropConnections();
    ASSERT_TRUE(WaitFor([&] { return ev.Lost() == 1; }, 10s));
    EXPECT_FALSE(c->IsConnected());
    {
        std::lock_guard lock(ev.mu);
        EXPECT_FALSE(ev.connectedWhenLost[0]);
        EXPECT_EQ(ev.handlerThreads.count(std::this_thread::get_id()), 0u);
    }
    EXPECT_EQ(ErrorText(c->Publish("t", 0, false, "x")), kNotConnectedBroker);
    EXPECT_EQ(ErrorText(c->Subscribe("t", 0, [](auto &, auto) {})), kNotConnectedBroker);
    EXPECT_EQ(ErrorText(c->Unsubscribe({"t", "u"})), kNotConnected);
    c->Close();
    // Time for a second call of the lost handler, which Close could cause by reporting the same
    // end once more. The count must still be 1 after it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ev.Lost(), 1u);
    EXPECT_EQ(fake.Connections(), 1) << "nothing reconnects by itself";
}

TEST_F(MqttAdapterTest, UnansweredPingIsALostConnection) {
    FakeBroker fake(Script([](auto &s) { s.answerPings = false; }));
    Events ev;
    auto c = NewAdapter(fake.Address(), &ev);
    // Both times are cut to one second so that the loss shows within the test. With the 30 s of
    // NewAdapter the first ping would not come before the waits below had ended.
    c->KeepAliveInterval = 1s;
    c->PingTimeout = 1s;
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Connect());
    // Making sure that a ping was sent ties the loss to the missing answer. Otherwise a connection
    // that failed for another reason would pass as well.
    ASSERT_TRUE(fake.WaitForCount(testing::kPingreq, 1, 10s));
    ASSERT_TRUE(WaitFor([&] { return ev.Lost() == 1; }, 15s));
    EXPECT_FALSE(c->IsConnected());
    c->Close();
}

TEST_F(MqttAdapterTest, AnsweredPingsKeepTheConnection) {
    FakeBroker fake;
    Events ev;
    auto c = NewAdapter(fake.Address(), &ev);
    c->KeepAliveInterval = 1s;
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Connect());
    // Three pings mean that at least two full rounds of question and answer lie behind the
    // connection, so it has outlived the point at which the test above loses it.
    ASSERT_TRUE(fake.WaitForCount(testing::kPingreq, 3, 15s));
    EXPECT_TRUE(c->IsConnected());
    EXPECT_EQ(ev.Lost(), 0u);
    c->Close();
}

TEST_F(MqttAdapterTest, RequestWaitingForAnAnswerEndsWhenTheConnectionDrops) {
    FakeBroker fake(Script([](auto &s) { s.answerSubscribes = false; }));
    auto c = ConnectedAdapter(fake.Address());
    ASSERT_TRUE(c);
    // The request runs on another thread because it blocks until it is answered, and the test has
    // to act meanwhile. The adapter is captured by value, which keeps it alive until the request
    // has ended.
    auto pending = std::async(std::launch::async, [c] { return c->Subscribe("t", 0, [](auto &, auto) {}); });
    // The SUBSCRIBE has to have reached the broker before the connection is dropped. If it came
    // later, the request would fail for not being connected, and the wait under test would not be
    // reached.
    ASSERT_TRUE(fake.WaitForCount(testing::kSubscribe, 1, 5s));
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "completed without a SUBACK";
    fake.DropConnections();
    // The 15 s are shorter than the default request limit of 30 s, so a request that ends in time
    // was ended by the drop and not by its own deadline.
    ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    c->Close();
}

TEST_F(MqttAdapterTest, RequestNeverAnsweredEndsAtItsDeadline) {
    EXPECT_EQ(MQTTClient::New()->RequestTimeout, 30s);
    // With this setting the broker leaves both SUBSCRIBE and UNSUBSCRIBE unanswered, so the one
    // script serves both rows.
    FakeBroker fake(Script([](auto &s) { s.answerSubscribes = false; }));
    auto c = NewAdapter(fake.Address());
    c->RequestTimeout = 300ms;
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Connect());
    struct Case {
        const char *name;
        std::function<Result()> request;
        const char *error;
    };
    for (const auto &r : std::vector<Case>{
             {"subscribe", [c] { return c->Subscribe("t", 0, [](auto &, auto) {}); },
              "subscribe was broken by timeout"},
             {"unsubscribe", [c] { return c->Unsubscribe({"t"}); }, "unsubscribe was broken by timeout"},
         }) {
        // Run on another thread and waited for with a limit of 10 s, far above the 300 ms
        // deadline, so a deadline that is not kept is reported here.
        auto pending = std::async(std::launch::async, r.request);
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << r.name;
        EXPECT_EQ(ErrorText(pending.get()), r.error) << r.name;
    }
    // The connection itself is fine: a publication still goes out.
    EXPECT_TRUE(c->IsConnected());
    EXPECT_TRUE(c->Publish("after", 0, false, "x"));
    c->Close();
}

TEST_F(MqttAdapterTest, PublishersBeyondTheLibrarysBufferAllComplete) {
    FakeBroker fake;
    auto c = NewAdapter(fake.Address());
    // Fewer than the publishers: the library keeps refusing some for a moment.
    c->MaxBufferedMessages = 2;
    // The variable lets somebody run the test with another retry time. atoi gives 0 for text that
    // is not a number, which has the same effect as asking for no retries.
    if (const char *retry = getenv("VANTOR_TEST_BUFFERED_RETRY_MS")) {
        c->BufferedRetry = std::chrono::milliseconds(atoi(retry));  // 0 shows the refusals
    }
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Connect());
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::atomic<int> failed{0};
    std::mutex errorsMu;
    std::set<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Eight threads compete for two places, so a publisher is regularly refused by the
                // library. The adapter has to absorb that by trying again, and the caller sees
                // only the final result.
                if (auto r = c->Publish("p/" + std::to_string(t), 0, false, std::to_string(i)); !r) {
                    failed.fetch_add(1);
                    // The set is shared by the threads and needs the lock. It keeps each text
                    // once, so a failure prints a short list however many publications went wrong.
                    std::lock_guard lock(errorsMu);
                    errors.insert(r.error().message);
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << ::testing::PrintToString(errors);
    // 8 threads with 10 messages each make 80. Counting them at the broker shows that a message
    // was not merely accepted and then dropped.
    EXPECT_TRUE(fake.WaitForCount(testing::kPublish, kThreads * kEach, 10s));
    c->Close();
}

// Nothing is ever handed back to the library to be offered again (it would hold
// it, and everything after it, until it next reads a packet): each message is
// delivered once, in order, also when its handler fails.
TEST_F(MqttAdapterTest, EveryMessageIsDeliveredOnceInOrderEvenWhenItsHandlerFails) {
    FakeBroker fake;
    auto c = ConnectedAdapter(fake.Address());
    ASSERT_TRUE(c);
    std::mutex mu;
    std::vector<std::string> got;
    ASSERT_TRUE(c->Subscribe("in/#", 0, [&](const std::string &topic, std::string_view payload) {
        std::lock_guard lock(mu);
        // The subscription also takes in in/tick, whose messages serve only as traffic and would
        // disturb the comparison at the end.
        if (topic != "in/m") return;
        got.emplace_back(payload);
        // Thrown after the message has been recorded, so the first delivery counts and a repeated
        // one would appear as a second "1". The lock_guard releases the mutex as the exception
        // leaves the handler.
        if (payload == "1") throw std::runtime_error("handler failed");
    }));
    for (const char *p : {"1", "2", "3"}) ASSERT_TRUE(fake.SendPublish("in/m", p));
    // Waits for three or more, not for exactly three, so that a message delivered twice does not
    // make the wait fail; the final comparison then shows which one it was.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard lock(mu);
            return got.size() >= 3;
        },
        10s, 50ms));
    // Later traffic brings nothing back.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fake.SendPublish("in/tick", ""));
    ASSERT_TRUE(fake.SendPublish("in/m", "4"));
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard lock(mu);
            return got.size() >= 4;
        },
        10s, 50ms));
    // Closed before the mutex is taken, because a handler still at work needs that mutex to
    // finish.
    c->Close();
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(MqttAdapterTest, RequestWaitingForAnAnswerEndsOnClose) {
    FakeBroker fake(Script([](auto &s) { s.answerSubscribes = false; }));
    auto c = ConnectedAdapter(fake.Address());
    ASSERT_TRUE(c);
    auto pending = std::async(std::launch::async, [c] { return c->Unsubscribe({"a", "b"}); });
    // As with the dropped connection, the request must already be on the wire, so that Close meets
    // one that is truly waiting. The 15 s below again stay under the 30 s limit, so only Close can
    // have ended it.
    ASSERT_TRUE(fake.WaitForCount(testing::kUnsubscribe, 1, 5s));
    c->Close();
    ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(pending.get());
}

TEST_F(MqttAdapterTest, UnsubscribeSendsAllTopicsInOneRequest) {
    FakeBroker fake;
    auto c = ConnectedAdapter(fake.Address());
    ASSERT_TRUE(c);
    // The topics share one packet and so one answer. The call succeeds or fails as a whole, and no
    // topic is left half done by a failure between several requests.
    ASSERT_TRUE(c->Unsubscribe({"a/1", "b/2", "c/3"}));
    auto u = fake.Packets(testing::kUnsubscribe);
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].topics.size(), 3u);
    EXPECT_EQ(u[0].topics[0].first, "a/1");
    EXPECT_EQ(u[0].topics[2].first, "c/3");
    ASSERT_TRUE(c->Subscribe("s/x", 1, [](auto &, auto) {}));
    auto s = fake.Packets(testing::kSubscribe).at(0);
    ASSERT_EQ(s.topics.size(), 1u);
    // Each entry pairs a topic with the quality asked for, so this also checks that the QoS
    // argument reaches the wire.
    EXPECT_EQ(s.topics[0], std::make_pair(std::string("s/x"), 1));
    // An empty list is an error and not a success without effect: MQTT requires at least one topic
    // in an UNSUBSCRIBE.
    EXPECT_FALSE(c->Unsubscribe({}));
    c->Close();
}

TEST_F(MqttAdapterTest, PublishPutsTheBytesOnTheWireUnchanged) {
    FakeBroker fake;
    auto c = ConnectedAdapter(fake.Address());
    ASSERT_TRUE(c);
    // The length is given because the first byte is a NUL and the string would otherwise be empty.
    // The 0xff after it is not valid UTF-8, so any step that treated the payload as text would
    // show.
    const std::string payload = std::string("\x00\xff{\"k\":\"值\"}", 12);
    ASSERT_TRUE(c->Publish("a/b", 0, false, payload));
    ASSERT_TRUE(c->Publish("a/c", 1, true, ""));
    // A QoS 0 publication completes without an answer, so the call may return before the broker
    // has read the packet.
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 2, 5s));
    auto p = fake.Packets(testing::kPublish);
    EXPECT_EQ(p[0].topic, "a/b");
    EXPECT_EQ(p[0].payload, payload);
    EXPECT_EQ(p[0].qos, 0);
    EXPECT_FALSE(p[0].retain);
    EXPECT_EQ(p[1].qos, 1);
    EXPECT_TRUE(p[1].retain);
    EXPECT_EQ(p[1].payload, "");
    // MQTT knows the levels 0, 1 and 2. A 3 has to be refused, and since the two packets were
    // collected before, this call does not affect the checks above.
    EXPECT_FALSE(c->Publish("a/b", 3, false, "bad qos"));
    c->Close();
}

TEST_F(MqttAdapterTest, MessagesArriveOneAtATimeInOrder) {
    FakeBroker fake;
    auto c = ConnectedAdapter(fake.Address());
    ASSERT_TRUE(c);
    std::mutex mu;
    std::vector<std::string> got;
    std::set<std::thread::id> threads;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    ASSERT_TRUE(c->Subscribe("in/#", 0, [&](const std::string &topic, std::string_view payload) {
        // fetch_add gives the value from before: anything but 0 means that another call is still
        // inside the handler. The counter is lowered again at the end, so strictly sequential
        // calls find 0 each time.
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        {
            std::lock_guard lock(mu);
            got.push_back(topic + "=" + std::string(payload));
            threads.insert(std::this_thread::get_id());
        }
        inside.fetch_sub(1);
        return true;
    }));
    // Also a message for a topic nobody subscribed: dropped, not a crash.
    ASSERT_TRUE(fake.SendPublish("other/topic", "ignored"));
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        // The topics rotate through in/0, in/1 and in/2 while the payload counts up, so number 5
        // is recorded as "in/2=5". That shows the order holding across topics and not only within
        // one.
        ASSERT_TRUE(fake.SendPublish("in/" + std::to_string(i % 3), std::to_string(i)));
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard lock(mu);
            return got.size() == kCount;
        },
        10s));
    c->Close();  // not under `mu`: the handler takes it on the library's thread
    std::lock_guard lock(mu);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(got[i], "in/" + std::to_string(i % 3) + "=" + std::to_string(i));
    }
    // One thread for the 200 messages, and not the test's own. Handlers can therefore rely on not
    // running side by side, but have to guard data they share with other threads.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(overlapped.load());
}

TEST_F(MqttAdapterTest, ConnectHandlerMayWaitForRequests) {
    // The session's handler unsubscribes and subscribes, each waited for: it
    // must not run on the library's own thread.
    FakeBroker fake;
    auto c = MQTTClient::New();
    c->Host = fake.Address();
    c->ClientID = "vantor-handler";
    std::atomic<int> done{0};
    // Each request inside the handler waits for its answer from the broker. If the handler ran on
    // the thread that reads those answers, the first Unsubscribe would block it and `done` would
    // stay at 0.
    c->OnConnect = [&](MQTTClient &self) {
        for (const char *t : {"a", "b", "c"}) {
            if (self.Unsubscribe({t})) {
                done++;
            }
        }
        for (const char *t : {"a", "b", "c"}) {
            if (self.Subscribe(t, 0, [](auto &, auto) {})) {
                done++;
            }
        }
    };
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Connect());
    // Connect does not wait for the handler, so the count shows when it has finished: three
    // unsubscriptions and three subscriptions make 6.
    ASSERT_TRUE(WaitFor([&] { return done.load() == 6; }, 10s));
    auto ps = fake.Packets();
    std::vector<uint8_t> order;
    for (auto &p : ps) {
        order.push_back(p.type);
    }
    // The exact order can be expected because each request is answered before the next one is
    // sent. The packets were read before Close, so no DISCONNECT is among them.
    std::vector<uint8_t> want{testing::kConnect,     testing::kUnsubscribe, testing::kUnsubscribe,
                              testing::kUnsubscribe, testing::kSubscribe,   testing::kSubscribe,
                              testing::kSubscribe};
    EXPECT_EQ(order, want);
    c->Close();
}

TEST_F(MqttAdapterTest, RequestsFromTheDeliveryThreadDoNotDeadlock) {
    FakeBroker fake;
    auto c = ConnectedAdapter(fake.Address());
    ASSERT_TRUE(c);
    std::promise<std::pair<Result, Result>> answers;
    auto got = answers.get_future();
    // A weak pointer, because the handler is held by the client: a shared one would make the
    // client keep itself alive and never be released.
    std::weak_ptr<MQTTClient> weak = c;
    ASSERT_TRUE(c->Subscribe("in", 0, [&answers, weak](const std::string &, std::string_view) {
        auto self = weak.lock();
        // The library holds its lock while it delivers: a request made here could
        // never complete, so it fails at once instead of hanging the client.
        answers.set_value({self->Publish("out", 0, false, "echo"), self->Subscribe("x", 0, {})});
        return true;
    }));
    ASSERT_TRUE(fake.SendPublish("in", "x"));
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    auto [pub, sub] = got.get();
    EXPECT_FALSE(pub);
    EXPECT_FALSE(sub);
    // The refusal concerns the delivery thread alone. The same client goes on serving requests
    // from other threads, here one that needs an acknowledgement.
    EXPECT_TRUE(c->Publish("out", 1, false, "from elsewhere"));
    c->Close();
}

TEST_F(MqttAdapterTest, FileStoreInADirectory) {
    // Declared before the adapter, so it is destroyed after it and the directory is still there
    // when the client closes its store.
    testing::TempDir store;
    FakeBroker fake;
    auto c = NewAdapter(fake.Address(), nullptr, "vantor-store");
    c->FileStorePath = store.Path();
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(c->Connect());
    // QoS 1 is used because such a message has to be kept until the broker confirms it; a QoS 0
    // message would give the store nothing to hold on to.
    ASSERT_TRUE(c->Publish("a", 1, false, "kept until acknowledged"));
    c->Close();
}

TEST_F(MqttAdapterTest, AdapterDroppedWhileConnectedReleasesEverything) {
    FakeBroker fake;
    Events ev;
    {
        // The inner scope holds the only lasting reference, so leaving it destroys the adapter
        // without a Close. The connection has to end all the same, and without a call of the lost
        // handler.
        auto c = ConnectedAdapter(fake.Address(), &ev);
        ASSERT_TRUE(c);
    }
    EXPECT_TRUE(WaitFor([&] { return fake.OpenConnections() == 0; }, 5s));
    EXPECT_EQ(ev.Lost(), 0u);
}

TEST_F(MqttAdapterTest, StartTwiceReplacesTheClient) {
    FakeBroker fake;
    auto c = ConnectedAdapter(fake.Address());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Start());  // the earlier, connected client is released
    // A new Start does not carry the old connection over: the adapter is unconnected until Connect
    // is called again, and the broker sees the earlier connection go.
    EXPECT_FALSE(c->IsConnected());
    EXPECT_TRUE(WaitFor([&] { return fake.OpenConnections() == 0; }, 5s));
    ASSERT_TRUE(c->Connect());
    EXPECT_TRUE(c->IsConnected());
    c->Close();
    // Closed is closed: no new connection without a new Start.
    EXPECT_EQ(ErrorText(c->Connect()), kNoClient);
    // One connection from before the second Start and one after it. The Connect after Close was
    // refused by the adapter itself and did not reach the broker.
    EXPECT_EQ(fake.Connections(), 2);
}

}  // namespace
}  // namespace vantor
