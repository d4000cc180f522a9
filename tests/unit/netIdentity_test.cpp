// test-links: vantor_utils
#include "utils/netIdentity.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "support/logCapture.hpp"
#include "support/testing.hpp"

namespace vantor {
namespace {

using Addr = NetInterface::Addr;

// Builds an IPv4 entry by filling a zeroed sockaddr_in and copying its bytes into the wider
// address storage. A failed parse is recorded with EXPECT, since ASSERT cannot be used in a
// function that returns a value.
Addr V4(const char *text, bool mask = true) {
    Addr a;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &in.sin_addr), 1) << text;
    std::memcpy(&a.addr, &in, sizeof in);
    a.hasMask = mask;
    return a;
}

Addr V6(const char *text, bool mask = true) {
    Addr a;
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    std::memcpy(&a.addr, &in6, sizeof in6);
    a.hasMask = mask;
    return a;
}

// The first byte is zero so that a formatter dropping leading zeros would be caught. The tables
// spell the result out as 00:1a:2b:3c:4d:5e instead of computing it.
const std::vector<std::uint8_t> kMac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// Leaves hardwareType at its default; tests that depend on the type go through Ether() or
// Wireless(). Without addrs the interface has a readable but empty address list, which differs
// from what Unreadable() gives.
NetInterface Iface(std::string name, unsigned flags, std::vector<std::uint8_t> hw,
                   std::vector<Addr> addrs = {}) {
    NetInterface n;
    n.name = std::move(name);
    n.flags = flags;
    n.hardware = std::move(hw);
    n.addrs = std::move(addrs);
    return n;
}

// An interface whose address list cannot be read.
NetInterface Unreadable(std::string name, unsigned flags) {
    // The hardware address stays valid, so a MAC lookup on this interface can still succeed while
    // its address list holds an error.
    NetInterface n = Iface(std::move(name), flags, kMac);
    n.addrs = MakeError(ErrorCode::System, "address list unreadable");
    return n;
}

// The hardware address is six zero bytes, not an empty vector: a lookup of "lo" must give
// 00:00:00:00:00:00, while an interface with no bytes counts as not found.
NetInterface Loopback() {
    return Iface("lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {0, 0, 0, 0, 0, 0}, {V4("127.0.0.1"), V6("::1")});
}

// Stands in for the system's interface list. It holds either a list or an error, so the same class
// drives both the tables and the enumeration failure tests.
class FakeSource final : public InterfaceSource {
public:
    explicit FakeSource(Expected<std::vector<NetInterface>> list) : list_(std::move(list)) {}
    Expected<std::vector<NetInterface>> List() override {
        ++calls;
        // Returned by value, so list_ stays intact and a second call would give the same answer;
        // only the counter would show it.
        return list_;
    }
    int calls{0};

private:
    Expected<std::vector<NetInterface>> list_;
};

using testing::CaptureSink;

// Owns one descriptor and closes it on destruction; a negative value means there is nothing to
// close. Copying is deleted because two owners would close the same number twice, and the second
// close could hit a descriptor opened in between.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Sends this process's standard output to a file until Finish(), which restores it
// and gives what was written.
class StdoutCapture {
public:
    StdoutCapture() {
        // Text already buffered belongs to the real output. Without this flush it would end up in
        // the file and look like output of the code under test.
        std::fflush(stdout);
        saved_ = std::make_unique<UniqueFd>(::dup(STDOUT_FILENO));
        UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        // The && chain stops at the first failure, so standard output is redirected only when it
        // was saved and the file is open. After dup2 descriptor 1 refers to the file by itself, so
        // closing `file` at the end of the constructor does no harm.
        ok_ = saved_->Get() >= 0 && file.Get() >= 0 && ::dup2(file.Get(), STDOUT_FILENO) >= 0;
    }
    // Covers tests that leave early through an ASSERT before calling Finish(); otherwise later
    // output would keep going to the file.
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string Finish() {
        // Must come before the read: restore() flushes stdio's buffer, and until then printed text
        // may not have reached the file.
        restore();
        return testing::ReadFile(path_);
    }
    bool Ok() const { return ok_; }

private:
    // Does its work once. The reset at the end closes the saved descriptor and leaves saved_ null,
    // so the destructor's call after Finish() changes nothing.
    void restore() {
        if (saved_ && saved_->Get() >= 0) {
            // Flush while descriptor 1 still points to the file; after the dup2 the captured text
            // would go to the real output instead.
            std::fflush(stdout);
            ::dup2(saved_->Get(), STDOUT_FILENO);
        }
        saved_.reset();
    }
    // Declared before path_, whose initializer uses it. Members are destroyed in reverse order
    // after the destructor body, so standard output is already restored when the directory object
    // goes away.
    testing::TempDir dir_{"vantor-stdout"};
    std::string path_ = dir_ / "stdout";
    std::unique_ptr<UniqueFd> saved_;
    bool ok_{false};
};

// Installs a capturing log sink for the length of one test, so tests can check both what was
// logged and that nothing was. TearDown replaces it so that it does not stay installed for the
// next test.
class NetIdentity : public ::testing::Test {
protected:
    void SetUp() override { log::SetSink(sink); }
    void TearDown() override { log::SetSink(nullptr); }
    // GoogleTest builds a new fixture object for each test, so each one starts with its own sink.
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// ---- GetMacAddr ----

struct MacCase {
    // Becomes part of the GoogleTest test name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char *name;
    std::vector<NetInterface> interfaces;
    const char *query;
    const char *want;  // nullptr: "not found mac address"
};

// Takes the log sink from NetIdentity and adds the parameter through WithParamInterface, since
// TestWithParam would bring in a second Test base.
class MacTable : public NetIdentity, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacTable, FindsTheNamedInterface) {
    const auto &c = GetParam();
    FakeSource source(c.interfaces);
    StdoutCapture out;
    // Without a working redirect the empty-output check below would prove nothing, so the test
    // stops here.
    ASSERT_TRUE(out.Ok());
    auto r = GetMacAddr(c.query, source);
    // Finish() runs before the comparison, so standard output is back in place when GoogleTest
    // prints any failure text.
    EXPECT_EQ(out.Finish(), "");
    // One lookup must read the interface list exactly once, whether or not it finds a match.
    EXPECT_EQ(source.calls, 1);
    if (c.want != nullptr) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.want);
    } else {
        // The streamed *r is evaluated only when the assertion fails, which is when r does hold a
        // value. The success branch uses r.error() under the same condition.
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error().message, "not found mac address");
    }
    // A lookup that finds nothing is the caller's to report.
    EXPECT_TRUE(sink->Lines().empty());
}

// Longer hardware addresses than the usual six bytes. Both hold hex letters, so they also check
// for lower case across the full length.
const std::vector<std::uint8_t> kEight{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const std::vector<std::uint8_t> kTwenty{0x80, 0x00, 0x00, 0x48, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x02, 0xc9, 0x03, 0x00, 0x0A, 0xB1, 0xFF};

// The look-alike cases pin an exact, case-sensitive name match: ETH0, eth0.1 and eth must not
// answer for eth0. Where several interfaces are listed with the bytes 1, 2 and 3, the result
// 03:03:03:03:03:03 shows which one was taken. Flags and unreadable addresses do not affect the
// lookup, but an empty hardware address gives the not-found error, not an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, MacTable,
    ::testing::Values(
        MacCase{"six_bytes", {Loopback(), Iface("eth0", IFF_UP, kMac)}, "eth0", "00:1a:2b:3c:4d:5e"},
        MacCase{"upper_hex_bytes_give_lower_case",
                {Iface("eth0", IFF_UP, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})},
                "eth0",
                "aa:bb:cc:dd:ee:ff"},
        MacCase{"eth0_without_hardware_address", {Iface("eth0", IFF_UP, {})}, "eth0", nullptr},
        MacCase{"upper_case_name_does_not_match", {Iface("ETH0", IFF_UP, kMac)}, "eth0", nullptr},
        MacCase{"vlan_name_does_not_match", {Iface("eth0.1", IFF_UP, kMac)}, "eth0", nullptr},
        MacCase{"prefix_name_does_not_match", {Iface("eth", IFF_UP, kMac)}, "eth0", nullptr},
        MacCase{"the_exact_name_among_look_alikes",
                {Iface("ETH0", IFF_UP, {1, 1, 1, 1, 1, 1}), Iface("eth0.1", IFF_UP, {2, 2, 2, 2, 2, 2}),
                 Iface("eth0", IFF_UP, {3, 3, 3, 3, 3, 3})},
                "eth0",
                "03:03:03:03:03:03"},
        MacCase{"second_name_asked_for",
                {Iface("eth0", IFF_UP, {}), Iface("en0", IFF_UP, kMac)},
                "en0",
                "00:1a:2b:3c:4d:5e"},
        MacCase{
            "down_interface_still_has_its_address", {Iface("eth0", 0, kMac)}, "eth0", "00:1a:2b:3c:4d:5e"},
        MacCase{"interface_without_addresses", {Unreadable("eth0", 0)}, "eth0", "00:1a:2b:3c:4d:5e"},
        MacCase{"loopback_zero_address_is_an_address", {Loopback()}, "lo", "00:00:00:00:00:00"},
        MacCase{"eight_bytes", {Iface("eth0", IFF_UP, kEight)}, "eth0", "01:23:45:67:89:ab:cd:ef"},
        MacCase{"twenty_bytes",
                {Iface("ib0", IFF_UP, kTwenty)},
                "ib0",
                "80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:b1:ff"},
        MacCase{"no_interfaces", {}, "eth0", nullptr},
        MacCase{"empty_name_matches_nothing", {Iface("eth0", IFF_UP, kMac)}, "", nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

// Each byte gives two digits, with a colon between neighbours, so n bytes give 3n - 1 characters:
// 6 give 17, 8 give 23 and 20 give 59. No bytes give an empty string, and 0x0f keeps its leading
// zero.
TEST(FormatHardwareAddr, LengthFollowsTheBytes) {
    EXPECT_EQ(FormatHardwareAddr({}), "");
    EXPECT_EQ(FormatHardwareAddr({0x0f}), "0f");
    EXPECT_EQ(FormatHardwareAddr(kMac).size(), 17u);
    EXPECT_EQ(FormatHardwareAddr(kEight).size(), 23u);
    EXPECT_EQ(FormatHardwareAddr(kTwenty).size(), 59u);
}

// ---- GetIP ----

struct IpCase {
    const char *name;
    std::vector<NetInterface> interfaces;
    const char *want;  // nullptr: "not found ip"
};

class IpTable : public NetIdentity, public ::testing::WithParamInterface<IpCase> {};

// Follows the same order as the MAC table test: capture, call, restore, then compare. Not finding
// an address must neither print nor log anything.
TEST_P(IpTable, FirstQualifyingAddress) {
    const auto &c = GetParam();
    FakeSource source(c.interfaces);
    StdoutCapture out;
    ASSERT_TRUE(out.Ok());
    auto r = GetIP(source);
    EXPECT_EQ(out.Finish(), "");
    EXPECT_EQ(source.calls, 1);
    if (c.want != nullptr) {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.want);
    } else {
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error().message, "not found ip");
    }
    EXPECT_TRUE(sink->Lines().empty());
}

// Flags of an ordinary working port. The down-interface cases list their flags without IFF_UP, and
// one case has IFF_UP alone to show that IFF_RUNNING is not required.
constexpr unsigned kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

INSTANTIATE_TEST_SUITE_P(
    Cases, IpTable,
    ::testing::Values(
        IpCase{"plain", {Iface("eth0", kUp, kMac, {V4("192.168.1.10")})}, "192.168.1.10"},
        IpCase{"loopback_passed_over", {Loopback(), Iface("eth0", kUp, kMac, {V4("10.1.2.3")})}, "10.1.2.3"},
        IpCase{"loopback_alone", {Loopback()}, nullptr},
        IpCase{"whole_127_block_is_loopback",
               {Iface("eth0", kUp, kMac, {V4("127.45.6.7"), V4("10.0.0.2")})},
               "10.0.0.2"},
        IpCase{"first_of_two_up_interfaces",
               {Iface("eth0", kUp, kMac, {V4("10.0.0.1")}), Iface("wlan0", kUp, kMac, {V4("10.0.0.2")})},
               "10.0.0.1"},
        IpCase{"first_of_two_addresses",
               {Iface("eth0", kUp, kMac, {V4("172.16.5.9"), V4("172.16.5.1")})},
               "172.16.5.9"},
        IpCase{"link_local_qualifies", {Iface("eth0", kUp, kMac, {V4("169.254.33.7")})}, "169.254.33.7"},
        IpCase{"ipv6_only_interface_passed_over",
               {Iface("eth0", kUp, kMac, {V6("fe80::21a:2bff:fe3c:4d5e"), V6("2001:db8::7")}),
                Iface("wlan0", kUp, kMac, {V4("192.168.0.4")})},
               "192.168.0.4"},
        IpCase{"ipv6_before_ipv4_on_one_interface",
               {Iface("eth0", kUp, kMac, {V6("2001:db8::7"), V4("10.9.8.7")})},
               "10.9.8.7"},
        IpCase{"ipv4_mapped_accepted", {Iface("eth0", kUp, kMac, {V6("::ffff:10.20.30.40")})}, "10.20.30.40"},
        IpCase{"ipv4_mapped_loopback_excluded",
               {Iface("eth0", kUp, kMac, {V6("::ffff:127.0.0.1"), V4("10.0.0.3")})},
               "10.0.0.3"},
        IpCase{"ipv4_compatible_is_not_mapped", {Iface("eth0", kUp, kMac, {V6("::10.0.0.1")})}, nullptr},
        IpCase{"ipv6_loopback_excluded", {Iface("lo", kUp, {}, {V6("::1")})}, nullptr},
        IpCase{"down_interface_passed_over",
               {Iface("eth0", IFF_BROADCAST | IFF_RUNNING, kMac, {V4("10.0.0.1")}),
                Iface("eth1", kUp, kMac, {V4("10.0.0.2")})},
               "10.0.0.2"},
        IpCase{"down_interface_alone",
               {Iface("eth0", IFF_BROADCAST | IFF_MULTICAST, kMac, {V4("10.0.0.1")})},
               nullptr},
        IpCase{"up_is_enough_without_running", {Iface("eth0", IFF_UP, kMac, {V4("10.0.0.5")})}, "10.0.0.5"},
        IpCase{"kind_of_interface_not_looked_at",
               {Iface("tun0", IFF_UP | IFF_POINTOPOINT | IFF_NOARP, {}, {V4("100.64.0.9")})},
               "100.64.0.9"},
        IpCase{"address_without_mask_passed_over",
               {Iface("eth0", kUp, kMac, {V4("10.0.0.1", false), V4("10.0.0.4")})},
               "10.0.0.4"},
        IpCase{"unreadable_addresses_count_as_none",
               {Unreadable("eth0", kUp), Iface("eth1", kUp, kMac, {V4("10.0.0.6")})},
               "10.0.0.6"},
        IpCase{"unreadable_addresses_alone", {Unreadable("eth0", kUp)}, nullptr},
        IpCase{
            "dotted_without_leading_zeros", {Iface("eth0", kUp, kMac, {V4("10.0.100.255")})}, "10.0.100.255"},
        IpCase{"no_interfaces", {}, nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- enumeration failure ----

TEST_F(NetIdentity, MacEnumerationFailureIsLogged) {
    // The source holds an error in place of a list. Its message must come back unchanged to the
    // caller, while the log line adds a prefix.
    FakeSource source(MakeError(ErrorCode::System, "netlink: permission denied"));
    StdoutCapture out;
    ASSERT_TRUE(out.Ok());
    auto r = GetMacAddr("eth0", source);
    EXPECT_EQ(out.Finish(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "netlink: permission denied");

    auto lines = sink->Lines();
    // ASSERT, because lines[0] below is read only if there is a line.
    ASSERT_EQ(lines.size(), 1u);
    std::string msg = "msg=";
    // The expected value is written by the logger's own helper, so this test does not repeat its
    // quoting rules. The line is then searched and not compared whole, as it can carry other
    // fields.
    log::AppendValue(msg, "fail to get net interfaces: netlink: permission denied");
    EXPECT_NE(lines[0].find(msg), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
}

// GetIP reports a failed enumeration differently from GetMacAddr: one line on standard output and
// nothing in the log. The text is compared whole, with its newline.
TEST_F(NetIdentity, IpEnumerationFailureGoesToStandardOutput) {
    FakeSource source(MakeError(ErrorCode::System, "netlink: permission denied"));
    StdoutCapture out;
    ASSERT_TRUE(out.Ok());
    auto r = GetIP(source);
    // Kept in a variable so that standard output is restored before the first assertion can print
    // or return.
    std::string printed = out.Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "netlink: permission denied");
    EXPECT_EQ(printed, "net interfaces failed, err: netlink: permission denied\n");
    EXPECT_TRUE(sink->Lines().empty());
}

// ---- the running system ----

TEST_F(NetIdentity, RealInterfaceList) {
    SystemInterfaceSource source;
    auto list = source.List();
    ASSERT_TRUE(list.has_value()) << list.error().message;
    auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface &n) { return n.name == "lo"; });
    ASSERT_NE(lo, list->end());
    EXPECT_EQ(lo, list->begin()) << "lo has the first interface index";
    ASSERT_TRUE(lo->addrs.has_value());
    // The address is checked only when lo is up, since a loopback that is down need not carry
    // 127.0.0.1.
    if (lo->flags & IFF_UP) {
        bool has127 = std::any_of(lo->addrs->begin(), lo->addrs->end(), [](const Addr &a) {
            if (a.addr.ss_family != AF_INET) return false;
            sockaddr_in in{};
            // The bytes are copied into a sockaddr_in instead of casting the storage pointer,
            // which keeps clear of aliasing rules.
            std::memcpy(&in, &a.addr, sizeof in);
            return a.hasMask && ntohl(in.sin_addr.s_addr) == 0x7f000001u;
        });
        EXPECT_TRUE(has127);
    }
    // Each interface once, in the system's order.
    for (auto it = list->begin(); it != list->end(); ++it) {
        EXPECT_EQ(std::count_if(list->begin(), list->end(),
                                [&](const NetInterface &n) { return n.name == it->name; }),
                  1)
            << it->name;
    }

    // Called without a source, so this goes through the real interface list, as do the two lookups
    // below.
    auto mac = GetMacAddr("lo");
    ASSERT_TRUE(mac.has_value()) << mac.error().message;
    EXPECT_EQ(*mac, "00:00:00:00:00:00");
    // The host may have no qualifying address, so both outcomes are accepted: an address outside
    // 127.x, or exactly the not-found error.
    auto ip = GetIP();
    if (ip) {
        EXPECT_FALSE(ip->starts_with("127.")) << *ip;
    } else {
        EXPECT_EQ(ip.error().message, "not found ip");
    }
    // This name has 17 characters, more than the 15 Linux allows for an interface name, so no host
    // can have it.
    auto none = GetMacAddr("vantor-no-such-if");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "not found mac address");
}

// Runs `body` in a forked child inside a network namespace of its own (so the
// test process keeps its network), with lo up and eth0 carrying `mac` and
// `cidr`, and gives what it reported; "SKIP ..." when no namespace can be made.
std::string ReportFromOwnNamespace(const std::string &mac, const std::string &cidr,
                                   const std::function<std::string()> &body) {
    // The pipe is the only way back from the child. A GoogleTest assertion inside `body` would be
    // recorded in the child's copy of memory and lost, so bodies return text and the parent does
    // the checking.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    UniqueFd readEnd(fds[0]);
    // The child inherits copies of stdio's buffers; emptying them first keeps pending text from
    // being printed twice if the child flushes.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        std::string report;
        std::string why;
        if (!testing::EnterNetworkNamespace(mac, cidr, &why)) {
            report = "SKIP " + why;
        } else {
            report = body();
        }
        // Sends the report and then leaves through _exit, which skips destructors and exit
        // handlers copied from the parent, such as those of temporary directories and the test
        // runner.
        ssize_t ignored = ::write(fds[1], report.data(), report.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);

    std::string report;
    char buf[512];
    // Fixed once before the loop, so a child that writes in small pieces cannot stretch the total
    // wait beyond 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Also keeps a negative timeout from reaching poll, which would take it as waiting without
        // limit.
        if (left.count() <= 0) break;
        pollfd p{readEnd.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
        // Zero is end of file, reached once the child has exited, because the parent has already
        // closed its own copy of the write end.
        if (n <= 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child is still running, so the condition holds only
    // once it has been reaped. This limit is separate from the 30 seconds spent reading.
    bool reaped = testing::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                   std::chrono::seconds(10), std::chrono::milliseconds(10));
    // A child that is still there is killed and then waited for without WNOHANG, so it is not left
    // behind as a zombie. What it had sent so far goes into the message.
    if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return "namespace child did not finish; got: " + report;
    }
    return report;
}

// With lo up, eth0 carrying a known address and a tun device without a
// hardware address.
TEST_F(NetIdentity, RealNamespaceWithKnownAddresses) {
    std::string report = ReportFromOwnNamespace("02:11:22:33:44:55", "10.77.0.9/24", [] {
        // Creating a tun device can fail where the rest works. The result is kept and reported as
        // "absent", so that only the tun check is dropped.
        bool tun =
            testing::Shell("PATH=/usr/sbin:/sbin:/usr/bin:/bin; ip tuntap add tun0 mode tun 2>&1").status ==
            0;
        auto mac = GetMacAddr("eth0");
        auto ip = GetIP();
        auto tunMac = GetMacAddr("tun0");
        // One "key=value" line for each lookup, with "E:" before an error message, so the parent
        // can check them separately.
        return "mac=" + (mac ? *mac : "E:" + mac.error().message) +
               "\nip=" + (ip ? *ip : "E:" + ip.error().message) +
               "\ntun=" + (tun ? (tunMac ? *tunMac : "E:" + tunMac.error().message) : "absent") + "\n";
    });
    if (report.starts_with("SKIP")) GTEST_SKIP() << report;
    EXPECT_NE(report.find("mac=02:11:22:33:44:55\n"), std::string::npos) << report;
    // lo comes first and is up, but only with 127.0.0.1; the veth peer is up with
    // at most an IPv6 link-local address.
    EXPECT_NE(report.find("ip=10.77.0.9\n"), std::string::npos) << report;
    if (report.find("tun=absent") == std::string::npos) {
        EXPECT_NE(report.find("tun=E:not found mac address\n"), std::string::npos) << report;
    }
}

// An interface that is up and of Ethernet type, with no addresses, since the identity cases do not
// involve any. Passing {} for hw gives a port without a hardware address.
NetInterface Ether(std::string name, std::vector<std::uint8_t> hw = kMac) {
    NetInterface n = Iface(std::move(name), IFF_UP, std::move(hw));
    n.hardwareType = ARPHRD_ETHER;
    return n;
}

struct IdentityCase {
    const char *name;
    std::vector<NetInterface> interfaces;
    // Empty leaves the choice to the built-in order; otherwise it is the one interface name to
    // use.
    std::string configured;
    std::string want;  // the chosen interface, or "E:" and the error
};

class IdentityTable : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityTable, PicksTheInterfaceThatNamesTheDevice) {
    const auto &c = GetParam();
    FakeSource source(c.interfaces);
    auto got = FindIdentityInterface(c.configured, source);
    // Success and failure are folded into one string, so a wrong choice and an unexpected error
    // both show up in the same comparison.
    EXPECT_EQ(got ? got->name : "E:" + got.error().message, c.want);
    if (got) {
        // Holds for each case because the interfaces that get chosen are built with kMac. A new
        // case whose winner has other bytes would need its own expected value.
        EXPECT_EQ(got->mac, "00:1a:2b:3c:4d:5e");
    }
}

// Differs from Ether() only in its type and keeps a valid hardware address, so the type alone must
// rule it out.
NetInterface Wireless(std::string name) {
    NetInterface n = Ether(std::move(name));
    n.hardwareType = ARPHRD_IEEE80211;
    return n;
}

// The expected order is eth0, then en0, then the lowest name among other Ethernet ports with a
// hardware address. From lo, wlan0, end1 and end0 the answer is end0, although it is listed last.
// A configured name overrides this order: end1 wins over eth0, and a missing end0 is an error
// instead of falling back to eth0.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, IdentityTable,
    ::testing::Values(
        IdentityCase{"eth0_before_others", {Ether("end0"), Ether("eth0"), Ether("en0")}, "", "eth0"},
        IdentityCase{"en0_next", {Ether("end0"), Ether("en0")}, "", "en0"},
        IdentityCase{"board_port_by_name_order",
                     {Loopback(), Ether("wlan0"), Ether("end1"), Ether("end0")},
                     "",
                     "end0"},
        IdentityCase{"eth0_without_address_passed_over", {Ether("eth0", {}), Ether("enp1s0")}, "", "enp1s0"},
        IdentityCase{"not_ethernet_never",
                     {Loopback(), Wireless("air0"), Iface("tun0", IFF_UP, {})},
                     "",
                     "E:neither eth0 nor en0, and no other Ethernet interface"},
        IdentityCase{"configured_alone", {Ether("eth0"), Ether("end1")}, "end1", "end1"},
        IdentityCase{
            "configured_missing", {Ether("eth0")}, "end0", "E:interface end0 (configured) not found"}),
    [](const ::testing::TestParamInfo<IdentityCase> &p) { return std::string(p.param.name); });

// The same rule over the system's own list, in namespaces laid out like a PC
// (eth0 and a wireless-named port), a Debian board (end0), and a box with no port.
// Every port is one end of a veth pair; the other ends sort after it.
TEST_F(NetIdentity, RealNamespacesPickTheirPort) {
    struct Case {
        const char *name;
        const char *extra;  // commands run in the namespace beside eth0
        std::string configured;
        std::string want;
    };
    // Sets the search path for the whole command line, so that ip is found in the sbin directories
    // too.
    const std::string ip = "PATH=/usr/sbin:/sbin:/usr/bin:/bin; ";
    // Added ports that get an address of their own end in 09 or 07, so the reported MAC shows
    // which port was read. In the end0 case eth0 is taken down before its rename and keeps
    // 02:11:22:33:44:55; wlan0 is a veth and so of Ethernet type, and loses only by name order.
    // Deleting eth0 in the "none" case removes its veth peer as well.
    for (const auto &c : std::vector<Case>{
             {"eth0_and_wlan0", "ip link add wlan0 type veth peer name zz-wlan0", "",
              "eth0 02:11:22:33:44:55"},
             {"end0",
              "ip link set eth0 down && ip link set eth0 name end0 && ip link set end0 up && ip link add "
              "wlan0 type veth peer name zz-wlan0 && ip link set wlan0 address "
              "02:00:00:00:00:09",
              "", "end0 02:11:22:33:44:55"},
             {"none", "ip link del eth0", "", "E:neither eth0 nor en0, and no other Ethernet interface"},
             {"configured",
              "ip link add uplink type veth peer name zz-uplink && ip link set uplink address "
              "02:00:00:00:00:07",
              "uplink", "uplink 02:00:00:00:00:07"},
         }) {
        // Each case forks a new child with its own namespace, so renamed or deleted ports do not
        // carry over to the next one. Capturing by reference works because the child has a copy of
        // this stack.
        std::string report = ReportFromOwnNamespace("02:11:22:33:44:55", "10.77.0.9/24", [&] {
            auto r = testing::Shell(ip + c.extra + " 2>&1");
            // The command output becomes the report, so a failed setup appears in the comparison
            // below and is not mistaken for a wrong choice.
            if (r.status != 0) return "setup failed: " + r.output;
            auto got = FindIdentityInterface(c.configured);
            return got ? got->name + " " + got->mac : "E:" + got.error().message;
        });
        // Checked before the comparison, which would otherwise fail on the SKIP text. GTEST_SKIP
        // returns from the whole test, so the remaining cases are not run either.
        if (report.starts_with("SKIP")) GTEST_SKIP() << report;
        EXPECT_EQ(report, c.want) << c.name;
    }
}

}  // namespace
}  // namespace vantor
