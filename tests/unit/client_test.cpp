// test-links: vantor_mqtt
// The device session: what it puts on the wire after every connection (checked
// packet by packet on a scripted fake broker), what it logs, how it tracks its
// state, and a command round trip through a real mosquitto.
#include "server/mqtt/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "global/common.hpp"
#include "global/topicType.hpp"
#include "logger/logger.hpp"
#include "model/replyBaseMsg.hpp"
#include "support/broker.hpp"
#include "support/fakeBroker.hpp"
#include "support/logCapture.hpp"
#include "support/mqttTexts.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

// What the daemon hands its session: the suffixes of the three command topics.
const std::vector<std::string> kCommandTopics = {"/software", "/reset", "/upgrade"};

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::MqttPacket;
using testing::WaitFor;
using testing::mqtt::ErrorText;
using testing::mqtt::kNoClient;
using testing::mqtt::kNotConnectedBroker;

// Fixed address for the whole suite: SetUp puts it in the global MacAddress, and Topic and
// LoopSession build their expected topics, user names and client ids from it.
const std::string kMac = "AA:BB:CC:DD:EE:FF";

using testing::CaptureSink;

// Collects what the session hands to its message handler. The handler runs on the library's thread
// while the test reads from its own, so mu guards messages. The lambda from Handler keeps a
// pointer to this object, which therefore has to outlive the session; the tests declare it before
// the session for that reason.
struct Received {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> messages;
    Client::MessageHandler Handler() {
        return [this](const std::string &topic, std::string_view payload) {
            std::lock_guard lock(mu);
            // The payload arrives as a view that doesn't own its bytes, so it is copied into a
            // string before it is kept for later comparison.
            messages.emplace_back(topic, std::string(payload));
        };
    }
    size_t Count() {
        std::lock_guard lock(mu);
        return messages.size();
    }
};

// Builds the topic from kMac and not from the global MacAddress, so an expected topic stays the
// same even when a test changes the global.
std::string Topic(std::string_view suffix) {
    return MakeTopic(kMac, suffix);
}

// Gives each test a fresh log sink and known values in the globals a session reads for its topics
// and announcement. Tests may change those globals, since SetUp writes all three again before the
// next one.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<CaptureSink>();
        log::SetSink(sink);
        MacAddress.Set(kMac);
        IP.Set("192.168.1.20");
        SoftwareType.Set("hvac");
    }
    // Waits for the background threads before detaching the sink, so a line logged late still goes
    // to this test's sink. The check is an EXPECT, not an ASSERT, so the sink is detached even
    // when the wait runs out.
    void TearDown() override {
        // No handler or announcement thread outlives its test.
        EXPECT_TRUE(WaitFor(
            [] { return MQTTClient::HandlerThreadsRunning() == 0 && Client::AnnouncementsRunning() == 0; },
            10s));
        log::SetSink(nullptr);
    }

    // The supervision loop's set-up.
    static std::shared_ptr<Client> LoopSession(const std::string &host, Client::MessageHandler rec) {
        auto s = NewClient(host, "vantor_" + kMac, "derived-pw", "mqttedge_vantor_" + kMac, std::move(rec),
                           kCommandTopics);
        // NewClient gives null for an empty host or client id. The null is passed on for the test
        // to check instead of being dereferenced here.
        if (s) {
            // Replaces the default QoS of 2 that FreshSessionDefaults sees on the wire. All three
            // settings are made before Start, because the keep-alive travels in the CONNECT packet
            // and the QoS in the first SUBSCRIBE.
            s->SetQOS(0);
            s->SetkeepAliveInterval(30s);
            s->SetPingTimeout(5s);
        }
        return s;
    }

    // The packets of one connection after its CONNACK: 3 UNSUBSCRIBE, 3 SUBSCRIBE, 1 PUBLISH.
    static void ExpectConnectionSequence(const std::vector<MqttPacket> &all, int connection, bool withHandler,
                                         const std::string &softwareType, const std::string &ip) {
        std::vector<MqttPacket> ps;
        for (const auto &p : all) {
            // Pings depend on timing and a DISCONNECT on whether the test has closed the session
            // yet, so both are left out. What remains is the fixed sequence, in order of arrival.
            if (p.connection == connection && p.type != testing::kPingreq && p.type != testing::kDisconnect) {
                ps.push_back(p);
            }
        }
        // With a handler: 1 CONNECT + 3 UNSUBSCRIBE + 3 SUBSCRIBE + 1 PUBLISH = 8. Without one,
        // just CONNECT and PUBLISH = 2. The ASSERT on the count also keeps the indexing below in
        // range.
        size_t want = withHandler ? 8 : 2;
        ASSERT_EQ(ps.size(), want) << "connection " << connection;
        EXPECT_EQ(ps[0].type, testing::kConnect);
        // Index of the next packet to check. The two loops move it from 1 to 7 when there is a
        // handler; otherwise it stays at 1. Either way it ends on the last packet, the PUBLISH.
        size_t i = 1;
        if (withHandler) {
            for (auto suffix : {kTopicSoftware, kTopicReset, kTopicUpgrade}) {
                const auto &u = ps[i++];
                EXPECT_EQ(u.type, testing::kUnsubscribe);
                ASSERT_EQ(u.topics.size(), 1u);
                EXPECT_EQ(u.topics[0].first, Topic(suffix));
            }
            // Starts only after all three UNSUBSCRIBE packets, so an interleaved order such as
            // unsubscribe, subscribe, unsubscribe fails. Each packet carries a single topic.
            for (auto suffix : {kTopicSoftware, kTopicReset, kTopicUpgrade}) {
                const auto &s = ps[i++];
                EXPECT_EQ(s.type, testing::kSubscribe);
                ASSERT_EQ(s.topics.size(), 1u);
                EXPECT_EQ(s.topics[0].first, Topic(suffix));
                EXPECT_EQ(s.topics[0].second, 0) << "subscribed with QoS 0";
            }
        }
        const auto &pub = ps[i];
        EXPECT_EQ(pub.type, testing::kPublish);
        EXPECT_EQ(pub.topic, Topic(kTopicSoftwareReply));
        EXPECT_EQ(pub.qos, 0);
        EXPECT_FALSE(pub.retain);
        // {"retCode":0,"retMsg":"","messageId":"","timestamp":"<digits>","softwareType":..,"ip":..}
        const std::string head = R"({"retCode":0,"retMsg":"","messageId":"","timestamp":")";
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        ASSERT_EQ(pub.payload.rfind(head, 0), 0u) << pub.payload;
        // The search starts behind the head, so it finds the quote that closes the timestamp and
        // not one of the earlier quotes.
        auto tsEnd = pub.payload.find('"', head.size());
        ASSERT_NE(tsEnd, std::string::npos);
        std::string ts = pub.payload.substr(head.size(), tsEnd - head.size());
        // An empty text would pass the digits check below and then make std::stoll throw, so it is
        // ruled out first.
        ASSERT_FALSE(ts.empty());
        EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;
        // Read after the packet has arrived, so the announced timestamp can't be ahead of it. The
        // lower bound leaves a margin of 60 for a slow machine.
        auto now = std::stoll(TimestampNow());
        EXPECT_LE(std::stoll(ts), now);
        EXPECT_GE(std::stoll(ts), now - 60);
        // Compares everything from the closing quote to the end, so a further key, another key
        // order or trailing text fails as well.
        EXPECT_EQ(pub.payload.substr(tsEnd),
                  R"(","softwareType":")" + softwareType + R"(","ip":")" + ip + R"("})");
    }

    // Shared with the logger, which writes to it from whichever thread logs. A test that needs its
    // counts to start from zero installs a new one halfway, as
    // BrokerClosingDuringTheSetUpEndsCleanly does.
    std::shared_ptr<CaptureSink> sink;
};

TEST_F(ClientTest, NewClientNeedsHostAndClientId) {
    struct Case {
        std::string host, clientId;
        bool made;
    };
    for (const auto &k :
         std::vector<Case>{{"", "id", false}, {"h:1", "", false}, {"", "", false}, {"h:1", "id", true}}) {
        // The handler is null in all four cases, also in the one that succeeds: a session without
        // a handler is allowed, and only host and client id decide.
        auto s = NewClient(k.host, "u", "p", k.clientId, nullptr);
        EXPECT_EQ(s != nullptr, k.made) << k.host << "/" << k.clientId;
    }
}

// What a session does before the supervision loop's set-up, seen on the wire:
// keep-alive 120 s, QoS 2 for subscriptions and publications, retain off.
TEST_F(ClientTest, FreshSessionDefaults) {
    FakeBroker fake;
    Received rec;
    auto s = NewClient(fake.Address(), "u", "p", "id", rec.Handler(), kCommandTopics);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, fake.Address());
    EXPECT_EQ(s->User, "u");
    EXPECT_EQ(s->Passwd, "p");
    EXPECT_EQ(s->ClientID, "id");
    EXPECT_EQ(s->GetState(), "Disconnected");
    EXPECT_FALSE(s->IsConnected());

    // Started without any setter call, so the packets below show the session's own defaults.
    s->Start();
    // The announcement is the last packet of the sequence. Once it has arrived, the CONNECT and
    // the three SUBSCRIBE packets are already recorded and can be read without further waiting.
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 1, 10s));
    EXPECT_EQ(fake.Packets(testing::kConnect).at(0).keepAlive, 120);
    auto subs = fake.Packets(testing::kSubscribe);
    ASSERT_EQ(subs.size(), 3u);
    for (const auto &sub : subs) {
        ASSERT_EQ(sub.topics.size(), 1u);
        EXPECT_EQ(sub.topics[0].second, 2) << sub.topics[0].first;
    }
    auto pub = fake.Packets(testing::kPublish).at(0);
    EXPECT_EQ(pub.topic, Topic(kTopicSoftwareReply));
    EXPECT_EQ(pub.qos, 2);
    EXPECT_FALSE(pub.retain);
    s->Close();
}

TEST_F(ClientTest, WithoutAdapterEverythingSaysNoClient) {
    // Start is not called in this test, so the session has no adapter yet. Each request must come
    // back with an error instead of touching a missing client.
    auto s = NewClient("h:1883", "u", "p", "id", nullptr);
    EXPECT_EQ(ErrorText(s->Publish(Topic(kTopicResetReply), "{}")), kNoClient);
    EXPECT_EQ(sink->CountMessage("[PUBLISH]" + Topic(kTopicResetReply) + "\n{}"), 1)
        << "logged before the attempt";
    EXPECT_EQ(ErrorText(s->Subscribe("t", nullptr)), kNoClient);
    EXPECT_EQ(ErrorText(s->Unsubscribe({"t"})), kNoClient);
    // Close before any Start has to be harmless and leaves the state as it was.
    s->Close();
    EXPECT_FALSE(s->IsConnected());
    EXPECT_EQ(s->GetState(), "Disconnected");
}

TEST_F(ClientTest, GetTopicStrUsesTheCurrentMac) {
    auto s = NewClient("h:1883", "u", "p", "id", nullptr);
    EXPECT_EQ(s->GetTopicStr("/upgrade/progress"), "ostrellaiot/edge/AA:BB:CC:DD:EE:FF/upgrade/progress");
    // The session is not rebuilt. The next topic must carry the new address, which shows that
    // GetTopicStr reads MacAddress on each call and keeps no copy from its creation.
    MacAddress.Set("01:02:03:04:05:06");
    EXPECT_EQ(s->GetTopicStr("/reset/reply"), "ostrellaiot/edge/01:02:03:04:05:06/reset/reply");
}

TEST_F(ClientTest, EveryConnectionSubscribesThenAnnounces) {
    FakeBroker fake;
    Received rec;
    auto s = LoopSession(fake.Address(), rec.Handler());
    ASSERT_TRUE(s);
    s->Start();
    // Checked without waiting: by the time Start returns, the connection attempt has been decided
    // and logged. The announcement comes from another thread, which is why its PUBLISH has to be
    // waited for.
    EXPECT_EQ(sink->CountMessage("MQTT connect success"), 1);
    EXPECT_TRUE(s->IsConnected());
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 1, 10s));
    EXPECT_EQ(s->GetState(), "Connected");

    auto connect = fake.Packets(testing::kConnect).at(0);
    EXPECT_EQ(connect.protocolName, "MQTT");
    EXPECT_EQ(connect.protocolLevel, 4);
    EXPECT_EQ(connect.keepAlive, 30);
    EXPECT_TRUE(connect.cleanSession);
    EXPECT_EQ(connect.clientId, "mqttedge_vantor_" + kMac);
    // An absent user name or password reads as an empty text here, so it fails the comparison with
    // a plain message.
    EXPECT_EQ(connect.user.value_or(""), "vantor_" + kMac);
    EXPECT_EQ(connect.password.value_or(""), "derived-pw");
    EXPECT_FALSE(connect.willFlag);
    ExpectConnectionSequence(fake.Packets(), 0, true, "hvac", "192.168.1.20");
    // The announcement's publication is logged like any other.
    EXPECT_EQ(sink->Count("[PUBLISH]" + Topic(kTopicSoftwareReply)), 1);

    // The supervision loop's repair: Close leaves State alone, Start connects anew
    // and the whole sequence comes again, with the values of the moment.
    s->Close();
    EXPECT_FALSE(s->IsConnected());
    EXPECT_EQ(s->GetState(), "Connected");
    SoftwareType.Set("vantor");
    IP.Set("10.1.2.3");
    s->Start();
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 2, 10s));
    ExpectConnectionSequence(fake.Packets(), 1, true, "vantor", "10.1.2.3");
    EXPECT_EQ(sink->CountMessage("MQTT connect success"), 2);
    // Counted before the last Close, so the one DISCONNECT is that of the first Close.
    EXPECT_EQ(fake.Packets(testing::kDisconnect).size(), 1u) << "Close sent DISCONNECT";
    s->Close();
}

TEST_F(ClientTest, WithoutHandlerOnlyAnnounces) {
    FakeBroker fake;
    // The command topics are still passed in, yet no UNSUBSCRIBE or SUBSCRIBE may follow: without
    // a handler there is nobody to deliver commands to.
    auto s = LoopSession(fake.Address(), nullptr);
    s->Start();
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 1, 10s));
    ExpectConnectionSequence(fake.Packets(), 0, false, "hvac", "192.168.1.20");
    s->Close();
}

TEST_F(ClientTest, FallsBackToMqtt31AndCarriesOn) {
    // Return code 1 means an unacceptable protocol version. The first connection gets it, and the
    // next one, with the script used up, is accepted.
    FakeBroker fake(FakeBroker::Script{.connackCodes = {1},
                                       .answerConnect = true,
                                       .answerPings = true,
                                       .answerSubscribes = true,
                                       .closeAfterPackets = -1,
                                       .closeOnAccept = false});
    Received rec;
    auto s = LoopSession(fake.Address(), rec.Handler());
    s->Start();
    EXPECT_TRUE(s->IsConnected());
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 1, 10s));
    auto connects = fake.Packets(testing::kConnect);
    // Each attempt is a connection of its own: number 0 speaks 3.1.1 (level 4) and is refused,
    // number 1 speaks 3.1 (level 3, name MQIsdp). That is why the sequence is checked on
    // connection 1.
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].protocolName, "MQTT");
    EXPECT_EQ(connects[0].protocolLevel, 4);
    EXPECT_EQ(connects[1].protocolName, "MQIsdp");
    EXPECT_EQ(connects[1].protocolLevel, 3);
    EXPECT_EQ(connects[1].keepAlive, 30);
    ExpectConnectionSequence(fake.Packets(), 1, true, "hvac", "192.168.1.20");
    s->Close();
}

// Before a first Start, Publish answers kNoClient; after a failed Start it answers
// kNotConnectedBroker. The two errors tell a session that was not started from one whose attempt
// failed.
TEST_F(ClientTest, FailedStartIsLoggedAndChangesNothing) {
    auto s = LoopSession(":" + std::to_string(testing::FreeTcpPort()), nullptr);
    s->Start();
    EXPECT_FALSE(s->IsConnected());
    EXPECT_EQ(s->GetState(), "Disconnected");
    // Counted by its beginning, since the rest is the error text of the failed connection. The
    // spelling has to match the logged line letter for letter.
    EXPECT_EQ(sink->Count("MQTT connnect failured["), 1);
    EXPECT_EQ(sink->CountMessage("MQTT connect success"), 0);
    // The unconnected adapter stays until the next restart.
    EXPECT_EQ(ErrorText(s->Publish(Topic(kTopicSoftwareReply), "x")), kNotConnectedBroker);
    EXPECT_EQ(sink->CountMessage("[PUBLISH]" + Topic(kTopicSoftwareReply) + "\nx"), 1);
    s->Close();
    EXPECT_EQ(s->GetState(), "Disconnected");
}

TEST_F(ClientTest, RefusedConnectionLogsTheBrokersAnswer) {
    // Code 5 is \"not authorised\", code 2 \"identifier rejected\". The second stands ready for
    // another attempt, but the single logged line must carry the text of the first.
    FakeBroker fake(FakeBroker::Script{.connackCodes = {5, 2},
                                       .answerConnect = true,
                                       .answerPings = true,
                                       .answerSubscribes = true,
                                       .closeAfterPackets = -1,
                                       .closeOnAccept = false});
    auto s = LoopSession(fake.Address(), nullptr);
    s->Start();
    EXPECT_EQ(sink->CountMessage("MQTT connnect failured[connection refused: not authorised]"), 1)
        << sink->Last();
    EXPECT_FALSE(s->IsConnected());
}

// LastStart tells a refused login from other failures. With {1} the retry at 3.1 is accepted, so
// the result is Connected. With {4} a second connection would be accepted too, so LoginRefused
// proves that it wasn't tried or didn't count. With {3, 4} the first answer is no login refusal,
// and the result stays Failed.
TEST_F(ClientTest, StartRecordsHowItEnded) {
    using Outcome = Client::StartOutcome;
    struct Case {
        const char *name;
        std::vector<int> connacks;  // per connection, in turn; then accepted
        Outcome outcome;
    };
    for (const auto &k : std::vector<Case>{
             {"accepted", {}, Outcome::Connected},
             {"3.1.1 refused, 3.1 accepted", {1}, Outcome::Connected},
             {"3.1.1 closed without CONNACK, 3.1 accepted", {-1}, Outcome::Connected},
             {"bad login, not asked again at 3.1", {4}, Outcome::LoginRefused},
             {"bad login", {4, 2}, Outcome::LoginRefused},
             {"not authorised", {5, 5}, Outcome::LoginRefused},
             {"client id", {2, 2}, Outcome::Failed},
             {"unavailable, then a login refusal", {3, 4}, Outcome::Failed},
         }) {
        // A new broker for each case, because the script is used up connection by connection and
        // must start at its first code.
        FakeBroker fake(FakeBroker::Script{.connackCodes = k.connacks,
                                           .answerConnect = true,
                                           .answerPings = true,
                                           .answerSubscribes = true,
                                           .closeAfterPackets = -1,
                                           .closeOnAccept = false});
        auto s = LoopSession(fake.Address(), nullptr);
        EXPECT_EQ(s->LastStart(), Outcome::None) << k.name;
        s->Start();
        EXPECT_EQ(s->LastStart(), k.outcome) << k.name;
        s->Close();
        EXPECT_EQ(s->LastStart(), k.outcome) << k.name << ": Close changes nothing";
    }
    // Nothing listening.
    auto s = LoopSession(":" + std::to_string(testing::FreeTcpPort()), nullptr);
    s->Start();
    EXPECT_EQ(s->LastStart(), Outcome::Failed);
}

TEST_F(ClientTest, LostConnectionIsLoggedAndNotRepaired) {
    FakeBroker fake;
    Received rec;
    auto s = LoopSession(fake.Address(), rec.Handler());
    s->Start();
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 1, 10s));
    // Lets the announcement finish first, so the drop hits an idle session and not one still busy
    // with its own publication.
    ASSERT_TRUE(WaitFor([&] { return Client::AnnouncementsRunning() == 0; }, 5s));
    fake.DropConnections();
    // A lost connection sets the state to Disconnected, whereas Close leaves it as it was. Polled,
    // because the loss is noticed on another thread.
    ASSERT_TRUE(WaitFor([&] { return s->GetState() == "Disconnected"; }, 10s));
    EXPECT_FALSE(s->IsConnected());
    EXPECT_EQ(sink->Count("client lost, exception->"), 1);
    EXPECT_EQ(ErrorText(s->Publish(Topic(kTopicResetReply), "{}")), kNotConnectedBroker);
    EXPECT_EQ(sink->CountMessage("[PUBLISH]" + Topic(kTopicResetReply) + "\n{}"), 1);
    // Gives an unwanted automatic reconnection half a second to show itself before the connections
    // are counted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fake.Connections(), 1) << "nothing reconnects by itself";
    s->Close();
    EXPECT_EQ(s->GetState(), "Disconnected");
}

TEST_F(ClientTest, BrokerClosingDuringTheSetUpEndsCleanly) {
    // The connection goes after the CONNECT, an UNSUBSCRIBE, a SUBSCRIBE, the
    // announcement: the handler's remaining requests fail at once, nothing hangs.
    for (int closeAfter : {2, 4, 5, 8}) {
        FakeBroker::Script script;
        // The count includes the CONNECT: 2 ends after the first UNSUBSCRIBE, 4 after the third, 5
        // after the first SUBSCRIBE and 8 after the announcement.
        script.closeAfterPackets = closeAfter;
        FakeBroker fake(script);
        Received rec;
        auto s = LoopSession(fake.Address(), rec.Handler());
        s->Start();
        ASSERT_TRUE(WaitFor([&] { return s->GetState() == "Disconnected" && !s->IsConnected(); }, 15s))
            << closeAfter;
        ASSERT_TRUE(WaitFor(
            [] { return MQTTClient::HandlerThreadsRunning() == 0 && Client::AnnouncementsRunning() == 0; },
            15s))
            << closeAfter;
        // However many requests fail afterwards, the loss is logged once.
        EXPECT_EQ(sink->Count("client lost, exception->"), 1) << closeAfter;
        EXPECT_EQ(fake.Packets().size(), static_cast<size_t>(closeAfter)) << closeAfter;
        s->Close();
        // The next round counts the loss line again, so it needs a sink without this round's
        // lines.
        sink = std::make_shared<CaptureSink>();
        log::SetSink(sink);
    }
}

TEST_F(ClientTest, CommandsReachTheHandlerInOrder) {
    FakeBroker fake;
    Received rec;
    auto s = LoopSession(fake.Address(), rec.Handler());
    s->Start();
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 1, 10s));
    // The fourth message is for another device's address. The fake broker sends it all the same,
    // and the session must not pass it to the handler.
    const std::vector<std::pair<std::string, std::string>> sent = {
        {Topic(kTopicSoftware), R"({"messageId":"1"})"},
        {Topic(kTopicReset), R"({"messageId":"2","softwareType":"hvac"})"},
        {Topic(kTopicUpgrade), R"({"messageId":"3"})"},
        {MakeTopic("11:22:33:44:55:66", kTopicSoftware), "not ours"},
    };
    for (const auto &[topic, payload] : sent) {
        ASSERT_TRUE(fake.SendPublish(topic, payload));
    }
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 3; }, 10s));
    // The count of 3 is reached before the foreign message has to be dealt with. This pause gives
    // it time to turn up wrongly, and the size check below would then see 4.
    std::this_thread::sleep_for(200ms);
    s->Close();  // not under rec.mu: the handler takes it on the library's thread
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.messages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.messages[i], sent[i]);
    }
}

TEST_F(ClientTest, ConcurrentPublishersThroughTheSession) {
    FakeBroker fake;
    auto s = LoopSession(fake.Address(), nullptr);
    s->Start();
    ASSERT_TRUE(s->IsConnected());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value, because the loop goes on changing it while the threads run.
        // failures is shared by reference and therefore atomic.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (!s->Publish(Topic(kTopicUpgradeProgress), std::to_string(t) + ":" + std::to_string(i))) {
                    failures++;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 6 threads with 40 messages each make 240, plus the announcement: 241 PUBLISH packets.
    ASSERT_TRUE(fake.WaitForCount(testing::kPublish, 6 * 40 + 1, 10s));
    s->Close();
}

TEST_F(ClientTest, RestartsWhileOthersPublish) {
    FakeBroker fake;
    auto s = LoopSession(fake.Address(), nullptr);
    s->Start();
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0};
    std::thread publisher([&] {
        while (!stop) {
            // Between Close and Start a publication may well fail, so failures count as 0 and are
            // not checked. The point is that calls from another thread survive the restarts.
            ok += s->Publish(Topic(kTopicUpgradeProgress), "p") ? 1 : 0;
        }
    });
    for (int i = 0; i < 5; ++i) {
        s->Close();
        s->Start();
        EXPECT_TRUE(s->IsConnected()) << i;
    }
    // However the restarts fell between its calls (a busy machine may not run it
    // at all meanwhile), the publisher gets through on the session now up.
    const int before = ok.load();
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
    // which ends the whole process. stop has to be set before join, or the publisher would keep
    // looping.
    EXPECT_TRUE(WaitFor([&] { return ok.load() > before; }, 10s));
    stop = true;
    publisher.join();
    s->Close();
}

// ---------------------------------------------------------------- real broker

TEST_F(ClientTest, RoundTripThroughMosquitto) {
    testing::Broker broker;
    std::string why;
    ASSERT_TRUE(broker.Start(&why)) << why;
    // Ready before the session starts. The announcement isn't retained, so a subscriber that came
    // later would miss it.
    testing::BrokerSubscriber replies(broker, Topic(kTopicSoftwareReply));
    ASSERT_TRUE(replies.WaitReady()) << replies.Output();

    Received rec;
    auto s = LoopSession(broker.Address(), rec.Handler());
    s->Start();
    ASSERT_TRUE(s->IsConnected());
    ASSERT_TRUE(replies.WaitForMessages(1));
    EXPECT_NE(replies.Messages()[0].payload.find(R"("softwareType":"hvac","ip":"192.168.1.20"})"),
              std::string::npos);

    // Subscriptions are in place once the announcement is out.
    ASSERT_TRUE(testing::BrokerPublish(broker, Topic(kTopicSoftware), R"({"messageId":"42"})"));
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 1; }, 10s));
    {
        // Held just for this block, because the handler needs the same mutex for the message that
        // arrives after the restart.
        std::lock_guard lock(rec.mu);
        EXPECT_EQ(rec.messages[0].first, Topic(kTopicSoftware));
        EXPECT_EQ(rec.messages[0].second, R"({"messageId":"42"})");
    }
    ASSERT_TRUE(s->Publish(Topic(kTopicSoftwareReply), R"({"retCode":0})"));
    ASSERT_TRUE(replies.WaitForMessages(2));

    // The broker goes away: lost, then repaired by Close and Start once it is back.
    broker.Stop();
    ASSERT_TRUE(WaitFor([&] { return s->GetState() == "Disconnected"; }, 15s));
    EXPECT_FALSE(s->IsConnected());
    // The session keeps the address it was made with, so the restarted broker has to be reachable
    // there again.
    ASSERT_TRUE(broker.Start(&why)) << why;
    s->Close();
    s->Start();
    ASSERT_TRUE(s->IsConnected());
    testing::BrokerSubscriber again(broker, Topic(kTopicSoftwareReply));
    ASSERT_TRUE(again.WaitReady());
    ASSERT_TRUE(testing::BrokerPublish(broker, Topic(kTopicReset), "{}"));
    // Counts on from the first half: one message from before the restart and one after it. The
    // second shows that Start subscribed anew.
    ASSERT_TRUE(WaitFor([&] { return rec.Count() == 2; }, 10s));
    s->Close();
}

}  // namespace
}  // namespace vantor
