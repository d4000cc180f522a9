// The keeper: every period it makes sure the selected application runs, and
// steps aside while an upgrade replaces the application's files.
#include "logger/logger.hpp"
#include "server/software/softwareManage.hpp"

namespace vantor {

void softwareManage::keep(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(sleepMu_);
            sleepCv_.wait_for(lock, stop, period_, [] { return false; });
        }
        if (stop.stop_requested()) {
            return;
        }
        KeeperPass();
    }
}

void softwareManage::KeeperPass() {
    if (SoftwareInfo.Get() != nullptr) {
        runTask();
    }
    tendRecord();
}

void softwareManage::runTask() {
    const Info *info = SoftwareInfo.Get();
    if (info == nullptr) {
        return;
    }
    // A failed lookup gives empty text and so counts as "not running".
    auto pids = ctx_.shell.FindPids(info->Cmd);
    const bool running = pids && !pids->empty();
    if (watchPass(running) == ProbationStep::Unhealthy) {
        return;  // rolled back, or tried to: the next pass starts what is selected now
    }
    if (running) {
        return;
    }
    info = SoftwareInfo.Get();
    {
        std::lock_guard lock(appFilesMu_);
        if (upgradeOwnsApp_) {
            return;  // an upgrade is replacing the application; the next pass looks again
        }
        keeperStarting_ = true;
    }
    // A start script that does not return may be the application itself, run in
    // the foreground: it is left running, and while it lives the runner refuses
    // to start it again. With the application missing, one still running is hung.
    ctx_.shell.EndLeftRunning(info->StartFilePath);
    auto started = ctx_.shell.RunWithLimits(info->StartFilePath,
                                            CommandLimits{.limit = startLimit_, .leaveRunning = true});
    {
        std::lock_guard lock(appFilesMu_);
        keeperStarting_ = false;
    }
    appFilesCv_.notify_all();
    if (started) {
        return;
    }
    const std::string &text = started.error().message;
    if (text == LastError) {
        return;
    }
    LastError = text;
    log::Error("run software failure, exception->", text);
}

void softwareManage::holdKeeper() {
    std::unique_lock lock(appFilesMu_);
    upgradeOwnsApp_ = true;
    appFilesCv_.wait(lock, [&] { return !keeperStarting_; });
}

void softwareManage::releaseKeeper() {
    std::lock_guard lock(appFilesMu_);
    upgradeOwnsApp_ = false;
}

}  // namespace vantor
