#include "utils/clock.hpp"

#include <chrono>

#include "utils/wallClock.hpp"

namespace vantor {

namespace {

class System final : public Clock {
public:
    std::int64_t WallMs() override { return WallClockUnixMs(); }
    std::int64_t MonoMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

Clock &SystemClock() {
    static System clock;
    return clock;
}

SeededRandom::SeededRandom() : gen_(std::random_device{}()) {}

double SeededRandom::Next() {
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
}

}  // namespace vantor
