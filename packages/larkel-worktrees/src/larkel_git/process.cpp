/*
 * Runs git as a child process and turns the way it ends into a result. The two entry points copy
 * the command into a coroutine that builds the argument list and environment, spawns git, and
 * drives its pipes until it ends or the deadline passes. The raw form hands back both streams and
 * the status whatever git made of the request; the plain form builds on it and gives stdout on
 * success, or an error with shortened stderr.
 */
#include "larkel_git/process.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string_view>

#include "child.hpp"
#include "child_io.hpp"
#include "larkel_git/merge.hpp"
#include "larkel_git/text.hpp"

extern char** environ;

namespace larkel_git::process {
namespace {

namespace asio = boost::asio;
using error::GitError;
using error::GitResult;

// Counted in code points, not bytes, so that a cut never splits a UTF-8 sequence.
constexpr std::size_t kStderrLimit = 512;

// NAME=value entries: ours, then the fixed settings, then the caller's pairs.
// Setting a variable removes its earlier entry, so each name appears once and
// the fixed settings keep their order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra,
                                           const std::vector<std::string>& removed) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto remove = [&env](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) {
      // Requiring '=' right after the name keeps "LANG" from also removing "LANGUAGE=en".
      return entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name);
    });
  };
  // Removals run before any set, so a name that is both removed and given by the caller ends up
  // set.
  for (const auto& name : removed) remove(name);
  auto set = [&env, &remove](std::string_view name, std::string_view value) {
    remove(name);
    env.push_back(std::string(name) + "=" + std::string(value));
  };
  set("LANG", "C");
  set("LC_ALL", "C");
  set("GIT_TERMINAL_PROMPT", "0");
  set("GIT_PAGER", "cat");
  set("GIT_OPTIONAL_LOCKS", "0");
  set("GIT_CONFIG_NOSYSTEM", "1");
  for (const auto& [name, value] : extra) set(name, value);
  return env;
}

asio::awaitable<GitResult<RawOutput>> run_raw_impl(GitCmd cmd) {
  child::SpawnSpec spec;
  spec.program_name = "git";
  // Git's own options must come before the subcommand. The caller's global arguments follow this
  // -c, so a later -c for the same key wins.
  spec.argv = {"git", "-c", "core.quotePath=false"};
  spec.argv.insert(spec.argv.end(), cmd.global_arguments().begin(), cmd.global_arguments().end());
  spec.argv.insert(spec.argv.end(), cmd.arguments().begin(), cmd.arguments().end());
  spec.env = child_environment(cmd.environment(), cmd.removed_environment());
  spec.cwd = cmd.cwd();
  spec.stdin_pipe = cmd.input().has_value();

  auto spawned = child::spawn(spec);
  if (!spawned) co_return larkel_git::unexpected(GitError::spawn(spawned.error()));
  // Destroyed when the run ends: it kills and reaps a child the drive did
  // not finish with.
  child::Child c = std::move(*spawned);

  const auto limit = cmd.timeout_value();
  // The clock starts after the spawn, so the limit covers only the time git is running.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  RawOutput raw;
  child::DriveHooks hooks;
  hooks.data = [&raw](child::Stream stream, std::string_view bytes) {
    (stream == child::Stream::Out ? raw.stdout_data : raw.stderr_data).append(bytes);
  };
  std::optional<std::string_view> input;
  if (cmd.input()) input = *cmd.input();
  auto end = co_await child::drive(c, input, deadline, std::move(hooks));

  // Once the deadline has passed the run counts as timed out, even when git
  // finished in the same instant.
  if (end.kind == child::DriveEnd::Kind::TimedOut ||
      (end.kind == child::DriveEnd::Kind::Exited && std::chrono::steady_clock::now() >= deadline)) {
    // The cast drops fractions: a limit of 1500 ms is reported as 1 second.
    co_return larkel_git::unexpected(GitError(GitError::Timeout{
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())}));
  }
  if (end.kind != child::DriveEnd::Kind::Exited) {
    co_return larkel_git::unexpected(GitError::spawn(end.error));
  }
  // A failing exit status still counts as a result here; judging it is left to the caller.
  raw.status = end.status;
  co_return raw;
}

asio::awaitable<GitResult<std::string>> run_impl(GitCmd cmd) {
  auto raw = co_await run_raw_impl(std::move(cmd));
  if (!raw) co_return larkel_git::unexpected(std::move(raw).error());
  if (raw->status.success()) co_return std::move(raw->stdout_data);
  // A status without an exit code is reported as -1.
  const std::int32_t code = raw->status.code ? *raw->status.code : -1;
  co_return larkel_git::unexpected(GitError(GitError::NonZero{code, trim_stderr(raw->stderr_data)}));
}

}  // namespace

// The coroutine owns a copy of the command, so this object need not outlive the awaitable.
asio::awaitable<GitResult<RawOutput>> GitCmd::run_raw() const { return run_raw_impl(*this); }

asio::awaitable<GitResult<std::string>> GitCmd::run() const { return run_impl(*this); }

std::string trim_stderr(std::string_view bytes) {
  std::string text = merge::trim_stderr_lossy(bytes);
  if (text::code_point_count(text) <= kStderrLimit) return text;
  std::size_t count = 0, i = 0;
  // Stops at the lead byte of code point 513, so i is the length of the first 512. With 600 ASCII
  // characters i ends at 512, and the ellipsis makes 513 code points.
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == kStderrLimit) break;
      ++count;
    }
  }
  text.resize(i);
  text += "\u2026";
  return text;
}

}  // namespace larkel_git::process

namespace larkel_git::merge {

std::string trim_stderr_lossy(std::string_view bytes) {
  // Decoding comes first because the trimmed view points into this string; the return copies it
  // before the string dies.
  const std::string decoded = text::decode_lossy(bytes);
  return std::string(text::trim_white_space(decoded));
}

}  // namespace larkel_git::merge
