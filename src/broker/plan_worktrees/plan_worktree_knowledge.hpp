#pragma once
// The accepted source of a plan made from the repository's knowledge index
// rather than from a captured snapshot: the commit it names, checked to be in
// the user's checkout, and the facts a plan worktree is recorded against.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace broker::plan_worktree_knowledge {

inline constexpr std::string_view kAcceptedSourceUnavailable = "plan_worktree_accepted_source_unavailable";
inline constexpr std::string_view kGitUntrusted = "plan_worktree_git_untrusted";
inline constexpr std::string_view kCommitUnavailable = "plan_worktree_commit_unavailable";
// The longest snapshot or world model identifier read from the evidence.
inline constexpr std::size_t kMaxIdentifierBytes = 256;

// Captured, uncommitted inputs that belong to an accepted source.
struct CapturedInputFacts {
  std::string digest;
  std::uint64_t byte_count = 0;
  std::uint32_t file_count = 0;
  bool operator==(const CapturedInputFacts&) const = default;
};

// What a plan worktree is recorded against.
struct AcceptedSourceFacts {
  std::string repository_snapshot_id;
  std::string repository_world_model_id;
  std::string baseline_commit;
  std::string baseline_tree;
  std::optional<CapturedInputFacts> captured_inputs;  // none for knowledge sources
  bool operator==(const AcceptedSourceFacts&) const = default;
};

struct KnowledgePlanSource {
  std::string commit;  // 40 lowercase hexadecimal digits
  std::string repository_snapshot_id;
  std::string repository_world_model_id;

  // The facts, once the commit and its tree are found in the checkout
  // (hardened git): "plan_worktree_git_untrusted" when the checkout cannot
  // be opened, "plan_worktree_commit_unavailable" when the commit or its
  // tree is not there.
  base::Expected<AcceptedSourceFacts, std::string> verify_in(const std::filesystem::path& checkout) const;
  bool operator==(const KnowledgePlanSource&) const = default;
};

// The text at value[first][second] when it is a JSON string of 1 to 256
// bytes; none otherwise.
std::optional<std::string> text(const nlohmann::json& value, std::string_view first, std::string_view second);

// None when the planning evidence is not of schema version 3 (not a
// knowledge source); the source when it is a well-formed one; else
// "plan_worktree_accepted_source_unavailable".
base::Expected<std::optional<KnowledgePlanSource>, std::string> knowledge_source(const nlohmann::json& evidence);

}  // namespace broker::plan_worktree_knowledge
