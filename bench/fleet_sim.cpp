// fleet_sim: how a fleet comes back after its broker, a broker node, its
// platform or its logins failed it, as a discrete-event simulation (run it with
// bench/fleet-sim). The model is in fleetSim.cpp; the text below is also --help.
//
// Each of N devices has a SessionSchedule of its own (src/utils/retryPolicy.cpp,
// linked: the daemon's code, not a copy) and a random stream of its own, seeded
// from --seed. In the daemon a lost connection is reported at once by the MQTT
// library and every attempt runs on a thread of its own, so a device acts
// exactly when its schedule says: start-up fetches the configuration at once, a
// fetched configuration connects at once, a failed fetch or CONNECT is tried
// again after full jitter, a refused login fetches the configuration again after
// the login back-off, a loss connects again after full jitter (the count of
// failures back to 0 when the connection had lasted 60 s).
//
// The broker tier is a FIFO served at R CONNECT/s. A CONNECT whose CONNACK would
// come more than the daemon's CONNECT timeout (30 s) after it was sent fails at
// send + 30 s, and its slot is taken all the same (the broker has read it:
// conservative). While the broker is down a CONNECT fails at once (connection
// refused); when it stops, every connection ends at that instant and the
// CONNECTs in its queue fail then. The platform is a FIFO served at P requests/s
// with the daemon's request limit (60 s in all), the same way; while it is down
// a request fails at once. Before t = 0 every device is connected and has been
// for over an hour. Its boot time (phase) is uniform over the week before
// (spread) or within the same 100 ms for all (together); only the previous
// release's passes follow it.
//
// --policy before is a MODEL of the previous release, small and written here,
// not its code: a supervision pass 10 s after the previous one ended, starting
// at boot with the first fetch and connection; each pass blocks on what it does
// (a CONNECT until its CONNACK or 30 s, a request until its answer or 60 s); a
// lost session is repaired (Close, Start) at the next pass; a refused login is
// asked again at once at MQTT 3.1 (2 CONNECTs) and bring-up then waits 1, 2, 4,
// 8, 16, 30 passes (±20 % from the second refusal in a row, rounded to passes);
// a failed configuration fetch is tried again at every pass.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fleetSim.hpp"
#include "server/mqtt/mqtt.hpp"
#include "utils/httpClient.hpp"
#include "utils/retryPolicy.hpp"

namespace {

using namespace vantor;
using namespace vantor::fleetsim;

// The text goes out exactly as typed, line breaks and columns included. The defaults it quotes are
// literal words, not values taken from Params, so a changed default has to be changed here by hand
// as well, and so does a new option or table column.
constexpr const char *kUsage =
    R"(usage: bench/fleet-sim [--build DIR] [options]
       (build/bench/fleet_sim [options] without the wrapper)

A discrete-event simulation of a fleet's recovery: N devices, each with the
daemon's own retry schedule (src/utils/retryPolicy.cpp, linked) and a random
stream of its own, against one broker tier and the platform's HTTP API.

options:
  --devices N          devices (default 100000)
  --seed S             the random streams' seed (default: a random one, printed)
  --broker-rate R      CONNECTs the broker tier serves a second (default 5000)
  --platform-rate P    requests the platform serves a second (default 2000)
  --down SECONDS       how long the broker is down in a restart (default 2)
  --attempt-latency S  what a connection attempt takes on the device before its
                       CONNECT reaches the broker, or its refusal is known
                       (default 1: the MQTT library's turn-around measured with bench/fleet)
  --backlog SECONDS    queued work beyond which broker and platform take no more
                       (a full listen queue: the attempt fails at its time limit
                       and costs the server nothing); 0, the default: no bound
  --scenario NAME      restart-spread, restart-together, node-loss, platform-outage,
                       login-refused or all (default all)
  --policy after|before  after: the daemon's schedule (default); before: a model
                       of the previous release (below)
  --runs K             each scenario with the seeds S, S+1, ..., S+K-1; the table
                       shows the means, the reconnect delays mean and min-max
  --reconnect-delays   restart scenarios: the distribution of the devices' delays
                       from the broker's stop to their accepted connection
  --horizon SECONDS    give up on devices not back this long after the trouble
                       ended (default 3600)
  --csv                one CSV row per scenario and run instead of the table

model:
  A device acts when its schedule says: start-up fetches the configuration at
  once; a fetched configuration connects at once; a failed fetch or CONNECT is
  tried again after full jitter U(0, min(cap, base x 2^n)); a refused login
  fetches the configuration again after the login back-off; a lost connection
  (reported at once) connects again after full jitter, n back to 0 when it had
  lasted 60 s. Every attempt runs on a thread of its own: nothing blocks.
  Broker: a FIFO served at R CONNECT/s. A CONNECT whose CONNACK would come more
  than the CONNECT timeout after it was sent fails then, and still takes its
  slot (the broker read it: conservative). While the broker is down a CONNECT
  fails at once; when it stops, every connection ends at that instant and the
  CONNECTs in its queue fail then.
  Platform: a FIFO served at P requests/s with the daemon's request limit, the
  same way; while it is down a request fails at once.
  Before t = 0 every device has been connected for over an hour. Boot phases:
  spread (uniform over the week before) or together (all within 100 ms); only
  the previous release's passes follow them.

scenarios (t = 0 is when the trouble begins):
  restart-spread    the broker stops at t = 0, back after --down s; phases spread
  restart-together  the same with phases together
  node-loss         two nodes behind a balancer; one is lost at t = 0 with its half
                    of the fleet; the other (never down) takes every new
                    connection at R/2 CONNECT/s
  platform-outage   the platform is down over [0, 600 s); every device reboots at
                    a time uniform in [0, 60 s) (a power cut: it starts afresh,
                    its connection gone)
  login-refused     the broker drops every session at t = 0 and refuses every
                    login (after the CONNECT's slot) until t = 1800 s

--policy before, a MODEL of the previous release (not the daemon's code): a
  supervision pass 10 s after the previous one ended, from boot on (the first
  fetch and connection at boot); each pass blocks on what it does: a CONNECT
  until its CONNACK or 30 s, a request until its answer or 60 s. A lost session
  is repaired (Close, Start) at the next pass. A refused login is asked again at
  once at MQTT 3.1 (2 CONNECTs), then bring-up waits 1, 2, 4, 8, 16, 30 passes
  (+-20 % from the second refusal in a row, rounded to passes). A failed fetch is
  tried again at every pass.

the table, one row per scenario:
  back        devices connected at the end
  99%, 100%   time until 99 % and all of the devices were connected again, in s
              from t = 0; "end" columns: from the trouble's end (the broker's
              return, the node's loss, the platform's return, the refusal's end)
  CONN/s      CONNECTs sent by the devices in 1-second bins over the recovery
              window, from t = 0 to the last CONNECT before all were back
              (login-refused: over the refusal): peak, mean and peak/mean;
              "to 99%": peak/mean over [0, the 99 % mark) instead
  req/s       platform requests sent a second: peak over the run; steady, the
              mean over the last 5 minutes before all were back (platform-outage:
              before the platform's return; login-refused: before the refusal's end)
  CONN/dev/5m CONNECTs per device per 5 minutes: login-refused over the last 10
              minutes of the refusal, the others over the recovery window, scaled
)";

// What the command line settles. params is a template for the runs: main copies it for each one
// and gives the copy its own seed, so params.seed is the seed of the first run. The order of
// scenarios is the order in which they run and are printed.
struct Options {
    Params params;
    // A separate flag is needed because every 64-bit value, 0 included, is a valid seed, so no
    // value of params.seed could mean "not given".
    bool seedGiven{false};
    // An iterator does not convert to a Scenario, so these braces pick the vector's range
    // constructor and copy the whole list instead of making a list of two elements.
    std::vector<Scenario> scenarios{kScenarios.begin(), kScenarios.end()};
    int runs{1};
    bool delays{false};
    bool csv{false};
};

// Ends the process with status 2, whereas --help ends with 0. Since it does not return, the checks
// in Number and Parse need no error path of their own: the code after a call runs with a valid
// value. The message goes to stderr, so a redirected stdout gets no error text in it.
[[noreturn]] void Usage(const std::string &error) {
    std::fprintf(stderr, "fleet_sim: %s\n(--help for the options)\n", error.c_str());
    std::exit(2);
}

// Converts the whole of text or ends the program through Usage; option serves the message alone. T
// decides what is accepted: an unsigned type rejects a minus sign, and an integer type rejects
// "2.5". from_chars does not follow the locale and skips no leading blanks, and a leading plus
// sign is an error too.
template <class T>
T Number(std::string_view option, std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Two conditions, because from_chars is content with a numeric prefix: for "10s" it reports
    // success and stops at the "s", which the comparison with the end catches. Empty text and a
    // value too large for T are reported through ec.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        Usage(std::string(option) + ": not a number: " + std::string(text));
    }
    return value;
}

// Reads the arguments from left to right, so when an option is repeated the last one wins. Each
// value is checked as it is read and a bad one ends the program, so what is returned is within the
// ranges below. The connect timeout and the request limit have no option here; main fills them in
// afterwards.
Options Parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        // Both views point into argv, which lasts as long as the program, so the text needs no
        // copy.
        std::string_view arg = argv[i];
        std::string_view value;
        bool inlineValue = false;
        // Splits "--devices=500" at the first "=" into the name "--devices" and the value "500".
        // An empty value, as in "--seed=", still counts as given and is then rejected by Number,
        // rather than the next argument being taken in its place.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        // Hands out the value of the current option, from behind the "=" or from the next
        // argument. In the second case it moves i forward, so that the loop does not read the
        // value as an option. A branch must therefore call it once at most, and a branch for a
        // plain flag not at all.
        const auto next = [&]() -> std::string_view {
            if (inlineValue) {
                return value;
            }
            if (i + 1 >= argc) {
                Usage(std::string(arg) + " needs a value");
            }
            // The next argument is taken whatever it looks like: "--seed --csv" tries to read
            // "--csv" as the seed and stops with "not a number".
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            // fputs rather than printf, because the text contains percent signs that printf would
            // take for conversions. The program ends right here: arguments before --help have been
            // checked, those after it are not looked at.
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--devices") {
            // Read as 64 bits although the field has 32, so that 5000000000 gets the message about
            // the range instead of "not a number". After the check the value is at most 100000000,
            // which fits the narrower type.
            const auto n = Number<std::uint64_t>(arg, next());
            if (n < 1 || n > 100'000'000) {
                Usage("--devices: from 1 to 100000000");
            }
            o.params.devices = static_cast<std::uint32_t>(n);
        } else if (arg == "--seed") {
            o.params.seed = Number<std::uint64_t>(arg, next());
            // Without this the random seed drawn after the loop would replace the one given.
            o.seedGiven = true;
        } else if (arg == "--broker-rate" || arg == "--platform-rate") {
            const auto rate = Number<double>(arg, next());
            // from_chars also accepts "nan" and "inf" for a double. Written as !(rate > 0), the
            // test is true for NaN, which rate <= 0 would let through; infinity needs the second
            // check.
            if (!(rate > 0) || !std::isfinite(rate)) {
                Usage(std::string(arg) + ": a rate above 0");
            }
            (arg == "--broker-rate" ? o.params.brokerRate : o.params.platformRate) = rate;
        } else if (arg == "--down") {
            const auto s = Number<double>(arg, next());
            // The negated comparison catches NaN, and the upper bound catches infinity. Both must
            // be gone before llround, whose result is unspecified for them.
            if (!(s >= 0) || s > 86400) {
                Usage("--down: seconds from 0 to 86400");
            }
            // The model counts in whole milliseconds: 2.5 becomes 2500 ms, and anything below half
            // a millisecond, such as 0.0004, becomes 0.
            o.params.brokerDown = std::chrono::milliseconds(std::llround(s * 1000));
        } else if (arg == "--attempt-latency") {
            const auto s = Number<double>(arg, next());
            if (!(s >= 0) || s > 60) {
                Usage("--attempt-latency: seconds from 0 to 60");
            }
            o.params.attemptLatency = std::chrono::milliseconds(std::llround(s * 1000));
        } else if (arg == "--backlog") {
            const auto s = Number<double>(arg, next());
            // Zero has to pass the check, since it stands for a queue without a bound.
            if (!(s >= 0) || s > 86400) {
                Usage("--backlog: seconds from 0 to 86400");
            }
            o.params.backlog = std::chrono::milliseconds(std::llround(s * 1000));
        } else if (arg == "--horizon") {
            // Whole seconds, unlike the other durations: "1.5" leaves ".5" unread and is rejected
            // by Number.
            const auto s = Number<std::int64_t>(arg, next());
            if (s < 1 || s > 30 * 86400) {
                Usage("--horizon: seconds from 1 to 2592000");
            }
            o.params.horizon = std::chrono::seconds(s);
        } else if (arg == "--scenario") {
            const auto name = next();
            if (name == "all") {
                o.scenarios.assign(kScenarios.begin(), kScenarios.end());
            } else if (const auto s = ScenarioNamed(name)) {
                // Replaces the list rather than adding to it: "--scenario node-loss --scenario
                // login-refused" runs login-refused alone.
                o.scenarios = {*s};
            } else {
                Usage("--scenario: no scenario " + std::string(name));
            }
        } else if (arg == "--policy") {
            const auto name = next();
            if (name == "after") {
                o.params.policy = Policy::After;
            } else if (name == "before") {
                o.params.policy = Policy::Before;
            } else {
                Usage("--policy: after or before");
            }
        } else if (arg == "--runs") {
            // At least one run is required further on: the means divide by the number of runs, and
            // PrintText takes the front element of each scenario's results.
            o.runs = Number<int>(arg, next());
            if (o.runs < 1 || o.runs > 10000) {
                Usage("--runs: from 1 to 10000");
            }
        } else if (arg == "--reconnect-delays") {
            o.delays = true;
        } else if (arg == "--csv") {
            o.csv = true;
        } else {
            Usage("unknown argument " + std::string(arg));
        }
        // Such a flag does not call next, so a value attached to it would otherwise be dropped in
        // silence: "--csv=no" would turn CSV on.
        if (inlineValue && (arg == "--reconnect-delays" || arg == "--csv")) {
            Usage(std::string(arg) + " takes no value");
        }
    }
    // Two draws fill the upper and the lower 32 bits. Both kinds of output show the resulting
    // seed, so a run with a random one can be repeated with --seed.
    if (!o.seedGiven) {
        std::random_device rd;
        o.params.seed = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    }
    return o;
}

// NaN is how a summary says that it has no value, and a table cell shows it as "n/a". The
// precision is passed as an argument through the "*": Fixed(2.345, 1) gives "2.3".
std::string Fixed(double v, int decimals) {
    if (std::isnan(v)) {
        return "n/a";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Coarser durations, such as whole seconds, convert to the parameter without loss. The cast comes
// before the division because an integer division would turn 1500 ms into 1 instead of 1.5.
double Seconds(std::chrono::milliseconds d) {
    return static_cast<double>(d.count()) / 1000;
}

// One scenario over its runs.
struct Runs {
    // The vectors run in parallel: index k is the run with the seed S + k in each of them. The two
    // delay vectors are filled just for restart scenarios with --reconnect-delays and otherwise
    // stay empty, which PrintCsv relies on to tell the cases apart.
    Scenario scenario{};
    std::vector<Summary> summaries;
    std::vector<Quantiles> delays;  // from the broker's stop
    std::vector<Quantiles> delaysFromReturn;
    std::vector<std::uint32_t> back;
    std::vector<Counters> counters;
    // Seconds of real time for all runs of the scenario together, not for one of them.
    double wall{0};
};

// The mean over the runs of one number; NaN when any run has none.
template <class Get>
double Mean(const std::vector<Summary> &runs, Get get) {
    // One NaN makes the whole sum NaN, so no check is needed in the loop. Leaving out the runs
    // without a value would make the mean look better than the runs were, as those are the ones in
    // which devices stayed away.
    double sum = 0;
    for (const auto &s : runs) {
        sum += get(s);
    }
    return sum / static_cast<double>(runs.size());
}

// Needs two passes, because the width of a column is known only after every row has been seen.
// Rows may differ in length: widths grows to the longest, and a shorter row simply ends early.
void PrintTable(const std::vector<std::vector<std::string>> &rows) {
    std::vector<std::size_t> widths;
    for (const auto &row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // The subtraction is unsigned but cannot wrap, since widths[i] is the maximum over the
            // same rows, this one included.
            const std::string pad(widths[i] - row[i].size(), ' ');
            // The first column is aligned to the left, for the names, and the others to the right,
            // for the figures. In a column 4 wide, "7" becomes two blanks of separation, three of
            // padding and then the digit.
            line += i == 0 ? row[i] + pad : "  " + pad + row[i];
        }
        std::puts(line.c_str());
    }
}

// Prints what the run was made with, so that a saved table explains itself. It reads the same
// Options that the runs were copied from, and main has set the two time limits by then.
void PrintParameters(const Options &o) {
    const Params &p = o.params;
    // Built with their defaults for the sake of printing: the figures below come from the linked
    // policy types, so a changed default there shows up here without an edit.
    const FullJitter jitter{};
    const LoginBackoff login{};
    std::printf("fleet-sim: %u devices, policy %s\n", p.devices, std::string(Name(p.policy)).c_str());
    if (o.runs == 1) {
        std::printf("seed %llu (the same run again: --seed %llu)\n", static_cast<unsigned long long>(p.seed),
                    static_cast<unsigned long long>(p.seed));
    } else {
        // Shows the first and the last seed: seed 10 with 3 runs prints 10 to 12. The sum is
        // unsigned like the one in main, so even a seed near the top of the range wraps here in
        // the same way as there.
        std::printf("seeds %llu to %llu (%d runs; the table shows their means)\n",
                    static_cast<unsigned long long>(p.seed),
                    static_cast<unsigned long long>(p.seed + static_cast<std::uint64_t>(o.runs) - 1), o.runs);
    }
    if (p.policy == Policy::After) {
        std::printf(
            "policy after, the daemon's SessionSchedule (src/utils/retryPolicy.cpp, linked), its defaults:\n"
            "  connect and lost: FullJitter base %.0f s, cap %.0f s: U(0, min(cap, base x 2^n)), n failures "
            "in "
            "a row\n"
            "  configuration:    FullJitter base %.0f s, cap %.0f s\n"
            "  login refused:    LoginBackoff base %.0f s, cap %.0f s, spread %.2f: min(cap, base x 2^(k-1)) "
            "x (1 + spread x u)\n"
            "  a connection that lasted %.0f s sets n back to 0\n",
            Seconds(jitter.base), Seconds(jitter.cap), Seconds(jitter.base), Seconds(jitter.cap),
            Seconds(login.base), Seconds(login.cap), login.spread, Seconds(SessionSchedule::kStableAfter));
    } else {
        std::printf(
            "policy before: a MODEL of the previous release (written in the simulation, not the daemon's "
            "code):\n"
            "  a blocking supervision pass %lld s after the previous one ended; a loss repaired at the next "
            "pass;\n"
            "  a refused login costs 2 CONNECTs (3.1.1, then 3.1), bring-up after 1, 2, 4, 8, 16, 30 passes "
            "(+-20 %% from the 2nd);\n"
            "  a failed fetch tried again at every pass\n",
            static_cast<long long>(kPassPause.count()));
    }
    char bound[64];
    // %.3g drops trailing zeros, so 2 s prints as "2" and 2.5 s as "2.5". The buffer is filled in
    // any case but used just when there is a bound.
    std::snprintf(bound, sizeof bound, "%.3g", Seconds(p.backlog));
    const std::string backlog = p.backlog.count() > 0
                                    ? std::string("none taken with over ") + bound + " s of work queued"
                                    : std::string("queued without bound");
    std::printf(
        "model: broker %.0f CONNECT/s FIFO (node-loss: %.0f/s on the node left), CONNECT timeout %.0f s; "
        "platform %.0f requests/s FIFO, request limit %.0f s;\n"
        "  attempts take %.3g s on the device; a timed-out CONNECT or request still takes its slot; %s; "
        "broker down %.3g s in a restart; "
        "horizon %lld s after the trouble\n\n",
        p.brokerRate, p.brokerRate / 2, Seconds(p.connectTimeout), p.platformRate, Seconds(p.requestLimit),
        Seconds(p.attemptLatency), backlog.c_str(),
        Seconds(p.brokerDown), static_cast<long long>(p.horizon.count()));
}

// Prints the parameters, then one table row of means per scenario, then the details that do not
// fit in a row. It expects at least one run in each element of all.
void PrintText(const Options &o, const std::vector<Runs> &all, double wall) {
    PrintParameters(o);
    // The cells pushed below must come in the order of these 13 headings; nothing else ties a
    // figure to its column.
    std::vector<std::vector<std::string>> rows{{"scenario", "back", "99% (s)", "100% (s)", "99% end",
                                                "100% end", "CONN/s peak", "mean", "peak/mean", "to 99%", "req/s peak",
                                                "steady", "CONN/dev/5m"}};
    for (const auto &r : all) {
        const auto &s = r.summaries;
        double back = 0;
        for (auto b : r.back) {
            back += b;
        }
        // The mean is shown without decimals, so it can round up to the full fleet: 100000, 100000
        // and 99999 give 99999.67, printed as 100000. The 100% columns give it away, as one run
        // without a value makes them n/a.
        back /= static_cast<double>(r.back.size());
        // Each cell is the mean of the per-run figures, ratios included. With a peak of 100 in two
        // runs and means of 10 and 50, peak/mean is (10 + 2) / 2 = 6, not 100 / 30 = 3.33, so the
        // column need not equal the quotient of its neighbours.
        rows.push_back({std::string(Name(r.scenario)), Fixed(back, 0),
                        Fixed(Mean(s, [](auto &x) { return x.t99; }), 1),
                        Fixed(Mean(s, [](auto &x) { return x.t100; }), 1),
                        Fixed(Mean(s, [](auto &x) { return x.t99FromEnd; }), 1),
                        Fixed(Mean(s, [](auto &x) { return x.t100FromEnd; }), 1),
                        Fixed(Mean(s, [](auto &x) { return x.connectPeak; }), 0),
                        Fixed(Mean(s, [](auto &x) { return x.connectMean; }), 0),
                        Fixed(Mean(s, [](auto &x) { return x.peakOverMean; }), 2),
                        Fixed(Mean(s, [](auto &x) { return x.peakOverMean99; }), 2),
                        Fixed(Mean(s, [](auto &x) { return x.requestPeak; }), 0),
                        Fixed(Mean(s, [](auto &x) { return x.requestSteady; }), 1),
                        Fixed(Mean(s, [](auto &x) { return x.connectsPer5Min; }), 2)});
    }
    PrintTable(rows);
    std::printf(
        "\n(n/a: not all back within the horizon; columns in --help)\n"
        "end: from the broker's return (restart), the node's loss (node-loss), the platform's return "
        "(platform-outage), the refusal's end (login-refused)\n"
        "req/s steady: the last 5 min before all were back; platform-outage: before the platform's return; "
        "login-refused: before the refusal's end\n"
        "CONN/dev/5m: login-refused over the last 10 min of the refusal; the others over the recovery "
        "window, "
        "scaled to 5 min\n"
        "restart-spread and restart-together differ in the boot phases alone, which only the previous "
        "release's passes follow\n\n");
    for (const auto &r : all) {
        // These two belong to the first run and are used just when it is the sole one; with
        // several runs the counters are not averaged, and --csv gives them run by run.
        const auto &s = r.summaries.front();
        const auto &c = r.counters.front();
        const std::string name(Name(r.scenario));
        if (o.runs == 1) {
            // The arguments must follow the order of the conversions exactly. The counters are
            // cast because the 64-bit type behind them is unsigned long on some platforms and
            // unsigned long long on others, while %llu takes the latter.
            std::printf(
                "%s: recovery window [0, %.0f s), req/s steady over [%.0f, %.0f s); CONNECTs %llu: accepted "
                "%llu, "
                "login refused %llu, timed out %llu (not taken %llu), refused (down) %llu, reset %llu, abandoned %llu; "
                "requests "
                "%llu: answered %llu, timed out %llu, refused (down) %llu, reset %llu, abandoned %llu; "
                "losses "
                "%llu, reboots %llu; %llu events, %.2f s\n",
                name.c_str(), s.windowEnd, s.requestSteadyFrom, s.requestSteadyTo,
                static_cast<unsigned long long>(c.connects), static_cast<unsigned long long>(c.accepted),
                static_cast<unsigned long long>(c.loginRefused),
                static_cast<unsigned long long>(c.connectsTimedOut),
                static_cast<unsigned long long>(c.connectsNotTaken),
                static_cast<unsigned long long>(c.connectsRefused),
                static_cast<unsigned long long>(c.connectsReset),
                static_cast<unsigned long long>(c.connectsAbandoned),
                static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.fetched),
                static_cast<unsigned long long>(c.requestsTimedOut),
                static_cast<unsigned long long>(c.requestsRefused),
                static_cast<unsigned long long>(c.requestsReset),
                static_cast<unsigned long long>(c.requestsAbandoned),
                static_cast<unsigned long long>(c.losses), static_cast<unsigned long long>(c.reboots),
                static_cast<unsigned long long>(c.events), r.wall);
        } else {
            std::printf("%s: %d runs in %.2f s\n", name.c_str(), o.runs, r.wall);
        }
        if (r.scenario == Scenario::PlatformOutage) {
            // N/300 is a yardstick, the rate at which each device would ask once in 300 s: 333.3/s
            // for 100000 devices. The second figure repeats the steady column of the table, which
            // for this scenario covers the 5 minutes before the platform's return.
            std::printf(
                "%s: platform requests during the outage: %.1f/s over all of it, %.1f/s over its "
                "last 5 min (N/300 = %.1f/s)\n",
                name.c_str(), Mean(r.summaries, [](auto &x) { return x.requestOutageMean; }),
                Mean(r.summaries, [](auto &x) { return x.requestSteady; }),
                static_cast<double>(o.params.devices) / 300);
        }
        // Same condition as the one in main under which the delays are collected. Without it, the
        // lines below would divide by the size of an empty vector.
        if (o.delays && IsRestart(r.scenario)) {
            // Builds one line of output from one Quantiles per run, so the delays from the stop
            // and those from the return share the same layout.
            const auto line = [&](const char *what, const std::vector<Quantiles> &qs) {
                std::string text = name + ": " + what;
                // The member pointer selects the quantile, so one loop serves all eight. The value
                // shown is the mean of that quantile over the runs, which is not the quantile of
                // all the delays pooled together.
                const auto field = [&](const char *label, double Quantiles::*member) {
                    // lo starts at plus infinity and hi at minus infinity, so the first run
                    // replaces both. hi may read lo here because the declarators are initialised
                    // from left to right.
                    double sum = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
                    for (const auto &q : qs) {
                        sum += q.*member;
                        lo = std::min(lo, q.*member);
                        hi = std::max(hi, q.*member);
                    }
                    text += std::string(" ") + label + " " + Fixed(sum / static_cast<double>(qs.size()), 2);
                    // With a single run the lowest and the highest equal the mean, so the range is
                    // left out.
                    if (qs.size() > 1) {
                        text += " (" + Fixed(lo, 2) + "-" + Fixed(hi, 2) + ")";
                    }
                };
                field("min", &Quantiles::min);
                field("p10", &Quantiles::p10);
                field("p25", &Quantiles::p25);
                field("p50", &Quantiles::p50);
                field("p75", &Quantiles::p75);
                field("p90", &Quantiles::p90);
                field("max", &Quantiles::max);
                field("mean", &Quantiles::mean);
                std::puts(text.c_str());
            };
            line("reconnect delay (s):", r.delays);
            line("  from the broker's return (s):", r.delaysFromReturn);
            if (o.runs > 1) {
                std::printf("%s:   each: the mean over %d runs (min-max across them)\n", name.c_str(),
                            o.runs);
            }
        }
    }
    std::printf("\nwall time: %.2f s\n", wall);
}

// Writes one line per scenario and run, with no means, so that the reader of the file can do the
// statistics. The header and the three groups of values below have to be changed together, as
// their order alone links a value to its name.
void PrintCsv(const Options &o, const std::vector<Runs> &all) {
    std::puts(
        "policy,scenario,run,seed,devices,broker_rate,platform_rate,down_s,back,t99_s,t100_s,t99_from_end_s,"
        "t100_from_end_s,window_end_s,connect_peak,connect_mean,peak_over_mean,request_peak,request_steady,"
        "request_steady_from_s,request_steady_to_s,request_outage_mean,connects_per_device_5min,"
        "connects_from_s,connects_to_s,connects,accepted,login_refused,connects_timed_out,connects_refused,"
        "connects_reset,connects_abandoned,requests,fetched,requests_timed_out,requests_refused,"
        "requests_reset,requests_abandoned,losses,reboots,events,delay_min,delay_p10,delay_p25,delay_p50,"
        "delay_p75,delay_p90,delay_max,delay_mean");
    // A missing value becomes an empty field rather than "n/a", so that a numeric column holds
    // nothing but numbers.
    const auto csv = [](double v) { return std::isnan(v) ? std::string() : Fixed(v, 3); };
    for (const auto &r : all) {
        for (std::size_t k = 0; k < r.summaries.size(); ++k) {
            const auto &s = r.summaries[k];
            const auto &c = r.counters[k];
            // run counts from 0, and seed is the one main gave to that run: with --seed 40 the
            // third row of a scenario has run 2 and seed 42. Passing that seed with --runs 1
            // repeats the row.
            std::string row = std::string(Name(o.params.policy)) + "," + std::string(Name(r.scenario)) + "," +
                              std::to_string(k) + "," + std::to_string(o.params.seed + k) + "," +
                              std::to_string(o.params.devices) + "," + csv(o.params.brokerRate) + "," +
                              csv(o.params.platformRate) + "," + csv(Seconds(o.params.brokerDown)) + "," +
                              std::to_string(r.back[k]);
            // 16 columns, from t99_s to connects_to_s. The braced list needs one common element
            // type, so a field that is not a double would have to be converted here to compile.
            for (double v :
                 {s.t99, s.t100, s.t99FromEnd, s.t100FromEnd, s.windowEnd, s.connectPeak, s.connectMean,
                  s.peakOverMean, s.requestPeak, s.requestSteady, s.requestSteadyFrom, s.requestSteadyTo,
                  s.requestOutageMean, s.connectsPer5Min, s.connectsFrom, s.connectsTo}) {
                row += "," + csv(v);
            }
            // 16 columns, from connects to events, kept apart from the loop above because whole
            // counts are printed without decimals.
            for (std::uint64_t v :
                 {c.connects, c.accepted, c.loginRefused, c.connectsTimedOut, c.connectsRefused,
                  c.connectsReset, c.connectsAbandoned, c.requests, c.fetched, c.requestsTimedOut,
                  c.requestsRefused, c.requestsReset, c.requestsAbandoned, c.losses, c.reboots, c.events}) {
                row += "," + std::to_string(v);
            }
            // The delays count from the broker's stop. Those from its return have no columns, but
            // as they are all shifted by the same amount, subtracting down_s from any delay column
            // gives them.
            if (k < r.delays.size()) {
                const auto &q = r.delays[k];
                for (double v : {q.min, q.p10, q.p25, q.p50, q.p75, q.p90, q.max, q.mean}) {
                    row += "," + csv(v);
                }
            } else {
                // Eight commas for the eight delay columns, so that each row has as many fields as
                // the header.
                row += ",,,,,,,,";
            }
            std::puts(row.c_str());
        }
    }
}

}  // namespace

// Runs everything first and prints afterwards, so a long simulation shows nothing until it ends.
// The exit status is 0 whatever the results are, even with devices that did not come back; a
// script has to look at the figures.
int main(int argc, char **argv) {
    Options o = Parse(argc, argv);
    // The daemon's own limits: a connection's CONNECT timeout and the platform's
    // request limit, read from its defaults rather than restated here.
    o.params.connectTimeout = MQTTClient::New()->ConnectTimeout;
    // Set after Parse and before the first run, because each run copies o.params and
    // PrintParameters shows them.
    o.params.requestLimit = PlatformRequestLimits().totalTimeout;

    // The steady clock does not jump when the system time is adjusted, so the differences cannot
    // come out negative.
    const auto started = std::chrono::steady_clock::now();
    std::vector<Runs> all;
    for (const auto scenario : o.scenarios) {
        Runs runs;
        runs.scenario = scenario;
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < o.runs; ++k) {
            // A fresh copy per run, so that o.params.seed stays the first seed, from which the
            // output derives the others. Each scenario starts again at that seed, so run k has the
            // same seed in all of them.
            Params p = o.params;
            p.seed = o.params.seed + static_cast<std::uint64_t>(k);
            // Lives for one turn of the loop. Just the summary, the counters and the quantiles are
            // kept, so the memory for per-device results does not grow with --runs.
            const fleetsim::Result r = Simulate(scenario, p);
            runs.summaries.push_back(Summarize(r));
            runs.back.push_back(r.back);
            runs.counters.push_back(r.counters);
            if (o.delays && IsRestart(scenario)) {
                std::vector<double> delays(r.firstBack.begin(), r.firstBack.end());
                // Passed without a move, as the same values are needed again for the shift below;
                // the second call is the last use and may give the vector away.
                runs.delays.push_back(QuantilesOf(delays));
                const double down = Seconds(p.brokerDown);
                for (auto &d : delays) {
                    // The broker returns down seconds after its stop, so with --down 2 a delay of
                    // 3.4 s from the stop is 1.4 s from the return.
                    d -= down;
                }
                runs.delaysFromReturn.push_back(QuantilesOf(std::move(delays)));
            }
        }
        // Covers the summaries and quantiles as well as the simulation itself, for all runs of
        // this scenario.
        runs.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        all.push_back(std::move(runs));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // In CSV mode the wall time goes to stderr, so that a redirected stdout holds the header and
    // the rows and nothing else.
    if (o.csv) {
        PrintCsv(o, all);
        std::fprintf(stderr, "fleet_sim: wall time %.2f s\n", wall);
    } else {
        PrintText(o, all, wall);
    }
    return 0;
}
