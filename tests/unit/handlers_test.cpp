// test-links: vantor_software
// The info, reset and upgrade handlers with the real shell runner: stub tools
// first in PATH (no real reboot), the application's scripts in a temporary
// install dir, packages from a real HTTP server on loopback. The process lookup
// answers what a case needs (it is tested with the real ps on its own). Replies
// are recorded by a fake publisher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "global/common.hpp"
#include "server/software/commands.hpp"
#include "server/software/context.hpp"
#include "server/software/probation.hpp"
#include "server/software/rollback.hpp"
#include "server/software/softwareManage.hpp"
#include "server/software/upgrade/record.hpp"
#include "server/software/upgradeSteps.hpp"
#include "support/httpServer.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"
#include "utils/json.hpp"

namespace vantor {
namespace {

namespace fs = std::filesystem;

// The topics carry this MAC, and the command table cases below spell it out in full, so a change
// here must be made there too. The three values are fixed so that whole payloads can be compared
// as text.
constexpr const char *kMac = "AA:BB:CC:DD:EE:01";
constexpr const char *kTs = "1700000000";
constexpr const char *kIp = "192.0.2.10";

std::string Topic(const std::string &suffix) {
    return std::string("ostrellaiot/edge/") + kMac + suffix;
}

// One publish attempt, whether it succeeded or not. The copy of the stub calls gives the order
// between a message and a command: a message whose list lacks "reboot" went out before that reboot
// ran.
struct Sent {
    std::string topic;
    std::string payload;
    std::vector<std::string> stubCallsBefore;  // what the stub tools had seen when it was sent
};

// Holds a reference to the stub directory, so the directory must outlive the publisher. The lock
// covers the list of messages but not failWith, which a case therefore sets before it calls a
// handler.
class FakePublisher final : public Publisher {
public:
    explicit FakePublisher(const testing::StubDir &stubs) : stubs_(stubs) {}
    Result Publish(const std::string &topic, const std::string &payload) override {
        std::lock_guard lock(mu_);
        // Recorded before the failure is given, so All() also shows the attempts that failed. The
        // -3 test counts on this: with failWith set it still finds two messages.
        sent_.push_back({topic, payload, stubs_.Calls()});
        if (failWith) {
            return MakeError(ErrorCode::Mqtt, *failWith);
        }
        return Ok();
    }
    std::vector<Sent> All() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // While set, each publish returns an Mqtt error with this text, including the handler's
    // attempt to report the first failure.
    std::optional<std::string> failWith;

private:
    const testing::StubDir &stubs_;
    mutable std::mutex mu_;
    std::vector<Sent> sent_;
};

// The real shell for commands, with a limit of the test's choosing; the lookup
// of the application's keyword answers `pids`, any other keyword nothing.
class LookupShell final : public SystemShellWithLimit {
public:
    using SystemShellWithLimit::SystemShellWithLimit;
    // The answer is an Expected, so a case can make the lookup find a process, find nothing (an
    // empty text) or fail with an error.
    Expected<std::string> FindPids(const std::string &kw) override {
        return kw == HVAC->Cmd ? pids : Expected<std::string>(std::string());
    }
    Expected<std::string> pids = std::string();
};

// Whether `pid` is a live process (a zombie is not).
bool Alive(pid_t pid) {
    // The process name stands in parentheses in this file and may hold spaces or parentheses
    // itself, so the state letter is looked for after the last ')'. "17 (sh) S ..." is alive and
    // "17 (sh) Z ..." is not; a text without ')' counts as a process that is gone.
    std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 3, ") Z") != 0;
}

// One progress message as (retCode, stage, detail, softwareType).
struct Progress {
    // The comparison below is defaulted and covers the five fields, so an expected Progress must
    // also give the right retMsg, empty on success.
    std::int64_t retCode;
    std::string stage;
    std::string detail;
    std::string softwareType;
    std::string retMsg;
    bool operator==(const Progress &) const = default;
};

// A missing key and an empty value both come back as "". Tests that must tell them apart compare
// the whole payload instead. Numbers come back as text, so a retCode is compared with "-3".
std::string Field(const json::Map &m, const char *key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : json::ToText(&it->second);
}

// A payload that does not parse fails the test but gives an empty map, so the caller goes on and
// its field checks fail as well instead of crashing.
json::Map Decode(const std::string &payload) {
    auto m = json::ParseMap(payload, json::Extent::Whole);
    EXPECT_TRUE(m) << payload;
    return m ? *m : json::Map{};
}

// Sets the scene for the handler tests: an install directory with the application's directory
// beside it, stub tools in PATH and a manager wired to recorders. Working directory and PATH
// belong to the whole process, so SetUp changes them, TearDown restores them, and two of these
// tests cannot share a process at the same time.
class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(WorkDir());
        fs::create_directories(root.Path() + "/hvac");
        // The scripts name their log relative to the working directory, which is why SetUp moves
        // into WorkDir() further down: from there ../hvac is the application's directory under the
        // same temporary root.
        WriteHvacScript("stop.sh", "echo stopped >> ../hvac/stop.log");
        WriteHvacScript("start.sh", "exit 0");
        savedCwd = fs::current_path();
        fs::current_path(WorkDir());
        // Copied into a string before setenv runs, since the pointer from getenv may no longer be
        // valid once the variable is changed.
        if (const char *p = std::getenv("PATH")) savedPath = p;
        ::setenv("PATH", stubs.SearchPath().c_str(), 1);
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the process has left the temporary
        // directory by the time root itself ends.
        fs::current_path(savedCwd);
        ::setenv("PATH", savedPath.c_str(), 1);
    }

    // One level below the root, so that ../hvac from here stays inside the temporary directory
    // instead of reaching the machine's own files.
    std::string WorkDir() const { return root.Path() + "/vantor"; }
    void WriteHvacScript(const std::string &name, const std::string &body) {
        testing::WriteFile(root.Path() + "/hvac/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    // Judged by the log that stop.sh writes, so a case with a stop.sh of its own must still append
    // to stop.log if its run is to be seen.
    bool StopRan() const { return testing::Exists(root.Path() + "/hvac/stop.log"); }
    // Counts calls that begin with "reboot", with or without arguments, in the fixture's own
    // stubs. A case that puts another StubDir in PATH must look at that one's calls.
    std::vector<std::string> Reboots() const {
        std::vector<std::string> r;
        for (const auto &c : stubs.Calls()) {
            if (c.rfind("reboot", 0) == 0) r.push_back(c);
        }
        return r;
    }
    // Expects that nothing went to another topic: a stray message fails the test yet stays in the
    // result, so the counts show it too. Where health messages mix with progress messages,
    // SentAmong picks out one topic without that check.
    std::vector<Sent> SentOn(const std::string &suffix) const {
        std::vector<Sent> out;
        for (auto &s : publisher.All()) {
            EXPECT_EQ(s.topic, Topic(suffix)) << s.payload;
            out.push_back(s);
        }
        return out;
    }
    // What went to one topic, among others.
    std::vector<Sent> SentAmong(const std::string &suffix) const {
        std::vector<Sent> out;
        for (auto &s : publisher.All()) {
            if (s.topic == Topic(suffix)) out.push_back(s);
        }
        return out;
    }
    // Goes through SentOn, so a test that uses it also states that no health verdict has been
    // sent. A message without a retCode makes stoll throw, which fails the test.
    std::vector<Progress> ProgressSent() const {
        std::vector<Progress> out;
        for (const auto &s : SentOn("/upgrade/progress")) {
            auto m = Decode(s.payload);
            EXPECT_EQ(Field(m, "timestamp"), kTs);
            out.push_back({std::stoll(Field(m, "retCode")), Field(m, "stage"), Field(m, "detail"),
                           Field(m, "softwareType"), Field(m, "retMsg")});
        }
        return out;
    }

    testing::LogCapture sink;  // the shell runner logs every command
    testing::TempDir root{"vantor-handlers"};
    testing::StubDir stubs;
    FakePublisher publisher{stubs};
    std::vector<std::string> typesSet;
    LookupShell shell;  // no process of ours unless a case says so
    // Holds references to publisher and shell, so both are declared above it, and the manager that
    // is built from it comes after. Members are destroyed in reverse order, which ends the manager
    // first. Settings not named here, such as the probation and the ready.sh timeout, keep their
    // defaults.
    CommandContext ctx{
        .publisher = publisher,
        .shell = shell,
        .timestamp = [] { return std::string(kTs); },
        .installDir = [this] { return WorkDir(); },
        .macAddress = [] { return std::string(kMac); },
        .ip = [] { return std::string(kIp); },
        .setSoftwareType = [this](const std::string &t) { typesSet.push_back(t); },
    };
    softwareManage manager{ctx, std::chrono::hours(1)};
    fs::path savedCwd;

    // The fixture's context with a publisher of the case's own.
    CommandContext ContextFor(Publisher &pub, std::function<void(const std::string &)> setType = {},
                              Shell *caseShell = nullptr) {
        // Only the entries named here are taken over from the fixture; a probation or ready.sh
        // timeout set on ctx does not reach the new context, so a case sets its own. The publisher
        // and shell are held by reference and must outlive the result. Without setType, a switch
        // is recorded in typesSet as usual.
        return CommandContext{.publisher = pub,
                              .shell = caseShell != nullptr ? *caseShell : shell,
                              .timestamp = ctx.timestamp,
                              .installDir = ctx.installDir,
                              .macAddress = ctx.macAddress,
                              .ip = ctx.ip,
                              .setSoftwareType = setType ? std::move(setType) : ctx.setSoftwareType};
    }
    std::string savedPath;
};

// --- info and the payload every handler refuses ---

TEST_F(Handlers, InfoRepliesWithTheRunningSoftwareAndAddress) {
    // A handler returns an error or nothing, so EXPECT_FALSE means success. With no software
    // selected the reply names "vantor".
    EXPECT_FALSE(manager.ReplySoftwareInfo(R"({"messageId":"m1"})"));
    manager.SoftwareInfo.Set(HVAC);
    // JSON null passes for an object without keys: it is answered with code 0 and an empty
    // messageId, whereas an array or an empty text is refused with -1.
    EXPECT_FALSE(manager.ReplySoftwareInfo("null"));
    auto sent = SentOn("/software/reply");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, R"({"retCode":0,"retMsg":"","messageId":"m1","timestamp":"1700000000",)"
                               R"("softwareType":"vantor","ip":"192.0.2.10"})");
    EXPECT_EQ(sent[1].payload, R"({"retCode":0,"retMsg":"","messageId":"","timestamp":"1700000000",)"
                               R"("softwareType":"hvac","ip":"192.0.2.10"})");
}

TEST_F(Handlers, InfoWithoutAPayloadIsNotAnswered) {
    // No payload at all differs from an empty one: this gives neither a reply nor an error, while
    // "" is answered with -1 in the test for payloads that are not objects.
    EXPECT_FALSE(manager.ReplySoftwareInfo(std::nullopt));
    EXPECT_TRUE(publisher.All().empty());
}

TEST_F(Handlers, InfoThatCannotBePublishedIsReportedMinusThreeOnTheSameTopic) {
    publisher.failWith = "no connection";
    auto err = manager.ReplySoftwareInfo(R"({"messageId":"m2"})");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->ReplyBaseMsg.RetCode, -3);
    EXPECT_EQ(err->ReplyBaseMsg.RetMsg, "no connection");
    auto sent = SentOn("/software/reply");
    // First the normal reply, whose publish fails, then the report of that failure with the same
    // messageId. The report fails as well, and no third attempt follows.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Field(Decode(sent[1].payload), "retCode"), "-3");
    EXPECT_EQ(Field(Decode(sent[1].payload), "messageId"), "m2");
}

TEST_F(Handlers, PayloadThatIsNotAnObjectIsAnsweredMinusOneByEveryHandler) {
    struct Case {
        const char *name;
        // A pointer to member, so that the three handlers go through the same checks; the call
        // below is (m.*c.handler)(payload).
        std::optional<VantorErrorCode> (softwareManage::*handler)(const std::optional<std::string> &);
        const char *replyTopic;
    };
    for (const auto &c :
         std::vector<Case>{{"info", &softwareManage::ReplySoftwareInfo, "/software/reply"},
                           {"reset", &softwareManage::ResetSoftware, "/reset/reply"},
                           {"upgrade", &softwareManage::UpdateSoftware, "/upgrade/progress"}}) {
        // The last payload begins with a valid object. It is refused for the text behind it, and
        // the reply carries an empty messageId, not the "x" that could be read from it.
        for (const char *payload : {"not json", "[1,2]", "", R"({"messageId":"x"} trailing)"}) {
            // Stubs, publisher and manager are new for each payload, so the single message
            // expected below is the answer to this payload alone.
            testing::StubDir quiet;
            FakePublisher pub(quiet);
            CommandContext local = ContextFor(pub);
            softwareManage m(local, std::chrono::hours(1));
            auto err = (m.*c.handler)(std::string(payload));
            ASSERT_TRUE(err) << c.name << " " << payload;
            EXPECT_EQ(err->ReplyBaseMsg.RetCode, -1) << c.name << " " << payload;
            auto sent = pub.All();
            ASSERT_EQ(sent.size(), 1u) << c.name << " " << payload;
            EXPECT_EQ(sent[0].topic, Topic(c.replyTopic));
            auto m2 = Decode(sent[0].payload);
            EXPECT_EQ(Field(m2, "retCode"), "-1");
            EXPECT_EQ(Field(m2, "messageId"), "");
            EXPECT_EQ(Field(m2, "retMsg"), err->ReplyBaseMsg.RetMsg);
            EXPECT_FALSE(Field(m2, "retMsg").empty());
        }
    }
    // The refused upgrades must not have touched the download area either, which a valid command
    // clears and makes anew.
    EXPECT_FALSE(testing::Exists(WorkDir() + "/download"));
}

// --- reset ---

TEST_F(Handlers, ResetOfTheDeviceAnswersBeforeTheRebootRuns) {
    for (const char *type : {"box", "vantor"}) {
        EXPECT_FALSE(
            manager.ResetSoftware(std::string(R"({"messageId":"r1","softwareType":")") + type + "\"}"));
    }
    auto sent = SentOn("/reset/reply");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, R"({"retCode":0,"retMsg":"","messageId":"r1","timestamp":"1700000000"})");
    // The two resets share one set of stubs. The first reply sees no call and the second sees one,
    // the reboot of the first reset; were a reboot run before its reply, the lists would hold one
    // and two.
    EXPECT_TRUE(sent[0].stubCallsBefore.empty());
    EXPECT_EQ(sent[1].stubCallsBefore, std::vector<std::string>{"reboot"});
    EXPECT_EQ(Reboots().size(), 2u);
    EXPECT_FALSE(StopRan());
}

TEST_F(Handlers, ResetOfTheApplication) {
    using std::chrono::milliseconds;
    // One reset in a setting of its own. retCode and retMsg describe both the returned error and
    // the reply; stopRan tells whether stop.sh got as far as its log line, so it is false for a
    // script cut off before that.
    struct Case {
        const char *name;
        const char *type;
        Expected<std::string> pids;  // what the lookup of the application gives
        const char *stop;            // ../hvac/stop.sh's body
        milliseconds limit;          // of every command
        bool selected;
        std::int64_t retCode;
        const char *retMsg;
        bool stopRan;
    };
    // A lookup that finds nothing succeeds with an empty text and gives "pid not found"; one that
    // fails passes its own error text on, as lookup_fails shows with "exit status 2".
    const Expected<std::string> running = std::string("4242");
    const Expected<std::string> none = std::string();
    const char *stopOk = "echo stopped >> ../hvac/stop.log";
    const milliseconds normal = kCommandLimit;
    for (const auto &c : std::vector<Case>{
             {"running_selected", "hvac", running, stopOk, normal, true, 0, "", true},
             {"running_not_selected", "hvac", running, stopOk, normal, false, 0, "", true},
             {"not_running", "hvac", none, stopOk, normal, true, -5, "pid not found", false},
             {"unknown_type_finds_nothing", "HVAC", running, stopOk, normal, true, -5, "pid not found",
              false},
             {"lookup_fails", "hvac", MakeError(ErrorCode::Command, "exit status 2"), stopOk, normal, true,
              -5, "exit status 2", false},
             {"stop_fails", "hvac", running, "echo stopped >> ../hvac/stop.log; exit 3", normal, true, -5,
              "exit status 3", true},
             // It and what it started go at the limit.
             {"stop_hangs", "hvac", running,
              "echo $$ > ../hvac/stop.pids; sleep 30 & echo $! >> ../hvac/stop.pids; wait; echo stopped >> "
              "../hvac/stop.log",
              milliseconds(300), true, -5, "timed out after 0.3 s", false},
         }) {
        SCOPED_TRACE(c.name);
        // From here PATH points at this case's stubs and stays so until the next case or TearDown
        // changes it, so reboots are looked for in caseStubs, not with Reboots().
        testing::StubDir caseStubs;
        ::setenv("PATH", caseStubs.SearchPath().c_str(), 1);
        WriteHvacScript("stop.sh", c.stop);
        // The cases share one application directory. Without the removal, the log of
        // running_selected would make StopRan() true for not_running, and old pids would be read
        // again.
        fs::remove(root.Path() + "/hvac/stop.log");
        fs::remove(root.Path() + "/hvac/stop.pids");
        FakePublisher pub(caseStubs);
        LookupShell caseShell(c.limit);
        caseShell.pids = c.pids;
        CommandContext local = ContextFor(pub, {}, &caseShell);
        softwareManage m(local, std::chrono::hours(1));
        if (c.selected) m.SoftwareInfo.Set(HVAC);

        auto err = m.ResetSoftware(std::string(R"({"messageId":"r2","softwareType":")") + c.type + "\"}");
        EXPECT_EQ(err.has_value(), c.retCode != 0);
        auto sent = pub.All();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].topic, Topic("/reset/reply"));
        // The whole text is compared, key order included. For not_running it is
        // {"retCode":-5,"retMsg":"pid not found","messageId":"r2","timestamp":"1700000000"}.
        EXPECT_EQ(sent[0].payload, std::string(R"({"retCode":)") + std::to_string(c.retCode) +
                                       R"(,"retMsg":")" + c.retMsg +
                                       R"(","messageId":"r2","timestamp":"1700000000"})");
        EXPECT_EQ(StopRan(), c.stopRan);
        // stop_hangs writes two pids here, the script's own and that of the sleep it started. The
        // sleep would last 30 s, so both can be gone within the 5 s only if they were ended at the
        // 0.3 s limit.
        for (const auto &line : testing::ReadLines(root.Path() + "/hvac/stop.pids")) {
            const pid_t pid = static_cast<pid_t>(std::stol(line));
            EXPECT_TRUE(testing::WaitFor([&] { return !Alive(pid); }, std::chrono::seconds(5))) << pid;
        }
        for (const auto &call : caseStubs.Calls()) {
            // rfind with start 0 gives 0 exactly when the call begins with "reboot". Resetting the
            // application must leave the device running, even when the stop fails.
            EXPECT_NE(call.rfind("reboot", 0), 0u) << call;
        }
        // The reset changes no selection.
        EXPECT_EQ(m.SoftwareInfo.Get() == HVAC, c.selected);
    }
}

// --- upgrade ---

class Upgrade : public Handlers {
protected:
    // The base SetUp goes first because it creates WorkDir(), where the configuration is written.
    // PATH is set by then as well, with the real tools, zip among them, still found behind the
    // stubs.
    void SetUp() override {
        Handlers::SetUp();
        ASSERT_TRUE(http.Start());
        testing::WriteFile(WorkDir() + "/baseconfig.json",
                           R"({"softwareType":"vantor","domain":"http://x","extra":1.50})");
    }
    // Zips `ready` (the body of ready.sh) and a data file into <http root>/<name>.
    void MakePackage(const std::string &name, const std::optional<std::string> &ready) {
        // The sources live in a temporary directory that goes at the end of this call, leaving
        // just the archive. Without a ready body the archive has no ready.sh at all, which the
        // failure cases see as exit status 127.
        testing::TempDir src("vantor-pkg");
        testing::WriteFile(src / "data.txt", std::string(200000, 'd'));
        std::string files = "data.txt";
        if (ready) {
            // Packed without the execute bit: the upgrade is expected to run the script all the
            // same.
            testing::WriteFile(src / "ready.sh", "#!/bin/sh\n" + *ready + "\n", 0644);
            files += " ready.sh";
        }
        // zip adds to an archive that already exists and replaces entries of the same name, so a
        // name may be reused with a new ready.sh, but not to obtain a package without one. A
        // failed assertion here ends this helper only, not the test that called it.
        ASSERT_EQ(testing::Shell("cd " + src.Path() + " && zip -q " + http.Root() + "/" + name + " " + files)
                      .status,
                  0);
    }
    // Builds the JSON by joining texts and escapes nothing, so type and url must be free of quotes
    // and backslashes. `extra` goes in before the closing brace and has to bring its own leading
    // comma, as in ,"sha256":"...".
    std::string Command(const std::string &type, const std::string &url, const std::string &extra = "") {
        return R"({"messageId":"u1","softwareType":")" + type + R"(","software":")" + url + "\"" + extra +
               "}";
    }
    std::string BaseConfig() const { return testing::ReadFile(WorkDir() + "/baseconfig.json"); }
    // Must stay the same text as the one SetUp writes. The spelling 1.50 and the unsorted keys are
    // there on purpose: a rewrite gives 1.5 and sorted keys, so a comparison with this text also
    // catches a rewrite that changed no value.
    static constexpr const char *kConfig = R"({"softwareType":"vantor","domain":"http://x","extra":1.50})";

    testing::HttpServer http;
};

TEST_F(Upgrade, ToHvacReportsEachStageThenSwitchesAndRewritesTheConfiguration) {
    MakePackage("hvac.zip", "echo \"$PWD\" > ready.ran");
    // The output ends with a newline; the 64 hex digits before it are cut out where the command is
    // built.
    const std::string sha = testing::Shell("sha256sum " + http.Root() + "/hvac.zip | cut -d' ' -f1").output;
    // A leftover from an earlier upgrade goes before the download.
    fs::create_directories(WorkDir() + "/download/old");
    testing::WriteFile(WorkDir() + "/download/old/file", "x");

    EXPECT_FALSE(manager.UpdateSoftware(
        Command("hvac", http.Url("/hvac.zip"), R"(,"sha256":")" + sha.substr(0, 64) + "\"")));

    auto progress = ProgressSent();
    // The first report and the last three are fixed. Download reports in between may vary in
    // number, so they are checked on their own further down.
    ASSERT_GE(progress.size(), 4u);
    // The type in a report is that of the software running now, not the one being installed. It
    // stays "vantor" up to the last report because the switch comes after it.
    EXPECT_EQ(progress.front(), (Progress{0, "download", "0", "vantor", ""}));
    const std::vector<Progress> tail(progress.end() - 3, progress.end());
    EXPECT_EQ(tail, (std::vector<Progress>{{0, "download", "100", "vantor", ""},
                                           {0, "unzip", "success", "vantor", ""},
                                           {0, "reset", "success", "vantor", ""}}));
    // Covers what lies between the first report and the last three: with six reports, indexes 1
    // and 2. Written as i + 3 because size() is unsigned and a subtraction could wrap around.
    for (std::size_t i = 1; i + 3 < progress.size(); ++i) {
        EXPECT_EQ(progress[i].stage, "download");
        EXPECT_GE(std::stoi(progress[i].detail), 15);
    }
    for (const auto &s : SentOn("/upgrade/progress")) {
        EXPECT_EQ(Field(Decode(s.payload), "messageId"), "u1");
    }
    // ready.sh ran in the working directory, from the unpack directory.
    EXPECT_EQ(testing::ReadFile(WorkDir() + "/ready.ran"), WorkDir() + "\n");
    EXPECT_TRUE(testing::Exists(WorkDir() + "/download/hvac/data.txt"));
    EXPECT_FALSE(testing::Exists(WorkDir() + "/download/old"));
    // Nothing was running, so nothing was stopped; HVAC is selected and recorded.
    EXPECT_FALSE(StopRan());
    EXPECT_EQ(manager.SoftwareInfo.Get(), HVAC);
    EXPECT_EQ(typesSet, std::vector<std::string>{"hvac"});
    EXPECT_EQ(BaseConfig(), R"({"domain":"http://x","extra":1.5,"softwareType":"hvac"})");
    EXPECT_TRUE(Reboots().empty());
}

TEST_F(Upgrade, OfTheRunningApplicationStopsItAfterTheLastReport) {
    MakePackage("hvac.zip", "exit 0");
    // The selection is what differs from the test before. The lookup still finds no process, yet
    // stop.sh is expected to run, unlike a reset, which ends with "pid not found" in that state.
    manager.SoftwareInfo.Set(HVAC);
    EXPECT_FALSE(manager.UpdateSoftware(Command("hvac", http.Url("/hvac.zip"))));
    EXPECT_TRUE(StopRan());
    auto progress = ProgressSent();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (Progress{0, "reset", "success", "hvac", ""}));
    EXPECT_EQ(BaseConfig(), R"({"domain":"http://x","extra":1.5,"softwareType":"hvac"})");
}

TEST_F(Upgrade, ToVantorRebootsAfterTheLastReportAndKeepsTheConfiguration) {
    MakePackage("vantor.zip", "exit 0");
    manager.SoftwareInfo.Set(HVAC);
    EXPECT_FALSE(manager.UpdateSoftware(Command("vantor", http.Url("/vantor.zip"))));
    auto sent = SentOn("/upgrade/progress");
    ASSERT_FALSE(sent.empty());
    // No stub had been called when the last report went out, so the single reboot counted below
    // came after it.
    EXPECT_TRUE(sent.back().stubCallsBefore.empty());
    EXPECT_TRUE(StopRan());
    EXPECT_EQ(Reboots().size(), 1u);
    // Selection and configuration stay with the application: replacing the daemon is no change of
    // which software is in use, so setSoftwareType is not called either.
    EXPECT_EQ(manager.SoftwareInfo.Get(), HVAC);
    EXPECT_TRUE(typesSet.empty());
    EXPECT_EQ(BaseConfig(), kConfig);
}

// What ran before is kept aside before ready.sh may replace it, and the new
// application goes on probation; until its verdict another upgrade is refused.
TEST_F(Upgrade, ToHvacKeepsAWayBackAndPutsTheApplicationOnProbation) {
    // The old script prints "old" and ready.sh writes one that prints "new" over it. The snapshot
    // must hold the first and the live directory the second, which proves that the copy was made
    // before ready.sh ran.
    WriteHvacScript("version.sh", "echo old");
    MakePackage("hvac.zip", "echo '#!/bin/sh' > ../hvac/version.sh; echo 'echo new' >> ../hvac/version.sh");
    // Read now, since the upgrade rewrites the file; the snapshot must hold the text from before
    // that.
    const std::string before = BaseConfig();
    EXPECT_FALSE(manager.UpdateSoftware(Command("hvac", http.Url("/hvac.zip"))));
    EXPECT_EQ(testing::ReadFile(SnapshotDir(WorkDir()) + "/hvac/version.sh"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(testing::ReadFile(SnapshotDir(WorkDir()) + "/baseconfig.json"), before);
    EXPECT_EQ(testing::ReadFile(root.Path() + "/hvac/version.sh"), "#!/bin/sh\necho new\n");
    auto record = ReadUpgradeRecord(UpgradeRecordPath(WorkDir()));
    // Two questions in one: whether the record could be read, and whether there is one. An absent
    // record is not an error, as the refused commands further down show.
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->messageId, "u1");
    EXPECT_EQ((*record)->softwareType, "hvac");
    EXPECT_EQ((*record)->previousSoftwareType, "vantor");
    EXPECT_EQ((*record)->url, http.Url("/hvac.zip"));
    EXPECT_EQ((*record)->probationSeconds, 120);
    EXPECT_TRUE((*record)->snapshot);
    EXPECT_EQ((*record)->state, UpgradeState::Probation);
    ASSERT_TRUE(manager.Record());
    EXPECT_TRUE(manager.Record()->Watching());

    // The refusal must add exactly one message to those of the first upgrade. Its type is already
    // "hvac", because the first upgrade has switched the selection.
    const std::size_t sent = publisher.All().size();
    MakePackage("hvac2.zip", "exit 0");
    auto err = manager.UpdateSoftware(R"({"messageId":"u2","softwareType":"hvac","software":")" +
                                      http.Url("/hvac2.zip") + "\"}");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->ReplyBaseMsg.RetCode, -12);
    auto progress = ProgressSent();
    ASSERT_EQ(progress.size(), sent + 1);
    EXPECT_EQ(progress.back(), (Progress{-12, "download", "busy: probation of u1 running", "hvac",
                                         "busy: probation of u1 running"}));
    EXPECT_TRUE(testing::Exists(SnapshotDir(WorkDir()) + "/complete")) << "the way back stays";
    EXPECT_EQ(http.Requests().size(), 1u) << "nothing fetched";
}

TEST_F(Upgrade, WithoutProbationNothingIsKeptAndTheVerdictIsAtOnce) {
    MakePackage("hvac.zip", "exit 0");
    // Set on the fixture's context after the manager was built from it, and expected to take
    // effect all the same, so the manager has to see later changes of this value.
    ctx.probation.Set(std::chrono::seconds(0));
    EXPECT_FALSE(manager.UpdateSoftware(Command("hvac", http.Url("/hvac.zip"))));
    EXPECT_FALSE(testing::Exists(SnapshotDir(WorkDir())));
    auto record = ReadUpgradeRecord(UpgradeRecordPath(WorkDir()));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->state, UpgradeState::Healthy);
    EXPECT_TRUE((*record)->published) << "kept for a later look, saying it was sent";
    // Progress reports went out as well, so the verdict is picked out by topic; SentOn would fail
    // on the mix.
    auto health = SentAmong("/upgrade/health");
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].payload, R"({"retCode":0,"retMsg":"","messageId":"u1","timestamp":"1700000000",)"
                                 R"("softwareType":"hvac","state":"healthy"})");
}

// The daemon's own release is judged by the daemon that starts after the
// reboot: the record is written before it, and this one leaves it alone.
TEST_F(Upgrade, ToVantorLeavesTheProbationToTheNextStart) {
    MakePackage("vantor.zip", "exit 0");
    EXPECT_FALSE(manager.UpdateSoftware(Command("vantor", http.Url("/vantor.zip"))));
    ASSERT_EQ(Reboots().size(), 1u);
    auto record = ReadUpgradeRecord(UpgradeRecordPath(WorkDir()));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->softwareType, "vantor");
    EXPECT_TRUE((*record)->Watching());
    EXPECT_FALSE(testing::Exists(SnapshotDir(WorkDir())));
    // Runs the keeper's pass by hand, so that the test need not wait for it. The record is still
    // being watched, yet this daemon must send no verdict for it.
    manager.KeeperPass();
    EXPECT_TRUE(SentAmong("/upgrade/health").empty()) << "not this daemon's to judge";
    // Should the reboot not happen, the half-switched device takes no other upgrade.
    auto err = manager.UpdateSoftware(Command("vantor", http.Url("/vantor.zip")));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->ReplyBaseMsg.RetMsg, "busy: probation of u1 running");
}

TEST_F(Upgrade, FailuresAreReportedOnceWithTheStageReached) {
    MakePackage("good.zip", "exit 0");
    MakePackage("noready.zip", std::nullopt);
    MakePackage("badready.zip", "exit 4");
    // It and what it started go at the limit (readyTimeout 1 s below).
    MakePackage("hangready.zip", "echo $$ > ready.pids; sleep 30 & echo $! >> ready.pids; wait");
    testing::WriteFile(http.Root() + "/notzip.zip", "this is not an archive");
    // Nothing listens on a port that was just found free, so the connection fails at once and no
    // outside host is needed.
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort()) + "/hvac.zip";
    struct Case {
        const char *name;
        std::string type;
        std::string url;
        std::string extra;
        std::int64_t retCode;
        std::string stage;
        std::optional<std::string> retMsg;  // none: any non-empty text
        bool downloadStarted;               // ("download", "0") went out before the failure
    };
    // The codes follow the stage reached: -6 for a type of bad form, -7 for an unknown type or a
    // failed download, -8 for unpacking, -9 for ready.sh. "../x" is thus -6 and "hcav" -7, though
    // both are refused before the download. A row without a fixed retMsg takes any non-empty text.
    for (const auto &c : std::vector<Case>{
             {"climbing_type", "../x", http.Url("/good.zip"), "", -6, "download", "invalid softwareType",
              false},
             {"type_with_slash", "a/b", http.Url("/good.zip"), "", -6, "download", "invalid softwareType",
              false},
             {"dot_dot", "..", http.Url("/good.zip"), "", -6, "download", "invalid softwareType", false},
             {"empty_type", "", http.Url("/good.zip"), "", -6, "download", "invalid softwareType", false},
             {"unknown_type", "hcav", http.Url("/good.zip"), "", -7, "download",
              R"(unknown softwareType "hcav": only "hvac" and "vantor" are installed)", false},
             {"download_fails", "hvac", refused, "", -7, "download", std::nullopt, true},
             {"sha256_mismatch", "hvac", http.Url("/good.zip"),
              R"(,"sha256":")" + std::string(64, '0') + "\"", -7, "download", std::nullopt, true},
             {"not_a_zip", "hvac", http.Url("/notzip.zip"), "", -8, "unzip", std::nullopt, true},
             {"no_ready_script", "hvac", http.Url("/noready.zip"), "", -9, "reset", "exit status 127", true},
             {"ready_script_fails", "hvac", http.Url("/badready.zip"), "", -9, "reset", "exit status 4",
              true},
             {"ready_script_hangs", "hvac", http.Url("/hangready.zip"), "", -9, "reset",
              "ready.sh timed out after 1 s", true},
         }) {
        SCOPED_TRACE(c.name);
        // Left over from the case before, the area would make the check for its existence below
        // say nothing about this case.
        fs::remove_all(WorkDir() + "/download");
        testing::StubDir caseStubs;
        FakePublisher pub(caseStubs);
        std::vector<std::string> set;
        CommandContext local = ContextFor(pub, [&](const std::string &t) { set.push_back(t); });
        // ContextFor leaves the default timeout in place, so it is shortened here before the
        // manager is built; the hanging script's message names this 1 s.
        local.readyTimeout.Set(std::chrono::seconds(1));
        softwareManage m(local, std::chrono::hours(1));

        auto err = m.UpdateSoftware(Command(c.type, c.url, c.extra));
        // Only the hanging script writes this file, with its own pid and that of the sleep it
        // started. It is removed right after, so that later cases do not read it.
        for (const auto &line : testing::ReadLines(WorkDir() + "/ready.pids")) {
            const pid_t pid = static_cast<pid_t>(std::stol(line));
            EXPECT_TRUE(testing::WaitFor([&] { return !Alive(pid); }, std::chrono::seconds(5))) << pid;
        }
        fs::remove(WorkDir() + "/ready.pids");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->ReplyBaseMsg.RetCode, c.retCode);
        std::vector<Progress> progress;
        for (const auto &s : pub.All()) {
            EXPECT_EQ(s.topic, Topic("/upgrade/progress"));
            auto m2 = Decode(s.payload);
            progress.push_back({std::stoll(Field(m2, "retCode")), Field(m2, "stage"), Field(m2, "detail"),
                                Field(m2, "softwareType"), Field(m2, "retMsg")});
        }
        ASSERT_FALSE(progress.empty());
        // Compares two truths: a case that got as far as downloading must open with detail "0" and
        // code 0, and a refused one must not. For a refusal the first report is then the failure
        // itself.
        EXPECT_EQ(progress.front().detail == "0" && progress.front().retCode == 0, c.downloadStarted);
        const Progress &last = progress.back();
        EXPECT_EQ(last.retCode, c.retCode);
        EXPECT_EQ(last.stage, c.stage);
        EXPECT_EQ(last.softwareType, "vantor");
        EXPECT_EQ(last.detail, last.retMsg);
        if (c.retMsg) {
            EXPECT_EQ(last.retMsg, *c.retMsg);
        } else {
            EXPECT_FALSE(last.retMsg.empty());
        }
        // Everything before the last report must carry code 0, so the failure is reported exactly
        // once, at the end.
        for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
            EXPECT_EQ(progress[i].retCode, 0);
        }
        // A failed upgrade switches nothing.
        EXPECT_EQ(m.SoftwareInfo.Get(), nullptr);
        EXPECT_TRUE(set.empty());
        EXPECT_EQ(BaseConfig(), kConfig);
        EXPECT_EQ(testing::Exists(WorkDir() + "/download"), c.downloadStarted);
        // Where a file named after the type "../x" would land if the name were joined to the
        // download directory: one level up, in the working directory.
        EXPECT_FALSE(testing::Exists(WorkDir() + "/x.zip"));
        // Nothing was switched: no way back kept, nothing on probation; a
        // refused command leaves no record, a failed upgrade its verdict, sent.
        EXPECT_FALSE(testing::Exists(SnapshotDir(WorkDir())));
        auto record = ReadUpgradeRecord(UpgradeRecordPath(WorkDir()));
        ASSERT_TRUE(record);
        if (c.downloadStarted) {
            ASSERT_TRUE(*record);
            EXPECT_EQ((*record)->state, UpgradeState::Failed);
            EXPECT_TRUE((*record)->published);
            EXPECT_EQ((*record)->retMsg, last.retMsg);
        } else {
            EXPECT_FALSE(*record);
        }
        // Lets the next case start without a record, so what it finds is its own.
        fs::remove(UpgradeRecordPath(WorkDir()));
    }
}

TEST_F(Upgrade, WhatReadySaidIsKeptAndAFailureNamesIt) {
    struct Case {
        const char *name;
        std::string ready;     // ready.sh's body
        std::string lastLine;  // of the output, quoted in the failure's log line
        std::string error;     // the failure's text, empty for none
        std::string logStart;  // the start of ready.log
        // Counted in bytes with newlines. For "fails" it is 10 for the first line and 22 for the
        // second, 32 in all, which also shows that standard output and standard error go into the
        // same log.
        std::size_t logSize;   // its size
    };
    // Writes 100000 x, a newline and "done" with its newline, 100006 bytes in all. Just the last
    // kTranscriptBytes are kept, so the log still begins in the run of x and ends with "done".
    const std::string big = "head -c 100000 /dev/zero | tr '\\0' x; echo; echo done >&2";
    for (const auto &c : std::vector<Case>{
             {"fails", "echo unpacking; echo 'dpkg: error: \"broken\"' >&2; exit 3",
              "dpkg: error: \"broken\"", "exit status 3", "unpacking\ndpkg: error: \"broken\"\n", 32},
             {"succeeds", "echo all done", "", "", "all done\n", 9},
             {"only_the_end_kept", big + "; exit 1", "done", "exit status 1", "xxxx", kTranscriptBytes},
         }) {
        SCOPED_TRACE(c.name);
        MakePackage("hvac.zip", c.ready);
        testing::StubDir caseStubs;
        FakePublisher pub(caseStubs);
        CommandContext local = ContextFor(pub);
        softwareManage m(local, std::chrono::hours(1));
        // The log capture serves all the cases, so the success case compares with the count from
        // before its own run instead of with zero.
        const int before = sink->Count("failured, exception->");

        auto err = m.UpdateSoftware(Command("hvac", http.Url("/hvac.zip")));
        EXPECT_EQ(err.has_value(), !c.error.empty());
        const std::string logPath = WorkDir() + "/download/hvac.ready.log";
        const std::string kept = testing::ReadFile(logPath);
        EXPECT_EQ(kept.size(), c.logSize);
        EXPECT_TRUE(kept.starts_with(c.logStart)) << kept.substr(0, 40);
        if (c.error.empty()) {
            EXPECT_EQ(sink->Count("failured, exception->"), before);
            // There is no error to look at after a success; reading err below would be undefined.
            continue;
        }
        EXPECT_EQ(err->ReplyBaseMsg.RetMsg, c.error);
        // The whole line is matched, with the path, the quoted last line and the error. Last line
        // and error differ between the two failing cases, so a count of 1 holds although the
        // capture is shared. Quotes inside the last line are expected as they are, without
        // escapes.
        EXPECT_EQ(sink->CountMessage("ready.sh (output in " + logPath + ", last line \"" + c.lastLine +
                                     "\") failured, exception->" + c.error),
                  1)
            << sink->Last();
    }
}

// --- the steps on their own ---

TEST_F(Upgrade, RewriteKeepsOtherKeysOrStartsAfresh) {
    const std::string path = WorkDir() + "/cfg.json";
    struct Case {
        const char *name;
        std::optional<std::string> before;
        const char *after;
    };
    // Keys come out sorted at each level, here a, b, softwareType and inside a first y, then z,
    // and a null value is kept. A file that holds something other than an object is replaced, not
    // refused.
    for (const auto &c : std::vector<Case>{
             {"keeps_keys", R"({"b":[1,2],"softwareType":"vantor","a":{"z":null,"y":true}})",
              R"({"a":{"y":true,"z":null},"b":[1,2],"softwareType":"hvac"})"},
             {"missing_file", std::nullopt, R"({"softwareType":"hvac"})"},
             {"not_an_object", "[1]", R"({"softwareType":"hvac"})"},
         }) {
        // The cases share one path; without this, missing_file would find the result of
        // keeps_keys.
        fs::remove(path);
        if (c.before) testing::WriteFile(path, *c.before);
        EXPECT_TRUE(rewriteSoftwareType(path, "hvac")) << c.name;
        EXPECT_EQ(testing::ReadFile(path), c.after) << c.name;
    }
}

TEST_F(Upgrade, DownloadAreaIsMadeAfreshOrItsFailureGiven) {
    const std::string area = WorkDir() + "/download";
    // Two levels deep, so that emptying the area has to remove whole trees and not just files.
    fs::create_directories(area + "/a/b");
    ASSERT_TRUE(prepareDownloadArea(area));
    EXPECT_TRUE(fs::is_directory(area));
    EXPECT_TRUE(fs::is_empty(area));
    // Its parent is a file: the area can be neither looked at nor made.
    testing::WriteFile(WorkDir() + "/plain", "x");
    auto r = prepareDownloadArea(WorkDir() + "/plain/download");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
}

// --- the command table ---

TEST(CommandTable, OnlyTheDevicesOwnCommandTopicsRunACommand) {
    struct Case {
        const char *topic;
        const char *row;  // none: nothing runs
    };
    for (const auto &c : std::vector<Case>{
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:01/software", "/software"},
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:01/reset", "/reset"},
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:01/upgrade", "/upgrade"},
             // Contains a command's suffix, is none of them.
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:01/upgrade/cancel", nullptr},
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:01/software/reply", nullptr},
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:01/upgrade/progress", nullptr},
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:01/resetting", nullptr},
             {"x/upgrade/y/software", nullptr},
             // Another device, or this one spelt otherwise.
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:02/reset", nullptr},
             {"ostrellaiot/edge/aa:bb:cc:dd:ee:01/reset", nullptr},
             {"ostrellaiot/edge/AA:BB:CC:DD:EE:01/reset/", nullptr},
             {"/reset", nullptr},
             {"", nullptr},
         }) {
        const CommandRow *row = FindCommand(c.topic, "AA:BB:CC:DD:EE:01");
        // Compared as texts, with "none" for no row, so a failure names the row that was wrongly
        // chosen.
        EXPECT_EQ(row != nullptr ? std::string(row->topic) : std::string("none"),
                  c.row != nullptr ? std::string(c.row) : std::string("none"))
            << c.topic;
    }
    // An empty MAC matches the topic with nothing between the slashes. Index 1 is the reset row,
    // by the order that the next test fixes.
    EXPECT_EQ(FindCommand("ostrellaiot/edge//reset", ""), &CommandTable()[1])
        << "before the device has a MAC";
}

TEST(CommandTable, RowsNameTheirReplyTopicAndLane) {
    std::vector<std::string> rows;
    for (const CommandRow &row : CommandTable()) {
        // The shared lane adds nothing to the text. A value other than Shared or Own reads as
        // exclusive, so a new lane needs a branch of its own here.
        const char *lane = row.lane == Lane::Shared ? "" : row.lane == Lane::Own ? " own" : " exclusive";
        rows.push_back(std::string(row.topic) + " " + std::string(row.replyTopic) + lane);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"/software /software/reply", "/reset /reset/reply own",
                                              "/upgrade /upgrade/progress exclusive"}));
}

TEST_F(Handlers, OversizedPayloadIsRefusedInEachRowsReply) {
    manager.SoftwareInfo.Set(HVAC);
    for (const CommandRow &row : CommandTable()) {
        // The refusal is given the row and a text but no payload, so there is no messageId to send
        // back and the reply has an empty one.
        auto err = manager.RefusePayload(row, "payload too large");
        EXPECT_EQ(err.ReplyBaseMsg.RetCode, -1);
    }
    auto sent = publisher.All();
    ASSERT_EQ(sent.size(), 3u);
    // Left without its closing brace on purpose: each row's reply goes on from here with its own
    // fields, type and address for info, nothing for reset, type, stage and detail for upgrade.
    // The replies are expected in the table's order.
    const std::string head =
        R"({"retCode":-1,"retMsg":"payload too large","messageId":"","timestamp":"1700000000")";
    EXPECT_EQ(sent[0].topic, Topic("/software/reply"));
    EXPECT_EQ(sent[0].payload, head + R"(,"softwareType":"hvac","ip":"192.0.2.10"})");
    EXPECT_EQ(sent[1].topic, Topic("/reset/reply"));
    EXPECT_EQ(sent[1].payload, head + "}");
    EXPECT_EQ(sent[2].topic, Topic("/upgrade/progress"));
    EXPECT_EQ(sent[2].payload,
              head + R"(,"softwareType":"hvac","stage":"download","detail":"payload too large"})");
}

}  // namespace
}  // namespace vantor
