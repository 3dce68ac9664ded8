// The commands that keep a fix worktree's state as a commit and show its
// diff: each finds the bound worktree, then runs the keep or the diff
// (defect_resolution_keep.cpp) on the blocking pool.

#include <optional>
#include <utility>

#include "broker/commands/defects/defect_resolution_commands.hpp"
#include "broker/core/runner.hpp"

namespace broker::defect_resolution {

namespace {

namespace fs = std::filesystem;
using worktree_catalog::WorktreeCatalogError;
using Kind = WorktreeCatalogError::Kind;
// The catalog's result type, whose errors carry a kind. The commands below turn them into their
// own reasons before replying.
template <class T>
using Result = worktree_catalog::Result<T>;

}  // namespace

void json_write(base::json::Writer& w, const Kept& kept) {
  w.begin_object();
  w.member("kept", kept.kept);
  w.end_object();
}

// Hands the job copies of the paths, branch and message, since it runs on another thread. The
// branch comes from the stored record and not from the caller.
boost::asio::awaitable<CommandResult<Kept>> zorva_defect_resolution_keep(App app, std::string resolution_id,
                                                                         std::string message) {
  using Out = CommandResult<Kept>;
  auto bound = co_await bound_worktree(app.get(), std::move(resolution_id));
  if (!bound) co_return Out(base::unexpected(failure(bound.error())));
  auto work = [worktree = bound->worktree, checkout = fs::path(bound->record.repository_root),
               branch = bound->record.branch,
               message = std::move(message)] { return keep_change(worktree, checkout, branch, message); };
  // Two layers: the outer optional is empty when the job gave no result, and the inner result
  // holds the outcome of the keep itself.
  std::optional<Result<bool>> kept = co_await app.get().runtime().try_spawn_blocking(std::move(work));
  if (!kept) co_return Out(base::unexpected(failure(kUnavailable)));
  if (!*kept) {
    // Two kinds keep a reason of their own, an untrusted git state and invalid input; the rest
    // share one.
    const Kind kind = kept->error().kind();
    if (kind == Kind::git_untrusted) co_return Out(base::unexpected(failure(kWorktreeUntrusted)));
    if (kind == Kind::invalid) co_return Out(base::unexpected(failure(kInvalidRequest)));
    co_return Out(base::unexpected(failure(kKeepFailed)));
  }
  // False is a successful reply too, not a failure.
  co_return Out(Kept{**kept});
}

boost::asio::awaitable<CommandResult<ResolutionDiffV1>> zorva_defect_resolution_diff(App app,
                                                                                     std::string resolution_id) {
  using Out = CommandResult<ResolutionDiffV1>;
  auto bound = co_await bound_worktree(app.get(), std::move(resolution_id));
  if (!bound) co_return Out(base::unexpected(failure(bound.error())));
  // The base is the commit recorded when the resolution was made. A later prepare that reuses the
  // record leaves it alone, so the starting point stays the same after commits are kept.
  auto work = [worktree = bound->worktree, base = bound->record.base_commit] { return worktree_diff(worktree, base); };
  std::optional<Result<ResolutionDiffV1>> diff = co_await app.get().runtime().try_spawn_blocking(std::move(work));
  if (!diff) co_return Out(base::unexpected(failure(kUnavailable)));
  // Unlike the keep, this does not tell the kinds of error apart.
  if (!*diff) co_return Out(base::unexpected(failure(kDiffUnavailable)));
  co_return Out(std::move(**diff));
}

}  // namespace broker::defect_resolution
