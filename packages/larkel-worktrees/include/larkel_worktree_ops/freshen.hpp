#pragma once
// Brings the local default branch up to date with "origin" before a new
// branch is based on it, but only when that is safe: the local branch has no
// commits of its own and, when it is checked out in the main worktree, that
// worktree has no changes to tracked files. Never fails: every obstacle is
// a skip reason.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <variant>

#include "larkel_git/repository.hpp"

namespace larkel_worktree_ops::freshen {

struct SkipReason {
  struct SettingOff {
    bool operator==(const SettingOff&) const = default;
  };
  struct NoDefaultBranch {
    bool operator==(const NoDefaultBranch&) const = default;
  };
  struct RemoteUnreachable {
    std::string error;  // the fetch failure's text
    bool operator==(const RemoteUnreachable&) const = default;
  };
  struct RemoteMissing {
    bool operator==(const RemoteMissing&) const = default;
  };
  struct AlreadyUpToDate {
    bool operator==(const AlreadyUpToDate&) const = default;
  };
  struct LocalAhead {
    bool operator==(const LocalAhead&) const = default;
  };
  struct Dirty {
    bool operator==(const Dirty&) const = default;
  };
  struct Declined {
    std::string error;  // git's failure text
    bool operator==(const Declined&) const = default;
  };

  std::variant<SettingOff, NoDefaultBranch, RemoteUnreachable, RemoteMissing, AlreadyUpToDate, LocalAhead, Dirty,
               Declined>
      v;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v);
  }
  std::string summary() const;
  bool operator==(const SkipReason&) const = default;
};

struct Freshened {
  struct Updated {
    std::string branch;
    std::string sha;  // the commit the branch names now
    bool operator==(const Updated&) const = default;
  };
  struct Skipped {
    SkipReason reason;
    bool operator==(const Skipped&) const = default;
  };

  std::variant<Updated, Skipped> v;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v);
  }
  // The skip reason, or nullptr for Updated.
  const SkipReason* skipped() const noexcept {
    const auto* s = std::get_if<Skipped>(&v);
    return s ? &s->reason : nullptr;
  }
  std::string summary() const;
  bool operator==(const Freshened&) const = default;
};

// Fetches `default_branch` from "origin" and fast-forwards the local branch
// to it when safe. A name that breaks the ref-name rules is declined before
// any git runs.
boost::asio::awaitable<Freshened> freshen_default_branch(const larkel_git::repository::Repository& repo,
                                                         std::string default_branch);

}  // namespace larkel_worktree_ops::freshen
