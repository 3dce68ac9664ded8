#pragma once
// Runs a worktree's set-up script: "sh" "-lc" script in the worktree, in a
// process group of its own, under a time limit. Both outputs are read
// concurrently and split into lines; every line goes to the caller's sink
// as it is read, and a size-bounded transcript is kept. A time-out, or
// abandoning the run, kills the script's whole group.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace larkel_worktree_ops::setup {

inline constexpr std::chrono::seconds kSetupLimit{900};
// The transcript keeps lines while it stays below this many bytes.
inline constexpr std::size_t kTranscriptLimit = 4194304;
// Bytes of an unfinished line delivered as a line of their own.
inline constexpr std::size_t kLinePieceLimit = 65536;
inline constexpr const char* kTruncatedMarker = "[output truncated; the transcript file has the rest]";

struct SetupOutcome {
  struct Succeeded {
    bool operator==(const Succeeded&) const = default;
  };
  struct Exited {
    std::optional<std::int32_t> code;  // absent when a signal ended the script
    bool operator==(const Exited&) const = default;
  };
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  struct CouldNotStart {
    std::string error;
    bool operator==(const CouldNotStart&) const = default;
  };

  std::variant<Succeeded, Exited, TimedOut, CouldNotStart> v;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v);
  }
  std::string summary() const;
  bool operator==(const SetupOutcome&) const = default;
};

struct SetupTranscript {
  std::string script;
  std::string output;  // lines of both streams as read, each followed by "\n"
  SetupOutcome outcome;
};

// Receives each output line as it is read; never blocks the run.
using LineSink = std::function<void(const std::string& line)>;

// The bytes as text: trailing "\n" and "\r" bytes removed, invalid UTF-8
// replaced by U+FFFD. `bytes` is left empty.
std::string take_line(std::string& bytes);

// The limit covers reading the outputs and waiting for the exit.
boost::asio::awaitable<SetupTranscript> run_setup_bounded(std::filesystem::path worktree, std::string script,
                                                          LineSink sink = {},
                                                          std::chrono::milliseconds limit = kSetupLimit);

}  // namespace larkel_worktree_ops::setup
