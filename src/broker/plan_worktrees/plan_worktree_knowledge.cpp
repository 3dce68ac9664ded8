/*
 * Reads the source that a plan's JSON evidence names, then checks it against a Git checkout.
 * knowledge_source turns schema 3 evidence into a commit name and two identifiers, and verify_in
 * on that result asks Git for the commit's tree and returns it with them. Parsing runs no Git, so
 * a parsed source does not yet show that the checkout has the commit.
 */
#include "broker/plan_worktrees/plan_worktree_knowledge.hpp"

#include <utility>

#include "base/text.hpp"
#include "broker/git/untrusted_git.hpp"

namespace broker::plan_worktree_knowledge {

namespace {

// Uppercase digits fail too, so a commit has just one accepted spelling.
bool lower_hex_40(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Unexpected<std::string> refuse(std::string_view reason) { return base::unexpected(std::string(reason)); }

}  // namespace

// A missing key, a wrong type, an empty string and one over the limit all give nullopt, so callers
// cannot tell them apart. The limit counts bytes, not characters.
std::optional<std::string> text(const nlohmann::json& value, std::string_view first, std::string_view second) {
  if (!value.is_object()) return std::nullopt;
  const auto outer = value.find(first);
  if (outer == value.end() || !outer->is_object()) return std::nullopt;
  const auto inner = outer->find(second);
  if (inner == outer->end() || !inner->is_string()) return std::nullopt;
  const auto& found = inner->get_ref<const std::string&>();
  if (found.empty() || found.size() > kMaxIdentifierBytes) return std::nullopt;
  return found;
}

// An empty optional is no error: the evidence is not schema 3. Version 2 without a basis gives
// that, while version 3 without a basis is refused.
base::Expected<std::optional<KnowledgePlanSource>, std::string> knowledge_source(const nlohmann::json& evidence) {
  if (!evidence.is_object()) return std::optional<KnowledgePlanSource>();
  const auto version = evidence.find("schemaVersion");
  // An integer 3 however it was made (parsed text gives an unsigned number,
  // a value built in code a signed one); 3.0 and "3" are not.
  if (version == evidence.end() || !version->is_number_integer() || version->get<std::int64_t>() != 3) {
    return std::optional<KnowledgePlanSource>();
  }
  const auto basis = evidence.find("basis");
  if (basis == evidence.end() || !basis->is_string() || basis->get_ref<const std::string&>() != "knowledge") {
    return refuse(kAcceptedSourceUnavailable);
  }
  const auto index = evidence.find("index");
  if (index == evidence.end() || !index->is_object()) return refuse(kAcceptedSourceUnavailable);
  const auto commit = index->find("commitSha");
  if (commit == index->end() || !commit->is_string() || !lower_hex_40(commit->get_ref<const std::string&>())) {
    return refuse(kAcceptedSourceUnavailable);
  }
  auto snapshot = text(evidence, "world", "repositorySnapshotId");
  auto world_model = text(evidence, "world", "repositoryWorldModelId");
  if (!snapshot || !world_model) return refuse(kAcceptedSourceUnavailable);
  return std::optional<KnowledgePlanSource>(
      KnowledgePlanSource{commit->get<std::string>(), std::move(*snapshot), std::move(*world_model)});
}

base::Expected<AcceptedSourceFacts, std::string> KnowledgePlanSource::verify_in(
    const std::filesystem::path& checkout) const {
  auto repository = untrusted_git::Repository::open(checkout);
  if (!repository) return refuse(kGitUntrusted);
  // The commit is a checked 40-digit name, so neither run can take it for an
  // option.
  auto kind = repository->capture({"cat-file", "-t", commit});
  // An annotated tag object also has a 40-digit name, but prints "tag" here; without this test the
  // ^{tree} below would peel it to a tree.
  if (!kind || base::trim(*kind, " \t\r\n") != "commit") return refuse(kCommitUnavailable);
  auto tree = repository->capture({"rev-parse", "--verify", "--end-of-options", commit + "^{tree}"});
  if (!tree) return refuse(kCommitUnavailable);
  // This is only a view, so the return copies it into a string of its own.
  const std::string_view tree_name = base::trim(*tree, " \t\r\n");
  if (!lower_hex_40(tree_name)) return refuse(kCommitUnavailable);
  return AcceptedSourceFacts{repository_snapshot_id, repository_world_model_id, commit, std::string(tree_name),
                             std::nullopt};
}

}  // namespace broker::plan_worktree_knowledge
