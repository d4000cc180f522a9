// Whether an upgrade command may start at all, decided before anything is
// touched: its payload, its type, its sizes and, with an upgrade key, its
// signed manifest. What is admitted becomes the record the upgrade starts from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/command.hpp"
#include "server/software/context.hpp"
#include "server/software/upgrade/record.hpp"

namespace vantor {

// Why a command is refused: the failure report's code and text (at stage
// "download").
struct UpgradeRefusal {
    std::optional<Error> err;
    std::int32_t code;
    std::string text;
};

// The command's own facts: a JSON object, a plain name of a type the device
// installs, a size that is a number. `previousSoftwareType` is what the device
// runs now; `received` when the command came (Unix seconds).
std::expected<UpgradeRecord, UpgradeRefusal> ReadUpgradeCommand(const Command &cmd,
                                                                const std::string &previousSoftwareType,
                                                                std::int64_t received,
                                                                std::chrono::seconds probation);

// With an upgrade key, the signed manifest (upgradeSteps.hpp, checkManifest),
// and its size held against the command's; the record takes both.
std::optional<UpgradeRefusal> AdmitManifest(const CommandContext &ctx, const Command &cmd,
                                            UpgradeRecord &record);

}  // namespace vantor
