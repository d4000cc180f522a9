// test-links: vantor_test_support nlohmann_json::nlohmann_json
// A power cut at each state of an upgrade of the HVAC application: after the
// device comes back it runs a whole application, v1 or v2, and the platform
// hears exactly one verdict on the upgrade, the true one.
#include <gtest/gtest.h>

#include "upgradeCut.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

struct Cut {
    const char *state;    // the saved state when the power goes
    bool crashes;         // v2 does not stay up
    const char *verdict;  // the one verdict after the restart
    int retCode;
    const char *runsAfter;  // the whole application running then
};

class PowerCut : public UpgradeCut, public ::testing::WithParamInterface<Cut> {};

TEST_P(PowerCut, TheDeviceComesBackOnAWholeApplicationWithOneTrueVerdict) {
    const Cut c = GetParam();
    const std::string state = c.state;
    StartOnV1(R"(,"probationSeconds":20)");
    std::string url = Package(c.crashes ? App::Crash : App::Up);
    if (state == "downloading") {
        // The first answer goes silent after a quarter of the package; the
        // next one, after the restart, is whole.
        http.SetRoute("/v2.zip",
                      {.bodyFile = "v2.zip", .ranges = true, .etags = {"\"v2\""}, .stallAt = {100'000, -1}});
    } else if (state != "probation" && state != "rolling-back") {
        Close(state);
    }
    ASSERT_TRUE(Send("/upgrade", Command(url)));
    if (state == "rolling-back") {
        // The rollback's stop, not the switch's.
        ASSERT_TRUE(WaitFor([&] { return RecordState() == "probation"; }, 60s)) << LogTail(30);
        Close(state);
    }
    auto reached = [&] {
        if (RecordState() != state) return false;
        if (state == "downloading") {
            // Every full buffer of what the server sent is stored.
            return FileSize(install.WorkDir() + "/download/hvac.zip.download") >= 3 * 32768;
        }
        if (state == "probation") return Running("v2");
        return Exists(At(state));
    };
    ASSERT_TRUE(WaitFor(reached, 90s)) << "never reached " << state << ": " << RecordState() << "\n"
                                       << LogTail(30);
    CutPower();
    OpenAll();

    ASSERT_TRUE(StartDaemon());
    json verdict = OnlyVerdict(120s);
    EXPECT_EQ(verdict.value("state", ""), c.verdict) << verdict.dump();
    EXPECT_EQ(verdict.value("retCode", 1), c.retCode) << verdict.dump();
    if (state == "ready") {
        EXPECT_NE(verdict.value("retMsg", "").find("interrupted"), std::string::npos) << verdict.dump();
    }
    EXPECT_TRUE(WaitFor([&] { return Running(c.runsAfter); }, 20s)) << LogTail(30);
    EXPECT_EQ(Version(), std::string(c.runsAfter) + "\n") << "the whole application";
    EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/baseconfig.json"))["softwareType"], "hvac");
    if (state == "downloading") {
        // The download went on from the stored bytes: the package crossed the
        // wire about once, not once and a quarter.
        std::int64_t sent = 0;
        for (const auto &[line, bytes] : http.BytesSent()) {
            if (line.find("/v2.zip") != std::string::npos) sent += bytes;
        }
        const auto size = static_cast<double>(FileSize(http.Root() + "/v2.zip"));
        EXPECT_LE(static_cast<double>(sent), 1.05 * size) << sent << " bytes sent for " << size;
        bool ranged = false;
        for (const auto &head : http.RequestHeaders()) {
            ranged = ranged || (head.contains("Range") && head.at("Range") != "bytes=0-");
        }
        EXPECT_TRUE(ranged) << "the request after the restart asks for the rest";
    }
    json record = Record();
    EXPECT_EQ(record["state"], c.verdict);
    EXPECT_EQ(record["published"], true);
}

INSTANTIATE_TEST_SUITE_P(AtEachState, PowerCut,
                         ::testing::Values(Cut{"downloading", false, "healthy", 0, "v2"},
                                           Cut{"snapshot", false, "healthy", 0, "v2"},
                                           Cut{"ready", false, "rolled-back", -10, "v1"},
                                           Cut{"switched", false, "healthy", 0, "v2"},
                                           Cut{"probation", false, "healthy", 0, "v2"},
                                           Cut{"rolling-back", true, "rolled-back", -10, "v1"}),
                         [](const auto &p) {
                             std::string name = p.param.state;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace vantor
