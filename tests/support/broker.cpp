/*
 * Runs mosquitto as a child process and talks to it through its command line tools. The first
 * Start picks ports, makes certificates and writes the configuration and logins into one temporary
 * directory; only then is prepared_ set, and later starts launch from the same files. UseTls
 * therefore has to come before that first Start, while SetUsers can rewrite the logins between
 * starts. A subscriber's tool prints to a file which each query reads afresh. Broker steps that
 * fail return false and put the reason in why when it is not null.
 */
#include "broker.hpp"

#include <glob.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>

namespace vantor::testing {

namespace {

using namespace std::chrono_literals;

// These tools are started by absolute path, without a shell; openssl, python3 and mosquitto_passwd
// go through Shell and are found by name.
constexpr const char *kMosquitto = "/usr/sbin/mosquitto";
constexpr const char *kSub = "/usr/bin/mosquitto_sub";
constexpr const char *kStdbuf = "/usr/bin/stdbuf";  // the tool's output is a file: no buffering
constexpr const char *kPub = "/usr/bin/mosquitto_pub";

// Gives 0 to 15, or -1 for a character that is no hex digit, which unhex takes as the end of the
// data.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Turns pairs of digits into bytes: "4a6F" gives 4*16+10 = 74 'J' and 6*16+15 = 111 'o'. An odd
// last digit is dropped, and an empty string, as for an empty payload, gives an empty result.
std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = hexValue(hex[i]);
        int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            break;
        }
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Runs a tool to its end, bounded; true when it exited with status 0.
bool runTool(const std::vector<std::string> &argv, const std::string &logFile,
             std::chrono::milliseconds timeout) {
    Process p;
    if (!p.Start(argv, {}, std::nullopt, logFile)) {
        return false;
    }
    // An exit status appears only once the tool has ended; a tool still running at the timeout is
    // stopped and counts as failed.
    if (!WaitFor([&] { return p.ExitStatus().has_value(); }, timeout, 10ms)) {
        p.Stop();
        return false;
    }
    int st = *p.ExitStatus();
    // WEXITSTATUS means something only after a normal exit, so a tool killed by a signal is ruled
    // out first.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Numbers the subscribers of this process, so that two made at once still get different client
// ids.
std::atomic<int> gToolSeq{0};

}  // namespace

Broker::Broker() : Broker(Options{}) {}

Broker::Broker(Options options) : options_(std::move(options)) {}

// Stopping here, before the members are destroyed, means the broker has ended by the time its
// directory goes.
Broker::~Broker() {
    Stop();
}

// Only stores the paths; writeConfig puts them into mosquitto.conf, and it runs only while the
// broker is not yet prepared.
void Broker::UseTls(std::string certFile, std::string keyFile, std::string clientCaFile) {
    tlsCertFile_ = std::move(certFile);
    tlsKeyFile_ = std::move(keyFile);
    clientCaFile_ = std::move(clientCaFile);
}

// Looks for the name of a WebSocket function in the broker's binary. grep exits with 0 only when
// it finds a match, so the status is the answer and the printed count is not used.
bool Broker::WebSocketsSupported() {
    auto r = Shell(std::string("grep -c mosq_websockets_init ") + kMosquitto + " 2>/dev/null");
    return r.status == 0;
}

std::string Broker::Log() const {
    return ReadFile(LogFile());
}

bool Broker::makeCertificates(std::string *why) {
    const std::string d = ShellQuote(dir_.Path());
    WriteFile(dir_ / "ca.cnf",
              "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
              "[dn]\nCN = Vantor Test CA\n"
              "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\n");
    // One shell command is built up with &&, so the first openssl failure ends the chain and its
    // output becomes the reason. The cd lets the remaining file names be relative.
    std::string cmd = "cd " + d +
                      " && openssl req -x509 -config ca.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                      " -nodes -keyout ca.key -out ca.crt -days 3 2>&1";
    // Both certificates are signed by the same CA. "wrong" differs in the host it names, so a
    // client that trusts ca.crt can refuse it only by checking the host name.
    for (const auto &[name, san] :
         {std::pair<std::string, std::string>{"server", "DNS:localhost,IP:127.0.0.1"},
          {"wrong", "DNS:wrong.example"}}) {
        std::string cn = name == "server" ? "localhost" : "wrong.example";
        WriteFile(dir_ / (name + ".cnf"),
                  "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + cn + "\n");
        WriteFile(
            dir_ / (name + ".ext"),
            "subjectAltName = " + san + "\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n");
        cmd += " && openssl req -new -config " + name +
               ".cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
               " -keyout " +
               name + ".key -out " + name +
               ".csr 2>&1"
               " && openssl x509 -req -in " +
               name +
               ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3"
               " -extfile " +
               name + ".ext -out " + name + ".crt 2>&1";
    }
    auto r = Shell(cmd);
    if (r.status != 0) {
        if (why != nullptr) {
            *why = "openssl failed: " + r.output;
        }
        return false;
    }
    return true;
}

// Writes the login files as well as mosquitto.conf, so the ports must have been picked and, with
// TLS, the certificates made.
bool Broker::writeConfig(std::string *why) {
    std::ostringstream c;
    c << "per_listener_settings false\n";
    c << "persistence false\n";
    // Started as root, mosquitto would otherwise switch to an unprivileged account, which may be
    // unable to read the keys or write the log here.
    if (::geteuid() == 0) {
        c << "user root\n";
    }
    c << "log_dest file " << LogFile() << "\n";
    c << "log_type all\n";
    c << "connection_messages true\n";
    // Without users and without the plugin anyone may connect. The plugin wins over the password
    // file whenever dynamicSecurity is set.
    if (options_.users.empty() && !options_.dynamicSecurity) {
        c << "allow_anonymous true\n";
    } else if (options_.dynamicSecurity) {
        glob_t g{};
        std::string plugin;
        // The directory under /usr/lib depends on the machine's architecture, hence the pattern;
        // the first match is copied before globfree releases the list.
        if (::glob("/usr/lib/*/mosquitto_dynamic_security.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
            plugin = g.gl_pathv[0];
        }
        ::globfree(&g);
        if (plugin.empty()) {
            if (why != nullptr) {
                *why = "mosquitto_dynamic_security.so not found";
            }
            return false;
        }
        c << "allow_anonymous false\n";
        c << "plugin " << plugin << "\n";
        c << "plugin_opt_config_file " << (dir_ / "users.json") << "\n";
    } else {
        c << "allow_anonymous false\n";
        c << "password_file " << (dir_ / "passwd") << "\n";
    }
    if (!writeLogins(why)) {
        return false;
    }
    c << "listener " << port_ << " 127.0.0.1\n";
    if (options_.tls) {
        // In mosquitto.conf certfile, keyfile, cafile and protocol belong to the listener line
        // above them, so each group must stay directly below its own listener.
        c << "listener " << tlsPort_ << " 127.0.0.1\n";
        if (tlsCertFile_.empty()) {
            c << "certfile " << (dir_ / "server.crt") << "\nkeyfile " << (dir_ / "server.key") << "\n";
        } else {
            c << "certfile " << tlsCertFile_ << "\nkeyfile " << tlsKeyFile_ << "\n";
        }
        if (!clientCaFile_.empty()) {
            c << "cafile " << clientCaFile_ << "\nrequire_certificate true\n";
        }
        // Uses the fixture's own certificate even after UseTls, which is why Start makes
        // certificates whenever tls is set.
        c << "listener " << wrongTlsPort_ << " 127.0.0.1\n";
        c << "certfile " << (dir_ / "wrong.crt") << "\nkeyfile " << (dir_ / "wrong.key") << "\n";
    }
    if (options_.websockets) {
        c << "listener " << wsPort_ << " 127.0.0.1\n";
        c << "protocol websockets\n";
    }
    // True only with WebSockets on and a certificate from UseTls, so both paths written below are
    // the caller's.
    if (wssListener()) {
        c << "listener " << wssPort_ << " 127.0.0.1\nprotocol websockets\n";
        c << "certfile " << tlsCertFile_ << "\nkeyfile " << tlsKeyFile_ << "\n";
        if (!clientCaFile_.empty()) {
            c << "cafile " << clientCaFile_ << "\nrequire_certificate true\n";
        }
    }
    WriteFile(dir_ / "mosquitto.conf", c.str());
    return true;
}

bool Broker::Start(std::string *why) {
    if (!prepared_) {
        if (options_.websockets && !WebSocketsSupported()) {
            if (why != nullptr) {
                *why = "this mosquitto has no WebSocket listeners";
            }
            return false;
        }
        // Distinct free ports: each probe binds and releases, so pick again on a clash.
        std::vector<int> ports;
        // Five ports are picked whatever the options, so the fixed indexes below hold. If the
        // probes give 4001, 4001, 4002, the second is skipped and the list holds 4001 and 4002.
        while (ports.size() < 5) {
            int p = FreeTcpPort();
            if (p > 0 && std::find(ports.begin(), ports.end(), p) == ports.end()) {
                ports.push_back(p);
            }
        }
        port_ = ports[0];
        tlsPort_ = ports[1];
        wrongTlsPort_ = ports[2];
        wsPort_ = ports[3];
        wssPort_ = ports[4];
        if (options_.tls && !makeCertificates(why)) {
            return false;
        }
        if (!writeConfig(why)) {
            return false;
        }
        // Set last, so that a first start which fails in the certificates or the configuration
        // does all the preparation again next time.
        prepared_ = true;
    }
    // Starting a broker that already runs changes nothing and succeeds.
    if (Running()) {
        return true;
    }
    if (!proc_.Start({kMosquitto, "-c", dir_ / "mosquitto.conf"}, dir_.Path(), std::nullopt,
                     dir_ / "mosquitto.out")) {
        if (why != nullptr) {
            *why = "cannot start mosquitto";
        }
        return false;
    }
    // Only listeners that writeConfig has put in the file may be listed; a port nobody listens on
    // would hold the wait until its timeout.
    std::vector<int> ports{port_};
    if (options_.tls) {
        ports.push_back(tlsPort_);
        ports.push_back(wrongTlsPort_);
    }
    if (options_.websockets) {
        ports.push_back(wsPort_);
    }
    if (wssListener()) {
        ports.push_back(wssPort_);
    }
    // A dead process also ends the wait, so a rejected configuration fails at once and not after
    // 10 seconds. The check below then tells that case from a broker that is ready.
    bool ready = WaitFor(
        [&] {
            if (!proc_.Running()) {
                return true;
            }
            return std::all_of(ports.begin(), ports.end(), PortAccepts);
        },
        10s, 20ms);
    if (!ready || !proc_.Running()) {
        if (why != nullptr) {
            *why = "mosquitto did not come up: " + ReadFile(dir_ / "mosquitto.out") + Log();
        }
        // Comes after the message has been built and leaves no half-started broker behind.
        proc_.Stop();
        return false;
    }
    return true;
}

// Called from writeConfig on the first start and from SetUsers afterwards, so it must replace
// earlier logins, not add to them.
bool Broker::writeLogins(std::string *why) {
    if (options_.dynamicSecurity) {
        // The platform simulator writes the plugin's file (salted PBKDF2 hashes).
        ::unlink((dir_ / "users.json").c_str());
        const std::string sim = SupportDir() + "/../../tools/platform-sim";
        for (const auto &[user, password] : options_.users) {
            auto r = Shell("python3 " + ShellQuote(sim) + " add-login --dynsec-file " +
                           ShellQuote(dir_ / "users.json") + " --user " + ShellQuote(user) + " --password " +
                           ShellQuote(password) + " 2>&1");
            if (r.status != 0) {
                if (why != nullptr) {
                    *why = "platform-sim add-login failed: " + r.output;
                }
                return false;
            }
        }
        return true;
    }
    if (options_.users.empty()) {
        return true;
    }
    // mosquitto_passwd without -c updates an existing file. Writing an empty one first provides it
    // and drops users who are no longer in the map.
    WriteFile(dir_ / "passwd", "");
    for (const auto &[user, password] : options_.users) {
        auto r = Shell("mosquitto_passwd -b " + ShellQuote(dir_ / "passwd") + " " + ShellQuote(user) + " " +
                       ShellQuote(password) + " 2>&1");
        if (r.status != 0) {
            if (why != nullptr) {
                *why = "mosquitto_passwd failed: " + r.output;
            }
            return false;
        }
    }
    return true;
}

bool Broker::SetUsers(std::map<std::string, std::string> users, std::string *why) {
    options_.users = std::move(users);
    // Before the first start the map is only stored, since writeConfig will write the logins
    // itself.
    return !prepared_ || writeLogins(why);
}

void Broker::Stop() {
    proc_.Stop();
}

bool Broker::Restart(std::string *why) {
    Stop();
    return Start(why);
}

bool Broker::Running() {
    return proc_.Running();
}

// Takes the port at this moment, and it is 0 until the broker's first Start has picked one.
BrokerSubscriber::BrokerSubscriber(const Broker &broker, const std::string &filter, int qos,
                                   const std::string &user, const std::string &password)
    : BrokerSubscriber(broker.Port(), filter, qos, user, password) {}

BrokerSubscriber::BrokerSubscriber(int port, const std::string &filter, int qos, const std::string &user,
                                   const std::string &password) {
    // The client id joins the process id and a counter, because a broker drops an older connection
    // when a second one uses its id. -d prints the protocol steps WaitReady looks for. The format
    // gives the retain flag, QoS, topic and payload in hex, so a payload with line breaks still
    // fills one line.
    std::vector<std::string> argv{
        kStdbuf,
        "-o0",
        kSub,
        "-h",
        "127.0.0.1",
        "-p",
        std::to_string(port),
        "-i",
        "vantor-test-sub-" + std::to_string(::getpid()) + "-" + std::to_string(gToolSeq.fetch_add(1)),
        "-t",
        filter,
        "-q",
        std::to_string(qos),
        "-d",
        "-F",
        "=MSG %r %q %t %x"};
    if (!user.empty()) {
        argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    proc_.Start(argv, {}, std::nullopt, dir_ / "sub.out");
}

BrokerSubscriber::~BrokerSubscriber() {
    proc_.Stop();
}

std::string BrokerSubscriber::Output() const {
    return ReadFile(dir_ / "sub.out");
}

// A message published before the SUBACK may be missed unless it is retained, so tests wait here
// before they publish.
bool BrokerSubscriber::WaitReady(std::chrono::milliseconds timeout) {
    return WaitFor([&] { return ReadFile(dir_ / "sub.out").find("received SUBACK") != std::string::npos; },
                   timeout, 20ms);
}

std::vector<BrokerSubscriber::Message> BrokerSubscriber::Messages() const {
    std::vector<Message> out;
    // mosquitto_sub may be half-way through a line: only whole lines count.
    std::string text = ReadFile(dir_ / "sub.out");
    // Cuts after the last line break: "a\nbc" becomes "a\n", and text without a line break becomes
    // empty.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The tool's debug lines share this file; the prefix tells messages from them.
        if (line.rfind("=MSG ", 0) != 0) {
            continue;
        }
        std::istringstream in(line.substr(5));
        int retained = 0;
        Message m;
        // Stays empty when the payload is empty, as nothing is left on the line to read.
        std::string hex;
        in >> retained >> m.qos >> m.topic >> hex;
        m.retained = retained != 0;
        m.payload = unhex(hex);
        out.push_back(std::move(m));
    }
    return out;
}

// Parses the whole output again at each poll. More than n messages may be there when it returns
// true.
bool BrokerSubscriber::WaitForMessages(size_t n, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return Messages().size() >= n; }, timeout, 20ms);
}

bool BrokerPublish(const Broker &broker, const std::string &topic, const std::string &payload, int qos,
                   bool retain, const std::string &user, const std::string &password) {
    return BrokerPublish(broker.Port(), topic, payload, qos, retain, user, password);
}

bool BrokerPublish(int port, const std::string &topic, const std::string &payload, int qos, bool retain,
                   const std::string &user, const std::string &password) {
    // The payload goes through a file because a program argument cannot hold a NUL byte. The
    // directory lives until runTool has returned, so the tool can read it throughout.
    TempDir dir("vantor-pub");
    WriteFile(dir / "payload", payload);
    std::vector<std::string> argv{kPub,  "-h", "127.0.0.1",         "-p", std::to_string(port), "-t",
                                  topic, "-q", std::to_string(qos), "-f", dir / "payload"};
    if (retain) {
        argv.emplace_back("-r");
    }
    if (!user.empty()) {
        argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    return runTool(argv, dir / "pub.out", 10s);
}

}  // namespace vantor::testing
