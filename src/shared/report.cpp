// The run's per-file outcomes and their itemized, summary and JSON forms.
#include "shared/report.h"

#include "shared/dry_run.h"
#include "shared/log.h"
#include "shared/protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// The state behind every report function, guarded by mutex: each of those functions takes the lock
// once and keeps it until it returns, so counts and printed lines change together. The mutex is
// not recursive, so nothing called under the lock, write_line and the log included, may call back
// into a report function.
struct Report {
    std::mutex mutex;
    bool itemize = false;
    bool deletions_unknown = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ReportFigures figures;
    // The receiver's failures kept for the JSON (path, reason), at most
    // REPORT_JSON_FAILED_MAX.
    std::vector<std::pair<std::string, std::string>> failed_items;
    // Kept apart from figures because report_figures takes its wire counts from io_wire_counts and
    // adds these afterwards.
    uint64_t other_wire_sent = 0; // wire bytes of the stream processes
    uint64_t other_wire_received = 0;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Report &the_report() {
    static Report report;
    return report;
}

constexpr double MEBIBYTE = 1048576.0;

// The path with its control bytes and "\" written as \xHH, so that every line is one
// line whatever the file names hold.
void append_escaped(std::string *out, const char *path) {
    static const char hex[] = "0123456789abcdef";
    // Read as unsigned char so that bytes from 0x80 up are not negative: they fail all three tests
    // and UTF-8 names pass through unchanged.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
        if (*p < 0x20 || *p == 0x7f || *p == '\\') {
            // A newline, 0x0a, gives hex[0] and hex[10], so it is written as \x0a. The array has
            // no terminating zero, so its size is exactly the four characters to append.
            const char escaped[] = {'\\', 'x', hex[*p >> 4], hex[*p & 0xf]};
            out->append(escaped, sizeof escaped);
        } else {
            out->push_back(static_cast<char>(*p));
        }
    }
}

// Writes one line through the log (which clears the progress line around it on a
// terminal): the texts at even places as they are, those at odd places (names from the
// walk or the receiver) escaped.
void write_line(FILE *out, std::initializer_list<const char *> parts) {
    try {
        std::string line;
        bool escaped = false;
        // The flag starts false and flips after each part, so a name must stand second, fourth and
        // so on. A null is taken as an empty text only at those places; a fixed text must not be
        // null.
        for (const char *part : parts) {
            if (escaped)
                append_escaped(&line, part ? part : "");
            else
                line += part;
            escaped = !escaped;
        }
        line.push_back('\n');
        log_write_lines(out, line.data(), line.size());
    } catch (const std::bad_alloc &) {
        // The line is lost; the figures are kept.
    }
}

} // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an outcome is added. The last return serves only values outside the enum.
const char *report_outcome_word(ReportOutcome outcome) {
    switch (outcome) {
    case REPORT_SENT:
        return "sent";
    case REPORT_DELTA:
        return "delta";
    case REPORT_UNCHANGED:
        return "unchanged";
    case REPORT_EXCLUDED:
        return "excluded";
    case REPORT_NOT_INCLUDED:
        return "not-included";
    case REPORT_TOO_LARGE:
        return "too-large";
    case REPORT_TOO_SMALL:
        return "too-small";
    case REPORT_SPECIAL:
        return "special";
    case REPORT_LOOP:
        return "loop";
    case REPORT_UNREADABLE:
        return "unreadable";
    case REPORT_CHANGED:
        return "changed";
    case REPORT_METADATA:
        return "metadata";
    }
    return "unknown";
}

// Fields are reset one by one because a struct holding a mutex cannot be assigned. A field added
// to Report needs its reset here too, or it carries over into the next run.
void report_begin(bool itemize, bool deletions_unknown) {
    Report &report = the_report();
    std::lock_guard<std::mutex> lock(report.mutex);
    report.itemize = itemize;
    report.deletions_unknown = deletions_unknown;
    report.start = std::chrono::steady_clock::now();
    report.figures = ReportFigures{};
    // Set after the figures are cleared, which would otherwise put the -1 for unknown back to 0.
    report.figures.deleted = deletions_unknown ? -1 : 0;
    report.failed_items.clear();
    report.other_wire_sent = 0;
    report.other_wire_received = 0;
}

void report_itemize_on() {
    Report &report = the_report();
    std::lock_guard<std::mutex> lock(report.mutex);
    report.itemize = true;
}

// Prints only: the number of deletions comes from report_receiver_totals or report_add_figures, so
// calling this does not change the figures.
void report_receiver_deleted(const char *path) {
    Report &report = the_report();
    std::lock_guard<std::mutex> lock(report.mutex);
    if (report.itemize) // a dry run's receiver names what it would remove
        write_line(stdout, {dry_run_on() ? "would-delete " : "deleted ", path});
}

// Neither path nor reason may be null: reason is read at once and both become strings. The failed
// count is left alone here, since report_receiver_totals sets it. An empty reason gets a
// substitute text on the printed line but stays empty in the JSON.
void report_receiver_failed(const char *path, const char *reason) {
    Report &report = the_report();
    std::lock_guard<std::mutex> lock(report.mutex);
    write_line(stderr, {"Error: the receiver could not store ", path, ": ",
                        *reason ? reason : "no reason given"});
    if (report.failed_items.size() < REPORT_JSON_FAILED_MAX) {
        try {
            report.failed_items.emplace_back(path, reason);
        } catch (const std::bad_alloc &) {
            // Counted in the totals only.
        }
    }
}

// Replaces both figures instead of adding to them, so whatever report_add_figures put there
// earlier is lost if this runs later.
void report_receiver_totals(uint64_t deleted, uint64_t failed) {
    Report &report = the_report();
    std::lock_guard<std::mutex> lock(report.mutex);
    // Capped before the cast, because a value above INT64_MAX could turn negative and then be
    // printed as unknown.
    report.figures.deleted = static_cast<int64_t>(std::min<uint64_t>(deleted, INT64_MAX));
    report.figures.failed = failed;
}

// A deleted count of 0 or -1 in add changes nothing. A positive one first lifts an unknown total
// to zero: -1 with 5 added becomes 5, not 4. The elapsed time is not added, as report_figures
// measures it from this process's own start.
void report_add_figures(const ReportFigures &add) {
    Report &report = the_report();
    std::lock_guard<std::mutex> lock(report.mutex);
    ReportFigures &f = report.figures;
    f.sent += add.sent;
    f.delta += add.delta;
    f.unchanged += add.unchanged;
    f.unreadable += add.unreadable;
    f.filtered += add.filtered;
    f.content_bytes += add.content_bytes;
    // A stream's receiver reports for that stream only.
    if (add.deleted > 0)
        f.deleted = std::max<int64_t>(f.deleted, 0) + add.deleted;
    f.failed += add.failed;
    report.other_wire_sent += add.wire_sent;
    report.other_wire_received += add.wire_received;
}

// Counts the outcome in exactly one figure, and size matters only for files sent whole or as
// deltas. A null path is counted but gets no line.
void report_file(ReportOutcome outcome, const char *path, uint64_t size) {
    Report &report = the_report();
    std::lock_guard<std::mutex> lock(report.mutex);
    ReportFigures &f = report.figures;
    switch (outcome) {
    case REPORT_SENT:
        f.sent++;
        f.content_bytes += size;
        break;
    case REPORT_DELTA:
        f.delta++;
        f.content_bytes += size;
        break;
    case REPORT_UNCHANGED:
    case REPORT_METADATA:
        f.unchanged++;
        break;
    case REPORT_UNREADABLE:
    case REPORT_CHANGED:
        f.unreadable++;
        break;
    // Takes the patterns, size limits, special files and loops. An outcome added to the enum
    // without a case of its own also lands here and is counted as filtered.
    default:
        f.filtered++;
        break;
    }
    // In the call below, the empty first text moves the path to the fourth place, where write_line
    // escapes it. The outcome word falls on an escaped place too, which leaves its plain letters
    // as they are.
    if (report.itemize && path) {
        // One write of the whole line, through the log: on a terminal it clears the
        // progress line before it and draws it again after it.
        write_line(stdout, {"", report_outcome_word(outcome), " ", path});
    }
}

// Works on a copy, so the stored figures never hold wire counts or elapsed time, and calling it
// repeatedly adds nothing twice.
ReportFigures report_figures() {
    Report &report = the_report();
    std::lock_guard<std::mutex> lock(report.mutex);
    ReportFigures f = report.figures;
    io_wire_counts(&f.wire_sent, &f.wire_received);
    f.wire_sent += report.other_wire_sent;
    f.wire_received += report.other_wire_received;
    f.elapsed_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - report.start).count();
    return f;
}

// Takes no lock, since it reads only the caller's snapshot.
void report_print_stats(const ReportFigures &f, FILE *out) {
    // uint64_t is unsigned long on some platforms, so the cast makes the argument match %llu
    // everywhere.
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (dry_run_on())
        std::fputs("Dry run: the receiver's answers; nothing was sent or written\n", out);
    std::fprintf(out, "Files sent whole: %llu\n", u(f.sent));
    std::fprintf(out, "Files sent as deltas: %llu\n", u(f.delta));
    std::fprintf(out, "Files unchanged: %llu\n", u(f.unchanged));
    std::fprintf(out, "Files left out: %llu unreadable, %llu filtered\n", u(f.unreadable),
                 u(f.filtered));
    if (f.deleted < 0)
        std::fputs("Files deleted on the receiver: unknown (the receiver does not report them)\n",
                   out);
    else
        std::fprintf(out, "Files deleted on the receiver: %lld\n",
                     static_cast<long long>(f.deleted));
    if (f.failed > 0)
        std::fprintf(out, "Items the receiver could not store: %llu\n", u(f.failed));
    std::fprintf(out, "Content bytes: %llu\n", u(f.content_bytes));
    std::fprintf(out, "Wire bytes: %llu sent, %llu received\n", u(f.wire_sent), u(f.wire_received));
    // The test avoids dividing by zero when no time has been measured. With 10485760 bytes in 4
    // seconds the rate is 2621440 bytes per second, printed as 2.5 MB/s because the unit is
    // 1048576 bytes.
    double rate = f.elapsed_seconds > 0 ? static_cast<double>(f.wire_sent) / f.elapsed_seconds : 0;
    std::fprintf(out, "Elapsed: %.3f s, %.1f MB/s sent\n", f.elapsed_seconds, rate / MEBIBYTE);
    std::fflush(out);
}

std::string report_json(const ReportFigures &f, int exit_status, const char *protocol_version,
                        bool dry_run) {
    try {
        nlohmann::json files = {{"sent", f.sent},
                                {"delta", f.delta},
                                {"unchanged", f.unchanged},
                                {"unreadable", f.unreadable},
                                {"filtered", f.filtered}};
        // Unknown becomes null, so that a reader of the JSON cannot take it for a count.
        if (f.deleted < 0)
            files["deleted"] = nullptr;
        else
            files["deleted"] = f.deleted;
        files["failed"] = f.failed;
        // Made an array explicitly, so that a run without failures writes [] and not null.
        nlohmann::json failed_items = nlohmann::json::array();
        {
            Report &report = the_report();
            // The lock covers only the copying of the kept failures; the other figures come from
            // the caller's snapshot, and the object is built and dumped without holding up
            // recording threads.
            std::lock_guard<std::mutex> lock(report.mutex);
            for (const auto &[path, reason] : report.failed_items)
                failed_items.push_back({{"path", path}, {"reason", reason}});
        }
        // With 120 failures and 100 of them kept, failed_items_not_listed is 20. The comparison
        // there keeps the unsigned subtraction from wrapping when more items are listed than
        // f.failed counts, as before the totals have arrived.
        uint64_t listed = failed_items.size();
        double rate =
            f.elapsed_seconds > 0 ? static_cast<double>(f.wire_sent) / f.elapsed_seconds : 0;
        nlohmann::json object = {
            {"exit_status", exit_status},
            {"protocol_version", protocol_version ? protocol_version : ""},
            {"dry_run", dry_run},
            {"files", files},
            {"failed_items", failed_items},
            {"failed_items_not_listed", f.failed > listed ? f.failed - listed : 0},
            {"bytes",
             {{"content", f.content_bytes},
              {"wire_sent", f.wire_sent},
              {"wire_received", f.wire_received}}},
            {"elapsed_seconds", f.elapsed_seconds},
            {"rate_bytes_per_second", rate},
        };
        // Peer paths need not be UTF-8: what is not comes out replaced, never as no report.
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception &) {
        return "";
    }
}
