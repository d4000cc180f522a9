#include "utils/netIdentity.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "logger/logger.hpp"
#include "utils/hex.hpp"

namespace vantor {

namespace {

// freeifaddrs releases the whole chain at once, names and addresses included, so List has to copy
// whatever it wants to keep.
struct IfAddrsDeleter {
    void operator()(ifaddrs *list) const { ::freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

// The C library allocates room for longer link-layer addresses than sockaddr_ll
// declares (InfiniBand needs 20 bytes); it never reports more than this.
constexpr std::size_t kMaxHardwareLen = 24;

// Expects an AF_PACKET address. The length comes from the local copy, but the bytes come from `sa`
// itself: sll_addr is declared with 8 bytes, so a 20-byte InfiniBand address would not fit in
// `ll`. A length of zero gives an empty vector, which the lookups take as no hardware address.
std::vector<std::uint8_t> hardwareOf(const sockaddr *sa) {
    sockaddr_ll ll{};
    std::memcpy(&ll, sa, sizeof ll);
    std::size_t len = std::min<std::size_t>(ll.sll_halen, kMaxHardwareLen);
    std::vector<std::uint8_t> bytes(len);
    if (len > 0) {
        const auto *raw = reinterpret_cast<const std::uint8_t *>(sa);
        std::memcpy(bytes.data(), raw + offsetof(sockaddr_ll, sll_addr), len);
    }
    return bytes;
}

// The four IPv4 bytes of an address that qualifies for GetIP, or nothing.
std::optional<std::array<std::uint8_t, 4>> qualifyingIPv4(const NetInterface::Addr &a) {
    if (!a.hasMask) return std::nullopt;
    std::array<std::uint8_t, 4> v4{};
    if (a.addr.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &a.addr, sizeof in);
        std::memcpy(v4.data(), &in.sin_addr, 4);
    } else if (a.addr.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &a.addr, sizeof in6);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &in6.sin6_addr, 16);
        static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin())) return std::nullopt;
        std::copy(b.begin() + 12, b.end(), v4.begin());
    } else {
        return std::nullopt;
    }
    // Both branches leave the bytes in network order, so v4[0] is the leading number. Testing
    // after the branches also refuses ::ffff:127.0.0.1.
    if (v4[0] == 127) return std::nullopt;
    return v4;
}

std::string dotted(const std::array<std::uint8_t, 4> &v4) {
    std::string out;
    for (std::size_t i = 0; i < v4.size(); ++i) {
        if (i > 0) out += '.';
        // The byte is promoted to int here, so 10 is written as "10" and not as a control
        // character.
        out += std::to_string(v4[i]);
    }
    return out;
}

}  // namespace

Expected<std::vector<NetInterface>> SystemInterfaceSource::List() {
    ifaddrs *raw = nullptr;
    if (::getifaddrs(&raw) != 0) return SystemError("getifaddrs");
    IfAddrsList list(raw);

    // getifaddrs gives one entry per (interface, address), grouped by family rather
    // than by interface; regroup by name keeping the order of first appearance,
    // which follows the link entries and so the system's own interface order.
    std::vector<NetInterface> out;
    for (const ifaddrs *e = list.get(); e != nullptr; e = e->ifa_next) {
        if (e->ifa_name == nullptr) continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const NetInterface &n) { return n.name == e->ifa_name; });
        if (it == out.end()) {
            // The flags of the first entry stand only until a link entry for the same name
            // replaces them.
            NetInterface n;
            n.name = e->ifa_name;
            n.flags = e->ifa_flags;
            out.push_back(std::move(n));
            it = out.end() - 1;
        }
        const sockaddr *sa = e->ifa_addr;
        // The record is already in `out` by now, so an interface without any address is still
        // listed.
        if (sa == nullptr) continue;
        if (sa->sa_family == AF_PACKET) {
            // The link entry carries the link's own flags and its hardware address.
            it->flags = e->ifa_flags;
            it->hardware = hardwareOf(sa);
            sockaddr_ll ll{};
            std::memcpy(&ll, sa, sizeof ll);
            it->hardwareType = ll.sll_hatype;
        } else if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
            NetInterface::Addr a;
            // Each family's structure has its own size, and copying a full sockaddr_storage could
            // read past the end of `sa`.
            std::size_t size = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            std::memcpy(&a.addr, sa, size);
            a.hasMask = e->ifa_netmask != nullptr;
            it->addrs->push_back(a);
        }
    }
    return out;
}

std::string FormatHardwareAddr(const std::vector<std::uint8_t> &bytes) {
    return hex::Encode(bytes, ':');
}

Expected<std::string> GetMacAddr(const std::string &name, InterfaceSource &source) {
    auto interfaces = source.List();
    if (!interfaces) {
        log::Error("fail to get net interfaces: ", interfaces.error());
        return std::unexpected(interfaces.error());
    }
    for (const auto &n : *interfaces) {
        std::string mac = FormatHardwareAddr(n.hardware);
        if (!mac.empty() && n.name == name) return mac;
    }
    return MakeError(ErrorCode::NotFound, "not found mac address");
}

Expected<std::string> GetMacAddr(const std::string &name) {
    SystemInterfaceSource source;
    return GetMacAddr(name, source);
}

Expected<IdentityInterface> FindIdentityInterface(const std::string &configured, InterfaceSource &source) {
    auto interfaces = source.List();
    if (!interfaces) {
        log::Error("fail to get net interfaces: ", interfaces.error());
        return std::unexpected(interfaces.error());
    }
    // The pointer leads into `interfaces`, so it is valid only within this call; `found` copies
    // the name and address out before returning.
    auto named = [&](const std::string &name) -> const NetInterface * {
        for (const auto &n : *interfaces) {
            if (n.name == name && !n.hardware.empty()) return &n;
        }
        return nullptr;
    };
    auto found = [](const NetInterface &n) {
        return IdentityInterface{n.name, FormatHardwareAddr(n.hardware)};
    };
    // A configured name that is missing ends the search. Falling through to eth0 would give the
    // device another port's identity.
    if (!configured.empty()) {
        if (const auto *n = named(configured)) return found(*n);
        return MakeError(ErrorCode::NotFound, "interface " + configured + " (configured) not found");
    }
    // The whole list is searched for eth0 before en0 is tried, so the system's order does not
    // matter. Neither name is tested for link type.
    for (const char *name : {"eth0", "en0"}) {
        if (const auto *n = named(name)) return found(*n);
    }
    const NetInterface *first = nullptr;
    for (const auto &n : *interfaces) {
        if (n.hardware.empty() || n.hardwareType != ARPHRD_ETHER || (n.flags & IFF_LOOPBACK) != 0) continue;
        // Keeping the smallest name makes the choice independent of listing order. Names compare
        // as text, so enp10s0 comes before enp1s0.
        if (first == nullptr || n.name < first->name) first = &n;
    }
    if (first != nullptr) return found(*first);
    return MakeError(ErrorCode::NotFound, "neither eth0 nor en0, and no other Ethernet interface");
}

Expected<IdentityInterface> FindIdentityInterface(const std::string &configured) {
    SystemInterfaceSource source;
    return FindIdentityInterface(configured, source);
}

Expected<std::string> GetIP(InterfaceSource &source) {
    auto interfaces = source.List();
    if (!interfaces) {
        // Deliberately standard output, not the log.
        std::printf("net interfaces failed, err: %s\n", interfaces.error().message.c_str());
        std::fflush(stdout);
        return std::unexpected(interfaces.error());
    }
    for (const auto &n : *interfaces) {
        if ((n.flags & IFF_UP) == 0) continue;
        if (!n.addrs) continue;
        for (const auto &a : *n.addrs) {
            // An interface that is up but has no qualifying address does not end the search; the
            // next one is tried.
            if (auto v4 = qualifyingIPv4(a)) return dotted(*v4);
        }
    }
    return MakeError(ErrorCode::NotFound, "not found ip");
}

Expected<std::string> GetIP() {
    SystemInterfaceSource source;
    return GetIP(source);
}

NetworkIdentity::NetworkIdentity(std::string configured, InterfaceSource *source)
    : configured_(std::move(configured)), source_(source) {}

Expected<IdentityInterface> NetworkIdentity::Find() const {
    if (source_ == nullptr) return FindIdentityInterface(configured_);
    return FindIdentityInterface(configured_, *source_);
}

Expected<std::string> NetworkIdentity::Ip() const {
    if (source_ == nullptr) return GetIP();
    return GetIP(*source_);
}

}  // namespace vantor
