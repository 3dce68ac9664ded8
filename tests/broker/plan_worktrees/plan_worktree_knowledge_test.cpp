/*
 * Checks how a knowledge source is taken out of planning evidence and then confirmed against a
 * real git checkout. One test feeds built JSON to knowledge_source and separates three outcomes: a
 * source, no source, and a refusal. The other makes a one-commit repository and shows that
 * verify_in adds the commit's tree hash to what the source names.
 */
#include "broker/plan_worktrees/plan_worktree_knowledge.hpp"

#include <gtest/gtest.h>

#include <string>

#include "harness/harness_client.hpp"
#include "support/repo_builder.hpp"

namespace {

namespace pwk = broker::plan_worktree_knowledge;
using json = nlohmann::json;

// Parameters are json, not strings, so a case can put a number or null where a text belongs.
json evidence(json version, json basis, json commit, json snapshot = "snap-1", json model = "wm-1") {
  return {{"schemaVersion", std::move(version)},
          {"basis", std::move(basis)},
          {"index", {{"commitSha", std::move(commit)}}},
          {"world", {{"repositorySnapshotId", std::move(snapshot)}, {"repositoryWorldModelId", std::move(model)}}}};
}

TEST(PlanWorktreeKnowledge, SourceFromPlanningEvidence) {
  const std::string commit(40, 'a');
  const auto source = pwk::knowledge_source(evidence(3, "knowledge", commit));
  // The result has two layers: the outer tells refusal from success, the inner tells a source from
  // none. Both must hold before the double dereference below.
  ASSERT_TRUE(source && *source);
  EXPECT_EQ(**source, (pwk::KnowledgePlanSource{commit, "snap-1", "wm-1"}));

  // Other schema versions are no knowledge source at all.
  for (const json& version : {json(2), json(4), json("3"), json(3.5), json(nullptr)}) {
    EXPECT_EQ(pwk::knowledge_source(evidence(version, "knowledge", commit)).value(), std::nullopt) << version;
  }
  EXPECT_EQ(pwk::knowledge_source(json::array()).value(), std::nullopt);

  // A version 3 evidence that is malformed is refused.
  const json refused[] = {
      evidence(3, "snapshot", commit),
      evidence(3, "knowledge", std::string(40, 'A')),
      evidence(3, "knowledge", std::string(39, 'a')),
      evidence(3, "knowledge", 7),
      evidence(3, "knowledge", commit, ""),
      evidence(3, "knowledge", commit, std::string(257, 's')),
      evidence(3, "knowledge", commit, "snap-1", nullptr),
  };
  // Each entry spoils one value. Identifiers hold 1 to 256 bytes, so 257 is refused here while 256
  // is read below.
  for (const json& e : refused) {
    EXPECT_EQ(pwk::knowledge_source(e).error(), "plan_worktree_accepted_source_unavailable") << e;
  }
  EXPECT_EQ(pwk::text(evidence(3, "k", commit, std::string(256, 's')), "world", "repositorySnapshotId"),
            std::string(256, 's'));
}

TEST(PlanWorktreeKnowledge, VerifiedInTheCheckout) {
  zorva_test::TempDir tmp;
  larkel_test::RepoBuilder repo(tmp.path() / "repo");
  const std::string head = repo.commit("a.txt", "one\n", "first");
  // rev-parse ends its output with a newline, so only the 40 hash digits are kept.
  const std::string tree = repo.git({"rev-parse", "HEAD^{tree}"}).substr(0, 40);

  const pwk::KnowledgePlanSource source{head, "snap-1", "wm-1"};
  EXPECT_EQ(source.verify_in(repo.dir()).value(),
            (pwk::AcceptedSourceFacts{"snap-1", "wm-1", head, tree, std::nullopt}));
  // A tree is not a commit; an unknown commit is not there.
  EXPECT_EQ(pwk::KnowledgePlanSource({tree, "s", "w"}).verify_in(repo.dir()).error(),
            "plan_worktree_commit_unavailable");
  EXPECT_EQ(pwk::KnowledgePlanSource({std::string(40, 'f'), "s", "w"}).verify_in(repo.dir()).error(),
            "plan_worktree_commit_unavailable");
  // A folder that is no checkout cannot be opened.
  EXPECT_EQ(source.verify_in(tmp.path()).error(), "plan_worktree_git_untrusted");
}

}  // namespace
