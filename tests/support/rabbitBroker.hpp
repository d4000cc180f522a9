// A real RabbitMQ node with its MQTT plugin, for tests: a private node (own node
// name, own epmd, data, logs and configuration in a temp dir) on free loopback
// ports, so it neither needs nor touches a system broker. User names may hold
// colons, as the devices' do. Logins are added with rabbitmqctl; clients without
// credentials are let in as the broker's default user (test-side tools).
// RabbitMQ boots in seconds, not milliseconds: start one per test suite.
#pragma once

#include <string>

#include "testing.hpp"

namespace vantor::testing {

class RabbitBroker {
public:
    RabbitBroker();
    ~RabbitBroker();
    RabbitBroker(const RabbitBroker &) = delete;
    RabbitBroker &operator=(const RabbitBroker &) = delete;

    // Whether rabbitmq-server (with its MQTT plugin) and epmd are installed.
    static bool Installed(std::string *why = nullptr);

    // Boots the node and waits (bounded) until its MQTT listener accepts. The
    // first start picks the ports and writes the configuration; later starts
    // reuse them and the node's data, so logins survive a restart. Gives false
    // with the reason (and the node's output) in `why`.
    bool Start(std::string *why = nullptr);
    // Stops the node (SIGTERM, its orderly shutdown, then SIGKILL) and waits until it is gone.
    void Stop();
    bool Restart(std::string *why = nullptr);
    bool Running();

    // A login with every permission on the default virtual host.
    bool AddUser(const std::string &user, const std::string &password, std::string *why = nullptr);
    // rabbitmqctl against this node, bounded; its exit status and output.
    ShellResult Ctl(const std::string &args) const;

    int Port() const { return mqttPort_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(mqttPort_); }
    std::string NodeName() const { return nodeName_; }
    std::string Dir() const { return dir_.Path(); }
    // The node's console output and its log files (for failure messages).
    std::string Log() const;

private:
    bool prepare(std::string *why);
    std::string envAssignments() const;

    TempDir dir_{"vantor-rabbit"};
    Process epmd_;
    Process node_;
    bool prepared_{false};
    std::string nodeName_;
    int amqpPort_{0};
    int mqttPort_{0};
    int distPort_{0};
    int epmdPort_{0};
    int ctlDistPort_{0};
};

}  // namespace vantor::testing
