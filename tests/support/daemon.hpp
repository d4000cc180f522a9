// The real daemon in a temp install dir, for end-to-end tests: a PID namespace
// of its own (its process list holds only what it started), stub tools first
// in PATH (no /sbin, no /usr/sbin), a network namespace of the test's own with
// eth0 carrying a chosen MAC and a documentation address, and helpers to read
// its log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"
#include "httpServer.hpp"
#include "testing.hpp"

namespace vantor::testing {

inline constexpr const char *kE2eMac = "aa:bb:cc:dd:ee:01";
inline constexpr const char *kE2eMacUpper = "AA:BB:CC:DD:EE:01";
inline constexpr const char *kE2eIp = "192.0.2.10";
inline constexpr const char *kE2eSalt = "Vt8salt!";

// Enters the namespace once per test executable; later calls give the first result.
bool EnterE2eNamespace(std::string *why);

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts build/Vantor from the install dir with the stub PATH. With
    // `lastingNamespace` its PID namespace outlives it (what it started stays
    // up after it ends) and its exit status goes to DaemonStatus().
    bool StartDaemon();
    std::optional<int> DaemonStatus() const;
    std::map<std::string, std::string> DaemonEnv() const;
    // Log lines containing `text`, across every log file.
    int CountLog(const std::string &text) const;
    bool WaitForLog(const std::string &text, int count, std::chrono::milliseconds timeout) const;
    std::string LogTail(size_t n = 20) const;

    InstallDir install;
    StubDir stubs;
    Process daemon;
    std::map<std::string, std::string> extraEnv;
    bool lastingNamespace = false;
};

// A daemon with its whole world: a platform stub (HTTP on loopback) that hands
// out a real mosquitto. The broker takes anonymous clients (its password file
// cannot hold the device's user name, which has colons); `password` is what the
// device derives from the platform's answer.
class PlatformDaemonFixture : public DaemonFixture {
protected:
    void SetUp() override;

    // Writes baseconfig.json for `softwareType` (plus `extraJson` members, each
    // starting with a comma), starts the daemon and waits for its announcement.
    bool StartConnected(const std::string &softwareType, const std::string &extraJson = "");
    // "ostrellaiot/edge/AA:BB:CC:DD:EE:01" + suffix.
    static std::string Topic(const std::string &suffix);
    // Publishes a command as the platform does.
    bool Send(const std::string &suffix, const std::string &payload);
    // Sends an upgrade and collects its progress reports until a failure or
    // ("reset", "success") arrives, or `timeout` has passed.
    std::vector<nlohmann::json> RunUpgrade(const std::string &payload, std::chrono::seconds timeout);

    std::string password;
    std::unique_ptr<Broker> broker;
    HttpServer http;
    std::unique_ptr<BrokerSubscriber> announcements;
};

// One file of a package, with its mode as the archive records it.
struct ZipEntry {
    std::string name;
    std::string content;
    int mode = 0644;
};
// Writes a ZIP package (deflated entries, Unix modes) with python3's zipfile.
bool MakeZipPackage(const std::string &path, const std::vector<ZipEntry> &entries);

// The broker password a device derives: md5hex(sha256hex(secret) + ts + salt),
// computed with the openssl command line, independently of the daemon's code.
std::string DerivePasswordWithOpenssl(const std::string &secret, const std::string &ts,
                                      const std::string &salt);

}  // namespace vantor::testing
