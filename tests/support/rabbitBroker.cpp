/*
 * Runs a private RabbitMQ node as two child processes, an epmd and the server, around one
 * temporary directory. The first Start goes through prepare, which draws the ports, writes the
 * configuration and brings epmd up; only then is the node launched and polled until its MQTT port
 * answers. The node name and the chosen ports are the shared state: rabbitEnv turns them into the
 * environment of the node and, through envAssignments, of rabbitmqctl, so that the two find each
 * other. Ctl and AddUser therefore need a Start that succeeded.
 */
#include "rabbitBroker.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <vector>

namespace vantor::testing {

namespace {

using namespace std::chrono_literals;

// The programs themselves, not Debian's wrappers in /usr/sbin: those switch to the
// rabbitmq user and its /var/lib/rabbitmq, which a private node must not share.
constexpr const char *kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char *kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
constexpr const char *kEpmd = "/usr/bin/epmd";

// Boot takes 5-20 s on a loaded machine; the orderly stop about 3 s.
constexpr auto kBootTimeout = 120s;
constexpr auto kStopGrace = 15000ms;

std::atomic<int> gNodeSeq{0};

// Distinct free ports: each probe binds and releases, so pick again on a clash.
std::vector<int> freePorts(size_t n) {
    std::vector<int> ports;
    while (ports.size() < n) {
        // A probe that gives no port, or one already in the list, is dropped and the loop draws
        // again, so the result holds n different positive ports.
        int p = FreeTcpPort();
        if (p > 0 && std::find(ports.begin(), ports.end(), p) == ports.end()) {
            ports.push_back(p);
        }
    }
    return ports;
}

}  // namespace

// The pid keeps test processes apart and the counter keeps brokers within one process apart: with
// pid 4242 the first two are vantor-test-4242-0@localhost and vantor-test-4242-1@localhost.
RabbitBroker::RabbitBroker()
    : nodeName_("vantor-test-" + std::to_string(::getpid()) + "-" + std::to_string(gNodeSeq.fetch_add(1)) +
                "@localhost") {}

// The node goes first, while the epmd it is registered with still runs. Both processes are ended
// here, before the members, and with them the directory they work in, are destroyed.
RabbitBroker::~RabbitBroker() {
    Stop();
    epmd_.Stop();
}

bool RabbitBroker::Installed(std::string *why) {
    for (const char *path : {kServer, kCtl, kEpmd}) {
        if (::access(path, X_OK) != 0) {
            if (why != nullptr) {
                *why = std::string(path) + " is not installed (Debian packages rabbitmq-server, erlang-base)";
            }
            return false;
        }
    }
    return true;
}

namespace {

std::map<std::string, std::string> rabbitEnv(const std::string &dir, const std::string &node, int amqpPort,
                                             int distPort, int epmdPort, int ctlDistPort) {
    // Each rabbitmqctl run is an Erlang node too and needs a distribution port, so it gets a small
    // range. The cap keeps the range valid: 40000 gives 40000 to 40010, 65530 gives 65530 to
    // 65535.
    int ctlMax = std::min(ctlDistPort + 10, 65535);
    return {
        {"PATH", "/usr/lib/rabbitmq/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        // The Erlang cookie lives in $HOME: the node and rabbitmqctl share it there.
        {"HOME", dir},
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"},
        {"RABBITMQ_NODENAME", node},
        {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_NODE_PORT", std::to_string(amqpPort)},
        {"RABBITMQ_DIST_PORT", std::to_string(distPort)},
        {"RABBITMQ_CTL_DIST_PORT_MIN", std::to_string(ctlDistPort)},
        {"RABBITMQ_CTL_DIST_PORT_MAX", std::to_string(ctlMax)},
        {"ERL_EPMD_PORT", std::to_string(epmdPort)},
        {"ERL_EPMD_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_MNESIA_BASE", dir + "/mnesia"},
        {"RABBITMQ_LOG_BASE", dir + "/log"},
        {"RABBITMQ_PID_FILE", dir + "/node.pid"},
        {"RABBITMQ_CONFIG_FILE", dir + "/rabbitmq.conf"},
        {"RABBITMQ_ADVANCED_CONFIG_FILE", dir + "/advanced.config"},
        {"RABBITMQ_ENABLED_PLUGINS_FILE", dir + "/enabled_plugins"},
        // Nothing from /etc/rabbitmq.
        {"RABBITMQ_CONF_ENV_FILE", dir + "/rabbitmq-env.conf"},
        {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
    };
}

}  // namespace

// The same variables as the node's, as shell words for Ctl. Values are quoted because paths and
// the Erlang arguments may hold spaces or braces; the trailing space lets a command follow
// directly.
std::string RabbitBroker::envAssignments() const {
    std::string out;
    for (const auto &[k, v] :
         rabbitEnv(dir_.Path(), nodeName_, amqpPort_, distPort_, epmdPort_, ctlDistPort_)) {
        out += k + "=" + ShellQuote(v) + " ";
    }
    return out;
}

bool RabbitBroker::prepare(std::string *why) {
    if (!Installed(why)) {
        return false;
    }
    // Drawn in one call because only then are the five checked against each other.
    auto ports = freePorts(5);
    amqpPort_ = ports[0];
    mqttPort_ = ports[1];
    distPort_ = ports[2];
    epmdPort_ = ports[3];
    ctlDistPort_ = ports[4];
    // The node and rabbitmqctl must present the same cookie, so it has to exist before either
    // runs. Erlang rejects a cookie file that group or others can access, hence 0600 and then
    // owner read only.
    WriteFile(dir_ / ".erlang.cookie",
              "VANTORTEST" + std::to_string(::getpid()) + "X" + nodeName_.substr(0, 20), 0600);
    std::filesystem::permissions(dir_ / ".erlang.cookie", std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::replace);
    // Console logging matters to the tests as well: Start directs the node's output to node.out,
    // which Log() reads back for failure messages.
    WriteFile(dir_ / "rabbitmq.conf", "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqpPort_) +
                                          "\n"
                                          "mqtt.listeners.tcp.default = 127.0.0.1:" +
                                          std::to_string(mqttPort_) +
                                          "\n"
                                          "mqtt.allow_anonymous = true\n"
                                          "mqtt.vhost = /\n"
                                          "mqtt.exchange = amq.topic\n"
                                          "loopback_users = none\n"
                                          "log.console = true\n"
                                          "log.console.level = info\n"
                                          "log.file.level = info\n");
    // A device's user name is "vantor_<MAC>": without this the plugin would read
    // the part before the first colon as a virtual host.
    WriteFile(dir_ / "advanced.config", "[{rabbitmq_mqtt,[{ignore_colons_in_username,true}]}].\n");
    WriteFile(dir_ / "enabled_plugins", "[rabbitmq_mqtt].\n");
    WriteFile(dir_ / "rabbitmq-env.conf", "");
    // An epmd of the node's own, as a child: one that the node started by itself
    // would outlive every test.
    if (!epmd_.Start({kEpmd, "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"}, dir_.Path(),
                     std::nullopt, dir_ / "epmd.out")) {
        if (why != nullptr) {
            *why = "cannot start epmd";
        }
        return false;
    }
    // The wait ends on an open port or on a dead child, whichever comes first, so a failed epmd
    // does not cost the full 10 s. Running() is asked again because the wait alone does not tell
    // the two apart.
    if (!WaitFor([&] { return PortAccepts(epmdPort_) || !epmd_.Running(); }, 10s, 20ms) || !epmd_.Running()) {
        if (why != nullptr) {
            *why = "epmd did not come up: " + ReadFile(dir_ / "epmd.out");
        }
        epmd_.Stop();
        return false;
    }
    // Set only once epmd is up. After any earlier failure the next Start calls prepare again
    // instead of launching a node without its epmd.
    prepared_ = true;
    return true;
}

bool RabbitBroker::Start(std::string *why) {
    if (!prepared_ && !prepare(why)) {
        return false;
    }
    if (Running()) {
        return true;
    }
    // Built from the stored name, directory and ports, so a restarted node comes back at the same
    // address and opens the same database.
    auto env = rabbitEnv(dir_.Path(), nodeName_, amqpPort_, distPort_, epmdPort_, ctlDistPort_);
    if (!node_.Start({kServer}, dir_.Path(), env, dir_ / "node.out")) {
        if (why != nullptr) {
            *why = "cannot start rabbitmq-server";
        }
        return false;
    }
    // True also when the node has exited, so that a crash during boot is reported at once rather
    // than after 120 s.
    bool up = WaitFor([&] { return !node_.Running() || PortAccepts(mqttPort_); }, kBootTimeout, 100ms);
    // `up` picks the message: true here means that the process ended, false that the time ran out
    // with the port still closed.
    if (!up || !node_.Running()) {
        if (why != nullptr) {
            *why = std::string(up ? "rabbitmq-server ended" : "rabbitmq-server did not open its MQTT port") +
                   " during boot:\n" + Log();
        }
        // Ends a node that is still booting. epmd and the prepared files stay, so another Start
        // can try again on the same ports.
        Stop();
        return false;
    }
    return true;
}

void RabbitBroker::Stop() {
    // Only the node is stopped; epmd keeps running because Restart skips prepare and would not
    // bring it back.
    node_.Stop(kStopGrace);
}

bool RabbitBroker::Restart(std::string *why) {
    Stop();
    return Start(why);
}

bool RabbitBroker::Running() {
    return node_.Running();
}

ShellResult RabbitBroker::Ctl(const std::string &args) const {
    // `args` goes into the shell line as it is, so callers quote whatever needs it, as AddUser
    // does. stderr is merged into the output, and a call cut off after 60 s gives a nonzero
    // status.
    return Shell("cd " + ShellQuote(dir_.Path()) + " && env " + envAssignments() + "timeout 60 " + kCtl +
                 " -n " + ShellQuote(nodeName_) + " " + args + " 2>&1");
}

bool RabbitBroker::AddUser(const std::string &user, const std::string &password, std::string *why) {
    // The user must exist before permissions can be set on it. The three patterns are configure,
    // write and read. If the second command fails, the user remains without these permissions.
    for (const auto &args : {"add_user " + ShellQuote(user) + " " + ShellQuote(password),
                             "set_permissions -p / " + ShellQuote(user) + " '.*' '.*' '.*'"}) {
        auto r = Ctl(args);
        if (r.status != 0) {
            if (why != nullptr) {
                *why = "rabbitmqctl " + args + " failed: " + r.output;
            }
            return false;
        }
    }
    return true;
}

std::string RabbitBroker::Log() const {
    std::string out = ReadFile(dir_ / "node.out");
    std::error_code ec;
    // With the error code overload a log directory that does not exist yet gives an empty loop
    // instead of an exception, so Log() also works when the node died early.
    for (const auto &entry : std::filesystem::directory_iterator(dir_ / "log", ec)) {
        if (entry.path().extension() == ".log") {
            out += "--- " + entry.path().filename().string() + "\n" + ReadFile(entry.path());
        }
    }
    return out;
}

}  // namespace vantor::testing
