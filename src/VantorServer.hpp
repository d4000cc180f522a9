// The top object: opens the daemon and, for the life of the process, brings up
// and repairs the broker session, keeps the IP address current and keeps the
// clock in step with the platform. Also the platform client and the dispatcher
// of received commands.
//
// Two threads share the work. The supervision loop makes a pass every 10 s (IP
// address, clock). The session's thread brings the session up and repairs it on
// a schedule of its own (SessionSchedule): a fleet that loses its broker must not
// come back in step, so every wait is drawn at random and grows while failures
// go on, and a connection attempt holds no pass.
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
#include "utils/baseConfig.hpp"
#include "utils/error.hpp"
#include "utils/netIdentity.hpp"
#include "utils/platformClient.hpp"
#include "utils/retryPolicy.hpp"

namespace vantor {

// What the supervision loop and the session's repair need from the world, so
// tests can drive them step by step without waiting, without a platform and
// without a broker.
struct SupervisorSeams {
    std::function<std::int64_t()> nowMs;                   // wall clock, ms since the epoch
    std::function<std::int64_t()> monoMs;                  // a monotonic clock, ms: the session's schedule
    std::function<void(std::chrono::milliseconds)> sleep;  // the pause between passes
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
    // The real world: clock, shell, platform, broker.
    VantorServer();
    // Seams left empty keep their real implementation.
    explicit VantorServer(SupervisorSeams seams);
    ~VantorServer();
    VantorServer(const VantorServer &) = delete;
    VantorServer &operator=(const VantorServer &) = delete;

    // Reads baseconfig.json again (the platform address, the broker salt and the
    // upgrade key), starts the supervision loop and the session's own thread,
    // opens the software manager and blocks the calling thread for the life of
    // the process.
    [[noreturn]] void Open();

    // One pass of the supervision loop (without the pause after it): the IP
    // address, and the clock check once a session exists. A pass never waits
    // for the broker: the session has a thread of its own.
    void supervise();

    // The session's thread, one step: what the schedule says is due now
    // (bring-up: identity, configuration, the session; or a connection attempt,
    // which may take the whole connect timeout), after noting a connection that
    // was lost since the last step. Gives the next step and when it is due.
    SessionSchedule::Step SessionStep();
    // Wakes the session's thread at once (a connection was lost).
    void WakeSession();

    // Synchronises the clock on the first call and then once 30 days have passed
    // since the last attempt, successful or not.
    void synchClock();

    // The device's broker configuration from the platform, or none (each failure
    // logged).
    std::optional<MqttConfig> getMqttConfig();

    // Derives the broker credentials, makes the device session and stores it in
    // Proxy, not started: its first connection attempt is the session thread's
    // next step. Fails only without a configuration.
    Expected<std::shared_ptr<Client>> connectToMqttBroker(const std::optional<MqttConfig> &config);

    // Wall-clock ms at which the last clock synchronisation was started; 0 means
    // never.
    std::int64_t Timestamp() const;

    // The platform's API. Open points it at the configured address before the
    // threads start, and they keep it for their whole life: a change of "domain"
    // in the file takes effect at the next start. Read-only after that.
    PlatformClient Platform;

    // The 8-character salt agreed with the platform for the broker password.
    Guarded<std::string> Salt;

    // "interface" of the configuration: the one interface that names the device,
    // or "" for the built-in choice. Set by Open before the threads start.
    std::string Interface;
    // "platformTimeZone": the zone of the platform's time. Set like Interface.
    std::string PlatformTimeZone = "Asia/Shanghai";

    // The device's TLS files for the broker ("caFile", "certFile", "keyFile"),
    // none when none is configured. Set by Open before the threads start;
    // read-only after that.
    std::optional<TlsConfig> BrokerTls;

    static constexpr std::int64_t kClockCheckMs = 2'592'000'000;  // 30 days
    static constexpr std::chrono::seconds kPassPause{10};
    // How often the session's thread looks whether its connection is still up,
    // besides being woken when the connection is lost.
    static constexpr std::chrono::seconds kLossPoll{1};

    // Checks the TLS files of the configuration (one error line for each that
    // cannot be read) and hands them to the HTTP client and to BrokerTls.
    void useTlsFiles(const BaseConfig &config);

private:
    [[noreturn]] void loop();
    void sessionLoop(std::stop_token stop);
    void bringUp();
    void connect();

    SupervisorSeams seams_;

    mutable std::mutex clockMu_;  // guards timestamp_; never held while the clock is set
    std::int64_t timestamp_{0};

    // The session's thread only: its schedule, whether the session in Proxy has
    // had its first attempt, and what the last bring-up said about the device's
    // interface ("" before the first), so that a lasting state is logged once.
    SessionSchedule schedule_;
    bool begun_{false};
    bool sessionTried_{false};
    std::string identityNote_;

    std::mutex wakeMu_;  // guards woken_ (with wakeCv_)
    std::condition_variable_any wakeCv_;
    bool woken_{false};
    std::jthread session_;
};

std::unique_ptr<VantorServer> NewServer();

// The largest command payload that is read; a larger one is answered -1 on its
// reply topic without being decoded or copied.
inline constexpr std::size_t kMaxCommandPayload = 64 * 1024;

// The handler of every message on the command topics, on the MQTT client's
// delivery thread. Never blocks and never hands a message back: it logs the
// message and queues the handlers of the command rows the topic matches for a
// small pool of workers (the info commands together, reset and upgrade each on
// a lane of their own), or, when that lane has no room (or, for the upgrade,
// one is already there), refuses it at once with -12 "busy: ..." and the
// command's messageId, answered by a worker of its own. The queues together
// hold at most 2 MiB of payload; a refused payload is logged by its first 256
// bytes.
void onRecMqttMessage(const std::string &topic, std::string_view content);

// Commands queued or running, and command worker threads alive (tests and
// benches watch them settle).
std::size_t CommandsPending();
std::size_t CommandThreads();

}  // namespace vantor
