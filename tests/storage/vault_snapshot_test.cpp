// The snapshot file as the vault writes it: appends, replay, cutting a torn
// tail, refusing damage, compaction, and reading version 1 files.

#include "storage/vault_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "storage/memory_root_secret.hpp"
#include "storage/namespace.hpp"
#include "storage/vault_state.hpp"
#include "temp_folder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using storage::memory_root_secret::MemoryKeyring;
using storage::memory_root_secret::MemoryRootSecretStore;
using storage::vault_state::NativeStateError;
using storage::vault_state::NativeStateManager;
using storage::vault_state::NativeStateSession;

constexpr std::string_view kVaultSnapshotOwner = "owner-append";
constexpr std::string_view kPurpose = "local-store-v1";

using zorva_test::bytes_of;

using zorva_test::read_whole_file;

void vault_snapshot_write_all(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::uint32_t version_of(const std::string& file) {
  return file.size() < 12 ? 0
                          : (static_cast<std::uint32_t>(static_cast<unsigned char>(file[8])) << 24) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(file[9])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(file[10])) << 8) |
                                static_cast<unsigned char>(file[11]);
}

class VaultSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = root_ / "state"; }
  void TearDown() override {
    platform::fs::set_fsync_failure_for_testing(0);
    storage::vault_state::set_max_commits_since_index_for_testing(0);
    storage::vault_state::set_release_hook_for_testing({});
  }

  NativeStateManager manager() { return NativeStateManager(state_, std::make_unique<MemoryRootSecretStore>(keyring_)); }
  NativeStateSession open() {
    auto s = manager().open(kVaultSnapshotOwner, kPurpose);
    EXPECT_TRUE(s) << storage::vault_state::error_name(s.error());
    return std::move(*s);
  }
  fs::path snapshot() const {
    return state_ / storage::namespace_::derive_namespace_key(kVaultSnapshotOwner, kPurpose) / "state.vault";
  }
  static std::optional<std::string> get(const NativeStateSession& s, std::string_view name) {
    auto v = s.store_get(name);
    EXPECT_TRUE(v) << name;
    if (!v || !v->has_value()) return std::nullopt;
    return std::string((*v)->begin(), (*v)->end());
  }
  static void put(NativeStateSession& s, std::string_view name, std::string_view value) {
    ASSERT_TRUE(s.store_insert(std::string(name), bytes_of(value)));
  }

  // A new vault (its full index holds the envelope), a commit of a large
  // value (so that small saves append rather than compact), then three
  // commits, a, b and c; `ends` are the file's sizes after the large value
  // and after each of a, b and c.
  std::vector<std::size_t> vault_with_three_commits() {
    std::vector<std::size_t> ends;
    auto s = open();
    full_index_end_ = fs::file_size(snapshot());
    put(s, "filler", std::string(64 * 1024, 'f'));
    EXPECT_TRUE(s.save_snapshot());
    ends.push_back(fs::file_size(snapshot()));
    for (const char* name : {"a", "b", "c"}) {
      put(s, name, std::string("value of ") + name);
      EXPECT_TRUE(s.save_snapshot());
      ends.push_back(fs::file_size(snapshot()));
    }
    return ends;
  }

  // Saves without changes until the compaction in progress has replaced the
  // file (false when it has not after a minute: a hang).
  static bool settle_compaction(NativeStateSession& s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (s.compaction_pending()) {
      if (!s.save_snapshot() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(snapshot().parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  zorva_test::TempDir temp_dir_;
  fs::path root_ = temp_dir_.path();
  fs::path state_;
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
  std::size_t full_index_end_ = 0;
};

// Holds every compaction's copy (after its index is written) until released.
class HeldCopy {
 public:
  HeldCopy() {
    storage::vault_state::set_compaction_copy_hook_for_testing([this] {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
  }
  ~HeldCopy() {
    release();
    storage::vault_state::set_compaction_copy_hook_for_testing({});
  }
  // Whether a copy reached the hold within a minute.
  bool wait_entered(int n = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

TEST_F(VaultSnapshotTest, SavesAppendOnlyWhatChangedAndReopenToTheSameState) {
  auto s = open();
  put(s, "big", std::string(200 * 1024, 'b'));
  put(s, "small", "secret-small-value");
  put(s, "gone", "soon");
  ASSERT_TRUE(s.save_snapshot());
  const std::string base = read_whole_file(snapshot());
  const auto inode = inode_of(snapshot());
  EXPECT_EQ(version_of(base), 2u);
  EXPECT_EQ(base.find("secret-small-value"), std::string::npos) << "values are encrypted";
  EXPECT_EQ(base.find("small"), std::string::npos) << "names are encrypted";

  put(s, "small", "changed");
  put(s, "added", "");
  ASSERT_TRUE(s.store_delete("gone"));
  ASSERT_TRUE(s.save_snapshot());
  const std::string appended = read_whole_file(snapshot());
  EXPECT_EQ(inode_of(snapshot()), inode) << "no rename on the append path";
  ASSERT_GT(appended.size(), base.size());
  EXPECT_EQ(appended.substr(0, base.size()), base) << "nothing written is rewritten";
  EXPECT_LT(appended.size() - base.size(), 1024u) << "only the changes are appended";

  ASSERT_TRUE(s.save_snapshot()) << "a save without changes";
  EXPECT_EQ(read_whole_file(snapshot()), appended);

  auto again = open();
  EXPECT_EQ(get(again, "small"), "changed");
  EXPECT_EQ(get(again, "added"), "");
  EXPECT_EQ(get(again, "gone"), std::nullopt);
  EXPECT_EQ(get(again, "big"), std::string(200 * 1024, 'b'));
  EXPECT_EQ(get(again, "schema-envelope"), R"({"schema_version":1,"committed_generation":0})");

  // An entry added and removed between two saves leaves no trace.
  put(again, "passing", "x");
  ASSERT_TRUE(again.store_delete("passing"));
  ASSERT_TRUE(again.save_snapshot());
  EXPECT_EQ(get(open(), "passing"), std::nullopt);
}

TEST_F(VaultSnapshotTest, DamageIsUnreadableAndSetAsideButATornLastCommitIsCut) {
  struct Case {
    const char* name;
    // Damages the file given the ends of its full index and three commits.
    std::function<void(std::string&, const std::vector<std::size_t>&)> damage;
    bool unreadable;
    std::vector<const char*> present;  // when readable: the commits that survive
  };
  const std::size_t kFrameHeader = storage::vault_snapshot::kFrameHeaderSize;
  const Case cases[] = {
      {"flipped byte in the full index", [](std::string& f, const auto&) { f[60] ^= 0x01; }, true, {}},
      {"flipped byte in the header", [](std::string& f, const auto&) { f[20] ^= 0x40; }, true, {}},
      {"flipped byte in the record of the middle commit",
       [](std::string& f, const auto& e) { f[e[2] - 20] ^= 0x01; },
       true,
       {}},
      {"flipped byte in the frame header of the middle commit",
       [&](std::string& f, const auto& e) { f[e[1] + 12] ^= 0x01; },
       true,
       {}},
      {"flipped byte in a length of the middle commit, claiming the rest of the file",
       [&](std::string& f, const auto& e) { f[e[1] + 9] ^= 0x10; },
       true,
       {}},
      {"middle commit removed", [](std::string& f, const auto& e) { f.erase(e[1], e[2] - e[1]); }, true, {}},
      {"last two commits swapped",
       [](std::string& f, const auto& e) {
         const std::string b = f.substr(e[1], e[2] - e[1]);
         const std::string c = f.substr(e[2]);
         f = f.substr(0, e[1]) + c + b;
       },
       true,
       {}},
      {"first commit repeated after the last",
       [](std::string& f, const auto& e) { f += f.substr(e[0], e[1] - e[0]); },
       true,
       {}},
      {"last commit cut inside its record",
       [](std::string& f, const auto& e) { f.resize(e[3] - 1); },
       false,
       {"a", "b"}},
      {"last commit cut inside its frame header",
       [&](std::string& f, const auto& e) { f.resize(e[2] + kFrameHeader / 2); },
       false,
       {"a", "b"}},
      {"last commit with a value byte never written",
       [&](std::string& f, const auto& e) { f[e[2] + kFrameHeader] ^= 0xff; },
       false,
       {"a", "b"}},
      {"zeros after the last commit",
       [](std::string& f, const auto&) { f.append(4096, '\0'); },
       false,
       {"a", "b", "c"}},
      {"cut back to the end of the first commit", [](std::string& f, const auto& e) { f.resize(e[1]); }, false, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(state_, ec);
    keyring_->erase_item(storage::namespace_::derive_namespace_key(kVaultSnapshotOwner, kPurpose));
    const auto ends = vault_with_three_commits();
    std::string file = read_whole_file(snapshot());
    ASSERT_EQ(file.size(), ends[3]);
    c.damage(file, ends);
    vault_snapshot_write_all(snapshot(), file);

    auto m = manager();
    auto opened = m.open(kVaultSnapshotOwner, kPurpose);
    if (c.unreadable) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), NativeStateError::VaultUnreadable);
      auto recovered = m.open_or_set_aside(kVaultSnapshotOwner, kPurpose);
      ASSERT_TRUE(recovered);
      EXPECT_TRUE(recovered->set_aside);
      EXPECT_EQ(get(recovered->session, "filler"), std::nullopt);
      continue;
    }
    ASSERT_TRUE(opened) << storage::vault_state::error_name(opened.error());
    for (const char* name : {"a", "b", "c"}) {
      const bool kept = std::find_if(c.present.begin(), c.present.end(),
                                     [&](const char* p) { return std::string_view(p) == name; }) != c.present.end();
      EXPECT_EQ(get(*opened, name).has_value(), kept) << name;
    }
    EXPECT_EQ(get(*opened, "filler"), std::string(64 * 1024, 'f'));
    // The cut is made durable before the next commit goes behind it.
    put(*opened, "after", "the cut");
    ASSERT_TRUE(opened->save_snapshot());
    auto reopened = open();
    EXPECT_EQ(get(reopened, "after"), "the cut");
    EXPECT_EQ(get(reopened, "a").has_value(), !c.present.empty());
  }
}

// A value is authenticated when it is read: damage to one that the last
// commit did not write is found then, never taken for another value.
TEST_F(VaultSnapshotTest, ADamagedValueIsUnreadableWhenRead) {
  const auto ends = vault_with_three_commits();
  std::string file = read_whole_file(snapshot());
  file[ends[1] + storage::vault_snapshot::kFrameHeaderSize] ^= 0x01;                // b's value
  file[full_index_end_ + storage::vault_snapshot::kFrameHeaderSize + 100] ^= 0x01;  // the filler's
  vault_snapshot_write_all(snapshot(), file);
  auto s = open();
  for (const char* name : {"b", "filler"}) {
    auto v = s.store_get(name);
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(v.error(), NativeStateError::VaultUnreadable);
  }
  EXPECT_EQ(get(s, "a"), "value of a");
  EXPECT_EQ(get(s, "c"), "value of c");
}

TEST_F(VaultSnapshotTest, ACommitOfAnotherFileUnderTheSameKeyIsRefused) {
  // Two vaults under one key: the same folder and secret, the second made
  // after the first file was removed.
  const auto first_ends = vault_with_three_commits();
  const std::string first = read_whole_file(snapshot());
  fs::remove(snapshot());
  const auto second_ends = vault_with_three_commits();
  const std::string second = read_whole_file(snapshot());
  ASSERT_EQ(first_ends, second_ends) << "the same shapes, so that offsets line up";

  const std::string foreign_c = first.substr(first_ends[2]);
  for (bool replace_last : {true, false}) {
    SCOPED_TRACE(replace_last ? "in place of the last commit" : "after the last commit");
    std::string mixed = replace_last ? second.substr(0, second_ends[2]) + foreign_c : second + foreign_c;
    vault_snapshot_write_all(snapshot(), mixed);
    auto opened = manager().open(kVaultSnapshotOwner, kPurpose);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), NativeStateError::VaultUnreadable);
  }
  vault_snapshot_write_all(snapshot(), second);
  EXPECT_TRUE(manager().open(kVaultSnapshotOwner, kPurpose));
}

TEST_F(VaultSnapshotTest, CompactionKeepsTheFileWithinTwiceItsLiveBytes) {
  auto s = open();
  put(s, "kept", std::string(10000, 'k'));
  ASSERT_TRUE(s.save_snapshot());
  const std::size_t live = fs::file_size(snapshot());
  std::size_t largest = 0;
  int compactions = 0;
  auto inode = inode_of(snapshot());
  for (int i = 0; i < 60; ++i) {
    put(s, "churn", std::string(1000 + i, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(s.save_snapshot());
    // The copy runs on its own thread; saves complete it once it is done.
    ASSERT_TRUE(settle_compaction(s));
    largest = std::max<std::size_t>(largest, fs::file_size(snapshot()));
    if (inode_of(snapshot()) != inode) {
      ++compactions;
      inode = inode_of(snapshot());
    }
  }
  EXPECT_GE(compactions, 3);
  EXPECT_LE(largest, 2 * (live + 2000) + 2000);
  EXPECT_EQ(version_of(read_whole_file(snapshot())), 2u);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"state.vault"}) << "no temporary left";

  auto again = open();
  EXPECT_EQ(get(again, "kept"), std::string(10000, 'k'));
  EXPECT_EQ(get(again, "churn"), std::string(1059, static_cast<char>('a' + 59 % 26)));
}

TEST_F(VaultSnapshotTest, AFailedAppendLeavesTheFileAsItWasAndKeepsTheChanges) {
  const auto ends = vault_with_three_commits();
  auto s = open();
  const std::string before = read_whole_file(snapshot());
  put(s, "d", "value of d");
  platform::fs::set_fsync_failure_for_testing(EIO);
  auto saved = s.save_snapshot();
  platform::fs::set_fsync_failure_for_testing(0);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), NativeStateError::PersistenceFailed);
  EXPECT_EQ(read_whole_file(snapshot()), before);
  EXPECT_EQ(get(s, "d"), "value of d") << "the change stays in memory";

  ASSERT_TRUE(s.save_snapshot());
  auto again = open();
  EXPECT_EQ(get(again, "d"), "value of d");
  EXPECT_EQ(get(again, "c"), "value of c");
  EXPECT_EQ(ends.size(), 4u);
}

// Two sessions over one file: the last save wins whole, as it always did,
// and nobody appends behind a tail someone else wrote.
TEST_F(VaultSnapshotTest, TwoSessionsOverOneFileNeverTearIt) {
  vault_with_three_commits();
  auto first = open();
  auto second = open();
  put(second, "from-second", "2");
  ASSERT_TRUE(second.save_snapshot());
  put(first, "from-first", "1");
  ASSERT_TRUE(first.save_snapshot());
  auto reopened = open();
  EXPECT_EQ(get(reopened, "from-first"), "1");
  EXPECT_EQ(get(reopened, "from-second"), std::nullopt);
  EXPECT_EQ(get(reopened, "c"), "value of c");
  // Reads of the session whose file was replaced still come from its own.
  EXPECT_EQ(get(second, "a"), "value of a");
}

// While the copy of a compaction is held, saves go on appending to the old
// file: puts, replacements and removals, of entries old and new. Once the copy
// is released, a save carries them over to the new file and renames it; the
// reopened vault holds exactly the state of the last save.
TEST_F(VaultSnapshotTest, ChangesMadeDuringTheCopyAreCarriedIntoTheNewFile) {
  storage::vault_state::set_max_commits_since_index_for_testing(4);
  auto s = open();
  put(s, "kept", "unchanged");
  put(s, "replaced", "old value");
  put(s, "removed", "soon gone");
  ASSERT_TRUE(s.save_snapshot());
  const auto inode = inode_of(snapshot());

  HeldCopy held;
  for (int i = 0; !s.compaction_pending(); ++i) {
    ASSERT_LT(i, 10) << "no compaction started";
    put(s, "counter", std::to_string(i));
    ASSERT_TRUE(s.save_snapshot());
  }
  ASSERT_TRUE(held.wait_entered());
  put(s, "replaced", "new value");
  ASSERT_TRUE(s.store_delete("removed"));
  put(s, "added", std::string(3000, 'n'));
  ASSERT_TRUE(s.save_snapshot());
  put(s, "counter", "last");
  ASSERT_TRUE(s.save_snapshot());
  EXPECT_EQ(inode_of(snapshot()), inode) << "still the old file while the copy is held";
  EXPECT_EQ(folder_names().size(), 2u) << "the snapshot and the copy's file";

  held.release();
  ASSERT_TRUE(settle_compaction(s));
  EXPECT_NE(inode_of(snapshot()), inode);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"state.vault"});
  EXPECT_EQ(get(s, "kept"), "unchanged") << "read from the new file";
  EXPECT_EQ(get(s, "replaced"), "new value");
  put(s, "after", "appended to the new file");
  ASSERT_TRUE(s.save_snapshot());

  auto again = open();
  EXPECT_EQ(get(again, "kept"), "unchanged");
  EXPECT_EQ(get(again, "replaced"), "new value");
  EXPECT_EQ(get(again, "removed"), std::nullopt);
  EXPECT_EQ(get(again, "added"), std::string(3000, 'n'));
  EXPECT_EQ(get(again, "counter"), "last");
  EXPECT_EQ(get(again, "after"), "appended to the new file");
}

// Closing a session while its compaction copies: a large vault drops the
// copy with its file, leaving the snapshot as the last save made it; a small
// one completes the compaction first.
TEST_F(VaultSnapshotTest, ClosingDuringACompactionDropsOrCompletesIt) {
  storage::vault_state::set_max_commits_since_index_for_testing(2);
  for (const bool large : {true, false}) {
    SCOPED_TRACE(large ? "large" : "small");
    std::error_code ec;
    fs::remove_all(state_, ec);
    auto s = std::make_unique<NativeStateSession>(open());
    const std::string filler(large ? storage::vault_state::kCompactOnCloseBytes + 1 : 100, 'f');
    put(*s, "filler", filler);
    ASSERT_TRUE(s->save_snapshot());
    const auto inode = inode_of(snapshot());

    auto held = std::make_unique<HeldCopy>();
    for (int i = 0; !s->compaction_pending(); ++i) {
      ASSERT_LT(i, 10) << "no compaction started";
      put(*s, "counter", std::to_string(i));
      ASSERT_TRUE(s->save_snapshot());
    }
    ASSERT_TRUE(held->wait_entered());
    put(*s, "counter", "last");
    ASSERT_TRUE(s->save_snapshot());

    // The close waits for the copy to stop (large) or end (small).
    std::thread closing([&] { s.reset(); });
    held->release();
    closing.join();
    held.reset();
    EXPECT_EQ(folder_names(), std::vector<std::string>{"state.vault"}) << "no file left";
    if (large) {
      EXPECT_EQ(inode_of(snapshot()), inode);
    } else {
      EXPECT_NE(inode_of(snapshot()), inode);
    }
    auto again = open();
    EXPECT_EQ(get(again, "filler"), filler);
    EXPECT_EQ(get(again, "counter"), "last");
  }
}

// Puts alone finish a compaction: the put that finds the copy done replaces
// the file, the puts after it go to the new one, and a session opened afresh
// reads every last value. The old file is given back, cut in steps.
TEST_F(VaultSnapshotTest, PutsThatFinishACompactionKeepEveryValue) {
  struct Released {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<storage::vault_state::ReleasedFile> files;
  };
  const auto released = std::make_shared<Released>();
  storage::vault_state::set_release_hook_for_testing([released](const storage::vault_state::ReleasedFile& file) {
    std::lock_guard lock(released->mutex);
    released->files.push_back(file);
    released->changed.notify_all();
  });
  storage::vault_state::set_max_commits_since_index_for_testing(4);
  std::map<std::string, std::string> expected;
  auto s = open();
  const auto put_saved = [&](const std::string& name, const std::string& value) {
    put(s, name, value);
    ASSERT_TRUE(s.save_snapshot()) << name;
    expected[name] = value;
  };
  put_saved("kept", std::string(256 * 1024 + 3, 'k'));
  struct stat old {};
  ASSERT_EQ(::stat(snapshot().c_str(), &old), 0);

  // Only saves with changes: none of them completes the copy without a put.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int i = 0;
  for (; inode_of(snapshot()) == old.st_ino; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no put replaced the file";
    put_saved("n" + std::to_string(i % 7), "value " + std::to_string(i));
  }
  for (const int end = i + 12; i < end; ++i) put_saved("n" + std::to_string(i % 7), "after " + std::to_string(i));
  put(s, "n0", "last");
  ASSERT_TRUE(s.store_delete("n1"));
  ASSERT_TRUE(s.save_snapshot());
  expected["n0"] = "last";
  expected.erase("n1");

  std::optional<storage::vault_state::ReleasedFile> ours;
  {
    std::unique_lock lock(released->mutex);
    released->changed.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const auto& file : released->files) {
        if (file.device == old.st_dev && file.inode == old.st_ino) ours = file;
      }
      return ours.has_value();
    });
  }
  ASSERT_TRUE(ours) << "the replaced file was never released";
  EXPECT_TRUE(ours->in_steps);
  EXPECT_EQ(ours->size, 0u);

  for (const auto* session : {&s, static_cast<NativeStateSession*>(nullptr)}) {
    std::optional<NativeStateSession> fresh;
    if (session == nullptr) fresh.emplace(open());
    const NativeStateSession& reader = session ? *session : *fresh;
    SCOPED_TRACE(session ? "the session that put them" : "a session opened afresh");
    for (const auto& [name, value] : expected) EXPECT_EQ(get(reader, name), value) << name;
    EXPECT_EQ(get(reader, "n1"), std::nullopt);
  }
  storage::vault_state::set_release_hook_for_testing({});
}

// The file a compaction replaced is given back by a thread of its own: cut
// to nothing in steps before its descriptor closes, unless another session
// still reads its values from it, which then reads them all as before.
TEST_F(VaultSnapshotTest, TheReplacedFileIsGivenBackUnlessAnotherSessionReadsIt) {
  struct Released {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<storage::vault_state::ReleasedFile> files;
  };
  const auto released = std::make_shared<Released>();
  storage::vault_state::set_release_hook_for_testing([released](const storage::vault_state::ReleasedFile& file) {
    std::lock_guard lock(released->mutex);
    released->files.push_back(file);
    released->changed.notify_all();
  });
  storage::vault_state::set_max_commits_since_index_for_testing(4);
  const std::string kept(5 * 1024 * 1024 + 77, 'k');
  for (const bool another_reader : {false, true}) {
    SCOPED_TRACE(another_reader ? "another session reads the old file" : "no other reader");
    std::error_code ec;
    fs::remove_all(state_, ec);
    {
      // Inode numbers are reused: only releases from now on are ours. One
      // of an earlier file still holds its inode until after it is reported.
      std::lock_guard lock(released->mutex);
      released->files.clear();
    }
    auto s = open();
    put(s, "kept", kept);
    put(s, "small", "value");
    ASSERT_TRUE(s.save_snapshot());
    std::optional<NativeStateSession> second;
    if (another_reader) second.emplace(open());
    struct stat old {};
    ASSERT_EQ(::stat(snapshot().c_str(), &old), 0);

    for (int i = 0; !s.compaction_pending(); ++i) {
      ASSERT_LT(i, 10) << "no compaction started";
      put(s, "counter", std::to_string(i));
      ASSERT_TRUE(s.save_snapshot());
    }
    ASSERT_TRUE(settle_compaction(s));
    ASSERT_NE(inode_of(snapshot()), old.st_ino);

    std::optional<storage::vault_state::ReleasedFile> ours;
    {
      std::unique_lock lock(released->mutex);
      released->changed.wait_for(lock, std::chrono::minutes(1), [&] {
        for (const auto& file : released->files) {
          if (file.device == old.st_dev && file.inode == old.st_ino) ours = file;
        }
        return ours.has_value();
      });
    }
    ASSERT_TRUE(ours) << "the replaced file was never released";
    if (another_reader) {
      EXPECT_FALSE(ours->in_steps);
      EXPECT_GT(ours->size, kept.size()) << "left whole";
      EXPECT_EQ(get(*second, "kept"), kept);
      EXPECT_EQ(get(*second, "small"), "value");
    } else {
      EXPECT_TRUE(ours->in_steps);
      EXPECT_EQ(ours->size, 0u);
    }
    auto again = open();
    EXPECT_EQ(get(again, "kept"), kept);
    EXPECT_EQ(get(again, "counter"), get(s, "counter"));
  }
  storage::vault_state::set_release_hook_for_testing({});
}

}  // namespace
