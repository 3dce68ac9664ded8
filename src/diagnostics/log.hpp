#pragma once
// The diagnostic log: one plain-text file per user that becomes the process's
// standard error at start, so everything any part of the process prints to
// standard error lands in it. Lines written here carry a UTC stamp; the web
// front end adds its own lines through `zorva_render_failure_log`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace diagnostics {

inline constexpr std::string_view kLogFileName = "tamsel-zorva.log";
inline constexpr std::string_view kPreviousLogFileName = "tamsel-zorva.log.1";
// Locked by the process that owns the log for as long as it runs.
inline constexpr std::string_view kLogLockFileName = "tamsel-zorva.log.lock";
// A log longer than this is moved aside at start (one old generation).
inline constexpr std::uintmax_t kRotateAboveBytes = 5242880;
inline constexpr std::string_view kStartLine = "tamsel_zorva_started version=0.1.0";

// The argument record of `zorva_render_failure_log`.
struct RenderFailureReport {
  std::string name;            // an error's name, or a structured event's name
  std::string message;         // the error message, or the event's details
  std::string componentStack;  // empty for a structured event
};

constexpr auto json_record(base::json::Tag<RenderFailureReport>) {
  return base::json::record<RenderFailureReport>("RenderFailureReport")
      .field("name", &RenderFailureReport::name)
      .field("message", &RenderFailureReport::message)
      .field("componentStack", &RenderFailureReport::componentStack);
}

// Creates `folder` (with parents), rotates an oversized log, opens the log
// for appending, makes it standard error and writes the start line. Any
// failure leaves standard error as it was; nothing is reported.
// Only the log's owner rotates it: the process holding an exclusive lock on
// the lock file beside it, taken here and kept until the process ends. A
// process that finds the lock taken (a second launch beside a running
// instance) or cannot use the lock file appends without rotating.
void log_to_file(const std::filesystem::path& folder);

// Writes "<UTC stamp> <text>\n" to standard error in one write, under a lock
// shared by every caller so that lines of different threads never interleave.
void write_line(std::string_view text);

// Writes `text` to standard error as it is (no stamp, no newline added),
// whole, retrying interrupted writes. Once the log is open that is the log file.
void write_stderr(std::string_view text);

// "<stamp> <text>\n" for the given time; a time before the epoch is stamped
// as the epoch itself. The stamp is YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string stamped_line(std::int64_t epoch_millis, std::string_view text);

// `text` on one line: runs of Unicode white space become one space, leading
// and trailing white space vanish, and a result longer than `limit`
// characters (Unicode scalar values) keeps `limit` - 1 of them followed by
// U+2026. Ill-formed UTF-8 counts as U+FFFD, one per bad sequence.
std::string bounded_line(std::string_view text, std::size_t limit);

// The line a report becomes (without the stamp).
std::string render_failure_line(const RenderFailureReport& report);

}  // namespace diagnostics
