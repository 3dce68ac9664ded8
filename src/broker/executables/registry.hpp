#pragma once
// The executable allow-list: the programs the broker may start, each pinned
// by the digest of its file (and, for a user-approved program with a
// validated signing identity, by that identity), checked again against the
// file before every use. The user-approved entries of one account on one
// device, with the agent kind of each, are kept as one document in the
// encrypted store.
//
// The registry is a plain value with no lock of its own: it lives in the
// broker runtime state and is used with the broker state mutex held. Changes
// are made on a clone() that replaces the live registry only once everything
// (the saved document included) succeeded. Hashing a program file takes as
// long as the file is big, so the commands do it without the mutex, on the
// request or on copies of entries (prepare_registration, verify_registered),
// and confirm under the mutex that the entry and the file are still the ones
// hashed before they rely on the result.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error_code.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_unit_variant.hpp"
#include "base/json_writer.hpp"
#include "broker/executables/executable_signing.hpp"
#include "broker/executables/harness_kind.hpp"
#include "broker/state/custodian.hpp"

namespace broker::registry {

// The failure of every registry operation; reason() is the stable text that
// reaches the page unchanged.
struct RegistryErrorCodes {
  enum Value : std::uint8_t {
    EntryInvalid,
    EntryUnreadable,
    SourceUnknown,
    EntryNotRegistered,
    HashPinMismatch,
    SigningPinMismatch,
    SettingsUnavailable,
    ArgumentNotAllowed,
  };
};
class RegistryError : public base::ErrorCode<RegistryError, RegistryErrorCodes> {
 public:
  using ErrorCode::ErrorCode;
  constexpr RegistryError() noexcept : ErrorCode(EntryInvalid) {}

  // "registry_entry_invalid", "registry_entry_unreadable", ...
  std::string_view code() const noexcept;
};

using executable_signing::SigningPin;
using external_harness::ExternalHarnessKind;

// The shipped entries; no request may register, remove or save either id.
inline constexpr std::string_view kBundledSidecarHostId = "lae_bundled_sidecar_host";
inline constexpr std::string_view kBundledSidecarHostName = "Bundled Tamsel sidecar host";
inline constexpr std::string_view kBundledLocalAgentId = "lae_c4d7a20000000001";
inline constexpr std::string_view kBundledLocalAgentName = "Bundled Tamsel Zorva local agent";

inline constexpr std::size_t kMaxEntryIdBytes = 128;
inline constexpr std::size_t kMaxArguments = 64;
inline constexpr std::size_t kMaxArgumentBytes = 256;
// 64 entries less the two shipped ones.
inline constexpr std::size_t kMaxSavedAgents = 62;
inline constexpr std::size_t kMaxDisplayNameBytes = 120;
inline constexpr std::size_t kMaxProgramBytes = 4096;
inline constexpr std::uint32_t kConfiguredAgentsSchema = 1;
inline constexpr std::string_view kConfiguredAgentsNamespace = "account";
inline constexpr std::string_view kConfiguredAgentsKeyPrefix = "configured-agents:v1:";

enum class ExecutableSource : std::uint8_t {
  bundled,       // shipped with the application, registered at start-up
  byo_approved,  // a program the user approved
};
constexpr auto json_enum(base::json::Tag<ExecutableSource>) {
  return base::json::enumeration<ExecutableSource>("ExecutableSource")
      .value(ExecutableSource::bundled, "bundled")
      .value(ExecutableSource::byo_approved, "byo_approved");
}
// Written as its text; read from the text or from {"<text>": null}.
inline base::Expected<ExecutableSource, std::string> json_read(base::json::Tag<ExecutableSource>,
                                                               const nlohmann::json& j) {
  return base::json::read_unit_variant<ExecutableSource>(j);
}
std::string_view source_text(ExecutableSource source) noexcept;

// One allowed program.
struct RegisteredExecutable {
  std::string entryId;
  ExecutableSource source = ExecutableSource::byo_approved;
  std::string displayName;
  // As registered: absolute, not resolved.
  std::string program;
  std::string sha256Pin;
  std::vector<std::string> allowedArguments;
  std::optional<SigningPin> signingPin;

  // The program to start after verify_entry: always the canonical path the
  // verification observed, so that a link changed after the check cannot
  // redirect the start. The start's argv[0] stays `program`, so programs
  // that look at the name they were started by keep working.
  std::string launch_path(const std::string& verified_canonical_path) const;

  bool operator==(const RegisteredExecutable&) const = default;
};
constexpr auto json_record(base::json::Tag<RegisteredExecutable>) {
  return base::json::record<RegisteredExecutable>("RegisteredExecutable")
      .field("entryId", &RegisteredExecutable::entryId)
      .field("source", &RegisteredExecutable::source)
      .field("displayName", &RegisteredExecutable::displayName)
      .field("program", &RegisteredExecutable::program)
      .field("sha256Pin", &RegisteredExecutable::sha256Pin)
      .field("allowedArguments", &RegisteredExecutable::allowedArguments)
      .field("signingPin", &RegisteredExecutable::signingPin);
}
// The fields in order; "signingPin" is left out when there is none.
void json_write(base::json::Writer& w, const RegisteredExecutable& entry);

// One user-approved entry as stored, with its kind (null: none).
struct SavedAgent {
  RegisteredExecutable entry;
  std::optional<ExternalHarnessKind> kind;

  bool operator==(const SavedAgent&) const = default;
};
constexpr auto json_record(base::json::Tag<SavedAgent>) {
  return base::json::record<SavedAgent>("SavedAgent")
      .field("entry", &SavedAgent::entry)
      .field("kind", &SavedAgent::kind);
}

// The stored document of one account on one device.
struct ConfiguredAgentsDocument {
  std::uint32_t schemaVersion = kConfiguredAgentsSchema;
  std::vector<SavedAgent> agents;  // sorted by entry id
};
constexpr auto json_record(base::json::Tag<ConfiguredAgentsDocument>) {
  return base::json::record<ConfiguredAgentsDocument>("ConfiguredAgentsDocument")
      .field("schemaVersion", &ConfiguredAgentsDocument::schemaVersion)
      .field("agents", &ConfiguredAgentsDocument::agents);
}

struct RegisterExecutableRequest {
  std::string entryId;
  std::string source;  // a text, so that an unknown one has its own reason
  std::optional<std::string> displayName;
  std::string executablePath;
  std::optional<std::vector<std::string>> allowedArguments;
};
constexpr auto json_record(base::json::Tag<RegisterExecutableRequest>) {
  return base::json::record<RegisterExecutableRequest>("RegisterExecutableRequest")
      .field("entryId", &RegisterExecutableRequest::entryId)
      .field("source", &RegisterExecutableRequest::source)
      .field("displayName", &RegisterExecutableRequest::displayName)
      .field("executablePath", &RegisterExecutableRequest::executablePath)
      .field("allowedArguments", &RegisterExecutableRequest::allowedArguments);
}

struct RegisterExecutableReport {
  std::string entryId;
  std::string source;
  std::string sha256Pin;

  bool operator==(const RegisterExecutableReport&) const = default;
};
constexpr auto json_record(base::json::Tag<RegisterExecutableReport>) {
  return base::json::record<RegisterExecutableReport>("RegisterExecutableReport")
      .field("entryId", &RegisterExecutableReport::entryId)
      .field("source", &RegisterExecutableReport::source)
      .field("sha256Pin", &RegisterExecutableReport::sha256Pin);
}

struct HarnessAssociationRequest {
  std::string entryId;
  ExternalHarnessKind kind = ExternalHarnessKind::external_acp;
};
constexpr auto json_record(base::json::Tag<HarnessAssociationRequest>) {
  return base::json::record<HarnessAssociationRequest>("HarnessAssociationRequest")
      .field("entryId", &HarnessAssociationRequest::entryId)
      .field("kind", &HarnessAssociationRequest::kind);
}

// What verify_entry found: the file's canonical path and current digest.
struct VerifiedExecutable {
  std::string canonical_path;
  std::string sha256;
  // The file that was hashed; still_verified compares the file there now
  // with it.
  executable_signing::FileStamp file;

  bool operator==(const VerifiedExecutable&) const = default;
};

// The part of a registration that reads the file: the request checked and
// the program observed (its whole file hashed). It touches no registry, so
// it is made without the broker state mutex; commit_registration then adds
// the entry to a registry under it.
struct PreparedRegistration {
  // The entry to insert, pinned by the observation.
  RegisteredExecutable entry;
  executable_signing::ObservedExecutable observed;

  // What verifying `entry` against this same observation finds.
  VerifiedExecutable verified() const { return {observed.canonical_path, observed.sha256, observed.file}; }
};

class ExecutableRegistry {
 public:
  // Empty; signing identities come from the platform's verifier.
  ExecutableRegistry();
  explicit ExecutableRegistry(std::shared_ptr<const executable_signing::SigningVerifier> verifier);

  // The shipped entries for the paths given, each pinned by the file seen
  // now; a path that cannot be observed leaves its entry out.
  static ExecutableRegistry seeded_with_bundled_executables(
      const std::optional<std::string>& sidecar_host, const std::optional<std::string>& local_agent,
      std::shared_ptr<const executable_signing::SigningVerifier> verifier =
          executable_signing::platform_signing_verifier());

  // A deep copy: both maps.
  ExecutableRegistry clone() const { return *this; }
  // Who vouches for signing identities; what prepare_registration and
  // verify_registered need to do this registry's checks on their own.
  const std::shared_ptr<const executable_signing::SigningVerifier>& verifier() const noexcept { return verifier_; }

  // Registration for requests from outside start-up (the page, harness
  // registration): refuses the shipped ids and the source "bundled" with
  // "registry_entry_invalid", otherwise register_app_owned. (Named so because
  // `register` is a keyword.)
  base::Expected<RegisterExecutableReport, RegistryError> register_executable(const RegisterExecutableRequest& request);
  // Adds or replaces the entry, pinned by the file observed now, and drops
  // its kind.
  base::Expected<RegisterExecutableReport, RegistryError> register_app_owned(const RegisterExecutableRequest& request);
  // The end of a registration prepared earlier: the observed file must still
  // be there unchanged ("registry_entry_unreadable" when it is not, as for a
  // file changed while it was hashed); then adds or replaces the entry and
  // drops its kind.
  base::Expected<RegisterExecutableReport, RegistryError> commit_registration(const PreparedRegistration& prepared);
  // Removes a user-approved entry and its kind.
  base::Expected<void, RegistryError> remove(const std::string& entry_id);
  // Records the kind of a user-approved entry whose file still verifies; the
  // same kind again changes nothing, another one is refused.
  base::Expected<void, RegistryError> associate_harness_kind(const std::string& entry_id, ExternalHarnessKind kind);
  // The entry that may be given a kind: a well-formed id
  // ("registry_entry_not_registered" otherwise), registered (the same), and
  // user-approved ("registry_entry_invalid").
  base::Expected<const RegisteredExecutable*, RegistryError> association_target(const std::string& entry_id) const;
  // associate_harness_kind with the verification made earlier, without the
  // broker state mutex, by verify_registered of a copy of the entry: the
  // caller makes sure the entry is still equal to that copy. A failed
  // verification is returned as it is; a verified file that changed since
  // fails with the entry's pin mismatch reason (still_verified).
  base::Expected<void, RegistryError> associate_verified_kind(
      const std::string& entry_id, ExternalHarnessKind kind,
      const base::Expected<VerifiedExecutable, RegistryError>& verification);
  // Observes the entry's program again and checks it against its pin.
  base::Expected<VerifiedExecutable, RegistryError> verify_entry(const std::string& entry_id) const;
  // Every entry id, ascending by bytes.
  std::vector<std::string> entry_id_list() const;
  // Whether a user-approved entry's program is `path` as a path: repeated and
  // trailing separators and "." components (but a leading one) do not
  // matter; ".." and links are not resolved.
  bool has_byo_program(std::string_view path) const;

  // Writes the document of the user-approved entries of `account_ref` on
  // `device_ref` with the next revision.
  base::Expected<void, RegistryError> save_configured(custodian::EncryptedStateCustodian& custodian,
                                                      const std::string& account_ref,
                                                      const std::string& device_ref) const;
  // Adds the stored entries and kinds of `account_ref` on `device_ref`; all
  // or nothing, and nothing when there is no document.
  base::Expected<void, RegistryError> restore_configured(custodian::EncryptedStateCustodian& custodian,
                                                         const std::string& account_ref, const std::string& device_ref);

  // The shipped sidecar host's program after checking its digest; the path
  // is read as registered, without the race checks of an observation.
  base::Expected<std::string, RegistryError> resolve_bundled_sidecar_host() const;
  base::Expected<void, RegistryError> verify_bundled_sidecar_host_pin() const;

  // Plain lookups.
  const RegisteredExecutable* entry(const std::string& entry_id) const;
  std::optional<ExternalHarnessKind> harness_kind(const std::string& entry_id) const;

 private:
  std::unordered_map<std::string, RegisteredExecutable> entries_;
  std::unordered_map<std::string, ExternalHarnessKind> kinds_;
  std::shared_ptr<const executable_signing::SigningVerifier> verifier_;
};

// Checks of register_executable (the shipped ids and the source "bundled"
// refused) and of register_app_owned that need only the request, then the
// observation of the file, signing identity included for a user-approved
// program. The same failures, in the same order, as the registration.
base::Expected<PreparedRegistration, RegistryError> prepare_registration(
    const RegisterExecutableRequest& request, const executable_signing::SigningVerifier& verifier);
// The same without refusing the shipped ids and source (start-up).
base::Expected<PreparedRegistration, RegistryError> prepare_app_owned_registration(
    const RegisterExecutableRequest& request, const executable_signing::SigningVerifier& verifier);
// verify_entry of an entry copied out of a registry: observes its program
// and checks it against the entry's pins.
base::Expected<VerifiedExecutable, RegistryError> verify_registered(
    const RegisteredExecutable& entry, const executable_signing::SigningVerifier& verifier);
// Whether the file `verified` hashed is still at its canonical path,
// unchanged. A changed or replaced file is no longer known to match the
// entry's pin: "registry_signing_pin_mismatch" for an entry with a signing
// pin, "registry_hash_pin_mismatch" otherwise.
base::Expected<void, RegistryError> still_verified(const RegisteredExecutable& entry,
                                                   const VerifiedExecutable& verified);

// verify_bundled_sidecar_host_pin of the shipped sidecar host's entry copied
// out of a registry (none when it has no such entry): the file is hashed
// without the registry at hand, so without the lock that guards it.
base::Expected<void, RegistryError> verify_sidecar_host_pin(const RegisteredExecutable* entry);

// Whether the file is a compiled program (ELF, PE, Mach-O, universal)
// rather than a script, from its first four bytes.
base::Expected<bool, RegistryError> is_native_executable(const std::string& path);
// "sha256:" + 64 lowercase hexadecimal digits of the whole file, streamed.
base::Expected<std::string, RegistryError> hash_executable_bytes(const std::string& path);
// "configured-agents:v1:" + hex SHA-256 of account, one zero byte, device.
std::string configured_agents_key(std::string_view account_ref, std::string_view device_ref);
// Whether an agent may be saved or restored (its kind is not examined).
bool valid_saved_agent(const SavedAgent& agent);

}  // namespace broker::registry
