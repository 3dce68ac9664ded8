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

#include <cstdint>
#include <filesystem>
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
// A save rewrites the whole file (compaction) instead of appending when the
// file would hold more than twice the bytes of a rewritten one, or more than
// this many commits since its full index, so that opening stays bounded.
inline constexpr std::uint32_t kMaxCommitsSinceIndex = 4096;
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
  virtual base::Expected<std::optional<base::SecretBytes>, NativeStateError> load(
      std::string_view namespace_key) = 0;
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

class NativeStateManager;

class NativeStateSession {
 public:
  NativeStateSession(NativeStateSession&&) noexcept = default;
  NativeStateSession& operator=(NativeStateSession&&) noexcept = default;
  NativeStateSession(const NativeStateSession&) = delete;
  NativeStateSession& operator=(const NativeStateSession&) = delete;
  ~NativeStateSession() = default;

  // The entry's bytes (a copy), or none when absent. A stored value is read
  // from the snapshot file and authenticated here; one that fails is
  // VaultUnreadable, one that cannot be read now PersistenceFailed.
  base::Expected<std::optional<std::vector<std::uint8_t>>, NativeStateError> store_get(
      std::string_view name) const;
  // Inserts or replaces an entry in memory. The caller's buffer is wiped.
  base::Expected<void, NativeStateError> store_insert(std::string name,
                                                      std::vector<std::uint8_t> value);
  // Removes an entry in memory and returns its previous bytes, or none.
  base::Expected<std::optional<std::vector<std::uint8_t>>, NativeStateError> store_delete(
      std::string_view name);
  // Makes every change since the last save durable in the snapshot file:
  // appended as one commit, or the whole vault rewritten atomically when the
  // file is due for compaction. On failure the file is as it was and the
  // changes stay in memory.
  base::Expected<void, NativeStateError> save_snapshot();

  std::uint64_t committed_generation() const noexcept { return committed_generation_; }
  std::uint32_t schema_version() const noexcept { return schema_version_; }
  const std::filesystem::path& snapshot_path() const noexcept { return snapshot_path_; }

 private:
  friend class NativeStateManager;
  NativeStateSession(std::filesystem::path snapshot_path, base::GuardedKey32 key);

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

  std::filesystem::path snapshot_path_;
  base::GuardedKey32 key_;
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
};

class NativeStateManager {
 public:
  // Touches no file and no keyring item. The state folder is created (with
  // its missing parents, all private) by the first open().
  NativeStateManager(std::filesystem::path state_dir, std::unique_ptr<RootSecretStore> store);

  // Opens the vault of (owner, purpose), creating it (root secret, folder,
  // snapshot with the schema envelope) when neither secret nor snapshot
  // exists. The state and namespace folders are made private (0700) and
  // temporary snapshot files of writers that certainly ended are removed. VaultUnreadable is kept for a snapshot whose content is at fault
  // (not a regular file, larger than kMaxSnapshotBytes, not unsealed by its
  // key, no partition or envelope); a snapshot that could not be read for
  // any other reason (descriptors, memory, I/O, permissions) is
  // PersistenceFailed, so that nobody sets a healthy vault aside.
  base::Expected<NativeStateSession, NativeStateError> open(std::string_view owner,
                                                            std::string_view purpose);

  struct Opened {
    NativeStateSession session;
    bool set_aside = false;  // an unreadable snapshot was moved away first
  };
  // open(); when that fails with RootSecretMissing or VaultUnreadable, the
  // snapshot is set aside and a new vault opened. Every other failure is
  // returned as it is, with nothing moved.
  base::Expected<Opened, NativeStateError> open_or_set_aside(std::string_view owner,
                                                             std::string_view purpose);

  // Moves the snapshot to "<name>.unreadable-<unix seconds>", adding "-1",
  // "-2", ... when that name is taken (at most kMaxSetAsideNames names).
  // Returns the new path once the move happened, even when the folder's
  // fsync after it fails.
  base::Expected<std::filesystem::path, NativeStateError> set_aside_unreadable(
      std::string_view owner, std::string_view purpose);

  // Removes the folder `namespace_key` of the state folder with everything in
  // it, then the keyring item of that key.
  base::Expected<void, NativeStateError> erase_namespace_key(std::string_view namespace_key);

  // The namespace folder, without touching the disk.
  std::filesystem::path namespace_directory(std::string_view owner, std::string_view purpose) const;

  const std::filesystem::path& state_dir() const noexcept { return state_dir_; }

 private:
  base::Expected<NativeStateSession, NativeStateError> open_vault(std::string_view owner,
                                                                  std::string_view purpose);
  base::Expected<std::filesystem::path, NativeStateError> set_aside(std::string_view owner,
                                                                    std::string_view purpose);

  std::filesystem::path state_dir_;
  std::unique_ptr<RootSecretStore> store_;
};

}  // namespace storage::vault_state
