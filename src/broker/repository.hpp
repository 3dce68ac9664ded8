#pragma once
// Repository set-up: the account and device under which the user picks and
// binds local repositories. The broker runtime state holds an optional one;
// the set-up commands bind it.

#include <string>

namespace broker::repository {

struct RepositorySetupContext {
  std::string account_ref;
  std::string device_ref;

  bool operator==(const RepositorySetupContext&) const = default;
};

}  // namespace broker::repository
