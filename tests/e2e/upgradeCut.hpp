// A device that upgrades its HVAC application from v1 to v2 and loses power on
// the way: the real daemon, a real package whose ready.sh installs v2 over
// ../hvac, and gates (files) at which the download server, the snapshot's cp,
// ready.sh or a stop.sh wait, so the cut comes in a known state. A power cut is
// a SIGKILL of the daemon's whole PID namespace: the daemon, its scripts and
// the application at once.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/daemon.hpp"

namespace vantor::testing {

class UpgradeCut : public PlatformDaemonFixture {
protected:
    using json = nlohmann::json;

    enum class App { Up, Crash };

    void SetUp() override {
        PlatformDaemonFixture::SetUp();
        if (IsSkipped()) return;
        std::filesystem::create_directories(Gates());
        WriteApp(install.HvacDir(), "v1", App::Up);
        // The snapshot's copy waits at its gate; every other cp goes through.
        stubs.AddStub("cp", "if [ -e '" + Gate("snapshot") + "' ]; then touch '" + At("snapshot") +
                                "'; while [ -e '" + Gate("snapshot") + "' ]; do sleep 0.1; done; fi\n" +
                                "exec /bin/cp \"$@\"");
    }
    void TearDown() override {
        std::filesystem::remove_all(Gates());
        PlatformDaemonFixture::TearDown();
        Shell("pkill -f 'Brevane " + install.Root() + "'");
    }

    std::string Gates() const { return install.Root() + "/gates"; }
    // A script waits while its gate exists, and says it got there.
    std::string Gate(const std::string &name) const { return Gates() + "/" + name; }
    std::string At(const std::string &name) const { return Gates() + "/at-" + name; }
    std::string Wait(const std::string &name) const {
        return "if [ -e '" + Gate(name) + "' ]; then touch '" + At(name) + "'; while [ -e '" + Gate(name) +
               "' ]; do sleep 0.1; done; fi\n";
    }
    void Close(const std::string &name) { WriteFile(Gate(name), ""); }
    void OpenAll() { Shell("rm -f '" + Gates() + "'/*"); }

    // The application's scripts and version; its process holds "Brevane", the
    // install root and the version. Its stop.sh waits at the gates of the
    // switch and of the rollback, the two that stop it.
    void WriteApp(const std::string &dir, const std::string &version, App app) {
        const std::string process = "Brevane " + install.Root() + " " + version;
        const std::string start =
            app == App::Up ? "sh -c 'while :; do sleep 1; done' " + process + " </dev/null >/dev/null 2>&1 &"
                           : "sh -c 'exit 1' " + process + " </dev/null >/dev/null 2>&1 &";
        std::filesystem::create_directories(dir);
        WriteFile(dir + "/start.sh", "#!/bin/sh\n" + start + "\n", 0755);
        WriteFile(dir + "/stop.sh",
                  "#!/bin/sh\n" + Wait("switched") + Wait("rolling-back") + "pkill -f 'Brevane " +
                      install.Root() + "' || true\n",
                  0755);
        WriteFile(dir + "/version", version + "\n");
    }
    // v2's package: its ready.sh, at its gate, has put a half of v2 in place (a
    // start.sh that fails, the new version file) when it waits.
    std::string Package(App app) {
        TempDir src("vantor-app");
        WriteApp(src.Path(), "v2", app);
        const std::string ready =
            "#!/bin/sh\nd=$(dirname \"$0\")\nif [ -e '" + Gate("ready") +
            "' ]; then cp \"$d/app/version\" ../hvac/; printf '#!/bin/sh\\nexit 3\\n' > "
            "../hvac/start.sh\nfi\n" +
            Wait("ready") + "cp \"$d\"/app/* ../hvac/\n";
        EXPECT_TRUE(
            MakeZipPackage(http.Root() + "/v2.zip", {{"ready.sh", ready, 0755},
                                                     {"app/start.sh", ReadFile(src / "start.sh"), 0755},
                                                     {"app/stop.sh", ReadFile(src / "stop.sh"), 0755},
                                                     {"app/version", ReadFile(src / "version")},
                                                     {"data", RandomBytes(src / "data", 400'000)}}));
        return http.Url("/v2.zip");
    }
    // Bytes that do not compress: the package is as long as its data.
    static std::string RandomBytes(const std::string &file, int n) {
        Shell("head -c " + std::to_string(n) + " /dev/urandom > '" + file + "'");
        return ReadFile(file);
    }
    static std::string Command(const std::string &url) {
        return R"({"messageId":"u1","softwareType":"hvac","software":")" + url + "\"}";
    }

    bool Running(const std::string &version) const {
        return Shell("ps -eo args | grep -F 'Brevane " + install.Root() + " " + version + "' | grep -v grep")
                   .status == 0;
    }
    std::string Version() const { return ReadFile(install.HvacDir() + "/version"); }
    std::string RecordState() const {
        const std::string text = ReadFile(install.WorkDir() + "/upgrade.json");
        if (text.empty()) return "";
        auto j = json::parse(text, nullptr, false);
        return j.is_object() ? j.value("state", "") : "";
    }
    json Record() const { return json::parse(ReadFile(install.WorkDir() + "/upgrade.json")); }

    // Starts on v1, listening to what the platform hears of the upgrade.
    void StartOnV1(const std::string &config) {
        ASSERT_TRUE(StartConnected("hvac", config)) << LogTail();
        ASSERT_TRUE(WaitFor([&] { return Running("v1"); }, 20s)) << LogTail();
        progress = std::make_unique<BrokerSubscriber>(*broker, Topic("/upgrade/progress"));
        health = std::make_unique<BrokerSubscriber>(*broker, Topic("/upgrade/health"));
        ASSERT_TRUE(progress->WaitReady());
        ASSERT_TRUE(health->WaitReady());
    }
    void CutPower() {
        daemon.Kill();
        ASSERT_TRUE(WaitFor([&] { return !Running("v1") && !Running("v2"); }, 10s)) << "the application too";
    }
    std::vector<json> Of(BrokerSubscriber &sub) const {
        std::vector<json> out;
        for (const auto &m : sub.Messages()) {
            json j = json::parse(m.payload);
            if (j["messageId"] == "u1") out.push_back(j);
        }
        return out;
    }
    // The one verdict on u1, once it came, and a keeper pass more to see that
    // no second one follows.
    json OnlyVerdict(std::chrono::seconds within) {
        if (!WaitFor([&] { return !Of(*health).empty(); }, within)) {
            ADD_FAILURE() << "no verdict\n" << LogTail(40);
            return json();
        }
        std::this_thread::sleep_for(11s);
        auto verdicts = Of(*health);
        EXPECT_EQ(verdicts.size(), 1u);
        for (const auto &p : Of(*progress)) {
            EXPECT_EQ(p["retCode"], 0) << "a failure report besides the verdict: " << p.dump();
        }
        return verdicts.front();
    }

    std::unique_ptr<BrokerSubscriber> progress;
    std::unique_ptr<BrokerSubscriber> health;
};

}  // namespace vantor::testing
