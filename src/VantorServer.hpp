// The top object: opens the daemon and, for the life of the process, brings up
// and repairs the broker session, keeps the IP address current and keeps the
// clock in step with the platform. Also the platform client and the dispatcher
// of received commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "global/common.hpp"
#include "model/mqtt_config.hpp"
#include "server/mqtt/mqtt.hpp"
#include "utils/baseConfig.hpp"
#include "utils/error.hpp"
#include "utils/netIdentity.hpp"
#include "utils/platformClient.hpp"

namespace vantor {

// What the supervision loop needs from the world, so tests can drive many
// passes without waiting, without a platform and without a broker.
struct SupervisorSeams {
    std::function<std::int64_t()> nowMs;                   // wall clock, ms since the epoch
    std::function<void(std::chrono::milliseconds)> sleep;  // the pause between passes
    std::function<Expected<std::string>()> getIP;
    // The interface whose MAC names the device (see FindIdentityInterface).
    std::function<Expected<IdentityInterface>()> identity;
    std::function<std::optional<MqttConfig>()> getMqttConfig;
    std::function<Result()> synchServerTime;
    // Makes the session from a configuration and stores it in Proxy.
    std::function<void(const std::optional<MqttConfig> &)> connectToMqttBroker;
    // The session in Proxy, if any: whether it is connected, and its repair.
    std::function<bool()> hasSession;
    std::function<bool()> sessionConnected;
    std::function<void()> restartSession;
    // Whether the session's last connection attempt was refused for its login;
    // and dropping the session (Proxy emptied), so that bring-up runs again.
    std::function<bool()> sessionLoginRefused;
    std::function<void()> dropSession;
    // A number in [0, 1) that spreads the login back-off of a fleet over time.
    std::function<double()> jitter;
};

class VantorServer {
public:
    // The real world: clock, shell, platform, broker.
    VantorServer();
    // Seams left empty keep their real implementation.
    explicit VantorServer(SupervisorSeams seams);

    // Reads baseconfig.json again (the platform address, the broker salt and the
    // upgrade key), starts the supervision loop on a thread of its own, opens the
    // software manager and blocks the calling thread for the life of the process.
    [[noreturn]] void Open();

    // One pass of the supervision loop (without the pause after it).
    void supervise();

    // Synchronises the clock on the first call and then once 30 days have passed
    // since the last attempt, successful or not.
    void synchClock();

    // The device's broker configuration from the platform, or none (each failure
    // logged).
    std::optional<MqttConfig> getMqttConfig();

    // Derives the broker credentials, makes the device session, stores it in
    // Proxy and starts it. Fails only without a configuration.
    Expected<std::shared_ptr<Client>> connectToMqttBroker(const std::optional<MqttConfig> &config);

    // Wall-clock ms at which the last clock synchronisation was started; 0 means
    // never. Supervision thread only.
    std::int64_t Timestamp{0};

    // The platform's API. Open points it at the configured address before the
    // loop starts, and the loop keeps it for its whole life: a change of "domain"
    // in the file takes effect at the next start. Supervision thread only, after
    // that.
    PlatformClient Platform;

    // The 8-character salt agreed with the platform for the broker password.
    Guarded<std::string> Salt;

    // "interface" of the configuration: the one interface that names the device,
    // or "" for the built-in choice. Set by Open before the loop starts.
    std::string Interface;
    // "platformTimeZone": the zone of the platform's time. Set like Interface.
    std::string PlatformTimeZone = "Asia/Shanghai";

    // The device's TLS files for the broker ("caFile", "certFile", "keyFile"),
    // none when none is configured. Set by Open before the loop starts;
    // supervision thread only, after that.
    std::optional<TlsConfig> BrokerTls;

    static constexpr std::int64_t kClockCheckMs = 2'592'000'000;  // 30 days
    static constexpr std::chrono::seconds kPassPause{10};
    // After the broker refuses a login the configuration is fetched again (new
    // credentials) after one pause, then, while the refusals go on, after twice
    // as long each time up to this, give or take kLoginJitterPercent.
    static constexpr std::chrono::seconds kLoginBackoffMax{300};
    static constexpr int kLoginJitterPercent = 20;

    // Passes until bring-up after the n-th login refusal in a row, with
    // `jitter` in [0, 1): 1, 2, 4, 8, 16, then 30 passes (10 s each), the
    // second and later ones spread by up to ±20 %.
    static int LoginBackoffPasses(int refusals, double jitter);

    // Checks the TLS files of the configuration (one error line for each that
    // cannot be read) and hands them to the HTTP client and to BrokerTls.
    void useTlsFiles(const BaseConfig &config);

private:
    [[noreturn]] void loop();
    // After a connection attempt: a login refusal drops the session and
    // schedules the next bring-up; an accepted connection ends the back-off.
    void afterConnectAttempt();

    SupervisorSeams seams_;
    // Login refusals in a row, and the passes still to wait before the next
    // bring-up. Supervision thread only.
    int loginRefusals_{0};
    int passesBeforeBringUp_{0};
    // What the last bring-up said about the device's interface ("" before the
    // first), so that a lasting state is logged once, not every pass.
    std::string identityNote_;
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
