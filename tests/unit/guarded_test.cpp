// test-links: vantor_logger
// A value replaced in a Guarded is destroyed outside its lock: a session or an
// MQTT client whose end waits for threads that read the same Guarded must not
// deadlock there.
#include "utils/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace vantor {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, TheOldValueEndsAfterTheLockIsReleased) {
    Guarded<std::shared_ptr<int>> value;
    std::thread reader;
    std::promise<bool> read;
    auto readDone = read.get_future();
    // Its end waits for another thread to read the Guarded, as an MQTT client's
    // destruction waits for the library's threads.
    value.Set(std::shared_ptr<int>(new int(1), [&](int *p) {
        reader = std::thread([&] { read.set_value(value.Get() != nullptr); });
        EXPECT_EQ(readDone.wait_for(10s), std::future_status::ready) << "Set still held the lock";
        delete p;
    }));
    std::thread replace([&] { value.Set(std::make_shared<int>(2)); });
    replace.join();
    reader.join();
    EXPECT_EQ(*value.Get(), 2);
}

}  // namespace
}  // namespace vantor
