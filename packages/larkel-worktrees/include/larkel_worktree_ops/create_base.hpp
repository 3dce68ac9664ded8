#pragma once
// What a new workspace is based on, and whether its set-up script may run.
//
// The script comes from the tree the worktree is based on, so under the
// Auto policy it runs only when that base is already part of the default
// branch; otherwise the decision says why set-up was skipped.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "larkel_git/repository.hpp"

namespace larkel_worktree_ops::create_base {

// The caller's set-up policy.
enum class SetupDecision : std::uint8_t {
  Run = 0,   // run the set-up script whenever the worktree has one
  Skip = 1,  // never run it
  Auto = 2,  // run it when the base passes the test and auto_setup is on
};

struct CreateBase {
  // A branch created with the worktree, at `start` when given.
  struct NewBranch {
    std::string branch;
    std::optional<std::string> start;
    bool operator==(const NewBranch&) const = default;
  };
  // An existing local branch checked out in the worktree.
  struct ExistingBranch {
    std::string branch;
    bool operator==(const ExistingBranch&) const = default;
  };

  std::variant<NewBranch, ExistingBranch> v;

  const std::string& branch() const noexcept {
    return std::visit([](const auto& b) -> const std::string& { return b.branch; }, v);
  }
  bool operator==(const CreateBase&) const = default;
};

struct Decision {
  SetupDecision decision = SetupDecision::Skip;
  std::optional<std::string> message;  // only with Skip; begins "Setup skipped: "
  bool operator==(const Decision&) const = default;
};

// Run and Skip are returned as they are, without running git. Auto tests the
// branch of an ExistingBranch or the start of a NewBranch (a NewBranch
// without one is not tested) against the default branch.
boost::asio::awaitable<Decision> setup_decision(const larkel_git::repository::Repository& repo, SetupDecision mode,
                                                const CreateBase& base, std::optional<std::string> default_branch);

// True when `ref` is the default branch itself, or its remote-tracking
// branch of a remote that has it.
boost::asio::awaitable<bool> is_the_default_branch(const larkel_git::repository::Repository& repo, std::string ref,
                                                   std::string default_branch);

// The remote M when `ref` is "M/D" or "refs/remotes/M/D" for the default
// branch D and M is one component; none otherwise.
std::optional<std::string> remote_prefix_of(std::string_view ref, std::string_view default_branch);

}  // namespace larkel_worktree_ops::create_base
