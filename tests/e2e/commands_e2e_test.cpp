// test-links: vantor_test_support nlohmann_json::nlohmann_json
// The platform's commands end to end: the real binary in its network namespace,
// a real mosquitto and a real HTTP server on loopback, real ZIP packages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

// The HVAC application as the keeper sees it: a process whose command line
// holds "Brevane", followed by the install root so that a test only ever finds
// and stops its own. The scripts record what ran.
void InstallHvacApp(InstallDir &install, const std::string &stopBody = "") {
    // Both scripts append to this one file, and start.sh writes its line before it launches
    // anything, so a "start" line proves the script ran, not that the process is up.
    const std::string calls = install.Root() + "/hvac-calls";
    // The words after the quoted loop become $0 and $1 of the inner sh: the loop ignores them, but
    // they show in its command line, where ps and pkill -f find them. The trailing & lets start.sh
    // exit while the loop runs on, and the redirections keep the loop from holding the script's
    // own streams open.
    install.WriteHvacScript("start.sh", "echo start >> '" + calls +
                                            "'\nsh -c 'while :; do sleep 1; done' Brevane '" +
                                            install.Root() + "' </dev/null >/dev/null 2>&1 &");
    // "stop" is recorded before the body runs, so even a body that fails leaves its line. pkill
    // exits with 1 when nothing matches, and "|| true" turns that into success. A custom stopBody
    // replaces the kill altogether: with "exit 3" the application stays up.
    install.WriteHvacScript(
        "stop.sh", "echo stop >> '" + calls + "'\n" +
                       (stopBody.empty() ? "pkill -f 'Brevane " + install.Root() + "' || true" : stopBody));
}

int CountLines(const std::string &file, const std::string &line) {
    int n = 0;
    // The comparison adds 1 for a line equal to `line` as a whole and 0 otherwise, so "reboot"
    // does not count a line that merely contains the word.
    for (const auto &l : ReadLines(file)) n += l == line;
    return n;
}

class Commands : public PlatformDaemonFixture {
protected:
    // start.sh leaves its loop in the background, so the loop outlives the script and has to be
    // killed here. The kill comes after the base teardown because a keeper still at work could
    // start another loop behind it.
    void TearDown() override {
        PlatformDaemonFixture::TearDown();
        Shell("pkill -f 'Brevane " + install.Root() + "'");
    }
    bool AppRunning() const {
        // -F takes the path literally, so its dots match only dots. "grep -v grep" drops the first
        // grep and the shell running the pipeline, whose own command lines hold the pattern too.
        // The status is that of the last grep: 0 only when some other process is left.
        return Shell("ps -eo args | grep -F 'Brevane " + install.Root() + "' | grep -v grep").status == 0;
    }
    // Sends a command and waits for the next message on `replySuffix`.
    json Ask(const std::string &suffix, const std::string &payload, const std::string &replySuffix) {
        // The subscription must be in place before the command goes out, or a quick reply could be
        // published before anyone listens. A new subscriber for each call also means that replies
        // to earlier commands are not counted.
        BrokerSubscriber sub(*broker, Topic(replySuffix));
        EXPECT_TRUE(sub.WaitReady());
        EXPECT_TRUE(Send(suffix, payload));
        // A timeout records a failure but does not end the test: the caller gets a null json, and
        // its own checks then fail as well.
        if (!sub.WaitForMessages(1, 15s)) {
            ADD_FAILURE() << "no reply to " << payload;
            return json();
        }
        return json::parse(sub.Messages()[0].payload);
    }
    std::string HvacCalls() const { return install.Root() + "/hvac-calls"; }
};

// --- software info ---

TEST_F(Commands, SoftwareInfoEchoesMessageIdAsText) {
    ASSERT_TRUE(StartConnected("vantor"));
    struct Case {
        const char *payload;
        const char *messageId;
        int retCode;
    };
    // A messageId that is not a string comes back as text: 42 as "42", 1e3 as "1000". A null or
    // absent id, and even a payload of just null, is accepted with an empty id. Text that is not
    // JSON, and an array even with an id inside it, are refused with -1.
    for (auto c :
         {Case{R"({"messageId":42})", "42", 0}, Case{R"({"messageId":true})", "true", 0},
          Case{R"({"messageId":1e3})", "1000", 0}, Case{R"({"messageId":null})", "", 0}, Case{"{}", "", 0},
          Case{"null", "", 0}, Case{"plain text", "", -1}, Case{R"([{"messageId":"7"}])", "", -1}}) {
        json r = Ask("/software", c.payload, "/software/reply");
        // Ends the test when no reply came, before the lookups below are made on a null value.
        ASSERT_TRUE(r.is_object()) << c.payload;
        EXPECT_EQ(r["retCode"], c.retCode) << c.payload;
        EXPECT_EQ(r["messageId"], c.messageId) << c.payload;
        EXPECT_EQ(r["softwareType"], "vantor") << c.payload;
        EXPECT_EQ(r["ip"], kE2eIp) << c.payload;
        EXPECT_TRUE(r["timestamp"].is_string());
        if (c.retCode == 0) {
            EXPECT_EQ(r["retMsg"], "");
        } else {
            EXPECT_NE(r["retMsg"], "");
        }
    }
}

TEST_F(Commands, InfoNamesTheSelectedApplicationWhileTheAnnouncementNamesTheConfiguredType) {
    InstallHvacApp(install);
    ASSERT_TRUE(StartConnected("box"));
    EXPECT_EQ(json::parse(announcements->Messages()[0].payload)["softwareType"], "box");
    EXPECT_EQ(Ask("/software", R"({"messageId":"1"})", "/software/reply")["softwareType"], "vantor");
}

TEST_F(Commands, HvacDeviceReportsHvac) {
    InstallHvacApp(install);
    ASSERT_TRUE(StartConnected("hvac"));
    EXPECT_EQ(json::parse(announcements->Messages()[0].payload)["softwareType"], "hvac");
    EXPECT_EQ(Ask("/software", R"({"messageId":"1"})", "/software/reply")["softwareType"], "hvac");
}

// --- reset ---

TEST_F(Commands, ResetOfTheDeviceRepliesThenReboots) {
    ASSERT_TRUE(StartConnected("vantor"));
    for (const char *type : {"box", "vantor"}) {
        json r = Ask("/reset", std::string(R"({"messageId":"r1","softwareType":")") + type + "\"}",
                     "/reset/reply");
        // Comparing whole objects also catches a key that should not be there. The timestamp
        // cannot be known beforehand, so it is copied from the reply into the expected value.
        EXPECT_EQ(r, json::parse(R"({"retCode":0,"retMsg":"","messageId":"r1","timestamp":)" +
                                 r["timestamp"].dump() + "}"))
            << type;
        // The reboot may follow the reply by a moment, so the log is polled. The log is deleted
        // after each type, otherwise the reboot of "box" would satisfy the wait for "vantor".
        ASSERT_TRUE(WaitFor([&] { return CountLines(stubs.CallLog(), "reboot") >= 1; }, 5s)) << type;
        ::unlink(stubs.CallLog().c_str());
    }
}

TEST_F(Commands, ResetOfHvacWithoutItsProcessFindsNoPid) {
    InstallHvacApp(install);
    ASSERT_TRUE(StartConnected("vantor"));  // nothing starts the application
    // A missing softwareType and an unknown one must give the same answer as "hvac": a reset of
    // the application, not a reboot of the device.
    for (const char *payload : {R"({"messageId":"r2","softwareType":"hvac"})", R"({"messageId":"r2"})",
                                R"({"messageId":"r2","softwareType":"toaster"})"}) {
        json r = Ask("/reset", payload, "/reset/reply");
        EXPECT_EQ(r["retCode"], -5) << payload;
        EXPECT_EQ(r["retMsg"], "pid not found") << payload;
    }
    // With no process found, the reset must end before stop.sh is run.
    EXPECT_EQ(CountLines(HvacCalls(), "stop"), 0);
}

TEST_F(Commands, ResetOfRunningHvacStopsItAndTheKeeperBringsItBack) {
    InstallHvacApp(install);
    ASSERT_TRUE(StartConnected("hvac"));
    // Without this wait the reset could arrive before the first start and be answered with "pid
    // not found".
    ASSERT_TRUE(WaitFor([&] { return AppRunning(); }, 20s)) << "the keeper never started the application";
    json r = Ask("/reset", R"({"messageId":"r3","softwareType":"hvac"})", "/reset/reply");
    EXPECT_EQ(r["retCode"], 0);
    // Checked without polling: by the time the reply arrives, stop.sh must already have run, and
    // once only.
    EXPECT_EQ(CountLines(HvacCalls(), "stop"), 1);
    // The first "start" line is from the initial launch, so a restart shows as a second one.
    // AppRunning is needed as well because the line is written before the process exists.
    EXPECT_TRUE(WaitFor([&] { return CountLines(HvacCalls(), "start") >= 2 && AppRunning(); }, 20s))
        << "the keeper did not start it again";
}

TEST_F(Commands, FailingStopScriptIsReported) {
    InstallHvacApp(install, "exit 3");
    ASSERT_TRUE(StartConnected("hvac"));
    ASSERT_TRUE(WaitFor([&] { return AppRunning(); }, 20s));
    json r = Ask("/reset", R"({"messageId":"r4","softwareType":"hvac"})", "/reset/reply");
    EXPECT_EQ(r["retCode"], -5);
    // The code is -5 here just as when no process is found, so the message is what tells a failed
    // script from a missing application.
    EXPECT_EQ(r["retMsg"], "exit status 3");
}

// --- upgrade ---

class Upgrade : public Commands {
protected:
    std::vector<json> Run(const std::string &payload, std::chrono::seconds timeout = 60s) {
        return RunUpgrade(payload, timeout);
    }
    // `extra` is pasted in after the closing quote of the URL, so it must be empty or begin with a
    // comma, as in ,"sha256":"...". Nothing is escaped: type and url must not hold quotes or
    // backslashes.
    static std::string Cmd(const std::string &type, const std::string &url, const std::string &extra = "") {
        return R"({"messageId":"u1","softwareType":")" + type + R"(","software":")" + url + "\"" + extra +
               "}";
    }
    std::string Package(const std::string &name, const std::vector<ZipEntry> &entries) {
        EXPECT_TRUE(MakeZipPackage(http.Root() + "/" + name, entries));
        return http.Url("/" + name);
    }
};

TEST_F(Upgrade, ToHvacReportsEveryStepSwitchesAndKeepsTheConfiguration) {
    InstallHvacApp(install);
    // The additional key has no part in the upgrade. It is read back at the end to show that
    // rewriting the configuration keeps keys other than the one it changes.
    ASSERT_TRUE(StartConnected("vantor", R"(,"extra":1.50)"));
    std::string marker = install.Root() + "/ready-ran";
    // A few MB that do not compress: the download reports percentages.
    std::string noise = Shell("head -c 3000000 /dev/urandom | base64 -w0").output;
    std::string url = Package("hvac.zip", {{"ready.sh", "#!/bin/sh\necho ready > '" + marker + "'\n", 0755},
                                           {"app/data.bin", noise}});
    auto msgs = Run(Cmd("hvac", url));
    // Five is the least that holds the start at 0, one percentage in between, download 100, unzip
    // and reset. It also keeps the `end() - 3` below within the vector.
    ASSERT_GE(msgs.size(), 5u);
    std::vector<std::pair<std::string, std::string>> steps;
    for (const auto &m : msgs) {
        EXPECT_EQ(m["retCode"], 0) << m.dump();
        EXPECT_EQ(m["softwareType"], "vantor") << "the type before the upgrade";
        EXPECT_EQ(m["messageId"], "u1");
        steps.emplace_back(m["stage"], m["detail"]);
    }
    EXPECT_EQ(steps.front(), std::make_pair(std::string("download"), std::string("0")));
    auto tail = std::vector(steps.end() - 3, steps.end());
    EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::string>>{
                        {"download", "100"}, {"unzip", "success"}, {"reset", "success"}}));
    int last = 0;
    // Skips the first step and the last three, leaving the percentages in between. With 0, 20, 45,
    // 100, unzip, reset there are six steps, so i takes 1 and 2: 20 is checked against 0 + 15,
    // then 45 against 20 + 15. The final 100 is left out since it may follow the previous figure
    // more closely.
    for (size_t i = 1; i + 3 < steps.size(); ++i) {
        EXPECT_EQ(steps[i].first, "download");
        int per = std::stoi(steps[i].second);
        EXPECT_GE(per, last + 15) << "percentages at least 15 apart";
        last = per;
    }
    EXPECT_TRUE(Exists(marker));
    EXPECT_TRUE(Exists(install.WorkDir() + "/download/hvac/app/data.bin"));
    // The switch: selection, configuration rewritten whole with its other keys,
    // and the keeper starting the application.
    ASSERT_TRUE(WaitFor([&] { return AppRunning(); }, 20s)) << "the keeper did not start the new application";
    json config = json::parse(ReadFile(install.WorkDir() + "/baseconfig.json"));
    EXPECT_EQ(config["softwareType"], "hvac");
    EXPECT_EQ(config["domain"], http.BaseUrl());
    EXPECT_EQ(config["mqttSalt"], kE2eSalt);
    EXPECT_EQ(config["extra"], 1.5);
    EXPECT_EQ(Ask("/software", R"({"messageId":"2"})", "/software/reply")["softwareType"], "hvac");
}

// A board that keeps baseconfig.json on a persistent partition behind a link,
// owned by another user: the switch rewrites the file the link leads to.
TEST_F(Upgrade, ToHvacRewritesASymlinkedConfigurationThroughTheLink) {
    InstallHvacApp(install);
    ASSERT_TRUE(StartConnected("vantor"));
    const std::string link = install.WorkDir() + "/baseconfig.json";
    const std::string persist = install.Root() + "/persist";
    const std::string target = persist + "/baseconfig.json";
    // The commands are joined with &&, so status 0 means that each of them worked. The file is
    // moved once the daemon is up, and its owner and mode are set to values that a newly created
    // file would be unlikely to have. Giving a file to another user needs root.
    ASSERT_EQ(Shell("mkdir -p '" + persist + "' && mv '" + link + "' '" + target + "' && ln -s '" + target +
                    "' '" + link + "' && chown 1000:1000 '" + target + "' && chmod 0640 '" + target + "'")
                  .status,
              0);
    auto msgs = Run(Cmd("hvac", Package("hvac.zip", {{"ready.sh", "#!/bin/sh\nexit 0\n", 0755}})));
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back()["detail"], "success") << msgs.back().dump();
    struct stat st {};
    // lstat describes the link itself, while the stat further down follows it to the file.
    // Replacing the link with a regular file would pass a check of the content alone, so the two
    // are examined separately.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    EXPECT_EQ(json::parse(ReadFile(target))["softwareType"], "hvac");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
    // and sticky bits, so none of these may have been added either.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Upgrade, ToVantorRebootsAfterTheLastReport) {
    ASSERT_TRUE(StartConnected("vantor"));
    std::string url = Package("v.zip", {{"ready.sh", "#!/bin/sh\nexit 0\n", 0755}});
    auto msgs = Run(Cmd("vantor", url));
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back()["detail"], "success");
    EXPECT_TRUE(WaitFor([&] { return CountLines(stubs.CallLog(), "reboot") == 1; }, 10s));
    EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/baseconfig.json"))["softwareType"], "vantor");
}

TEST_F(Upgrade, FailuresAreReportedAtTheirStageAndChangeNothing) {
    ASSERT_TRUE(StartConnected("vantor"));
    // Two ways to receive a page in place of a package: this one is stopped by its HTTP status at
    // the download stage, while the next downloads normally and fails only when it is opened as a
    // ZIP.
    http.SetRoute("/page.zip", {.status = 404, .body = "<html>not here</html>"});
    http.SetRoute("/served-page.zip", {.body = "<html>a page, not a package</html>"});
    std::string noReady = Package("noready.zip", {{"other.txt", "x"}});
    std::string badReady = Package("badready.zip", {{"ready.sh", "#!/bin/sh\nexit 4\n", 0755}});
    // Packages are unpacked in download/hvac under the work directory, so "../../" would lead to
    // the work directory itself. Both that place and the download directory are checked for the
    // file at the end.
    std::string slip = Package("slip.zip", {{"ok.txt", "fine"}, {"../../escaped.txt", "bad"}});
    std::string good = Package("good.zip", {{"ready.sh", "#!/bin/sh\nexit 0\n", 0755}});
    int closedPort = FreeTcpPort();
    struct Case {
        std::string name, payload;
        int code;
        std::string stage, msg;  // msg: a part of retMsg
    };
    // The code goes with the step that failed: -7 for the download, -8 for unpacking, -9 for
    // ready.sh, -6 for a refused type and -1 for a payload that does not parse. Status 127 is the
    // shell's answer for a command it cannot find. "onnect" matches with either a capital or a
    // small c.
    std::vector<Case> cases = {
        {"unreachable", Cmd("hvac", "http://127.0.0.1:" + std::to_string(closedPort) + "/x.zip"), -7,
         "download", "onnect"},
        {"error_page", Cmd("hvac", http.Url("/page.zip")), -7, "download", "HTTP 404 Not Found"},
        {"html_page", Cmd("hvac", http.Url("/served-page.zip")), -8, "unzip", "zip: not a valid zip file"},
        {"no_ready_sh", Cmd("hvac", noReady), -9, "reset", "exit status 127"},
        {"failing_ready_sh", Cmd("hvac", badReady), -9, "reset", "exit status 4"},
        {"zip_slip", Cmd("hvac", slip), -8, "unzip", ": illegal file path"},
        {"climbing_type", Cmd("../x", good), -6, "download", "invalid softwareType"},
        {"dot_dot_type", Cmd("..", good), -6, "download", "invalid softwareType"},
        {"empty_type", Cmd("", good), -6, "download", "invalid softwareType"},
        {"not_json", "{oops", -1, "download", ""},
        {"wrong_sha256", Cmd("hvac", good, R"(,"sha256":")" + std::string(64, 'a') + "\""), -7, "download",
         "sha256 check failed"},
    };
    // One daemon takes all the cases in turn, so each also shows that the failure before it did
    // not leave the upgrade blocked.
    for (const auto &c : cases) {
        auto msgs = Run(c.payload, 30s);
        ASSERT_FALSE(msgs.empty()) << c.name;
        const json &last = msgs.back();
        EXPECT_EQ(last["retCode"], c.code) << c.name << ": " << last.dump();
        EXPECT_EQ(last["stage"], c.stage) << c.name;
        // An empty `msg` is found at position 0 of any string, so the not_json case accepts
        // whatever text the parser gives.
        EXPECT_NE(last["retMsg"].get<std::string>().find(c.msg), std::string::npos)
            << c.name << ": " << last.dump();
        EXPECT_EQ(last["retMsg"], last["detail"]) << c.name;
        EXPECT_EQ(last["softwareType"], "vantor") << c.name;
        if (c.code == -6 || c.code == -1) {
            EXPECT_EQ(msgs.size(), 1u) << c.name << ": refused before the download area is touched";
        }
    }
    EXPECT_FALSE(Exists(install.WorkDir() + "/escaped.txt"));
    EXPECT_FALSE(Exists(install.WorkDir() + "/download/escaped.txt"));
    EXPECT_FALSE(Exists(install.Root() + "/x"));
    EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/baseconfig.json"))["softwareType"], "vantor");
    EXPECT_EQ(CountLines(stubs.CallLog(), "reboot"), 0);
}

TEST_F(Upgrade, SignedManifestGuardsWhatRunsAndCannotBeReplayed) {
    // The device trusts one public key; the platform signs each package's manifest with it.
    TempDir keys("vantor-keys");
    ASSERT_TRUE(MakeUpgradeKey(keys.Path(), install.WorkDir() + "/upgrade.pub"));
    ASSERT_TRUE(StartConnected("vantor", R"(,"upgradePublicKey":"upgrade.pub","probationSeconds":0)"));
    std::string marker = install.Root() + "/ran";
    std::string url = Package("p.zip", {{"ready.sh", "#!/bin/sh\necho x >> '" + marker + "'\n", 0755}});
    std::string pkg = http.Root() + "/p.zip";
    // sha256sum prints the digest followed by the file name; cut keeps the digest and tr removes
    // the newline, which would otherwise end up inside the manifest.
    std::string sha = Shell("sha256sum '" + pkg + "' | cut -d' ' -f1 | tr -d '\\n'").output;
    // The command's two fields, made as a signer would: canonical text, signed by openssl.
    auto signedFields = [&](json manifest) {
        // The signature covers exact bytes, so the text is produced once and used both for signing
        // and for sending. It travels as a JSON string, not as a nested object, which could be
        // written out differently on the way.
        const std::string text = manifest.dump();
        WriteFile(keys / "manifest", text);
        std::string sig = Shell("openssl dgst -sha256 -sign " + (keys / "key.pem") + " " +
                                (keys / "manifest") + " | base64 -w0")
                              .output;
        const std::string members = json{{"manifest", text}, {"signature", sig}}.dump();
        // Cutting the outer braces turns {"manifest":...,"signature":...} into bare members, and
        // the leading comma makes them fit the `extra` argument of Cmd.
        return "," + members.substr(1, members.size() - 2);  // to follow the command's other members
    };
    auto manifest = [&](const std::string &version) {
        return json{{"sha256", sha}, {"softwareType", "hvac"}, {"version", version}};
    };
    json other = manifest("1.0");
    other["sha256"] = std::string(64, '0');
    json forUs = manifest("1.0");
    forUs["devices"] = {kE2eMac};  // lower case: compared without regard to it
    // 2.0 is newer than any version installed here, so the expiry date alone can be the reason for
    // refusal.
    json expired = manifest("2.0");
    expired["notAfter"] = 1000000000;  // the clock was set from the platform at start-up
    // 0.9 is older than the 1.0 installed by then and would be refused as a replay is; the flag
    // inside the signed text is what lets it through.
    json downgrade = manifest("0.9");
    downgrade["allowDowngrade"] = true;
    const std::string good = signedFields(forUs);
    std::string oldSig =
        Shell("openssl dgst -sha256 -sign " + (keys / "key.pem") + " '" + pkg + "' | base64 -w0").output;
    struct Case {
        std::string name, extra;
        int code;
        std::string msg;
        bool downloaded;
    };
    // The order matters. "good" records version 1.0, which "replayed" then meets with the very
    // same signed text, and which the downgrade goes below. "other_package" also carries 1.0 but
    // runs before "good", so it shows that a refused package does not use up its version.
    for (const auto &c : std::vector<Case>{
             {"no_manifest", "", -7, "manifest: the command carries none", false},
             {"signature_of_the_package_alone", R"(,"signature":")" + oldSig + "\"", -7,
              "manifest: the command carries none", false},
             {"other_package", signedFields(other), -7, "manifest: package sha256 does not match", true},
             {"good", good, 0, "", true},
             {"replayed", good, -7, "manifest: version 1.0 is not newer than 1.0", false},
             {"expired", signedFields(expired), -7, "manifest: expired (notAfter 1000000000", false},
             {"downgrade_allowed", signedFields(downgrade), 0, "", true},
         }) {
        auto msgs = Run(Cmd("hvac", url, c.extra), 30s);
        ASSERT_FALSE(msgs.empty()) << c.name;
        EXPECT_EQ(msgs.back()["retCode"], c.code) << c.name << ": " << msgs.back().dump();
        EXPECT_NE(msgs.back()["retMsg"].get<std::string>().find(c.msg), std::string::npos)
            << c.name << ": " << msgs.back().dump();
        // A download opens with a progress message whose detail is "0". When the manifest is
        // refused beforehand, the first message is already the failure, so this one comparison
        // tells the two apart.
        EXPECT_EQ(msgs.front()["detail"] == "0", c.downloaded) << c.name << ": refused before any download";
        if (c.code != 0) {
            EXPECT_EQ(msgs.back()["stage"], "download") << c.name;
            if (c.downloaded) {
                // Holds only while no earlier case has succeeded: "other_package", the one row
                // that reaches this check, must stay ahead of "good".
                EXPECT_FALSE(Exists(install.WorkDir() + "/download/hvac"))
                    << c.name << ": nothing was unpacked";
            }
        } else {
            EXPECT_EQ(json::parse(ReadFile(install.WorkDir() + "/installedVersions.json"))["hvac"],
                      c.name == "good" ? "1.0" : "0.9")
                << c.name;
        }
    }
    // ready.sh appends to the marker, so a package that ran when it should not have would add a
    // third line.
    EXPECT_EQ(CountLines(marker, "x"), 2) << "only the two allowed packages ran";
}

TEST_F(Upgrade, TwoUpgradesSentTogetherTheFirstRunsTheSecondIsRefusedBusy) {
    ASSERT_TRUE(StartConnected("vantor", R"(,"probationSeconds":0)"));
    // The sleep keeps the first upgrade busy for at least a second, so that the second command,
    // sent right behind it, arrives while it is still running.
    std::string url = Package("a.zip", {{"ready.sh", "#!/bin/sh\nsleep 1\n", 0755}});
    BrokerSubscriber sub(*broker, Topic("/upgrade/progress"));
    ASSERT_TRUE(sub.WaitReady());
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"one","softwareType":"hvac","software":")" + url + "\"}"));
    ASSERT_TRUE(Send("/upgrade", R"({"messageId":"two","softwareType":"hvac","software":")" + url + "\"}"));
    auto done = [&] {
        for (const auto &m : sub.Messages()) {
            // Any message at the reset stage ends the wait, whichever id it carries; the ids are
            // sorted out afterwards.
            if (json::parse(m.payload)["stage"] == "reset") return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(done, 40s));
    // Leaves time for a late message of the refused upgrade, which the count of exactly one below
    // would otherwise miss.
    std::this_thread::sleep_for(500ms);
    std::vector<json> two;
    for (const auto &m : sub.Messages()) {
        json j = json::parse(m.payload);
        if (j["messageId"] == "two") {
            two.push_back(j);
        } else {
            EXPECT_EQ(j["retCode"], 0) << j.dump();
        }
    }
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0]["retCode"], -12) << two[0].dump();
    EXPECT_EQ(two[0]["retMsg"], "busy: an upgrade is running");
}

}  // namespace
}  // namespace vantor
