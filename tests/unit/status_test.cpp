// test-links: vantor_status
// The retained status: the object built from the device's facts, when the
// publisher sends it, and the "statusTopic" switch of baseconfig.json.
#include "server/status/status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "server/status/statusPublisher.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"
#include "utils/baseConfig.hpp"

namespace vantor {
namespace {

StatusFacts Facts() {
    StatusFacts f;
    f.daemonVersion = "1.4.0";
    f.mac = "AA:BB:CC:DD:EE:01";
    f.ip = "192.0.2.10";
    f.softwareType = "hvac";
    f.installedVersion = "2.0.0";
    f.diskFree = 123456789;
    f.uptime = 42;
    f.timestamp = "1767225600";
    return f;
}

UpgradeRecord Record(UpgradeState state, std::int64_t probation = 120, std::int64_t watched = 0) {
    UpgradeRecord r;
    r.state = state;
    r.messageId = "u7";
    r.softwareType = "hvac";
    r.probationSeconds = probation;
    r.watchedSeconds = watched;
    return r;
}

struct StatusCase {
    const char *name;
    std::optional<UpgradeRecord> record;
    const char *installedVersion;
    const char *json;
};

class StatusObject : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusObject, FromFacts) {
    StatusFacts f = Facts();
    f.record = GetParam().record;
    f.installedVersion = GetParam().installedVersion;
    EXPECT_EQ(StatusJson(BuildStatus(f)), GetParam().json);
}

#define HEAD R"({"daemonVersion":"1.4.0","diskFree":123456789,)"
#define MAC R"("ip":"192.0.2.10",)"

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusObject,
    ::testing::Values(
        StatusCase{"NoRecord", std::nullopt, "2.0.0",
                   HEAD R"("installedVersion":"2.0.0",)" MAC
                        R"("lastVerdict":"","mac":"AA:BB:CC:DD:EE:01","online":true,"probationLeft":0,)"
                        R"("softwareType":"hvac","timestamp":"1767225600","upgradeMessageId":"",)"
                        R"("upgradeState":"","uptime":42})"},
        StatusCase{"ProbationWithTimeLeft", Record(UpgradeState::Probation, 120, 30), "2.0.0",
                   HEAD R"("installedVersion":"2.0.0",)" MAC
                        R"("lastVerdict":"","mac":"AA:BB:CC:DD:EE:01","online":true,"probationLeft":90,)"
                        R"("softwareType":"hvac","timestamp":"1767225600","upgradeMessageId":"u7",)"
                        R"("upgradeState":"probation","uptime":42})"},
        // The keeper's passes may count past the window before the verdict.
        StatusCase{"ProbationWatchedPastItsWindow", Record(UpgradeState::Probation, 10, 20), "2.0.0",
                   HEAD R"("installedVersion":"2.0.0",)" MAC
                        R"("lastVerdict":"","mac":"AA:BB:CC:DD:EE:01","online":true,"probationLeft":0,)"
                        R"("softwareType":"hvac","timestamp":"1767225600","upgradeMessageId":"u7",)"
                        R"("upgradeState":"probation","uptime":42})"},
        StatusCase{"UnderWayNoVerdictYet", Record(UpgradeState::Downloading), "2.0.0",
                   HEAD R"("installedVersion":"2.0.0",)" MAC
                        R"("lastVerdict":"","mac":"AA:BB:CC:DD:EE:01","online":true,"probationLeft":0,)"
                        R"("softwareType":"hvac","timestamp":"1767225600","upgradeMessageId":"u7",)"
                        R"("upgradeState":"downloading","uptime":42})"},
        StatusCase{"RolledBack", Record(UpgradeState::RolledBack, 120, 30), "2.0.0",
                   HEAD R"("installedVersion":"2.0.0",)" MAC
                        R"("lastVerdict":"rolled-back","mac":"AA:BB:CC:DD:EE:01","online":true,)"
                        R"("probationLeft":0,"softwareType":"hvac","timestamp":"1767225600",)"
                        R"("upgradeMessageId":"u7","upgradeState":"rolled-back","uptime":42})"},
        StatusCase{"FailedWithoutInstalledVersion", Record(UpgradeState::Failed), "",
                   HEAD R"("installedVersion":"",)" MAC
                        R"("lastVerdict":"failed","mac":"AA:BB:CC:DD:EE:01","online":true,"probationLeft":0,)"
                        R"("softwareType":"hvac","timestamp":"1767225600","upgradeMessageId":"u7",)"
                        R"("upgradeState":"failed","uptime":42})"}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(StatusObject, OfflineCarriesTheMacAlone) {
    EXPECT_EQ(OfflineJson("AA:BB:CC:DD:EE:01"), R"({"mac":"AA:BB:CC:DD:EE:01","online":false})");
}

// A publisher over facts the test changes and a send it records (or refuses).
class Publishing : public ::testing::Test {
protected:
    StatusFacts facts = Facts();
    bool connected = true;
    bool refuse = false;
    std::vector<std::string> sent;
    StatusPublisher publisher{[this] { return facts; },
                              [this](const std::string &mac, const std::string &payload) -> Result {
                                  EXPECT_EQ(mac, facts.mac);
                                  if (refuse) return MakeError(ErrorCode::Mqtt, "refused");
                                  sent.push_back(payload);
                                  return {};
                              },
                              [this] { return connected; }};
};

TEST_F(Publishing, OnlyAChangedFactIsPublishedAgain) {
    EXPECT_TRUE(publisher.Step());
    // What moves by itself is no change.
    facts.uptime += 10;
    facts.diskFree -= 4096;
    facts.timestamp = "1767225610";
    facts.record = Record(UpgradeState::Probation, 120, 10);
    EXPECT_TRUE(publisher.Step());  // the record is new
    facts.record->watchedSeconds = 20;
    EXPECT_FALSE(publisher.Step());
    EXPECT_EQ(sent.size(), 2u);

    for (auto change : std::vector<void (*)(StatusFacts &)>{
             [](StatusFacts &f) { f.ip = "192.0.2.11"; },
             [](StatusFacts &f) { f.record->state = UpgradeState::Healthy; },
             [](StatusFacts &f) { f.softwareType = "vantor"; },
             [](StatusFacts &f) { f.installedVersion = "2.1.0"; },
         }) {
        change(facts);
        EXPECT_TRUE(publisher.Step());
        EXPECT_FALSE(publisher.Step());
    }
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_NE(sent.back().find(R"("installedVersion":"2.1.0")"), std::string::npos) << sent.back();
    EXPECT_NE(sent.back().find(R"("upgradeState":"healthy")"), std::string::npos) << sent.back();
}

TEST_F(Publishing, EachConnectionPublishesAgainUnchanged) {
    EXPECT_TRUE(publisher.Step());
    publisher.Connected();
    EXPECT_TRUE(publisher.Step());
    EXPECT_FALSE(publisher.Step());
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(Publishing, NothingIsTriedWhileDisconnectedAndAFailureIsTriedAgain) {
    connected = false;
    publisher.Connected();
    EXPECT_FALSE(publisher.Step());
    EXPECT_TRUE(sent.empty());

    connected = true;
    refuse = true;
    EXPECT_FALSE(publisher.Step());
    refuse = false;
    EXPECT_TRUE(publisher.Step());  // still wanted after the failure
    EXPECT_FALSE(publisher.Step());
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Publishing, NothingAfterStop) {
    EXPECT_TRUE(publisher.Stop(std::chrono::milliseconds(0)));
    publisher.Connected();
    EXPECT_FALSE(publisher.Step());
    EXPECT_TRUE(sent.empty());
}

TEST_F(Publishing, TheThreadPublishesWhenToldWithoutWaitingForItsPeriod) {
    std::atomic<int> published{0};
    StatusPublisher slow{[this] { return facts; },
                         [&](const std::string &, const std::string &) -> Result {
                             ++published;
                             return {};
                         },
                         nullptr, std::chrono::hours(1)};
    slow.Start();
    slow.Connected();
    EXPECT_TRUE(testing::WaitFor([&] { return published.load() == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(slow.Stop(std::chrono::seconds(10)));
    EXPECT_EQ(published.load(), 1);
}

struct SwitchCase {
    const char *value;  // nullptr: no key
    bool on;
    bool complained;
};

class StatusSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(StatusSwitch, FromBaseConfig) {
    testing::TempDir dir;
    testing::LogCapture sink;
    const auto &c = GetParam();
    testing::WriteFile(
        dir / "baseconfig.json",
        std::string(R"({"domain":"x")") + (c.value ? std::string(R"(,"statusTopic":)") + c.value : "") + "}");
    EXPECT_EQ(ReadBaseConfig(dir.Path()).StatusTopic, c.on);
    EXPECT_EQ(sink->Count("baseconfig statusTopic"), c.complained ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Values, StatusSwitch,
                         ::testing::Values(SwitchCase{nullptr, true, false}, SwitchCase{"null", true, false},
                                           SwitchCase{"false", false, false},
                                           SwitchCase{R"("false")", false, false},
                                           SwitchCase{"true", true, false}, SwitchCase{"0", true, true},
                                           SwitchCase{R"("off")", true, true}));

}  // namespace
}  // namespace vantor
