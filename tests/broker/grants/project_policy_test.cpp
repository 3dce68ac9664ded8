// The tool-permission policy in process: the revision's framing, the local
// binding checks, how stored records resolve (and which a set may replace),
// the store revisions of a set, and the set service's revocations, including
// a poisoned authority lock.

#include "broker/grants/project_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "broker/commands/tool_permissions/tool_permission_commands.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/git/repository.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
namespace pp = broker::project_policy;
using pp::ProjectToolPermissionError;
using pp::ProjectToolPermissionMode;
using storage::memory_root_secret::MemoryKeyring;
using storage::memory_root_secret::MemoryRootSecretStore;
using Json = nlohmann::json;

// Runs the policy code against an encrypted state directory in a temporary folder, with the root
// secret held in memory. The fixture binds one project and writes through set() or, for damaged
// records, straight into the store, then reads back through resolve(). Two numbers must be kept
// apart throughout: the policy revision is a hash over the policy's content, and the store
// revision is a counter on the record. The last test goes through the service, which also revokes
// grants and updates session bindings under the authority lock.
const std::string kProjectPolicyHandle = "repo_" + std::string(32, '0');
// Well formed and stored in SetUp like the first one, so a record that names it differs from the
// bound project only in the handle.
const std::string kOtherHandle = "repo_" + std::string(32, '1');

// The test framework builds a new fixture for each test, so each starts with an empty policy store
// and its own directory.
class ProjectPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures the shared keyring and not a store, so each store it makes works on the
    // same keys.
    auto built = broker::commands::build_shared_runtime_state(
        dir_.path() / "state", std::nullopt, [k = keys_] { return std::make_unique<MemoryRootSecretStore>(k); });
    // Ends the setup before the result is dereferenced below.
    ASSERT_TRUE(built);
    state_ = *built;
    const fs::path checkout = dir_.path() / "checkout";
    // The directories must exist before the loop, because fs::canonical fails on a path that does
    // not.
    fs::create_directories(checkout / ".git");
    // Both handles point to the same checkout and belong to the same account and device.
    for (const auto& handle : {kProjectPolicyHandle, kOtherHandle}) {
      ASSERT_TRUE(broker::repository::store_repository_selection(
          custodian(), {std::string(broker::repository::kMappingContract), handle, "acct", "dev",
                        fs::canonical(checkout).string()}));
    }
  }

  broker::custodian::EncryptedStateCustodian& custodian() { return *state_->lock()->custodian; }
  pp::Result<pp::PolicyResolution> resolve() { return pp::resolve_project_tool_permission(custodian(), project_); }
  pp::Result<pp::PolicySetOutcome> set(ProjectToolPermissionMode mode) {
    return pp::set_project_tool_permission(custodian(), project_, mode);
  }
  // An empty result means that no record exists, which is different from a record at store
  // revision 0. The key is spelled out here and in store(), so both must change together with the
  // project in project_.
  std::optional<std::uint64_t> stored_revision() {
    auto record = custodian().get("account", "tool-permission-policy:proj-1");
    if (!record) return std::nullopt;
    return record->revision;
  }
  void store(const std::string& payload, std::uint64_t revision = 5) {
    // Removing first lets each row begin again at revision 5, even when the row before it left the
    // record at 6. The first call has nothing to remove, and that must count as success too.
    ASSERT_TRUE(custodian().remove("account", "tool-permission-policy:proj-1"));
    ASSERT_TRUE(custodian().put(broker::custodian::EncryptedStoreRecord::for_payload(
        "account", "tool-permission-policy:proj-1", payload, revision)));
  }
  // A stored policy as the set writes it, with its own revision recomputed.
  static Json policy(const std::string& account, const std::string& device, const std::string& project,
                     const std::string& handle, const std::string& mode = "full_access") {
    // The same time goes into the hash and into updatedAt. Were they to differ, the recomputed
    // revision would not match the stored one and the record would not hold.
    const std::string at = "2026-01-01T00:00:00.000Z";
    return Json{{"contractVersion", "zorva-local.tool-permission.v1"},
                {"accountRef", account},
                {"deviceRef", device},
                {"projectRef", project},
                {"repositoryHandleId", handle},
                {"mode", mode},
                {"policyRevision", pp::policy_revision(account, device, project, handle, *pp::parse_mode(mode), at)},
                {"updatedAt", at}};
  }
  // Hashes the bound project with read_only and the fixed word "fail_closed" in the place of the
  // time. It takes nothing from the broken record, so each record that does not hold gives the
  // same revision.
  std::string fail_closed_revision() const {
    return pp::policy_revision("acct", "dev", "proj-1", kProjectPolicyHandle, ProjectToolPermissionMode::read_only,
                               "fail_closed");
  }

  // Declared first and so destroyed last: the directory is still there while state_ is torn down.
  zorva_test::TempDir dir_;
  std::shared_ptr<MemoryKeyring> keys_ = std::make_shared<MemoryKeyring>();
  std::shared_ptr<broker::commands::BrokerStateMutex> state_;
  // The identity and handle match what SetUp stored. Tests vary the stored record and keep this
  // binding as it is.
  pp::BoundZorvaProject project_{"acct", "dev", "proj-1", kProjectPolicyHandle};
};

TEST_F(ProjectPolicy, RevisionIsTheContractAndZeroSeparatedParts) {
  // With no record there is no update time, so the word "default" is hashed in its place.
  EXPECT_EQ(pp::policy_revision("acct", "dev", "proj-1", kProjectPolicyHandle,
                                ProjectToolPermissionMode::ask_every_time, "default"),
            "sha256:7ca261b8e64c4d0ba9822b747da9db85f1c1e6fb41c2d1742841773d51a3aabd");
  // A byte moved across a separator makes another revision.
  EXPECT_NE(pp::policy_revision("acc", "tdev", "p", kProjectPolicyHandle, ProjectToolPermissionMode::read_only, "x"),
            pp::policy_revision("acct", "dev", "p", kProjectPolicyHandle, ProjectToolPermissionMode::read_only, "x"));
}

// Rows with several faults show the order. The row with a tab also has a bad handle and no
// session, yet reports the project; the row with an uppercase digit has no session, yet reports
// the handle. The session is looked at after both, and a mismatch comes last.
TEST_F(ProjectPolicy, LocalBindingChecksInOrder) {
  using E = ProjectToolPermissionError;
  // The identity the selections were stored under, so rows using it pass the session checks.
  const std::optional<pp::SessionIdentity> session = pp::SessionIdentity{"acct", "dev"};
  const struct {
    std::string name;
    // Length is counted in bytes, with 256 the longest allowed. Blanks are refused at either end,
    // including the two-byte no-break space, but a space inside is accepted. Control characters
    // are refused anywhere.
    std::string project;
    std::string handle;
    std::optional<pp::SessionIdentity> session;
    // Empty means that the row must bind.
    std::optional<E::Value> error;
  } rows[] = {
      {"256 bytes", std::string(256, 'p'), kProjectPolicyHandle, session, std::nullopt},
      {"non-ASCII inside", "proj \xC3\xA9t\xC3\xA9", kProjectPolicyHandle, session, std::nullopt},
      {"257 bytes", std::string(257, 'p'), kProjectPolicyHandle, session, E::ProjectRefInvalid},
      {"empty", "", kProjectPolicyHandle, session, E::ProjectRefInvalid},
      {"leading space", " proj", kProjectPolicyHandle, session, E::ProjectRefInvalid},
      {"trailing no-break space", "proj\xC2\xA0", kProjectPolicyHandle, session, E::ProjectRefInvalid},
      {"tab inside", "pr\toj", "bad", std::nullopt, E::ProjectRefInvalid},
      {"DEL inside", "pr\x7Foj", kProjectPolicyHandle, session, E::ProjectRefInvalid},
      {"uppercase handle digit", "proj", "repo_" + std::string(31, '0') + "A", std::nullopt,
       E::RepositoryHandleInvalid},
      {"no session", "proj", kProjectPolicyHandle, std::nullopt, E::ContextUnestablished},
      {"another device", "proj", kProjectPolicyHandle, pp::SessionIdentity{"acct", "dev2"}, E::ContextMismatch},
      {"unknown handle", "proj", "repo_" + std::string(32, 'f'), session, E::ContextMismatch},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bound = pp::resolve_local_bound_project(custodian(), row.session, row.project, row.handle);
    if (row.error) {
      // Fatal, since error() can be read only on a refusal.
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error(), *row.error);
    } else {
      ASSERT_TRUE(bound) << bound.error().code();
      // The project text comes back exactly as given, with nothing trimmed or normalized.
      EXPECT_EQ(*bound, (pp::BoundZorvaProject{"acct", "dev", row.project, row.handle}));
    }
  }
}

TEST_F(ProjectPolicy, SetWritesStoreRevisionsZeroThenOne) {
  auto initial = resolve();
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->mode, ProjectToolPermissionMode::ask_every_time);
  // A missing record is an ordinary default and not a failure, unlike a record that exists but
  // does not hold.
  EXPECT_FALSE(initial->failClosed);
  EXPECT_EQ(initial->policyRevision, pp::policy_revision("acct", "dev", "proj-1", kProjectPolicyHandle,
                                                         ProjectToolPermissionMode::ask_every_time, "default"));

  // The mode of a project without a record: nothing is written.
  auto same = set(ProjectToolPermissionMode::ask_every_time);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(same->policyRevision, initial->policyRevision);
  // Setting the default mode on a project without a record must not create one, or the next set
  // would start at revision 1 and not 0.
  EXPECT_FALSE(stored_revision());

  auto full = set(ProjectToolPermissionMode::full_access);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->changed);
  // The comparison fails on an empty result, so this proves both that a record exists and that its
  // first revision is 0.
  EXPECT_EQ(stored_revision(), 0u);
  EXPECT_EQ(resolve()->policyRevision, full->policyRevision);
  EXPECT_EQ(resolve()->mode, ProjectToolPermissionMode::full_access);

  auto read_only = set(ProjectToolPermissionMode::read_only);
  ASSERT_TRUE(read_only);
  EXPECT_TRUE(read_only->changed);
  EXPECT_NE(read_only->policyRevision, full->policyRevision);
  EXPECT_EQ(stored_revision(), 1u);

  // Repeating the mode writes nothing: the store revision stays at 1 and the policy revision keeps
  // its earlier hash, so anything that compares revisions sees no change.
  auto again = set(ProjectToolPermissionMode::read_only);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->policyRevision, read_only->policyRevision);
  EXPECT_EQ(stored_revision(), 1u);
  EXPECT_FALSE(resolve()->failClosed);
}

// Each payload is written directly, since set() would not produce the broken ones. A record that
// does not hold resolves to read_only without an error. Whether it may be replaced depends on
// whether it is sound in itself and merely bound to another account, device or handle.
TEST_F(ProjectPolicy, StoredRecordsThatDoNotHold) {
  const Json valid = policy("acct", "dev", "proj-1", kProjectPolicyHandle);
  // Changes one member and leaves policyRevision as it was, so a changed member that enters the
  // hash no longer matches it.
  const auto with = [&](const char* key, const Json& value) {
    Json p = valid;
    p[key] = value;
    return p.dump();
  };
  const auto ordered = [](const Json& p) {
    // Members in the stored order, as the writer puts them.
    std::string out = "{";
    // The JSON library keeps object keys sorted, so a plain dump would lose this order. The
    // parameter is const and reading an absent key through it is undefined, so list only keys that
    // policy() writes.
    for (const char* key : {"contractVersion", "accountRef", "deviceRef", "projectRef", "repositoryHandleId", "mode",
                            "policyRevision", "updatedAt"}) {
      // Only the opening brace is there before the first member, so a comma goes before each later
      // one.
      if (out.size() > 1) out += ",";
      out += Json(key).dump() + ":" + p[key].dump();
    }
    return out + "}";
  };
  const std::string text = ordered(valid);
  // Padding uses trailing spaces, which JSON allows, so the size rows differ only by the byte that
  // crosses 8192. The rows with an extra or repeated key drop the closing brace and append a
  // member. The repeated mode has the same value as the first, so the repetition alone breaks the
  // record. A sound record for another project cannot be replaced, while one for another account,
  // device or handle can.
  const struct {
    std::string name;
    std::string payload;
    bool holds;        // resolves to its own mode
    bool replaceable;  // fail-closed, but a set writes over it
  } rows[] = {
      {"intact", text, true, false},
      {"exactly 8192 bytes", text + std::string(8192 - text.size(), ' '), true, false},
      {"8193 bytes", text + std::string(8193 - text.size(), ' '), false, false},
      {"altered revision", with("policyRevision", "sha256:" + std::string(64, '0')), false, false},
      {"extra key", text.substr(0, text.size() - 1) + ",\"note\":1}", false, false},
      {"repeated key", text.substr(0, text.size() - 1) + ",\"mode\":\"full_access\"}", false, false},
      {"another contract", with("contractVersion", "zorva-local.tool-permission.v2"), false, false},
      {"mode in capitals", with("mode", "Full_Access"), false, false},
      {"not JSON", "full_access", false, false},
      {"another project", ordered(policy("acct", "dev", "proj-2", kProjectPolicyHandle)), false, false},
      {"another handle, own revision broken", with("repositoryHandleId", kOtherHandle), false, false},
      {"another handle (a re-pick)", ordered(policy("acct", "dev", "proj-1", kOtherHandle)), false, true},
      {"another account", ordered(policy("acct2", "dev", "proj-1", kProjectPolicyHandle)), false, true},
      {"another device", ordered(policy("acct", "dev2", "proj-1", kProjectPolicyHandle)), false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store(row.payload);
    auto resolved = resolve();
    // Resolving succeeds even for unreadable text. The failure shows in the failClosed flag and
    // not as an error.
    ASSERT_TRUE(resolved);
    if (row.holds) {
      EXPECT_FALSE(resolved->failClosed);
      EXPECT_EQ(resolved->mode, ProjectToolPermissionMode::full_access);
      // An intact record reports the revision it was stored with.
      EXPECT_EQ(resolved->policyRevision, valid["policyRevision"]);
      continue;
    }
    EXPECT_TRUE(resolved->failClosed);
    EXPECT_EQ(resolved->mode, ProjectToolPermissionMode::read_only);
    EXPECT_EQ(resolved->policyRevision, fail_closed_revision());
    // Even the mode the fail-closed resolution shows is written when the
    // record may be replaced; otherwise nothing is.
    auto set_read_only = set(ProjectToolPermissionMode::read_only);
    if (!row.replaceable) {
      ASSERT_FALSE(set_read_only);
      EXPECT_EQ(set_read_only.error(), ProjectToolPermissionError::RecordFailClosed);
      // Still 5, so the refused set left the damaged record in place and did not write over it.
      EXPECT_EQ(stored_revision(), 5u);
      continue;
    }
    ASSERT_TRUE(set_read_only);
    EXPECT_TRUE(set_read_only->changed);
    // Replacement counts on from the old record, 5 + 1, and does not start again at 0.
    EXPECT_EQ(stored_revision(), 6u);
    auto now = resolve();
    EXPECT_FALSE(now->failClosed);
    EXPECT_EQ(now->mode, ProjectToolPermissionMode::read_only);
    EXPECT_EQ(now->policyRevision, set_read_only->policyRevision);
  }
}

// The steps build on each other. The first change leaves full_access at store revision 0, and each
// later refusal is checked against that state, so their order matters.
TEST_F(ProjectPolicy, SetServiceRevokesAndUpdatesSessions) {
  using broker::commands::service::project_tool_permission_set;
  const auto issue_grant = [&] {
    // The state lock comes first, because the authority is reached through it. Both guards end
    // with the lambda, so the test holds neither when it calls the service.
    auto guard = state_->lock();
    auto locked = guard->authority->lock();
    broker::grants::IssueGrantInput in;
    in.accountRef = "acct";
    in.deviceRef = "dev";
    in.planWorkspaceRef = "ws";
    in.action = "repository_read";
    // Unrelated to proj-1 on purpose: a mode change revokes this grant too.
    in.resourceScope = {"repository", "another/project"};
    in.persistence = "session";
    in.issuedAt = "2024-01-01T00:00:00.000Z";
    // Far enough ahead for the grant to be live during the test, since a sweep counts only live
    // grants.
    in.expiresAt = "2099-01-01T00:00:00.000Z";
    return locked->broker.issue(in)->grantId;
  };
  const auto grant_revocation = [&](const std::string& id) {
    auto guard = state_->lock();
    auto locked = guard->authority->lock();
    // Empty while the grant is not revoked. The id must exist, because the lookup is dereferenced
    // unchecked.
    return locked->broker.find(id)->revocationReason;
  };
  // The project as a preflight with no device erasure before it bound it.
  const broker::commands::ToolPermissionPreflight bound{project_, 0};
  const std::string grant = issue_grant();
  {
    auto guard = state_->lock();
    auto locked = guard->authority->lock();
    // The old revision text lets the test see that mode and revision are replaced together.
    locked->session_bindings["s-1"] = {"proj-1", "ask_every_time", "old"};
    locked->session_bindings["s-2"] = {"proj-2", "ask_every_time", "old"};
  }

  // The change revokes the grant of another project and hands the new mode
  // to the project's sessions only.
  auto changed = project_tool_permission_set(*state_, bound, "full_access");
  ASSERT_TRUE(changed) << changed.error().reason;
  // The revision depends on the time of the change, so it is spliced in from the result and the
  // rest is compared literally.
  EXPECT_EQ(base::json::to_json(*changed),
            R"({"contractVersion":"zorva-local.tool-permission.v1","projectRef":"proj-1","mode":"full_access",)"
            R"("policyRevision":")" +
                changed->policyRevision + R"(","changed":true,"revokedGrantCount":1})");
  EXPECT_EQ(grant_revocation(grant), "project_tool_permission_mode_change");
  {
    auto guard = state_->lock();
    auto locked = guard->authority->lock();
    EXPECT_EQ(locked->session_bindings["s-1"].toolPermissionMode, "full_access");
    EXPECT_EQ(locked->session_bindings["s-1"].policyRevision, changed->policyRevision);
    EXPECT_EQ(locked->session_bindings["s-2"].toolPermissionMode, "ask_every_time");
  }

  // The mode already in force: nothing revoked, the stored revision kept.
  const std::string kept = issue_grant();
  auto unchanged = project_tool_permission_set(*state_, bound, "full_access");
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(unchanged->changed);
  EXPECT_EQ(unchanged->revokedGrantCount, 0u);
  EXPECT_EQ(unchanged->policyRevision, changed->policyRevision);
  EXPECT_FALSE(grant_revocation(kept));
  // Modes match exactly, so other capitals, surrounding blanks and an empty text are refused and
  // not corrected.
  for (const char* bad : {"Full_Access", " full_access", "full_access ", "none", ""}) {
    auto invalid = project_tool_permission_set(*state_, bound, bad);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().reason, "project_tool_permission_mode_invalid");
  }

  // A poisoned authority lock: refused before anything is revoked or stored,
  // and the broker state stays usable.
  state_->lock()->authority->lock().poison();
  auto refused = project_tool_permission_set(*state_, bound, "read_only");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "broker_state_poisoned");
  EXPECT_FALSE(grant_revocation(kept));
  // Still the revision of the first change, so nothing was written before the refusal.
  EXPECT_EQ(stored_revision(), 0u);
  // Only the inner authority lock is poisoned. The outer state lock must not be, or the checks
  // here could not read the store.
  EXPECT_FALSE(state_->is_poisoned());
  EXPECT_EQ(resolve()->mode, ProjectToolPermissionMode::full_access);

  // A device erasure since the preflight: refused before anything is
  // revoked, read or stored.
  ++state_->lock()->device_erasures;
  auto erased = project_tool_permission_set(*state_, bound, "read_only");
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().reason, "project_tool_permission_context_unestablished");
  EXPECT_FALSE(grant_revocation(kept));
  EXPECT_EQ(stored_revision(), 0u);
}

}  // namespace
