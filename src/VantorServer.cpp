#include "VantorServer.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "logger/logger.hpp"
#include "server/mqtt/client.hpp"
#include "server/software/softwareManage.hpp"
#include "utils/commonUtils.hpp"
#include "utils/httpClient.hpp"
#include "utils/jsonFileUtil.hpp"
#include "utils/library.hpp"
#include "utils/netIdentity.hpp"
#include "utils/synchClock.hpp"
#include "utils/waitGroup.hpp"
#include "utils/wallClock.hpp"

namespace vantor {

std::atomic<VantorServer *> server{nullptr};

namespace {

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::int64_t WallClockMs() {
    return WallClockUnixMs();
}

}  // namespace

VantorServer::VantorServer() : VantorServer(SupervisorSeams{}) {}

VantorServer::VantorServer(SupervisorSeams seams) : seams_(std::move(seams)) {
    if (!seams_.nowMs) seams_.nowMs = WallClockMs;
    if (!seams_.sleep) seams_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!seams_.getIP) seams_.getIP = [] { return GetIP(); };
    if (!seams_.getMacAddr) seams_.getMacAddr = [](const std::string &name) { return GetMacAddr(name); };
    if (!seams_.getMqttConfig)
        seams_.getMqttConfig = [this](const std::string &d) { return getMqttConfig(d); };
    if (!seams_.synchServerTime) {
        seams_.synchServerTime = [this](const std::string &d) { return SynchServerTime(d, PlatformLimits); };
    }
    if (!seams_.connectToMqttBroker) {
        seams_.connectToMqttBroker = [this](const std::optional<MqttConfig> &c) {
            (void)connectToMqttBroker(c);
        };
    }
    if (!seams_.hasSession) seams_.hasSession = [] { return Proxy.load() != nullptr; };
    if (!seams_.sessionConnected) {
        seams_.sessionConnected = [] {
            auto s = Proxy.load();
            return s != nullptr && s->IsConnected();
        };
    }
    if (!seams_.restartSession) {
        seams_.restartSession = [] {
            if (auto s = Proxy.load()) {
                s->Close();
                s->Start();
            }
        };
    }
}

std::unique_ptr<VantorServer> NewServer() {
    return std::make_unique<VantorServer>();
}

void VantorServer::Open() {
    WaitGroup wg;
    auto config = ReadJson2Map(PATH.Get() + "/baseconfig.json");
    if (!config) {
        log::Error("read baseconfig file failured, exception->", config.error());
    }
    ConfigMap map = config ? std::move(*config) : ConfigMap{};
    std::string domain = Strval(FindValue(map, "domain"));
    const json::Value *salt = FindValue(map, "mqttSalt");
    if (salt == nullptr || salt->IsNull()) {
        log::Error("mqtt salt not configured");
    } else {
        Salt.Set(Strval(salt));
    }

    // Read once: an unreadable file at upgrade time must not switch the check off.
    if (std::string key = Strval(FindValue(map, "upgradePublicKey")); !key.empty()) {
        Manager.UpgradePublicKey.Set(key.front() == '/' ? key : PATH.Get() + "/" + key);
    }

    // The loop keeps this domain for its whole life; a change in the file takes
    // effect at the next start.
    std::thread([this, domain] { loop(domain); }).detach();

    wg.Add(1);
    Manager.Open(wg);
    // Nothing lowers the count: the main thread stays here for the life of the process.
    wg.Wait();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

void VantorServer::loop(std::string domain) {
    for (;;) {
        supervise(domain);
        seams_.sleep(kPassPause);
    }
}

void VantorServer::supervise(const std::string &domain) {
    if (auto ip = seams_.getIP()) {
        IP.Set(*ip);
    }
    if (seams_.hasSession()) {
        if (!seams_.sessionConnected()) {
            log::Info("re init mqtt client");
            seams_.restartSession();
        }
        synchClock(domain);
        return;
    }

    log::Info("init mqtt client");
    auto mac = seams_.getMacAddr("eth0");
    if (!mac) {
        mac = seams_.getMacAddr("en0");
    }
    MacAddress.Set(Upper(mac ? *mac : std::string()));
    auto config = seams_.getMqttConfig(domain);
    if (config) {
        // The clock is set before the first connection attempt.
        synchClock(domain);
    }
    seams_.connectToMqttBroker(config);
}

void VantorServer::synchClock(const std::string &domain) {
    if (Timestamp.load() == 0) {
        Timestamp.store(seams_.nowMs());
    } else {
        // A clock moved backwards gives a negative difference: no synchronisation.
        std::int64_t diff = seams_.nowMs() - Timestamp.load();
        if (diff < kClockCheckMs) {
            return;
        }
        Timestamp.store(seams_.nowMs());
    }
    // Set before trying, so a failure is tried again only 30 days later.
    if (auto r = seams_.synchServerTime(domain); !r) {
        log::Error("synch server time failured, exception->", r.error());
    }
}

std::optional<MqttConfig> VantorServer::getMqttConfig(const std::string &domain) {
    std::string url = domain + "/platform/auth/getMqttConfig?edgeNo=vantor_" + MacAddress.Get();
    bool responded = false;
    auto body = domain.empty()
                    ? Expected<std::string>(MakeError(ErrorCode::Http, "no platform address configured"))
                    : HttpGet(url, PlatformLimits, &responded);
    if (!body) {
        if (responded) {
            log::Error("read all data failured, exception->", body.error());
        } else {
            log::Error("get mqtt config failured, exception->", body.error());
        }
        return std::nullopt;
    }
    auto config = DecodeMqttConfig(*body);
    if (!config) {
        log::Error("unmarshal failured, exception->", config.error());
        return std::nullopt;
    }
    if (config->Code != 0) {
        log::Error("get mqtt config failured, exception->", config->Msg);
        return std::nullopt;
    }
    return std::move(*config);
}

Expected<std::shared_ptr<Client>> VantorServer::connectToMqttBroker(const std::optional<MqttConfig> &config) {
    if (!config) {
        return MakeError(ErrorCode::Generic, "mqtt config is missing");
    }
    const auto &data = config->Data;
    std::string password = MqttPassword(data.Secret, data.Ts, Salt.Get());
    std::string host = data.ServerUrl + ":" + data.Port;
    std::string mac = MacAddress.Get();
    auto session = NewClient(host, "vantor_" + mac, password, "mqttedge_vantor_" + mac, onRecMqttMessage);
    if (!session) {
        // Cannot happen with the host and client id built above; kept for the contract.
        return MakeError(ErrorCode::Generic, "mqtt session not created: empty broker address or client id");
    }
    session->SetQOS(0);
    session->SetkeepAliveInterval(std::chrono::seconds(30));
    session->SetPingTimeout(std::chrono::seconds(5));
    // Stored before the first Start, so a command that arrives while the first
    // connection is still being set up finds the session to answer through.
    Proxy.store(session);
    session->Start();
    return session;
}

void dispatchCommand(const std::string &topic, const std::string &content, const CommandHandlers &handlers) {
    if (topic.find("/software") != std::string::npos && handlers.softwareInfo) {
        handlers.softwareInfo(content);
    }
    if (topic.find("/reset") != std::string::npos && handlers.reset) {
        handlers.reset(content);
    }
    if (topic.find("/upgrade") != std::string::npos && handlers.upgrade) {
        handlers.upgrade(content);
    }
}

void onRecMqttMessage(const std::string &topic, const std::string &content) {
    log::Info("rec topic->", topic, " content->", content);
    try {
        std::thread([topic, content] {
            CommandHandlers handlers{
                [](const std::string &c) { (void)Manager.ReplySoftwareInfo(c); },
                [](const std::string &c) { (void)Manager.ResetSoftware(c); },
                [](const std::string &c) { (void)Manager.UpdateSoftware(c); },
            };
            dispatchCommand(topic, content, handlers);
        }).detach();
    } catch (const std::system_error &e) {
        // Out of threads: the command is dropped, but not without a trace.
        log::Error("run command failured, exception->", e.what());
    }
}

}  // namespace vantor
