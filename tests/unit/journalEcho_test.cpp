// test-links: vantor_logger
// What the journal or a terminal gets of a log entry, and how standard error
// is told to be the journal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "logger/logger.hpp"

namespace vantor::log {
namespace {

TEST(JournalEcho, PriorityPrefixForTheJournalOneLineEach) {
    struct Case {
        Echo to;
        Level level;
        const char *msg;
        const char *text;
    };
    const Case cases[] = {
        {Echo::Journal, Level::Error, "get mqtt config failured, exception->x",
         "<3>get mqtt config failured, exception->x\n"},
        {Echo::Journal, Level::Info, "Vantor 1.0.0 starting in /opt/app/vantor",
         "<6>Vantor 1.0.0 starting in /opt/app/vantor\n"},
        {Echo::Journal, Level::Error, "two\nlines\r", "<3>two lines \n"},
        {Echo::Terminal, Level::Error, "bad", "error: bad\n"},
        {Echo::Terminal, Level::Info, "Vantor stopping on SIGTERM", "Vantor stopping on SIGTERM\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(EchoText(c.to, c.level, c.msg), c.text);
    }
}

TEST(JournalEcho, TheJournalIsTheStreamItNamed) {
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    const std::string mine = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                             std::to_string(static_cast<unsigned long long>(st.st_ino));
    const bool tty = ::isatty(STDERR_FILENO) == 1;
    ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_EQ(DetectEcho(), Echo::Journal);
    // Redirected since: another stream, no longer the journal.
    ::setenv("JOURNAL_STREAM", "1:2", 1);
    EXPECT_EQ(DetectEcho(), tty ? Echo::Terminal : Echo::None);
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(DetectEcho(), tty ? Echo::Terminal : Echo::None);
}

}  // namespace
}  // namespace vantor::log
