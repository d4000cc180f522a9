// The device session against a local mosquitto: how long a publication takes to
// go out through the session and come back as a received command (median and
// p99 over 10,000 messages, one in flight at a time), how long a connection
// takes to come up, and the process's resident memory once connected.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "global/common.hpp"
#include "global/topicType.hpp"
#include "server/mqtt/client.hpp"
#include "support/broker.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a broker, connects one session and publishes small messages, waiting for each to come
// back before sending the next. The receive callback counts arrivals under a mutex and wakes main,
// which records the elapsed time as a sample; the samples are sorted when the figures are printed.
// Resident memory is read from /proc at three points and shows as -1 if the VmRSS line is not
// found. The exit status is 0 only if the session connected and no message was lost.
long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Sorts its own copy and picks the nearest rank: for 10,000 samples, p = 0.99 gives 9899.01 + 0.5,
// cut to index 9899. The input must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
    constexpr int kMessages = 10000;
    vantor::testing::Broker::Options options;
    options.tls = false;
    options.websockets = false;
    vantor::testing::Broker broker(options);
    std::string why;
    if (!broker.Start(&why)) {
        std::fprintf(stderr, "mosquitto: %s\n", why.c_str());
        return 1;
    }
    vantor::MacAddress.Set("AA:BB:CC:DD:EE:FF");
    vantor::IP.Set("127.0.0.1");
    vantor::SoftwareType.Set("vantor");
    long rssBefore = residentKiB();

    std::mutex mu;
    std::condition_variable cv;
    int received = 0;
    auto session = vantor::NewClient(broker.Address(), "", "", "vantor-bench",
                                     [&](const std::string &, std::string_view) {
                                         std::lock_guard lock(mu);
                                         ++received;
                                         cv.notify_all();
                                     },
                                     {"/software", "/reset", "/upgrade"});
    session->SetQOS(0);
    session->SetkeepAliveInterval(30s);
    session->SetPingTimeout(5s);

    auto t0 = Clock::now();
    session->Start();
    double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!session->IsConnected()) {
        std::fprintf(stderr, "session did not connect\n");
        return 1;
    }
    // Subscriptions are in place once the announcement has gone out.
    std::this_thread::sleep_for(500ms);
    long rssConnected = residentKiB();

    const std::string topic = vantor::MakeTopic(vantor::MacAddress.Get(), vantor::kTopicSoftware);
    const std::string payload = R"({"messageId":"bench-0000000000"})";
    std::vector<double> rtt;
    rtt.reserve(kMessages);
    int lost = 0;
    for (int i = 0; i < kMessages; ++i) {
        std::unique_lock lock(mu);
        int want = received + 1;
        lock.unlock();
        auto start = Clock::now();
        if (!session->Publish(topic, payload)) {
            ++lost;
            continue;
        }
        lock.lock();
        if (!cv.wait_for(lock, 5s, [&] { return received >= want; })) {
            ++lost;
            received = want;
            continue;
        }
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    long rssAfter = residentKiB();
    session->Close();

    std::printf("mqtt session round trip through mosquitto, QoS 0, %d messages (%d lost)\n", kMessages, lost);
    if (!rtt.empty()) {
        std::printf("  round trip median  %8.1f us\n", percentile(rtt, 0.50));
        std::printf("  round trip p99     %8.1f us\n", percentile(rtt, 0.99));
        std::printf("  round trip max     %8.1f us\n", percentile(rtt, 1.0));
    }
    std::printf("  connect (Start)    %8.1f ms\n", connectMs);
    std::printf("  resident memory    %8ld KiB before connecting, %ld KiB connected, %ld KiB after the run\n",
                rssBefore, rssConnected, rssAfter);
    return lost == 0 ? 0 : 1;
}
