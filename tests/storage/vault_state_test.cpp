/*
 * Exercises the encrypted per-namespace vault on a real temporary folder, with the root secrets in
 * an in-memory keyring. The fixture keeps folder and keyring for the whole test, while manager()
 * builds a new manager over them, so a second call behaves like a later start of the program. A
 * typical test makes a vault, harms one thing (secret, snapshot bytes, permissions or a system
 * call), then checks the error, the names left in the folder and the keyring item. The central
 * distinction is between a snapshot that is itself bad, which may be moved aside, and a failure
 * around it, which must move nothing.
 */
#include "storage/vault_state.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "storage/namespace.hpp"
#include "temp_folder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using storage::memory_root_secret::MemoryKeyring;
using storage::memory_root_secret::MemoryRootSecretStore;
using storage::memory_root_secret::Operation;
using storage::vault_state::NativeStateError;
using storage::vault_state::NativeStateManager;
using storage::vault_state::NativeStateSession;

// Owner and purpose together derive the namespace key, which names both the vault's folder and its
// keyring item. Tests that need an untouched namespace pass another owner instead.
constexpr std::string_view kVaultStateOwner = "owner-1";
constexpr std::string_view kVaultStatePurpose = "local-store-v1";

using zorva_test::bytes_of;

using zorva_test::read_whole_file;

// Truncates first, so a shorter replacement leaves no old tail behind. The stream closes on
// return, so the bytes are in the file before the caller opens it again.
void vault_state_write_all(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs `body` in a forked child and returns its exit code, or -1 when it did
// not end within 20 seconds (it is killed then). As root the child becomes
// the user nobody first, so that permission bits apply to it.
int exit_code_in_child(const std::function<int()>& body) {
  // The child works on a copy of this process's memory: what it changes in the keyring stays
  // invisible to the parent, and only files and the exit code come back. It leaves through _exit,
  // so it never returns into the test or removes the temporary folder.
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit code 100 marks a failure here, apart from the codes of `body`.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // With WNOHANG, waitpid gives 0 as long as the child runs, so the loop can watch the deadline
  // between polls. After a kill, the blocking waitpid collects the child so that no zombie
  // remains.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Negative results cannot clash with an exit code, which is 0 to 255: -1 is the timeout, -2 a
  // failed fork and -3 a child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// Runs `body` while a watchdog stands ready to open `fifo` for writing after
// a bounded wait, which releases a reader blocked in opening it. Returns
// whether the watchdog had to.
bool vault_state_needed_a_writer(const fs::path& fifo, const std::function<void()>& body) {
  // The mutex guards `done`. `released` is read only after the join, when the watchdog can no
  // longer write it.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool released = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // The predicate covers a `body` that finished before the watchdog began to wait, when the
    // notification would already be past, and it also filters spurious wakeups.
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
    // On a FIFO, a non-blocking open for writing fails with ENXIO while nobody has it open for
    // reading, so a valid descriptor means that a reader was stuck there. Without O_NONBLOCK the
    // watchdog could block itself, and the join would hang.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      released = true;
      ::close(fd);
    }
  });
  body();
  {
    // Setting the flag under the lock keeps it from slipping in between the watchdog's check and
    // its sleep, which would cost the full five seconds.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return released;
}

// Directory order is unspecified, hence the sort. "state.vault" is a prefix of every set-aside
// name, so it sorts before them and tests may expect it at index 0.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Shared ground for the vault tests: one temporary folder and one keyring per test, with helpers
// that compute where the vault must lie independently of the manager.
class VaultStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = root_ / "data" / "state";  // parents do not exist yet
  }
  // A failed ASSERT leaves the test body at once and can skip its own reset. The hooks are not
  // part of the fixture, so an injected fault would otherwise leak into the next test.
  void TearDown() override {
    base::random::set_failure_for_testing(false);
    platform::fs::set_open_failure_for_testing(0);
    platform::fs::set_fsync_failure_for_testing(0);
  }

  // Each call makes a new store over the same shared keyring. Secrets therefore outlive the
  // manager, as they would in a system keyring.
  NativeStateManager manager() { return NativeStateManager(state_, std::make_unique<MemoryRootSecretStore>(keyring_)); }
  std::string key() const { return storage::namespace_::derive_namespace_key(kVaultStateOwner, kVaultStatePurpose); }
  fs::path folder() const { return state_ / key(); }
  fs::path snapshot() const { return folder() / std::string(storage::vault_state::kSnapshotFileName); }

  // A vault whose envelope entry is replaced by `envelope` (or removed when
  // none), saved to disk.
  void craft_envelope(std::optional<std::string> envelope) {
    // Going through a real session keeps the snapshot correctly encrypted, so a later open gets as
    // far as the envelope and fails on its content, not on decryption.
    auto session = manager().open(kVaultStateOwner, kVaultStatePurpose);
    ASSERT_TRUE(session);
    if (envelope) {
      ASSERT_TRUE(session->store_insert("schema-envelope", bytes_of(*envelope)));
    } else {
      ASSERT_TRUE(session->store_delete("schema-envelope"));
    }
    ASSERT_TRUE(session->save_snapshot());
  }

  // Declared before root_, whose initializer reads its path; members are initialized in order of
  // declaration.
  zorva_test::TempDir temp_dir_;
  fs::path root_ = temp_dir_.path();
  fs::path state_;
  // Shared with the stores, and kept here so that a test can inspect, replace or erase a secret
  // behind the manager's back.
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
};

TEST_F(VaultStateTest, FirstOpenCreatesSecretFolderAndSnapshotWithEnvelope) {
  auto m = manager();
  EXPECT_EQ(m.namespace_directory(kVaultStateOwner, kVaultStatePurpose), folder());
  EXPECT_FALSE(fs::exists(state_)) << "the manager and namespace_directory touch no file";

  auto first = m.open(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_TRUE(first) << storage::vault_state::error_name(first.error());
  auto secret = keyring_->item(key());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_TRUE(fs::is_regular_file(snapshot()));
  // The mask drops nothing but the file type, so this demands exactly mode 0600: an extra group or
  // other bit fails the test.
  EXPECT_EQ(fs::status(snapshot()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(first->committed_generation(), 0u);
  EXPECT_EQ(first->schema_version(), 1u);
  auto envelope = first->store_get("schema-envelope");
  ASSERT_TRUE(envelope && envelope->has_value());
  // Compared as exact text, so key order and the absence of spaces count when writing, although
  // reading accepts another order (see SchemaEnvelopeRules).
  EXPECT_EQ(std::string((*envelope)->begin(), (*envelope)->end()), R"({"schema_version":1,"committed_generation":0})");

  auto second = manager().open(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->committed_generation(), 0u);
  EXPECT_EQ(keyring_->item(key()), secret) << "the second open reuses the secret";
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"state.vault"}) << "no temporary left";
}

TEST_F(VaultStateTest, EntriesReachDiskOnlyThroughSaveSnapshot) {
  {
    // The inner scope ends this session before the vault is opened again, so the values checked
    // later can only come from disk.
    auto s = manager().open(kVaultStateOwner, kVaultStatePurpose);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->store_insert("kept", bytes_of("secret-value-kept")));
    ASSERT_TRUE(s->store_insert("replaced", bytes_of("old")));
    ASSERT_TRUE(s->store_insert("replaced", bytes_of("new")));
    ASSERT_TRUE(s->save_snapshot());
    ASSERT_TRUE(s->store_insert("unsaved", bytes_of("lost")));
  }
  const std::string on_disk = read_whole_file(snapshot());
  // The search for the plain value would find it if the snapshot held entries unencrypted.
  EXPECT_EQ(on_disk.find("secret-value-kept"), std::string::npos) << "the snapshot is encrypted";
  EXPECT_EQ(on_disk.find("tamsel-zorva-native-state-v1"), std::string::npos);

  auto s = manager().open(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_TRUE(s);
  // A lookup has two layers: the outer result says whether the call worked, the inner optional
  // whether the entry exists. An absent entry is thus a success holding nothing.
  EXPECT_EQ(s->store_get("kept")->value(), bytes_of("secret-value-kept"));
  EXPECT_EQ(s->store_get("replaced")->value(), bytes_of("new"));
  EXPECT_FALSE(s->store_get("unsaved")->has_value());

  // Deleting hands back the value that was stored; deleting an unknown name succeeds with an empty
  // optional.
  auto removed = s->store_delete("kept");
  ASSERT_TRUE(removed && removed->has_value());
  EXPECT_EQ(**removed, bytes_of("secret-value-kept"));
  auto absent = s->store_delete("never-there");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST_F(VaultStateTest, MissingRootSecretIsSetAsideWithANewSecret) {
  {
    auto s = manager().open(kVaultStateOwner, kVaultStatePurpose);
    ASSERT_TRUE(s && s->store_insert("old", bytes_of("x")) && s->save_snapshot());
  }
  const auto old_secret = keyring_->item(key());
  // Only the secret goes, the snapshot stays. This must differ from a first open, where both are
  // absent and a new secret is made.
  keyring_->erase_item(key());

  auto m = manager();
  auto plain = m.open(kVaultStateOwner, kVaultStatePurpose);
  // Plain open reports the loss and changes nothing, which leaves the decision to the caller; only
  // open_or_set_aside goes on to move the file and start afresh.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), NativeStateError::RootSecretMissing);
  EXPECT_FALSE(keyring_->item(key())) << "a missing secret is not replaced by open";

  auto opened = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->set_aside);
  EXPECT_FALSE(opened->session.store_get("old")->has_value());
  ASSERT_TRUE(keyring_->item(key()));
  // The old secret is gone for good, so the new vault gets a different one and the file set aside
  // stays undecryptable.
  EXPECT_NE(keyring_->item(key()), old_secret);
  const auto names = names_in(folder());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "state.vault");
  EXPECT_TRUE(names[1].starts_with("state.vault.unreadable-")) << names[1];
}

// Damage to the full index, the values behind it or the header; what a crash
// leaves behind the last commit is covered with the snapshot format.
TEST_F(VaultStateTest, DamagedSnapshotIsUnreadableAndSetAsideUnderTheSameSecret) {
  struct Damage {
    const char* name;
    // A plain function pointer suffices because the lambdas below capture nothing; the size they
    // need comes in as an argument.
    void (*apply)(std::string&, std::size_t full_index_end);
  };
  // Each flip XORs with a non-zero mask, so the byte is certain to change whatever it held. A
  // fixed replacement value could happen to equal the old byte and damage nothing.
  const Damage damages[] = {
      {"flipped byte in the middle of the full index", [](std::string& f, std::size_t end) { f[end / 2] ^= 0x01; }},
      {"other version", [](std::string& f, std::size_t) { f[11] ^= 0x03; }},
      {"other index length", [](std::string& f, std::size_t) { f[23] ^= 0x01; }},
      {"flipped nonce byte", [](std::string& f, std::size_t) { f[30] ^= 0x80; }},
      {"flipped index byte", [](std::string& f, std::size_t) { f[60] ^= 0x04; }},
      {"flipped last value byte of the full index", [](std::string& f, std::size_t end) { f[end - 1] ^= 0x01; }},
      {"truncated inside the full index", [](std::string& f, std::size_t end) { f.resize(end - 1); }},
      {"empty", [](std::string& f, std::size_t) { f.clear(); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::error_code ec;
    // Starts each case from nothing; a file set aside by the case before would make the count at
    // the end 3 instead of 2. The error_code overload does not throw, and a folder that is absent
    // is no error.
    fs::remove_all(state_, ec);
    keyring_->erase_item(key());
    std::size_t full_index_end = 0;
    {
      auto s = manager().open(kVaultStateOwner, kVaultStatePurpose);
      ASSERT_TRUE(s);
      // Taken after the first open and before "old" is saved, so it is the length of the snapshot
      // as first written. The damages aim by it, for example at its last byte, end - 1.
      full_index_end = fs::file_size(snapshot());
      ASSERT_TRUE(s->store_insert("old", bytes_of("x")) && s->save_snapshot());
    }
    const auto secret = keyring_->item(key());
    std::string file = read_whole_file(snapshot());
    damage.apply(file, full_index_end);
    vault_state_write_all(snapshot(), file);

    auto m = manager();
    // Plain open leaves the damaged file where it is, so the second call meets the same damage and
    // is the one that moves it.
    auto plain = m.open(kVaultStateOwner, kVaultStatePurpose);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), NativeStateError::VaultUnreadable);
    auto opened = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->set_aside);
    EXPECT_FALSE(opened->session.store_get("old")->has_value());
    EXPECT_EQ(keyring_->item(key()), secret) << "the existing secret is kept";
    EXPECT_EQ(names_in(folder()).size(), 2u);
  }
}

TEST_F(VaultStateTest, SnapshotOfAnotherKeyIsUnreadable) {
  ASSERT_TRUE(manager().open(kVaultStateOwner, kVaultStatePurpose));
  // The length is right, so the secret passes the size check and the failure comes from a key that
  // does not fit the snapshot.
  std::vector<std::uint8_t> other(32, 0x5a);
  keyring_->set_item(key(), other);
  auto opened = manager().open(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), NativeStateError::VaultUnreadable);
}

TEST_F(VaultStateTest, MalformedRootSecretFailsWithoutMovingAnything) {
  // A root secret has 32 bytes; the sizes tried are empty, one too short and one too long.
  for (std::size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    // Without a snapshot the bad secret must not pass for a first open, and with one it must not
    // be taken as a reason to move the file.
    for (bool with_snapshot : {false, true}) {
      std::error_code ec;
      fs::remove_all(state_, ec);
      keyring_->erase_item(key());
      if (with_snapshot) {
        ASSERT_TRUE(manager().open(kVaultStateOwner, kVaultStatePurpose));
      }
      keyring_->set_item(key(), std::vector<std::uint8_t>(size, 7));
      auto m = manager();
      auto plain = m.open(kVaultStateOwner, kVaultStatePurpose);
      ASSERT_FALSE(plain);
      EXPECT_EQ(plain.error(), NativeStateError::RootSecretMalformed);
      auto again = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), NativeStateError::RootSecretMalformed);
      if (with_snapshot) {
        EXPECT_EQ(names_in(folder()), std::vector<std::string>{"state.vault"});
      }
      // The size is unchanged, so neither call replaced the malformed item with a new secret.
      EXPECT_EQ(keyring_->item(key())->size(), size);
    }
  }
}

TEST_F(VaultStateTest, SchemaEnvelopeRules) {
  struct Case {
    const char* name;
    std::optional<std::string> envelope;
    std::optional<NativeStateError> error;  // none: opens
  };
  // Unknown keys and another key order are accepted, but both numbers must be present once, as
  // integers in range. 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and pass for the
  // supported version. 1.0 is equal in value to 1 but is not written as an integer.
  const Case cases[] = {
      {"version 2", R"({"schema_version":2,"committed_generation":0})", NativeStateError::UnsupportedSchema},
      {"no generation", R"({"schema_version":1})", NativeStateError::VaultUnreadable},
      {"no version", R"({"committed_generation":0})", NativeStateError::VaultUnreadable},
      {"extra key", R"({"schema_version":1,"committed_generation":4,"x":[1]})", std::nullopt},
      {"other order", R"({"committed_generation":9,"schema_version":1})", std::nullopt},
      {"repeated key", R"({"schema_version":1,"schema_version":1,"committed_generation":0})",
       NativeStateError::VaultUnreadable},
      {"fractional version", R"({"schema_version":1.0,"committed_generation":0})", NativeStateError::VaultUnreadable},
      {"negative generation", R"({"schema_version":1,"committed_generation":-1})", NativeStateError::VaultUnreadable},
      {"version beyond 32 bits", R"({"schema_version":4294967297,"committed_generation":0})",
       NativeStateError::VaultUnreadable},
      {"array", R"([1,0])", NativeStateError::VaultUnreadable},
      {"not JSON", "schema 1", NativeStateError::VaultUnreadable},
      {"missing entry", std::nullopt, NativeStateError::VaultUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(state_, ec);
    keyring_->erase_item(key());
    craft_envelope(c.envelope);
    auto m = manager();
    auto opened = m.open(kVaultStateOwner, kVaultStatePurpose);
    if (!c.error) {
      ASSERT_TRUE(opened);
      // Only two cases open, and each carries its own generation, 4 and 9, which shows that the
      // number is read from the envelope. The name becomes a std::string because comparing two
      // char pointers would compare addresses.
      EXPECT_EQ(opened->committed_generation(), std::string(c.name) == "extra key" ? 4u : 9u);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), *c.error);
    auto recovered = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
    // An unsupported version means a readable vault in another format, not a damaged one, so even
    // open_or_set_aside refuses and leaves it in place.
    if (*c.error == NativeStateError::UnsupportedSchema) {
      ASSERT_FALSE(recovered);
      EXPECT_EQ(recovered.error(), NativeStateError::UnsupportedSchema);
      EXPECT_EQ(names_in(folder()), std::vector<std::string>{"state.vault"}) << "not set aside";
    } else {
      ASSERT_TRUE(recovered);
      EXPECT_TRUE(recovered->set_aside);
    }
  }
}

TEST_F(VaultStateTest, SetAsideNamesCountUpWithinOneSecond) {
  // No vault is opened here: setting aside works on the file alone, needs no secret and does not
  // look at the content.
  fs::create_directories(folder());
  auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto m = manager();
  // Retried when the clock ticks to the next second in the middle.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Names left by an earlier attempt would count as taken and shift the suffixes expected below.
    for (const auto& name : names_in(folder())) fs::remove(folder() / name);
    const auto before = seconds_now();
    std::vector<fs::path> moved;
    for (int i = 0; i < 3; ++i) {
      vault_state_write_all(snapshot(), "snapshot " + std::to_string(i));
      auto r = m.set_aside_unreadable(kVaultStateOwner, kVaultStatePurpose);
      ASSERT_TRUE(r);
      moved.push_back(*r);
    }
    // If the second changed, the three names may have different stems. With an unchanged second
    // 100 they are "-100", "-100-1" and "-100-2" after "unreadable", in order of the moves.
    if (seconds_now() != before) continue;
    const std::string stem = "state.vault.unreadable-" + std::to_string(before);
    EXPECT_EQ(moved[0], folder() / stem);
    EXPECT_EQ(moved[1], folder() / (stem + "-1"));
    EXPECT_EQ(moved[2], folder() / (stem + "-2"));
    EXPECT_EQ(read_whole_file(moved[2]), "snapshot 2");
    EXPECT_FALSE(fs::exists(snapshot()));
    return;
  }
  FAIL() << "the clock kept ticking over";
}

TEST_F(VaultStateTest, ReadFailuresOfAHealthySnapshotMoveNothing) {
  {
    auto s = manager().open(kVaultStateOwner, kVaultStatePurpose);
    ASSERT_TRUE(s && s->store_insert("kept", bytes_of("value")) && s->save_snapshot());
  }
  // Kept to prove that the failing opens leave the file byte for byte as it was, not merely
  // present under its name.
  const std::string before = read_whole_file(snapshot());
  // Descriptors, memory, the disk, the network file system or permissions
  // failing say nothing about the snapshot: it must never be set aside.
  for (int error : {EMFILE, ENFILE, EIO, ENOMEM, ESTALE, EACCES, EPERM, EINTR}) {
    SCOPED_TRACE(std::error_code(error, std::generic_category()).message());
    auto m = manager();
    // The fault stays on for both opens and is lifted before the first assertion, so the checks
    // themselves work on a healthy file system.
    platform::fs::set_open_failure_for_testing(error);
    auto plain = m.open(kVaultStateOwner, kVaultStatePurpose);
    auto recovered = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
    platform::fs::set_open_failure_for_testing(0);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), NativeStateError::PersistenceFailed);
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error(), NativeStateError::PersistenceFailed);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"state.vault"});
    EXPECT_EQ(read_whole_file(snapshot()), before);

    // The same manager succeeds once the fault is gone, so a failed read leaves no lasting mark on
    // it.
    auto later = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->set_aside);
    EXPECT_EQ(later->session.store_get("kept")->value(), bytes_of("value"));
  }
}

TEST_F(VaultStateTest, ASnapshotThatCannotBeOneOfOursIsSetAsideWithoutBeingRead) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      // Sparse files: no disk space, and no memory may be asked for either.
      {"one byte over the bound",
       [](const fs::path& p) {
         // Growing the real snapshot keeps its valid beginning, so the size alone must rule it
         // out. The bound is inclusive: kMaxSnapshotBytes + 1 is the first size refused.
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(storage::vault_state::kMaxSnapshotBytes + 1)), 0);
       }},
      {"a terabyte", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 40), 0); }},
      {"a FIFO",
       [](const fs::path& p) {
         // The snapshot must go first, since mkfifo fails with EEXIST on a name in use; the folder
         // case below removes it for the same reason.
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(state_, ec);
    ASSERT_TRUE(manager().open(kVaultStateOwner, kVaultStatePurpose));
    c.make(snapshot());
    // An ASSERT inside `make` returns only from that lambda, so the test has to look for the
    // failure itself before going on.
    if (HasFatalFailure()) return;

    auto m = manager();
    // Both results are assigned inside the lambda and so need a value beforehand. They start with
    // an error that the checks below reject, so a call that never ran cannot pass.
    base::Expected<NativeStateSession, NativeStateError> plain = base::unexpected(NativeStateError::PersistenceFailed);
    base::Expected<NativeStateManager::Opened, NativeStateError> recovered =
        base::unexpected(NativeStateError::PersistenceFailed);
    // Opening a FIFO for reading normally blocks until a writer arrives. If that happens, the
    // watchdog frees the call after five seconds, and the test fails instead of hanging.
    EXPECT_FALSE(vault_state_needed_a_writer(snapshot(), [&] {
      plain = m.open(kVaultStateOwner, kVaultStatePurpose);
      recovered = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
    })) << "the open waited for a writer";
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), NativeStateError::VaultUnreadable);
    ASSERT_TRUE(recovered) << storage::vault_state::error_name(recovered.error());
    EXPECT_TRUE(recovered->set_aside);
    // The odd object moved away whole and a fresh regular snapshot took its name; the second entry
    // in the folder is what was moved.
    EXPECT_TRUE(fs::is_regular_file(snapshot()));
    EXPECT_EQ(names_in(folder()).size(), 2u);
  }
}

TEST_F(VaultStateTest, AFolderWithoutItsSearchBitFailsAtOnceAndMovesNothing) {
  ASSERT_TRUE(manager().open(kVaultStateOwner, kVaultStatePurpose));
  // The child runs as the owner of the namespace folder, which lost its
  // search bit (as nobody when we are root, who would not be refused).
  for (const auto& p : {root_, root_ / "data", state_}) fs::permissions(p, fs::perms(0755));
  // Root ignores permission bits, so the child will run as 65534 and must own the folder and file,
  // as the ordinary user would.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(snapshot().c_str(), 65534, 65534), 0);
  }
  // Mode 0600 still lets the owner list the folder but not reach anything in it: lookups inside
  // fail with EACCES. That is neither a missing snapshot nor a bad one.
  ASSERT_EQ(::chmod(folder().c_str(), 0600), 0);

  const int code = exit_code_in_child([&]() -> int {
    auto m = manager();
    auto opened = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
    // The error may be read only when there is no value, so `opened` is tested first. Codes 1 and
    // 2 tell the parent which of the two calls went wrong.
    if (opened || opened.error() != NativeStateError::PersistenceFailed) return 1;
    auto moved = m.set_aside_unreadable(kVaultStateOwner, kVaultStatePurpose);
    if (moved || moved.error() != NativeStateError::PersistenceFailed) return 2;
    return 0;
  });
  // Restored before any check can end the test: cleaning up adds permissions to the temporary root
  // only, and an ordinary user could not empty this folder without its search bit.
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  EXPECT_EQ(code, 0) << "-1: the child hung";
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"state.vault"});
}

TEST_F(VaultStateTest, SetAsideIsDoneOnceTheMoveHappened) {
  ASSERT_TRUE(manager().open(kVaultStateOwner, kVaultStatePurpose));
  const std::string before = read_whole_file(snapshot());
  // The folder's fsync after the move fails: the move happened all the same.
  platform::fs::set_fsync_failure_for_testing(EIO);
  auto moved = manager().set_aside_unreadable(kVaultStateOwner, kVaultStatePurpose);
  platform::fs::set_fsync_failure_for_testing(0);
  // Reporting an error here would tell the caller that the snapshot is still in place, when its
  // name is already free.
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->filename().string().starts_with("state.vault.unreadable-"));
  EXPECT_EQ(read_whole_file(*moved), before);
  EXPECT_FALSE(fs::exists(snapshot()));
}

TEST_F(VaultStateTest, SetAsideGivesUpWhenEveryNameIsTaken) {
  fs::create_directories(folder());
  auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Opened without O_EXCL, so a name already taken by an earlier attempt is accepted again on a
  // retry.
  auto take = [&](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
  };
  // Every name of this second and the next two is taken; retried when the
  // clock went past them meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    vault_state_write_all(snapshot(), "snapshot");
    // With first = 100, the names of seconds 100, 101 and 102 are taken. That leaves time to
    // create the files and still make the call within the covered span.
    const auto first = seconds_now();
    for (auto s = first; s < first + 3; ++s) {
      const std::string stem = "state.vault.unreadable-" + std::to_string(s);
      take(folder() / stem);
      // Counting starts at 1 because the bare stem is the first name, which makes
      // kMaxSetAsideNames names for each second.
      for (unsigned n = 1; n < storage::vault_state::kMaxSetAsideNames; ++n) {
        take(folder() / (stem + "-" + std::to_string(n)));
      }
    }
    if (HasFatalFailure()) return;
    auto moved = manager().set_aside_unreadable(kVaultStateOwner, kVaultStatePurpose);
    // From second 103 in that example the call may have found a free name, so its result proves
    // nothing. The next attempt writes the snapshot anew, as it may have been moved.
    if (seconds_now() >= first + 3) continue;
    ASSERT_FALSE(moved) << moved->filename();
    EXPECT_EQ(moved.error(), NativeStateError::PersistenceFailed);
    EXPECT_EQ(read_whole_file(snapshot()), "snapshot");
    return;
  }
  FAIL() << "the clock kept running past the names taken";
}

TEST_F(VaultStateTest, SetAsideWithoutSnapshotFails) {
  // Nothing exists on disk, not even the folder. Having nothing to move is an error, not an empty
  // success.
  auto r = manager().set_aside_unreadable(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NativeStateError::PersistenceFailed);
}

TEST_F(VaultStateTest, EraseNamespaceKeyRemovesFolderThenKeyringItem) {
  auto m = manager();
  ASSERT_TRUE(m.open(kVaultStateOwner, kVaultStatePurpose));
  // A file that is no part of the vault shows that the folder is removed with all its contents,
  // not just the snapshot.
  vault_state_write_all(folder() / "plain-file", "beside the vault");
  ASSERT_TRUE(m.erase_namespace_key(key()));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(keyring_->item(key()));

  // No folder: the keyring item is still deleted.
  keyring_->set_item("v1_lonely", std::vector<std::uint8_t>(32, 1));
  // The argument is the finished namespace key and is used as it stands, without owner or purpose.
  // This also makes a second try useful after the folder has gone but the item has not.
  ASSERT_TRUE(m.erase_namespace_key("v1_lonely"));
  EXPECT_FALSE(keyring_->item("v1_lonely"));

  // The keyring refuses: the folder is gone all the same.
  ASSERT_TRUE(m.open(kVaultStateOwner, kVaultStatePurpose));
  // Shows the order: the folder is removed before the keyring is asked, so a refusal leaves a
  // secret without a vault, never a vault without its secret.
  keyring_->set_failing(Operation::Remove, true);
  auto failed = m.erase_namespace_key(key());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NativeStateError::PlatformSecretUnavailable);
  EXPECT_FALSE(fs::exists(folder()));

  // Only plain folder names are accepted.
  for (const char* bad : {"", ".", "..", "../state", "a/b"}) {
    // Joined to the state folder, "" and "." would mean that folder itself and ".." its parent, so
    // erasing them would reach every namespace. The check after the loop confirms that it
    // survived.
    auto r = m.erase_namespace_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), NativeStateError::PersistenceFailed);
  }
  EXPECT_TRUE(fs::exists(state_));
}

TEST_F(VaultStateTest, RootSecretStoreFailuresAreUnavailableAndNeverSetAside) {
  ASSERT_TRUE(manager().open(kVaultStateOwner, kVaultStatePurpose));
  keyring_->set_failing(Operation::Load, true);
  auto m = manager();
  // A keyring that cannot answer is not one without the item. Taking the failure for a missing
  // secret would move a good vault aside, so this error must stay distinct from RootSecretMissing.
  auto r = m.open_or_set_aside(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NativeStateError::PlatformSecretUnavailable);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"state.vault"});
  keyring_->set_failing(Operation::Load, false);

  // A new vault whose secret cannot be saved: nothing is created on disk.
  keyring_->set_failing(Operation::Save, true);
  // Uses a fresh owner so that open has to make and save a secret. The save comes before the
  // folder is created, hence no folder after the failure.
  auto fresh = manager().open("owner-2", kVaultStatePurpose);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), NativeStateError::PlatformSecretUnavailable);
  EXPECT_FALSE(fs::exists(manager().namespace_directory("owner-2", kVaultStatePurpose)));
  keyring_->set_failing(Operation::Save, false);

  // No randomness for a new secret: unavailable, nothing saved.
  base::random::set_failure_for_testing(true);
  // Another unused owner, since an existing secret would be loaded and no random bytes drawn for
  // it.
  auto no_random = manager().open("owner-3", kVaultStatePurpose);
  base::random::set_failure_for_testing(false);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error(), NativeStateError::PlatformSecretUnavailable);
  EXPECT_FALSE(keyring_->item(storage::namespace_::derive_namespace_key("owner-3", kVaultStatePurpose)));
}

TEST_F(VaultStateTest, AbnormalEndBreaksTheStoreForGood) {
  auto store = std::make_unique<MemoryRootSecretStore>(keyring_);
  // The manager takes over the store, so this pointer is good only while `m` lives. It lets the
  // test call the broken store directly.
  auto* raw = store.get();
  NativeStateManager m(state_, std::move(store));
  // The store throws in the middle of a load, yet the manager's caller sees an ordinary error and
  // no exception.
  keyring_->throw_on_next(Operation::Load);
  auto broken = m.open(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), NativeStateError::PlatformSecretUnavailable);

  // Counted after the failure, so equality below shows that later loads are refused before they
  // reach the keyring. Save was never reached, and the keyring holds no account.
  const auto calls = keyring_->calls(Operation::Load);
  EXPECT_EQ(raw->load(key()).error(), NativeStateError::PlatformSecretUnavailable);
  EXPECT_EQ(raw->save(key(), std::vector<std::uint8_t>(32)).error(), NativeStateError::PlatformSecretUnavailable);
  EXPECT_EQ(raw->remove(key()).error(), NativeStateError::PlatformSecretUnavailable);
  EXPECT_EQ(keyring_->calls(Operation::Load), calls) << "a broken store touches nothing";
  EXPECT_EQ(keyring_->calls(Operation::Save), 0u);
  EXPECT_TRUE(keyring_->accounts().empty());

  // Another store over the same keyring is unaffected.
  EXPECT_TRUE(manager().open(kVaultStateOwner, kVaultStatePurpose));
}

TEST_F(VaultStateTest, UnwritableStateFolderIsPersistenceFailed) {
  fs::create_directories(state_.parent_path());
  // A plain file in the folder's place makes creation fail even for root, whom permission bits
  // would not stop.
  vault_state_write_all(state_, "a file where the state folder should be");
  auto r = manager().open(kVaultStateOwner, kVaultStatePurpose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NativeStateError::PersistenceFailed);
  EXPECT_TRUE(keyring_->item(key())) << "the secret is written before the folder";
}

}  // namespace
