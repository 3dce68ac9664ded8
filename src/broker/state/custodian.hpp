#pragma once
// The encrypted state custodian: the keyed record store of the application.
//
// Records live in one encrypted vault (owner label + "local-store-v1") next
// to one manifest of keys per namespace. Each record carries the caller's JSON
// as standard base64 with its SHA-256 content hash, checked on the way in and
// on the way out, and a revision that must grow with every write of its key.
// Every successful put or delete ends with a snapshot save, so the file on
// disk holds every successful write; every failed put or delete discards the
// open vault session, so no half-made change survives in memory.
//
// Callers serialise their use (the broker state mutex, or set-up for the
// bootstrap custodian); the session lock only guards opening and caching the
// session.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error_code.hpp"
#include "base/expected.hpp"
#include "base/poison_mutex.hpp"
#include "broker/state/response_index.hpp"
#include "storage/vault_state.hpp"

namespace broker::custodian {

inline constexpr std::string_view kStoreContract = "zorva-local.store.v1";
inline constexpr std::string_view kNamespacePurpose = "local-store-v1";
inline constexpr std::string_view kBootstrapOwner = "device-bootstrap";
inline constexpr std::array<std::string_view, 5> kNamespaces = {"device", "grants", "account", "sessions", "workspace"};
inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxPayloadBytes = 1048576;
inline constexpr std::size_t kMaxKeysPerNamespace = 1024;

// The custodian's failure. Used like an enumeration (CustodyError::Unavailable,
// switch, ==); code() / reason() give the stable text every caller passes on.
struct CustodyErrorCodes {
  enum Value : std::uint8_t {
    Unavailable,
    KeyUnavailable,
    SnapshotCorrupt,
    RecordNotFound,
    RecordCorrupt,
    InvalidRecord,
    RevisionConflict,
    NamespaceUnknown,
  };
};
class CustodyError : public base::ErrorCode<CustodyError, CustodyErrorCodes> {
 public:
  using ErrorCode::ErrorCode;
  constexpr CustodyError() noexcept : ErrorCode(Unavailable) {}

  // "fail_closed:encrypted_local_store_unavailable", "custody_key_unavailable", ...
  std::string_view code() const noexcept;
};

// How vault failures become custody failures.
CustodyError custody_error_from(storage::vault_state::NativeStateError error) noexcept;

// A stored record, written as compact JSON with its keys in this order:
// contractVersion, namespace, key, ciphertextBase64, contentHash, updatedAt,
// revision.
struct EncryptedStoreRecord {
  std::string contract_version;
  std::string namespace_;  // "namespace" is a keyword
  std::string key;
  std::string ciphertext_base64;  // the caller's JSON, standard base64 (not encrypted here)
  std::string content_hash;       // "sha256:" + 64 lowercase hex of the payload
  std::string updated_at;         // RFC 3339
  std::uint64_t revision = 0;

  // A record around `payload` as every caller builds one: the store
  // contract, base64, content hash and the current time.
  static EncryptedStoreRecord for_payload(std::string_view namespace_name, std::string_view key,
                                          std::string_view payload, std::uint64_t revision);

  std::string to_json() const;
  // All seven keys required; any other key, a repeated key or a wrong type
  // gives none.
  static std::optional<EncryptedStoreRecord> from_json(std::string_view text);

  bool operator==(const EncryptedStoreRecord&) const = default;
};

// What get() tells of a stored record besides its payload.
struct StoredRecordSummary {
  std::string content_hash;
  std::string updated_at;
  std::uint64_t revision = 0;
  // The base64 text is the one canonical form of its payload (no stray low
  // bits in its last character), so records with equal content hashes carry
  // equal texts.
  bool canonical_base64 = false;

  static StoredRecordSummary of(const EncryptedStoreRecord& record);
};

// The keys of one namespace in first-write order: {"keys":[...]}.
struct NamespaceManifest {
  std::vector<std::string> keys;

  std::string to_json() const;
  // "keys" required, any other key refused.
  static std::optional<NamespaceManifest> from_json(std::string_view text);
};

struct StoreKeyListing {
  std::string namespace_;
  std::vector<std::string> keys;  // ascending byte order
  bool truncated = false;         // keys were left out
};

// Strict standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding): the length
// a non-zero multiple of 4, at most two trailing "=", nothing else outside
// the alphabet. Unused low bits of the last character are ignored ("QR=="
// decodes like "QQ=="). None for anything else, the empty text included.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
// Standard base64 with "=" padding; the empty input gives the empty text.
std::string encode_standard_base64(std::span<const std::uint8_t> bytes);
std::string encode_standard_base64(std::string_view bytes);
// "sha256:" + 64 lowercase hex digits.
std::string content_hash_for(std::span<const std::uint8_t> bytes);
std::string content_hash_for(std::string_view bytes);

// The decoded payload of a record that may be put, or the first broken rule:
// contract, namespace, key length (and UTF-8), base64, payload size, content
// hash, updatedAt.
base::Expected<std::vector<std::uint8_t>, CustodyError> validate_record(const EncryptedStoreRecord& record);
base::Expected<void, CustodyError> ensure_namespace(std::string_view namespace_name);

class EncryptedStateCustodian {
 public:
  // No disk or keyring access.
  EncryptedStateCustodian(std::string owner_label, std::filesystem::path state_dir,
                          std::unique_ptr<storage::vault_state::RootSecretStore> store);
  EncryptedStateCustodian(const EncryptedStateCustodian&) = delete;
  EncryptedStateCustodian& operator=(const EncryptedStateCustodian&) = delete;

  // The stored record, its payload's base64 and hash verified.
  base::Expected<EncryptedStoreRecord, CustodyError> get(std::string_view namespace_name, std::string_view key);
  // Stores a record whose revision is above the stored one (any revision for
  // a first write).
  base::Expected<void, CustodyError> put(const EncryptedStoreRecord& record);
  // The revision the next put() under the key takes: `first` when nothing is
  // stored there (where a kind of record starts, 0 or 1), else the stored
  // revision plus one. Fails with get()'s failure, or with `exhausted` when
  // the stored revision is the largest there is and cannot grow.
  base::Expected<std::uint64_t, CustodyError> next_revision(std::string_view namespace_name, std::string_view key,
                                                            std::uint64_t first,
                                                            CustodyError exhausted = CustodyError::Unavailable);
  // The summary of the record stored under the key, when this custodian put
  // or got that record since its vault session opened; none when it does not
  // know (no disk access either way). Every change of the session goes
  // through put() and remove(), which keep these summaries, and every failed
  // change discards the session with them, so a summary is what get() would
  // tell of the stored record now.
  std::optional<StoredRecordSummary> known_summary(std::string_view namespace_name, std::string_view key);
  // Removes a record; success also when there is none. (Named `remove`
  // because `delete` is a keyword.)
  base::Expected<void, CustodyError> remove(std::string_view namespace_name, std::string_view key);
  // The namespace's keys, sorted, at most min(limit, 1024) of them.
  base::Expected<StoreKeyListing, CustodyError> list_keys(std::string_view namespace_name, std::size_t limit);

  // Drops the open vault session (the next operation reopens it from disk)
  // and empties the response index.
  void discard_session();

  // A step run just before the vault is opened, until it has succeeded
  // once: an open whose step fails fails with the step's failure, and the
  // next open runs it again. Set before the custodian is used.
  using OpeningStep = std::function<base::Expected<void, CustodyError>()>;
  void run_before_opening(OpeningStep step);

  // Erases every folder of the state folder, each with its keyring item, and
  // returns their names sorted.
  base::Expected<std::vector<std::string>, CustodyError> erase_device();

  const std::string& owner_label() const noexcept { return owner_label_; }
  storage::vault_state::NativeStateManager& vault_manager() noexcept { return manager_; }
  // Set by the command surface while a broker command uses the custodian.
  std::atomic<bool>& in_use_mark() noexcept { return in_use_; }
  // The product conversations' index of settled replies. Never hold its lock
  // across put() or remove().
  base::PoisonMutex<conversation_store::ConversationResponseIndex>& response_index() noexcept {
    return response_index_;
  }

 private:
  using SessionPtr = std::shared_ptr<storage::vault_state::NativeStateSession>;
  // The open vault session and the summaries of the records it holds that
  // this custodian wrote or read through it, by entry name.
  struct OpenVault {
    SessionPtr session;
    std::unordered_map<std::string, StoredRecordSummary> summaries;
    OpeningStep opening_step;  // none once it has succeeded
  };

  base::Expected<SessionPtr, CustodyError> open_session();
  base::Expected<NamespaceManifest, CustodyError> read_manifest(storage::vault_state::NativeStateSession& session,
                                                                std::string_view namespace_name);
  base::Expected<void, CustodyError> put_steps(const EncryptedStoreRecord& record);
  base::Expected<void, CustodyError> remove_steps(std::string_view namespace_name, std::string_view key);
  void reset_response_index();
  // Keeps (or forgets, with none) the summary of an entry of `session`,
  // unless that session was discarded meanwhile.
  void note_summary(const SessionPtr& session, const std::string& entry_name,
                    std::optional<StoredRecordSummary> summary);

  std::string owner_label_;
  storage::vault_state::NativeStateManager manager_;
  base::PoisonMutex<conversation_store::ConversationResponseIndex> response_index_;
  base::PoisonMutex<OpenVault> session_;
  std::atomic<bool> in_use_{false};
};

// ---- installation identity ------------------------------------------------

inline constexpr std::string_view kInstallationNamespace = "device";
inline constexpr std::string_view kInstallationKey = "installation-identity";

// {"installationId": "..."}; the only key.
struct InstallationIdentityRecord {
  std::string installation_id;

  std::string to_json() const;
  static std::optional<InstallationIdentityRecord> from_json(std::string_view text);
};

// Reads the installation identifier, making it (32 lowercase hex digits from
// 16 random bytes, stored with revision 0) when there is none.
base::Expected<std::string, CustodyError> ensure_installation_identity(EncryptedStateCustodian& custodian);

struct InstallationIdentity {
  std::string installation_id;
  bool started_fresh = false;  // the vault was set aside and a new identifier made
};

// The value every agent process this installation starts carries in its
// environment, so that after a crash the next start can tell its own agents
// from other processes of the user: 32 lowercase hex digits from 16 random
// bytes, beside the installation identifier.
inline constexpr std::string_view kAgentProcessMarkKey = "agent-process-mark";

// {"mark": "..."}; the only key.
struct AgentProcessMarkRecord {
  std::string mark;
};

// Reads the agent process mark, making it (stored with revision 0) when there
// is none. A stored mark that cannot be read (a damaged record, another
// document, not 32 lowercase hex digits) only costs the agents of the last
// run their crash-recovery sweep: it is replaced by a new one, and
// kAgentMarkReplacedLine is logged. Never logged itself.
base::Expected<std::string, CustodyError> ensure_agent_process_mark(EncryptedStateCustodian& custodian);

// The diagnostic line of a stored agent mark that was replaced.
inline constexpr std::string_view kAgentMarkReplacedLine = "tamsel_zorva_agent_mark replaced reason=unreadable";

// Stores `installation_id` and `agent_mark` (each at its key's next
// revision, over whatever is stored) as the bootstrap custodian's
// installation identity and agent process mark: the next start goes on as
// that installation, and vouches for the agents that carry that mark.
base::Expected<void, CustodyError> store_installation(EncryptedStateCustodian& bootstrap,
                                                      std::string_view installation_id, std::string_view agent_mark);

// ensure_installation_identity; when the vault's key is missing or malformed
// or its snapshot unreadable, the snapshot is set aside and a new identity
// made in a new vault.
base::Expected<InstallationIdentity, CustodyError> ensure_installation_identity_or_start_fresh(
    EncryptedStateCustodian& custodian);

}  // namespace broker::custodian
