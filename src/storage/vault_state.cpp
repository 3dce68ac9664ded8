#include "storage/vault_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "storage/namespace.hpp"

namespace storage::vault_state {

namespace {

using base::unexpected;

enum class Presence { Absent, RegularFile, SomethingElse, Unknown };

// What is at `path` (a dangling link is something). Unknown when that cannot
// be learnt: an unreadable folder must never be mistaken for an empty one
// (and given a fresh root secret) nor for a damaged one (and set aside).
Presence presence_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return S_ISREG(st.st_mode) ? Presence::RegularFile : Presence::SomethingElse;
  }
  return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// Whether a failed read of a snapshot says something about the file itself
// rather than about the machine at the moment.
bool is_content_failure(const std::error_code& error) {
  return error == std::errc::file_too_large || error == std::errc::invalid_argument;
}

std::vector<std::uint8_t> to_vector(const vault_snapshot::Entry& entry) {
  return {entry.value.data(), entry.value.data() + entry.value.size()};
}

}  // namespace

std::string_view error_name(NativeStateError error) noexcept {
  switch (error) {
    case NativeStateError::PlatformSecretUnavailable: return "PlatformSecretUnavailable";
    case NativeStateError::RootSecretMissing: return "RootSecretMissing";
    case NativeStateError::RootSecretMalformed: return "RootSecretMalformed";
    case NativeStateError::VaultUnreadable: return "VaultUnreadable";
    case NativeStateError::PersistenceFailed: return "PersistenceFailed";
    case NativeStateError::UnsupportedSchema: return "UnsupportedSchema";
  }
  return "NativeStateError";
}

// ---- schema envelope --------------------------------------------------------

constexpr auto json_record(base::json::Tag<StateEnvelope>) {
  return base::json::record<StateEnvelope>("StateEnvelope")
      .field("schema_version", &StateEnvelope::schema_version)
      .field("committed_generation", &StateEnvelope::committed_generation)
      .no_array_form()
      .ignore_unknown_fields();
}

std::string write_state_envelope(const StateEnvelope& envelope) {
  return "{\"schema_version\":" + std::to_string(envelope.schema_version) +
         ",\"committed_generation\":" + std::to_string(envelope.committed_generation) + "}";
}

std::optional<StateEnvelope> read_state_envelope(std::string_view text) {
  auto read = base::json::read_text<StateEnvelope>(text);
  if (!read) return std::nullopt;
  return *read;
}

// ---- session ------------------------------------------------------------------

NativeStateSession::NativeStateSession(vault_snapshot::Contents contents,
                                       std::filesystem::path snapshot_path,
                                       base::GuardedKey32 key, std::uint64_t committed_generation)
    : contents_(std::move(contents)),
      snapshot_path_(std::move(snapshot_path)),
      key_(std::move(key)),
      committed_generation_(committed_generation) {}

vault_snapshot::Entries* NativeStateSession::partition() {
  auto it = contents_.partitions.find(kPartitionName);
  return it == contents_.partitions.end() ? nullptr : &it->second;
}

const vault_snapshot::Entries* NativeStateSession::partition() const {
  auto it = contents_.partitions.find(kPartitionName);
  return it == contents_.partitions.end() ? nullptr : &it->second;
}

base::Expected<std::optional<std::vector<std::uint8_t>>, NativeStateError>
NativeStateSession::store_get(std::string_view name) const {
  const auto* entries = partition();
  if (entries == nullptr) return unexpected(NativeStateError::VaultUnreadable);
  auto it = entries->find(name);
  if (it == entries->end()) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(to_vector(it->second));
}

base::Expected<void, NativeStateError> NativeStateSession::store_insert(
    std::string name, std::vector<std::uint8_t> value) {
  auto* entries = partition();
  if (entries == nullptr) {
    base::wipe(value);
    return unexpected(NativeStateError::VaultUnreadable);
  }
  base::SecretBytes stored(value);
  base::wipe(value);
  entries->insert_or_assign(std::move(name), vault_snapshot::Entry(std::move(stored)));
  return {};
}

base::Expected<std::optional<std::vector<std::uint8_t>>, NativeStateError>
NativeStateSession::store_delete(std::string_view name) {
  auto* entries = partition();
  if (entries == nullptr) return unexpected(NativeStateError::VaultUnreadable);
  auto it = entries->find(name);
  if (it == entries->end()) return std::optional<std::vector<std::uint8_t>>();
  std::optional<std::vector<std::uint8_t>> previous(to_vector(it->second));
  entries->erase(it);
  return previous;
}

base::Expected<void, NativeStateError> NativeStateSession::save_snapshot() {
  bool sealed = false;
  try {
    sealed = vault_snapshot::seal(contents_, key_, sealed_);
  } catch (const std::bad_alloc&) {
    sealed = false;
  }
  if (!sealed) return unexpected(NativeStateError::PersistenceFailed);
  if (!platform::fs::write_file_atomically(snapshot_path_, sealed_.bytes(), 0600)) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
  return {};
}

// ---- manager ------------------------------------------------------------------

NativeStateManager::NativeStateManager(std::filesystem::path state_dir,
                                       std::unique_ptr<RootSecretStore> store)
    : state_dir_(std::move(state_dir)), store_(std::move(store)) {}

std::filesystem::path NativeStateManager::namespace_directory(std::string_view owner,
                                                              std::string_view purpose) const {
  return state_dir_ / namespace_::derive_namespace_key(owner, purpose);
}

base::Expected<NativeStateSession, NativeStateError> NativeStateManager::open(
    std::string_view owner, std::string_view purpose) {
  // Failures are values: memory that cannot be had is a failure to persist,
  // never a reason to set the vault aside.
  try {
    return open_vault(owner, purpose);
  } catch (const std::bad_alloc&) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
}

base::Expected<NativeStateSession, NativeStateError> NativeStateManager::open_vault(
    std::string_view owner, std::string_view purpose) {
  const std::string key = namespace_::derive_namespace_key(owner, purpose);
  const auto folder = state_dir_ / key;
  const auto snapshot = folder / kSnapshotFileName;
  const Presence found = presence_at(snapshot);
  if (found == Presence::Unknown) return unexpected(NativeStateError::PersistenceFailed);
  const bool existed = found != Presence::Absent;

  // The secret lives only in wiped buffers (SecretBytes, then guarded memory).
  base::SecretBytes secret;
  {
    auto loaded = store_->load(key);
    if (!loaded) return unexpected(loaded.error());
    if (loaded->has_value()) {
      secret = std::move(**loaded);
    } else if (existed) {
      return unexpected(NativeStateError::RootSecretMissing);
    } else {
      base::SecretBytes fresh(kRootSecretSize);
      if (!platform::random::fill(fresh.span())) {
        return unexpected(NativeStateError::PlatformSecretUnavailable);
      }
      if (auto saved = store_->save(key, fresh.span()); !saved) return unexpected(saved.error());
      secret = std::move(fresh);
    }
  }
  if (secret.size() != kRootSecretSize) return unexpected(NativeStateError::RootSecretMalformed);

  // Both folders are private: made 0700, or narrowed to it when found wider.
  if (!platform::fs::ensure_private_directory(state_dir_) ||
      !platform::fs::ensure_private_directory(folder)) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
  if (!platform::fs::exclude_from_backups(folder)) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
  // Saves cut short by a killed writer leave their temporary file behind.
  platform::fs::remove_stale_temp_files(folder, kSnapshotFileName);

  // Guarded memory that cannot be had says nothing about the snapshot.
  auto key_holder = base::GuardedKey32::from_bytes(secret.span());
  secret.clear();
  if (!key_holder) return unexpected(NativeStateError::PersistenceFailed);

  // Only a fault of the file itself makes an existing vault unreadable; a
  // snapshot that appeared after the first look is no vault of ours yet.
  const NativeStateError content_failure =
      existed ? NativeStateError::VaultUnreadable : NativeStateError::PersistenceFailed;
  vault_snapshot::Contents contents;
  const Presence now = presence_at(snapshot);
  if (now == Presence::Unknown) return unexpected(NativeStateError::PersistenceFailed);
  if (now == Presence::SomethingElse) return unexpected(content_failure);
  // Gone since the first look: moved by someone else, not damaged.
  if (existed && now == Presence::Absent) return unexpected(NativeStateError::PersistenceFailed);
  if (now == Presence::RegularFile) {
    auto file = platform::fs::read_file(snapshot, kMaxSnapshotBytes);
    if (!file) {
      return unexpected(is_content_failure(file.error()) ? content_failure
                                                         : NativeStateError::PersistenceFailed);
    }
    auto unsealed = vault_snapshot::unseal(std::move(*file), *key_holder);
    if (!unsealed) {
      return unexpected(unsealed.error() == vault_snapshot::UnsealError::Unreadable
                            ? content_failure
                            : NativeStateError::PersistenceFailed);
    }
    contents = std::move(*unsealed);
  }

  if (existed) {
    auto it = contents.partitions.find(kPartitionName);
    if (it == contents.partitions.end()) return unexpected(NativeStateError::VaultUnreadable);
    auto entry = it->second.find(kSchemaEnvelopeEntry);
    if (entry == it->second.end()) return unexpected(NativeStateError::VaultUnreadable);
    auto envelope = read_state_envelope(entry->second.value.view());
    if (!envelope) return unexpected(NativeStateError::VaultUnreadable);
    if (envelope->schema_version != kSchemaVersion) {
      return unexpected(NativeStateError::UnsupportedSchema);
    }
    return NativeStateSession(std::move(contents), snapshot, std::move(*key_holder),
                              envelope->committed_generation);
  }

  contents.partitions.insert_or_assign(std::string(kPartitionName), vault_snapshot::Entries{});
  NativeStateSession session(std::move(contents), snapshot, std::move(*key_holder), 0);
  const std::string envelope = write_state_envelope(StateEnvelope{});
  auto inserted = session.store_insert(std::string(kSchemaEnvelopeEntry),
                                       std::vector<std::uint8_t>(envelope.begin(), envelope.end()));
  if (!inserted) return unexpected(NativeStateError::PersistenceFailed);
  if (!session.save_snapshot()) return unexpected(NativeStateError::PersistenceFailed);
  return session;
}

base::Expected<NativeStateManager::Opened, NativeStateError> NativeStateManager::open_or_set_aside(
    std::string_view owner, std::string_view purpose) {
  auto first = open(owner, purpose);
  if (first) return Opened{std::move(*first), false};
  const NativeStateError error = first.error();
  if (error != NativeStateError::RootSecretMissing && error != NativeStateError::VaultUnreadable) {
    return unexpected(error);
  }
  if (auto moved = set_aside_unreadable(owner, purpose); !moved) return unexpected(moved.error());
  auto second = open(owner, purpose);
  if (!second) return unexpected(second.error());
  return Opened{std::move(*second), true};
}

base::Expected<std::filesystem::path, NativeStateError> NativeStateManager::set_aside_unreadable(
    std::string_view owner, std::string_view purpose) {
  try {
    return set_aside(owner, purpose);
  } catch (const std::bad_alloc&) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
}

base::Expected<std::filesystem::path, NativeStateError> NativeStateManager::set_aside(
    std::string_view owner, std::string_view purpose) {
  const auto folder = namespace_directory(owner, purpose);
  const auto snapshot = folder / kSnapshotFileName;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string stem =
      std::string(kSnapshotFileName) + std::string(kSetAsideInfix) + std::to_string(seconds);

  // The move itself refuses a taken name, so no name is looked at first: a
  // folder whose entries cannot be looked at fails the move at once.
  for (unsigned counter = 0; counter < kMaxSetAsideNames; ++counter) {
    const auto candidate =
        folder / (counter == 0 ? stem : stem + "-" + std::to_string(counter));
    auto moved = platform::fs::rename_no_replace(snapshot, candidate);
    if (!moved) {
      if (moved.error() == std::errc::file_exists) continue;
      return unexpected(NativeStateError::PersistenceFailed);
    }
    // The snapshot has moved: that is the outcome to report, whether or not
    // the folder's fsync makes it durable now (the next open finds either
    // name, and sets aside again at worst).
    (void)platform::fs::fsync_directory(folder);
    return candidate;
  }
  return unexpected(NativeStateError::PersistenceFailed);
}

base::Expected<void, NativeStateError> NativeStateManager::erase_namespace_key(
    std::string_view namespace_key) {
  // A namespace key is one plain folder name; nothing else may be joined to
  // the state folder and removed.
  if (namespace_key.empty() || namespace_key == "." || namespace_key == ".." ||
      namespace_key.find('/') != std::string_view::npos ||
      namespace_key.find('\0') != std::string_view::npos) {
    return unexpected(NativeStateError::PersistenceFailed);
  }
  const auto folder = state_dir_ / std::string(namespace_key);
  const Presence found = presence_at(folder);
  if (found == Presence::Unknown) return unexpected(NativeStateError::PersistenceFailed);
  if (found != Presence::Absent) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) return unexpected(NativeStateError::PersistenceFailed);
  }
  return store_->remove(namespace_key);
}

}  // namespace storage::vault_state
