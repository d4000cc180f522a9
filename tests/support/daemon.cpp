/*
 * Runs the daemon for end-to-end tests in its own network and PID namespaces, with a scratch
 * install, stub programs on its PATH and, for platform tests, a real broker and a local HTTP
 * server. The base SetUp enters the namespace or skips the test. The platform SetUp then starts
 * the servers, and StartConnected writes the config that points the daemon at them. From there a
 * test talks to the daemon through broker topics and reads its log file.
 */
#include "daemon.hpp"

#include <unistd.h>

#include <iostream>
#include <mutex>

namespace vantor::testing {

bool EnterE2eNamespace(std::string *why) {
    static std::once_flag once;
    static bool ok = false;
    static std::string reason;
    // Tried once per process: outcome and reason are static, so after a failure each later test
    // skips with the first reason.
    std::call_once(once, [] { ok = EnterNetworkNamespace(kE2eMac, std::string(kE2eIp) + "/24", &reason); });
    *why = reason;
    return ok;
}

void DaemonFixture::SetUp() {
    std::string why;
    if (!EnterE2eNamespace(&why)) {
        GTEST_SKIP() << "network namespace not available, end-to-end test skipped: " << why;
    }
}

void DaemonFixture::TearDown() {
    // Stopped before the log is read, so the printed tail holds its last lines too.
    daemon.Stop();
    if (HasFailure()) {
        std::cerr << "--- daemon log tail ---\n" << LogTail(60) << "\n--- stub calls ---\n";
        for (const auto &c : stubs.Calls()) std::cerr << c << "\n";
    }
}

std::map<std::string, std::string> DaemonFixture::DaemonEnv() const {
    std::map<std::string, std::string> env{
        {"PATH", stubs.SearchPath()}, {"HOME", install.Root()}, {"TZ", "UTC"}};
    // Extra entries replace defaults of the same name; a test that sets PATH must include the
    // stubs' search path itself.
    for (const auto &[k, v] : extraEnv) env[k] = v;
    return env;
}

bool DaemonFixture::StartDaemon() {
    // The status file of an earlier run has to go first, or DaemonStatus would report that run's
    // exit as this one's.
    if (lastingNamespace) {
        ::unlink((install.Root() + "/daemon.status").c_str());
        return daemon.StartInLastingPidNamespace({install.Binary()}, install.WorkDir(), DaemonEnv(),
                                                 install.Root() + "/daemon.out",
                                                 install.Root() + "/daemon.status");
    }
    return daemon.StartInPidNamespace({install.Binary()}, install.WorkDir(), DaemonEnv(),
                                      install.Root() + "/daemon.out");
}

std::optional<int> DaemonFixture::DaemonStatus() const {
    const std::string text = ReadFile(install.Root() + "/daemon.status");
    if (text.empty()) return std::nullopt;
    return std::stoi(text);
}

int DaemonFixture::CountLog(const std::string &text) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const auto &l : install.LogLines()) n += l.find(text) != std::string::npos;
    return n;
}

bool DaemonFixture::WaitForLog(const std::string &text, int count, std::chrono::milliseconds timeout) const {
    // The whole log counts, lines from before the call included; to wait for a new line, pass a
    // count above the present one.
    return WaitFor([&] { return CountLog(text) >= count; }, timeout, std::chrono::milliseconds(100));
}

std::string DaemonFixture::LogTail(size_t n) const {
    auto lines = install.LogLines();
    std::string out;
    // The sizes are unsigned, hence the test before subtracting: 100 lines with n = 60 start at
    // index 40, 10 lines at 0.
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

std::string DerivePasswordWithOpenssl(const std::string &secret, const std::string &ts,
                                      const std::string &salt) {
    auto hex = [](const std::string &cmd) {
        auto r = Shell(cmd);
        std::string out = r.output;
        // openssl prints a label first, as in "(stdin)= ab12"; only what follows the last space is
        // the digest.
        auto pos = out.rfind(' ');
        out = pos == std::string::npos ? out : out.substr(pos + 1);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    };
    std::string sha = hex("printf '%s' " + ShellQuote(secret) + " | openssl dgst -sha256");
    // The MD5 input is the hex text of the SHA-256, then ts, then salt. printf '%s' adds no
    // newline, which would change the digest.
    return hex("printf '%s' " + ShellQuote(sha + ts + salt) + " | openssl dgst -md5");
}

void PlatformDaemonFixture::SetUp() {
    DaemonFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked again here.
    if (IsSkipped()) return;
    // Secret and timestamp must match those in the getMqttConfig reply below.
    password = DerivePasswordWithOpenssl("s3cret", "1765000000", kE2eSalt);
    // mosquitto's password file cannot hold the device's user name (it has
    // colons), so the broker takes anyone; the credentials' derivation is checked
    // against openssl in the unit tests and on the wire against the fake broker.
    broker = std::make_unique<Broker>(Broker::Options{.tls = false, .websockets = false, .users = {}});
    std::string why;
    // The broker picks its port when it starts, so this comes before the route that hands the port
    // out.
    ASSERT_TRUE(broker->Start(&why)) << why;
    ASSERT_TRUE(http.Start());
    http.SetRoute(std::string("/platform/auth/getMqttConfig?edgeNo=vantor_") + kE2eMacUpper,
                  {.body = R"({"code":0,"msg":"","data":{"ts":"1765000000","secret":"s3cret",)"
                           R"("serverUrl":"127.0.0.1","port":")" +
                           std::to_string(broker->Port()) + R"(","expands":{}}})"});
    http.SetRoute("/platform/auth/getCurrentTs", {.body = R"({"code":0,"msg":"","data":"203903011015309"})"});
}

std::string PlatformDaemonFixture::Topic(const std::string &suffix) {
    return std::string("ostrellaiot/edge/") + kE2eMacUpper + suffix;
}

// extraJson is pasted after the last member and so must be empty or begin with a comma, like
// ,"probationSeconds":0. The subscription is acknowledged before the daemon starts, so its first
// announcement is not missed.
bool PlatformDaemonFixture::StartConnected(const std::string &softwareType, const std::string &extraJson) {
    install.WriteConfig(R"({"domain":")" + http.BaseUrl() + R"(","softwareType":")" + softwareType +
                        R"(","mqttSalt":")" + kE2eSalt + "\"" + extraJson + "}");
    announcements = std::make_unique<BrokerSubscriber>(*broker, Topic("/software/reply"));
    if (!announcements->WaitReady()) return false;
    if (!StartDaemon()) return false;
    return announcements->WaitForMessages(1, std::chrono::seconds(25));
}

bool PlatformDaemonFixture::Send(const std::string &suffix, const std::string &payload) {
    return BrokerPublish(*broker, Topic(suffix), payload);
}

// Returns at the first report with a nonzero retCode or at reset/success; on a timeout it returns
// what has arrived, perhaps nothing. Reports are not filtered by messageId.
std::vector<nlohmann::json> PlatformDaemonFixture::RunUpgrade(const std::string &payload,
                                                              std::chrono::seconds timeout) {
    BrokerSubscriber sub(*broker, Topic("/upgrade/progress"));
    EXPECT_TRUE(sub.WaitReady());
    EXPECT_TRUE(Send("/upgrade", payload));
    std::vector<nlohmann::json> out;
    WaitFor(
        [&] {
            // Messages gives the full list at each poll, so the copy is rebuilt rather than
            // appended to.
            out.clear();
            for (const auto &m : sub.Messages()) out.push_back(nlohmann::json::parse(m.payload));
            return !out.empty() && (out.back()["retCode"] != 0 ||
                                    (out.back()["stage"] == "reset" && out.back()["detail"] == "success"));
        },
        timeout, std::chrono::milliseconds(100));
    return out;
}

bool MakeZipPackage(const std::string &path, const std::vector<ZipEntry> &entries) {
    TempDir tmp("vantor-zip");
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
    int i = 0;
    for (const auto &e : entries) {
        std::string data = tmp / ("e" + std::to_string(i++));
        WriteFile(data, e.content);
        // The upper 16 bits of external_attr carry the Unix mode, and create_system 3 marks them
        // as such: mode 0755 is written as 493 and becomes 0o100755, a regular executable file.
        // The compress type is set per entry because a ZipInfo defaults to stored.
        script += "i=zipfile.ZipInfo('" + e.name + "')\ni.external_attr=(0o100000|" + std::to_string(e.mode) +
                  ")<<16\ni.create_system=3\ni.compress_type=zipfile.ZIP_DEFLATED\nz.writestr(i,open('" +
                  data + "','rb').read())\n";
    }
    script += "z.close()\n";
    WriteFile(tmp / "mk.py", script);
    return Shell("python3 " + (tmp / "mk.py") + " " + ShellQuote(path)).status == 0;
}

}  // namespace vantor::testing
