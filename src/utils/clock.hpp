// The daemon's clocks and its random source, as seams: the supervisor's
// schedule and the clock check run on them, so tests drive them by hand.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace vantor {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since 1970-01-01 00:00 UTC on the wall clock (which the
    // platform may set).
    virtual std::int64_t WallMs() = 0;
    // Milliseconds on a clock that only ever moves forward, from any origin.
    virtual std::int64_t MonoMs() = 0;
};

// CLOCK_REALTIME (64-bit time_t, see wallClock.hpp) and CLOCK_MONOTONIC.
Clock &SystemClock();

class Random {
public:
    virtual ~Random() = default;
    // A fresh number, uniform in [0, 1).
    virtual double Next() = 0;
};

// Seeded once per process from the system's entropy, so that devices started
// together draw apart. Safe to call from any thread.
class SeededRandom final : public Random {
public:
    SeededRandom();
    double Next() override;

private:
    std::mutex mu_;  // guards gen_
    std::mt19937_64 gen_;
};

}  // namespace vantor
