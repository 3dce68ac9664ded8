#include "larkel_worktree_ops/setup.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "larkel_git/child.hpp"
#include "larkel_git/child_io.hpp"
#include "larkel_git/error.hpp"
#include "larkel_git/text.hpp"

extern char** environ;

// GCC 12 reports asio's coroutine frame allocator as a mismatched new/delete
// pair once it inlines both; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkel_worktree_ops::setup {
namespace {

namespace asio = boost::asio;
using larkel_git::error::IoError;

// One output stream while it is read: the bytes of the line being assembled.
struct Pipe {
  std::string pending;
};

// Appends `bytes` to the line being assembled and every line that is
// complete now to `lines`.
void take_bytes(Pipe& p, std::string_view bytes, std::vector<std::string>& lines) {
  p.pending.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl; (nl = p.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = p.pending.substr(start, nl + 1 - start);
    lines.push_back(take_line(line));
  }
  p.pending.erase(0, start);
  // A line that never ends is delivered in pieces, whatever the other
  // stream does.
  while (p.pending.size() >= kLinePieceLimit) {
    std::string piece = p.pending.substr(0, kLinePieceLimit);
    p.pending.erase(0, kLinePieceLimit);
    lines.push_back(take_line(piece));
  }
}

// The stream ended (with `failure` when a read failed): its last unfinished
// line, and a line saying why when it was a failure.
void take_end(Pipe& p, const std::optional<IoError>& failure, std::vector<std::string>& lines) {
  if (!p.pending.empty()) lines.push_back(take_line(p.pending));
  if (failure) lines.push_back("[output stream ended: " + failure->message + "]");
}

class Collector {
 public:
  Collector(SetupTranscript& t, const LineSink& sink) : t_(t), sink_(sink) {}

  void add(const std::string& line) {
    if (sink_) sink_(line);
    if (t_.output.size() + line.size() < kTranscriptLimit) {
      t_.output += line;
      t_.output += '\n';
    } else if (!marked_) {
      t_.output += kTruncatedMarker;
      t_.output += '\n';
      marked_ = true;
    }
  }

 private:
  SetupTranscript& t_;
  const LineSink& sink_;
  bool marked_ = false;
};

asio::awaitable<SetupTranscript> run_impl(std::filesystem::path worktree, std::string script, LineSink sink,
                                          std::chrono::milliseconds limit) {
  SetupTranscript transcript;
  transcript.script = script;

  larkel_git::child::SpawnSpec spec;
  spec.program_name = "sh";
  spec.argv = {"sh", "-lc", script};
  for (char** e = environ; e && *e; ++e) spec.env.emplace_back(*e);
  spec.cwd = std::move(worktree);
  auto spawned = larkel_git::child::spawn(spec);
  if (!spawned) {
    transcript.outcome.v = SetupOutcome::CouldNotStart{spawned.error().message};
    co_return transcript;
  }
  // Destroyed when the run ends: it kills the script's group and reaps the
  // script when the drive did not.
  larkel_git::child::Child child = std::move(*spawned);

  Collector collector(transcript, sink);
  Pipe out, err;
  std::vector<std::string> lines;
  auto deliver = [&] {
    for (const auto& line : lines) collector.add(line);
    lines.clear();
  };
  larkel_git::child::DriveHooks hooks;
  hooks.data = [&](larkel_git::child::Stream stream, std::string_view bytes) {
    take_bytes(stream == larkel_git::child::Stream::Out ? out : err, bytes, lines);
    deliver();
  };
  hooks.ended = [&](larkel_git::child::Stream stream, const std::optional<IoError>& failure) {
    take_end(stream == larkel_git::child::Stream::Out ? out : err, failure, lines);
    deliver();
    return true;  // a failed read ends that stream only; the script runs on
  };
  hooks.shuffle = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto end = co_await larkel_git::child::drive(child, std::nullopt, deadline, std::move(hooks));
  using Kind = larkel_git::child::DriveEnd::Kind;
  if (end.kind == Kind::TimedOut) {
    transcript.outcome.v = SetupOutcome::TimedOut{};
  } else if (end.kind != Kind::Exited) {
    transcript.outcome.v = SetupOutcome::CouldNotStart{end.error.message};
  } else if (end.status.success()) {
    transcript.outcome.v = SetupOutcome::Succeeded{};
  } else {
    transcript.outcome.v = SetupOutcome::Exited{end.status.code};
  }
  co_return transcript;
}

}  // namespace

std::string SetupOutcome::summary() const {
  if (is<Succeeded>()) return "setup succeeded";
  if (const auto* e = std::get_if<Exited>(&v)) {
    return e->code ? "setup exited " + std::to_string(*e->code) : std::string("setup was terminated by a signal");
  }
  if (is<TimedOut>()) return "setup did not finish within 15 minutes and was killed";
  return "setup could not start: " + std::get<CouldNotStart>(v).error;
}

std::string take_line(std::string& bytes) {
  std::string_view s = bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  std::string text = larkel_git::text::decode_lossy(s);
  bytes.clear();
  return text;
}

asio::awaitable<SetupTranscript> run_setup_bounded(std::filesystem::path worktree, std::string script, LineSink sink,
                                                   std::chrono::milliseconds limit) {
  return run_impl(std::move(worktree), std::move(script), std::move(sink), limit);
}

}  // namespace larkel_worktree_ops::setup
