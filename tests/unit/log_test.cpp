// The log: line form, level names and the threshold.
#include "shared/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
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

// Text from a peer must not forge lines or reach the terminal as controls: control
// bytes are escaped, a backslash is doubled so an escape cannot be faked, and printable
// text (UTF-8 included) stays as it is.
TEST(Log, EscapeTable) {
    const struct {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "a/b c.txt", "a/b c.txt"},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"backslash", "a\\n", "a\\\\n"},
        {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"zero and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"UTF-8 C1 control",
         "a\xc2\x9b"
         "2J",
         "a\\x9b2J"},
        {"UTF-8 text",
         "gr\xc3\xbc\xc3\x9f"
         "e",
         "gr\xc3\xbc\xc3\x9f"
         "e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[256];
        size_t n = log_escape(c.in.data(), c.in.size(), c.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out);
        EXPECT_EQ(std::strlen(out), n);
    }
}

TEST(Log, EscapeCutsWithAMarker) {
    std::string in(1000, '\n');
    char out[200];
    size_t n = log_escape(in.data(), in.size(), in.size(), out, sizeof out);
    std::string text(out, n);
    EXPECT_LT(n, sizeof out);
    EXPECT_EQ(text.substr(0, 4), "\\n\\n");
    EXPECT_NE(text.find("...[cut, 1000 bytes in all]"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // A prefix of a longer text names the whole length.
    n = log_escape("abc", 3, 5000, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "abc...[cut, 5000 bytes in all]");
}

// One line whatever the message holds: a long text with line breaks and escape bytes
// comes out escaped and cut, ending in the single newline of the line.
TEST(Log, MessageIsEscapedAndCut) {
    std::string hostile;
    for (int i = 0; i < 20000; i++)
        hostile += "x\n2026-01-01 00:00:00 [ERROR]: forged\x1b[2J";
    std::string line = logged(LOG_LEVEL_DEBUG, LOG_LEVEL_ERROR, hostile.c_str());
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_LT(line.size(), LOG_MAX_MESSAGE + 128);
    EXPECT_NE(line.find("x\\n2026-01-01"), std::string::npos);
    EXPECT_NE(line.find("...[cut, " + std::to_string(hostile.size() + 2) + " bytes in all]"),
              std::string::npos)
        << line;
    // A short message is untouched.
    EXPECT_TRUE(
        has_log_form(logged(LOG_LEVEL_DEBUG, LOG_LEVEL_ERROR, "short"), "ERROR", "short 7"));
}

} // namespace
