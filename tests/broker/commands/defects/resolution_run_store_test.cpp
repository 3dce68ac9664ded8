/*
 * Checks how a resolution run, a JSON object kept as text, is accepted, stored and read back
 * through an encrypted custodian whose root secret lives in memory. The first test covers the pure
 * rules: how the key is formed and which texts count as a run. The others share a fixture with a
 * fresh store for each test and go through store_run and load_run, reading or writing the
 * custodian directly where the raw record matters. Account, device and project form the key, while
 * the repository handle is held inside the document, so one project has one stored run, visible to
 * the handle that saved it.
 */
#include "broker/commands/defects/resolution_run_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/memory_root_secret.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace runs = broker::resolution_run_store;
using broker::custodian::CustodyError;
using broker::custodian::EncryptedStateCustodian;
using broker::custodian::EncryptedStoreRecord;

// An object of exactly `size` bytes: {"k":"xxx..."}.
std::string run_of(std::size_t size, char fill = 'x') { return R"({"k":")" + std::string(size - 8, fill) + R"("})"; }

TEST(ResolutionRunRules, KeyAndRunRule) {
  // The key is pinned in full, because a changed derivation would no longer find runs that are
  // already stored.
  EXPECT_EQ(runs::run_key("a", "d", "p"),
            "defect-resolution-run:v1:7e653907118b488f3f6a1023dbdb24ee42bed41aeea894e7dde99f9794594345");
  // Joined without a separator, both sides would read "abcp", so this shows that the borders
  // between the parts count.
  EXPECT_NE(runs::run_key("ab", "c", "p"), runs::run_key("a", "bc", "p"));

  EXPECT_EQ(run_of(786'432).size(), 786'432u);
  // The accepted cases include surrounding blanks and the exact size limit. The refused ones cover
  // one byte too many, JSON that is not an object, a string that merely contains one, text after
  // the object and a byte that is not valid UTF-8.
  const struct {
    std::string run;
    bool ok;
  } cases[] = {{"{}", true},
               {" {\"a\":[1,2]} ", true},
               {run_of(786'432), true},
               {run_of(786'433), false},
               {"", false},
               {"[]", false},
               {"1", false},
               {"\"{}\"", false},
               {"true", false},
               {"null", false},
               {"{", false},
               {"{} {}", false},
               {"{\"a\":\"\xff\"}", false}};
  for (const auto& c : cases) EXPECT_EQ(runs::valid_run(c.run), c.ok) << c.run.substr(0, 20);
}

class RunStore : public ::testing::Test {
 protected:
  zorva_test::TempDir dir_;
  // Declared after dir_, whose path it takes, and so destroyed before the folder goes.
  EncryptedStateCustodian c_{"owner-1", dir_.path() / "state",
                             std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>()};
  const std::string key_ = runs::run_key("acct", "dev", "proj");

  // Keeps two outcomes apart: a failed load fails the test, while an empty result means that no
  // run is stored for this handle.
  std::optional<std::string> load(const std::string& handle = "repo-a") {
    auto loaded = runs::load_run(c_, "acct", "dev", handle, "proj");
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }
};

TEST_F(RunStore, SavesReplacesAndBindsToItsOwner) {
  EXPECT_EQ(load(), std::nullopt);
  const std::string first = R"({"step":1})";
  ASSERT_TRUE(runs::store_run(c_, "acct", "dev", "repo-a", "proj", first, "2026-01-01T00:00:00.000Z"));
  auto stored = c_.get("workspace", key_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 0u);
  EXPECT_EQ(stored->updated_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(load(), first);
  // Another handle of the same project sees nothing; saving under it replaces.
  EXPECT_EQ(load("repo-b"), std::nullopt);
  ASSERT_TRUE(runs::store_run(c_, "acct", "dev", "repo-b", "proj", "{}", "2026-01-01T00:00:01.000Z"));
  // Revision 1 under the same key shows that the second handle replaced the record instead of
  // adding one beside it.
  EXPECT_EQ(c_.get("workspace", key_)->revision, 1u);
  EXPECT_EQ(load("repo-b"), "{}");
  EXPECT_EQ(load("repo-a"), std::nullopt);

  // Within the rule, yet over the custodian's bound once its quotes are
  // escaped inside the document: refused, the stored run unchanged.
  const std::string quotes = R"({"k":")" + [] {
    // The body stops at 786,422 characters, so the run is 786,430 long and passes the rule.
    // Escaped once more inside the document, the body doubles to 1,572,844.
    std::string body;
    while (body.size() + 2 < 786'432 - 8) body += "\\\"";
    return body;
  }() + R"("})";
  ASSERT_TRUE(runs::valid_run(quotes));
  const auto too_big = runs::store_run(c_, "acct", "dev", "repo-b", "proj", quotes, "2026-01-01T00:00:02.000Z");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(load("repo-b"), "{}");
  EXPECT_EQ(c_.get("workspace", key_)->revision, 1u);

  // A text that breaks the run rule is an invalid record; nothing is thrown and the error is
  // returned.
  EXPECT_EQ(runs::store_run(c_, "acct", "dev", "repo-b", "proj", "[]", "2026-01-01T00:00:03.000Z").error(),
            CustodyError::InvalidRecord);
}

TEST_F(RunStore, UnreadableDocumentsAreCorrupt) {
  // Apart from the damage named, the owner fields match what load_run is asked for, so a mismatch
  // of owner cannot explain the result. These payloads go in through the custodian, since
  // store_run would not write them.
  const struct {
    const char* what;
    std::string payload;
  } damaged[] = {
      {"extra key",
       R"({"contractVersion":"zorva-local.defect-resolution-run.v1","accountRef":"acct","deviceRef":"dev","repositoryHandleId":"repo-a","projectRef":"proj","run":"{}","x":"y"})"},
      {"other contract",
       R"({"contractVersion":"zorva-local.defect-resolution-run.v2","accountRef":"acct","deviceRef":"dev","repositoryHandleId":"repo-a","projectRef":"proj","run":"{}"})"},
      {"run not an object",
       R"({"contractVersion":"zorva-local.defect-resolution-run.v1","accountRef":"acct","deviceRef":"dev","repositoryHandleId":"repo-a","projectRef":"proj","run":"[]"})"},
      {"array form", R"(["zorva-local.defect-resolution-run.v1","acct","dev","repo-a","proj","{}"])"},
      {"not JSON", "{"},
  };
  for (const auto& d : damaged) {
    // Any of these must be reported as corrupt and not as an absent run. The record is removed at
    // the end of the pass so that the next case starts with an empty key.
    ASSERT_TRUE(c_.put(EncryptedStoreRecord::for_payload("workspace", key_, d.payload, 5)));
    auto loaded = runs::load_run(c_, "acct", "dev", "repo-a", "proj");
    ASSERT_FALSE(loaded) << d.what;
    EXPECT_EQ(loaded.error(), CustodyError::RecordCorrupt) << d.what;
    ASSERT_TRUE(c_.remove("workspace", key_));
  }
}

}  // namespace
