// test-links: vantor_test_support nlohmann_json::nlohmann_json
// A download server that stops sending in the middle of a package must not hold
// the upgrade (and every upgrade after it) for ever: an attempt ends after 120 s
// without a byte; this server offers no ranges, so the daemon fetches the whole
// once more, which stalls too, and then reports a download failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

class UpgradeStall : public PlatformDaemonFixture {};

TEST_F(UpgradeStall, StalledDownloadFailsWithinTheBoundAndLaterUpgradesRun) {
    ASSERT_TRUE(StartConnected("vantor"));
    http.SetRoute("/stall.zip", {.bodySize = 1'000'000, .stallAfter = 40'000});
    BrokerSubscriber sub(*broker, Topic("/upgrade/progress"));
    ASSERT_TRUE(sub.WaitReady());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"s1","softwareType":"box","software":")" +
                                     http.Url("/stall.zip") + R"("})"));
    // A second upgrade is refused while the stalled one holds the lane, and
    // runs once it has been given up.
    ASSERT_EQ(Shell("cd '" + http.Root() +
                    "' && printf '#!/bin/sh\\nexit 0\\n' > ready.sh && chmod +x ready.sh && "
                    "zip -q good.zip ready.sh")
                  .status,
              0);
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"s2","softwareType":"box","software":")" +
                                     http.Url("/good.zip") + R"("})"));
    auto failed = [&] {
        for (const auto &m : sub.Messages()) {
            if (json::parse(m.payload)["messageId"] == "s1" && json::parse(m.payload)["retCode"] != 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(failed, 300s)) << "the stalled download was never given up";
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200s) << "gave up early";
    json last;
    for (const auto &m : sub.Messages()) {
        json j = json::parse(m.payload);
        if (j["messageId"] == "s1") last = j;
    }
    EXPECT_EQ(last["retCode"], -7) << last.dump();
    EXPECT_EQ(last["stage"], "download");
    EXPECT_EQ(last["retMsg"], last["detail"]);
    bool refused = false;
    for (const auto &m : sub.Messages()) {
        json j = json::parse(m.payload);
        if (j["messageId"] == "s2") refused = refused || j["retCode"] == -12;
    }
    EXPECT_TRUE(refused) << "the second upgrade was not refused busy";
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"s2","softwareType":"box","software":")" +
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
    ASSERT_TRUE(StartConnected("vantor"));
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
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"r1","softwareType":"box","software":")" +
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

}  // namespace
}  // namespace vantor
