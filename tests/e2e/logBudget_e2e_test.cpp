// test-links: vantor_test_support nlohmann_json::nlohmann_json
// A flood of large commands whose every byte the log must escape, against the
// real binary: what each command costs the log is bounded, and the log
// directory keeps to its budget on a file system of its own.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

// Bytes of every log file (the link and anything else in logs/ left out).
long long LogBytes(const std::string &logDir) {
    long long sum = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(logDir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("vantor.log.", 0) == 0 && !e.is_symlink()) sum += FileSize(e.path().string());
    }
    return sum;
}

class LogBudget : public PlatformDaemonFixture {
protected:
    std::string LogDir() const { return install.WorkDir() + "/logs"; }

    // Sends `n` info commands of about 60 kB whose messageId is DEL characters
    // (each escaped in the log into four bytes), `batch` at a time, waiting for
    // the replies of each batch before the next: paced, so none is refused busy.
    void Flood(int n, int batch = 10) {
        BrokerSubscriber replies(*broker, Topic("/software/reply"));
        ASSERT_TRUE(replies.WaitReady());
        TempDir dir("vantor-logflood");
        const std::string port = std::to_string(broker->Port());
        const std::string del(60000, '\x7f');
        for (int sent = 0; sent < n; sent += batch) {
            const std::string file = dir / "lines";
            {
                std::ofstream lines(file);
                for (int i = sent; i < std::min(n, sent + batch); ++i) {
                    lines << R"({"messageId":")" << del << i << "\"}\n";
                }
            }
            auto pub = Shell("mosquitto_pub -h 127.0.0.1 -p " + port + " -t '" + Topic("/software") +
                             "' -l < " + file);
            ASSERT_EQ(pub.status, 0) << pub.output;
            ASSERT_TRUE(replies.WaitForMessages(static_cast<size_t>(std::min(n, sent + batch)), 30s))
                << replies.Messages().size() << " replies\n"
                << LogTail(5).substr(0, 4000);
        }
        for (const auto &m : replies.Messages()) {
            json r = json::parse(m.payload, nullptr, false);
            ASSERT_TRUE(r.is_object());
            EXPECT_EQ(r["retCode"], 0) << r["retMsg"];
        }
    }
};

TEST_F(LogBudget, EachLargeEscapedCommandCostsTheLogAFewKilobytes) {
    ASSERT_TRUE(StartConnected("vantor"));
    std::this_thread::sleep_for(1s);  // the start-up lines written
    const long long before = LogBytes(LogDir());
    constexpr int kCommands = 40;
    Flood(kCommands);
    const long long perCommand = (LogBytes(LogDir()) - before) / kCommands;
    std::cout << "log bytes per 60 kB command of DEL characters: " << perCommand << "\n";
    // The received line and the reply's line, each cut to 1 KiB of text and its
    // whole length, plus the lines of the command's work.
    EXPECT_LT(perCommand, 4096);
    EXPECT_EQ(CountLog("… (6001"), kCommands) << "the received commands";
    EXPECT_TRUE(daemon.Running());
}

// The log directory on a small file system of its own, with a budget below it:
// yesterday's file goes first, then today's stops growing, with one line a
// minute saying how much was dropped; the disk never fills and every command
// is still answered.
class LogBudgetOnTmpfs : public LogBudget {
protected:
    void SetUp() override {
        LogBudget::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(LogDir());
        ASSERT_EQ(::mount("tmpfs", LogDir().c_str(), "tmpfs", 0, "size=1m"), 0)
            << "mount: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        LogBudget::TearDown();
        if (mounted) ::umount2(LogDir().c_str(), MNT_DETACH);
    }
    bool mounted = false;
};

TEST_F(LogBudgetOnTmpfs, OldestFileGoesFirstThenLinesAreDroppedAndCounted) {
    constexpr long long kBudget = 200 * 1024;
    // Yesterday's file, written yesterday: within the ten days, so only the
    // budget can remove it.
    const std::string old = LogDir() + "/vantor.log.200001010000";
    WriteFile(old, std::string(100 * 1024, 'o') + "\n");
    const std::time_t yesterday = std::time(nullptr) - 86400;
    struct utimbuf times {
        yesterday, yesterday
    };
    ASSERT_EQ(::utime(old.c_str(), &times), 0);

    ASSERT_TRUE(StartConnected("vantor", R"(,"logMaxBytes":)" + std::to_string(kBudget)));
    Flood(150);
    EXPECT_FALSE(Exists(old)) << "the oldest file goes first";
    EXPECT_LE(LogBytes(LogDir()), kBudget);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(LogDir().c_str(), &vfs), 0);
    EXPECT_GT(vfs.f_bavail * vfs.f_frsize, 512u * 1024) << "the file system keeps its room";
    EXPECT_EQ(CountLog("msg=\"log budget of 204800 bytes reached: "), 1) << "once in the first minute";
    EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace vantor
