// The steps of an upgrade, each on its own so it can be checked alone. The
// upgrade handler runs them in this order, reports progress between them and
// turns a step's failure into its reply code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "global/common.hpp"
#include "model/command.hpp"
#include "server/download/fileDownload.hpp"
#include "server/software/context.hpp"
#include "server/software/softwareInfo.hpp"
#include "utils/error.hpp"
#include "utils/packageCheck.hpp"

namespace vantor {

// A software type becomes a file name in the download area: one plain name only.
bool isPlainName(const std::string &name);

// The types a device installs: "hvac" and "vantor". Any other is refused
// before anything is touched, with a text naming it and the two.
Result checkUpgradeType(const std::string &softwareType);

// Empties the download area: whatever is at `downloadPath` goes (a failure to
// remove it is ignored) and an empty directory is made there (0777 less the
// umask). Fails when the path cannot be looked at or the directory not made.
Result prepareDownloadArea(const std::string &downloadPath);

// With an upgrade key (`ctx.upgradePublicKey`), the command must carry a signed
// manifest: "manifest", a JSON string whose value is the manifest's exact text,
// and "signature" over those bytes. The manifest must name `softwareType`, list
// this device if it lists any, not be past its "notAfter" once the clock has
// been set from the platform, and name a version newer than the one recorded
// for the type in installedVersions.json beside baseconfig.json, unless it
// allows a downgrade. Everything here is known before the package is fetched.
// Without a key nothing is checked and no manifest is given back (a manifest in
// the command is then ignored). Its "size" is the package's length, for the
// download to hold it to.
Expected<std::optional<Manifest>> checkManifest(const CommandContext &ctx, const Command &cmd,
                                                const std::string &softwareType);

// What a package must match before any of it is unpacked or run.
struct PackageChecks {
    std::string sha256;                // hex digest the command names; empty: not checked
    std::optional<Manifest> manifest;  // its "sha256" is checked when there is one
};

// Whether the file is the package the checks name.
Result checkPackage(const std::string &packageFile, const PackageChecks &checks);

// Downloads `url` into `packageFile`, reporting to `fb`, then checks the file.
// `size`, when known, is the package's length: more bytes than that fail. A
// partial file left in `packageFile`.download by an earlier try is continued
// where the server allows it.
Result fetchPackage(const std::string &url, const std::string &packageFile, const PackageChecks &checks,
                    const DownloadProgress &fb, std::optional<std::int64_t> size = std::nullopt,
                    const HttpLimits &limits = DownloadLimits());

// Which download percentages an upgrade reports: the first once 15 is reached,
// then each one at least 15 points above the last reported, and every call at
// 100 or more. Nothing without an announced length.
class ProgressThrottle {
public:
    // The percentage to publish for this call, if any.
    std::optional<std::int64_t> Next(std::int64_t length, std::int64_t downLen);

private:
    std::int64_t currentPer_{0};
};

// Unpacks the package into `unpackDir`.
Result unpackPackage(const std::string &packageFile, const std::string &unpackDir);

// Makes `unpackDir`/ready.sh executable (a failure is ignored) and runs it in the
// shell's working directory for at most `limit`. What it printed (standard
// output and error as they came, the last 64 KiB) is written to `logPath`. Fails
// with the script's failure, a missing script included, or "ready.sh timed out
// after N s" once its process group has been killed at the limit; a failure
// also gets one error line in the log naming `logPath` and quoting its last
// line.
Result runReadyScript(Shell &shell, const std::string &unpackDir, const std::string &logPath,
                      std::chrono::seconds limit);

// Replaces the value of "softwareType" in the configuration file, keeping every
// other key; a file that is missing or not an object gives one holding that key
// alone.
Result rewriteSoftwareType(const std::string &configPath, const std::string &softwareType);

}  // namespace vantor
