#include "fleetSim.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>

#include "utils/retryPolicy.hpp"

namespace vantor::fleetsim {

namespace {

constexpr std::int64_t kUsPerMs = 1000;
constexpr std::int64_t kUsPerS = 1'000'000;
// The device of an event that concerns the broker, the platform or all of them.
constexpr std::uint32_t kFleet = std::numeric_limits<std::uint32_t>::max();
// Boot times of a spread fleet: anywhere in the week before, at least an hour
// before t = 0, so every connection has long been stable.
constexpr std::int64_t kBootSpanMs = 7LL * 24 * 3600 * 1000;
constexpr std::int64_t kBootedAtLeastMs = 3600LL * 1000;

template <class Rep, class Period>
std::int64_t Us(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The devices and the pending events are reached at random, a cache miss and at
// 4 KiB pages a TLB miss each; in 2 MiB pages (where the kernel gives them on
// request) the second mostly goes.
template <class T>
struct HugePages {
    using value_type = T;
    static constexpr std::size_t kPage = 2 << 20;

    HugePages() = default;
    template <class U>
    explicit HugePages(const HugePages<U> &) {}

    T *allocate(std::size_t n) {
        const std::size_t bytes = (n * sizeof(T) + kPage - 1) / kPage * kPage;
        void *p = std::aligned_alloc(kPage, bytes);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        (void)madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) { std::free(p); }
    bool operator==(const HugePages &) const { return true; }
};

// SplitMix64's output function.
std::uint64_t Scramble(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A random stream in 8 bytes (SplitMix64), one per device: a device's draws do
// not depend on what the others did, so a run is repeated exactly from its seed.
struct Stream {
    std::uint64_t state{0};

    double Next() {
        state += 0x9e3779b97f4a7c15ULL;
        return static_cast<double>(Scramble(state) >> 11) * 0x1.0p-53;
    }
};

enum class Kind : std::uint8_t {
    // The scenario's timeline: first among events at the same time.
    BrokerStop,
    BrokerStart,
    NodeLoss,
    PlatformDown,
    PlatformUp,
    RefusalStart,
    RefusalEnd,
    // A device's, whatever it was doing.
    Reboot,
    // A device's, dropped when the device's generation has moved on.
    Due,              // its schedule's next step
    ConnectAnswered,  // the broker served the CONNECT: accepted, or the login refused
    ConnectTimedOut,
    ConnectRefused,  // the broker was down
    FetchAnswered,
    FetchTimedOut,
    FetchRefused,  // the platform was down
};

// 16 bytes: the time, then kind, generation and device in one word, which also
// orders the events of one time.
struct Event {
    std::int64_t t;
    std::uint64_t key;

    Kind kind() const { return static_cast<Kind>(key >> 56); }
    std::uint16_t gen() const { return static_cast<std::uint16_t>(key >> 32); }
    std::uint32_t device() const { return static_cast<std::uint32_t>(key); }
};

// The pending events, earliest first: a heap with four children a node, so
// that a level costs one cache miss rather than two (a million devices keep
// about as many events pending, far more than the caches hold).
class EventQueue {
public:
    void Reserve(std::size_t n) { v_.reserve(n); }
    bool Empty() const { return v_.empty(); }
    const Event &Top() const { return v_.front(); }

    void Push(Event e) {
        std::size_t i = v_.size();
        v_.push_back(e);
        while (i > 0) {
            const std::size_t parent = (i - 1) / kArity;
            if (!Before(e, v_[parent])) {
                break;
            }
            v_[i] = v_[parent];
            i = parent;
        }
        v_[i] = e;
    }

    Event Pop() {
        const Event top = v_.front();
        const Event last = v_.back();
        v_.pop_back();
        const std::size_t n = v_.size();
        if (n == 0) {
            return top;
        }
        std::size_t i = 0;
        for (;;) {
            const std::size_t first = kArity * i + 1;
            if (first >= n) {
                break;
            }
            std::size_t best = first;
            for (std::size_t c = first + 1; c < std::min(first + kArity, n); ++c) {
                if (Before(v_[c], v_[best])) {
                    best = c;
                }
            }
            if (!Before(v_[best], last)) {
                break;
            }
            v_[i] = v_[best];
            i = best;
        }
        v_[i] = last;
        return top;
    }

private:
    static constexpr std::size_t kArity = 4;
    static bool Before(const Event &a, const Event &b) { return a.t != b.t ? a.t < b.t : a.key < b.key; }

    std::vector<Event, HugePages<Event>> v_;
};

// A FIFO served at a fixed rate. A request's answer comes when its slot ends, and
// the slot is taken even when the client has given up by then: the server read
// the request and works on it all the same.
struct Server {
    double slotUs{0};
    double freeUs{0};
    bool up{true};

    std::int64_t Serve(std::int64_t t) {
        freeUs = std::max(freeUs, static_cast<double>(t)) + slotUs;
        return static_cast<std::int64_t>(std::ceil(freeUs));
    }
    // Whether `backlogUs` (0: no bound) leaves room at `t`.
    bool Takes(std::int64_t t, double backlogUs) const {
        return backlogUs <= 0 || freeUs - static_cast<double>(t) <= backlogUs;
    }
};

enum class Op : std::uint8_t { None, Connecting, Fetching };

// One device, in one place: an event touches one device, and at a million
// devices every array it reaches apart is another cache miss.
struct Device {
    SessionSchedule schedule;  // the daemon's policy only
    Stream stream;
    std::int64_t passAt{0};  // previous release: a pass on the device's grid of passes
    float firstBack{std::numeric_limits<float>::quiet_NaN()};
    std::uint16_t gen{0};  // moves on when what the device waited for is void
    Op op{Op::None};
    bool connected{false};
    // Previous release only.
    bool session{false};        // it has its configuration and a session
    bool retry31{false};        // the CONNECT outstanding is the MQTT 3.1 retry
    std::uint16_t refusals{0};  // refused logins in a row
};

// The previous release's wait after its n-th refused login in a row, in passes:
// 1, 2, 4, 8, 16, 30, from the second on ±20 %, rounded.
int BeforeLoginPasses(int refusals, double u) {
    const double pause = static_cast<double>(kPassPause.count());
    double wait = std::min(pause * std::ldexp(1.0, std::clamp(refusals - 1, 0, 10)), 300.0);
    if (refusals > 1) {
        wait *= 0.8 + 0.4 * u;
    }
    return std::max(1, static_cast<int>(std::lround(wait / pause)));
}

class Sim {
public:
    Sim(Scenario scenario, const Params &p) : p_(p), n_(p.devices) {
        r_.scenario = scenario;
        r_.params = p;
        broker_.slotUs = 1e6 / p.brokerRate;
        platform_.slotUs = 1e6 / p.platformRate;
        connectTimeoutUs_ = Us(p.connectTimeout);
        requestLimitUs_ = Us(p.requestLimit);
        backlogUs_ = static_cast<double>(Us(p.backlog));
        attemptLatencyUs_ = Us(p.attemptLatency);
        need99_ = static_cast<std::uint32_t>((static_cast<std::uint64_t>(n_) * 99 + 99) / 100);
        devices_.resize(n_);
        queue_.Reserve(static_cast<std::size_t>(n_) + 16);
    }

    Result Run() {
        steady();
        timeline();
        const std::int64_t limit = r_.troubleEndUs + Us(p_.horizon);
        std::int64_t now = 0;
        while (!queue_.Empty()) {
            const Event e = queue_.Pop();
            if (!queue_.Empty() && queue_.Top().device() != kFleet) {
                // The next event's device, on its way while this one is handled.
                __builtin_prefetch(&devices_[queue_.Top().device()]);
            }
            if (e.t > limit) {
                now = limit;
                break;
            }
            now = e.t;
            handle(e);
        }
        r_.endUs = now;
        r_.back = connected_;
        r_.lastConnectUs = r_.t100Us >= 0 ? lastConnectAtBack_ : lastConnect_;
        const auto bins = static_cast<std::size_t>(std::max<std::int64_t>(now, 0) / kUsPerS + 1);
        r_.connectsPerSecond.resize(std::max(bins, r_.connectsPerSecond.size()));
        r_.requestsPerSecond.resize(std::max(bins, r_.requestsPerSecond.size()));
        r_.firstBack.reserve(n_);
        for (const auto &d : devices_) {
            r_.firstBack.push_back(d.firstBack);
        }
        return std::move(r_);
    }

private:
    bool after() const { return p_.policy == Policy::After; }
    static std::int64_t Ms(std::int64_t us) {
        // Floor, also before t = 0.
        return us >= 0 ? us / kUsPerMs : -((-us + kUsPerMs - 1) / kUsPerMs);
    }

    void push(std::int64_t t, std::uint32_t d, Kind k) {
        const std::uint64_t gen = d == kFleet ? 0 : devices_[d].gen;
        queue_.Push(Event{t, static_cast<std::uint64_t>(k) << 56 | gen << 32 | d});
    }

    static void Count(std::vector<std::uint32_t> &bins, std::int64_t t) {
        if (t < 0) {
            return;
        }
        const auto i = static_cast<std::size_t>(t / kUsPerS);
        if (i >= bins.size()) {
            bins.resize(i + 1);
        }
        ++bins[i];
    }

    // Every device connected, as it has been since it booted.
    void steady() {
        Stream fleet{Scramble(p_.seed ^ 0x6a09e667f3bcc909ULL)};
        const auto draw = [](Stream &s, std::int64_t spanMs) {
            return static_cast<std::int64_t>(s.Next() * static_cast<double>(spanMs));
        };
        const std::int64_t togetherMs = -kBootedAtLeastMs - draw(fleet, kBootSpanMs - kBootedAtLeastMs);
        const bool together = r_.scenario == Scenario::RestartTogether;
        for (std::uint32_t d = 0; d < n_; ++d) {
            devices_[d].stream.state = Scramble(p_.seed + Scramble(static_cast<std::uint64_t>(d) + 1));
            const std::int64_t bootMs =
                together ? togetherMs + draw(devices_[d].stream, kTogetherWithin.count())
                         : -kBootedAtLeastMs - draw(devices_[d].stream, kBootSpanMs - kBootedAtLeastMs);
            auto &st = devices_[d];
            st.connected = true;
            st.session = true;
            st.passAt = bootMs * kUsPerMs;
            if (after()) {
                auto &s = devices_[d].schedule;
                s.Begin(bootMs);
                s.ConfigFetched(bootMs);
                s.Connected(bootMs);
            }
        }
        connected_ = n_;
    }

    void timeline() {
        switch (r_.scenario) {
            case Scenario::RestartSpread:
            case Scenario::RestartTogether:
                push(0, kFleet, Kind::BrokerStop);
                r_.troubleEndUs = Us(p_.brokerDown);
                push(r_.troubleEndUs, kFleet, Kind::BrokerStart);
                break;
            case Scenario::NodeLoss:
                push(0, kFleet, Kind::NodeLoss);
                break;
            case Scenario::PlatformOutage:
                push(0, kFleet, Kind::PlatformDown);
                for (std::uint32_t d = 0; d < n_; ++d) {
                    push(static_cast<std::int64_t>(devices_[d].stream.Next() *
                                                   static_cast<double>(Us(kRebootWithin))),
                         d, Kind::Reboot);
                }
                r_.troubleEndUs = Us(kPlatformOutage);
                push(r_.troubleEndUs, kFleet, Kind::PlatformUp);
                break;
            case Scenario::LoginRefused:
                push(0, kFleet, Kind::RefusalStart);
                r_.troubleEndUs = Us(kRefusal);
                push(r_.troubleEndUs, kFleet, Kind::RefusalEnd);
                break;
        }
    }

    void handle(const Event &e) {
        const std::uint32_t d = e.device();
        if (d == kFleet) {
            ++r_.counters.events;
            fleetEvent(e.t, e.kind());
            return;
        }
        auto &st = devices_[d];
        if (e.kind() > Kind::Reboot && e.gen() != st.gen) {
            return;
        }
        ++r_.counters.events;
        auto &c = r_.counters;
        switch (e.kind()) {
            case Kind::Due:
                due(d, e.t);
                break;
            case Kind::ConnectAnswered:
                st.op = Op::None;
                if (refusing_) {
                    ++c.loginRefused;
                    connectDone(d, e.t, false, true);
                } else {
                    ++c.accepted;
                    connectDone(d, e.t, true, false);
                }
                break;
            case Kind::ConnectTimedOut:
                st.op = Op::None;
                ++c.connectsTimedOut;
                connectDone(d, e.t, false, false);
                break;
            case Kind::ConnectRefused:
                st.op = Op::None;
                ++c.connectsRefused;
                connectDone(d, e.t, false, false);
                break;
            case Kind::FetchAnswered:
                st.op = Op::None;
                ++c.fetched;
                fetchDone(d, e.t, true);
                break;
            case Kind::FetchTimedOut:
                st.op = Op::None;
                ++c.requestsTimedOut;
                fetchDone(d, e.t, false);
                break;
            case Kind::FetchRefused:
                st.op = Op::None;
                ++c.requestsRefused;
                fetchDone(d, e.t, false);
                break;
            case Kind::Reboot:
                reboot(d, e.t);
                break;
            default:
                break;
        }
    }

    void fleetEvent(std::int64_t t, Kind k) {
        switch (k) {
            case Kind::BrokerStop:
                broker_.up = false;
                // What waited in the broker's queue ends with it: connection reset.
                for (std::uint32_t d = 0; d < n_; ++d) {
                    if (devices_[d].op == Op::Connecting) {
                        dropWait(d);
                        ++r_.counters.connectsReset;
                        connectDone(d, t, false, false);
                    }
                }
                loseAll(t, [](std::uint32_t) { return true; });
                break;
            case Kind::BrokerStart:
                broker_.up = true;
                broker_.freeUs = static_cast<double>(t);
                break;
            case Kind::NodeLoss:
                // The balancer sends every new connection to the node left.
                broker_.slotUs = 2e6 / p_.brokerRate;
                loseAll(t, [](std::uint32_t d) { return d % 2 == 0; });
                break;
            case Kind::PlatformDown:
                platform_.up = false;
                for (std::uint32_t d = 0; d < n_; ++d) {
                    if (devices_[d].op == Op::Fetching) {
                        dropWait(d);
                        ++r_.counters.requestsReset;
                        fetchDone(d, t, false);
                    }
                }
                break;
            case Kind::PlatformUp:
                platform_.up = true;
                platform_.freeUs = static_cast<double>(t);
                break;
            case Kind::RefusalStart:
                refusing_ = true;
                loseAll(t, [](std::uint32_t) { return true; });
                break;
            case Kind::RefusalEnd:
                refusing_ = false;
                break;
            default:
                break;
        }
    }

    template <class Which>
    void loseAll(std::int64_t t, Which which) {
        for (std::uint32_t d = 0; d < n_; ++d) {
            if (devices_[d].connected && which(d)) {
                lose(d, t);
            }
        }
    }

    // What the device waited for will not come.
    void dropWait(std::uint32_t d) {
        ++devices_[d].gen;
        devices_[d].op = Op::None;
    }

    void sendConnect(std::uint32_t d, std::int64_t t) {
        ++r_.counters.connects;
        Count(r_.connectsPerSecond, t);
        lastConnect_ = t;
        devices_[d].op = Op::Connecting;
        const std::int64_t arrives = t + attemptLatencyUs_;
        if (!broker_.up) {
            push(arrives, d, Kind::ConnectRefused);
            return;
        }
        if (!broker_.Takes(arrives, backlogUs_)) {
            ++r_.counters.connectsNotTaken;
            push(t + connectTimeoutUs_, d, Kind::ConnectTimedOut);
            return;
        }
        const std::int64_t answer = broker_.Serve(arrives);
        if (answer - t > connectTimeoutUs_) {
            push(t + connectTimeoutUs_, d, Kind::ConnectTimedOut);
        } else {
            push(answer, d, Kind::ConnectAnswered);
        }
    }

    void sendFetch(std::uint32_t d, std::int64_t t) {
        ++r_.counters.requests;
        Count(r_.requestsPerSecond, t);
        devices_[d].op = Op::Fetching;
        if (!platform_.up) {
            push(t, d, Kind::FetchRefused);
            return;
        }
        if (!platform_.Takes(t, backlogUs_)) {
            ++r_.counters.requestsNotTaken;
            push(t + requestLimitUs_, d, Kind::FetchTimedOut);
            return;
        }
        const std::int64_t answer = platform_.Serve(t);
        if (answer - t > requestLimitUs_) {
            push(t + requestLimitUs_, d, Kind::FetchTimedOut);
        } else {
            push(answer, d, Kind::FetchAnswered);
        }
    }

    void nowConnected(std::uint32_t d, std::int64_t t) {
        devices_[d].connected = true;
        ++connected_;
        if (t >= 0 && std::isnan(devices_[d].firstBack)) {
            devices_[d].firstBack = static_cast<float>(static_cast<double>(t) / 1e6);
        }
        if (connected_ == need99_) {
            r_.t99Us = t;
        }
        if (connected_ == n_) {
            r_.t100Us = t;
            lastConnectAtBack_ = lastConnect_;
        }
    }

    void nowDisconnected(std::uint32_t d) {
        devices_[d].connected = false;
        --connected_;
        ++r_.counters.losses;
    }

    // --- the daemon's schedule ---

    void follow(std::uint32_t d, std::int64_t t) {
        const auto step = devices_[d].schedule.Next();
        if (step.action != SessionSchedule::Action::None) {
            push(t + (step.atMs - Ms(t)) * kUsPerMs, d, Kind::Due);
        }
    }

    // --- the previous release: passes kPassPause apart, each blocking ---

    // The pass ends at t; the next one comes `passes` pauses later (the ones
    // between do nothing: the login back-off), unless the session is up.
    void passEnd(std::uint32_t d, std::int64_t t, int passes) {
        auto &st = devices_[d];
        st.passAt = t + passes * Us(kPassPause);
        if (!st.connected) {
            push(st.passAt, d, Kind::Due);
        }
    }

    // --- both ---

    void due(std::uint32_t d, std::int64_t t) {
        if (after()) {
            switch (devices_[d].schedule.Next().action) {
                case SessionSchedule::Action::FetchConfig:
                    sendFetch(d, t);
                    break;
                case SessionSchedule::Action::Connect:
                    sendConnect(d, t);
                    break;
                case SessionSchedule::Action::None:
                    break;
            }
            return;
        }
        auto &st = devices_[d];
        if (st.connected) {
            return;
        }
        if (st.session) {
            // Close and Start: the 3.1.1 CONNECT first.
            st.retry31 = false;
            sendConnect(d, t);
        } else {
            sendFetch(d, t);
        }
    }

    void connectDone(std::uint32_t d, std::int64_t t, bool accepted, bool loginRefused) {
        if (after()) {
            auto &s = devices_[d].schedule;
            if (accepted) {
                s.Connected(Ms(t));
                nowConnected(d, t);
                return;
            }
            if (loginRefused) {
                s.LoginRefused(Ms(t), devices_[d].stream.Next());
            } else {
                s.ConnectFailed(Ms(t), devices_[d].stream.Next());
            }
            follow(d, t);
            return;
        }
        auto &st = devices_[d];
        const bool wasRetry = st.retry31;
        st.retry31 = false;
        if (accepted) {
            st.refusals = 0;
            nowConnected(d, t);
            passEnd(d, t, 1);
            return;
        }
        if (loginRefused && !wasRetry) {
            // The same login once more at MQTT 3.1, in the same pass.
            st.retry31 = true;
            sendConnect(d, t);
            return;
        }
        if (loginRefused) {
            // The session goes; bring-up after the back-off.
            st.session = false;
            st.refusals = static_cast<std::uint16_t>(std::min(st.refusals + 1, 1000));
            passEnd(d, t, BeforeLoginPasses(st.refusals, devices_[d].stream.Next()));
            return;
        }
        passEnd(d, t, 1);
    }

    void fetchDone(std::uint32_t d, std::int64_t t, bool ok) {
        if (after()) {
            auto &s = devices_[d].schedule;
            if (ok) {
                s.ConfigFetched(Ms(t));
            } else {
                s.ConfigFailed(Ms(t), devices_[d].stream.Next());
            }
            follow(d, t);
            return;
        }
        if (!ok) {
            passEnd(d, t, 1);
            return;
        }
        // Bring-up goes on to the connection in the same pass.
        devices_[d].session = true;
        devices_[d].retry31 = false;
        sendConnect(d, t);
    }

    // The connection-lost callback (daemon) or the next pass (previous release).
    void lose(std::uint32_t d, std::int64_t t) {
        nowDisconnected(d);
        if (after()) {
            devices_[d].schedule.Lost(Ms(t), devices_[d].stream.Next());
            follow(d, t);
            return;
        }
        auto &st = devices_[d];
        const std::int64_t pause = Us(kPassPause);
        if (st.passAt < t) {
            st.passAt += (t - st.passAt + pause - 1) / pause * pause;
        }
        push(st.passAt, d, Kind::Due);
    }

    // Power back: a new process, from the start; its old connection is gone.
    void reboot(std::uint32_t d, std::int64_t t) {
        auto &st = devices_[d];
        ++r_.counters.reboots;
        if (st.op == Op::Connecting) {
            ++r_.counters.connectsAbandoned;
        } else if (st.op == Op::Fetching) {
            ++r_.counters.requestsAbandoned;
        }
        dropWait(d);
        if (st.connected) {
            nowDisconnected(d);
        }
        st.session = false;
        st.retry31 = false;
        st.refusals = 0;
        if (after()) {
            devices_[d].schedule = SessionSchedule{};
            devices_[d].schedule.Begin(Ms(t));
            follow(d, t);
            return;
        }
        // The first pass at start-up.
        st.passAt = t;
        push(t, d, Kind::Due);
    }

    const Params p_;
    const std::uint32_t n_;
    Result r_;
    Server broker_;
    Server platform_;
    bool refusing_{false};
    std::int64_t connectTimeoutUs_{0};
    double backlogUs_{0};
    std::int64_t attemptLatencyUs_{0};
    std::int64_t requestLimitUs_{0};
    std::uint32_t need99_{0};
    std::uint32_t connected_{0};
    std::int64_t lastConnect_{-1};
    std::int64_t lastConnectAtBack_{-1};
    std::vector<Device, HugePages<Device>> devices_;
    EventQueue queue_;
};

double Sum(const std::vector<std::uint32_t> &bins, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to && i < bins.size(); ++i) {
        sum += bins[i];
    }
    return sum;
}

double Peak(const std::vector<std::uint32_t> &bins, std::size_t from, std::size_t to) {
    std::uint32_t peak = 0;
    for (std::size_t i = from; i < to && i < bins.size(); ++i) {
        peak = std::max(peak, bins[i]);
    }
    return peak;
}

}  // namespace

std::string_view Name(Scenario s) {
    switch (s) {
        case Scenario::RestartSpread:
            return "restart-spread";
        case Scenario::RestartTogether:
            return "restart-together";
        case Scenario::NodeLoss:
            return "node-loss";
        case Scenario::PlatformOutage:
            return "platform-outage";
        case Scenario::LoginRefused:
            return "login-refused";
    }
    return "?";
}

std::optional<Scenario> ScenarioNamed(std::string_view name) {
    for (const auto s : kScenarios) {
        if (Name(s) == name) {
            return s;
        }
    }
    return std::nullopt;
}

bool IsRestart(Scenario s) {
    return s == Scenario::RestartSpread || s == Scenario::RestartTogether;
}

std::string_view Name(Policy p) {
    return p == Policy::After ? "after" : "before";
}

Result Simulate(Scenario scenario, const Params &params) {
    return Sim(scenario, params).Run();
}

Summary Summarize(const Result &r) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto seconds = [](std::int64_t us) { return static_cast<double>(us) / 1e6; };
    const double troubleEnd = seconds(r.troubleEndUs);
    const double devices = std::max<double>(r.params.devices, 1);
    Summary s;
    s.t99 = r.t99Us >= 0 ? seconds(r.t99Us) : nan;
    s.t100 = r.t100Us >= 0 ? seconds(r.t100Us) : nan;
    s.t99FromEnd = s.t99 - troubleEnd;
    s.t100FromEnd = s.t100 - troubleEnd;

    const auto refusal = static_cast<std::size_t>(kRefusal.count());
    std::size_t window = 0;
    if (r.scenario == Scenario::LoginRefused) {
        window = refusal;
    } else if (r.lastConnectUs >= 0) {
        window = static_cast<std::size_t>(r.lastConnectUs / kUsPerS) + 1;
    }
    s.windowEnd = static_cast<double>(window);
    if (window > 0) {
        s.connectPeak = Peak(r.connectsPerSecond, 0, window);
        s.connectMean = Sum(r.connectsPerSecond, 0, window) / static_cast<double>(window);
        s.peakOverMean = s.connectMean > 0 ? s.connectPeak / s.connectMean : 0;
    }
    s.peakOverMean99 = nan;
    if (r.scenario != Scenario::LoginRefused && r.t99Us > 0) {
        const auto to99 = std::max<std::size_t>(1, static_cast<std::size_t>(r.t99Us / kUsPerS) + 1);
        const double mean99 = Sum(r.connectsPerSecond, 0, to99) / static_cast<double>(to99);
        s.peakOverMean99 = mean99 > 0 ? Peak(r.connectsPerSecond, 0, to99) / mean99 : nan;
    }

    s.requestPeak = Peak(r.requestsPerSecond, 0, r.requestsPerSecond.size());
    std::size_t to = 0;
    if (r.scenario == Scenario::PlatformOutage) {
        to = static_cast<std::size_t>(kPlatformOutage.count());
        s.requestOutageMean = Sum(r.requestsPerSecond, 0, to) / static_cast<double>(to);
    } else if (r.scenario == Scenario::LoginRefused) {
        to = refusal;
    } else {
        const std::int64_t end = r.t100Us >= 0 ? r.t100Us : r.endUs;
        to = static_cast<std::size_t>((end + kUsPerS - 1) / kUsPerS);
    }
    const std::size_t from = to > 300 ? to - 300 : 0;
    s.requestSteadyFrom = static_cast<double>(from);
    s.requestSteadyTo = static_cast<double>(to);
    if (to > from) {
        s.requestSteady = Sum(r.requestsPerSecond, from, to) / static_cast<double>(to - from);
    }

    if (r.scenario == Scenario::LoginRefused) {
        s.connectsFrom = static_cast<double>(refusal - 600);
        s.connectsTo = static_cast<double>(refusal);
        s.connectsPer5Min = Sum(r.connectsPerSecond, refusal - 600, refusal) / devices / 2;
    } else if (window > 0) {
        s.connectsTo = static_cast<double>(window);
        s.connectsPer5Min = Sum(r.connectsPerSecond, 0, window) / devices * 300 / static_cast<double>(window);
    }
    return s;
}

double Percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double n = static_cast<double>(sorted.size());
    // nearbyint rounds halves to even in the default rounding mode, as Python's round().
    const double rank = std::nearbyint(p / 100 * n + 0.5) - 1;
    return sorted[static_cast<std::size_t>(std::clamp(rank, 0.0, n - 1))];
}

Quantiles QuantilesOf(std::vector<double> values) {
    std::erase_if(values, [](double v) { return std::isnan(v); });
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    Quantiles q;
    q.min = values.front();
    q.max = values.back();
    q.p10 = Percentile(values, 10);
    q.p25 = Percentile(values, 25);
    q.p50 = Percentile(values, 50);
    q.p75 = Percentile(values, 75);
    q.p90 = Percentile(values, 90);
    q.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    return q;
}

}  // namespace vantor::fleetsim
