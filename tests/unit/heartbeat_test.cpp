// test-links: vantor_utils
#include "utils/heartbeat.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testing.hpp"

namespace vantor {
namespace {

using testing::TempDir;

timespec MtimeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

TEST(Heartbeat, TouchCreatesTheFileAndMovesItsTimeOn) {
    TempDir dir;
    const std::string file = dir.Path() + "/heartbeat";
    ASSERT_TRUE(TouchHeartbeat(file).has_value());
    // An old time stamp, so a fresh touch shows even on a coarse clock.
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    ASSERT_TRUE(TouchHeartbeat(file).has_value());
    EXPECT_GT(MtimeOf(file).tv_sec, 1000);
}

TEST(Heartbeat, NoDirectoryNoFile) {
    TempDir dir;
    const std::string missing = dir.Path() + "/vantor";
    auto r = TouchHeartbeat(missing + "/heartbeat");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().sysErrno, ENOENT);
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
}

TEST(Heartbeat, ALinkInItsPlaceIsNotFollowed) {
    TempDir dir;
    const std::string target = dir.Path() + "/target";
    const std::string file = dir.Path() + "/heartbeat";
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    EXPECT_FALSE(TouchHeartbeat(file).has_value());
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST(Heartbeat, DueEveryPeriod) {
    const std::int64_t every = std::chrono::milliseconds(kHeartbeatEvery).count();
    struct Case {
        std::int64_t last, now;
        bool due;
    };
    const Case cases[] = {
        {-1, 0, true},                  // none yet
        {0, every - 1, false},          // too soon
        {0, every, true},               // a period on
        {10 * every, 5 * every, true},  // a clock that went back
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HeartbeatDue(c.last, c.now), c.due) << c.last << " -> " << c.now;
    }
}

}  // namespace
}  // namespace vantor
