#include "broker/git/repository.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "broker/core/repository_access.hpp"
#include "broker/core/runtime_state.hpp"
#include "broker/core/service.hpp"
#include "broker/state/custodian.hpp"
#include "harness/harness_client.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace repository = broker::repository;
using broker::commands::BrokerStateMutex;
using repository::RepositorySetupContext;

using zorva_test::write_whole_file;

// A folder that canonicalisation takes for a checkout: a ".git" folder.
fs::path make_checkout(const fs::path& path) {
  fs::create_directories(path / ".git");
  return path;
}

std::string repository_reason_of(const repository::RepositorySetupError& error) { return std::string(error.code()); }

// The broker state of one run, with its custodian in memory.
class RepositoryHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
    auto built = broker::commands::build_shared_runtime_state(dir_.path() / "state", std::nullopt, [keyring] {
      return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring);
    });
    ASSERT_TRUE(built) << built.error().code();
    state_ = *built;
  }
  void TearDown() override { base::random::set_failure_for_testing(false); }

  void set_context(std::optional<RepositorySetupContext> context) {
    auto guard = state_->lock();
    guard->repository_setup_context = std::move(context);
  }
  broker::custodian::EncryptedStateCustodian& custodian() {
    auto guard = state_->lock();
    return *guard->custodian;
  }
  // Stores a mapping record whose payload is `json`, as written by a pick
  // (or by damage).
  void plant(const std::string& handle, const std::string& json) {
    auto record = broker::custodian::EncryptedStoreRecord::for_payload(repository::kMappingNamespace,
                                                                       repository::mapping_key(handle), json, 0);
    ASSERT_TRUE(custodian().remove(repository::kMappingNamespace, record.key));
    ASSERT_TRUE(custodian().put(record));
  }
  std::string pick(const fs::path& root, const RepositorySetupContext& context) {
    auto handle = repository::mint_repository_handle_id();
    EXPECT_TRUE(handle);
    auto stored = repository::store_repository_selection(
        custodian(),
        {std::string(repository::kMappingContract), *handle, context.account_ref, context.device_ref, root.string()});
    EXPECT_TRUE(stored) << repository_reason_of(stored.error());
    return *handle;
  }
  // "ok:<root>" or the reason.
  std::string resolve(const std::string& handle) {
    auto root = broker::commands::service::repository_root_for_runtime(*state_, handle);
    return root ? "ok:" + root->string() : root.error().reason;
  }

  zorva_test::TempDir dir_;
  std::shared_ptr<BrokerStateMutex> state_;
};

TEST(RepositoryLabels, FromTheLastComponentOfTheCanonicalPath) {
  zorva_test::TempDir dir;
  const std::string visible200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA4";  // "ä": characters, not bytes
    return s;
  }();
  const struct {
    std::string name;
    std::string label;
  } cases[] = {
      {visible200, visible200.substr(0, 96)},
      {umlauts, umlauts.substr(0, 96 * 2)},
      {"   ", "Local repository"},
      {"\x01\x02\x1f", "Local repository"},
      {" \x01 \t", "Local repository"},
      {"\xC2\x85\xE2\x80\xA8", "Local repository"},  // U+0085 dropped, U+2028 white space only
      {"  my repo  ", "  my repo  "},
      {"a\x7f"
       "b\x1b"
       "c",
       "abc"},
  };
  for (const auto& c : cases) {
    const fs::path folder = make_checkout(dir.path() / c.name);
    auto canonical = repository::canonical_repository(folder);
    ASSERT_TRUE(canonical) << c.name;
    EXPECT_EQ(canonical->label, c.label) << c.name;
    EXPECT_EQ(canonical->root, fs::canonical(folder));
  }
  EXPECT_EQ(repository::repository_label("/"), "Local repository");
}

TEST(RepositoryCanonicalisation, TheCheckoutsOwnDotGitDecides) {
  zorva_test::TempDir dir;
  const fs::path checkout = make_checkout(dir.path() / "checkout");
  const fs::path worktree = dir.path() / "worktree";
  write_whole_file(worktree / ".git", "gitdir: " + (checkout / ".git").string() + "\n");
  const fs::path linked_git = dir.path() / "linked-git";
  fs::create_directories(linked_git);
  fs::create_symlink(checkout / ".git", linked_git / ".git");
  const fs::path fifo_git = dir.path() / "fifo-git";
  fs::create_directories(fifo_git);
  ASSERT_EQ(::mkfifo((fifo_git / ".git").c_str(), 0600), 0);
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(checkout, link);
  write_whole_file(dir.path() / "file", "x");

  const struct {
    fs::path path;
    std::string outcome;  // "ok:<root>" or a reason
  } cases[] = {
      {checkout, "ok:" + checkout.string()},
      {worktree, "ok:" + worktree.string()},
      {link, "ok:" + checkout.string()},
      {checkout / "." / ".git" / "..", "ok:" + checkout.string()},
      {linked_git, "repository_selection_not_git"},
      {fifo_git, "repository_selection_not_git"},
      {plain, "repository_selection_not_git"},
      {dir.path() / "missing", "repository_selection_invalid"},
      {dir.path() / "file", "repository_selection_invalid"},
      {"", "repository_selection_invalid"},
  };
  for (const auto& c : cases) {
    auto canonical = repository::canonical_repository(c.path);
    EXPECT_EQ(canonical ? "ok:" + canonical->root.string() : repository_reason_of(canonical.error()), c.outcome)
        << c.path;
  }
}

TEST(RepositoryHandleIds, ShapeAndMinting) {
  const std::string hex32(32, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"repo_0123456789abcdef0123456789abcdef", true},
      {"repo_0123456789ABCDEF0123456789ABCDEF", false},
      {"repo_" + std::string(31, 'a'), false},
      {"repo_" + std::string(33, 'a'), false},
      {"REPO_" + hex32, false},
      {"repo-" + hex32, false},
      {"repo_" + std::string(31, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(repository::valid_repository_handle_id(c.text), c.valid) << c.text;

  auto first = repository::mint_repository_handle_id();
  auto second = repository::mint_repository_handle_id();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(repository::valid_repository_handle_id(*first)) << *first;
  EXPECT_NE(*first, *second);
  base::random::set_failure_for_testing(true);
  auto none = repository::mint_repository_handle_id();
  base::random::set_failure_for_testing(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(repository_reason_of(none.error()), "repository_custody_unavailable");
}

TEST(RepositorySetupIdentifiers, OneToOneHundredTwentyEightBytesWithoutBlanksOrControls) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(126, 'a') + "\xC3\xA9", true},  // 128 bytes, 127 characters
      {"acct_01", true},
      {std::string(129, 'a'), false},
      {std::string(127, 'a') + "\xC3\xA9", false},  // 129 bytes
      {"", false},
      {" acct", false},
      {"acct\t", false},
      {"ac\tct", false},
      {"ac\xC2\x85"
       "ct",
       false},  // U+0085
      {"ac\x7f"
       "ct",
       false},
      {"ac\xE2\x80\xA8"
       "ct",
       false},  // U+2028
      // A blank inside could never name the pair's notification document.
      {"ac ct", false},
      {"ac\xC2\xA0"
       "ct",
       false},
      {"ac\xff"
       "ct",
       false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker::commands::service::valid_repository_setup_identifier(c.text), c.valid)
        << base::hex_encode(c.text);
  }
}

TEST_F(RepositoryHandles, AMappingIsStoredOncePerWriteWithTheNextRevision) {
  const RepositorySetupContext context{"acct", "dev"};
  const fs::path root = fs::canonical(make_checkout(dir_.path() / "repo"));
  const std::string handle = pick(root, context);
  auto record = custodian().get("account", "repository-selection:" + handle);
  ASSERT_TRUE(record);
  const std::string json = R"({"contractVersion":"zorva-local.repository-mapping.v1","repositoryHandleId":")" + handle +
                           R"(","accountRef":"acct","deviceRef":"dev","canonicalPath":")" + root.string() + R"("})";
  EXPECT_EQ(record->ciphertext_base64, base::base64_encode(json));
  EXPECT_EQ(record->content_hash, broker::custodian::content_hash_for(json));
  EXPECT_EQ(record->revision, 0u);
  EXPECT_EQ(record->contract_version, "zorva-local.store.v1");

  ASSERT_TRUE(repository::store_repository_selection(
      custodian(), {std::string(repository::kMappingContract), handle, "acct", "dev", root.string()}));
  EXPECT_EQ(custodian().get("account", "repository-selection:" + handle)->revision, 1u);
}

TEST_F(RepositoryHandles, ResolutionFindsTheSameCheckoutOrRefuses) {
  const RepositorySetupContext context{"acct", "dev"};
  EXPECT_EQ(resolve("repo_" + std::string(32, 'a')), "repository_setup_context_unestablished");
  set_context(context);

  const fs::path root = fs::canonical(make_checkout(dir_.path() / "repo"));
  const std::string good = pick(root, context);
  const std::string twice = pick(root, context);
  EXPECT_NE(good, twice);
  EXPECT_EQ(resolve(good), "ok:" + root.string());
  EXPECT_EQ(resolve(twice), "ok:" + root.string());

  // An extra member in an otherwise good mapping.
  const std::string extra = "repo_" + std::string(32, 'e');
  plant(extra, R"({"contractVersion":"zorva-local.repository-mapping.v1","repositoryHandleId":")" + extra +
                   R"(","accountRef":"acct","deviceRef":"dev","canonicalPath":")" + root.string() + R"(","more":"x"})");
  // A member given twice.
  const std::string repeated = "repo_" + std::string(32, 'd');
  plant(repeated, R"({"contractVersion":"zorva-local.repository-mapping.v1","repositoryHandleId":")" + repeated +
                      R"(","accountRef":"acct","accountRef":"acct","deviceRef":"dev","canonicalPath":")" +
                      root.string() + R"("})");
  // Another contract, and another handle inside.
  const std::string contract = "repo_" + std::string(32, 'c');
  plant(contract, R"({"contractVersion":"zorva-local.repository-mapping.v2","repositoryHandleId":")" + contract +
                      R"(","accountRef":"acct","deviceRef":"dev","canonicalPath":")" + root.string() + R"("})");
  const std::string other_handle = "repo_" + std::string(32, 'b');
  plant(other_handle, R"({"contractVersion":"zorva-local.repository-mapping.v1","repositoryHandleId":")" + good +
                          R"(","accountRef":"acct","deviceRef":"dev","canonicalPath":")" + root.string() + R"("})");
  // Upper-case digits: refused before the custodian is asked, even though a
  // good record sits under that key.
  const std::string upper = "repo_" + std::string(32, 'A');
  plant(upper, R"({"contractVersion":"zorva-local.repository-mapping.v1","repositoryHandleId":")" + upper +
                   R"(","accountRef":"acct","deviceRef":"dev","canonicalPath":")" + root.string() + R"("})");

  // A checkout later removed, and one whose path now leads through a link to
  // another checkout.
  const fs::path removed = fs::canonical(make_checkout(dir_.path() / "removed"));
  const std::string removed_handle = pick(removed, context);
  fs::remove_all(removed);
  const fs::path moved = fs::canonical(make_checkout(dir_.path() / "moved"));
  const std::string moved_handle = pick(moved, context);
  const fs::path elsewhere = make_checkout(dir_.path() / "elsewhere");
  fs::remove_all(moved);
  fs::create_directory_symlink(elsewhere, moved);
  // Picked under another device.
  const std::string foreign = pick(root, {"acct", "other-dev"});

  const struct {
    std::string handle;
    std::string outcome;
  } cases[] = {
      {extra, "repository_mapping_corrupt"},
      {repeated, "repository_mapping_corrupt"},
      {contract, "repository_context_mismatch"},
      {other_handle, "repository_context_mismatch"},
      {upper, "repository_handle_invalid"},
      {"repo_" + std::string(31, 'a'), "repository_handle_invalid"},
      {"repo_" + std::string(32, 'f'), "repository_custody_unavailable"},  // never stored
      {removed_handle, "repository_selection_invalid"},
      {moved_handle, "repository_mapping_corrupt"},
      {foreign, "repository_context_mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.handle), c.outcome) << c.handle;

  // A payload that is not JSON at all.
  const std::string damaged = "repo_" + std::string(32, '9');
  plant(damaged, "not json");
  EXPECT_EQ(resolve(damaged), "repository_mapping_corrupt");

  // Under another pair every handle of the first is refused.
  set_context(RepositorySetupContext{"acct", "other-dev"});
  EXPECT_EQ(resolve(good), "repository_context_mismatch");
  EXPECT_EQ(resolve(foreign), "ok:" + root.string());

  // Resolution's own context check comes first.
  EXPECT_EQ(repository_reason_of(
                repository::resolve_repository_selection(custodian(), context, {"acct", "x"}, "bad").error()),
            "repository_context_mismatch");
}

}  // namespace
