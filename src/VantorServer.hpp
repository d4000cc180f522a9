// The top object: opens the daemon and, for the life of the process, brings up
// and repairs the broker session, keeps the IP address current and keeps the
// clock in step with the platform. Also the platform client and the dispatcher
// of received commands.
//
// Two threads share the work. The housekeeping pass runs every 10 s (IP
// address, clock). The supervision thread brings the session up and repairs it
// on a schedule of its own (SessionSchedule): a fleet that loses its broker must
// not come back in step, so every wait is drawn at random and grows while
// failures go on, and a connection attempt holds no pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "global/common.hpp"
#include "model/mqtt_config.hpp"
#include "server/mqtt/client.hpp"
#include "server/mqtt/mqtt.hpp"
#include "server/software/softwareManage.hpp"
#include "utils/baseConfig.hpp"
#include "utils/error.hpp"
#include "utils/guarded.hpp"
#include "utils/netIdentity.hpp"
#include "utils/platformClient.hpp"
#include "utils/retryPolicy.hpp"
#include "utils/serviceNotifier.hpp"
#include "utils/shell.hpp"
#include "utils/stoppableThread.hpp"

namespace vantor {

class CommandQueues;
struct DaemonContext;

// What the supervision thread and the housekeeping pass need from the world,
// so tests can drive them step by step without waiting, without a platform and
// without a broker. Views of the daemon's context: a seam left empty takes its
// collaborator from there.
struct SupervisorSeams {
    std::function<std::int64_t()> nowMs;   // wall clock, ms since the epoch
    std::function<std::int64_t()> monoMs;  // a monotonic clock, ms: the session's schedule
    std::function<Expected<std::string>()> getIP;
    // The interface whose MAC names the device (see FindIdentityInterface).
    std::function<Expected<IdentityInterface>()> identity;
    std::function<std::optional<MqttConfig>()> getMqttConfig;
    std::function<Result()> synchServerTime;
    // Makes the session from a configuration and stores it in Proxy, not started.
    std::function<void(const MqttConfig &)> connectToMqttBroker;
    // The session in Proxy, if any, and whether it is connected.
    std::function<bool()> hasSession;
    std::function<bool()> sessionConnected;
    // One connection attempt of the session in Proxy (what it had is closed
    // first), and how it ended.
    std::function<Client::StartOutcome()> connectSession;
    // Empties Proxy (the session closed), so that bring-up runs again.
    std::function<void()> dropSession;
    // A fresh number in [0, 1) for each wait; the real one is seeded per process.
    std::function<double()> random;
};

class VantorServer {
public:
    // Over the daemon's context, which must outlive it; seams left empty take
    // their collaborator from it.
    explicit VantorServer(DaemonContext &ctx, SupervisorSeams seams = {});
    // Stops what Start started, waiting as long as that takes.
    ~VantorServer();
    VantorServer(const VantorServer &) = delete;
    VantorServer &operator=(const VantorServer &) = delete;

    // Says what the configuration lacks (no broker salt, unreadable TLS files),
    // hands its bounds to the HTTP client, starts the supervision thread and the
    // housekeeping pass and opens the software manager. Returns at once.
    void Start();
    // Ends what Start started: no further pass, bring-up or connection attempt,
    // no new command taken, the session disconnected (DISCONNECT sent). Waits
    // at most `grace` for the threads; true when all of them ended, false when
    // one is still inside what cannot be interrupted (a connection attempt, a
    // command's shell command or download), left to the end of the process.
    bool Stop(std::chrono::milliseconds grace);

    // One pass of the 10 s loop (without the pause after it): the IP address, and
    // the clock check once a session exists. A pass never waits for the broker.
    void housekeep();

    // One step of the supervision, on the supervision thread: what the
    // schedule says is due now (bring-up: identity, configuration, clock, the
    // session; or a connection attempt, which may take the whole connect
    // timeout), after noting a connection that was lost since the last step.
    // Gives the next step and when it is due.
    SessionSchedule::Step supervise();
    // Wakes the supervision thread at once (a connection was lost).
    void WakeSession();

    // Synchronises the clock on the first call and then once 30 days have passed
    // since the last attempt, successful or not, counted from the clock as the
    // attempt left it.
    void synchClock();

    // The device's broker configuration from the platform, or none (each failure
    // logged).
    std::optional<MqttConfig> getMqttConfig();

    // Derives the broker credentials, makes the device session and stores it in
    // Proxy, not started: its first connection attempt is the supervision thread's
    // next step. Fails only without a configuration.
    Expected<std::shared_ptr<Client>> connectToMqttBroker(const std::optional<MqttConfig> &config);

    // Wall-clock ms at which the last clock synchronisation ended (read after
    // the clock was set); 0 means never.
    std::int64_t Timestamp() const;

    // The device's TLS files for the broker ("caFile", "certFile", "keyFile"),
    // none when none is configured.
    const std::optional<TlsConfig> &BrokerTls() const { return brokerTls_; }
    // Checks the configuration's TLS files (one error line for each that cannot
    // be read) and hands them to the HTTP client; Start does it.
    void useTlsFiles();

    // What the session is doing, in one line for the service manager
    // ("connected to <broker> as <MAC>", "waiting for the platform: <why>");
    // "" before the first step.
    std::string Activity() const { return activity_.Get(); }
    // Ticked by the supervision thread on every turn of its loop.
    const ProgressTick &SupervisionProgress() const { return supervisionProgress_; }

    static constexpr std::int64_t kClockCheckMs = 2'592'000'000;  // 30 days
    static constexpr std::chrono::seconds kPassPause{10};
    // How often the supervision thread looks whether its connection is still up,
    // besides being woken when the connection is lost.
    static constexpr std::chrono::seconds kLossPoll{1};

private:
    void loop(std::stop_token stop);
    void sessionLoop(std::stop_token stop);
    // One connection attempt of the session in Proxy, and what its outcome schedules.
    void connect();

    DaemonContext &ctx_;
    SupervisorSeams seams_;
    std::optional<TlsConfig> brokerTls_;

    mutable std::mutex clockMu_;  // guards timestamp_ and synching_; never held while the clock is set
    std::int64_t timestamp_{0};
    bool synching_{false};  // a synchronisation is running on one of the two threads

    // The supervision thread only: its schedule, whether the session in Proxy has
    // had its first attempt, and what the last bring-up said about the device's
    // interface ("" before the first), so that a lasting state is logged once.
    SessionSchedule schedule_;
    bool begun_{false};
    bool sessionTried_{false};
    std::string identityNote_;
    std::string brokerHost_;  // of the session in Proxy, for Activity
    Guarded<std::string> activity_{};
    ProgressTick supervisionProgress_;

    std::atomic<bool> stopping_{false};  // set by Stop: no step acts any more
    std::mutex wakeMu_;                  // guards woken_ (with wakeCv_)
    std::condition_variable_any wakeCv_;
    bool woken_{false};
    StoppableThread session_;
    StoppableThread housekeeping_;
};

// Asks the platform for the time and sets the system clock and then the
// hardware clock from it through `shell` (SetClockFromPlatform with the first 12
// characters of data). Fails when the request, the body, "code" or the date
// command fails, or data is not such a time (nothing is run then).
Result SynchServerTime(const PlatformClient &platform, const std::string &zone, Shell &shell);

// The largest command payload that is read; a larger one is answered -1 on its
// reply topic without being decoded or copied.
inline constexpr std::size_t kMaxCommandPayload = 64 * 1024;

// Where received commands wait for the workers that run them: the info
// commands together (up to four at once), reset and upgrade each on a lane of
// their own, and the answers to the commands that are refused. Together they
// hold at most 2 MiB of payload. Nothing runs here before a command arrives.
class CommandQueues {
public:
    explicit CommandQueues(softwareManage &manager);
    ~CommandQueues();
    CommandQueues(const CommandQueues &) = delete;
    CommandQueues &operator=(const CommandQueues &) = delete;

    // Takes no new command from now on; commands still waiting are dropped
    // (not taken), and the ones running are waited for at most `grace`. True
    // when none is left running.
    bool Stop(std::chrono::milliseconds grace);

    // Commands queued or running, and worker threads alive (tests and benches
    // watch them settle).
    std::size_t Pending() const;
    std::size_t Threads() const;

    // The lanes themselves, known only where commands are queued.
    struct Lanes;

private:
    friend void onRecMqttMessage(CommandQueues &queues, const std::string &topic, std::string_view content);
    softwareManage &manager_;
    std::unique_ptr<Lanes> lanes_;
};

// The handler of every message on the command topics, on the MQTT client's
// delivery thread. Never blocks and never hands a message back: it logs the
// message and queues the handler of the command whose topic it came on for
// `queues`' workers, or, when that lane has no room (or, for the upgrade, one
// is already there), refuses it at once with -12 "busy: ..." and the command's
// messageId, answered by a worker of its own. A refused payload is logged by
// its first 256 bytes. Once the queues are stopped it takes nothing.
void onRecMqttMessage(CommandQueues &queues, const std::string &topic, std::string_view content);

}  // namespace vantor
