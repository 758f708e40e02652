// The log: line form, level names and the threshold.
#include "shared/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// True when line is "YYYY-MM-DD HH:MM:SS [name]: body\n" with digits where the form has them.
bool has_log_form(const std::string &line, const std::string &name, const std::string &body) {
    const std::string form = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < form.size())
        return false;
    for (size_t i = 0; i < form.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (form[i] == 'd' ? !digit : line[i] != form[i])
            return false;
    }
    return line.substr(form.size()) == "[" + name + "]: " + body + "\n";
}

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
        EXPECT_TRUE(has_log_form(line, c.name, "message 7")) << line;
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
