#pragma once

// What became of one item of a session (a file, a stream piece, a record, a check), as
// every layer that handles items reports it. The layer that finds an error logs it once,
// with the path; the layers above pass the outcome on without logging it again.
enum class Outcome {
    DONE,   // the item was handled (saved, sent, skipped as unchanged, ...)
    FAILED, // the item failed, it was logged, and the session goes on in step
    BROKEN, // the session cannot go on: the stream position or the connection is lost
};

// True when the session can go on after an item with this outcome.
constexpr bool outcome_goes_on(Outcome outcome) { return outcome != Outcome::BROKEN; }
