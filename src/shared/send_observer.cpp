/*
 * Holds the current observer in one atomic pointer, which scopes replace and later restore; byte
 * counts and outcomes reach the report or the debug log through it.
 */
#include "shared/send_observer.h"

#include "shared/log.h"

#include <atomic>

namespace {

ReportSendObserver g_report_observer;
// Null selects g_report_observer, also within a scope given null.
std::atomic<SendObserver *> g_observer{nullptr};

} // namespace

void ReportSendObserver::file_outcome(ReportOutcome outcome, const char *path, uint64_t size) {
    report_file(outcome, path, size);
}

void LogSendObserver::file_outcome(ReportOutcome outcome, const char *path, uint64_t size) {
    log_message(LOG_LEVEL_DEBUG, "%s %s (%llu bytes)", report_outcome_word(outcome),
                log_escaped(path).c_str(), static_cast<unsigned long long>(size));
}

SendObserver *send_observer() {
    // Loaded once, so the test and the return use the same pointer.
    SendObserver *observer = g_observer.load();
    return observer ? observer : &g_report_observer;
}

void send_observer_bytes(uint64_t n) { send_observer()->item_bytes(n); }

// Scopes must end in reverse order, and the observer, which is not owned, must outlive its scope.
SendObserverScope::SendObserverScope(SendObserver *observer) : previous_(g_observer.load()) {
    g_observer.store(observer);
}

SendObserverScope::~SendObserverScope() { g_observer.store(previous_); }
