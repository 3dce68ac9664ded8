/*
 * Provisions a git worktree together with its workspace row. create deals with an occupied path,
 * picks the start point, adds the worktree, copies included files, runs the setup script and then
 * inserts the row; if setup or the insert fails it rolls the git side back, unless owner
 * reconciliation asks to keep it. A marker file stands in the worktree's git directory from just
 * after the add until the row exists, so that a later create can recognise an interrupted one.
 * Progress events travel through a mutex-guarded queue shared by sender and receiver.
 */
#include "larkel_worktree_ops/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

#include "larkel_core/diagnostics.hpp"
#include "larkel_git/text.hpp"
#include "larkel_settings/project_scripts.hpp"
#include "larkel_storage/repositories/workspace.hpp"
#include "larkel_worktree_ops/freshen.hpp"

// GCC 12 reports asio's coroutine frame allocator as a mismatched new/delete
// pair once it inlines both; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkel_worktree_ops {

namespace detail {

// The mutex guards the other fields. There is one waiter slot, so the channel supports one pending
// receive at a time. Whoever wakes the waiter moves it out under the lock and calls it after
// unlocking, so a registered wait is woken at most once.
struct ChannelState {
  std::mutex mutex;
  std::deque<ProvisionEvent> queue;
  bool receiver_alive = true;
  bool senders_gone = false;
  std::function<void()> waiter;  // wakes a pending receive
};

// Shared by every copy of a sender; its end is the end of sending.
struct SenderToken {
  explicit SenderToken(std::shared_ptr<ChannelState> s) : state(std::move(s)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  // Runs when the last sender copy is gone. Events still queued stay there, and receive hands them
  // out before it reports the end.
  ~SenderToken() {
    std::function<void()> wake;
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
      wake = std::move(state->waiter);
      state->waiter = nullptr;
    }
    if (wake) wake();
  }
  std::shared_ptr<ChannelState> state;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace diag = larkel_core::diagnostics;
namespace fs = std::filesystem;
using larkel_git::error::GitError;
using larkel_git::repository::Repository;

// Both the stored worktree path and the lookup by path use this form; if one side changed,
// reclaim_orphan would no longer find the row that owns a folder.
std::string path_text(const fs::path& p) { return larkel_git::text::decode_lossy(p.native()); }

std::string io_text(int error_number) { return larkel_git::error::IoError::from_errno(error_number).message; }

// Whether anything (a file, a folder, a link, dangling or not) is at `p`.
bool occupied(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Completes a wait once, on the waiter's executor, when the last reference
// goes away: after the job ran, or when it was dropped unrun.
template <class Handler, class Executor>
struct Completion {
  Completion(Handler h, Executor e) : handler(std::move(h)), executor(std::move(e)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // Posting, not calling, keeps the coroutine from resuming on the blocking thread that dropped
  // the last reference.
  ~Completion() { asio::post(executor, std::move(handler)); }
  Handler handler;
  Executor executor;
};

// Runs the include copy through the caller's blocking executor. None when
// the job threw, was dropped, or could not be submitted.
asio::awaitable<std::optional<include::CopyReport>> copy_on(const BlockingExecutor& blocking, fs::path root,
                                                            fs::path worktree) {
  // Shared between the coroutine and the job. It stays empty unless the copy finishes, which is
  // how a dropped job shows up as none.
  auto report = std::make_shared<std::optional<include::CopyReport>>();
  if (!blocking) co_return std::nullopt;
  // Named, not a temporary inside co_await (GCC 12).
  auto initiation = [&blocking, report, root = std::move(root), worktree = std::move(worktree)](auto handler) {
    // The wait holds the executor's work, so its context keeps running.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using C = Completion<decltype(handler), decltype(executor)>;
    auto done = std::make_shared<C>(std::move(handler), std::move(executor));
    try {
      // The job carries its own reference to done, so destroying the job unrun also lets the wait
      // complete.
      blocking([report, done, root, worktree]() mutable {
        try {
          *report = include::copy_included_files(root, worktree);
        } catch (...) {
          report->reset();
        }
        // Let go after the report is written, so that the coroutine cannot resume and read it too
        // early.
        done.reset();
      });
    } catch (...) {
      // Submitting failed: the job never runs; `done` completes the wait.
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_return std::move(*report);
}

// Returns none when the steps went through, else their messages, joined as in "remove_worktree: X;
// delete_branch: Y". The worktree goes first because git refuses to delete a branch that is
// checked out in one. A failed removal does not stop the branch deletion from being tried.
asio::awaitable<std::optional<std::string>> rollback_steps(const Repository& repo, fs::path worktree, CreateBase base,
                                                           bool force_branch) {
  std::optional<std::string> complaint;
  auto removed = co_await repo.remove_worktree(std::move(worktree), true);
  if (!removed) complaint = "remove_worktree: " + removed.error().to_string();
  // A branch that existed before the create is left alone; just one made for it is deleted.
  if (const auto* fresh = std::get_if<CreateBase::NewBranch>(&base.v)) {
    std::string branch = fresh->branch;
    auto deleted = co_await repo.delete_branch(std::move(branch), force_branch);
    if (!deleted) {
      const std::string text = "delete_branch: " + deleted.error().to_string();
      complaint = complaint ? *complaint + "; " + text : text;
    }
  }
  co_return complaint;
}

// Returned when the path should have been cleared but could not be; create then stops. Refusals
// are not reported this way.
struct ReclaimFailed {
  std::string message;
};

// Clears a path an interrupted create left behind. Refusals leave the path
// untouched and the create goes on.
asio::awaitable<std::optional<ReclaimFailed>> reclaim_orphan(
    const Repository& repo, const fs::path& worktree, const CreateBase& base,
    const larkel_storage::repositories::workspace::WorkspaceRepo& workspaces) {
  using R = std::optional<ReclaimFailed>;
  if (!occupied(worktree)) co_return R{};
  const auto mark = provisioning_marker(worktree);
  // The mark is the evidence that a create was cut short here. Without it the folder may be
  // someone's own, so it is not touched.
  if (!mark || !occupied(*mark)) {
    diag::warn(
        "refusing to reclaim: the directory carries no provisioning mark, so it is a finished "
        "worktree or someone's own directory, not an interrupted create",
        {{"path", path_text(worktree)}});
    co_return R{};
  }
  const auto row = workspaces.get_by_worktree_path(path_text(worktree));
  // A failed lookup cannot show that the path is unowned, so it counts as a refusal.
  if (!row) {
    diag::warn("refusing to reclaim: workspace lookup failed",
               {{"path", path_text(worktree)}, {"error", larkel_storage::error::debug_string(row.error())}});
    co_return R{};
  }
  if (*row) {
    diag::warn("refusing to reclaim: a workspace row names this path",
               {{"path", path_text(worktree)}, {"workspace_id", (*row)->id}});
    co_return R{};
  }
  diag::warn("worktree path occupied with no workspace row (interrupted create?); reclaiming",
             {{"path", path_text(worktree)}});
  // A plain delete: a branch that holds commits merged nowhere is someone's
  // work, so it stays (and the add that follows meets it).
  fs::path target = worktree;
  CreateBase request = base;
  auto complaint = co_await rollback_steps(repo, std::move(target), std::move(request), false);
  // Git may fail to remove a half-made worktree, so what is left is deleted directly. What matters
  // is whether the path is clear afterwards, not whether git complained.
  if (occupied(worktree)) {
    std::error_code ec;
    fs::remove_all(worktree, ec);
    if (ec) {
      co_return ReclaimFailed{"worktree path " + path_text(worktree) +
                              " is occupied and could not be cleared: " + io_text(ec.value())};
    }
  }
  if (complaint) {
    diag::info("orphan reclaim: git step complained but the path is clear",
               {{"path", path_text(worktree)}, {"complaint", *complaint}});
  }
  co_return R{};
}

// The start point of a NewBranch without one: the default branch, locally or
// as origin's remote-tracking branch, else none (HEAD).
asio::awaitable<std::optional<std::string>> resolvable_default(const Repository& repo,
                                                               const std::optional<std::string>& default_branch) {
  if (!default_branch) co_return std::nullopt;
  // The local branch wins: for "main" this tries "main" and then "origin/main". A failed lookup is
  // logged and moves on to the next candidate, as does a name that resolves to nothing.
  const std::string candidates[2] = {*default_branch, "origin/" + *default_branch};
  for (const auto& candidate : candidates) {
    std::string revision = candidate;
    auto sha = co_await repo.sha_of(std::move(revision));
    if (!sha) {
      diag::warn("could not resolve a default-branch candidate",
                 {{"candidate", candidate}, {"error", sha.error().to_string()}});
      continue;
    }
    if (*sha) co_return candidate;
  }
  diag::info("default branch resolves neither locally nor as a remote-tracking ref; basing on HEAD",
             {{"default_branch", *default_branch}});
  co_return std::nullopt;
}

// The file stays empty, since its existence is the whole message. Failing to write it does not
// stop the create, but an interrupted run then cannot be reclaimed later.
void write_mark(const fs::path& worktree) {
  const auto mark = provisioning_marker(worktree);
  if (!mark) {
    diag::warn("no gitdir for the provisioning mark", {{"path", path_text(worktree)}});
    return;
  }
  // O_NOFOLLOW makes the open fail if the mark's name is a symbolic link, so no file elsewhere
  // gets truncated.
  const int fd = ::open(mark->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    diag::warn("could not write the provisioning mark", {{"path", path_text(*mark)}, {"error", io_text(errno)}});
    return;
  }
  ::close(fd);
}

void clear_mark(const fs::path& worktree) {
  const auto mark = provisioning_marker(worktree);
  if (!mark) return;
  // A mark that is already gone is the wanted state, so ENOENT is not worth a warning.
  if (::unlink(mark->c_str()) != 0 && errno != ENOENT) {
    diag::warn("could not clear the provisioning mark", {{"path", path_text(*mark)}, {"error", io_text(errno)}});
  }
}

// Parameters are taken by value so that the coroutine frame owns them across suspensions. The
// locator is a reference and must outlive the whole operation.
asio::awaitable<CreateOutcome> create(larkel_core::project::Project project, std::string name, std::string slug,
                                      CreateBase base, fs::path worktree, const locator::WorktreeLocator& locator,
                                      larkel_storage::db::Db db, Provision provision,
                                      std::optional<std::string> linked_issue) {
  using Outcome = CreateOutcome;
  const larkel_storage::repositories::workspace::WorkspaceRepo workspaces(db);

  fs::path root = project.root_path;
  auto opened = co_await Repository::open(std::move(root), provision.git);
  if (!opened) {
    co_return Outcome{Outcome::Failed{"open project repo: " + opened.error().to_string()}};
  }
  const Repository repo = std::move(*opened);

  if (occupied(worktree)) {
    // With owner reconciliation an occupied path ends the create at once, before a reclaim is
    // considered. Otherwise the locator must allow the reclaim; if it does not, the add below
    // meets the occupied path.
    if (provision.owner_reconciliation) co_return Outcome{Outcome::Failed{kOccupiedNeedsOwner}};
    if (locator.may_reclaim(project, slug, worktree)) {
      auto failed = co_await reclaim_orphan(repo, worktree, base, workspaces);
      if (failed) co_return Outcome{Outcome::Failed{std::move(failed->message)}};
    }
  }

  std::optional<std::string> default_branch;
  // A failed lookup is treated like a repository without a default branch, which skips freshening
  // and the default start point.
  auto found = co_await repo.default_branch();
  if (found) default_branch = std::move(*found);

  // Settled before freshening, so the decision rests on the repository as it stood before that
  // step.
  auto decision = co_await create_base::setup_decision(repo, provision.setup_mode, base, default_branch);

  if (provision.freshen) {
    if (default_branch) {
      provision.emit(ProvisionEvent{ProvisionEvent::FreshenStarted{*default_branch}});
      std::string d = *default_branch;
      // The outcome is reported but not checked, so a failed freshen does not stop the create.
      auto freshened = co_await freshen::freshen_default_branch(repo, std::move(d));
      diag::emit(diag::Level::Debug, "freshen default branch before create",
                 {{"default_branch", *default_branch}, {"outcome", freshened.summary()}});
      provision.emit(ProvisionEvent{ProvisionEvent::FreshenFinished{freshened.summary()}});
    } else {
      diag::emit(diag::Level::Debug, "freshen skipped: no default branch detected");
    }
  }

  // An explicit start wins; otherwise the default branch is resolved here, after freshening, so
  // that it sees refs that step may have moved. An existing branch leaves this empty.
  std::optional<std::string> start;
  if (const auto* fresh = std::get_if<CreateBase::NewBranch>(&base.v)) {
    start = fresh->start;
    if (!start) start = co_await resolvable_default(repo, default_branch);
  }

  larkel_git::error::GitResult<larkel_git::worktree::WorktreeInfo> added;
  {
    fs::path folder = worktree;
    std::string branch = base.branch();
    if (std::holds_alternative<CreateBase::ExistingBranch>(base.v)) {
      added = co_await repo.add_worktree_existing(std::move(folder), std::move(branch));
    } else if (start) {
      std::string from = *start;
      added = co_await repo.add_worktree_from(std::move(folder), std::move(branch), std::move(from));
    } else {
      added = co_await repo.add_worktree(std::move(folder), std::move(branch));
    }
  }
  // Nothing is rolled back here: the path or branch that made the add fail may have existed
  // before, and a forced rollback could delete it.
  if (!added) {
    co_return Outcome{Outcome::Failed{"add_worktree: " + added.error().to_string()}};
  }

  // Has to follow the add, because the mark's location is read from the .git file that the add
  // creates.
  write_mark(worktree);

  if (!provision.skip_include) {
    fs::path from = project.root_path, into = worktree;
    auto report = co_await copy_on(provision.blocking, std::move(from), std::move(into));
    // A missing report means that the copy did not complete; provisioning goes on with just a
    // warning.
    if (!report) {
      diag::warn("larkelinclude copy did not run", {{"path", path_text(worktree)}});
    } else {
      for (const auto& copied : report->copied) {
        provision.emit(ProvisionEvent{ProvisionEvent::IncludeCopied{path_text(copied)}});
      }
      for (const auto& skip : report->skipped) {
        diag::info("larkelinclude skip", {{"skip", skip.to_string()}});
        provision.emit(ProvisionEvent{ProvisionEvent::IncludeSkipped{skip}});
      }
    }
  }

  // Read from the new worktree, not the project root, so the scripts are those of the checked-out
  // branch plus the files copied above.
  const auto scripts = larkel_settings::project_scripts::load_for_project(worktree);
  const auto script = scripts.script(larkel_settings::project_scripts::ScriptKind::Setup);
  // Without a setup script there is nothing to skip, so no event is sent even if the decision
  // carries a message.
  if (decision.message && script) {
    diag::info("setup skipped: unreviewed base", {{"message", *decision.message}});
    provision.emit(ProvisionEvent{ProvisionEvent::SetupSkipped{*decision.message}});
  }

  // Run starts the script whatever the auto_setup setting says, while Auto needs that setting to
  // be on. Without a script neither does anything.
  const bool run_setup = script && (decision.decision == SetupDecision::Run ||
                                    (decision.decision == SetupDecision::Auto && scripts.auto_setup));
  if (run_setup) {
    provision.emit(ProvisionEvent{ProvisionEvent::SetupStarted{*script}});
    // Holds provision by reference, which stays valid because this frame is suspended, not gone,
    // while the script runs.
    setup::LineSink sink = [&provision](const std::string& line) {
      provision.emit(ProvisionEvent{ProvisionEvent::SetupOutput{line}});
    };
    fs::path folder = worktree;
    std::string text = *script;
    auto transcript = co_await setup::run_setup_bounded(std::move(folder), std::move(text), std::move(sink));
    provision.emit(ProvisionEvent{ProvisionEvent::SetupFinished{transcript.outcome}});
    if (!transcript.outcome.is<setup::SetupOutcome::Succeeded>()) {
      diag::warn("setup failed during provisioning; rolling back",
                 {{"path", path_text(worktree)}, {"outcome", transcript.outcome.summary()}});
      // Owner reconciliation leaves the worktree, branch and mark in place and says so in the
      // note.
      if (provision.owner_reconciliation) {
        co_return Outcome{Outcome::SetupFailed{std::move(transcript), kPartialPreserved}};
      }
      fs::path target = worktree;
      CreateBase request = base;
      // Forced, unlike in reclaim_orphan: this run made the branch, so it goes even if the setup
      // script committed to it.
      auto note = co_await rollback_steps(repo, std::move(target), std::move(request), true);
      co_return Outcome{Outcome::SetupFailed{std::move(transcript), std::move(note)}};
    }
  }

  // Comes after setup, so a row stands for a worktree whose provisioning got through. The last
  // argument records whether the branch was made by this create.
  auto inserted = workspaces.insert(project.id, name, slug, base.branch(), path_text(worktree),
                                    std::holds_alternative<CreateBase::NewBranch>(base.v));
  if (!inserted) {
    auto error = std::move(inserted).error();
    if (provision.owner_reconciliation) {
      co_return Outcome{Outcome::InsertFailedNoted{kPartialPreserved, std::move(error)}};
    }
    fs::path target = worktree;
    CreateBase request = base;
    auto note = co_await rollback_steps(repo, std::move(target), std::move(request), true);
    if (!note) co_return Outcome{Outcome::InsertFailed{std::move(error)}};
    co_return Outcome{Outcome::InsertFailedNoted{std::move(*note), std::move(error)}};
  }
  auto workspace = std::move(*inserted);

  // Removed after the insert, so the folder is covered throughout: if the process stops between
  // the two, both mark and row exist, and reclaim_orphan refuses because of the row.
  clear_mark(worktree);

  // The workspace is already complete here, so a failed link is logged and the result simply
  // carries no linked issue.
  if (linked_issue) {
    auto linked = workspaces.set_linked_issue(workspace.id, *linked_issue);
    if (linked) {
      workspace.linked_issue = std::move(linked_issue);
    } else {
      diag::warn("set_linked_issue failed",
                 {{"workspace_id", workspace.id}, {"error", larkel_storage::error::debug_string(linked.error())}});
    }
  }
  co_return Outcome{Outcome::Created{std::move(workspace)}};
}

}  // namespace

// ---------------------------------------------------------------------------
// The event channel

bool ProvisionSender::send(ProvisionEvent event) const {
  auto& state = *token_->state;
  std::function<void()> wake;
  {
    std::lock_guard lock(state.mutex);
    // False tells the sender that the receiver has closed; the event is dropped.
    if (!state.receiver_alive) return false;
    state.queue.push_back(std::move(event));
    // Taking the waiter out means that further sends before the next wait just add to the queue.
    wake = std::move(state.waiter);
    state.waiter = nullptr;
  }
  if (wake) wake();
  return true;
}

ProvisionChannel ProvisionChannel::make() {
  auto state = std::make_shared<detail::ChannelState>();
  // The sender holds the state through the token, the receiver holds it directly. That way the
  // token can end, and signal the end of sending, while the receiver still drains the queue.
  return ProvisionChannel{ProvisionSender(std::make_shared<detail::SenderToken>(state)), ProvisionReceiver(state)};
}

void ProvisionReceiver::close() noexcept {
  if (!state_) return;
  // Swapped out so that events and waiter are destroyed after the lock is released. The waiter is
  // not called. Resetting state_ makes a second close do nothing.
  std::deque<ProvisionEvent> dropped;
  std::function<void()> waiter;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    waiter.swap(state_->waiter);
  }
  state_.reset();
}

ProvisionReceiver::~ProvisionReceiver() { close(); }

ProvisionReceiver& ProvisionReceiver::operator=(ProvisionReceiver&& other) noexcept {
  if (this != &other) {
    // Closes the old channel before taking the new one, so that its senders see that nobody is
    // listening.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::optional<ProvisionEvent> ProvisionReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  // None here means that nothing is queued right now; it does not say whether more may come.
  if (state_->queue.empty()) return std::nullopt;
  ProvisionEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

asio::awaitable<std::optional<ProvisionEvent>> ProvisionReceiver::receive() {
  if (!state_) co_return std::nullopt;
  // A separate reference keeps the state alive while suspended, even if the receiver is closed or
  // moved meanwhile.
  auto state = state_;
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      // The queue is checked before the end flag, so events sent before the last sender went away
      // are still delivered.
      if (!state->queue.empty()) {
        ProvisionEvent event = std::move(state->queue.front());
        state->queue.pop_front();
        co_return event;
      }
      if (state->senders_gone) co_return std::nullopt;
    }
    auto initiation = [state](auto handler) {
      auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      // std::function needs a copyable callable and the handler can only be moved, so it sits
      // behind a shared pointer.
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void()> wake = [shared, executor]() {
        asio::post(executor, [shared]() { std::move (*shared)(); });
      };
      bool now = false;
      {
        // Checking and registering under one lock closes the gap in which a send would find no
        // waiter and its wake-up would be lost. The wake goes through post, and the loop then
        // looks at the queue again.
        std::lock_guard lock(state->mutex);
        // An event or the end may have come since the check above.
        now = !state->queue.empty() || state->senders_gone;
        if (!now) state->waiter = wake;
      }
      if (now) wake();
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  }
}

void Provision::emit(ProvisionEvent event) const {
  // Without a sender events vanish silently, and a closed receiver does not stop provisioning
  // because the result is ignored.
  if (events) (void)events->send(std::move(event));
}

// ---------------------------------------------------------------------------

asio::awaitable<CreateOutcome> create_workspace_with_rollback(larkel_core::project::Project project, std::string name,
                                                              std::string slug, CreateBase base, fs::path worktree_path,
                                                              const locator::WorktreeLocator& locator,
                                                              larkel_storage::db::Db db, Provision provision,
                                                              std::optional<std::string> linked_issue) {
  return create(std::move(project), std::move(name), std::move(slug), std::move(base), std::move(worktree_path),
                locator, std::move(db), std::move(provision), std::move(linked_issue));
}

asio::awaitable<std::optional<std::string>> rollback(const Repository& repo, fs::path worktree, CreateBase base) {
  return rollback_steps(repo, std::move(worktree), std::move(base), true);
}

// A linked worktree has a .git file naming its git directory, while an ordinary checkout has a
// .git folder and gives none. For "gitdir: /r/.git/worktrees/a" the mark lies in
// /r/.git/worktrees/a; a relative target is taken from the worktree, since joining paths drops the
// left side only when the right one is absolute.
std::optional<fs::path> provisioning_marker(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  // Non-blocking, and only a regular file: a FIFO or device in an occupied
  // folder must not hold the create.
  const int fd = ::open(dot_git.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        content.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Clearing the mode makes the check below reject the file, so a partly read path is not
      // used.
      if (n < 0) content.clear(), st.st_mode = 0;
      break;
    }
  } else {
    st.st_mode = 0;
  }
  ::close(fd);
  if (!S_ISREG(st.st_mode) || larkel_git::text::utf8_error(content)) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir:";
  auto text = larkel_git::text::trim_white_space(content);
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text = larkel_git::text::trim_white_space(text.substr(kPrefix.size()));
  return worktree / fs::path(std::string(text)) / kProvisioningMark;
}

}  // namespace larkel_worktree_ops
