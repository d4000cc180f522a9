// test-links: vantor_software
// The upgrade's states and its saved record: the transition table walked along
// the paths an upgrade takes, and upgrade.json as the package's watchdog and a
// restarted daemon read it (its exact text, a round trip, the probation.json
// of earlier releases taken over once, files that do not hold a record).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/software/upgrade/record.hpp"
#include "server/software/upgrade/run.hpp"
#include "server/software/upgrade/states.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

using S = UpgradeState;
using E = UpgradeEvent;

TEST(UpgradeStates, EveryTransitionLeadsWhereTheUpgradeMeans) {
    struct Case {
        S from;
        E event;
        S to;
        std::string progress;  // "stage detail" sent on the way; "" for none
    };
    const std::vector<Case> cases = {
        {S::Accepted, E::Done, S::Downloading, "download 0"},
        {S::Accepted, E::Failed, S::Failed, ""},
        {S::Accepted, E::Exhausted, S::Failed, ""},
        {S::Downloading, E::Fetched, S::Downloading, "download 100"},
        {S::Downloading, E::Done, S::Unpacked, "unzip success"},
        {S::Downloading, E::Failed, S::Failed, ""},
        {S::Downloading, E::Exhausted, S::Failed, ""},
        {S::Unpacked, E::Done, S::Snapshot, ""},
        {S::Unpacked, E::Skip, S::Ready, ""},
        {S::Unpacked, E::Exhausted, S::Failed, ""},
        {S::Snapshot, E::Done, S::Ready, ""},
        {S::Snapshot, E::Skip, S::Ready, ""},
        {S::Snapshot, E::Exhausted, S::Failed, ""},
        {S::Ready, E::Done, S::Switched, "reset success"},
        {S::Ready, E::Failed, S::Failed, ""},
        {S::Ready, E::Interrupted, S::RollingBack, ""},
        {S::Ready, E::Exhausted, S::RollingBack, ""},
        {S::Switched, E::Done, S::Probation, ""},
        {S::Switched, E::Skip, S::Healthy, ""},
        {S::Switched, E::Exhausted, S::RollingBack, ""},
        {S::Probation, E::Healthy, S::Healthy, ""},
        {S::Probation, E::Unhealthy, S::RollingBack, ""},
        {S::Probation, E::Exhausted, S::RollingBack, ""},
        {S::RollingBack, E::Done, S::RolledBack, ""},
        {S::RollingBack, E::Failed, S::RollbackFailed, ""},
        {S::RollingBack, E::Exhausted, S::RollbackFailed, ""},
    };
    const std::vector<S> states = {S::Accepted, S::Downloading, S::Unpacked,       S::Snapshot,
                                   S::Ready,    S::Switched,    S::Probation,      S::RollingBack,
                                   S::Healthy,  S::RolledBack,  S::RollbackFailed, S::Failed};
    const std::vector<E> events = {E::Done,    E::Fetched,   E::Skip,        E::Failed,   E::Wait,
                                   E::Healthy, E::Unhealthy, E::Interrupted, E::Exhausted};
    // Every pair: the rows above and nothing else (a verdict has no way out,
    // Wait never moves).
    for (S from : states) {
        for (E event : events) {
            const UpgradeTransition *row = FindTransition(from, event);
            const Case *want = nullptr;
            for (const auto &c : cases) {
                if (c.from == from && c.event == event) want = &c;
            }
            SCOPED_TRACE(std::string(StateName(from)) + " on " + EventName(event));
            ASSERT_EQ(row != nullptr, want != nullptr);
            if (row == nullptr) continue;
            EXPECT_EQ(StateName(row->to), std::string(StateName(want->to)));
            EXPECT_EQ(row->stage != nullptr ? std::string(row->stage) + " " + row->detail : "",
                      want->progress);
        }
    }
}

TEST(UpgradeStates, NoFailureBeforeTheSwitchEndsInARollbackAndEveryStateCanEnd) {
    for (S from : {S::Accepted, S::Downloading, S::Unpacked, S::Snapshot}) {
        for (E event : {E::Failed, E::Exhausted}) {
            const UpgradeTransition *row = FindTransition(from, event);
            if (row != nullptr) {
                EXPECT_EQ(row->to, S::Failed) << StateName(from);
            }
        }
    }
    // Entered too often, every unfinished state reaches a verdict in at most two steps.
    for (S from : {S::Accepted, S::Downloading, S::Unpacked, S::Snapshot, S::Ready, S::Switched, S::Probation,
                   S::RollingBack}) {
        S s = from;
        for (int i = 0; i < 2 && !IsVerdict(s); ++i) {
            const UpgradeTransition *row = FindTransition(s, E::Exhausted);
            ASSERT_NE(row, nullptr) << StateName(s);
            s = row->to;
        }
        EXPECT_TRUE(IsVerdict(s)) << StateName(from);
        EXPECT_NE(s, S::Healthy) << StateName(from) << ": given up is never healthy";
    }
}

TEST(UpgradeStates, NamesAreTheRecordsAndReadBack) {
    const std::vector<std::pair<S, const char *>> names = {{S::Accepted, "accepted"},
                                                           {S::Downloading, "downloading"},
                                                           {S::Unpacked, "unpacked"},
                                                           {S::Snapshot, "snapshot"},
                                                           {S::Ready, "ready"},
                                                           {S::Switched, "switched"},
                                                           {S::Probation, "probation"},
                                                           {S::RollingBack, "rolling-back"},
                                                           {S::Healthy, "healthy"},
                                                           {S::RolledBack, "rolled-back"},
                                                           {S::RollbackFailed, "rollback-failed"},
                                                           {S::Failed, "failed"}};
    for (const auto &[state, name] : names) {
        EXPECT_STREQ(StateName(state), name);
        EXPECT_EQ(StateFromName(name), state);
    }
    EXPECT_FALSE(StateFromName("Probation"));
    EXPECT_FALSE(StateFromName(""));
}

TEST(UpgradeStates, WhatAStartFindsDecidesWhoActs) {
    struct Case {
        std::string type;
        S state;
        bool published;
        RecoveryAction action;
    };
    for (const auto &c : std::vector<Case>{
             {"hvac", S::Accepted, false, RecoveryAction::Resume},
             {"hvac", S::Downloading, false, RecoveryAction::Resume},
             {"vantor", S::Snapshot, false, RecoveryAction::Resume},
             {"hvac", S::Ready, false, RecoveryAction::Interrupted},
             {"hvac", S::Switched, false, RecoveryAction::FinishSwitch},
             {"hvac", S::Probation, false, RecoveryAction::Watch},
             {"hvac", S::RollingBack, false, RecoveryAction::FinishRollback},
             // The daemon's own: dpkg may have been cut short; the package's watchdog puts it right.
             {"vantor", S::Ready, false, RecoveryAction::Unsettled},
             {"vantor", S::RollingBack, false, RecoveryAction::Unsettled},
             {"vantor", S::Switched, false, RecoveryAction::ReleaseJudged},
             {"vantor", S::Probation, false, RecoveryAction::ReleaseJudged},
             {"vantor", S::RolledBack, false, RecoveryAction::Publish},
             {"hvac", S::Healthy, true, RecoveryAction::None},
         }) {
        UpgradeRecord r;
        r.softwareType = c.type;
        r.state = c.state;
        r.published = c.published;
        EXPECT_EQ(RecoveryFor(r), c.action) << c.type << " " << StateName(c.state);
    }
}

class RecordFile : public ::testing::Test {
protected:
    testing::LogCapture sink;
    testing::TempDir dir{"vantor-record"};
    std::string File() const { return UpgradeRecordPath(dir.Path()); }
    std::string Legacy() const { return LegacyProbationPath(dir.Path()); }
};

// The package's watchdog reads and rewrites this file with sed: its form is a contract.
TEST_F(RecordFile, IsOneCompactObjectWithItsKeysInOrderAndReadsBack) {
    UpgradeRecord r;
    r.state = S::Ready;
    r.entered = 2;
    r.messageId = "m\"1";
    r.softwareType = "vantor";
    r.previousSoftwareType = "hvac";
    r.url = "https://x/v.zip";
    r.sha256 = std::string(64, 'a');
    r.size = 1234;
    r.manifest = Manifest{.sha256 = std::string(64, 'a'),
                          .softwareType = "vantor",
                          .version = "2.1",
                          .notAfter = std::nullopt,
                          .devices = std::nullopt,
                          .allowDowngrade = false,
                          .size = 1234};
    r.received = 1767225600;
    r.probationSeconds = 90;
    r.snapshot = false;
    ASSERT_TRUE(WriteUpgradeRecord(File(), r));
    EXPECT_EQ(
        testing::ReadFile(File()),
        R"({"entered":2,"format":1,"manifest":{"sha256":")" + std::string(64, 'a') +
            R"(","size":1234,"softwareType":"vantor","version":"2.1"},"messageId":"m\"1",)"
            R"("previousSoftwareType":"hvac","probationSeconds":90,"published":false,"received":1767225600,)"
            R"("retMsg":"","sha256":")" +
            std::string(64, 'a') +
            R"(","size":1234,"snapshot":false,"softwareType":"vantor","starts":0,"state":"ready",)"
            R"("url":"https://x/v.zip","watchedSeconds":0})");
    auto back = ReadUpgradeRecord(File());
    ASSERT_TRUE(back && *back) << (back ? "" : back.error().message);
    EXPECT_EQ(UpgradeRecordText(**back), UpgradeRecordText(r));
    EXPECT_EQ((*back)->manifest->version, "2.1");

    // Without a size and a manifest the keys are absent.
    r.size.reset();
    r.manifest.reset();
    ASSERT_TRUE(WriteUpgradeRecord(File(), r));
    const std::string text = testing::ReadFile(File());
    EXPECT_EQ(text.find("\"size\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"manifest\""), std::string::npos) << text;
    back = ReadUpgradeRecord(File());
    ASSERT_TRUE(back && *back);
    EXPECT_FALSE((*back)->size);
    EXPECT_FALSE((*back)->manifest);
}

TEST_F(RecordFile, AProbationOfAnEarlierReleaseIsTakenOverOnce) {
    testing::WriteFile(Legacy(),
                       R"({"messageId":"m1","previousSoftwareType":"vantor","probationSeconds":120,)"
                       R"("retMsg":"","snapshot":true,"softwareType":"hvac","starts":1,)"
                       R"("state":"probation","watchedSeconds":20})");
    auto r = LoadUpgradeRecord(dir.Path());
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
    EXPECT_EQ((*r)->state, S::Probation);
    EXPECT_EQ((*r)->messageId, "m1");
    EXPECT_EQ((*r)->watchedSeconds, 20);
    EXPECT_TRUE((*r)->snapshot);
    EXPECT_FALSE(testing::Exists(Legacy())) << "read once";
    auto saved = ReadUpgradeRecord(File());
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(UpgradeRecordText(**saved), UpgradeRecordText(**r));

    // A verdict the watchdog wrote there is taken over as it is, still to send.
    std::filesystem::remove(File());
    testing::WriteFile(Legacy(),
                       R"({"messageId":"m2","previousSoftwareType":"vantor","probationSeconds":120,)"
                       R"("retMsg":"vantor.service failed","snapshot":false,"softwareType":"vantor",)"
                       R"("starts":0,"state":"rolled-back","watchedSeconds":0})");
    r = LoadUpgradeRecord(dir.Path());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->state, S::RolledBack);
    EXPECT_FALSE((*r)->published);
    EXPECT_EQ((*r)->retMsg, "vantor.service failed");

    // upgrade.json wins over a probation.json beside it; nothing at all is none.
    testing::WriteFile(Legacy(), "{}");
    r = LoadUpgradeRecord(dir.Path());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->messageId, "m2");
    std::filesystem::remove(File());
    std::filesystem::remove(Legacy());
    r = LoadUpgradeRecord(dir.Path());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

// The records the package's watchdog is tested on (tests/watchdog), before and
// after it acted: the daemon reads every whole one, and what it would write
// back holds the same (to the byte where the watchdog wrote no escapes of its
// own), so neither side drifts from the other. A record cut short is no record.
TEST_F(RecordFile, TheWatchdogsRecordsReadTheSameInTheDaemon) {
    const std::filesystem::path fixtures =
        std::filesystem::path(testing::SupportDir()) / "../fixtures/upgrade-record";
    int read = 0;
    for (const auto &dirName : {fixtures, fixtures / "after"}) {
        for (const auto &entry : std::filesystem::directory_iterator(dirName)) {
            if (entry.path().extension() != ".json") continue;
            const std::string name = entry.path().filename().string();
            const std::string text = testing::ReadFile(entry.path().string());
            std::filesystem::remove(File());
            std::filesystem::remove(Legacy());
            if (name == "cut.json") {
                testing::WriteFile(File(), text);
                EXPECT_FALSE(ReadUpgradeRecord(File())) << name;
            } else if (name.rfind("legacy", 0) == 0) {
                // The earlier release's probation.json, as the watchdog leaves it for that release.
                testing::WriteFile(Legacy(), text);
                auto r = LoadUpgradeRecord(dir.Path());
                ASSERT_TRUE(r && *r) << name << ": " << (r ? "none" : r.error().message);
                EXPECT_FALSE((*r)->published) << name;
            } else {
                testing::WriteFile(File(), text);
                auto r = ReadUpgradeRecord(File());
                ASSERT_TRUE(r && *r) << name << ": " << (r ? "none" : r.error().message);
                const std::string back = UpgradeRecordText(**r);
                if (text.find("\\u") == std::string::npos) {
                    EXPECT_EQ(back, text) << name;
                }
                EXPECT_EQ(nlohmann::json::parse(back), nlohmann::json::parse(text)) << name;
            }
            ++read;
        }
    }
    EXPECT_GT(read, 0) << "no records under " << fixtures;
}

TEST_F(RecordFile, AFileThatDoesNotHoldARecordIsAnError) {
    UpgradeRecord good;
    const std::string text = UpgradeRecordText(good);
    auto with = [&](const std::string &from, const std::string &to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    for (const std::string &bad :
         {std::string("{"), std::string("[]"), std::string("{}"), with(R"("format":1)", R"("format":2)"),
          with(R"("state":"accepted")", R"("state":"done")"), with(R"("entered":1,)", ""),
          with(R"("starts":0)", R"("starts":-1)"), with(R"("published":false)", R"("published":"no")")}) {
        testing::WriteFile(File(), bad);
        EXPECT_FALSE(ReadUpgradeRecord(File())) << bad;
        EXPECT_FALSE(LoadUpgradeRecord(dir.Path())) << bad;
    }
    std::filesystem::remove(File());
    testing::WriteFile(Legacy(), R"({"messageId":"m","state":"probation"})");
    EXPECT_FALSE(LoadUpgradeRecord(dir.Path()));
    EXPECT_TRUE(testing::Exists(Legacy())) << "left for a look";
}

}  // namespace
}  // namespace vantor
