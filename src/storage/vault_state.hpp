#pragma once
// Encrypted vaults: one folder per namespace inside the state folder, holding
// one encrypted snapshot whose key is the namespace's 32-byte root secret from
// the root secret store (the user's keyring in the application).
//
// NativeStateManager opens, creates, sets aside and erases vaults;
// NativeStateSession is one open vault: it keeps the index of the snapshot
// file (names, places, sealed metadata) and decrypts a value when it is read,
// with a small bounded cache of plaintexts; changes are kept in memory and
// reach the disk only through save_snapshot(), which appends them to the
// snapshot file as one commit (vault_snapshot.hpp has the format).
//
// Managers and sessions take no lock of their own: callers serialise their
// use (the custodian under its session lock, the sign-in runtime and phone
// pairing under their own locks).
//
// Compaction stays off the save path: the save that finds the file due
// appends its commit as usual and starts a thread of the session's own that
// copies the live values, as they stand at that save, to a new file while
// later saves go on appending to the old one. The first save after the copy
// is done (still under its caller's serialisation) appends what changed since
// to the new file as one commit and renames it over the snapshot (a save
// that finds the old file grown far past its live bytes waits for the copy
// first, so puts cannot outrun it for good). Until that rename the old file
// is complete and the new one is a temporary file, which
// a crash leaves for the next open to remove; after it, the replaced file's
// blocks are given back in steps by a thread of their own (unless another
// session still reads from it); closing the session completes a
// small vault's compaction and drops a large one's copy with its file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "platform/fd.hpp"
#include "storage/vault_snapshot.hpp"

namespace storage::vault_state {

enum class NativeStateError {
  PlatformSecretUnavailable,
  RootSecretMissing,
  RootSecretMalformed,
  VaultUnreadable,
  PersistenceFailed,
  UnsupportedSchema,
};

// "PlatformSecretUnavailable", ... (for diagnostics and tests).
std::string_view error_name(NativeStateError error) noexcept;

// The one partition every vault holds, and the entry that marks its schema.
inline constexpr std::string_view kPartitionName = "tamsel-zorva-native-state-v1";
inline constexpr std::string_view kSchemaEnvelopeEntry = "schema-envelope";
inline constexpr std::uint32_t kSchemaVersion = 1;
// The snapshot file inside a namespace folder, and the infix of its set-aside
// names ("state.vault.unreadable-<seconds>[-<n>]").
inline constexpr std::string_view kSnapshotFileName = "state.vault";
inline constexpr std::string_view kSetAsideInfix = ".unreadable-";
inline constexpr std::size_t kRootSecretSize = 32;
// The largest snapshot file read. It leaves room for the largest vault any
// owner keeps (the custodian's, every namespace full of records of the
// largest payload, which it checks at compile time); a larger file cannot be
// one of ours and is unreadable.
inline constexpr std::uint64_t kMaxSnapshotBytes = std::uint64_t{8} << 30;
// A vault is compacted (its live values copied to a new file that replaces
// it) once the file holds more than twice the bytes of a rewritten one, or
// more than this many commits since its full index, so that opening stays
// bounded.
inline constexpr std::uint32_t kMaxCommitsSinceIndex = 4096;
// While a compaction copies, saves go on appending to the old file until it
// holds twice the vault's live bytes and as much again (at least this many
// bytes) on top; the save that goes past waits for the copy and completes it.
inline constexpr std::uint64_t kMinAppendsDuringCopy = 64 * 1024;
// The file a compaction replaced is given back by a thread of its own, cut
// from its end by this many bytes at a time, each step made durable before
// the next and followed by a short pause (a file system that discards freed
// blocks makes every fsync of the volume wait for the discard of what its
// commit frees, and a virtual disk may go on discarding after it answered).
// Measured on such a disk, 190 MiB given back 4 MiB at a time, back to back,
// still stalled a put 20-50 ms; 1 MiB with 2 ms between steps left the
// longest put where it is without compactions (5-8 ms). The whole file takes
// about a second to go, off every caller's path.
inline constexpr std::uint64_t kReleaseStepBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kReleaseStepPause{2};
// A session closed while its vault compacts waits for the copy and completes
// it when the live values take at most this many bytes; a larger copy is
// dropped.
inline constexpr std::uint64_t kCompactOnCloseBytes = 1024 * 1024;
// The plaintext cache of a session: values of at most kCachedValueBytes, at
// most kCachedValues of them and kCacheBytes in all.
inline constexpr std::size_t kCachedValueBytes = 256 * 1024;
inline constexpr std::size_t kCachedValues = 32;
inline constexpr std::size_t kCacheBytes = 2 * 1024 * 1024;
// Names tried for a set-aside snapshot within one second before giving up.
inline constexpr unsigned kMaxSetAsideNames = 1000;

// The keeper of each namespace's root secret, addressed by namespace key.
class RootSecretStore {
 public:
  virtual ~RootSecretStore() = default;

  // The stored bytes whatever their length (the manager checks it), or none
  // when no item exists. Any other outcome is PlatformSecretUnavailable.
  virtual base::Expected<std::optional<base::SecretBytes>, NativeStateError> load(std::string_view namespace_key) = 0;
  // Adds the item or replaces its value.
  virtual base::Expected<void, NativeStateError> save(std::string_view namespace_key,
                                                      std::span<const std::uint8_t> secret) = 0;
  // Removes the item; succeeds also when there is none. (Named `remove`
  // because `delete` is a keyword.)
  virtual base::Expected<void, NativeStateError> remove(std::string_view namespace_key) = 0;
};

// The entry "schema-envelope": {"schema_version":1,"committed_generation":0}.
struct StateEnvelope {
  std::uint32_t schema_version = kSchemaVersion;
  std::uint64_t committed_generation = 0;
};

// Compact JSON, keys in the order above.
std::string write_state_envelope(const StateEnvelope& envelope);
// Both keys required in any order, other keys ignored, a repeated key or a
// value of the wrong type refused.
std::optional<StateEnvelope> read_state_envelope(std::string_view text);

// Test seams, process-wide. The commit count that makes a vault due for
// compaction (0: kMaxCommitsSinceIndex).
void set_max_commits_since_index_for_testing(std::uint32_t commits) noexcept;
// Called on the compaction thread once the new file has its header and index
// and before any value is copied (empty: nothing).
void set_compaction_copy_hook_for_testing(std::function<void()> hook);
// Compactions that replaced a snapshot so far, and the time they took: the
// copy on its thread, and the catch-up and rename on the saving thread; and
// the replaced files whose blocks were given back in steps.
struct CompactionTally {
  std::uint64_t renamed = 0;
  std::chrono::nanoseconds copying{0};
  std::chrono::nanoseconds catching_up{0};
  std::chrono::nanoseconds longest_catch_up{0};
  std::uint64_t released_in_steps = 0;
};
CompactionTally compaction_tally_for_testing() noexcept;
// Called on the releasing thread with each file a compaction replaced, just
// before its last descriptor of it closes: the file as it is left (its size
// 0 once given back in steps) and whether it was cut in steps (empty:
// nothing).
struct ReleasedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  bool in_steps = false;
};
void set_release_hook_for_testing(std::function<void(const ReleasedFile&)> hook);

class NativeStateManager;
struct BackgroundCompaction;

class NativeStateSession {
 public:
  NativeStateSession(NativeStateSession&&) noexcept;
  NativeStateSession& operator=(NativeStateSession&&) noexcept;
  NativeStateSession(const NativeStateSession&) = delete;
  NativeStateSession& operator=(const NativeStateSession&) = delete;
  // Completes a compaction in progress when the live values take at most
  // kCompactOnCloseBytes; otherwise stops it and removes its file.
  ~NativeStateSession();

  // The entry's bytes (a copy), or none when absent. A stored value is read
  // from the snapshot file and authenticated here; one that fails is
  // VaultUnreadable, one that cannot be read now PersistenceFailed.
  base::Expected<std::optional<std::vector<std::uint8_t>>, NativeStateError> store_get(std::string_view name) const;
  // Inserts or replaces an entry in memory. The caller's buffer is wiped.
  base::Expected<void, NativeStateError> store_insert(std::string name, std::vector<std::uint8_t> value);
  // Removes an entry in memory and returns its previous bytes, or none.
  base::Expected<std::optional<std::vector<std::uint8_t>>, NativeStateError> store_delete(std::string_view name);
  // Makes every change since the last save durable in the snapshot file:
  // appended as one commit (the whole vault rewritten atomically instead when
  // the file is not one this session can append to). On failure the file is
  // as it was and the changes stay in memory. Starts a compaction when the
  // file is due, and completes one whose copy is done.
  base::Expected<void, NativeStateError> save_snapshot();

  // Whether a compaction's copy is running or waits for the next save.
  bool compaction_pending() const noexcept;

  std::uint64_t committed_generation() const noexcept { return committed_generation_; }
  std::uint32_t schema_version() const noexcept { return schema_version_; }
  const std::filesystem::path& snapshot_path() const noexcept { return snapshot_path_; }

 private:
  friend class NativeStateManager;
  NativeStateSession(std::filesystem::path snapshot_path, base::Key32 key);

  // A bounded set of recently read plaintexts, in wiped buffers.
  struct CachedValue {
    std::string name;
    base::SecretBytes value;
    std::uint64_t used = 0;
  };

  bool has_partition() const;
  const std::optional<base::SecretBytes>* pending(std::string_view name) const;
  void remember(std::string_view name, const base::SecretBytes& value) const;
  void forget(std::string_view name) const;
  // Whether the file at the snapshot path is still the one this session
  // read and wrote, with nothing added by anyone else.
  bool file_is_ours() const;
  std::uint64_t live_bytes_after_changes() const;
  base::Expected<void, NativeStateError> append(const vault_snapshot::Commit& commit);
  base::Expected<void, NativeStateError> rewrite();
  void changes_saved();
  void start_compaction();
  void finish_compaction();

  std::filesystem::path snapshot_path_;
  base::Key32 key_;
  platform::Fd file_;  // the snapshot file the index describes
  bool writable_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  vault_snapshot::Index index_;
  std::uint64_t end_ = 0;        // where the next commit goes
  std::uint64_t file_size_ = 0;  // above end_ while a torn tail is still to be cut
  vault_snapshot::Digest chain_{};
  std::uint32_t commits_ = 0;
  // The next save rewrites the whole file: a version 1 file, or a tail in
  // doubt after a failed append.
  bool rewrite_due_ = false;
  // Changes since the last save in the one partition; none = removed.
  std::map<std::string, std::optional<base::SecretBytes>, std::less<>> pending_;
  mutable std::vector<CachedValue> cache_;
  mutable std::uint64_t cache_clock_ = 0;
  std::uint64_t committed_generation_ = 0;
  std::uint32_t schema_version_ = kSchemaVersion;
  std::unique_ptr<BackgroundCompaction> compaction_;
};

class NativeStateManager {
 public:
  // Touches no file and no keyring item. The state folder is created (with
  // its missing parents, all private) by the first open().
  NativeStateManager(std::filesystem::path state_dir, std::unique_ptr<RootSecretStore> store);

  // Opens the vault of (owner, purpose), creating it (root secret, folder,
  // snapshot with the schema envelope) when neither secret nor snapshot
  // exists. The state and namespace folders are made private (0700) and
  // temporary snapshot files of writers that certainly ended are removed. VaultUnreadable is kept for a snapshot whose
  // content is at fault (not a regular file, larger than kMaxSnapshotBytes, not unsealed by its key, no partition or
  // envelope); a snapshot that could not be read for any other reason (descriptors, memory, I/O, permissions) is
  // PersistenceFailed, so that nobody sets a healthy vault aside.
  //
  // The session keeps the vault's key in guarded memory; an owner that opens
  // the vault for one call and drops the session at its end passes
  // Hold::per_call, and the key is then kept in ordinary memory wiped with
  // the session.
  base::Expected<NativeStateSession, NativeStateError> open(std::string_view owner, std::string_view purpose,
                                                            base::Key32::Hold hold = base::Key32::Hold::long_lived);

  struct Opened {
    NativeStateSession session;
    bool set_aside = false;  // an unreadable snapshot was moved away first
  };
  // open(); when that fails with RootSecretMissing or VaultUnreadable, the
  // snapshot is set aside and a new vault opened. Every other failure is
  // returned as it is, with nothing moved.
  base::Expected<Opened, NativeStateError> open_or_set_aside(std::string_view owner, std::string_view purpose,
                                                             base::Key32::Hold hold = base::Key32::Hold::long_lived);

  // Moves the snapshot to "<name>.unreadable-<unix seconds>", adding "-1",
  // "-2", ... when that name is taken (at most kMaxSetAsideNames names).
  // Returns the new path once the move happened, even when the folder's
  // fsync after it fails.
  base::Expected<std::filesystem::path, NativeStateError> set_aside_unreadable(std::string_view owner,
                                                                               std::string_view purpose);

  // Removes the folder `namespace_key` of the state folder with everything in
  // it, then the keyring item of that key.
  base::Expected<void, NativeStateError> erase_namespace_key(std::string_view namespace_key);

  // The namespace folder, without touching the disk.
  std::filesystem::path namespace_directory(std::string_view owner, std::string_view purpose) const;

  const std::filesystem::path& state_dir() const noexcept { return state_dir_; }

 private:
  base::Expected<NativeStateSession, NativeStateError> open_vault(std::string_view owner, std::string_view purpose,
                                                                  base::Key32::Hold hold);
  base::Expected<std::filesystem::path, NativeStateError> set_aside(std::string_view owner, std::string_view purpose);

  std::filesystem::path state_dir_;
  std::unique_ptr<RootSecretStore> store_;
};

}  // namespace storage::vault_state
