#include "shared/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

const char *const log_level_strings[4] = {"DEBUG", "INFO", "WARN", "ERROR"};

static LogLevel current_log_level = LOG_LEVEL_WARNING;

void set_log_level(LogLevel level) { current_log_level = level; }

LogLevel log_get_level() { return current_log_level; }

void log_message(LogLevel level, const char *format, ...) {
    if (level < current_log_level || level < LOG_LEVEL_DEBUG || level > LOG_LEVEL_ERROR)
        return;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // Build the whole line first so that one write carries it and lines of
    // concurrent threads do not interleave mid-line.
    char line[4096];
    int prefix =
        snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d [%s]: ", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 log_level_strings[level]);
    if (prefix < 0)
        return;
    va_list args;
    va_start(args, format);
    int body = vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
    va_end(args);
    if (body < 0)
        return;
    size_t used = static_cast<size_t>(prefix) + static_cast<size_t>(body);
    if (used > sizeof line - 2)
        used = sizeof line - 2; // long messages are cut, the line still ends
    line[used] = '\n';
    fwrite(line, 1, used + 1, stderr);
}
