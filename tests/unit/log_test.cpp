// The log: line form, level names and the threshold.
#include "shared/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

std::string logged(LogLevel threshold, LogLevel level, const char *text) {
    LogLevel before = log_get_level();
    set_log_level(threshold);
    testing::internal::CaptureStderr();
    log_message(level, "%s %d", text, 7);
    std::string out = testing::internal::GetCapturedStderr();
    set_log_level(before);
    return out;
}

TEST(Log, StartsAtWarn) { EXPECT_EQ(log_get_level(), LOG_LEVEL_WARNING); }

TEST(Log, LinesCarryTimeAndLevelName) {
    const struct {
        LogLevel level;
        const char *name;
    } cases[] = {{LOG_LEVEL_DEBUG, "DEBUG"},
                 {LOG_LEVEL_INFO, "INFO"},
                 {LOG_LEVEL_WARNING, "WARN"},
                 {LOG_LEVEL_ERROR, "ERROR"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(log_level_strings[c.level], c.name);
        std::string line = logged(LOG_LEVEL_DEBUG, c.level, "message");
        std::regex form("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[" + std::string(c.name) +
                        "\\]: message 7\n");
        EXPECT_TRUE(std::regex_match(line, form)) << line;
    }
}

TEST(Log, ThresholdDropsLowerLevels) {
    EXPECT_EQ(logged(LOG_LEVEL_WARNING, LOG_LEVEL_INFO, "x"), "");
    EXPECT_EQ(logged(LOG_LEVEL_WARNING, LOG_LEVEL_DEBUG, "x"), "");
    EXPECT_NE(logged(LOG_LEVEL_WARNING, LOG_LEVEL_WARNING, "x"), "");
    EXPECT_EQ(logged(LOG_LEVEL_ERROR, LOG_LEVEL_WARNING, "x"), "");
    EXPECT_NE(logged(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "x"), "");
}

} // namespace
