// test-links: vantor_software
// Probation after an upgrade: the pass rule, the snapshot and its restoration
// on real files, and the keeper watching an application into a verdict (the
// real shell runs the scripts; the process lookup answers what a case needs).
#include "server/software/probation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "global/common.hpp"
#include "server/software/rollback.hpp"
#include "server/software/softwareManage.hpp"
#include "server/software/upgrade/record.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"
#include "utils/diskRoom.hpp"
#include "utils/fileOps.hpp"
#include "utils/installedVersions.hpp"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the pass rule alone, with no files or shell: a string of lookups goes in, one letter per
// returned step comes out, and the two strings must match in length and order. The record `r`
// carries the starts and the up time from one call to the next, so each case begins with a fresh
// one.
TEST(ProbationPass, RunningThroughTheWindowIsHealthyASecondCrashIsNot) {
    struct Case {
        const char *name;
        std::string passes;  // per pass: 'r' found running, '-' missing
        std::string steps;   // W watch, S start, H healthy, U unhealthy
    };
    // With 40 s to reach and 10 s per pass, "rrrrr" counts 0, 10, 20, 30, 40 and is healthy on the
    // fifth pass, not the fourth. In the last case the passes before the restart reach 20 s; the
    // first pass that finds it up again adds nothing, so the count goes 20, 30, 40. A missing
    // application is started twice at most; missing once more after that, it is unhealthy, even if
    // it ran in between.
    for (const auto &c : std::vector<Case>{
             // Up time counts from the first pass that finds it running: a start
             // just before a pass is no time up.
             {"started by the switch, then up", "-rrrrr", "SWWWWH"},
             {"found running from the first pass", "rrrrr", "WWWWH"},
             {"crashes at every start", "---", "SSU"},
             {"crashes once, then stays up", "--rrrrr", "SSWWWWH"},
             {"up, then crashes twice", "-r--", "SWSU"},
             {"up time so far is kept across its one restart", "-rrr-rrr", "SWWWSWWH"},
         }) {
        UpgradeRecord r;
        r.probationSeconds = 40;
        std::string steps;
        for (char p : c.passes) {
            switch (ProbationPass(r, p == 'r', 10s)) {
                case ProbationStep::Watch:
                    steps += 'W';
                    break;
                case ProbationStep::Start:
                    steps += 'S';
                    break;
                case ProbationStep::Healthy:
                    steps += 'H';
                    break;
                case ProbationStep::Unhealthy:
                    steps += 'U';
                    break;
            }
        }
        EXPECT_EQ(steps, c.steps) << c.name;
    }
}

// Snapshot and restore on real files: what comes back is what was there.
class Snapshot : public ::testing::Test {
protected:
    // The work directory and the application are siblings under one temporary root. The
    // application holds a script with its own mode, a nested file and a relative link, so that a
    // copy losing modes, subdirectories or links shows up in the checks.
    void SetUp() override {
        fs::create_directories(Work() + "/download");
        fs::create_directories(App() + "/lib");
        testing::WriteFile(App() + "/start.sh", "#!/bin/sh\necho old\n", 0750);
        testing::WriteFile(App() + "/lib/data", "old data");
        fs::create_symlink("lib/data", App() + "/current");
        // The odd spacing and the 1.50 are deliberate: a restore that parsed this file and wrote
        // it out again would give equal JSON but other bytes, and the comparison would fail.
        testing::WriteFile(Work() + "/baseconfig.json", "{ \"softwareType\" : \"hvac\",\n  \"n\": 1.50 }\n");
    }
    std::string Work() const { return root.Path() + "/vantor"; }
    std::string App() const { return root.Path() + "/hvac"; }
    std::string Snap() const { return SnapshotDir(Work()); }
    // Uses lstat, so a link reports its own mode and not that of its target. A missing path gives
    // 0, which no file written here has.
    static mode_t Mode(const std::string &p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // What the new release leaves behind.
    void Replace() {
        // Clears the directory before writing, so the old lib/data and the link are really gone
        // and can only come back from the snapshot. The script also gets mode 0755 instead of
        // 0750, and the configuration gets the same values in other bytes.
        fs::remove_all(App());
        fs::create_directories(App());
        testing::WriteFile(App() + "/start.sh", "#!/bin/sh\necho new\n", 0755);
        testing::WriteFile(App() + "/new-only", "x");
        testing::WriteFile(Work() + "/baseconfig.json", R"({"n":1.5,"softwareType":"hvac"})");
        // SetUp writes no such file, so in a test that does not add one before its snapshot, the
        // restore has to delete this one rather than put an older one back.
        testing::WriteFile(InstalledVersionsPath(Work()), R"({"hvac":"2.0"})");
    }

    testing::TempDir root{"vantor-snapshot"};
    SystemShellWithLimit shell{10s};
};

// Takes a snapshot, lets a new release overwrite everything, restores, then checks each side: the
// old content, mode and link are back, files only the new release had are gone from the
// application, and the replaced directory has moved to RejectedDir.
TEST_F(Snapshot, RestoresTheApplicationAndTheFilesByteForByte) {
    const std::string config = testing::ReadFile(Work() + "/baseconfig.json");
    ASSERT_TRUE(TakeSnapshot(shell, Work(), Snap(), 10s));
    Replace();
    ASSERT_TRUE(RestoreSnapshot(shell, Work(), Snap(), 10s));
    EXPECT_EQ(testing::ReadFile(App() + "/start.sh"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(Mode(App() + "/start.sh"), 0750u);
    EXPECT_EQ(fs::read_symlink(App() + "/current"), "lib/data") << "a link stays a link";
    // Reads through the link. Its target is relative, so this works only if lib/data came back
    // inside the restored directory as well.
    EXPECT_EQ(testing::ReadFile(App() + "/current"), "old data");
    EXPECT_FALSE(testing::Exists(App() + "/new-only"));
    // The restore must not leave a directory of this name beside the application once it has
    // succeeded.
    EXPECT_FALSE(testing::Exists(App() + ".rollback-old"));
    EXPECT_TRUE(testing::Exists(RejectedDir(Work()) + "/new-only")) << "what failed is kept for a look";
    EXPECT_EQ(testing::ReadFile(Work() + "/baseconfig.json"), config);
    EXPECT_FALSE(testing::Exists(InstalledVersionsPath(Work()))) << "it did not exist before";
}

// A power cut in the middle of a rollback: the application was already moved
// back out of the snapshot, the configuration not yet. Run again, the restore
// keeps that application and puts the rest back.
TEST_F(Snapshot, ARestoreCutShortCanBeRunAgain) {
    const std::string config = testing::ReadFile(Work() + "/baseconfig.json");
    ASSERT_TRUE(TakeSnapshot(shell, Work(), Snap(), 10s));
    Replace();
    // A rename does not create missing directories, so the parent of the rejected directory has to
    // exist before the application can be moved there.
    fs::create_directories(ParentDir(RejectedDir(Work())));
    fs::rename(App(), RejectedDir(Work()));
    // From here the snapshot no longer holds the application, while the configuration and the
    // versions file are still those of the new release. A restore that insisted on finding hvac in
    // the snapshot would fail now, and one that set the current application aside again would
    // reject the old one.
    fs::rename(Snap() + "/hvac", App());
    ASSERT_TRUE(RestoreSnapshot(shell, Work(), Snap(), 10s));
    EXPECT_EQ(testing::ReadFile(App() + "/start.sh"), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(testing::Exists(App() + "/new-only"));
    EXPECT_TRUE(testing::Exists(RejectedDir(Work()) + "/new-only")) << "not moved over by the old one";
    EXPECT_EQ(testing::ReadFile(Work() + "/baseconfig.json"), config);
    EXPECT_FALSE(testing::Exists(InstalledVersionsPath(Work())));
}

// The reverse of the first restore test: the application is absent and the versions file present
// when the snapshot is taken. The restore must therefore remove the directory Replace() created
// and bring the versions file back from 2.0 to 1.0.
TEST_F(Snapshot, AnApplicationThatWasNotThereIsRemovedAgain) {
    fs::remove_all(App());
    testing::WriteFile(InstalledVersionsPath(Work()), R"({"hvac":"1.0"})");
    ASSERT_TRUE(TakeSnapshot(shell, Work(), Snap(), 10s));
    Replace();
    ASSERT_TRUE(RestoreSnapshot(shell, Work(), Snap(), 10s));
    EXPECT_FALSE(testing::Exists(App()));
    EXPECT_EQ(testing::ReadFile(InstalledVersionsPath(Work())), R"({"hvac":"1.0"})");
}

TEST_F(Snapshot, AnIncompleteOneIsNoneAndAFailedOneLeavesNothing) {
    ASSERT_TRUE(TakeSnapshot(shell, Work(), Snap(), 10s));
    // The file named complete is what makes a snapshot count. Without it the restore must refuse
    // before its first change, even though the copied application is still there, as a copy cut
    // short could look the same.
    fs::remove(Snap() + "/complete");
    Replace();
    auto r = RestoreSnapshot(shell, Work(), Snap(), 10s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no complete snapshot"), std::string::npos) << r.error().message;
    EXPECT_EQ(testing::ReadFile(App() + "/start.sh"), "#!/bin/sh\necho new\n") << "nothing was touched";

    // A copy that cannot be made (here: its target already exists).
    fs::remove_all(Snap());
    // SetUp created this directory, so the target is taken. The failure path must not delete a
    // directory the call did not create itself.
    EXPECT_FALSE(TakeSnapshot(shell, Work(), Work() + "/download", 10s));
    EXPECT_TRUE(testing::Exists(Work() + "/download")) << "what was there is not removed";
    // Here the parent of the target is missing. The call must fail, and must not leave a newly
    // made parent directory behind either.
    EXPECT_FALSE(TakeSnapshot(shell, Work(), Work() + "/missing/dir", 10s));
    EXPECT_FALSE(testing::Exists(Work() + "/missing"));
}

// A copy of the application keeps the disk's reserve: on a small disk one that
// would eat into it is refused before anything is copied, and leaves nothing.
TEST_F(Snapshot, ACopyThatWouldEatIntoTheReserveIsRefused) {
    // The disk has 2,097,152 bytes. A reserve of 1 MiB leaves at most 1,048,576 for the copy, too
    // few for 1,500,027; a reserve of 256 KiB leaves up to 1,835,008, which is enough. The same
    // application is thus refused first and accepted second, with only the reserve changed.
    constexpr std::int64_t kDisk = 2 * 1024 * 1024;
    std::string why;
    if (!testing::MountSmallDisk(Work() + "/download", kDisk, &why)) {
        GTEST_SKIP() << why;
    }
    testing::WriteFile(App() + "/lib/big", std::string(1'500'000, 'b'));
    SetDiskReserve(1024 * 1024);
    auto refused = TakeSnapshot(shell, Work(), Snap(), 10s);
    SetDiskReserve(256 * 1024);
    auto taken = TakeSnapshot(shell, Work(), Snap(), 10s);
    // The reserve set here outlives this test, and a failed ASSERT returns at once. So the default
    // reserve is put back and the disk unmounted before the first check, with both results kept in
    // variables until then.
    SetDiskReserve(kDefaultDiskReserve);
    fs::remove_all(Snap());
    testing::UnmountSmallDisk(Work() + "/download");

    ASSERT_FALSE(refused);
    // Searching with rfind from position 0 tests for a prefix, so the rest of the message may
    // vary. The number is the sum of the application's regular files: 1,500,000 for lib/big, 19
    // for start.sh and 8 for lib/data.
    EXPECT_EQ(refused.error().message.rfind("no room for the snapshot: 1500027 bytes to copy, ", 0), 0u)
        << refused.error().message;
    EXPECT_FALSE(testing::Exists(Snap())) << "a refused copy leaves nothing";
    EXPECT_TRUE(taken) << taken.error().message;
}

// --- the keeper watching an application into a verdict ---

class RecordingPublisher final : public Publisher {
public:
    // While `failing` is set, the message is refused and not recorded, so Sent() shows only what
    // got through. That is how the tests tell a verdict that was reached from one that was
    // delivered.
    Result Publish(const std::string &topic, const std::string &payload) override {
        std::lock_guard lock(mu);
        if (failing) return MakeError(ErrorCode::Mqtt, "未连接到 Mqtt Broker");
        sent.emplace_back(topic, payload);
        return Ok();
    }
    // Returns a copy made under the lock, so a caller can compare it without holding the mutex.
    std::vector<std::pair<std::string, std::string>> Sent() {
        std::lock_guard lock(mu);
        return sent;
    }
    std::mutex mu;
    bool failing = false;
    std::vector<std::pair<std::string, std::string>> sent;
};

// The real shell for the scripts; the lookup answers from a script of passes.
class PassShell final : public SystemShellWithLimit {
public:
    PassShell() : SystemShellWithLimit(10s) {}
    // Each lookup of the application's command uses up one character of the script, so the tests
    // count on one such lookup per keeper pass. Other keywords use up nothing, and they, like an
    // empty script, are answered with no process at all. The process id is made up; no such
    // process is started.
    Expected<std::string> FindPids(const std::string &kw) override {
        if (kw != HVAC->Cmd || passes.empty()) return std::string();
        const char p = passes.front();
        passes.pop_front();
        return p == 'r' ? std::string("4242") : std::string();
    }
    std::deque<char> passes;
};

// Runs the keeper against real scripts and a real record file, with the answers to "is it running"
// scripted. The tests share an order: Switched() puts the record on disk, a softwareManage is
// built and given its application, Recover() is called, and then Passes() drives it. Results are
// read from outside, through the publisher, runs.log and the saved record.
class KeeperProbation : public ::testing::Test {
protected:
    static constexpr const char *kHealth = "ostrellaiot/edge/AA:BB:CC:DD:EE:01/upgrade/health";

    void SetUp() override {
        fs::create_directories(Work() + "/download");
        fs::create_directories(App());
        // The log lies beside the application: a rollback replaces its directory.
        testing::WriteFile(App() + "/start.sh", "#!/bin/sh\necho start >> ../runs.log\n", 0755);
        testing::WriteFile(App() + "/stop.sh", "#!/bin/sh\necho stop >> ../runs.log\n", 0755);
        testing::WriteFile(Work() + "/baseconfig.json", kConfigBefore);
        // The current directory belongs to the whole process, so it is saved here and put back in
        // TearDown, before the temporary directory is removed and before another test relies on
        // it.
        savedCwd = fs::current_path();
        fs::current_path(Work());
        SoftwareType.Set("hvac");
    }
    void TearDown() override { fs::current_path(savedCwd); }

    std::string Work() const { return root.Path() + "/vantor"; }
    std::string App() const { return root.Path() + "/hvac"; }
    std::vector<std::string> Runs() const { return testing::ReadLines(root.Path() + "/runs.log"); }
    // The saved record holds a verdict, sent.
    bool Settled(UpgradeState state) const {
        // The result has two layers: reading can fail, and a successful read can find no record.
        // Both count as not settled, and so does a verdict that was reached but not yet sent.
        auto r = ReadUpgradeRecord(UpgradeRecordPath(Work()));
        return r && *r && (*r)->state == state && (*r)->published;
    }

    // An hvac upgrade from `previous` just switched: a snapshot of the old
    // application (unless `snapshot` is false), the new one in place.
    void Switched(const std::string &previous, bool snapshot, std::int64_t seconds = 30) {
        if (snapshot) {
            ASSERT_TRUE(TakeSnapshot(shell, Work(), SnapshotDir(Work()), 10s));
        }
        testing::WriteFile(App() + "/version", "new");
        testing::WriteFile(Work() + "/baseconfig.json", R"({"softwareType":"hvac"})");
        UpgradeRecord r;
        r.messageId = "m1";
        r.softwareType = "hvac";
        r.previousSoftwareType = previous;
        r.probationSeconds = seconds;
        r.snapshot = snapshot;
        r.state = UpgradeState::Probation;
        ASSERT_TRUE(WriteUpgradeRecord(UpgradeRecordPath(Work()), r));
    }
    // Runs the keeper over `passes` ('r' running, '-' missing), one pass each.
    void Passes(softwareManage &m, const std::string &passes) {
        // The whole script is queued before the first pass runs. A pass that makes no lookup
        // leaves its character in the queue for the next one.
        for (char p : passes) shell.passes.push_back(p);
        for (size_t i = 0; i < passes.size(); ++i) m.KeeperPass();
    }
    // Builds the payload as exact text, so the order of the fields is checked too. The message is
    // inserted without escaping and must not contain quotes or backslashes.
    std::string Verdict(int code, const std::string &msg, const std::string &type, const std::string &state) {
        return R"({"retCode":)" + std::to_string(code) + R"(,"retMsg":")" + msg +
               R"(","messageId":"m1","timestamp":"1700000000","softwareType":")" + type + R"(","state":")" +
               state + "\"}";
    }

    // Written with spaces after the colons, unlike the configuration Switched() writes, so that a
    // rollback can be checked byte for byte.
    static constexpr const char *kConfigBefore = "{\"softwareType\": \"vantor\", \"domain\": \"http://x\"}\n";
    testing::LogCapture sink;
    testing::TempDir root{"vantor-keeper-probation"};
    PassShell shell;
    RecordingPublisher publisher;
    std::vector<std::string> typesSet;
    // Time, MAC address and IP are fixed, so topics and payloads can be compared whole; kHealth
    // contains this same MAC address. The publisher and the shell are declared above it and
    // therefore outlive it.
    CommandContext ctx{
        .publisher = publisher,
        .shell = shell,
        .timestamp = [] { return std::string("1700000000"); },
        .installDir = [this] { return Work(); },
        .macAddress = [] { return std::string("AA:BB:CC:DD:EE:01"); },
        .ip = [] { return std::string("192.0.2.10"); },
        .setSoftwareType = [this](const std::string &t) { typesSet.push_back(t); },
    };
    fs::path savedCwd;
};

TEST_F(KeeperProbation, AnApplicationThatStaysUpIsHealthyAndItsSnapshotGoes) {
    Switched("hvac", true);
    softwareManage m(ctx);
    m.SoftwareInfo.Set(HVAC);
    m.Recover();
    // The first pass starts the application, and the next three find it up for 0, 10 and 20 s. The
    // single pass after that reaches the 30 s of the window and brings the verdict.
    Passes(m, "-rrr");
    EXPECT_TRUE(publisher.Sent().empty()) << "seen up for 20 s of 30";
    Passes(m, "r");
    EXPECT_EQ(
        publisher.Sent(),
        (std::vector<std::pair<std::string, std::string>>{{kHealth, Verdict(0, "", "hvac", "healthy")}}));
    EXPECT_EQ(Runs(), std::vector<std::string>{"start"});
    EXPECT_FALSE(testing::Exists(SnapshotDir(Work())));
    EXPECT_TRUE(Settled(UpgradeState::Healthy));
    EXPECT_EQ(m.Record()->state, UpgradeState::Healthy);
    EXPECT_EQ(testing::ReadFile(App() + "/version"), "new");
    Passes(m, "rr");
    EXPECT_EQ(publisher.Sent().size(), 1u) << "one verdict per upgrade";
}

// Two missing passes each start the application; the third is the verdict and rolls back within
// that same pass. What differs between the cases is what is selected afterwards: with hvac before,
// the fourth pass starts the restored application, while with vantor before nothing is selected
// and nothing is started.
TEST_F(KeeperProbation, ACrashingApplicationIsRolledBackToWhatRanBefore) {
    struct Case {
        const char *name;
        std::string previous;
        const Info *selectedAfter;
        std::vector<std::string> runs;  // start.sh and stop.sh, in order
    };
    for (const auto &c : std::vector<Case>{
             {"from the application", "hvac", HVAC, {"start", "start", "stop", "start"}},
             {"from the supervisor alone", "vantor", nullptr, {"start", "start", "stop"}},
         }) {
        // Both cases share one directory tree, so the log, the marker file, the configuration and
        // the recorded calls are reset first. Otherwise the second case would be judged on
        // leftovers of the first.
        fs::remove(root.Path() + "/runs.log");
        fs::remove(App() + "/version");
        testing::WriteFile(Work() + "/baseconfig.json", kConfigBefore);
        typesSet.clear();
        publisher.sent.clear();
        Switched(c.previous, true, 120);
        softwareManage m(ctx);
        m.SoftwareInfo.Set(HVAC);
        m.Recover();
        Passes(m, "---");
        Passes(m, "-");  // the keeper goes on with what is selected now
        // A rollback reports the software type that is in place again, c.previous, and not the one
        // that failed. The up time is 0 s because no pass ever found the application running.
        EXPECT_EQ(publisher.Sent(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {kHealth, Verdict(-10,
                                        "the application stopped again after 2 starts, up 0 s of its "
                                        "probation of 120 s",
                                        c.previous, "rolled-back")}}))
            << c.name;
        EXPECT_EQ(Runs(), c.runs) << c.name;
        EXPECT_FALSE(testing::Exists(App() + "/version")) << c.name << ": the old application is back";
        EXPECT_EQ(testing::ReadFile(RejectedDir(Work()) + "/version"), "new")
            << c.name << ": the failed one is kept for a look";
        EXPECT_EQ(testing::ReadFile(Work() + "/baseconfig.json"), kConfigBefore) << c.name;
        EXPECT_EQ(typesSet, std::vector<std::string>{c.previous}) << c.name;
        EXPECT_EQ(m.SoftwareInfo.Get(), c.selectedAfter) << c.name;
        EXPECT_FALSE(testing::Exists(SnapshotDir(Work()))) << c.name;
        EXPECT_TRUE(Settled(UpgradeState::RolledBack)) << c.name;
        EXPECT_EQ(
            sink->Count("level=error msg=\"probation of upgrade m1 failured, exception->the application "
                        "stopped again after 2 starts"),
            1)
            << c.name;
        // The count above expects exactly one line, so the next case needs an empty log.
        sink->Clear();
    }
}

TEST_F(KeeperProbation, ACrashAtTheFirstStartIsForgiven) {
    Switched("hvac", true);
    softwareManage m(ctx);
    m.SoftwareInfo.Set(HVAC);
    m.Recover();
    // Two starts, then up for 0, 10, 20 and 30 s: healthy on the last pass. A second start uses up
    // the allowance but does not count against the verdict.
    Passes(m, "--rrrr");
    EXPECT_EQ(
        publisher.Sent(),
        (std::vector<std::pair<std::string, std::string>>{{kHealth, Verdict(0, "", "hvac", "healthy")}}));
    EXPECT_EQ(Runs(), (std::vector<std::string>{"start", "start"}));
}

TEST_F(KeeperProbation, WithoutASnapshotNothingIsRolledBackAndTheKeeperGoesOn) {
    Switched("vantor", false);
    softwareManage m(ctx);
    m.SoftwareInfo.Set(HVAC);
    m.Recover();
    // The third pass gives the verdict. As nothing can be restored, the new application stays
    // selected, and the fourth pass starts it once more, which makes the third start in the log.
    // The verdict names hvac, since that is still what is installed.
    Passes(m, "----");
    EXPECT_EQ(
        publisher.Sent(),
        (std::vector<std::pair<std::string, std::string>>{
            {kHealth, Verdict(-11,
                              "the application stopped again after 2 starts, up 0 s of its probation of "
                              "30 s; no snapshot to roll back to",
                              "hvac", "rollback-failed")}}));
    EXPECT_EQ(Runs(), (std::vector<std::string>{"start", "start", "start"})) << "no stop, and started again";
    EXPECT_EQ(m.SoftwareInfo.Get(), HVAC);
    EXPECT_TRUE(typesSet.empty());
    EXPECT_EQ(testing::ReadFile(App() + "/version"), "new");
}

TEST_F(KeeperProbation, AVerdictThatCannotBeSentIsKeptUntilItIs) {
    Switched("hvac", true);
    publisher.failing = true;
    {
        // The scope ends the first manager's life, which stands for a daemon restart: what the
        // second one knows about this upgrade can only come from the record file.
        softwareManage m(ctx);
        m.SoftwareInfo.Set(HVAC);
        m.Recover();
        Passes(m, "-rrrr");
        ASSERT_TRUE(m.Record());
        EXPECT_EQ(m.Record()->state, UpgradeState::Healthy);
    }
    auto kept = ReadUpgradeRecord(UpgradeRecordPath(Work()));
    ASSERT_TRUE(kept && *kept) << "across a restart too";
    EXPECT_EQ((*kept)->state, UpgradeState::Healthy);
    EXPECT_FALSE((*kept)->published);

    softwareManage again(ctx);
    again.SoftwareInfo.Set(HVAC);
    again.Recover();
    // This pass tries to send again and fails again, which must not drop the verdict. The next
    // one, with the publisher working, delivers it without watching a new window.
    Passes(again, "r");
    EXPECT_TRUE(publisher.Sent().empty());
    publisher.failing = false;
    Passes(again, "r");
    EXPECT_EQ(
        publisher.Sent(),
        (std::vector<std::pair<std::string, std::string>>{{kHealth, Verdict(0, "", "hvac", "healthy")}}));
    EXPECT_TRUE(Settled(UpgradeState::Healthy));
}

// The daemon stops (or the device reboots) half-way: the window goes on where
// it was, and the application's start after the reboot is no crash.
TEST_F(KeeperProbation, ARestartFinishesTheWindowAfterIt) {
    Switched("hvac", true, 40);
    {
        softwareManage m(ctx);
        m.SoftwareInfo.Set(HVAC);
        m.Recover();
        // Two starts, then up for 0 and 10 s, which are the values checked in the saved record
        // below. Progress therefore has to be on disk before any verdict exists.
        Passes(m, "--rr");
    }
    auto mid = ReadUpgradeRecord(UpgradeRecordPath(Work()));
    ASSERT_TRUE(mid && *mid);
    EXPECT_EQ((*mid)->watchedSeconds, 10);
    EXPECT_EQ((*mid)->starts, 2);

    // Down with the device: its start after the reboot is no crash, and the up
    // time so far counts.
    softwareManage after(ctx);
    after.SoftwareInfo.Set(HVAC);
    after.Recover();
    // With two starts already recorded, a missing pass would normally mean unhealthy; after
    // Recover() it is simply a start. The next three passes stand at 10, 20 and 30 s, as the first
    // one after a start adds nothing, and the last pass reaches 40.
    Passes(after, "-rrr");
    EXPECT_TRUE(publisher.Sent().empty());
    Passes(after, "r");
    EXPECT_EQ(
        publisher.Sent(),
        (std::vector<std::pair<std::string, std::string>>{{kHealth, Verdict(0, "", "hvac", "healthy")}}));
    EXPECT_EQ(Runs(), (std::vector<std::string>{"start", "start", "start"}));
}

// For the daemon's own release no application is looked up or started: getting the healthy verdict
// out to the platform is itself the proof. Until that succeeds, the record stays in Probation and
// the previous package is kept.
TEST_F(KeeperProbation, TheDaemonsOwnReleaseIsHealthyOnceItReachesThePlatform) {
    UpgradeRecord r;
    r.messageId = "m1";
    r.softwareType = "vantor";
    r.previousSoftwareType = "vantor";
    r.state = UpgradeState::Probation;
    ASSERT_TRUE(WriteUpgradeRecord(UpgradeRecordPath(Work()), r));
    fs::create_directories(Work() + "/rollback");
    testing::WriteFile(Work() + "/rollback/vantor.deb", "previous package");
    publisher.failing = true;  // not connected yet
    softwareManage m(ctx);
    m.Recover();
    Passes(m, "");
    m.KeeperPass();
    EXPECT_EQ((*ReadUpgradeRecord(UpgradeRecordPath(Work())))->state, UpgradeState::Probation)
        << "the watchdog's to judge while it is not connected";
    EXPECT_TRUE(testing::Exists(Work() + "/rollback/vantor.deb"));
    publisher.failing = false;
    m.KeeperPass();
    EXPECT_EQ(
        publisher.Sent(),
        (std::vector<std::pair<std::string, std::string>>{{kHealth, Verdict(0, "", "vantor", "healthy")}}));
    EXPECT_TRUE(Settled(UpgradeState::Healthy));
    EXPECT_FALSE(testing::Exists(Work() + "/rollback"));

    // A kept package stays while the daemon's release is not judged (the
    // watchdog's way back from a power cut inside dpkg), and goes at the next
    // start once it was judged healthy.
    for (auto state : {UpgradeState::Ready, UpgradeState::RollingBack, UpgradeState::Healthy}) {
        fs::create_directories(Work() + "/rollback");
        UpgradeRecord s = r;
        s.state = state;
        // Marked as sent, so these rounds add nothing to the publisher and the count of two
        // messages further down still holds.
        s.published = true;
        ASSERT_TRUE(WriteUpgradeRecord(UpgradeRecordPath(Work()), s));
        softwareManage next(ctx);
        // Only Recover() runs here, without a keeper pass, so removing the package directory has
        // to happen at start-up. The state in the record must not change in any of the three
        // cases.
        next.Recover();
        EXPECT_EQ(testing::Exists(Work() + "/rollback"), state != UpgradeState::Healthy) << StateName(state);
        EXPECT_EQ((*ReadUpgradeRecord(UpgradeRecordPath(Work())))->state, state) << "left as it was";
    }

    // After the watchdog rolled the daemon back, the old one says so.
    r.state = UpgradeState::RolledBack;
    r.retMsg = "vantor.service failed to start";
    ASSERT_TRUE(WriteUpgradeRecord(UpgradeRecordPath(Work()), r));
    softwareManage old(ctx);
    old.Recover();
    old.KeeperPass();
    // An ASSERT, because the next check reads the second element and must not run if it is
    // missing.
    ASSERT_EQ(publisher.Sent().size(), 2u);
    EXPECT_EQ(publisher.Sent()[1].second,
              Verdict(-10, "vantor.service failed to start", "vantor", "rolled-back"));
    EXPECT_TRUE(Settled(UpgradeState::RolledBack));
}

}  // namespace
}  // namespace vantor
