// The software manager: which application is selected, the keeper that keeps it
// running, and the handlers of the platform's commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "global/common.hpp"
#include "global/errorCode.hpp"
#include "server/cmd/linuxProcess.hpp"
#include "server/software/softwareInfo.hpp"
#include "utils/waitGroup.hpp"

namespace vantor {

// The three commands, for answers given without reading the payload.
enum class CommandKind { SoftwareInfo, Reset, Upgrade };

class softwareManage {
public:
    // `shell` and `period` are seams for tests; the daemon uses the real shell and 10 s.
    explicit softwareManage(Shell &shell = SystemShell(), std::chrono::milliseconds period = std::chrono::seconds(10));
    ~softwareManage();
    softwareManage(const softwareManage &) = delete;
    softwareManage &operator=(const softwareManage &) = delete;

    // Selects HVAC when SoftwareType is "hvac" and starts the keeper thread. The
    // caller has raised `wg` by one; the keeper never lowers it, so the caller's
    // wait lasts for the life of the process. A second Open does nothing.
    void Open(WaitGroup &wg);

    // One keeper pass: start the selected application when its process is missing.
    // Consecutive failures with the same text are logged once.
    void runTask();

    // The platform's commands. Each runs on a thread of its own, answers on its
    // reply topic through Proxy and gives the failure it reported, if any.
    // `content` is the raw payload; none (as distinct from empty) gets no answer.
    std::optional<VantorErrorCode> ReplySoftwareInfo(const std::optional<std::string> &content);
    std::optional<VantorErrorCode> ResetSoftware(const std::optional<std::string> &content);
    std::optional<VantorErrorCode> UpdateSoftware(const std::optional<std::string> &content);

    // Answers a command whose payload is not read at all (too large): -1 with
    // `text` on the command's reply topic; an upgrade on its progress topic at
    // stage "download".
    VantorErrorCode RefusePayload(CommandKind kind, const std::string &text);

    // The selected application: none (the supervisor alone) or HVAC.
    std::atomic<const Info *> SoftwareInfo{nullptr};

    // Path of the PEM key that upgrade packages must be signed with; empty when
    // packages are not signature-checked. Set once at start-up.
    Guarded<std::string> UpgradePublicKey;

    // Text of the last start failure the keeper logged (keeper thread only).
    std::string LastError;
    bool IsInit{false};
    bool Status{false};

private:
    void keep(std::stop_token stop);
    // From the moment an upgrade's ready script may replace the application's
    // files until the upgrade has finished, the keeper starts nothing; an
    // upgrade waits for a start already under way before it goes on.
    void holdKeeper();
    void releaseKeeper();

    Shell &shell_;
    std::mutex upgradeMu_;
    std::mutex appFilesMu_;  // guards upgradeOwnsApp_ and keeperStarting_; never held across a command
    std::condition_variable appFilesCv_;
    bool upgradeOwnsApp_{false};
    bool keeperStarting_{false};
    std::chrono::milliseconds period_;
    std::mutex sleepMu_;
    std::condition_variable_any sleepCv_;
    std::jthread keeper_;
};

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

// The one software manager of the process.
extern softwareManage Manager;

}  // namespace vantor
