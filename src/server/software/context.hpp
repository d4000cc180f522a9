// What the command handlers reach the world through: where replies go, the
// shell, the clock of reply timestamps, the install directory, the device's
// identity and its configuration: the software manager's view of the daemon's
// context (daemonContext.hpp); tests build their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "global/common.hpp"
#include "utils/error.hpp"
#include "utils/guarded.hpp"
#include "utils/shell.hpp"

namespace vantor {

inline constexpr std::chrono::seconds kDefaultReadyTimeout{1800};
inline constexpr std::chrono::seconds kDefaultProbation{120};

// Sends a message to the platform.
class Publisher {
public:
    virtual ~Publisher() = default;
    // Returns once the message has been handed to the connection.
    virtual Result Publish(const std::string &topic, const std::string &payload) = 0;
};

struct CommandContext {
    Publisher &publisher;
    Shell &shell;
    // Reply timestamps: decimal Unix seconds, read afresh for each message.
    std::function<std::string()> timestamp;
    // The install directory, the shell's working directory: the download area
    // and baseconfig.json lie in it.
    std::function<std::string()> installDir;
    // The device's identity, which the supervision loop learns and refreshes.
    std::function<std::string()> macAddress;
    std::function<std::string()> ip;
    // Records the software type the device now runs, after an upgrade switched it.
    std::function<void(const std::string &)> setSoftwareType;
    // Whether the platform can hear the device now (the session is connected);
    // none: always. An upgrade taken up after a restart waits for it.
    std::function<bool()> connected{};
    // Told, on the thread that changed it, each time the upgrade's record (its
    // state, and with it the selection or the installed version) changes; it
    // must return at once. None: nobody listens.
    std::function<void()> recordChanged{};
    // PEM key that upgrade manifests must be signed with; empty when packages are
    // not signature-checked. Set once at start-up.
    Guarded<std::string> upgradePublicKey{};
    // How long an upgrade's ready.sh may run before its process group is
    // killed and the upgrade fails. Set once at start-up.
    Guarded<std::chrono::seconds> readyTimeout{kDefaultReadyTimeout};
    // How long the software an upgrade switched to is watched before the
    // upgrade counts as healthy; 0: not watched. Set once at start-up.
    Guarded<std::chrono::seconds> probation{kDefaultProbation};

    std::string BaseConfigPath() const { return installDir() + "/baseconfig.json"; }
    std::string DownloadPath() const { return installDir() + "/download"; }
    // Publishes on the device's own topic ending in `suffix`.
    Result Reply(std::string_view suffix, const std::string &payload) const;
};

}  // namespace vantor
