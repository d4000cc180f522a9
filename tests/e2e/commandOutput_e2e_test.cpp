// test-links: vantor_test_support nlohmann_json::nlohmann_json
// A script that prints without end, end to end with the real binary: the
// upgrade goes through, the daemon keeps only the end of what ready.sh said,
// and its memory does not follow the script's output.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/daemon.hpp"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;
using nlohmann::json;

// Under the address sanitizer freed memory stays in quarantine, and under an
// emulator the figures are the emulator's: memory is checked in normal builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedMemory = true;
#else
constexpr bool kSanitizedMemory = false;
#endif

long StatusKb(pid_t pid, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            long v = -1;
            std::istringstream(line.substr(key.size())) >> v;
            return v;
        }
    }
    return -1;
}

class CommandOutput : public PlatformDaemonFixture {};

TEST_F(CommandOutput, LoudReadyScriptUpgradesWithBoundedMemoryAndTranscript) {
    install.WriteHvacScript("start.sh", "sh -c 'while :; do sleep 1; done' Brevane '" + install.Root() +
                                            "' </dev/null >/dev/null 2>&1 &");
    ASSERT_TRUE(StartConnected("vantor"));
    const pid_t pid = daemon.ProgramPid();
    ASSERT_GT(pid, 0);
    const long rssBefore = StatusKb(pid, "VmRSS:");

    // Hundreds of MB on both streams, then a last line on each.
    const bool emulated = TargetRunsUnderEmulator();
    const long long bytes = emulated ? 32'000'000LL : 300'000'000LL;
    const std::string ready = "#!/bin/sh\nhead -c " + std::to_string(bytes) +
                              " /dev/zero | tr '\\0' x\necho\necho err-line >&2\necho last-line\n";
    ASSERT_TRUE(MakeZipPackage(http.Root() + "/hvac.zip", {{"ready.sh", ready, 0755}}));
    auto msgs = RunUpgrade(
        R"({"messageId":"loud","softwareType":"hvac","software":")" + http.Url("/hvac.zip") + "\"}", 300s);
    ASSERT_FALSE(msgs.empty()) << LogTail();
    EXPECT_EQ(msgs.back()["retCode"], 0) << msgs.back().dump();
    EXPECT_EQ(msgs.back()["stage"], "reset") << msgs.back().dump();

    const std::string transcript = ReadFile(install.WorkDir() + "/download/hvac.ready.log");
    EXPECT_EQ(transcript.size(), 64u * 1024u);
    EXPECT_TRUE(transcript.ends_with("x\nerr-line\nlast-line\n"))
        << transcript.substr(transcript.size() - 40);

    const long peak = StatusKb(pid, "VmHWM:");
    std::cout << "ready.sh printed " << bytes << " bytes: daemon VmRSS before " << rssBefore
              << " kB, VmHWM after " << peak << " kB, growth " << (peak - rssBefore) << " kB\n";
    if (!kSanitizedMemory && !emulated) {
        // What the daemon keeps of a command is a few buffers of 64 KiB.
        EXPECT_LT(peak - rssBefore, 64 * 1024);
    }
    EXPECT_TRUE(daemon.Running());
}

}  // namespace
}  // namespace vantor
