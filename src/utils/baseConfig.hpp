// The base configuration: baseconfig.json in the install directory, one JSON
// object. Every key the daemon reads is a field of BaseConfig, with the value it
// takes when the key is missing or null beside it. Keys the daemon does not know
// are never read here; an upgrade to the HVAC application carries them through
// its rewrite of the file (ReadJson2Map / WriteMap2File) unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace vantor {

// A value of any JSON kind is taken as its Strval text: the number 2 gives "2",
// true gives "true". An empty string stays empty; only a missing key or a null
// selects the default.
struct BaseConfig {
    // "softwareType": the software this device runs ("vantor", "hvac", "box").
    // Missing or null: "vantor".
    std::string SoftwareType = "vantor";
    // "domain": base address of the platform's HTTP API (scheme, host, optional
    // port), used as it is, a trailing slash included. Missing or null: "", and
    // every platform request then fails before anything is sent.
    std::string Domain;
    // "mqttSalt": the 8-character salt agreed with the platform for the broker
    // password. Missing or null: none; the server then logs "mqtt salt not
    // configured" and derives the password with an empty salt.
    std::optional<std::string> MqttSalt;
    // "upgradePublicKey": the PEM key that upgrade manifests must be signed with,
    // made absolute here: a path not starting with "/" is taken relative to the
    // install directory. Missing, null or "": "", and packages are not
    // signature-checked.
    std::string UpgradePublicKey;
    // "caFile": PEM roots trusted in addition to the system's, for the platform,
    // the broker (TLS and WSS) and downloads. "certFile" and "keyFile": the
    // device's certificate (chain) and its private key, PEM, presented to the
    // broker and to the platform when they ask for one. When only one of the two
    // is given, that one file holds both the certificate and the key. Paths are
    // made absolute like "upgradePublicKey". Missing, null or "": "", and
    // connections behave as without these keys (system roots, no certificate).
    std::string CaFile;
    std::string CertFile;
    std::string KeyFile;
    // "interface": the network interface whose MAC names the device. Missing,
    // null or "": "", and the daemon takes eth0, en0, or the first Ethernet
    // interface in name order.
    std::string Interface;
    // "platformTimeZone": the zone in which the platform's time service states
    // its time (a zone database name, or a POSIX TZ string such as "CST-8").
    // Missing, null or "": "Asia/Shanghai".
    std::string PlatformTimeZone = "Asia/Shanghai";
    // "downloadTimeout": the seconds a package download may take in all, every
    // attempt and pause included; 0: no limit. "downloadMinSpeed": the bytes a
    // second below which a transfer is broken off once it has been that slow for
    // 120 s (and tried again like a dropped one); 0: only the rule of 120 s
    // without a byte. Each a whole number from 0 to 2147483647, a JSON number or
    // text. Missing or null: 3600 and 256; any other value also gives the
    // default, with one error line naming the key and the value.
    std::int64_t DownloadTimeout = 3600;
    std::int64_t DownloadMinSpeed = 256;
    // "readyTimeout": how many seconds an upgrade's ready.sh may run before it is
    // killed and the upgrade fails, a whole number above 0. Missing, null or
    // anything else: 1800.
    std::chrono::seconds ReadyTimeout{1800};
    // "probationSeconds": how long the software an upgrade switched to is
    // watched before the upgrade counts as healthy; an application that does
    // not stay up in that time is rolled back. A whole number from 0 to
    // 2147483647 (0: no watch, the upgrade is healthy at once). Missing or null:
    // 120; any other value also, with one error line.
    std::chrono::seconds ProbationSeconds{120};
    // "diskReserve": the bytes an upgrade leaves free on the file system it
    // downloads and unpacks to; a package that would eat into them is refused or
    // stopped. A whole number from 0 to 2147483647, a JSON number or text.
    // Missing or null: 16 MiB; any other value also, with one error line.
    std::int64_t DiskReserve = 16 * 1024 * 1024;
    // "proxy": the proxy URL ("http://[user:password@]host:port") for the
    // platform's requests and package downloads, in place of the proxy
    // variables of the environment. Missing, null or "": none, and the
    // environment's http_proxy, https_proxy, all_proxy and no_proxy apply.
    std::string Proxy;
    // "logMaxBytes": the most bytes the log files together may hold; past it the
    // oldest go first, and when today's alone would pass it further lines are
    // dropped (counted in a line once a minute). A whole number above 0, a JSON
    // number or text. Missing or null: 67108864 (64 MiB); any other value also,
    // with one error line.
    std::uint64_t LogMaxBytes = 64ULL * 1024 * 1024;
    // "statusTopic": whether the device keeps its retained status on
    // ".../status" (and leaves its will there), for brokers whose rules refuse
    // it. true or false, a JSON boolean or that text. Missing or null: true;
    // any other value also, with one error line.
    bool StatusTopic = true;

    // What the reading found wrong, one text each, in the order found: the
    // file itself ("baseconfig.json: " and why it could not be read), then each
    // value that was replaced by its default. Empty when the file was read
    // whole. Said to the operator (--check-config, the service status).
    std::vector<std::string> Problems;
};

// The TLS files of a configuration that cannot be read, one error text each
// ("caFile /opt/vantor/ca.pem: No such file or directory"); empty when every
// configured file can be read. A file left unreadable is still handed to the
// connections, which then fail instead of falling back to less trust or no
// certificate.
std::vector<std::string> UnreadableTlsFiles(const BaseConfig &config);

// installDir + "/baseconfig.json" (so "/baseconfig.json" when the working
// directory could not be determined).
std::string BaseConfigPath(const std::string &installDir);

// Reads the base configuration of `installDir`. A file that is missing,
// unreadable, empty or not a JSON object gives the defaults above, and two error
// lines: ReadJson2Map's own, then "read baseconfig file failured, exception->"
// with the same text. The second one is written as the caller's, so the log names
// the routine that wanted the configuration. A top-level null is no failure: it
// gives the defaults silently. Reads the file anew on every call.
BaseConfig ReadBaseConfig(const std::string &installDir,
                          const std::source_location &caller = std::source_location::current());

}  // namespace vantor
