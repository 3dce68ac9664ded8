/*
 * Decides whether setup may run for a worktree about to be created. An explicit mode passes
 * straight through; in Auto the ref being built on has to be the default branch or an ancestor of
 * it, otherwise the answer is Skip with a sentence for the user. setup_decision picks the ref and
 * asks is_the_default_branch first, which uses remote_prefix_of to recognise remote spellings, and
 * falls back to an ancestry check. A failure along the way ends in Skip or in that stricter check,
 * never in Auto.
 */
#include "larkel_worktree_ops/create_base.hpp"

#include <utility>

#include "larkel_git/worktree.hpp"

// The package's diagnostics sink lives in larkel_core, built with the
// workspace store; without it these events have nowhere to go.
#if __has_include("larkel_core/diagnostics.hpp")
#include "larkel_core/diagnostics.hpp"
#define LARKEL_OPS_HAS_DIAGNOSTICS 1
#endif

namespace larkel_worktree_ops::create_base {
namespace {

namespace asio = boost::asio;

std::string could_not_verify(const std::string& ref, std::string_view why) {
  return "Setup skipped: could not verify `" + ref + "` against the default branch (" + std::string(why) +
         "). Review the branch, then Run setup.";
}

}  // namespace

// Cuts "/" plus the default branch off the end of the ref and accepts what is left only if it is a
// single path component. With default "main", "origin/main" and "refs/remotes/origin/main" both
// give "origin", while "refs/heads/main" leaves "refs/heads" and gives nothing.
std::optional<std::string> remote_prefix_of(std::string_view ref, std::string_view default_branch) {
  const std::size_t d = default_branch.size();
  // The size test comes first because the index ref.size() - d - 1 would wrap around for a ref no
  // longer than the branch name.
  if (ref.size() <= d || !ref.ends_with(default_branch) || ref[ref.size() - d - 1] != '/') {
    return std::nullopt;
  }
  std::string_view prefix = ref.substr(0, ref.size() - d - 1);
  constexpr std::string_view kRemotes = "refs/remotes/";
  if (prefix.starts_with(kRemotes)) {
    prefix.remove_prefix(kRemotes.size());
    if (prefix.empty()) return std::nullopt;
  }
  if (prefix.empty() || prefix.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(prefix);
}

asio::awaitable<bool> is_the_default_branch(const larkel_git::repository::Repository& repo, std::string ref,
                                            std::string default_branch) {
  if (ref == default_branch) co_return true;
  // The prefix is only a guess from the spelling: a local branch "feature/main" yields "feature".
  // Hence the lookup below, which requires refs/remotes/feature/main to exist.
  const auto remote = remote_prefix_of(ref, default_branch);
  if (!remote) co_return false;
  // Named first: GCC 12 mishandles some temporaries inside co_await.
  std::string tracking = "refs/remotes/" + *remote + "/" + default_branch;
  auto sha = co_await repo.sha_of(std::move(tracking));
  // A failed lookup counts as "not the default branch", which sends the caller on to the ancestry
  // check.
  co_return sha && sha->has_value();
}

// The coroutine keeps repo and base as references, so the caller must keep both alive until it has
// finished.
asio::awaitable<Decision> setup_decision(const larkel_git::repository::Repository& repo, SetupDecision mode,
                                         const CreateBase& base, std::optional<std::string> default_branch) {
  if (mode != SetupDecision::Auto) co_return Decision{mode, std::nullopt};
  std::string ref;
  if (const auto* existing = std::get_if<CreateBase::ExistingBranch>(&base.v)) {
    ref = existing->branch;
  } else if (const auto& start = std::get<CreateBase::NewBranch>(base.v).start) {
    ref = *start;
  } else {
    // A new branch without a start point names no ref to check, so Auto stands.
    co_return Decision{SetupDecision::Auto, std::nullopt};
  }

  if (!larkel_git::worktree::validate_ref_name(ref)) {
    co_return Decision{SetupDecision::Skip, "Setup skipped: `" + ref + "` is not a usable ref name."};
  }
  if (!default_branch) {
#ifdef LARKEL_OPS_HAS_DIAGNOSTICS
    larkel_core::diagnostics::info("setup guard: no default branch to compare against", {{"ref", ref}});
#endif
    co_return Decision{SetupDecision::Skip, could_not_verify(ref, "this repository has no default branch")};
  }
  const std::string& d = *default_branch;
  std::string ref_arg = ref, d_arg = d;
  const bool is_default = co_await is_the_default_branch(repo, std::move(ref_arg), std::move(d_arg));
  if (is_default) co_return Decision{SetupDecision::Auto, std::nullopt};
  // Both strings were moved from by the call above and must be filled again.
  ref_arg = ref;
  d_arg = d;
  auto contained = co_await repo.is_ancestor(std::move(ref_arg), std::move(d_arg));
  if (!contained) {
#ifdef LARKEL_OPS_HAS_DIAGNOSTICS
    larkel_core::diagnostics::warn("ancestry check failed; skipping setup",
                                   {{"ref", ref}, {"default_branch", d}, {"error", contained.error().to_string()}});
#endif
    co_return Decision{SetupDecision::Skip, could_not_verify(ref, "the ancestry check failed")};
  }
  if (*contained) co_return Decision{SetupDecision::Auto, std::nullopt};
  co_return Decision{SetupDecision::Skip,
                     "Setup skipped: `" + ref + "` is not based on `" + d + "`. Review the branch, then Run setup."};
}

}  // namespace larkel_worktree_ops::create_base
