// test-links: vantor_test_support nlohmann_json::nlohmann_json
// Input that lies or was left half-done, end to end with the real binary: an
// upgrade package whose records misstate its entries' sizes, a configuration
// temporary left by a power cut, and a command payload with text after it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/rawZip.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

class HostileInput : public PlatformDaemonFixture {
protected:
    std::vector<json> Upgrade(const std::string &url) {
        return RunUpgrade(R"({"messageId":"u1","softwareType":"hvac","software":")" + url + "\"}", 60s);
    }
};

TEST_F(HostileInput, PackageWhoseRecordsLieFailsAtUnzipWithNothingOversized) {
    ASSERT_TRUE(StartConnected("vantor"));
    struct Case {
        std::string name;
        unsigned long long recorded;
        int repeat;  // KiB really inside
    };
    const std::vector<Case> cases = {
        {"bomb", 1000, 64 * 1024},    // 1,000 bytes recorded, 64 MiB inside
        {"short", 0xFFFFFFFEULL, 1},  // 4 GiB recorded, 1 KiB inside
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Headers that record `recorded` bytes for `repeat` KiB of zeros inside.
        MakeRawZip(http.Root() + "/" + c.name + ".zip",
                   {{.name = "ready.sh",
                     .data = std::string(1024, '\0'),
                     .recordedSize = static_cast<long long>(c.recorded),
                     .repeat = static_cast<unsigned long long>(c.repeat)}});
        auto msgs = Upgrade(http.Url("/" + c.name + ".zip"));
        ASSERT_FALSE(msgs.empty());
        const json &last = msgs.back();
        EXPECT_EQ(last["retCode"], -8) << last.dump();
        EXPECT_EQ(last["stage"], "unzip") << last.dump();
        // 4 GiB recorded is refused before anything is written wherever the
        // disk cannot hold it; a disk that could finds the data short of it.
        const std::string text = last["retMsg"];
        EXPECT_TRUE(
            text.find("recorded size") != std::string::npos ||
            (c.name == "short" && text.starts_with("no room for the package's files: 4294967294 bytes")))
            << last.dump();
        const long long onDisk = FileSize(install.WorkDir() + "/download/hvac/ready.sh");
        EXPECT_LE(onDisk,
                  static_cast<long long>(std::min<unsigned long long>(c.recorded, c.repeat * 1024ULL)));
    }
    EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/baseconfig.json"))["softwareType"], "vantor");
    EXPECT_TRUE(daemon.Running());
}

TEST_F(HostileInput, StartUpRemovesALeftoverConfigurationTemporary) {
    const std::string leftover = install.WorkDir() + "/.baseconfig.json.tmp4242.123456789";
    const std::string other = install.WorkDir() + "/.baseconfig.json.keep";
    WriteFile(leftover, R"({"softwareType":"hv)");
    WriteFile(other, "mine");
    ASSERT_TRUE(StartConnected("vantor"));
    EXPECT_FALSE(Exists(leftover));
    EXPECT_EQ(ReadFile(other), "mine");
    EXPECT_TRUE(daemon.Running());
}

TEST_F(HostileInput, CommandWithTextAfterANulByteIsRefused) {
    ASSERT_TRUE(StartConnected("vantor"));
    BrokerSubscriber sub(*broker, Topic("/software/reply"));
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_TRUE(Send("/software", std::string(R"({"messageId":"n1"})") + '\0' + "trailing"));
    ASSERT_TRUE(sub.WaitForMessages(1, 15s));
    json reply = json::parse(sub.Messages()[0].payload);
    EXPECT_EQ(reply["retCode"], -1) << reply.dump();
    EXPECT_NE(reply["retMsg"].get<std::string>().find("unexpected NUL byte"), std::string::npos)
        << reply.dump();
}

// An upgrade whose download trickles holds the upgrade lane: another upgrade is
// refused at once (not queued behind it for as long as the trickle lasts),
// with its messageId, while info and reset, on lanes of their own, still run.
TEST_F(HostileInput, UpgradeWhileOneIsDownloadingIsRefusedBusyAndOtherCommandsRun) {
    ASSERT_TRUE(StartConnected("vantor"));
    http.SetRoute("/slow.zip", {.bodySize = 1'000'000, .stallAfter = 1000});
    BrokerSubscriber progress(*broker, Topic("/upgrade/progress"));
    BrokerSubscriber info(*broker, Topic("/software/reply"));
    BrokerSubscriber resets(*broker, Topic("/reset/reply"));
    ASSERT_TRUE(progress.WaitReady());
    ASSERT_TRUE(info.WaitReady());
    ASSERT_TRUE(resets.WaitReady());
    auto of = [&](const std::string &id) {
        std::vector<json> out;
        for (const auto &m : progress.Messages()) {
            json j = json::parse(m.payload);
            if (j["messageId"] == id) out.push_back(j);
        }
        return out;
    };
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"slow","softwareType":"hvac","software":")" +
                                     http.Url("/slow.zip") + R"("})"));
    ASSERT_TRUE(WaitFor([&] { return !of("slow").empty(); }, 20s)) << LogTail();
    auto packageRequests = [&] {
        int n = 0;
        for (const auto &r : http.Requests()) n += r.find("/slow.zip") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return packageRequests() == 1; }, 20s));

    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"second","softwareType":"hvac","software":")" +
                                     http.Url("/slow.zip") + R"("})"));
    ASSERT_TRUE(WaitFor([&] { return !of("second").empty(); }, 20s)) << LogTail();
    json refused = of("second")[0];
    EXPECT_EQ(refused,
              json::parse(R"({"retCode":-12,"retMsg":"busy: an upgrade is running","messageId":"second",)"
                          R"("timestamp":)" +
                          refused["timestamp"].dump() +
                          R"(,"softwareType":"vantor","stage":"download",)"
                          R"("detail":"busy: an upgrade is running"})"));
    ASSERT_TRUE(Send("/software", R"({"messageId":"i1"})"));
    ASSERT_TRUE(Send("/reset", R"({"messageId":"r1","softwareType":"hvac"})"));
    ASSERT_TRUE(info.WaitForMessages(1, 20s)) << LogTail();
    ASSERT_TRUE(resets.WaitForMessages(1, 20s)) << LogTail();
    EXPECT_EQ(json::parse(info.Messages()[0].payload)["messageId"], "i1");
    EXPECT_EQ(json::parse(resets.Messages()[0].payload)["retMsg"], "pid not found");

    // Nothing more of the refused one, and the first is still downloading.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(of("second").size(), 1u);
    EXPECT_EQ(of("slow").size(), 1u) << of("slow").back().dump();
    EXPECT_EQ(packageRequests(), 1);
    EXPECT_FALSE(Exists(install.WorkDir() + "/download/hvac.zip"));
}

}  // namespace
}  // namespace vantor
