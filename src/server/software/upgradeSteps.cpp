#include "server/software/upgradeSteps.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "logger/logger.hpp"
#include "utils/archive.hpp"
#include "utils/installedVersions.hpp"
#include "utils/jsonFileUtil.hpp"
#include "utils/packageCheck.hpp"
#include "utils/synchClock.hpp"
#include "utils/wallClock.hpp"

namespace vantor {

// With no '/' and neither dot name, the text stays a single component below the directory it is
// appended to: "hvac" passes, "../hvac" and "" do not.
bool isPlainName(const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

Result checkUpgradeType(const std::string &softwareType) {
    if (softwareType == HVAC->Name || softwareType == VANTOR->Name) {
        return Ok();
    }
    return MakeError(ErrorCode::Generic, "unknown softwareType \"" + softwareType + "\": only \"" +
                                             HVAC->Name + "\" and \"" + VANTOR->Name + "\" are installed");
}

Result prepareDownloadArea(const std::string &downloadPath) {
    auto exists = PathExists(downloadPath);
    if (!exists) {
        return std::unexpected(exists.error());
    }
    if (*exists) {
        // Whatever stays behind shows as the mkdir's failure.
        std::error_code ignored;
        std::filesystem::remove_all(downloadPath, ignored);
    }
    // mkdir makes one level only, so the parent of `downloadPath` must already exist.
    if (::mkdir(downloadPath.c_str(), 0777) != 0) {
        return SystemError("mkdir " + downloadPath);
    }
    return Ok();
}

Expected<std::optional<Manifest>> checkManifest(const CommandContext &ctx, const Command &cmd,
                                                const std::string &softwareType) {
    // Copied once, so the empty test and the signature check use the same key.
    const std::string publicKey = ctx.upgradePublicKey.Get();
    if (publicKey.empty()) {
        return std::optional<Manifest>();
    }
    auto field = cmd.fields.find("manifest");
    if (field == cmd.fields.end() || field->second.IsNull()) {
        return MakeError(ErrorCode::Generic,
                         "manifest: the command carries none (upgradePublicKey is set: a signed manifest is "
                         "required)");
    }
    // Only a string keeps the signed bytes as they were: an object would be
    // read and written again.
    const std::string *text = field->second.AsString();
    if (text == nullptr) {
        return MakeError(ErrorCode::Generic, "manifest: must be a JSON string holding the manifest's text");
    }
    auto manifest = OpenManifest(*text, cmd.Text("signature"), publicKey);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    // The two empty fields are the current time and the installed version; each is filled below
    // only when it is known and needed.
    ManifestTarget target{softwareType, ctx.macAddress(), std::nullopt, std::nullopt};
    // Before the platform has set the clock, local time could wrongly expire a manifest or keep it
    // alive, so `now` stays empty.
    if (ClockSetFromPlatform()) {
        target.now = WallClockUnixSeconds();
    }
    // A manifest that allows a downgrade never has the version record read, so an unreadable
    // record cannot block it. Otherwise that failure ends the check.
    if (!manifest->allowDowngrade) {
        auto installed = InstalledVersion(InstalledVersionsPath(ctx.installDir()), softwareType);
        if (!installed) {
            return MakeError(ErrorCode::Generic,
                             "manifest: cannot tell the installed version: " + installed.error().message);
        }
        target.installedVersion = *installed;
    }
    if (auto r = CheckManifestTarget(*manifest, target); !r) {
        return std::unexpected(r.error());
    }
    return std::optional<Manifest>(std::move(*manifest));
}

Result fetchPackage(const std::string &url, const std::string &packageFile, const PackageChecks &checks,
                    const DownloadProgress &fb, std::optional<std::int64_t> size, const HttpLimits &limits) {
    if (auto r = DownloadFile(url, packageFile, fb, limits, size); !r) {
        return r;
    }
    return checkPackage(packageFile, checks);
}

Result checkPackage(const std::string &packageFile, const PackageChecks &checks) {
    // Nothing of the package is unpacked or run before it is known to be the one
    // the platform meant.
    if (!checks.sha256.empty()) {
        if (auto r = CheckPackageSha256(packageFile, checks.sha256); !r) {
            return r;
        }
    }
    if (checks.manifest) {
        if (auto r = CheckManifestDigest(packageFile, *checks.manifest); !r) {
            return r;
        }
    }
    return Ok();
}

std::optional<std::int64_t> ProgressThrottle::Next(std::int64_t length, std::int64_t downLen) {
    // Without an announced length there is no percentage to form.
    if (length <= 0) {
        return std::nullopt;
    }
    std::int64_t tmpPer = downLen * 100 / length;
    if (tmpPer < 100 && tmpPer < currentPer_ + 15) {
        return std::nullopt;
    }
    currentPer_ = tmpPer;
    return tmpPer;
}

// Only the error is passed on. After a failure, entries extracted earlier are still in
// `unpackDir`.
Result unpackPackage(const std::string &packageFile, const std::string &unpackDir) {
    auto unzipped = Unzip(packageFile, unpackDir);
    if (unzipped.error) {
        return std::unexpected(*unzipped.error);
    }
    return Ok();
}

namespace {

// The last line of a transcript that holds anything but white space, trimmed.
std::string LastLine(const std::string &text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // For "one\ntwo \n\n" `end` drops from 10 to 7, the newline before it is at 3, `begin` becomes
    // 4 and the result is "two".
    size_t end = text.size();
    while (end > 0 && blank(text[end - 1])) --end;
    size_t begin = text.rfind('\n', end == 0 ? 0 : end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    while (begin < end && blank(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

}  // namespace

Result runReadyScript(Shell &shell, const std::string &unpackDir, const std::string &logPath,
                      std::chrono::seconds limit) {
    const std::string readyScript = QuoteForShell(unpackDir + "/ready.sh");
    (void)shell.Run("chmod +x " + readyScript);
    std::string transcript;
    auto r = shell.RunWithLimits(readyScript, CommandLimits{.limit = limit, .transcript = &transcript});
    // Kept for whoever asks why an upgrade failed; a write failure costs only that.
    {
        std::ofstream log(logPath, std::ios::binary | std::ios::trunc);
        log << transcript;
    }
    if (r) {
        return Ok();
    }
    Error err = r.error();
    if (err.code == ErrorCode::TimedOut) {
        err.message = "ready.sh " + err.message;
    }
    log::Error("ready.sh (output in " + logPath + ", last line \"" + LastLine(transcript) +
                   "\") failured, exception->",
               err.message);
    return std::unexpected(std::move(err));
}

Result rewriteSoftwareType(const std::string &configPath, const std::string &softwareType) {
    auto map = ReadJson2Map(configPath);
    ConfigMap updated = map ? std::move(*map) : ConfigMap{};
    // Overwrites an existing entry, where a plain insert would keep the old type.
    updated.insert_or_assign("softwareType", json::Value(softwareType));
    return WriteMap2File(configPath, updated);
}

}  // namespace vantor
