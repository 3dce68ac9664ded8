#include "broker/git/untrusted_git.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "broker/git/untrusted_git_facts.hpp"
#include "broker/git/untrusted_git_internal.hpp"
#include "platform/fd.hpp"

extern char** environ;  // NOLINT: the process environment, read for the facts cache key

namespace broker::untrusted_git {

namespace fs = std::filesystem;
namespace process = platform::process;
using Kind = WorktreeCatalogError::Kind;

namespace detail {

// Invalid sequences become U+FFFD, one per byte that starts no valid one.
std::string utf8_lossy(std::string_view s) {
  if (base::valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    bool done = false;
    for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      if (base::valid_utf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
        done = true;
        break;
      }
    }
    if (!done) {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::vector<std::string_view> split_nul(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto nul = s.find('\0', start);
    const auto piece = s.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    if (!piece.empty()) out.push_back(piece);
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

// A revision argument that git could take for an option (or none at all).
bool option_like(std::string_view revision) { return revision.empty() || revision.front() == '-'; }

// `text` (a path a git file or variable holds) taken from `base` when
// relative.
fs::path joined_path(const fs::path& base, std::string_view text) {
  fs::path p{std::string(text)};
  return p.is_absolute() ? p : base / p;
}

}  // namespace detail

namespace {

std::atomic<std::int64_t> run_bound_ms{std::chrono::milliseconds(kRunBound).count()};
std::atomic<std::int64_t> facts_settled_s{kFactsSettled.count()};

// What is left of `deadline`, never negative.
process::Timeout left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<process::Timeout>(deadline - std::chrono::steady_clock::now());
  return std::max(left, process::Timeout::zero());
}

using worktree_catalog::fail;

// Subcommands that never read file content through drivers, so a
// configuration naming drivers cannot make them start a program.
constexpr std::array<std::string_view, 5> kDriverFree = {"rev-parse", "merge-base", "rev-list", "ls-tree",
                                                         "write-tree"};

std::optional<std::string_view> subcommand_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace" || a == "--config-env" ||
        a == "--super-prefix") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    return a;
  }
  return std::nullopt;
}

// One entry of the configuration screen: a section, whether it must (yes),
// must not (no) or may (any) have a subsection, the variable, and why a
// checkout may not set it.
struct ScreenEntry {
  std::string_view section;
  enum class Sub { no, yes, any } subsection;
  std::string_view variable;
  std::string_view why;
};

constexpr std::array<ScreenEntry, 10> kScreen = {{
    {"filter", ScreenEntry::Sub::yes, "clean", "a clean filter runs on status, add and diff"},
    {"filter", ScreenEntry::Sub::yes, "smudge", "a smudge filter runs on checkout and merge"},
    {"filter", ScreenEntry::Sub::yes, "process", "a long-running filter process"},
    {"diff", ScreenEntry::Sub::no, "external", "an external diff program"},
    {"diff", ScreenEntry::Sub::yes, "command", "a diff driver command"},
    {"diff", ScreenEntry::Sub::yes, "textconv", "a text conversion program of diff and blame"},
    {"merge", ScreenEntry::Sub::yes, "driver", "a merge driver program"},
    {"gpg", ScreenEntry::Sub::any, "program", "a signature program run by signature checks"},
    {"include", ScreenEntry::Sub::no, "path", "an include can bring in any of the above"},
    {"includeif", ScreenEntry::Sub::yes, "path", "an include can bring in any of the above"},
}};

}  // namespace

std::optional<std::string_view> refused_configuration(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string section(key.substr(0, first));
  std::string variable(key.substr(last + 1));
  std::transform(section.begin(), section.end(), section.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::transform(variable.begin(), variable.end(), variable.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool has_sub = last != first;
  for (const auto& e : kScreen) {
    if (e.section != section || e.variable != variable) continue;
    if (e.subsection == ScreenEntry::Sub::yes && !has_sub) continue;
    if (e.subsection == ScreenEntry::Sub::no && has_sub) continue;
    return e.why;
  }
  return std::nullopt;
}

// The one runner. It is the only code that turns a GitCommand into a child
// process.
struct CommandAccess {
  static void harden(GitCommand& c) {
    c.set_env("GIT_EDITOR", ":").set_env("GIT_SEQUENCE_EDITOR", ":");
    for (const char* name :
         {"GIT_EXTERNAL_DIFF", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
          "GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH", "GIT_SSH_COMMAND"}) {
      c.remove_env(name);
    }
    // No transport at all: this beats every protocol.* setting a repository
    // can make, so no remote helper, ssh, upload-pack or credential program
    // is reachable.
    c.set_env("GIT_ALLOW_PROTOCOL", "");
    for (const char* setting :
         {"core.fsmonitor=false", "core.hooksPath=/dev/null", "protocol.allow=never", "submodule.recurse=false",
          "diff.ignoreSubmodules=all", "credential.helper=", "core.pager=cat",
          "core.editor=:", "sequence.editor=:", "gc.auto=0", "maintenance.auto=false", "core.untrackedCache=false"}) {
      c.overrides_.emplace_back("-c");
      c.overrides_.emplace_back(setting);
    }
    c.hardened_ = true;
  }

  static void own_configuration(GitCommand& c, std::initializer_list<std::string_view> overrides) {
    for (auto o : overrides) c.overrides_.emplace_back(o);
    c.own_configuration_ = true;
  }

  static process::Command to_process(const GitCommand& c) {
    process::Command p;
    p.program = "git";
    p.args = c.argv();
    p.environment = c.environment();
    p.working_directory = c.folder_;
    p.stdin_mode = c.stdin_ ? process::Input::bytes(*c.stdin_) : process::Input::null();
    p.stdout_sink = process::OutputSink::capture(std::numeric_limits<std::size_t>::max());
    p.stderr_sink = process::OutputSink::null();
    // A git that never ends (a checkout swapped for a pipe after the check,
    // a pipe deeper in the work tree) is ended at the run's bound, with
    // everything it started: it leads a process group of its own, which is
    // what the bound kills. It also ends with the application rather than
    // outliving it; every run here is waited for by the thread that starts
    // it.
    p.new_process_group = true;
    p.end_with_parent = true;
    return p;
  }

  // Lists the configuration git would read for `c` and refuses a checkout
  // whose own files name a program or are symbolic links.
  static Result<void> screen(const GitCommand& c) {
    GitCommand list = c;
    list.args_ = {"config", "--list", "-z", "--show-scope", "--show-origin", "--no-includes"};
    list.stdin_.reset();
    auto run = process::run(to_process(list), run_bound());
    if (!run || run->timed_out || !run->status.success()) return fail(Kind::git_failed);
    const std::string& out = run->stdout_data;
    // Records: scope NUL origin NUL key [LF value] NUL
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < out.size()) {
      const auto nul = out.find('\0', start);
      if (nul == std::string::npos) return fail(Kind::git_failed);
      fields.emplace_back(out.data() + start, nul - start);
      start = nul + 1;
    }
    if (fields.size() % 3 != 0) return fail(Kind::git_failed);
    for (std::size_t i = 0; i < fields.size(); i += 3) {
      const std::string_view scope = fields[i];
      if (scope != "local" && scope != "worktree") continue;
      const std::string_view origin = fields[i + 1];
      std::string_view key = fields[i + 2];
      key = key.substr(0, key.find('\n'));
      if (refused_configuration(key)) return fail(Kind::git_untrusted);
      if (origin.starts_with("file:")) {
        fs::path file(std::string(origin.substr(5)));
        if (file.is_relative()) file = (c.folder_.empty() ? fs::path(".") : c.folder_) / file;
        std::error_code ec;
        if (fs::symlink_status(file, ec).type() == fs::file_type::symlink) {
          return fail(Kind::git_untrusted);
        }
      }
    }
    return {};
  }

  static Result<void> check(const GitCommand& c) {
    if (!c.hardened_) return fail(Kind::git_failed);
    if (auto ordinary = check_git_files(c); !ordinary) return ordinary;
    if (c.own_configuration_) return {};
    const auto sub = subcommand_of(c.args_);
    if (sub && std::find(kDriverFree.begin(), kDriverFree.end(), *sub) != kDriverFree.end()) return {};
    return screen(c);
  }

  static ScreenedCommand screened(GitCommand c) { return ScreenedCommand(std::move(c)); }

  // Runs to the end, standard output captured, standard error discarded.
  static Result<process::Output> run(const GitCommand& c) {
    if (auto ok = check(c); !ok) return base::unexpected(ok.error());
    return run_checked(c);
  }

  static Result<process::Output> run(const ScreenedCommand& screened) {
    const GitCommand& c = screened.command_;
    if (auto ordinary = check_git_files(c); !ordinary) return base::unexpected(ordinary.error());
    return run_checked(c);
  }

  static Result<process::Output> run_checked(const GitCommand& c) {
    auto run = process::run(to_process(c), run_bound());
    // A run ended at its bound is a failure, whatever status the kill left:
    // its output is incomplete.
    if (!run || run->timed_out) return fail(Kind::git_failed);
    return std::move(*run);
  }

  // Writes `input` to git's standard input; standard output to the null
  // device, standard error to ours. True when all was written and git
  // exited with status 0, all within the run's bound.
  static Result<void> feed(const GitCommand& c, std::string_view input) {
    if (auto ok = check(c); !ok) return base::unexpected(ok.error());
    auto p = to_process(c);
    p.stdin_mode = process::Input::pipe();
    p.stdout_sink = process::OutputSink::null();
    p.stderr_sink = process::OutputSink::inherit();
    const auto deadline = std::chrono::steady_clock::now() + run_bound();
    auto child = process::spawn(p);
    if (!child) return fail(Kind::git_failed);
    const bool written = input.empty() || child->write_stdin(input, left_until(deadline)).has_value();
    child->close_stdin();
    auto status = child->wait(left_until(deadline));
    if (!status) {
      // Still running at the bound (or not to be waited for): its group is
      // ended and reaped here, not left to the handle.
      (void)child->terminate(process::kDefaultStopBudget);
      return fail(Kind::git_failed);
    }
    if (!written || !status->success()) return fail(Kind::git_failed);
    return {};
  }
};

std::chrono::milliseconds run_bound() noexcept {
  return std::chrono::milliseconds(run_bound_ms.load(std::memory_order_relaxed));
}

void set_run_bound(std::chrono::milliseconds bound) noexcept {
  run_bound_ms.store(std::max<std::int64_t>(bound.count(), 0), std::memory_order_relaxed);
}

void set_facts_settled(std::chrono::seconds settled) noexcept {
  facts_settled_s.store(std::max<std::int64_t>(settled.count(), 0), std::memory_order_relaxed);
}

void harden(GitCommand& command) { CommandAccess::harden(command); }

Result<process::Output> run(const GitCommand& command) { return CommandAccess::run(command); }

Result<ScreenedCommand> screen_ahead(GitCommand command) {
  if (auto screened = screen_configuration(command); !screened) return base::unexpected(screened.error());
  return CommandAccess::screened(std::move(command));
}

Result<process::Output> run(const ScreenedCommand& command) { return CommandAccess::run(command); }

Result<process::Output> run_configuration_query(const GitCommand& command) {
  const auto& args = command.caller_args();
  if (!command.hardened() || args.size() != 3 || args[0] != "config" || args[1] != "--get-regexp") {
    return fail(Kind::git_failed);
  }
  if (auto ordinary = check_git_files(command); !ordinary) return base::unexpected(ordinary.error());
  auto out = process::run(CommandAccess::to_process(command), run_bound());
  if (!out || out->timed_out) return fail(Kind::git_failed);
  return std::move(*out);
}

Result<void> screen_configuration(const GitCommand& command) {
  if (!command.hardened()) return fail(Kind::git_failed);
  if (auto ordinary = check_git_files(command); !ordinary) return ordinary;
  return CommandAccess::screen(command);
}

namespace {

GitCommand hardened(const fs::path& folder) {
  auto cmd = worktree_catalog::git_command(folder);
  harden(cmd);
  return cmd;
}

Result<std::string> capture_text(const GitCommand& cmd) {
  auto out = CommandAccess::run(cmd);
  if (!out) return base::unexpected(out.error());
  if (!out->status.success() || !base::valid_utf8(out->stdout_data)) return fail(Kind::git_failed);
  return std::move(out->stdout_data);
}

}  // namespace

// ---------------------------------------------------------------------------

Result<Repository> Repository::open(const fs::path& path) {
  std::error_code ec;
  const auto self = fs::symlink_status(path, ec);
  if (ec) return fail(Kind::catalog_unavailable);
  if (self.type() != fs::file_type::directory) return fail(Kind::git_untrusted);
  const fs::path dot_git = path / ".git";
  const auto git = fs::symlink_status(dot_git, ec);
  if (ec) return fail(Kind::catalog_unavailable);
  if (git.type() != fs::file_type::directory) return fail(Kind::git_untrusted);
  auto canonical = fs::canonical(dot_git, ec);
  if (ec) return fail(Kind::catalog_unavailable);
  const auto common = fs::symlink_status(canonical / "commondir", ec);
  if (!ec && common.type() != fs::file_type::not_found) return fail(Kind::git_untrusted);
  return Repository(path, std::move(canonical));
}

GitCommand Repository::command() const {
  auto cmd = hardened(work_tree_);
  cmd.set_env("GIT_DIR", git_dir_.string())
      .set_env("GIT_COMMON_DIR", git_dir_.string())
      .set_env("GIT_WORK_TREE", work_tree_.string());
  return cmd;
}

Result<std::string> Repository::capture(std::span<const std::string> args) const {
  auto cmd = command();
  cmd.args(args);
  return capture_text(cmd);
}

Result<std::string> Repository::capture(std::initializer_list<std::string_view> args) const {
  const auto list = base::strings(args);
  return capture(std::span<const std::string>(list));
}

CommandBuilder Repository::builder() const {
  return [repo = *this] { return repo.command(); };
}

Result<std::string> plumbing_capture(const fs::path& folder, std::span<const std::string> args) {
  auto cmd = hardened(folder);
  // Never a repository above the folder: git looks at the folder itself and
  // stops before its parent. Git compares against its resolved working
  // folder, so the parent is taken from the resolved path too.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || resolved.empty()) resolved = fs::absolute(folder, ec).lexically_normal();
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  if (resolved.has_relative_path()) cmd.set_env("GIT_CEILING_DIRECTORIES", resolved.parent_path().string());
  cmd.args(args);
  return capture_text(cmd);
}

Result<std::string> plumbing_capture(const fs::path& folder, std::initializer_list<std::string_view> args) {
  const auto list = base::strings(args);
  return plumbing_capture(folder, std::span<const std::string>(list));
}

Result<std::string> git_bytes(const CommandBuilder& builder, std::span<const std::string> args) {
  if (args.empty()) return fail(Kind::git_failed);
  auto cmd = builder();
  cmd.args(args);
  auto out = CommandAccess::run(cmd);
  if (!out) return base::unexpected(out.error());
  if (!out->status.success()) return fail(Kind::git_failed);
  return std::move(out->stdout_data);
}

Result<std::string> git_text(const CommandBuilder& builder, std::span<const std::string> args) {
  auto out = git_bytes(builder, args);
  if (!out) return out;
  if (!base::valid_utf8(*out)) return fail(Kind::git_failed);
  return std::string(base::trim(*out));
}

Result<std::string> git_text(const CommandBuilder& builder, std::initializer_list<std::string_view> args) {
  const auto list = base::strings(args);
  return git_text(builder, std::span<const std::string>(list));
}

std::optional<TimedRead> read_regular_timed(const fs::path& path, std::size_t limit) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  TimedRead result;
  result.modified = st.st_mtim;
  result.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == result.bytes.size()) {
      if (got >= limit) break;
      result.bytes.resize(std::min(limit, got + 4096));
    }
    const ssize_t n = ::read(fd.get(), result.bytes.data() + got, result.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  result.bytes.resize(got);
  return result;
}

Result<std::string> pointer(const fs::path& path) {
  auto read = read_regular_timed(path, kPointerLimit);
  if (!read || !base::valid_utf8(read->bytes)) return fail(Kind::git_untrusted);
  std::string text = std::move(read->bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<Identity> ident(std::string_view line) {
  line = base::trim(line);
  const auto open = line.find(" <");
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = line.find('>', open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  return Identity{std::string(line.substr(0, open)), std::string(line.substr(open + 2, close - open - 2))};
}

bool tracked_changes_present(const fs::path& folder) {
  auto out = plumbing_capture(folder, {"status", "--porcelain", "--untracked-files=no"});
  return out && !base::trim(*out).empty();
}

Result<std::string> current_commit(const fs::path& folder) { return plumbing_capture(folder, {"rev-parse", "HEAD"}); }

base::Expected<LeftOut, std::string> json_read(base::json::Tag<LeftOut>, const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 2> kTexts = {"link_out", "ignored_on_disk"};
  const auto named = [&](std::string_view name) -> base::Expected<LeftOut, std::string> {
    if (name == kTexts[0]) return LeftOut::link_out;
    if (name == kTexts[1]) return LeftOut::ignored_on_disk;
    return base::unexpected(base::json::unknown_variant(name, kTexts));
  };
  if (value.is_string()) return named(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    const auto& [name, inner] = *value.get_ref<const nlohmann::json::object_t&>().begin();
    auto kind = named(name);
    if (!kind) return kind;
    if (!inner.is_null()) return base::unexpected(base::json::invalid_type(inner, "unit variant"));
    return kind;
  }
  return base::unexpected(base::json::invalid_type(value, "enum LeftOut"));
}

// ---------------------------------------------------------------------------
// Private git folders

fs::path temporary_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

Result<fs::path> private_directory() {
  std::array<std::uint8_t, 16> bytes{};
  if (!base::random::fill(bytes)) return fail(Kind::git_failed);
  const fs::path dir = temporary_folder() / ("tamsel-git-" + base::hex_encode(bytes));
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(Kind::git_failed);
  if (::chmod(dir.c_str(), 0700) != 0) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return fail(Kind::git_failed);
  }
  return dir;
}

Scratch& Scratch::operator=(Scratch&& o) noexcept {
  if (this != &o) {
    Scratch old(std::move(*this));
    folder_ = std::exchange(o.folder_, {});
  }
  return *this;
}

Scratch::~Scratch() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

namespace {

bool write_new_file(const fs::path& path, std::string_view bytes) {
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd.close_checked();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// What a checkout's git says about itself before a private folder is made
// for it. An absent index path means git could not name one.
struct CheckoutFacts {
  std::string head_id;
  fs::path common;
  std::string format;
  std::optional<std::string> index_path;
};

// One git run per question: the slow path, whose failures each have their
// own meaning (no commit or no common folder: refused; no object format:
// "sha1"; no index path: the index is rebuilt from HEAD).
Result<CheckoutFacts> checkout_facts_one_by_one(const fs::path& checkout) {
  auto head = plumbing_capture(checkout, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!head) return fail(Kind::git_failed);
  CheckoutFacts facts;
  facts.head_id = std::string(base::trim(*head));
  if (!worktree_catalog::valid_oid(facts.head_id)) return fail(Kind::git_failed);
  auto common_text = plumbing_capture(checkout, {"rev-parse", "--git-common-dir"});
  if (!common_text) return fail(Kind::git_failed);
  facts.common = joined_path(checkout, base::trim(*common_text));
  facts.format = "sha1";
  if (auto f = plumbing_capture(checkout, {"rev-parse", "--show-object-format"})) facts.format = base::trim(*f);
  if (auto index_text = plumbing_capture(checkout, {"rev-parse", "--git-path", "index"})) {
    facts.index_path = std::string(base::trim(*index_text));
  }
  return facts;
}

// All four answers from one git run, which prints one line per question in
// the order asked (the verified commit last). Anything but exactly four
// lines from a successful run (a failure, or a path with a line feed in it)
// falls back to asking one by one, so the answers and their failures are
// the same either way.
Result<CheckoutFacts> checkout_facts(const fs::path& checkout) {
  auto joint = plumbing_capture(checkout, {"rev-parse", "--git-common-dir", "--show-object-format", "--git-path",
                                           "index", "--verify", "HEAD^{commit}"});
  if (joint && std::count(joint->begin(), joint->end(), '\n') == 4 && joint->ends_with('\n')) {
    std::array<std::string_view, 4> lines;
    std::string_view rest(*joint);
    for (auto& line : lines) {
      const auto lf = rest.find('\n');
      line = base::trim(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
    CheckoutFacts facts{std::string(lines[3]), joined_path(checkout, lines[0]), std::string(lines[1]),
                        std::string(lines[2])};
    if (worktree_catalog::valid_oid(facts.head_id)) return facts;
  }
  return checkout_facts_one_by_one(checkout);
}

// What stat() tells of a file git reads to answer the facts: its identity
// and last change. Two stamps of the same unchanged file are equal; any
// write, rename over it, removal or change of owner or mode changes its
// inode or its change time, which no user can set.
struct Stamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {};
  return {true,       st.st_dev,         st.st_ino,          st.st_mode,        st.st_uid,
          st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// A configuration file's text in lower case; none when it cannot be read
// or includes another file, whose settings nothing here stamps. An absent
// file is empty.
std::optional<std::string> config_without_include(const fs::path& file) {
  if (!stamp_of(file, true).present) return std::string();
  auto text = read_regular_timed(file, kExcludeLimit);
  if (!text) return std::nullopt;
  std::string lower = std::move(text->bytes);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("include") != std::string::npos) return std::nullopt;
  return lower;
}

// Each file as named and as reached through links.
std::vector<Stamp> stamps_of(const std::vector<fs::path>& files) {
  std::vector<Stamp> stamps;
  stamps.reserve(files.size() * 2);
  for (const auto& file : files) {
    stamps.push_back(stamp_of(file, false));
    stamps.push_back(stamp_of(file, true));
  }
  return stamps;
}

// The environment a hardened git run inherits that could change its answers.
std::string facts_environment() {
  std::string key;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GIT_") || entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=")) {
      key.append(entry);
      key.push_back('\0');
    }
  }
  return key;
}

// The files the four answers are read from: the checkout's ".git", the git
// folder's HEAD, "commondir" and own configuration, the common folder's
// configuration and packed refs, and the loose ref HEAD names. None when the
// answers cannot be pinned to files: a ref store of another kind, a HEAD
// that cannot be read, or a folder not owned by this user (git then asks the
// user's configuration whether to trust it).
std::optional<std::vector<fs::path>> facts_files(const fs::path& checkout, const CheckoutFacts& facts) {
  if (!facts.index_path) return std::nullopt;
  const fs::path git_dir = detail::joined_path(checkout, *facts.index_path).parent_path();
  const uid_t me = ::geteuid();
  for (const fs::path& folder : {checkout, git_dir, facts.common}) {
    const Stamp s = stamp_of(folder, true);
    if (!s.present || !S_ISDIR(s.mode) || s.owner != me) return std::nullopt;
  }
  if (stamp_of(facts.common / "reftable", false).present) return std::nullopt;
  // A configuration that includes another file could take the object
  // format from a file not stamped here.
  for (const fs::path& config : {facts.common / "config", git_dir / "config.worktree"}) {
    if (!config_without_include(config)) return std::nullopt;
  }
  auto head = read_regular_timed(git_dir / "HEAD", kPointerLimit);
  if (!head) return std::nullopt;
  std::vector<fs::path> files = {checkout / ".git",           git_dir / "HEAD",        git_dir / "commondir",
                                 git_dir / "config.worktree", facts.common / "config", facts.common / "packed-refs"};
  const std::string_view text = base::trim(head->bytes);
  if (text.starts_with("ref:")) {
    const std::string_view ref = base::trim(text.substr(4));
    if (!ref.starts_with("refs/") || ref.find("..") != std::string_view::npos) return std::nullopt;
    for (const fs::path& file : {git_dir / std::string(ref), facts.common / std::string(ref)}) {
      // A ref naming another ref: the chain is git's to follow.
      if (auto target = read_regular_timed(file, kPointerLimit); target && target->bytes.starts_with("ref:")) {
        return std::nullopt;
      }
      files.push_back(file);
    }
  }
  return files;
}

// Answers read earlier, each with the files it came from as they were then.
struct KnownFacts {
  std::string environment;
  std::vector<fs::path> files;
  std::vector<Stamp> stamps;
  CheckoutFacts facts;
};

constexpr std::size_t kKnownFactsLimit = 256;

std::mutex known_facts_lock;                                     // NOLINT: guards the map only
std::map<std::string, KnownFacts, std::less<>> known_facts_map;  // NOLINT: by checkout path

// The checkout's facts, from an earlier run when every file they came from
// is as it was then, else from a new run.
Result<CheckoutFacts> checkout_facts_known(const fs::path& checkout) {
  const std::string environment = facts_environment();
  {
    const std::lock_guard<std::mutex> held(known_facts_lock);
    auto it = known_facts_map.find(checkout.native());
    if (it != known_facts_map.end() && it->second.environment == environment &&
        stamps_of(it->second.files) == it->second.stamps) {
      return it->second.facts;
    }
  }
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  auto facts = checkout_facts(checkout);
  if (!facts) return facts;
  auto files = facts_files(checkout, *facts);
  if (!files) return facts;
  // A file changed this close to the run that read it may have changed
  // after git read it, within the file system's time resolution: the answer
  // is not kept.
  const std::int64_t settled_by = started.tv_sec - facts_settled_s.load(std::memory_order_relaxed);
  auto stamps = stamps_of(*files);
  for (const Stamp& s : stamps) {
    if (s.present && (s.changed_s > settled_by || s.modified_s > settled_by)) return facts;
  }
  const std::lock_guard<std::mutex> held(known_facts_lock);
  if (known_facts_map.size() >= kKnownFactsLimit) known_facts_map.clear();
  known_facts_map.insert_or_assign(checkout.native(),
                                   KnownFacts{environment, std::move(*files), std::move(stamps), *facts});
  return facts;
}

// The files git reads for the user's own configuration, or none when the
// answer could come from elsewhere: an include, or a "~user" path whose
// expansion depends on the user database.
std::optional<std::vector<fs::path>> user_configuration_files() {
  std::vector<fs::path> files;
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(global);
  } else {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg) {
      files.push_back(fs::path(xdg) / "git" / "config");
    } else if (home) {
      files.push_back(fs::path(home) / ".config" / "git" / "config");
    }
    if (home) files.push_back(fs::path(home) / ".gitconfig");
  }
  for (const auto& file : files) {
    const auto lower = config_without_include(file);
    if (!lower) return std::nullopt;
    for (auto tilde = lower->find('~'); tilde != std::string::npos; tilde = lower->find('~', tilde + 1)) {
      if (tilde + 1 >= lower->size() || (*lower)[tilde + 1] != '/') return std::nullopt;
    }
  }
  return files;
}

struct KnownExcludes {
  std::string environment;
  std::vector<fs::path> files;
  std::vector<Stamp> stamps;
  std::optional<fs::path> answer;
};

std::mutex known_excludes_lock;                     // NOLINT: guards the answer only
std::optional<KnownExcludes> known_excludes_value;  // NOLINT: the last answer kept

// The user's excludes file, from an earlier lookup when the environment and
// every file of the user's configuration are as they were then.
std::optional<fs::path> global_excludes_file_known() {
  const std::string environment = facts_environment();
  auto files = user_configuration_files();
  if (!files) return global_excludes_file();
  {
    const std::lock_guard<std::mutex> held(known_excludes_lock);
    if (known_excludes_value && known_excludes_value->environment == environment &&
        known_excludes_value->files == *files && stamps_of(*files) == known_excludes_value->stamps) {
      return known_excludes_value->answer;
    }
  }
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  auto answer = global_excludes_file();
  const std::int64_t settled_by = started.tv_sec - facts_settled_s.load(std::memory_order_relaxed);
  auto stamps = stamps_of(*files);
  for (const Stamp& s : stamps) {
    if (s.present && (s.changed_s > settled_by || s.modified_s > settled_by)) return answer;
  }
  const std::lock_guard<std::mutex> held(known_excludes_lock);
  known_excludes_value = KnownExcludes{environment, std::move(*files), std::move(stamps), answer};
  return answer;
}

// The user's excludes file, asked for on a thread of its own (in line when
// no thread can be had): no other step of a private folder depends on it.
// An answer kept from before is given at once.
std::future<std::optional<fs::path>> ask_global_excludes_file() {
  try {
    return std::async(std::launch::async, global_excludes_file_known);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, global_excludes_file_known);
  }
}

}  // namespace

Result<PrivateGitDir> PrivateGitDir::for_checkout(const fs::path& checkout, IndexCheck check) {
  const auto failed = [] { return fail(Kind::git_failed); };
  // Before the first git run (the excludes lookup below starts one at once),
  // and as itself: every other failure here is one of git's.
  if (auto ordinary = check_git_files(checkout); !ordinary) return base::unexpected(ordinary.error());
  auto global_excludes = ask_global_excludes_file();
  auto facts = checkout_facts_known(checkout);
  if (!facts) return failed();
  const std::string& head_id = facts->head_id;
  const fs::path& common = facts->common;
  std::error_code ec;
  const fs::path objects = fs::canonical(common / "objects", ec);
  if (ec || !fs::is_directory(objects, ec)) return failed();

  const std::string& format = facts->format;

  auto made = private_directory();
  if (!made) return failed();
  PrivateGitDir dir(Scratch(*made), checkout);
  dir.head_ = head_id;
  const fs::path& root = dir.folder();

  for (const char* sub : {"objects/info", "refs/heads", "refs/tags", "info"}) {
    fs::create_directories(root / sub, ec);
    if (ec) return failed();
  }
  std::string_view config;
  if (format == "sha1") {
    config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
  } else if (format == "sha256") {
    config = "[core]\n\trepositoryformatversion = 1\n\tbare = false\n[extensions]\n\tobjectformat = sha256\n";
  } else {
    return failed();
  }
  if (!write_new_file(root / "config", config)) return failed();
  if (!write_new_file(root / "HEAD", head_id + "\n")) return failed();
  const std::string objects_text = objects.string();
  if (!base::valid_utf8(objects_text)) return failed();
  if (!write_new_file(root / "objects/info/alternates", objects_text + "\n")) return failed();

  bool index_ready = false;
  if (facts->index_path) {
    const fs::path index = joined_path(checkout, *facts->index_path);
    if (copy_index(index, root / "index")) {
      if (check == IndexCheck::at_once) {
        index_ready = dir.index_readable();
      } else {
        index_ready = true;
        dir.index_unchecked_ = true;
      }
    }
  }
  if (!index_ready && !dir.index_from_head()) return failed();

  // Neither index step reads the exclude rules, so they are written last,
  // once the user's own excludes file is known.
  std::string excludes;
  std::vector<fs::path> sources = {common / "info" / "exclude"};
  if (auto global = global_excludes.get()) sources.push_back(*global);
  for (const auto& source : sources) {
    if (auto read = read_regular_timed(source, kExcludeLimit)) {
      excludes += read->bytes;
      excludes += '\n';
    }
  }
  if (!write_new_file(root / "info" / "exclude", excludes)) return failed();
  return dir;
}

bool PrivateGitDir::index_readable() {
  auto listed = output(base::strings({"ls-files", "--cached", "-z"}));
  if (!listed || !listed->status.success()) return false;
  tracked_ = std::move(listed->stdout_data);
  return true;
}

bool PrivateGitDir::index_from_head() {
  tracked_.reset();
  std::error_code ec;
  fs::remove(folder() / "index", ec);
  auto built = output(base::strings({"read-tree", "HEAD"}));
  return built && built->status.success();
}

bool PrivateGitDir::replace_unreadable_index() {
  if (!index_unchecked_) return false;
  index_unchecked_ = false;
  if (index_readable()) return false;
  return index_from_head();
}

GitCommand PrivateGitDir::command() const {
  auto cmd = hardened(checkout_);
  cmd.set_env("GIT_DIR", folder().string())
      .set_env("GIT_WORK_TREE", checkout_.string())
      .remove_env("GIT_INDEX_FILE")
      .set_env("GIT_CONFIG_NOSYSTEM", "1")
      .set_env("GIT_CONFIG_GLOBAL", "/dev/null")
      .set_env("GIT_ATTR_NOSYSTEM", "1");
  CommandAccess::own_configuration(cmd, {"-c", "core.attributesFile=/dev/null", "-c", "core.excludesFile=/dev/null"});
  return cmd;
}

CommandBuilder PrivateGitDir::builder() const {
  return [this] { return command(); };
}

Result<process::Output> PrivateGitDir::output(std::span<const std::string> args) const {
  auto cmd = command();
  cmd.args(args);
  return CommandAccess::run(cmd);
}

Result<std::string> PrivateGitDir::capture(std::span<const std::string> args) const {
  auto cmd = command();
  cmd.args(args);
  return capture_text(cmd);
}

Result<std::string> PrivateGitDir::capture(std::initializer_list<std::string_view> args) const {
  const auto list = base::strings(args);
  return capture(std::span<const std::string>(list));
}

std::optional<fs::path> global_excludes_file() {
  process::Command p;
  p.program = "git";
  p.args = {"config", "--global", "--path", "--get", "core.excludesFile"};
  p.environment = process::current_environment();
  p.environment["GIT_CONFIG_NOSYSTEM"] = "1";
  p.environment["GIT_CONFIG_COUNT"] = "0";
  p.environment.erase("GIT_DIR");
  p.environment.erase("GIT_CONFIG_PARAMETERS");
  p.working_directory = temporary_folder();
  p.new_process_group = true;
  p.end_with_parent = true;
  p.stdout_sink = process::OutputSink::capture(1 << 20);
  p.stderr_sink = process::OutputSink::null();
  auto run = process::run(p, run_bound());
  if (!run || run->timed_out) return std::nullopt;
  if (run->status.success()) {
    if (run->stdout_truncated || !base::valid_utf8(run->stdout_data)) return std::nullopt;
    const auto path = base::trim(run->stdout_data);
    if (path.empty()) return std::nullopt;
    return fs::path(std::string(path));
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "git" / "ignore";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

bool copy_index(const fs::path& source, const fs::path& destination) {
  auto read = read_regular_timed(source, kIndexLimit);
  if (!read) return false;
  platform::Fd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return false;
  if (!write_all(fd.get(), read->bytes)) return false;
  const timespec times[2] = {{0, UTIME_OMIT}, read->modified};
  if (::futimens(fd.get(), times) != 0) return false;
  return fd.close_checked();
}

bool replace_index(const WorktreeEntry& entry, std::string_view bytes, timespec modified) {
  platform::Fd dir(::open(entry.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return false;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_dev != entry.device || st.st_ino != entry.inode) return false;
  std::array<std::uint8_t, 8> random{};
  if (!base::random::fill(random)) return false;
  const std::string temp = "index.tamsel-" + base::hex_encode(random);
  platform::Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file.valid()) return false;
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  const bool written = write_all(file.get(), bytes) && ::futimens(file.get(), times) == 0 && ::fsync(file.get()) == 0 &&
                       file.close_checked();
  if (!written || ::renameat(dir.get(), temp.c_str(), dir.get(), "index") != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return false;
  }
  (void)::fsync(dir.get());
  return true;
}

// ---------------------------------------------------------------------------
// Index and tree writing

namespace {}  // namespace

CommandBuilder detail::with_index(CommandBuilder builder, fs::path index) {
  return [builder = std::move(builder), index = std::move(index)] {
    auto cmd = builder();
    cmd.set_env("GIT_INDEX_FILE", index.string());
    return cmd;
  };
}

Result<void> index_paths_as(const CommandBuilder& builder, std::string_view base_commit,
                            std::span<const std::string> paths) {
  if (!worktree_catalog::valid_oid(base_commit)) return fail(Kind::invalid);
  const std::string zero(base_commit.size(), '0');
  std::string records;
  for (const auto& path : paths) {
    auto listed = git_bytes(
        builder, base::strings({"--literal-pathspecs", "-c", "core.quotepath=off", "ls-files", "-z", "--", path}));
    if (!listed) return base::unexpected(listed.error());
    const std::string text = utf8_lossy(*listed);
    for (auto entry : split_nul(text)) {
      records += "0 " + zero + "\t";
      records.append(entry);
      records += '\0';
    }
    auto tree = git_bytes(builder, base::strings({"--literal-pathspecs", "-c", "core.quotepath=off", "ls-tree", "-r",
                                                  "-z", std::string(base_commit), "--", path}));
    if (!tree) return base::unexpected(tree.error());
    for (auto piece : split_nul(*tree)) {
      const auto tab = piece.find('\t');
      if (tab == std::string_view::npos) return fail(Kind::git_failed);
      const auto meta = piece.substr(0, tab);
      std::vector<std::string_view> fields;
      for (std::size_t s = 0; s <= meta.size();) {
        const auto sp = meta.find(' ', s);
        const auto f = meta.substr(s, sp == std::string_view::npos ? std::string_view::npos : sp - s);
        if (!f.empty()) fields.push_back(f);
        if (sp == std::string_view::npos) break;
        s = sp + 1;
      }
      if (fields.size() < 3) return fail(Kind::git_failed);
      records.append(fields[0]);
      records += ' ';
      records.append(fields[2]);
      records += '\t';
      records.append(piece.substr(tab + 1));
      records += '\0';
    }
  }
  auto cmd = builder();
  cmd.args({"update-index", "-z", "--index-info"});
  return CommandAccess::feed(cmd, records);
}

Result<std::string> tree_with_paths_as(const CommandBuilder& builder, const fs::path& temp_index,
                                       std::string_view start, std::string_view base_commit,
                                       std::span<const std::string> paths) {
  if (option_like(start) || !worktree_catalog::valid_oid(base_commit)) return fail(Kind::invalid);
  std::error_code ec;
  fs::remove(temp_index, ec);
  const auto indexed = with_index(builder, temp_index);
  if (auto read = git_text(indexed, base::strings({"read-tree", start})); !read) {
    return base::unexpected(read.error());
  }
  if (auto set = index_paths_as(indexed, base_commit, paths); !set) return base::unexpected(set.error());
  return git_text(indexed, {"write-tree"});
}

Result<void> index_worktree_paths_as(const Repository& checkout, const fs::path& worktree, std::string_view branch_ref,
                                     std::string_view base_commit, std::span<const std::string> paths) {
  auto entry = linked_worktree(checkout, worktree);
  if (!entry) return base::unexpected(entry.error());
  auto head = pointer(entry->folder / "HEAD");
  if (!head || *head != "ref: " + std::string(branch_ref)) return fail(Kind::catalog_mismatch);
  auto made = private_directory();
  if (!made) return base::unexpected(made.error());
  const Scratch scratch(*made);
  const fs::path index = scratch.folder() / "index";
  if (!copy_index(entry->folder / "index", index)) return fail(Kind::git_failed);
  if (auto set = index_paths_as(with_index(checkout.builder(), index), base_commit, paths); !set) {
    return set;
  }
  auto bytes = read_regular_timed(index, kIndexLimit);
  if (!bytes) return fail(Kind::git_failed);
  if (!replace_index(*entry, bytes->bytes, bytes->modified)) return fail(Kind::git_failed);
  return {};
}

GitCommand StagingContext::command() const {
  auto cmd = hardened(worktree);
  cmd.set_env("GIT_DIR", scratch_git_dir.string())
      .set_env("GIT_COMMON_DIR", checkout->git_dir().string())
      .set_env("GIT_WORK_TREE", worktree.string())
      .set_env("GIT_AUTHOR_NAME", author.name)
      .set_env("GIT_AUTHOR_EMAIL", author.email)
      .set_env("GIT_COMMITTER_NAME", committer.name)
      .set_env("GIT_COMMITTER_EMAIL", committer.email);
  return cmd;
}

Result<std::string> keep_worktree(const StagingContext& context, bool from_worktree_index) {
  if (context.checkout == nullptr) return fail(Kind::git_failed);
  if (!worktree_catalog::valid_oid(context.branch_commit)) return fail(Kind::invalid);
  const CommandBuilder builder = [&context] { return context.command(); };
  const fs::path staging = context.scratch_git_dir / "index";
  std::error_code ec;
  fs::remove(staging, ec);
  bool ready = false;
  if (from_worktree_index && copy_index(context.entry.folder / "index", staging)) {
    auto cmd = builder();
    cmd.args({"ls-files", "--cached", "-z"});
    auto out = CommandAccess::run(cmd);
    ready = out && out->status.success();
  }
  if (!ready) {
    fs::remove(staging, ec);
    if (auto read = git_text(builder, base::strings({"read-tree", context.branch_commit})); !read) {
      return base::unexpected(read.error());
    }
  }
  if (auto add = git_text(builder, {"add", "--all", "--", "."}); !add) return base::unexpected(add.error());
  auto tree = git_text(builder, {"write-tree"});
  if (!tree) return tree;
  auto leave = changes_to_leave_out(builder, context.branch_commit, *tree, {});
  if (!leave) return base::unexpected(leave.error());
  if (leave->empty()) return tree;
  std::vector<std::string> paths;
  for (const auto& [path, why] : *leave) paths.push_back(path);
  if (auto set = index_paths_as(builder, context.branch_commit, paths); !set) {
    return base::unexpected(set.error());
  }
  return git_text(builder, {"write-tree"});
}

Result<WorktreeEntry> linked_worktree(const Repository& checkout, const fs::path& folder) {
  std::error_code ec;
  const auto self = fs::symlink_status(folder, ec);
  if (ec) return fail(Kind::catalog_unavailable);
  if (self.type() != fs::file_type::directory) return fail(Kind::git_untrusted);
  auto dot_git = pointer(folder / ".git");
  if (!dot_git) return base::unexpected(dot_git.error());
  constexpr std::string_view prefix = "gitdir: ";
  if (!dot_git->starts_with(prefix)) return fail(Kind::git_untrusted);
  const fs::path target = joined_path(folder, std::string_view(*dot_git).substr(prefix.size()));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail(Kind::git_untrusted);
  const fs::path worktrees = checkout.git_dir() / "worktrees";
  const fs::path entry_folder = worktrees / name;
  struct stat st {};
  if (::lstat(worktrees.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(Kind::git_untrusted);
  if (::lstat(entry_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(Kind::git_untrusted);
  const auto resolved_target = fs::canonical(target, ec);
  if (ec || resolved_target != entry_folder) return fail(Kind::git_untrusted);
  auto back = pointer(entry_folder / "gitdir");
  if (!back) return base::unexpected(back.error());
  const auto back_resolved = fs::canonical(fs::path(*back), ec);
  if (ec) return fail(Kind::git_untrusted);
  const auto own_resolved = fs::canonical(folder / ".git", ec);
  if (ec || back_resolved != own_resolved) return fail(Kind::git_untrusted);
  return WorktreeEntry{entry_folder, st.st_dev, st.st_ino};
}

}  // namespace broker::untrusted_git
