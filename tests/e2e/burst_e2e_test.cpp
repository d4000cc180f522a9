// test-links: vantor_test_support nlohmann_json::nlohmann_json
// Bursts of commands against the real binary: every command answered exactly
// once, and threads and memory back near their idle level afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

// A field of /proc/<pid>/<file> in kB (or a count), summed over every line
// that starts with one of `keys`; -1 when the file cannot be read.
long ProcField(pid_t pid, const std::string &file, std::initializer_list<const char *> keys) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    if (!in) return -1;
    long sum = 0;
    std::string line;
    while (std::getline(in, line)) {
        for (const char *k : keys) {
            if (line.rfind(k, 0) == 0) {
                std::istringstream fields(line.substr(std::string(k).size()));
                long v = 0;
                fields >> v;
                sum += v;
            }
        }
    }
    return sum;
}

// Under the address sanitizer the daemon's allocator keeps what is freed in
// quarantine and never gives it back, and under an emulator the figures are the
// emulator's (its translation cache grows with the code the burst runs), so
// memory figures mean nothing there; the normal build checks them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedMemory = true;
#else
constexpr bool kSanitizedMemory = false;
#endif
const bool kMemoryMeasured = !kSanitizedMemory && !TargetRunsUnderEmulator();

long PrivateKb(pid_t pid) {
    return ProcField(pid, "smaps_rollup", {"Private_Clean:", "Private_Dirty:"});
}
long Threads(pid_t pid) {
    return ProcField(pid, "status", {"Threads:"});
}

// The mappings holding more than 256 kB of private memory, for failure messages.
std::string BigMappings(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, mapping, out;
    long priv = 0;
    auto flush = [&] {
        if (priv > 256) out += std::to_string(priv) + " kB " + mapping + "\n";
        priv = 0;
    };
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            flush();
            mapping = line;
        } else if (line.rfind("Private_", 0) == 0) {
            priv += std::atol(line.substr(line.find(':') + 1).c_str());
        }
    }
    flush();
    return out;
}

class Burst : public PlatformDaemonFixture {
protected:
    // Idle figures once the start-up work (announcement, first clock set) is over.
    void Settle() {
        std::this_thread::sleep_for(3s);
        idleThreads = Threads(daemon.ProgramPid());
        idlePrivate = PrivateKb(daemon.ProgramPid());
        ASSERT_GT(idleThreads, 0);
        ASSERT_GT(idlePrivate, 0);
    }
    // Threads and private memory come back near their idle level.
    void ExpectSettled(long privateSlackKb) {
        const pid_t pid = daemon.ProgramPid();
        bool settled = WaitFor(
            [&] {
                return Threads(pid) <= idleThreads &&
                       (!kMemoryMeasured || PrivateKb(pid) <= idlePrivate + privateSlackKb);
            },
            30s, 200ms);
        EXPECT_TRUE(settled) << "threads " << Threads(pid) << " (idle " << idleThreads << "), private "
                             << PrivateKb(pid) << " kB (idle " << idlePrivate << " kB)\n"
                             << BigMappings(pid);
    }
    long idleThreads{0};
    long idlePrivate{0};
};

TEST_F(Burst, TwoThousandInfoCommandsAreEachAnsweredOnce) {
    ASSERT_TRUE(StartConnected("vantor"));
    Settle();
    BrokerSubscriber replies(*broker, Topic("/software/reply"));
    ASSERT_TRUE(replies.WaitReady());

    constexpr int kCount = 2000;
    TempDir dir("vantor-burst");
    {
        std::ofstream lines(dir / "lines");
        for (int i = 0; i < kCount; ++i) lines << R"({"messageId":"b)" << i << "\"}\n";
    }
    // One connection, one message per line, as fast as the tool can write them.
    auto pub = Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker->Port()) + " -t '" +
                     Topic("/software") + "' -l < " + (dir / "lines"));
    ASSERT_EQ(pub.status, 0) << pub.output;

    ASSERT_TRUE(replies.WaitForMessages(kCount, 60s)) << replies.Messages().size() << " replies\n"
                                                      << LogTail();
    std::this_thread::sleep_for(1s);  // a duplicate would show by now
    std::map<std::string, int> seen;
    for (const auto &m : replies.Messages()) {
        json r = json::parse(m.payload, nullptr, false);
        ASSERT_TRUE(r.is_object()) << m.payload;
        EXPECT_EQ(r["retCode"], 0) << m.payload;
        ++seen[r["messageId"].get<std::string>()];
    }
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(seen["b" + std::to_string(i)], 1) << "b" << i;
    }
    EXPECT_EQ(CountLog("failured, exception->"), 0) << LogTail();
    ExpectSettled(512);
}

TEST_F(Burst, LargePayloadsAreRefusedUnreadWithBoundedMemory) {
    ASSERT_TRUE(StartConnected("vantor"));
    Settle();
    BrokerSubscriber info(*broker, Topic("/software/reply"));
    BrokerSubscriber progress(*broker, Topic("/upgrade/progress"));
    ASSERT_TRUE(info.WaitReady());
    ASSERT_TRUE(progress.WaitReady());
    const long rssBefore = ProcField(daemon.ProgramPid(), "status", {"VmRSS:"});

    TempDir dir("vantor-big");
    {
        std::ofstream big(dir / "big");
        big << R"({"messageId":"big","pad":")" << std::string(4 * 1024 * 1024, 'x') << "\"}";
    }
    std::string cmd;
    for (int i = 0; i < 8; ++i) {
        const char *suffix = i == 7 ? "/upgrade" : "/software";
        cmd += "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker->Port()) + " -t '" + Topic(suffix) +
               "' -f " + (dir / "big") + " & ";
    }
    auto pub = Shell(cmd + "wait");
    ASSERT_EQ(pub.status, 0) << pub.output;

    ASSERT_TRUE(info.WaitForMessages(7, 60s)) << LogTail();
    ASSERT_TRUE(progress.WaitForMessages(1, 30s)) << LogTail();
    for (const auto &m : info.Messages()) {
        json r = json::parse(m.payload);
        EXPECT_EQ(r["retCode"], -1);
        EXPECT_EQ(r["messageId"], "");
        EXPECT_NE(r["retMsg"].get<std::string>().find("payload too large"), std::string::npos) << m.payload;
    }
    json up = json::parse(progress.Messages()[0].payload);
    EXPECT_EQ(up["retCode"], -1);
    EXPECT_EQ(up["stage"], "download");
    EXPECT_EQ(up["detail"], up["retMsg"]);
    // The log holds the start of each payload and its size, not megabytes.
    EXPECT_EQ(CountLog("bytes, not read)"), 8);
    EXPECT_EQ(CountLog(std::string(1024, 'x')), 0);

    // The client library reads each message whole, once; nothing of ours keeps
    // a copy, so the peak stays far below the 32 MiB that was sent.
    const long peak = ProcField(daemon.ProgramPid(), "status", {"VmHWM:"});
    if (kMemoryMeasured) {
        EXPECT_LT(peak - rssBefore, 16 * 1024)
            << "VmHWM " << peak << " kB, RSS before " << rssBefore << " kB";
    }
    // The client library keeps its read buffer at the size of the largest packet
    // it has read (one 4 MiB buffer, for the life of the process); everything
    // else goes back.
    ExpectSettled(512 + 4 * 1024 + 64);
}

// Lines of `n` commands for mosquitto_pub -l, each padded to about 60 kB (under
// the 64 KiB the daemon reads), with messageIds prefix0, prefix1, ...
std::string LargeCommands(const TempDir &dir, const std::string &prefix, int n,
                          const std::string &extra = "") {
    const std::string file = dir / (prefix + "-lines");
    std::ofstream lines(file);
    const std::string pad(60000, 'p');
    for (int i = 0; i < n; ++i) {
        lines << R"({"messageId":")" << prefix << i << '"' << extra << R"(,"pad":")" << pad << "\"}\n";
    }
    return file;
}

// A flood of large info commands is more than the daemon queues: each one is
// answered or refused busy at once, with its messageId, none is left to the MQTT
// library (which would offer it again only at the next keep-alive, holding
// everything behind it), and a reset sent after the flood is answered at once.
// A reset lane kept busy refuses what does not fit, and then runs what it took.
TEST_F(Burst, LargeCommandsBeyondTheQueuesAreRefusedBusyAndNeverHoldTheChannel) {
    TempDir dir("vantor-flood");
    const std::string gate = dir / "gate";
    // The device reset blocks its lane until the test opens the gate (bounded).
    stubs.AddStub("reboot",
                  "i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done");
    ASSERT_TRUE(StartConnected("vantor"));
    Settle();
    BrokerSubscriber info(*broker, Topic("/software/reply"));
    BrokerSubscriber resets(*broker, Topic("/reset/reply"));
    ASSERT_TRUE(info.WaitReady());
    ASSERT_TRUE(resets.WaitReady());
    auto replyTo = [](const BrokerSubscriber &sub, const std::string &id) {
        std::vector<json> out;
        for (const auto &m : sub.Messages()) {
            json r = json::parse(m.payload, nullptr, false);
            if (r.is_object() && r["messageId"] == id) out.push_back(r);
        }
        return out;
    };
    auto isBusy = [](const json &r) {
        const std::string msg = r["retMsg"];
        return r["retCode"] == -12 && msg.rfind("busy: ", 0) == 0 &&
               msg.size() > std::string(" commands waiting").size() &&
               msg.substr(msg.size() - 17) == " commands waiting";
    };

    // 300 x 60 kB info commands, about 18 MB, as fast as one client sends them.
    constexpr int kFlood = 300;
    const std::string port = std::to_string(broker->Port());
    auto pub = Shell("mosquitto_pub -h 127.0.0.1 -p " + port + " -t '" + Topic("/software") + "' -l < " +
                     LargeCommands(dir, "f", kFlood));
    ASSERT_EQ(pub.status, 0) << pub.output;
    // A device without its application finds no process: answered at once.
    ASSERT_TRUE(Send("/reset", R"({"messageId":"after","softwareType":"hvac"})"));
    // Generous: a channel held until the next keep-alive takes 30 s per held message.
    ASSERT_TRUE(WaitFor([&] { return !replyTo(resets, "after").empty(); }, 20s)) << LogTail();
    EXPECT_EQ(replyTo(resets, "after")[0]["retMsg"], "pid not found");

    ASSERT_TRUE(info.WaitForMessages(kFlood, 60s)) << info.Messages().size() << " replies\n" << LogTail();
    std::this_thread::sleep_for(1s);  // a duplicate would show by now
    int busy = 0;
    for (int i = 0; i < kFlood; ++i) {
        const std::string id = "f" + std::to_string(i);
        auto r = replyTo(info, id);
        ASSERT_EQ(r.size(), 1u) << id;
        EXPECT_TRUE(r[0]["retCode"] == 0 || isBusy(r[0])) << r[0].dump();
        busy += r[0]["retCode"] == -12;
    }
    EXPECT_EQ(info.Messages().size(), static_cast<size_t>(kFlood));
    std::cout << busy << " of " << kFlood << " info commands refused busy\n";
    // Taken payloads are logged by their first KiB, refused ones by less.
    EXPECT_EQ(CountLog(std::string(900, 'p')), kFlood - busy);

    // The reset lane: one reset running (held at its reboot), then six large ones.
    // Four fit in its 256 KiB; the last two are refused with their messageIds.
    ASSERT_TRUE(Send("/reset", R"({"messageId":"hold","softwareType":"box"})"));
    ASSERT_TRUE(WaitFor([&] { return !replyTo(resets, "hold").empty(); }, 20s)) << LogTail();
    ASSERT_TRUE(WaitFor([&] { return CountLog("Running Linux cmd:reboot") == 1; }, 10s)) << LogTail();
    pub = Shell("mosquitto_pub -h 127.0.0.1 -p " + port + " -t '" + Topic("/reset") + "' -l < " +
                LargeCommands(dir, "q", 6, R"(,"softwareType":"box")"));
    ASSERT_EQ(pub.status, 0) << pub.output;
    for (const char *id : {"q4", "q5"}) {
        ASSERT_TRUE(WaitFor([&] { return !replyTo(resets, id).empty(); }, 20s)) << id << "\n" << LogTail();
        json r = replyTo(resets, id)[0];
        EXPECT_EQ(r, json::parse(R"({"retCode":-12,"retMsg":"busy: 4 commands waiting","messageId":")" +
                                 std::string(id) + R"(","timestamp":)" + r["timestamp"].dump() + "}"));
    }
    EXPECT_TRUE(replyTo(resets, "q0").empty()) << "a taken reset ran before the one holding the lane ended";
    WriteFile(gate, "");
    for (const char *id : {"q0", "q1", "q2", "q3"}) {
        ASSERT_TRUE(WaitFor([&] { return !replyTo(resets, id).empty(); }, 30s)) << id << "\n" << LogTail();
        EXPECT_EQ(replyTo(resets, id)[0]["retCode"], 0) << id;
    }
    EXPECT_EQ(CountLog("delivery held back"), 0);
    EXPECT_EQ(CountLog("refused without an answer"), 0) << LogTail();
    EXPECT_TRUE(daemon.Running());
    ExpectSettled(512);
}

}  // namespace
}  // namespace vantor
