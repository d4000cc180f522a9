// test-links: vantor_test_support vantor_utils nlohmann_json::nlohmann_json
// Downloads that must not be stored, end to end with the real binary: a
// package larger than the disk holds (the install directory on a small tmpfs),
// with and without an announced length, and an error page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/daemon.hpp"
#include "utils/diskRoom.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

constexpr std::int64_t MiB = 1024 * 1024;

class DownloadFailures : public PlatformDaemonFixture {
protected:
    std::vector<json> Upgrade(const std::string &url) {
        return RunUpgrade(R"({"messageId":"u1","softwareType":"hvac","software":")" + url + "\"}", 60s);
    }
    std::string Package() const { return install.WorkDir() + "/download/hvac.zip"; }
};

TEST_F(DownloadFailures, AnErrorPageIsNotStored) {
    ASSERT_TRUE(StartConnected("vantor"));
    http.SetRoute("/gone.zip", {.status = 404, .body = "<html><h1>404 Not Found</h1></html>"});
    auto msgs = Upgrade(http.Url("/gone.zip"));
    ASSERT_FALSE(msgs.empty());
    const json &last = msgs.back();
    EXPECT_EQ(last["retCode"], -7) << last.dump();
    EXPECT_EQ(last["stage"], "download");
    EXPECT_EQ(last["retMsg"], "HTTP 404 Not Found");
    EXPECT_EQ(last["detail"], "HTTP 404 Not Found");
    EXPECT_FALSE(Exists(Package()));
    EXPECT_FALSE(Exists(Package() + ".download"));
}

// The install directory on a disk of 48 MiB, the daemon's binary kept off it.
class SmallDisk : public DownloadFailures {
protected:
    void SetUp() override {
        DownloadFailures::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        if (!MountSmallDisk(install.WorkDir(), 48 * MiB, &why)) {
            GTEST_SKIP() << why;
        }
        mounted_ = true;
        ASSERT_EQ(::symlink(DaemonBinary().c_str(), install.Binary().c_str()), 0);
    }
    void TearDown() override {
        DownloadFailures::TearDown();
        if (mounted_) UnmountSmallDisk(install.WorkDir());
    }
    bool mounted_ = false;
};

TEST_F(SmallDisk, APackageLargerThanTheDiskIsRefusedOrStoppedAndTheSpaceGivenBack) {
    ASSERT_TRUE(StartConnected("vantor"));
    struct Case {
        std::string name;
        HttpRoute route;
        std::string pattern;  // of retMsg
    };
    const std::vector<Case> cases = {
        {"announced",
         {.bodySize = 160 * MiB},
         "no room for the package: 167772160 bytes announced, [0-9]+ free beyond the 16777216 reserved"},
        {"no-length",
         {.bodySize = 160 * MiB, .noLength = true},
         "no room for the package: stopped at [0-9]+ bytes, [0-9]+ free beyond the 16777216 reserved"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = FreeBytes(install.WorkDir());
        ASSERT_TRUE(before);
        http.SetRoute("/" + c.name + ".zip", c.route);
        auto msgs = Upgrade(http.Url("/" + c.name + ".zip"));
        ASSERT_FALSE(msgs.empty());
        const json &last = msgs.back();
        EXPECT_EQ(last["retCode"], -7) << last.dump();
        EXPECT_EQ(last["stage"], "download");
        const std::string text = last["retMsg"];
        EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text;
        EXPECT_FALSE(Exists(Package()));
        EXPECT_FALSE(Exists(Package() + ".download"));
        auto after = FreeBytes(install.WorkDir());
        ASSERT_TRUE(after);
        // The log grows a little meanwhile; the package's bytes are all given back.
        EXPECT_GE(*after, *before - MiB) << "the partial file's space was not given back";
        EXPECT_GE(*after, 16 * MiB) << "the reserve was eaten into";
    }
    EXPECT_TRUE(daemon.Running());
    EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/baseconfig.json"))["softwareType"], "vantor");
}

}  // namespace
}  // namespace vantor
