// log: one-line messages on standard error, prefixed with the local time and a level
// name, filtered by a process-wide threshold (WARN until set_log_level changes it).
#pragma once

enum LogLevel {
    LOG_LEVEL_DEBUG = 0,
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_ERROR = 3,
};

// Names of the levels in log lines, indexed by LogLevel.
extern const char *const log_level_strings[4];

// Sets the threshold below which messages are dropped.
void set_log_level(LogLevel level);

// Returns the current threshold.
[[nodiscard]] LogLevel log_get_level();

// Writes "YYYY-MM-DD HH:MM:SS [LEVEL]: message\n" to standard error when level is at
// or above the threshold.
void log_message(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));
