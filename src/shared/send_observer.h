// send_observer: what the send engine tells the program that runs it, file by file: the
// outcome of every file for the run's report, and the progress of the sending for a
// display. The engine calls the observer of the running session; the client passes one
// that feeds its report and its progress display, the server a log-only one.
//
// The running session's observer is held process-wide (one sending session runs in a
// process at a time: the client's streams are processes of their own), because the
// content writers tell of the bytes they send through a plain function
// (send_observer_bytes).
#pragma once

#include "shared/report.h"

#include <cstdint>

struct Config;

class SendObserver {
  public:
    SendObserver() = default;
    SendObserver(const SendObserver &) = delete;
    SendObserver &operator=(const SendObserver &) = delete;
    virtual ~SendObserver() = default;

    // The session's walk begins (after its handshake) and ends.
    virtual void session_begin(const Config *config) { (void)config; }
    virtual void session_end() {}
    // A chunk whose walked files add up to chunk_bytes has been sent.
    virtual void chunk_sent(uint64_t chunk_bytes) { (void)chunk_bytes; }
    // The sending of one file (or one chunk's payload) with bytes of content begins; n
    // bytes of it went out; it went out as a delta of wire_bytes; it is over (sent, or
    // not: unchanged, left out).
    virtual void item_begin(const char *path, uint64_t bytes) {
        (void)path;
        (void)bytes;
    }
    virtual void item_bytes(uint64_t n) { (void)n; }
    virtual void item_delta(uint64_t wire_bytes) { (void)wire_bytes; }
    virtual void item_end(bool sent) { (void)sent; }
    // A walked file of bytes bytes was left out before its sending began.
    virtual void left_out(uint64_t bytes) { (void)bytes; }
    // What became of a file (a directory's path ends in "/"); size is the content size
    // of a file sent whole or as a delta.
    virtual void file_outcome(ReportOutcome outcome, const char *path, uint64_t size) = 0;
};

// Records every outcome in the run's report (shared/report); no display.
class ReportSendObserver : public SendObserver {
  public:
    void file_outcome(ReportOutcome outcome, const char *path, uint64_t size) override;
};

// The server's observer: every outcome is a debug line of the log; no display.
class LogSendObserver final : public SendObserver {
  public:
    void file_outcome(ReportOutcome outcome, const char *path, uint64_t size) override;
};

// The observer of the running session; a ReportSendObserver when none was set.
[[nodiscard]] SendObserver *send_observer();

// n content bytes of the current item went out (a ContentSentFn for the content writers).
void send_observer_bytes(uint64_t n);

// Makes observer the running session's observer while the scope lasts (then the one
// before it again).
class SendObserverScope {
  public:
    explicit SendObserverScope(SendObserver *observer);
    ~SendObserverScope();
    SendObserverScope(const SendObserverScope &) = delete;
    SendObserverScope &operator=(const SendObserverScope &) = delete;

  private:
    SendObserver *previous_;
};

// Tells the running session's observer what became of a file.
inline void send_report(ReportOutcome outcome, const char *path, uint64_t size = 0) {
    send_observer()->file_outcome(outcome, path, size);
}

// The observer's view of one session: session_begin now, session_end at end() or when the
// object goes, whichever comes first.
class SendObservedSession {
  public:
    explicit SendObservedSession(const Config *config) { send_observer()->session_begin(config); }
    ~SendObservedSession() { end(); }
    SendObservedSession(const SendObservedSession &) = delete;
    SendObservedSession &operator=(const SendObservedSession &) = delete;
    void end() {
        if (!ended_)
            send_observer()->session_end();
        ended_ = true;
    }

  private:
    bool ended_ = false;
};
