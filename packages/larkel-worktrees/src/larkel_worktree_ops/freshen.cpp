/*
 * Brings the local default branch up to its copy on the remote, by fast-forward only.
 * freshen_default_branch fetches first, then compares the local and tracking commits, and touches
 * the local branch only when it is strictly behind. Each way of stopping early returns a Skipped
 * with its reason, so the coroutine reports failures as values, and the summary methods turn the
 * result into one line of text.
 */
#include "larkel_worktree_ops/freshen.hpp"

#include <utility>

#include "larkel_git/worktree.hpp"

namespace larkel_worktree_ops::freshen {
namespace {

namespace asio = boost::asio;

template <class R>
Freshened skipped(R reason) {
  return Freshened{Freshened::Skipped{SkipReason{std::move(reason)}}};
}

Freshened declined(const larkel_git::error::GitError& e) { return skipped(SkipReason::Declined{e.to_string()}); }

// The tracking ref and the merge target below spell out "origin" themselves, so a change here has
// to be made there too.
constexpr const char* kRemote = "origin";

}  // namespace

// Each alternative of the variant has its own overload; a new reason without one does not compile.
std::string SkipReason::summary() const {
  struct Text {
    std::string operator()(const SettingOff&) const { return "left the default branch alone (setting is off)"; }
    std::string operator()(const NoDefaultBranch&) const { return "no default branch to update"; }
    std::string operator()(const RemoteUnreachable&) const {
      return "could not reach the remote; using what is on disk";
    }
    std::string operator()(const RemoteMissing&) const { return "the remote has no copy of that branch"; }
    std::string operator()(const AlreadyUpToDate&) const { return "the default branch was already up to date"; }
    std::string operator()(const LocalAhead&) const {
      return "the default branch has commits the remote does not; left alone";
    }
    std::string operator()(const Dirty&) const { return "the default branch has uncommitted changes; left alone"; }
    std::string operator()(const Declined& d) const { return "git declined to update the default branch: " + d.error; }
  };
  return std::visit(Text{}, v);
}

std::string Freshened::summary() const {
  if (const auto* u = std::get_if<Updated>(&v)) {
    // Shows the first eight characters; substr returns a shorter sha whole.
    return u->branch + " updated to " + u->sha.substr(0, 8);
  }
  return std::get<Skipped>(v).reason.summary();
}

asio::awaitable<Freshened> freshen_default_branch(const larkel_git::repository::Repository& repo, std::string d) {
  // The name goes into refspecs and ref paths: a name git could read as an
  // option, or one that would name something else, never reaches git.
  if (auto ok = larkel_git::worktree::validate_ref_name(d); !ok) co_return declined(ok.error());

  // The calls take their strings by move, so copies are handed over and d stays usable to the end.
  std::string remote = kRemote, branch = d;
  auto fetched = co_await repo.fetch_remote_branch(std::move(remote), std::move(branch));
  // Whatever made the fetch fail is reported as an unreachable remote. The error text travels in
  // the reason, though summary() does not print it.
  if (!fetched) co_return skipped(SkipReason::RemoteUnreachable{fetched.error().to_string()});

  std::string tracking = "refs/remotes/origin/" + d;
  auto remote_sha = co_await repo.sha_of(std::move(tracking));
  // Two layers: an error means the lookup itself failed, an empty value means the ref does not
  // exist.
  if (!remote_sha) co_return declined(remote_sha.error());
  if (!*remote_sha) co_return skipped(SkipReason::RemoteMissing{});

  std::string local_ref = "refs/heads/" + d;
  auto local_sha = co_await repo.sha_of(std::move(local_ref));
  if (!local_sha) co_return declined(local_sha.error());
  if (!*local_sha) co_return skipped(SkipReason::RemoteMissing{});

  const std::string remote_commit = **remote_sha, local_commit = **local_sha;
  // Settled before the ancestry test, so that two equal commits cannot go on to be reported as an
  // update.
  if (remote_commit == local_commit) co_return skipped(SkipReason::AlreadyUpToDate{});

  std::string ancestor = local_commit, descendant = remote_commit;
  auto behind = co_await repo.is_ancestor(std::move(ancestor), std::move(descendant));
  if (!behind) co_return declined(behind.error());
  // Not being an ancestor covers a branch that is purely ahead and one that has diverged; neither
  // can be fast-forwarded.
  if (!*behind) co_return skipped(SkipReason::LocalAhead{});

  auto current = co_await repo.current_branch();
  // A checked-out branch is moved through the worktree, which must have no uncommitted changes.
  // With another branch checked out, or when the current one cannot be read, the else path has
  // fetch advance the branch instead.
  if (current && *current == d) {
    auto dirty = co_await repo.is_dirty();
    if (!dirty) co_return declined(dirty.error());
    if (*dirty) co_return skipped(SkipReason::Dirty{});
    std::string target = "origin/" + d;
    auto merged = co_await repo.fast_forward_to(std::move(target));
    if (!merged) co_return declined(merged.error());
  } else {
    remote = kRemote;
    branch = d;
    auto updated = co_await repo.fetch_branch_fast_forward(std::move(remote), std::move(branch));
    if (!updated) co_return declined(updated.error());
  }
  co_return Freshened{Freshened::Updated{d, remote_commit}};
}

}  // namespace larkel_worktree_ops::freshen
