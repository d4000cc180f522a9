// Who and where the device is on the network: the hardware address of a named
// interface (the device's identity towards the platform) and its current IPv4
// address. Both enumerate the interfaces afresh on every call and keep no state.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace vantor {

// One interface as the operating system lists it.
struct NetInterface {
    struct Addr {
        sockaddr_storage addr{};  // AF_INET or AF_INET6; other families never qualify
        bool hasMask{false};      // an interface address with a network mask
    };

    std::string name;
    unsigned flags{0};                    // IFF_* bits
    std::vector<std::uint8_t> hardware;   // empty when the interface has no hardware address
    unsigned short hardwareType{0};       // ARPHRD_* of the link; 0 when unknown
    Expected<std::vector<Addr>> addrs{};  // an error here counts as no addresses
};

// Where the interface list comes from, so that tests can hand over their own.
class InterfaceSource {
public:
    virtual ~InterfaceSource() = default;
    // Interfaces in the order the system lists them, each with its addresses in order.
    virtual Expected<std::vector<NetInterface>> List() = 0;
};

// The running system's interfaces, read with getifaddrs.
class SystemInterfaceSource final : public InterfaceSource {
public:
    Expected<std::vector<NetInterface>> List() override;
};

// The hardware address of the interface called exactly `name`, as lower-case hex
// bytes joined by colons ("00:1a:2b:3c:4d:5e"). An interface without a hardware
// address counts as absent: "not found mac address".
Expected<std::string> GetMacAddr(const std::string &name);
Expected<std::string> GetMacAddr(const std::string &name, InterfaceSource &source);

// The interface that names the device, and its hardware address (lower case).
struct IdentityInterface {
    std::string name;
    std::string mac;
};

// Picks the interface whose MAC names the device. With `configured` (the
// "interface" key) that interface alone. Otherwise "eth0", then "en0", then, for
// boards whose ports carry predictable names ("end0", "enp1s0"), the first
// interface in name order whose link is Ethernet and that is not loopback.
// Interfaces without a hardware address never count. None found: an error
// saying what was looked for; an enumeration failure is logged as GetMacAddr
// logs it.
Expected<IdentityInterface> FindIdentityInterface(const std::string &configured, InterfaceSource &source);
Expected<IdentityInterface> FindIdentityInterface(const std::string &configured);

// The first IPv4 address (dotted decimal) of the first interface that is up and
// has one; loopback addresses never count. None: "not found ip".
Expected<std::string> GetIP();
Expected<std::string> GetIP(InterfaceSource &source);

// The device's identity and address as the supervisor asks for them: the
// configured interface (or the built-in choice) and the first IPv4 address.
class NetworkIdentity {
public:
    // `source` (the system's when none) must outlive this.
    explicit NetworkIdentity(std::string configured = {}, InterfaceSource *source = nullptr);
    Expected<IdentityInterface> Find() const;
    Expected<std::string> Ip() const;

private:
    std::string configured_;
    InterfaceSource *source_;
};

// Lower-case hex bytes joined by colons; empty for no bytes.
std::string FormatHardwareAddr(const std::vector<std::uint8_t> &bytes);

}  // namespace vantor
