/*
 * Follows a defect fix from its stored record to the commit that settles it. The rule tests take a
 * valid record and change it, the storage tests write it through an encrypted custodian in a
 * temporary folder, and the worktree tests point it at a real repository and a worktree made by
 * the catalog. That worktree then goes through status, keeping, screening, removal, applied
 * commits and diffs, with git itself asked for the outcome. The last tests run status, screening
 * and removal on repositories set up to launch programs and expect that none started.
 */
#include "broker/defects/defect_resolution.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "base/encoding.hpp"
#include "fixtures/hostile_repo.hpp"
#include "storage/memory_root_secret.hpp"
#include "support/repo_builder.hpp"
#include "temp_folder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dr = broker::defect_resolution;
namespace wc = broker::worktree_catalog;
using broker::custodian::CustodyError;
using broker::custodian::EncryptedStateCustodian;
using broker::custodian::EncryptedStoreRecord;
using dr::FixRemoval;
using dr::LeftOut;

// Shared by record_for and the pinned identifier in the first test; another value here changes the
// identifier expected there.
const std::string kDefectResolutionGroup = "grp_" + std::string(32, '0');

// Gives a record that passes validate(), from which the tests change one thing at a time. Another
// account or device also gives another resolution_id and branch, so two such records are both
// valid but have different identities.
dr::DefectResolutionRecordV1 record_for(std::string account = "acct", std::string device = "dev") {
  dr::DefectResolutionRecordV1 r;
  r.contract_version = std::string(dr::kContract);
  r.account_ref = std::move(account);
  r.device_ref = std::move(device);
  r.repository_handle_id = "repo";
  r.project_ref = "proj";
  r.group_id = kDefectResolutionGroup;
  // Derived from the fields set above. validate() refuses a record whose device was changed
  // afterwards without a new identifier.
  r.resolution_id = dr::resolution_id_for(r.account_ref, r.device_ref, "repo", "proj", kDefectResolutionGroup);
  r.repository_full_name = "owner/name";
  r.defect_ids = {"d-1", "d_2"};
  r.worktree_path = "/w/fix";
  // Takes 12 characters after the 5 of "dres_": with the default arguments the branch is
  // "tamsel/fix-44681b957443".
  r.branch = "tamsel/fix-" + r.resolution_id.substr(5, 12);
  r.base_commit = std::string(40, 'a');
  r.catalog_workspace_id = "ws-1";
  r.repository_root = "/w/repo";
  r.created_at = "2026-01-01T00:00:00.000Z";
  r.updated_at = "2026-01-01T00:00:00.000Z";
  return r;
}

TEST(DefectResolutionRules, IdentifiersNamesAndPaths) {
  // Pins the derivation. Stored records are looked up by a key made from this identifier, so a
  // changed derivation would leave existing ones unfound.
  EXPECT_EQ(dr::resolution_id_for("acct", "dev", "repo", "proj", kDefectResolutionGroup),
            "dres_44681b9574431c746a668fd56499d798");
  // Every part carries its own length.
  EXPECT_NE(dr::resolution_id_for("a", "ab", "c", "p", kDefectResolutionGroup),
            dr::resolution_id_for("a", "a", "bc", "p", kDefectResolutionGroup));

  // The prefix must match in case and be followed by exactly 32 lowercase hex digits. The last
  // entry has the right length but ends in "g".
  const struct {
    std::string text;
    bool ok;
  } ids[] = {{"dres_" + std::string(32, 'f'), true},  {"dres_" + std::string(32, 'F'), false},
             {"dres_" + std::string(31, 'a'), false}, {"dres_" + std::string(33, 'a'), false},
             {"DRES_" + std::string(32, 'a'), false}, {"dres_" + std::string(31, 'a') + "g", false}};
  for (const auto& c : ids) EXPECT_EQ(dr::prefixed_hex(c.text, "dres_"), c.ok) << c.text;

  // The owner may have 39 characters and the name 100, and one more is refused in either. An
  // underscore is accepted in the name but not in the owner. "." and ".." are refused as whole
  // names, while "..b" is an ordinary one.
  const struct {
    std::string name;
    bool ok;
  } names[] = {{"a/b", true},
               {"A-1/x.y_z", true},
               {"a/..b", true},
               {std::string(39, 'o') + "/" + std::string(100, 'n'), true},
               {"/b", false},
               {"a/", false},
               {"a/b/c", false},
               {"a/.", false},
               {"a/..", false},
               {"a_b/c", false},
               {"ab", false},
               {std::string(40, 'o') + "/n", false},
               {"o/" + std::string(101, 'n'), false}};
  for (const auto& c : names) EXPECT_EQ(dr::valid_repository_full_name(c.name), c.ok) << c.name;

  // The limit is 4096 bytes. ".git" is refused as a folder, but ".gitignore" merely begins with
  // the same letters and passes. The text with a NUL is built with its length; without it the
  // string would end at "a" and be accepted.
  const struct {
    std::string path;
    bool ok;
  } files[] = {{"src/a.ts", true}, {"a/.gitignore", true},         {"a", true},     {std::string(4096, 'a'), true},
               {"src/", false},    {"/src/a.ts", false},           {"a//b", false}, {"a/./b", false},
               {"../a", false},    {".git/config", false},         {"a\\b", false}, {std::string("a\0b", 3), false},
               {"", false},        {std::string(4097, 'a'), false}};
  // Prints the length and not the path, which may be thousands of characters long or contain a
  // NUL.
  for (const auto& c : files) EXPECT_EQ(dr::valid_group_file(c.path), c.ok) << c.path.size();
}

TEST(DefectResolutionRules, ValidationRefusesEveryBrokenRule) {
  // Shows that the unchanged record is valid, so that a refusal below can be put down to its edit.
  EXPECT_TRUE(record_for().validate());
  using Edit = void (*)(dr::DefectResolutionRecordV1&);
  // The lambdas capture nothing, so they convert to the plain function pointer Edit. "moved to
  // another device" changes a field that goes into the identifier but leaves the identifier alone,
  // so the two no longer agree.
  const struct {
    const char* what;
    Edit edit;
  } broken[] = {
      {"no defects", [](auto& r) { r.defect_ids.clear(); }},
      {"201 defects",
       [](auto& r) {
         r.defect_ids.clear();
         for (int i = 0; i < 201; ++i) r.defect_ids.push_back("d" + std::to_string(i));
       }},
      {"65-character defect", [](auto& r) { r.defect_ids = {std::string(65, 'd')}; }},
      {"dot in a defect", [](auto& r) { r.defect_ids = {"a.b"}; }},
      {"slash in a defect", [](auto& r) { r.defect_ids = {"a/b"}; }},
      {"a defect twice",
       [](auto& r) {
         r.defect_ids = {"x", "x"};
       }},
      {"contract", [](auto& r) { r.contract_version = "zorva-local.defect-resolution.v2"; }},
      {"moved to another device", [](auto& r) { r.device_ref = "dev-2"; }},
      {"group form", [](auto& r) { r.group_id = "grp_" + std::string(32, 'A'); }},
      {"full name", [](auto& r) { r.repository_full_name = "a/b/c"; }},
      {"review form", [](auto& r) { r.review_id = "job_123"; }},
      {"relative worktree", [](auto& r) { r.worktree_path = "w/fix"; }},
      {"relative root", [](auto& r) { r.repository_root = "repo"; }},
      {"branch", [](auto& r) { r.branch = "-x"; }},
      {"base commit", [](auto& r) { r.base_commit = std::string(39, 'a'); }},
  };
  for (const auto& c : broken) {
    // Starts from a new record in each round, so that edits don't add up.
    auto r = record_for();
    c.edit(r);
    const auto valid = r.validate();
    // Stops the test if the record passes, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(valid) << c.what;
    EXPECT_EQ(valid.error(), CustodyError::InvalidRecord) << c.what;
  }
  auto with_defects = record_for();
  with_defects.defect_ids.clear();
  // 200 defects, d0 to d199, are the most that pass; the table above has 201 refused. d200 is
  // therefore the first name that isn't there.
  for (int i = 0; i < 200; ++i) with_defects.defect_ids.push_back("d" + std::to_string(i));
  with_defects.review_id = "job_" + std::string(32, '1');
  EXPECT_TRUE(with_defects.validate());
  EXPECT_TRUE(with_defects.names("d199"));
  EXPECT_FALSE(with_defects.names("d200"));
}

// Gives each test an empty encrypted store. dir_ must stay above c_, since members are initialised
// in the order of their declaration and c_ takes its path from dir_.
class DefectResolutionStore : public ::testing::Test {
 protected:
  zorva_test::TempDir dir_;
  EncryptedStateCustodian c_{"owner-1", dir_.path() / "state",
                             std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>()};

  // Stored bytes as a damaged or foreign writer would leave them.
  void plant(const std::string& id, std::string_view payload) {
    ASSERT_TRUE(c_.put(EncryptedStoreRecord::for_payload("workspace", dr::record_key(id), payload, ++revision_)));
  }
  std::uint64_t revision_ = 0;
};

TEST_F(DefectResolutionStore, WritesReadsAndRevisions) {
  auto r = record_for();
  // An absent record is a success with an empty optional, so callers must test the result and then
  // the optional. A malformed identifier is an error and not an absence.
  auto absent = dr::load_record(c_, r.resolution_id);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  const auto malformed = dr::load_record(c_, "dres_" + std::string(32, 'A'));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), CustodyError::InvalidRecord);

  // Absent review: null; empty collections: left out.
  const std::string text = dr::to_json(r);
  // The text spans two neighbouring keys, so their order in the JSON is checked as well.
  EXPECT_NE(text.find(R"("reviewId":null,"defectIds":["d-1","d_2"])"), std::string::npos) << text;
  EXPECT_EQ(text.find("redTests"), std::string::npos);
  EXPECT_EQ(text.find("leftOut"), std::string::npos);
  EXPECT_EQ(text.find("correctedTestsApproved"), std::string::npos);
  ASSERT_TRUE(dr::store_record(c_, r));
  auto stored = c_.get("workspace", dr::record_key(r.resolution_id));
  ASSERT_TRUE(stored);
  // The first write has revision 0; the second write below brings it to 1.
  EXPECT_EQ(stored->revision, 0u);
  EXPECT_EQ(stored->updated_at, r.updated_at);
  // Pins the length of the key, since a changed key form would leave stored records unfound.
  EXPECT_EQ(dr::record_key(r.resolution_id).size(), 58u);
  auto loaded = dr::load_record(c_, r.resolution_id);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, r);

  // Fills the collections that were empty before, so that the second round trip covers the keys
  // left out of the first.
  r.red_tests = {{"d_2", "sha256:2"}, {"d-1", "sha256:1"}};
  r.corrected_tests_approved = {"d_2"};
  r.left_out = {LeftOut::ignored_on_disk, LeftOut::link_out};
  r.review_id = "job_" + std::string(32, 'b');
  // The names come out in a fixed order: ignored_on_disk was given first, yet link_out is written
  // first.
  EXPECT_NE(dr::to_json(r).find(R"("leftOut":["link_out","ignored_on_disk"])"), std::string::npos);
  ASSERT_TRUE(dr::store_record(c_, r));
  EXPECT_EQ(c_.get("workspace", dr::record_key(r.resolution_id))->revision, 1u);
  loaded = dr::load_record(c_, r.resolution_id);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, r);

  // Another account's record reads as absent to this one.
  EXPECT_TRUE(dr::owned_record(c_, r.resolution_id, "acct", "dev"));
  EXPECT_EQ(dr::owned_record(c_, r.resolution_id, "acct", "dev-2").error(), dr::kNotFound);
  // An unknown identifier gives the same answer as a record of another device, so a caller can't
  // learn from it that such a record exists.
  EXPECT_EQ(dr::owned_record(c_, "dres_" + std::string(32, '9'), "acct", "dev").error(), dr::kNotFound);

  auto invalid = r;
  invalid.defect_ids.clear();
  EXPECT_EQ(dr::store_record(c_, invalid).error(), CustodyError::InvalidRecord);
  // Still 1: the refused record was turned down before it replaced the stored one.
  EXPECT_EQ(c_.get("workspace", dr::record_key(r.resolution_id))->revision, 1u);

  ASSERT_TRUE(dr::delete_record(c_, r.resolution_id));
  EXPECT_FALSE(dr::load_record(c_, r.resolution_id)->has_value());
  // Deleting an absent record succeeds, so a removal that is repeated doesn't fail here. A
  // malformed identifier is still refused.
  EXPECT_TRUE(dr::delete_record(c_, r.resolution_id));
  EXPECT_EQ(dr::delete_record(c_, "dres_x").error(), CustodyError::InvalidRecord);
}

TEST_F(DefectResolutionStore, DamagedRecordsAreCorrupt) {
  const auto r = record_for();
  std::string extra = dr::to_json(r);
  // Inserts before the closing brace, so the text remains valid JSON and the unknown key is the
  // only thing wrong with it.
  extra.insert(extra.size() - 1, R"(,"other":1)");
  plant(r.resolution_id, extra);
  EXPECT_EQ(dr::load_record(c_, r.resolution_id).error(), CustodyError::RecordCorrupt);
  // Damage is reported as unavailable and not as not found, so a caller doesn't take a damaged
  // record for an absent one.
  EXPECT_EQ(dr::owned_record(c_, r.resolution_id, "acct", "dev").error(), dr::kUnavailable);

  // A valid record of another identity, read under this identifier.
  const auto other = record_for("acct-2");
  plant(r.resolution_id, dr::to_json(other));
  // The payload is valid in itself, but its identifier isn't the one that was asked for.
  EXPECT_EQ(dr::load_record(c_, r.resolution_id).error(), CustodyError::RecordCorrupt);

  std::string left_out = dr::to_json(r);
  // The record has nothing left out, so its JSON has no "leftOut" key yet and the insertion
  // doesn't make a duplicate.
  left_out.insert(left_out.size() - 1, R"(,"leftOut":["elsewhere"])");
  plant(r.resolution_id, left_out);
  EXPECT_EQ(dr::load_record(c_, r.resolution_id).error(), CustodyError::RecordCorrupt);

  auto broken = r;
  broken.branch = "-x";
  plant(r.resolution_id, dr::to_json(broken));
  // This text has the right shape and breaks a rule on a value, so it is InvalidRecord and not
  // RecordCorrupt.
  EXPECT_EQ(dr::load_record(c_, r.resolution_id).error(), CustodyError::InvalidRecord);
}

// ---------------------------------------------------------------------------
// Fix worktrees made by the worktree catalog in a real repository.

wc::Result<wc::PlanWorktreePhysical> defect_resolution_run_create(const wc::WorktreeCatalog& catalog,
                                                                  wc::PlanWorktreeCreateSpec spec) {
  // Runs the asynchronous create to its end on an io_context of its own, so that the fixture can
  // call it like an ordinary function.
  boost::asio::io_context ctx;
  std::optional<wc::Result<wc::PlanWorktreePhysical>> out;
  // The coroutine reaches its captures through this lambda object, so the lambda must outlive the
  // run. Calling an unnamed lambda directly would leave the captures dangling once the statement
  // ended.
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto op = catalog.create(std::move(spec));
    out = co_await std::move(op);
  };
  boost::asio::co_spawn(ctx, task(), boost::asio::detached);
  // Returns when no work is left, which means that the coroutine has finished and out has its
  // value.
  ctx.run();
  return std::move(*out);
}

using zorva_test::write_whole_file;

// Builds a checkout on main with one commit and a linked worktree on the record's branch, starting
// at that commit. The tests then change either side and ask the functions about the same record.
class FixWorktree : public ::testing::Test {
 protected:
  FixWorktree() : repo(dir_.path() / "repo"), catalog(dir_.path() / "state") {
    repo.git({"config", "user.name", "Test"});
    repo.git({"config", "user.email", "test@example.invalid"});
    repo.commit("a.txt", "one\n", "base");
    record = record_for();
    record.repository_root = repo.dir().string();
    // Read after the first commit and before the worktree is made, so the branch starts at the
    // commit that the record calls its base.
    record.base_commit = repo.head();
    wc::PlanWorktreeCreateSpec spec{
        repo.dir().string(), "repository",      "main", "Fix 00000000", "fix-" + record.resolution_id.substr(5),
        record.branch,       record.base_commit};
    // gtest's ASSERT macros return from the function and can't be used in a constructor. A failure
    // is therefore only noted here, and the if keeps a missing result from being read.
    auto made = defect_resolution_run_create(catalog, spec);
    EXPECT_TRUE(made) << made.error().reason();
    if (made) {
      record.worktree_path = made->worktree_path;
      record.catalog_workspace_id = made->catalog_workspace_id;
    }
  }
  fs::path worktree() const { return record.worktree_path; }
  // On a failure this notes the error and returns an empty fix, so the test goes on without
  // reading an empty optional.
  dr::DefectResolutionLocalFixV1 status() const {
    auto fix = dr::local_fix(record);
    EXPECT_TRUE(fix && fix->has_value());
    return fix && fix->has_value() ? **fix : dr::DefectResolutionLocalFixV1{};
  }
  std::string git_in_worktree(const std::vector<std::string>& args) const {
    return larkel_test::RepoBuilder::existing(worktree()).git(args);
  }

  // The order matters: repo and catalog are built in paths under dir_, and the reverse order of
  // destruction removes the folder last.
  zorva_test::TempDir dir_;
  larkel_test::RepoBuilder repo;
  wc::WorktreeCatalog catalog;
  dr::DefectResolutionRecordV1 record;
};

TEST_F(FixWorktree, WhereTheFixStands) {
  ASSERT_TRUE(dr::verified_worktree(record));
  // Just prepared: nothing kept, the base is in the checkout.
  auto fresh = status();
  // A branch with no commit of its own counts as brought in, since the checkout lacks nothing from
  // it.
  EXPECT_EQ(fresh.ahead, 0u);
  EXPECT_FALSE(fresh.uncommitted);
  EXPECT_TRUE(fresh.brought_in);
  EXPECT_TRUE(fresh.left_out.empty());

  // Only an untracked link leading out: nothing unkept, but it is left out.
  fs::create_symlink("/etc/hostname", worktree() / "link_out");
  auto linked = status();
  // The link alone counts neither as unkept work nor against being brought in; it shows up only in
  // left_out.
  EXPECT_FALSE(linked.uncommitted);
  EXPECT_EQ(linked.left_out, std::set<LeftOut>{LeftOut::link_out});
  EXPECT_TRUE(linked.brought_in);

  // An ordinary untracked file is unkept work.
  write_whole_file(worktree() / "notes.txt", "x\n");
  auto untracked = status();
  EXPECT_TRUE(untracked.uncommitted);
  // Unkept work alone makes this false, although the branch still has no commit of its own.
  EXPECT_FALSE(untracked.brought_in);
  // Both go before the next part, where an untracked file would keep brought_in false whatever was
  // picked.
  fs::remove(worktree() / "notes.txt");
  fs::remove(worktree() / "link_out");

  // A kept fix picked into the checkout: still counted ahead, but brought in.
  write_whole_file(worktree() / "a.txt", "fixed\n");
  git_in_worktree({"commit", "-q", "-am", "fix"});
  // git ends its output with a newline; the first 40 characters are the hash alone.
  const std::string fix_commit = git_in_worktree({"rev-parse", "HEAD"}).substr(0, 40);
  auto kept = status();
  EXPECT_EQ(kept.ahead, 1u);
  EXPECT_FALSE(kept.brought_in);
  // Gives the checkout another head first, so the picked commit has a different parent and a
  // different hash. The fix can then be recognised only by its change.
  repo.commit("b.txt", "other\n", "checkout moves on");
  repo.git({"cherry-pick", fix_commit});
  auto picked = status();
  // The original commit still can't be reached from the checkout, so it is counted ahead although
  // its change is there.
  EXPECT_EQ(picked.ahead, 1u);
  EXPECT_TRUE(picked.brought_in);
  auto listed = dr::left_out(record);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // Another branch in the worktree: the fix is no longer reported.
  git_in_worktree({"checkout", "-q", "-b", "elsewhere"});
  EXPECT_FALSE(dr::verified_worktree(record));
  // The folder still exists, but it is no longer on the record's branch. That is a success without
  // a value, not an error.
  auto gone = dr::local_fix(record);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(FixWorktree, RemovalKeepsUnkeptWorkUnlessDiscarded) {
  write_whole_file(worktree() / "notes.txt", "x\n");
  auto refused = dr::remove_fix(catalog, record, false);
  ASSERT_TRUE(refused) << refused.error().reason();
  // A refusal is a value of the result, not its error, so callers have to look at the value even
  // after a success.
  EXPECT_EQ(*refused, FixRemoval::UnkeptChanges);
  EXPECT_TRUE(fs::exists(worktree() / "notes.txt"));

  auto removed = dr::remove_fix(catalog, record, true);
  ASSERT_TRUE(removed) << removed.error().reason();
  EXPECT_EQ(*removed, FixRemoval::Removed);
  EXPECT_FALSE(fs::exists(worktree()));
  // show-ref exits with 0 when the branch exists, so any other status means that it went together
  // with the folder.
  EXPECT_NE(repo.git_status({"show-ref", "--verify", "--quiet", "refs/heads/" + record.branch}), 0);
  // Again: no folder, no branch, no row.
  EXPECT_EQ(*dr::remove_fix(catalog, record, false), FixRemoval::Removed);
}

TEST_F(FixWorktree, RemovalRefusesAMovedWorktreeAndAFixNotBroughtIn) {
  write_whole_file(worktree() / "a.txt", "fixed\n");
  git_in_worktree({"commit", "-q", "-am", "fix"});
  // Everything is committed here, so it isn't unkept work that stops the removal: the commit is
  // missing from the checkout.
  EXPECT_EQ(*dr::remove_fix(catalog, record, false), FixRemoval::NotBroughtIn);
  EXPECT_TRUE(fs::exists(worktree()));

  git_in_worktree({"checkout", "-q", "-b", "elsewhere"});
  // Discarding gives up the work of this fix only. A folder that is now on another branch stays in
  // both cases.
  for (const bool discard : {false, true}) {
    auto moved = dr::remove_fix(catalog, record, discard);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, FixRemoval::WorktreeMoved) << discard;
  }
  EXPECT_TRUE(fs::exists(worktree()));
  // The recorded branch must survive the refusals as well, since it still holds the fix commit.
  EXPECT_EQ(repo.git_status({"show-ref", "--verify", "--quiet", "refs/heads/" + record.branch}), 0);

  // Merged into the checkout: removed with git's own check of the branch.
  git_in_worktree({"checkout", "-q", record.branch});
  // The checkout's head hasn't moved since the base, so this merge is a fast-forward and both
  // branches end on the same commit.
  repo.git({"merge", "-q", "--no-edit", record.branch});
  EXPECT_EQ(*dr::remove_fix(catalog, record, false), FixRemoval::Removed);
  EXPECT_NE(repo.git_status({"show-ref", "--verify", "--quiet", "refs/heads/" + record.branch}), 0);
}

TEST_F(FixWorktree, KeepCommitsEverythingButLinksLeadingOut) {
  // The calls differ only in the message; worktree, checkout and branch are the same ones
  // throughout.
  const auto keep = [&](const std::string& message) {
    return dr::keep_change(worktree(), repo.dir(), record.branch, message);
  };
  // Lists one line for each recorded move of the branch, so a comparison also shows a move that
  // ended on the same commit.
  const auto reflog = [&] { return repo.git({"reflog", "show", "--format=%gs", "refs/heads/" + record.branch}); };
  const std::string before = reflog();
  // Blank text, 501 characters, a tab, an inner newline and the DEL character are each refused as
  // invalid.
  for (const std::string& bad :
       {std::string("   "), std::string(501, 'm'), std::string("a\tb"), std::string("a\nb"), std::string("a\x7f")}) {
    auto refused = keep(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), wc::WorktreeCatalogError::Kind::invalid) << bad;
  }
  // Nothing differs from the branch head: no commit, the reflog unchanged.
  auto nothing = keep("nothing");
  ASSERT_TRUE(nothing) << nothing.error().reason();
  // A success holding false means that there was nothing to commit. It must be told apart from a
  // failure, which holds no value.
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(reflog(), before);

  const std::string head = record.base_commit;
  write_whole_file(worktree() / "a.txt", "fixed\n");
  write_whole_file(worktree() / "new" / "b.txt", "new\n");
  fs::create_symlink("/etc/hostname", worktree() / "link_out");
  std::string message;
  // 250 characters of 2 bytes make 500 bytes, which is still accepted.
  for (int i = 0; i < 250; ++i) message += "\xc3\xa9";  // 500 bytes of "é"
  // The spaces in front and the newline at the end are dropped: the commit checked below has the
  // message alone.
  auto kept = keep("  " + message + "\n");
  ASSERT_TRUE(kept) << kept.error().reason();
  EXPECT_TRUE(*kept);
  const std::string tip = repo.git({"rev-parse", "refs/heads/" + record.branch}).substr(0, 40);
  // The parent is the old base, so the keep added exactly one commit.
  EXPECT_EQ(repo.git({"rev-parse", tip + "^"}).substr(0, 40), head);
  // The stored message ends with a newline and git log adds another, hence two.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B", tip}), message + "\n\n");
  // new/b.txt was untracked and is committed all the same; link_out is not.
  EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", tip}), "a.txt\nnew/b.txt\n");
  EXPECT_EQ(reflog().substr(0, reflog().find('\n')), "commit: " + message);
  // The worktree's index follows the commit; only the link is left.
  EXPECT_EQ(git_in_worktree({"status", "--porcelain"}), "?? link_out\n");
  EXPECT_TRUE(fs::exists(repo.dir() / "a.txt"));
  // The branch moved without touching the checkout's files or its index.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");

  // Two keeps at once: the branch moves once; the other keep finds nothing
  // left or fails on the moved branch, never overwriting the first.
  write_whole_file(worktree() / "a.txt", "fixed again\n");
  // Empty until the other thread has stored its result, so it may be read only after the join.
  std::optional<wc::Result<bool>> first;
  std::thread other([&] { first = keep("one"); });
  auto second = keep("two");
  other.join();
  ASSERT_TRUE(first.has_value());
  // A keep counts if it succeeded and also made a commit. Two commits, or none, would both fail
  // the check.
  const int made = (*first && **first ? 1 : 0) + (second && *second ? 1 : 0);
  EXPECT_EQ(made, 1);
  for (const auto* r : {&*first, &second}) {
    if (!*r) {
      // The keep that loses may report git_failed and no other kind. If it finds nothing left it
      // returns false and has no error to check.
      EXPECT_EQ(r->error().kind(), wc::WorktreeCatalogError::Kind::git_failed);
    }
  }
  // The commit before the new head is the earlier tip, so one commit was added on top and none was
  // replaced.
  EXPECT_EQ(repo.git({"rev-parse", "refs/heads/" + record.branch + "~1"}).substr(0, 40), tip);

  // Another branch in the worktree: refused.
  git_in_worktree({"checkout", "-q", "-b", "elsewhere"});
  write_whole_file(worktree() / "c.txt", "c\n");
  auto moved = keep("moved");
  ASSERT_FALSE(moved);
  // Being on the wrong branch has a kind of its own, apart from the invalid message and the failed
  // git command above.
  EXPECT_EQ(moved.error().kind(), wc::WorktreeCatalogError::Kind::catalog_mismatch);
}

TEST_F(FixWorktree, ScreeningRewritesIgnoredPathsOutKeepingEveryIdentityDateAndMessage) {
  // The checkout ignores secret.env and has one on disk.
  write_whole_file(repo.dir() / ".git" / "info" / "exclude", "secret.env\n");
  // The checkout's own file is what is at stake: bringing in a branch that tracks secret.env would
  // meet the user's copy.
  write_whole_file(repo.dir() / "secret.env", "the user's own\n");
  write_whole_file(worktree() / "a.txt", "fixed\n");
  write_whole_file(worktree() / "secret.env", "agent's\n");
  // The exclude rules are shared with the worktree: the agent forces it in.
  git_in_worktree({"add", "-A", "-f"});
  // Author and date differ from the committer's, so a rewrite that filled in its own values would
  // show up in the history.
  git_in_worktree({"commit", "-q", "--author", "Ann Author <ann@example.invalid>", "--date",
                   "2001-02-03T04:05:06+01:00", "-m", "first fix\n\nwith a body\n"});
  // The second commit changes the file again, so both commits have to be rewritten and not just
  // the one that added it.
  write_whole_file(worktree() / "secret.env", "changed again\n");
  write_whole_file(worktree() / "b.txt", "b\n");
  git_in_worktree({"add", "-A", "-f"});
  git_in_worktree({"commit", "-q", "-m", "second fix"});
  const std::string ref = "refs/heads/" + record.branch;
  const std::string old_head = repo.git({"rev-parse", ref}).substr(0, 40);
  // Lists names, addresses, raw dates and messages of author and committer for the commits after
  // the base. It leaves out the hashes, which must change.
  const auto history = [&](const std::string& head) {
    return repo.git({"log", "--format=%an|%ae|%ad|%cn|%ce|%cd|%B", "--date=raw", record.base_commit + ".." + head});
  };
  const auto reflog = [&] { return repo.git({"reflog", "show", "--format=%gs", ref}); };
  const std::string reflog_before = reflog();

  auto screened = dr::screen_fix_for_checkout(record);
  ASSERT_TRUE(screened) << screened.error().reason();
  EXPECT_EQ(*screened, std::set<LeftOut>{LeftOut::ignored_on_disk});
  const std::string new_head = repo.git({"rev-parse", ref}).substr(0, 40);
  EXPECT_NE(new_head, old_head);
  // The old commits can still be read by hash after the branch has moved, so the two histories can
  // be compared directly.
  EXPECT_EQ(history(new_head), history(old_head));
  // Neither commit was dropped or merged into the other.
  EXPECT_EQ(repo.git({"rev-list", "--count", record.base_commit + ".." + new_head}), "2\n");
  // Looks at both commits, since a file removed from the last one alone could still be reached
  // through the first.
  for (const auto& commit : {new_head + "~1", new_head}) {
    EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", commit, "--", "secret.env"}), "") << commit;
  }
  EXPECT_EQ(repo.git({"show", new_head + ":b.txt"}), "b\n");
  EXPECT_EQ(repo.git({"show", new_head + "~1:a.txt"}), "fixed\n");
  // One move, by the screening.
  EXPECT_EQ(reflog(), "Tamsel: leave out what must not reach the checkout\n" + reflog_before);
  // The worktree's index follows the branch; its files stay as they were.
  EXPECT_EQ(git_in_worktree({"ls-files", "--", "secret.env"}), "");
  EXPECT_TRUE(fs::exists(worktree() / "secret.env"));
  // Nothing is staged against the new head. An index left behind would show secret.env here as an
  // addition.
  EXPECT_EQ(git_in_worktree({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "one\n") << "the checkout itself is untouched";

  // Screened once, nothing more to leave out: the branch stays.
  auto again = dr::screen_fix_for_checkout(record);
  ASSERT_TRUE(again);
  // The set tells what this call left out, so it is empty although secret.env was left out before.
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(repo.git({"rev-parse", ref}).substr(0, 40), new_head);
}

TEST_F(FixWorktree, ScreeningStillSucceedsWhenTheWorktreeIndexCannotFollow) {
  write_whole_file(repo.dir() / ".git" / "info" / "exclude", "secret.env\n");
  write_whole_file(repo.dir() / "secret.env", "the user's own\n");
  write_whole_file(worktree() / "secret.env", "agent's\n");
  git_in_worktree({"add", "-f", "secret.env"});
  git_in_worktree({"commit", "-q", "-m", "fix"});
  const std::string ref = "refs/heads/" + record.branch;
  const std::string old_head = repo.git({"rev-parse", ref});
  // The worktree's index is no file git could copy.
  std::string entry_folder = git_in_worktree({"rev-parse", "--absolute-git-dir"});
  // Drops the newline that git prints, which would otherwise become part of the path.
  entry_folder.pop_back();
  // A linked worktree has an index in its own git folder, so breaking this one leaves the
  // checkout's index usable.
  const fs::path entry = fs::path(entry_folder) / "index";
  fs::remove(entry);
  // A folder in the place of the index can't be read or replaced as a file.
  fs::create_directory(entry);
  ::testing::internal::CaptureStderr();
  auto screened = dr::screen_fix_for_checkout(record);
  // Ends the capture that was started just before the call, so err has what the screening wrote.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(screened) << screened.error().reason();
  EXPECT_EQ(*screened, std::set<LeftOut>{LeftOut::ignored_on_disk});
  // The branch was rewritten all the same: what must not reach the checkout is gone from it even
  // though the index stayed behind.
  EXPECT_NE(repo.git({"rev-parse", ref}), old_head);
  // The result doesn't mention the index, so this line on stderr is how the failure becomes known.
  EXPECT_NE(err.find("zorva_screen_branch worktree_index_not_replaced\n"), std::string::npos) << err;
}

TEST_F(FixWorktree, ScreeningLeavesAnOrdinaryBranchAndRefusesAnUnrelatedHistory) {
  write_whole_file(worktree() / "a.txt", "fixed\n");
  git_in_worktree({"commit", "-q", "-am", "fix"});
  const std::string ref = "refs/heads/" + record.branch;
  const std::string head = repo.git({"rev-parse", ref});
  auto plain = dr::screen_fix_for_checkout(record);
  ASSERT_TRUE(plain) << plain.error().reason();
  // With nothing to leave out the commits aren't rewritten, and the branch keeps its hash.
  EXPECT_TRUE(plain->empty());
  EXPECT_EQ(repo.git({"rev-parse", ref}), head);

  // Starts a history without a parent. Clearing the index then keeps a.txt out of its first
  // commit.
  git_in_worktree({"checkout", "-q", "--orphan", "stray"});
  git_in_worktree({"rm", "-rq", "--cached", "."});
  write_whole_file(worktree() / "stray.txt", "s\n");
  git_in_worktree({"add", "stray.txt"});
  git_in_worktree({"commit", "-q", "-m", "unrelated root"});
  // Forced, because a.txt is still in the folder but no longer tracked, and an ordinary checkout
  // would refuse to overwrite it.
  git_in_worktree({"checkout", "-q", "-f", record.branch});
  // The branch now has a second root that doesn't descend from the base, so the history after the
  // base no longer hangs together.
  git_in_worktree({"merge", "-q", "--no-edit", "--allow-unrelated-histories", "stray"});
  const std::string merged = repo.git({"rev-parse", ref});
  auto refused = dr::screen_fix_for_checkout(record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), wc::WorktreeCatalogError::Kind::git_untrusted);
  // The refusal comes before any move of the branch.
  EXPECT_EQ(repo.git({"rev-parse", ref}), merged);
}

TEST_F(FixWorktree, AnAppliedCommitIsVerifiedOnTheCheckoutsBranch) {
  // Left uncommitted in the worktree. It alone makes src/fix.rs the file of this fix, which
  // decides the commits below that count as beside it.
  write_whole_file(worktree() / "src" / "fix.rs", "fixed\n");
  const std::string good = repo.commit("src/fix.rs", "fixed\n", "apply the fix");
  // Another file in the same folder src is enough to count as beside the fix; the docs commit
  // below touches neither the file nor its folder.
  const std::string beside = repo.commit("src/other.rs", "x\n", "beside the fix");
  const std::string elsewhere = repo.commit("docs/readme.md", "d\n", "docs only");
  repo.git({"commit", "-q", "--allow-empty", "-m", "empty"});
  const std::string empty = repo.head();
  // Leads to a folder outside the checkout. The commit adds it in src, so the link is the reason
  // for the refusal and not the place.
  fs::create_symlink("/etc", repo.dir() / "src" / "out");
  repo.git({"add", "src/out"});
  repo.git({"commit", "-q", "-m", "link out"});
  const std::string link = repo.head();
  // Branches off after the commits on main and is never merged, so its commit exists but can't be
  // reached from main.
  repo.git({"checkout", "-q", "-b", "side"});
  const std::string side = repo.commit("src/side.rs", "s\n", "on a side branch");
  repo.git({"checkout", "-q", "main"});
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.commit("src/topic.rs", "t\n", "topic");
  repo.git({"checkout", "-q", "main"});
  repo.commit("src/main.rs", "m\n", "main moves on");
  // --no-ff asks for a merge commit in any case, so repo.head() below is one with two parents.
  repo.git({"merge", "-q", "--no-ff", "-m", "merge topic", "topic"});
  const std::string merge = repo.head();
  repo.git({"checkout", "-q", "--orphan", "stray"});
  repo.git({"rm", "-rq", "--cached", "."});
  write_whole_file(repo.dir() / "stray.txt", "s\n");
  repo.git({"add", "stray.txt"});
  repo.git({"commit", "-q", "-m", "unrelated root"});
  const std::string root = repo.head();
  repo.git({"checkout", "-q", "-f", "main"});
  // Makes the unrelated root reachable from main. Without this merge it would be refused for not
  // being on main, before its missing parent mattered.
  repo.git({"merge", "-q", "--no-edit", "--allow-unrelated-histories", "stray"});

  // Turns the three outcomes into one text, so that the table can hold "verified" next to the
  // refusal messages. A refusal must also carry the reason defect_applied_refused.
  const auto refusal = [&](const std::string& commit) -> std::string {
    auto verified = dr::verify_applied_commit(record, commit);
    if (const auto* r = std::get_if<dr::DefectRefusal>(&verified)) {
      EXPECT_EQ(r->reason, "defect_applied_refused");
      return r->message;
    }
    if (std::holds_alternative<dr::VerifiedCommit>(verified)) return "verified";
    return "git failed";
  };
  // A hash shortened to 7 characters is resolved, and the message repeats it as it was given.
  const std::string base7 = record.base_commit.substr(0, 7);
  const struct {
    std::string commit;
    std::string message;
  } cases[] = {
      {good, "verified"},
      {beside, "verified"},
      {"deadbee", "There is no commit deadbee in the checkout. Report the hash of the commit you made on main."},
      {side, "Commit " + side + " isn't on main, the checkout's current branch. Report the commit you made on main."},
      {base7,
       "Commit " + base7 + " was on main before the fix was made, so it isn't the fix. Report the commit you made."},
      {merge, "Commit " + merge + " is a merge. Apply the fix as one ordinary commit of your own changes."},
      {root, "Commit " + root + " is a merge. Apply the fix as one ordinary commit of your own changes."},
      {elsewhere, "Commit " + elsewhere +
                      " changes none of the fix's files (src/fix.rs) or anything beside them. Report the commit that "
                      "applies this fix."},
      {empty, "Commit " + empty +
                  " changes none of the fix's files (src/fix.rs) or anything beside them. Report the commit that "
                  "applies this fix."},
      {link, "Commit " + link +
                 " adds src/out, a link to a folder outside the checkout, and Tamsel never applies one. Don't undo the "
                 "commit; report blocked and say so."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.commit), c.message) << c.commit;

  auto verified = dr::verify_applied_commit(record, good.substr(0, 10));
  ASSERT_TRUE(std::holds_alternative<dr::VerifiedCommit>(verified));
  const auto& v = std::get<dr::VerifiedCommit>(verified);
  // Ten characters were given; the result holds the full hash.
  EXPECT_EQ(v.commit, good);
  EXPECT_EQ(v.branch, "main");
  // git may choose another length for its short form, so its text is cut to the length of ours
  // before comparing.
  EXPECT_EQ(v.short_commit, repo.git({"rev-parse", "--short", good}).substr(0, v.short_commit.size()));
  EXPECT_TRUE(good.starts_with(v.short_commit));

  // Without the fix worktree the fix's files are unknown: an empty commit
  // is refused for changing nothing.
  repo.git({"worktree", "remove", "--force", worktree().string()});
  EXPECT_EQ(refusal(empty), "Commit " + empty + " changes nothing. Report the commit that applies this fix.");
  // The commit is still in the history of HEAD, but with a detached HEAD there is no current
  // branch for it to be on.
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(refusal(good),
            "The checkout isn't on a branch, so the commit can't be on its current branch. Report blocked and say so.");
}

// Where a settled fix is reported: an applied commit as given, without git;
// for "already_present" the checkout's commit, uncommitted only while the
// checkout itself has changes on the fix's files.
TEST_F(FixWorktree, SettledFixLocation) {
  using dr::AppliedOutcome;
  const std::string sha(40, 'c');
  // No repository exists at this root, so an answer for it shows that git wasn't needed.
  dr::DefectResolutionRecordV1 nowhere = record;
  nowhere.repository_root = (dir_.path() / "missing").string();
  EXPECT_EQ(dr::settled_fix_location(nowhere, AppliedOutcome::applied, sha), (dr::FixLocation{sha, false}));
  EXPECT_EQ(dr::settled_fix_location(record, AppliedOutcome::applied, std::nullopt), std::nullopt);
  EXPECT_EQ(dr::settled_fix_location(record, AppliedOutcome::blocked, std::nullopt), std::nullopt);
  EXPECT_EQ(dr::settled_fix_location(nowhere, AppliedOutcome::already_present, std::nullopt), std::nullopt);
  // A repository without a commit has no head to report, so there is no location either.
  larkel_test::RepoBuilder empty(dir_.path() / "empty");
  nowhere.repository_root = empty.dir().string();
  EXPECT_EQ(dr::settled_fix_location(nowhere, AppliedOutcome::already_present, std::nullopt), std::nullopt);

  // Passes no commit, since for already_present the hash is read from the checkout.
  const auto present = [&] { return dr::settled_fix_location(record, AppliedOutcome::already_present, std::nullopt); };
  const std::string head = repo.head();
  EXPECT_EQ(present(), (dr::FixLocation{head, false}));  // the fix changed nothing yet
  write_whole_file(worktree() / "a.txt", "fixed\n");
  EXPECT_EQ(present(), (dr::FixLocation{head, false}));  // the checkout has no change of its own
  write_whole_file(repo.dir() / "a.txt", "fixed\n");
  // Now a.txt is changed on both sides, and the change in the checkout isn't in the reported
  // commit.
  EXPECT_EQ(present(), (dr::FixLocation{head, true}));
  git_in_worktree({"checkout", "-q", "-b", "elsewhere"});  // no longer the fix worktree
  // The checkout still has its change to a.txt, but without the worktree the fix's files are
  // unknown, so it isn't counted.
  EXPECT_EQ(present(), (dr::FixLocation{head, false}));
}

TEST(DefectResolutionRules, FixLocationRequests) {
  const auto record = record_for();
  const std::string sha(40, 'b');
  // One request for each defect, in the order of the record. "uncommitted" is left out when it is
  // false and isn't sent as false.
  EXPECT_EQ(dr::fix_location_requests(record, {sha, false}),
            (std::vector<nlohmann::json>{{{"commitSha", sha}, {"defectId", "d-1"}, {"result", "green_after_fix"}},
                                         {{"commitSha", sha}, {"defectId", "d_2"}, {"result", "green_after_fix"}}}));
  const auto uncommitted = dr::fix_location_requests(record, {sha, true});
  ASSERT_TRUE(uncommitted);
  // This JSON type keeps its keys sorted, so the dumped text can be compared directly.
  EXPECT_EQ(uncommitted->at(1).dump(),
            R"({"commitSha":")" + sha + R"(","defectId":"d_2","result":"green_after_fix","uncommitted":true})");
  // A commit must be 40 lowercase hex digits here. 64 digits, 39, one capital letter and an empty
  // text give no requests at all.
  for (const std::string& bad :
       {std::string(64, 'b'), std::string(39, 'b'), std::string(39, 'b') + "B", std::string()}) {
    EXPECT_EQ(dr::fix_location_requests(record, {bad, false}), std::nullopt) << bad;
  }
}

TEST(DefectResolutionRules, AppliedReports) {
  // Adds the operation that the rows leave out, so that a row can fail only for its own content.
  const auto report = [](nlohmann::json content) {
    content["operation"] = "report_applied";
    return dr::applied_report(content);
  };
  const std::string sha(40, 'a');
  // "applied" needs a commit of 7 to 40 lowercase hex digits, and the other two outcomes must not
  // have one. The detail must hold more than white space, where a no-break space counts as white
  // space too, and may have a length of 2000. Unknown keys and a detail that isn't a string are
  // refused.
  const struct {
    nlohmann::json content;
    bool passes;
  } cases[] = {
      {{{"outcome", "applied"}, {"detail", "done"}, {"commit", "abcdef0"}}, true},
      {{{"outcome", "applied"}, {"detail", "done"}, {"commit", sha}}, true},
      {{{"outcome", "already_present"}, {"detail", " there "}}, true},
      {{{"outcome", "blocked"}, {"detail", "no"}}, true},
      {{{"outcome", "applied"}, {"detail", "done"}}, false},
      {{{"outcome", "already_present"}, {"detail", "x"}, {"commit", "abcdef0"}}, false},
      {{{"outcome", "blocked"}, {"detail", "x"}, {"commit", "abcdef0"}}, false},
      {{{"outcome", "applied"}, {"detail", "x"}, {"commit", "ABCDEF0"}}, false},
      {{{"outcome", "applied"}, {"detail", "x"}, {"commit", "abcdef"}}, false},
      {{{"outcome", "applied"}, {"detail", "x"}, {"commit", sha + "a"}}, false},
      {{{"outcome", "Applied"}, {"detail", "x"}}, false},
      {{{"outcome", "blocked"}, {"detail", " \t\n\u00a0"}}, false},
      {{{"outcome", "blocked"}, {"detail", std::string(2000, 'd')}}, true},
      {{{"outcome", "blocked"}, {"detail", std::string(2001, 'd')}}, false},
      {{{"outcome", "blocked"},
        {"detail",
         [] {
           std::string s;
           // Each character takes 4 bytes but 2 UTF-16 units, so 1000 of them are 2000 units, just
           // at the limit. Counted in bytes they would be 4000 and refused.
           for (int i = 0; i < 1000; ++i) s += "\xF0\x9F\x98\x80";
           return s;
         }()}},
       true},
      {{{"outcome", "blocked"},
        {"detail",
         [] {
           // The extra "x" makes 2001 units and is refused, although the text has only 1001
           // characters.
           std::string s = "x";
           for (int i = 0; i < 1000; ++i) s += "\xF0\x9F\x98\x80";
           return s;
         }()}},
       false},
      {{{"outcome", "blocked"}, {"detail", "x"}, {"extra", 1}}, false},
      {{{"outcome", "blocked"}, {"detail", 5}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.content).has_value(), c.passes) << c.content.dump();
  const auto kept = report({{"outcome", "already_present"}, {"detail", " there "}});
  // The spaces around the detail stay; blankness is judged without changing the text.
  EXPECT_EQ(kept, (dr::AppliedReport{dr::AppliedOutcome::already_present, " there ", std::nullopt}));
  EXPECT_FALSE(dr::applied_report({{"operation", "report_result"}, {"outcome", "blocked"}, {"detail", "x"}}));
}

TEST_F(FixWorktree, DiffIsBounded) {
  // An unchanged worktree gives an empty diff, not an error.
  auto clean = dr::worktree_diff(worktree(), record.base_commit);
  ASSERT_TRUE(clean) << clean.error().reason();
  EXPECT_TRUE(clean->files.empty());
  EXPECT_EQ(clean->patch, "");
  EXPECT_FALSE(clean->truncated);

  // Tracked changes, a binary file, an untracked file and an untracked link
  // leading out (neither listed nor shown).
  write_whole_file(worktree() / "a.txt", "one\ntwo\n");
  // The length is given because the text starts with a NUL, at which a plain literal would end.
  // The NUL is also what makes git treat the file as binary.
  write_whole_file(worktree() / "bin.dat", std::string("\0\1\2", 3));
  git_in_worktree({"add", "bin.dat"});
  write_whole_file(worktree() / "untracked.txt", "x\ny\nz\n");
  fs::create_symlink("/etc/hostname", worktree() / "link_out");
  auto some = dr::worktree_diff(worktree(), record.base_commit);
  ASSERT_TRUE(some) << some.error().reason();
  // The figures are lines added and removed. A binary file has no lines to count and shows 0 and
  // 0, and the untracked file counts with its 3 lines as added.
  EXPECT_EQ(some->files, (std::vector<dr::DiffFileV1>{{"a.txt", 1, 0}, {"bin.dat", 0, 0}, {"untracked.txt", 3, 0}}));
  EXPECT_NE(some->patch.find("+++ b/untracked.txt"), std::string::npos);
  EXPECT_EQ(some->patch.find("link_out"), std::string::npos);
  EXPECT_FALSE(some->truncated);

  // 450 files: 400 listed. A 300 KB multibyte patch: cut on a boundary.
  for (int i = 0; i < 450; ++i) write_whole_file(worktree() / "many" / ("f" + std::to_string(i)), "x\n");
  std::string line;
  // 49 characters of 3 bytes and a newline make lines of 148 bytes, so the cut is likely to fall
  // inside a character.
  for (int i = 0; i < 49; ++i) line += "\xe2\x82\xac";  // "€", 3 bytes
  std::string big;
  while (big.size() < 300'000) big += line + "\n";
  write_whole_file(worktree() / "big.txt", big);
  git_in_worktree({"add", "-A"});
  git_in_worktree({"commit", "-q", "-m", "many"});
  auto many = dr::worktree_diff(worktree(), record.base_commit);
  ASSERT_TRUE(many) << many.error().reason();
  // The list stops at 400 files, and truncated says that something is missing, whether from the
  // list or from the patch.
  EXPECT_EQ(many->files.size(), 400u);
  EXPECT_TRUE(many->truncated);
  EXPECT_LE(many->patch.size(), 262'144u);
  // The patch is cut back from 262144 to the end of a whole character, which costs 3 bytes at
  // most. The lower limit shows that no more than that was given up.
  EXPECT_GT(many->patch.size(), 262'140u);
  EXPECT_TRUE(base::valid_utf8(many->patch));
}

TEST(CheckoutChanges, TheGroupsFilesAndNewFilesBesideThem) {
  zorva_test::TempDir dir;
  larkel_test::RepoBuilder repo(dir.path() / "repo");
  repo.commit("src/a.rs", "a\n", "a");
  repo.commit("src/d.rs", "d\n", "d");
  const fs::path root = repo.dir();
  // No change is a success without a value. The star in front reads the result, and what is
  // compared is the optional inside it.
  EXPECT_EQ(*dr::checkout_changes(root, {"src/a.rs"}), std::nullopt);

  write_whole_file(root / "src" / "a.rs", "a changed\n");
  write_whole_file(root / "src" / "b.rs", "new b\n");
  write_whole_file(root / "src" / "deep" / "c.rs", "new c\n");
  // Tracked and changed, but not named. Of the files beside the named ones only new ones are taken
  // in, so this one stays out of both the list and the patch.
  write_whole_file(root / "src" / "d.rs", "d changed\n");
  auto found = dr::checkout_changes(root, {"src/a.rs"});
  ASSERT_TRUE(found && found->has_value());
  const auto& c = **found;
  EXPECT_EQ(c.head, repo.head());
  // src/deep/c.rs is new as well but lies one folder deeper, which doesn't count as beside
  // src/a.rs.
  EXPECT_EQ(c.files, (std::vector<std::string>{"src/a.rs", "src/b.rs"}));
  EXPECT_NE(c.patch.find("+a changed"), std::string::npos);
  EXPECT_EQ(c.patch.find("d.rs"), std::string::npos);
  EXPECT_EQ(c.new_files, (std::vector<dr::CheckoutNewFileV1>{{"src/b.rs", "new b\n"}}));
  EXPECT_FALSE(c.truncated);

  // Withheld: too large, binary, a link; 20 contents at most.
  zorva_test::TempDir other;
  larkel_test::RepoBuilder many(other.path() / "repo");
  many.commit("g/keep.txt", "k\n", "k");
  // Makes 19 files, n10 to n28. n30 then brings them to the limit of 20 contents, and n31 goes one
  // over.
  for (int i = 0; i < 19; ++i) write_whole_file(many.dir() / "g" / ("n" + std::to_string(10 + i)), "small\n");
  auto twenty = dr::checkout_changes(many.dir(), {"g/keep.txt"});
  ASSERT_TRUE(twenty && twenty->has_value());
  write_whole_file(many.dir() / "g" / "n30", "small\n");
  twenty = dr::checkout_changes(many.dir(), {"g/keep.txt"});
  EXPECT_EQ((*twenty)->new_files.size(), 20u);
  EXPECT_FALSE((*twenty)->truncated);
  write_whole_file(many.dir() / "g" / "n31", "the 21st\n");
  auto over = dr::checkout_changes(many.dir(), {"g/keep.txt"});
  // The 21st file is still listed by name; only its content is held back. keep.txt is unchanged
  // and isn't counted.
  EXPECT_EQ((*over)->files.size(), 21u);
  EXPECT_EQ((*over)->new_files.size(), 20u);
  EXPECT_EQ((*over)->new_files.back().path, "g/n30");
  EXPECT_TRUE((*over)->truncated);

  zorva_test::TempDir third;
  larkel_test::RepoBuilder odd(third.path() / "repo");
  odd.commit("g/keep.txt", "k\n", "k");
  write_whole_file(odd.dir() / "g" / "big", std::string(40'000, 'b'));
  write_whole_file(odd.dir() / "g" / "bin", std::string("a\0b", 3));
  fs::create_symlink("/etc/hostname", odd.dir() / "g" / "link");
  auto withheld = dr::checkout_changes(odd.dir(), {"g/keep.txt"});
  ASSERT_TRUE(withheld && withheld->has_value());
  // Withheld files keep their entry without content, so the reader learns that they exist.
  // truncated is set for them too.
  EXPECT_EQ((*withheld)->new_files, (std::vector<dr::CheckoutNewFileV1>{
                                        {"g/big", std::nullopt}, {"g/bin", std::nullopt}, {"g/link", std::nullopt}}));
  EXPECT_TRUE((*withheld)->truncated);

  // No files at all, more than 201, a path with "..", one into .git and an absolute one are
  // refused as invalid.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {}, std::vector<std::string>(202, "a"), {"src/../a"}, {".git/config"}, {"/src/a.rs"}}) {
    auto refused = dr::checkout_changes(root, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), wc::WorktreeCatalogError::Kind::invalid);
  }
  // 201 paths are the most that pass, and naming the same file again is allowed.
  EXPECT_TRUE(dr::checkout_changes(root, std::vector<std::string>(201, "src/a.rs")));
}

// Takes a mode and its name. The mode chooses the repository to build, and the name becomes part
// of the test's name.
class HostileFix : public ::testing::TestWithParam<std::pair<zorva_test::Hostile, std::string_view>> {};

TEST_P(HostileFix, StatusAndRemovalRunNothingOfTheRepository) {
  zorva_test::TempDir dir;
  auto repo = zorva_test::make_hostile_repo(dir.path(), GetParam().first);
  // Every mode of reachable_modes() leaves the linked worktree in place.
  ASSERT_FALSE(repo.worktree.empty());
  // Points the valid record at the prepared repository and its worktree, so the calls have a real
  // folder and branch to work on.
  auto r = record_for();
  r.repository_root = repo.checkout.string();
  r.worktree_path = repo.worktree.string();
  r.branch = "feature";
  r.base_commit = repo.base;
  const wc::WorktreeCatalog catalog(dir.path() / "state");
  {
    zorva_test::HostileScopedEnv env;
    // Set before the calls, because the git processes they start inherit the environment.
    for (const auto& [name, value] : repo.environment) env.set(name, value);
    (void)dr::local_fix(r);
    (void)dr::screen_fix_for_checkout(r);
    (void)dr::remove_fix(catalog, r, false);
    (void)dr::remove_fix(catalog, r, true);
  }
  // The results above are ignored on purpose, since a refusal is as good as a success here. What
  // counts is that no program of the repository left a trace.
  EXPECT_EQ(repo.ran(), std::vector<std::string>{});
}

// The ways in that status, show-ref, merge-base, cherry and branch deletion
// could reach (the runner itself is tried against every mode elsewhere).
std::vector<std::pair<zorva_test::Hostile, std::string_view>> reachable_modes() {
  using zorva_test::Hostile;
  const std::set<Hostile> wanted = {
      Hostile::hooks, Hostile::fsmonitor,       Hostile::clean_filter,     Hostile::process_filter,
      Hostile::pager, Hostile::include_in_tree, Hostile::symlinked_config, Hostile::inherited_env};
  std::vector<std::pair<Hostile, std::string_view>> modes;
  // Picks from the full list instead of writing the pairs out, so the names stay those of
  // hostile_modes().
  for (const auto& mode : zorva_test::hostile_modes()) {
    if (wanted.contains(mode.first)) modes.push_back(mode);
  }
  return modes;
}

// gtest needs a different name for each instance, and the mode's own name shows in a failure which
// one it was.
INSTANTIATE_TEST_SUITE_P(Modes, HostileFix, ::testing::ValuesIn(reachable_modes()),
                         [](const auto& mode_info) { return std::string(mode_info.param.second); });

}  // namespace
