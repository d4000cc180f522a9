#include "server/software/upgrade/admission.hpp"

#include "global/errorCode.hpp"
#include "server/download/fileDownload.hpp"
#include "server/software/upgradeSteps.hpp"

namespace vantor {

std::expected<UpgradeRecord, UpgradeRefusal> ReadUpgradeCommand(const Command &cmd,
                                                                const std::string &previousSoftwareType,
                                                                std::int64_t received,
                                                                std::chrono::seconds probation) {
    if (cmd.error) {
        return std::unexpected(UpgradeRefusal{cmd.error, kCodeBadPayload, cmd.error->message});
    }
    UpgradeRecord r;
    r.messageId = cmd.Text("messageId");
    r.softwareType = cmd.Text("softwareType");
    r.url = cmd.Text("software");
    r.sha256 = cmd.Text("sha256");
    r.previousSoftwareType = previousSoftwareType;
    r.received = received;
    r.probationSeconds = probation.count();
    if (!isPlainName(r.softwareType)) {
        return std::unexpected(UpgradeRefusal{Error(ErrorCode::Generic, "invalid softwareType"),
                                              kCodeDownloadDirFailed, "invalid softwareType"});
    }
    if (auto known = checkUpgradeType(r.softwareType); !known) {
        return std::unexpected(UpgradeRefusal{known.error(), kCodeDownloadFailed, known.error().message});
    }
    auto size = ParsePackageSize(cmd.Text("size"));
    if (!size) {
        return std::unexpected(UpgradeRefusal{size.error(), kCodeDownloadFailed, size.error().message});
    }
    r.size = *size;
    return r;
}

std::optional<UpgradeRefusal> AdmitManifest(const CommandContext &ctx, const Command &cmd, UpgradeRecord &r) {
    auto manifest = checkManifest(ctx, cmd, r.softwareType);
    if (!manifest) {
        return UpgradeRefusal{manifest.error(), kCodeDownloadFailed, manifest.error().message};
    }
    r.manifest = std::move(*manifest);
    // A signed size is the one that bounds the download; an unsigned one that
    // contradicts it is no package of this manifest.
    if (r.manifest && r.manifest->size) {
        if (r.size && *r.size != *r.manifest->size) {
            Error err(ErrorCode::Generic, "manifest: size " + std::to_string(*r.size) +
                                              " of the command differs from the manifest's " +
                                              std::to_string(*r.manifest->size));
            return UpgradeRefusal{err, kCodeDownloadFailed, err.message};
        }
        r.size = r.manifest->size;
    }
    return std::nullopt;
}

}  // namespace vantor
