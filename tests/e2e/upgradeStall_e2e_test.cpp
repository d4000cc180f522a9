// test-links: vantor_test_support nlohmann_json::nlohmann_json
// A download server that stops sending, trickles, sends more than the package
// has or breaks a resume must not hold the upgrade lane for ever nor leave a
// wrong package behind: an attempt ends after 120 s without a byte, a whole
// download after "downloadTimeout", and only the package's own bytes are ever
// unpacked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

class UpgradeStall : public PlatformDaemonFixture {};

// Each upgrade here installs the application; none is watched, so one may follow another.
constexpr const char *kNotWatched = R"(,"probationSeconds":0)";

TEST_F(UpgradeStall, StalledDownloadFailsWithinTheBoundAndLaterUpgradesRun) {
    ASSERT_TRUE(StartConnected("vantor", kNotWatched));
    http.SetRoute("/stall.zip", {.bodySize = 1'000'000, .stallAfter = 40'000});
    BrokerSubscriber sub(*broker, Topic("/upgrade/progress"));
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"s1","softwareType":"hvac","software":")" +
                                     http.Url("/stall.zip") + R"("})"));
    // A second upgrade is refused while the stalled one holds the lane, and
    // runs once it has been given up.
    ASSERT_EQ(Shell("cd '" + http.Root() +
                    "' && printf '#!/bin/sh\\nexit 0\\n' > ready.sh && chmod +x ready.sh && "
                    "zip -q good.zip ready.sh")
                  .status,
              0);
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"s2","softwareType":"hvac","software":")" +
                                     http.Url("/good.zip") + R"("})"));
    auto failed = [&] {
        for (const auto &m : sub.Messages()) {
            if (json::parse(m.payload)["messageId"] == "s1" && json::parse(m.payload)["retCode"] != 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(failed, 300s)) << "the stalled download was never given up";
    json last;
    for (const auto &m : sub.Messages()) {
        json j = json::parse(m.payload);
        if (j["messageId"] == "s1") last = j;
    }
    EXPECT_EQ(last["retCode"], -7) << last.dump();
    EXPECT_EQ(last["stage"], "download");
    EXPECT_EQ(last["retMsg"], last["detail"]);
    // Two attempts, each ended by the stall rule.
    EXPECT_EQ(CountLog("download interrupted at 40000 bytes"), 1) << LogTail();
    bool refused = false;
    for (const auto &m : sub.Messages()) {
        json j = json::parse(m.payload);
        if (j["messageId"] == "s2") refused = refused || j["retCode"] == -12;
    }
    EXPECT_TRUE(refused) << "the second upgrade was not refused busy";
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"s2","softwareType":"hvac","software":")" +
                                     http.Url("/good.zip") + R"("})"));
    auto secondDone = [&] {
        for (const auto &m : sub.Messages()) {
            json j = json::parse(m.payload);
            if (j["messageId"] == "s2" && j["stage"] == "reset" && j["detail"] == "success") return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitFor(secondDone, 30s)) << "an upgrade did not run after the stalled one";
    EXPECT_TRUE(daemon.Running());
}

TEST_F(UpgradeStall, DroppedDownloadResumesAndTheUpgradeRuns) {
    ASSERT_TRUE(StartConnected("vantor", kNotWatched));
    ASSERT_EQ(Shell("cd '" + http.Root() +
                    "' && printf '#!/bin/sh\\nexit 0\\n' > ready.sh && chmod +x ready.sh && "
                    "head -c 1000000 /dev/urandom > blob && zip -q0 big.zip ready.sh blob")
                  .status,
              0);
    std::string sha = Shell("sha256sum '" + http.Root() + "/big.zip' | cut -c1-64").output.substr(0, 64);
    // The first request breaks off at 30 %; the daemon asks for the rest.
    http.SetRoute("/big.zip",
                  {.bodyFile = "big.zip", .ranges = true, .etags = {"\"z1\""}, .dropAt = {300'000}});
    BrokerSubscriber sub(*broker, Topic("/upgrade/progress"));
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"r1","softwareType":"hvac","software":")" +
                                     http.Url("/big.zip") + R"(","sha256":")" + sha + R"("})"));
    auto done = [&] {
        for (const auto &m : sub.Messages()) {
            json j = json::parse(m.payload);
            if (j["messageId"] == "r1" &&
                (j["retCode"] != 0 || (j["stage"] == "reset" && j["detail"] == "success"))) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(done, 60s));
    int last = -1;
    for (const auto &m : sub.Messages()) {
        json j = json::parse(m.payload);
        if (j["messageId"] != "r1") continue;
        EXPECT_EQ(j["retCode"], 0) << j.dump();
        if (j["stage"] == "download") {
            int percent = std::stoi(j["detail"].get<std::string>());
            EXPECT_GE(percent, last) << "progress went back";
            last = percent;
        }
    }
    EXPECT_EQ(last, 100);
    std::vector<std::string> ranges;
    auto lines = http.Requests();
    auto headers = http.RequestHeaders();
    for (size_t i = 0; i < lines.size() && i < headers.size(); ++i) {
        if (lines[i] == "GET /big.zip HTTP/1.1") ranges.push_back(headers[i]["Range"]);
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=300000-"}));
}

// The bounds as the platform meets them: "downloadTimeout" from baseconfig.json,
// "size" from the command, and a balancer's 503 in the middle of a resume.
TEST_F(UpgradeStall, BoundedDownloadsFailWithTheirReasonAndResumesKeepTheBytes) {
    ASSERT_TRUE(StartConnected("vantor", std::string(kNotWatched) + R"(,"downloadTimeout":8)"));
    ASSERT_EQ(Shell("cd '" + http.Root() +
                    "' && printf '#!/bin/sh\\nexit 0\\n' > ready.sh && chmod +x ready.sh && "
                    "head -c 600000 /dev/urandom > blob && zip -q0 pkg.zip ready.sh blob")
                  .status,
              0);
    const std::string pkgSize = std::to_string(FileSize(http.Root() + "/pkg.zip"));
    const std::string sha =
        Shell("sha256sum '" + http.Root() + "/pkg.zip' | cut -c1-64").output.substr(0, 64);
    // 20 s of trickle: never a stall, never done within 8 s. The resume below,
    // pauses of 1 and 2 s included, is.
    http.SetRoute("/trickle.zip", {.bodySize = 100'000, .chunkSize = 1000, .intervalSeconds = 0.2});
    http.SetRoute("/flaky.zip", {.statuses = {200, 503, 200},
                                 .bodyFile = "pkg.zip",
                                 .ranges = true,
                                 .etags = {"\"p1\""},
                                 .dropAt = {200'000}});
    struct Case {
        std::string name;
        std::string url;
        std::string extra;   // more members of the command
        std::string retMsg;  // "" for an upgrade that goes through
    };
    std::vector<Case> cases = {
        {"past-the-deadline", http.Url("/trickle.zip"), "", "download not finished within 8 s"},
        {"more-than-size", http.Url("/pkg.zip"), R"(,"size":1000)",
         "larger than announced: more than 1000 bytes"},
        {"size-not-a-number", http.Url("/pkg.zip"), R"(,"size":"lots")",
         R"(size "lots" is not a whole number of bytes)"},
        {"size-as-text", http.Url("/pkg.zip"), R"(,"size":")" + pkgSize + R"(")", ""},
        {"503-in-a-resume", http.Url("/flaky.zip"), R"(,"size":)" + pkgSize + R"(,"sha256":")" + sha + R"(")",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto reports = RunUpgrade(R"({"messageId":")" + c.name + R"(","softwareType":"hvac","software":")" +
                                      c.url + R"(")" + c.extra + "}",
                                  60s);
        ASSERT_FALSE(reports.empty());
        const json &last = reports.back();
        if (c.retMsg.empty()) {
            EXPECT_EQ(last["retCode"], 0) << last.dump();
            EXPECT_EQ(last["stage"], "reset") << last.dump();
            continue;
        }
        EXPECT_EQ(last["retCode"], -7) << last.dump();
        EXPECT_EQ(last["stage"], "download");
        EXPECT_EQ(last["retMsg"], c.retMsg);
        EXPECT_EQ(last["detail"], c.retMsg);
    }
    std::vector<std::string> ranges;
    auto lines = http.Requests();
    auto headers = http.RequestHeaders();
    for (size_t i = 0; i < lines.size() && i < headers.size(); ++i) {
        if (lines[i] == "GET /flaky.zip HTTP/1.1") ranges.push_back(headers[i]["Range"]);
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=200000-", "bytes=200000-"}));
    EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace vantor
