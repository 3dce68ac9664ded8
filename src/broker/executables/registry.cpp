/*
 * Keeps a table of programs that may be started, each tied to a file by digest or signing
 * identity, and re-checks the file against that pin on request. A registration runs in two halves:
 * preparing validates the request and hashes the file without touching a table, and committing
 * confirms the file is unchanged before storing the entry. Verification is split the same way, so
 * a result obtained earlier can still be tested against the file cheaply. Kinds live in a second
 * map under the same ids, and replacing or removing an entry drops its kind. User-approved entries
 * are also written to and read from the encrypted store.
 */
#include "broker/executables/registry.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "platform/fd.hpp"

namespace broker::registry {

namespace {

using platform::Fd;

using executable_signing::observe_executable;

// The error converts to an Expected of whatever value type the caller returns, so one helper
// serves functions returning void, bool, strings and reports alike.
base::Unexpected<RegistryError> fail(RegistryError::Value value) { return base::unexpected(RegistryError(value)); }

// The ranges are spelled out instead of using isalnum, so the answer does not depend on the
// locale, and a byte of 0x80 or above is refused.
bool id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The length is counted in bytes, which equal characters here because only ASCII passes. An empty
// id is refused explicitly, since all_of is true for an empty range.
bool valid_entry_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxEntryIdBytes && std::all_of(id.begin(), id.end(), id_byte);
}

// These ids belong to the shipped programs. Outside registration, removal and the saved document
// each test for them, so a stored or requested entry cannot take the place of a shipped one.
bool reserved_id(std::string_view id) { return id == kBundledSidecarHostId || id == kBundledLocalAgentId; }

// An empty list passes, and so does an empty argument; only the number of arguments and the bytes
// in each are limited.
bool valid_arguments(const std::vector<std::string>& arguments) {
  return arguments.size() <= kMaxArguments && std::all_of(arguments.begin(), arguments.end(), [](const std::string& a) {
           return a.size() <= kMaxArgumentBytes;
         });
}

bool is_digest_ref(std::string_view pin) { return base::is_sha256_ref(pin); }

// Components of a path as compared by has_byo_program.
struct PathParts {
  bool absolute = false;
  // These are views into the string given to parts_of, so a PathParts must not outlive that
  // string.
  std::vector<std::string_view> parts;
  bool operator==(const PathParts&) const = default;
};

// Compares by text alone and never touches the file system. "/opt//tool/./run/" becomes absolute
// with opt, tool, run, the same as "/opt/tool/run". A ".." stays as an ordinary component, so
// "/a/../b" differs from "/b".
PathParts parts_of(std::string_view path) {
  PathParts out;
  out.absolute = path.starts_with('/');
  // A leading "." is kept for a relative path, so "./run" gives ".", "run" and does not equal
  // plain "run". The loop below drops each "." it meets, so this one has to be added beforehand.
  if (!out.absolute && (path == "." || path.starts_with("./"))) out.parts.emplace_back(".");
  std::size_t at = 0;
  // The bound is inclusive because a path ending in a separator leaves at equal to the size;
  // substr accepts that position and yields an empty part, which is skipped. On the last round end
  // is the size, so at moves past it and the loop stops.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    at = end + 1;
  }
  return out;
}
// Opens a regular file for reading without blocking on a FIFO or device;
// -1 for anything else.
int open_regular(const std::string& path, int extra_flags) {
  // c_str() would end at an embedded NUL, so "/bin/x" followed by NUL and "y" would open "/bin/x",
  // a different path from the one named.
  if (path.empty() || path.find('\0') != std::string::npos) return -1;
  // O_NONBLOCK matters at the open itself: opening a FIFO for reading would otherwise wait until a
  // writer appears, before its type could be examined.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) return -1;
  // The type is taken from the descriptor and not from the path, so it describes the very file
  // that will be read even if the path is replaced meanwhile. On success the caller owns the
  // descriptor.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Retries a read interrupted by a signal. It may return fewer bytes than asked; 0 means end of
// file and a negative value a real error.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

std::string_view RegistryError::code() const noexcept {
  // There is no default label, so a compiler that checks enum switches can point out a new value
  // without a text. The return after the switch covers a value outside the enumerators.
  switch (value_) {
    case EntryInvalid:
      return "registry_entry_invalid";
    case EntryUnreadable:
      return "registry_entry_unreadable";
    case SourceUnknown:
      return "registry_source_unknown";
    case EntryNotRegistered:
      return "registry_entry_not_registered";
    case HashPinMismatch:
      return "registry_hash_pin_mismatch";
    case SigningPinMismatch:
      return "registry_signing_pin_mismatch";
    case SettingsUnavailable:
      return "registry_settings_unavailable";
    case ArgumentNotAllowed:
      return "registry_argument_not_allowed";
  }
  return "registry_entry_invalid";
}

std::string_view source_text(ExecutableSource source) noexcept {
  return source == ExecutableSource::bundled ? "bundled" : "byo_approved";
}

std::string RegisteredExecutable::launch_path(const std::string& verified_canonical_path) const {
  return verified_canonical_path;
}

void json_write(base::json::Writer& w, const RegisteredExecutable& entry) {
  w.begin_object();
  w.member("entryId", entry.entryId);
  w.member("source", entry.source);
  w.member("displayName", entry.displayName);
  w.member("program", entry.program);
  w.member("sha256Pin", entry.sha256Pin);
  w.member("allowedArguments", entry.allowedArguments);
  if (entry.signingPin) w.member("signingPin", *entry.signingPin);
  w.end_object();
}

ExecutableRegistry::ExecutableRegistry() : verifier_(executable_signing::platform_signing_verifier()) {}

ExecutableRegistry::ExecutableRegistry(std::shared_ptr<const executable_signing::SigningVerifier> verifier)
    : verifier_(std::move(verifier)) {}

ExecutableRegistry ExecutableRegistry::seeded_with_bundled_executables(
    const std::optional<std::string>& sidecar_host, const std::optional<std::string>& local_agent,
    std::shared_ptr<const executable_signing::SigningVerifier> verifier) {
  // Seeding goes through register_app_owned because register_executable refuses both the reserved
  // ids and the source "bundled". An absent path adds no entry, and one failed program does not
  // keep the other out.
  ExecutableRegistry registry(std::move(verifier));
  const auto seed = [&](std::string_view id, std::string_view name, const std::string& path) {
    // A shipped program that cannot be observed is simply left out.
    (void)registry.register_app_owned({std::string(id), "bundled", std::string(name), path, std::nullopt});
  };
  if (sidecar_host) seed(kBundledSidecarHostId, kBundledSidecarHostName, *sidecar_host);
  if (local_agent) seed(kBundledLocalAgentId, kBundledLocalAgentName, *local_agent);
  return registry;
}

base::Expected<RegisterExecutableReport, RegistryError> ExecutableRegistry::register_executable(
    const RegisterExecutableRequest& request) {
  // Both halves run back to back here, so the whole file is hashed during the call. A caller that
  // must not hold a lock that long calls prepare_registration and commit_registration separately.
  auto prepared = prepare_registration(request, *verifier_);
  if (!prepared) return base::unexpected(prepared.error());
  return commit_registration(*prepared);
}

base::Expected<RegisterExecutableReport, RegistryError> ExecutableRegistry::register_app_owned(
    const RegisterExecutableRequest& request) {
  auto prepared = prepare_app_owned_registration(request, *verifier_);
  if (!prepared) return base::unexpected(prepared.error());
  return commit_registration(*prepared);
}

base::Expected<RegisterExecutableReport, RegistryError> ExecutableRegistry::commit_registration(
    const PreparedRegistration& prepared) {
  // The pin describes the file as it was hashed; one changed since would be
  // registered under a digest it no longer has.
  if (!executable_signing::still_same_file(prepared.observed.canonical_path, prepared.observed.file)) {
    return fail(RegistryError::EntryUnreadable);
  }
  const RegisteredExecutable& entry = prepared.entry;
  // The id may now stand for a different program, so a kind recorded for the old one must not
  // carry over. This comes after the file check, so a refused commit leaves both maps as they
  // were.
  kinds_.erase(entry.entryId);
  RegisterExecutableReport report{entry.entryId, std::string(source_text(entry.source)), entry.sha256Pin};
  entries_.insert_or_assign(entry.entryId, entry);
  return report;
}

base::Expected<void, RegistryError> ExecutableRegistry::remove(const std::string& entry_id) {
  const auto it = entries_.find(entry_id);
  if (it == entries_.end()) return fail(RegistryError::EntryNotRegistered);
  // An unknown id has already been reported as not registered; a shipped entry exists but may not
  // be removed, which is the different reason returned here.
  if (reserved_id(entry_id) || it->second.source != ExecutableSource::byo_approved) {
    return fail(RegistryError::EntryInvalid);
  }
  entries_.erase(it);
  kinds_.erase(entry_id);
  return {};
}

base::Expected<const RegisteredExecutable*, RegistryError> ExecutableRegistry::association_target(
    const std::string& entry_id) const {
  if (!valid_entry_id(entry_id)) return fail(RegistryError::EntryNotRegistered);
  const auto it = entries_.find(entry_id);
  if (it == entries_.end()) return fail(RegistryError::EntryNotRegistered);
  if (it->second.source != ExecutableSource::byo_approved) return fail(RegistryError::EntryInvalid);
  // The pointer refers to the element inside the map. It survives the insertion of other entries,
  // but not the removal of this one, and replacing the entry changes what it points to.
  return &it->second;
}

base::Expected<void, RegistryError> ExecutableRegistry::associate_harness_kind(const std::string& entry_id,
                                                                               ExternalHarnessKind kind) {
  auto target = association_target(entry_id);
  if (!target) return base::unexpected(target.error());
  // The verification may itself be a failure; it is passed on as it is, and
  // associate_verified_kind returns its reason.
  return associate_verified_kind(entry_id, kind, verify_registered(**target, *verifier_));
}

base::Expected<void, RegistryError> ExecutableRegistry::associate_verified_kind(
    const std::string& entry_id, ExternalHarnessKind kind,
    const base::Expected<VerifiedExecutable, RegistryError>& verification) {
  // The target is looked up again because the entry may have been removed since the verification
  // was made. Its errors take precedence over a failed verification.
  auto target = association_target(entry_id);
  if (!target) return base::unexpected(target.error());
  if (!verification) return base::unexpected(verification.error());
  // A successful verification only describes the file at that time, so its stamp is compared with
  // the file there now before the kind is recorded. This avoids hashing the file a second time.
  if (auto same = still_verified(**target, *verification); !same) return base::unexpected(same.error());
  // A kind is fixed once set: repeating it succeeds without a change, while a different one is
  // refused. Registering the entry again drops the kind and so allows another.
  if (const auto known = kinds_.find(entry_id); known != kinds_.end()) {
    if (known->second == kind) return {};
    return fail(RegistryError::EntryInvalid);
  }
  kinds_.emplace(entry_id, kind);
  return {};
}

base::Expected<VerifiedExecutable, RegistryError> ExecutableRegistry::verify_entry(const std::string& entry_id) const {
  const auto it = entries_.find(entry_id);
  if (it == entries_.end()) return fail(RegistryError::EntryNotRegistered);
  return verify_registered(it->second, *verifier_);
}

std::vector<std::string> ExecutableRegistry::entry_id_list() const {
  std::vector<std::string> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  // The map has no defined order, so the ids are sorted to give callers the same list each time.
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool ExecutableRegistry::has_byo_program(std::string_view path) const {
  // The wanted path is split once, while each stored program is split again per entry. Shipped
  // entries are skipped even when their path is equal.
  const PathParts wanted = parts_of(path);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& item) {
    return item.second.source == ExecutableSource::byo_approved && parts_of(item.second.program) == wanted;
  });
}

base::Expected<void, RegistryError> ExecutableRegistry::save_configured(custodian::EncryptedStateCustodian& custodian,
                                                                        const std::string& account_ref,
                                                                        const std::string& device_ref) const {
  ConfiguredAgentsDocument document;
  for (const auto& [id, entry] : entries_) {
    if (entry.source != ExecutableSource::byo_approved) continue;
    document.agents.push_back(SavedAgent{entry, harness_kind(id)});
  }
  // Sorting makes the document independent of the map's iteration order, so equal registries list
  // their agents alike.
  std::sort(document.agents.begin(), document.agents.end(),
            [](const SavedAgent& a, const SavedAgent& b) { return a.entry.entryId < b.entry.entryId; });
  // The limits checked here are the ones restore_configured applies. Storing a document beyond
  // them would make every later restore of it fail, so nothing is written.
  if (document.agents.size() > kMaxSavedAgents) return fail(RegistryError::EntryInvalid);
  if (!std::all_of(document.agents.begin(), document.agents.end(), valid_saved_agent)) {
    return fail(RegistryError::EntryInvalid);
  }
  const std::string json = base::json::to_json(document);
  const std::string key = configured_agents_key(account_ref, device_ref);

  // The revision belongs to this namespace and key, so it is requested after the key is built and
  // before the record that carries it. Failure in either step is reported as unavailable settings.
  const auto revision = custodian.next_revision(kConfiguredAgentsNamespace, key, 1);
  if (!revision) return fail(RegistryError::SettingsUnavailable);
  const auto record = custodian::EncryptedStoreRecord::for_payload(kConfiguredAgentsNamespace, key, json, *revision);
  if (auto stored = custodian.put(record); !stored) return fail(RegistryError::SettingsUnavailable);
  return {};
}

base::Expected<void, RegistryError> ExecutableRegistry::restore_configured(
    custodian::EncryptedStateCustodian& custodian, const std::string& account_ref, const std::string& device_ref) {
  auto record = custodian.get(kConfiguredAgentsNamespace, configured_agents_key(account_ref, device_ref));
  if (!record) {
    // An account with nothing saved yet is a normal start and leaves the registry as it is; any
    // other custody error is reported, so that unreadable settings are not mistaken for empty
    // ones.
    if (record.error() == custodian::CustodyError::RecordNotFound) return {};
    return fail(RegistryError::SettingsUnavailable);
  }
  auto bytes = custodian::decode_base64(record->ciphertext_base64);
  if (!bytes) return fail(RegistryError::SettingsUnavailable);
  auto document = base::json::read_text<ConfiguredAgentsDocument>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!document || document->schemaVersion != kConfiguredAgentsSchema || document->agents.size() > kMaxSavedAgents) {
    return fail(RegistryError::SettingsUnavailable);
  }
  // The document is checked to the end before either map is touched, which is what makes the
  // restore all or nothing. An id appearing twice fails the whole document, since the second entry
  // would silently replace the first.
  std::unordered_set<std::string> ids;
  for (const SavedAgent& agent : document->agents) {
    if (!valid_saved_agent(agent) || !ids.insert(agent.entry.entryId).second) {
      return fail(RegistryError::SettingsUnavailable);
    }
  }
  // Nothing is observed here: the stored pins stand until the next check.
  for (SavedAgent& agent : document->agents) {
    if (agent.kind) kinds_.insert_or_assign(agent.entry.entryId, *agent.kind);
    // The id is copied out first because the entry holding it is moved from in the next statement.
    // An entry already registered under the id is replaced.
    std::string id = agent.entry.entryId;
    entries_.insert_or_assign(std::move(id), std::move(agent.entry));
  }
  return {};
}

base::Expected<std::string, RegistryError> ExecutableRegistry::resolve_bundled_sidecar_host() const {
  if (auto verified = verify_bundled_sidecar_host_pin(); !verified) return base::unexpected(verified.error());
  // at() cannot throw here: the check above succeeds only when the entry exists. The result is the
  // registered path, not a canonical one.
  return entries_.at(std::string(kBundledSidecarHostId)).program;
}

base::Expected<void, RegistryError> ExecutableRegistry::verify_bundled_sidecar_host_pin() const {
  // entry() gives null when no sidecar host was seeded, and verify_sidecar_host_pin turns that
  // into the not registered reason.
  return verify_sidecar_host_pin(entry(std::string(kBundledSidecarHostId)));
}

const RegisteredExecutable* ExecutableRegistry::entry(const std::string& entry_id) const {
  const auto it = entries_.find(entry_id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<ExternalHarnessKind> ExecutableRegistry::harness_kind(const std::string& entry_id) const {
  const auto it = kinds_.find(entry_id);
  if (it == kinds_.end()) return std::nullopt;
  return it->second;
}

base::Expected<PreparedRegistration, RegistryError> prepare_registration(
    const RegisterExecutableRequest& request, const executable_signing::SigningVerifier& verifier) {
  // Only start-up registers shipped programs: an entry claiming to be one
  // would never be saved, could not be removed and could still be started.
  if (reserved_id(request.entryId) || request.source == "bundled") return fail(RegistryError::EntryInvalid);
  return prepare_app_owned_registration(request, verifier);
}

base::Expected<PreparedRegistration, RegistryError> prepare_app_owned_registration(
    const RegisterExecutableRequest& request, const executable_signing::SigningVerifier& verifier) {
  // The checks that need only the request come first, so a malformed one is refused before its
  // file is opened and hashed.
  if (!valid_entry_id(request.entryId)) return fail(RegistryError::EntryInvalid);
  // The empty list is static so that the reference below can bind to it or to the request's own
  // list without a copy. Leaving the arguments out therefore means that none are listed.
  static const std::vector<std::string> kNoArguments;
  const auto& arguments = request.allowedArguments ? *request.allowedArguments : kNoArguments;
  if (!valid_arguments(arguments)) return fail(RegistryError::EntryInvalid);
  ExecutableSource source;
  if (request.source == "byo_approved") {
    source = ExecutableSource::byo_approved;
  } else if (request.source == "bundled") {
    source = ExecutableSource::bundled;
  } else {
    return fail(RegistryError::SourceUnknown);
  }
  if (!request.executablePath.starts_with('/')) return fail(RegistryError::EntryInvalid);
  // Only a user-approved program is observed with its signing identity. A shipped one gets no
  // signing pin, so verify_registered later holds it to its exact digest.
  const bool user_approved = source == ExecutableSource::byo_approved;
  auto observed = observe_executable(request.executablePath, user_approved, verifier);
  if (!observed) return fail(RegistryError::EntryUnreadable);

  // Members are initialised in the order written, so the digest and signing identity are copied
  // into the entry before the observation is moved into its place.
  PreparedRegistration prepared{
      .entry =
          RegisteredExecutable{
              .entryId = request.entryId,
              .source = source,
              .displayName = request.displayName ? *request.displayName : request.entryId,
              .program = request.executablePath,
              .sha256Pin = observed->sha256,
              .allowedArguments = arguments,
              .signingPin = user_approved ? observed->signing : std::nullopt,
          },
      .observed = std::move(*observed),
  };
  return prepared;
}

base::Expected<VerifiedExecutable, RegistryError> verify_registered(
    const RegisteredExecutable& entry, const executable_signing::SigningVerifier& verifier) {
  // The entry, not the file, decides which check applies. An entry registered without an identity
  // stays bound to its digest even if the file is signed later.
  const bool signed_entry = entry.signingPin.has_value();
  auto observed = observe_executable(entry.program, signed_entry, verifier);
  if (!observed) return fail(RegistryError::EntryUnreadable);
  if (signed_entry) {
    // A signed tool may update itself: its team and identifier are what
    // must stay the same, not its bytes.
    if (!observed->signing || *observed->signing != *entry.signingPin) {
      return fail(RegistryError::SigningPinMismatch);
    }
  } else if (observed->sha256 != entry.sha256Pin) {
    return fail(RegistryError::HashPinMismatch);
  }
  // For a signed entry the digest returned is that of the file now, which may differ from the
  // entry's sha256Pin after an update.
  return VerifiedExecutable{std::move(observed->canonical_path), std::move(observed->sha256), observed->file};
}

base::Expected<void, RegistryError> still_verified(const RegisteredExecutable& entry,
                                                   const VerifiedExecutable& verified) {
  if (executable_signing::still_same_file(verified.canonical_path, verified.file)) return {};
  // The entry's pins are used only to choose the reason; nothing is hashed here.
  return fail(entry.signingPin ? RegistryError::SigningPinMismatch : RegistryError::HashPinMismatch);
}

base::Expected<bool, RegistryError> is_native_executable(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return fail(RegistryError::EntryUnreadable);
  // realpath allocates its result with malloc when given no buffer, so free is the matching
  // deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail(RegistryError::EntryUnreadable);
  // The resolved path has no links left, so O_NOFOLLOW makes the open fail if its last component
  // was turned into a link in between.
  Fd fd(open_regular(resolved.get(), O_NOFOLLOW));
  if (fd.get() < 0) return fail(RegistryError::EntryUnreadable);
  std::uint8_t head[4] = {0, 0, 0, 0};
  const ssize_t n = read_some(fd.get(), head, sizeof head);
  if (n < 0) return fail(RegistryError::EntryUnreadable);
  // Fewer than two bytes cannot hold even the shortest marks, "#!" and "MZ". With two or three
  // bytes the rest of head stays zero, and none of the four-byte values below ends in a zero byte.
  if (n < 2) return false;
  if (head[0] == '#' && head[1] == '!') return false;
  if (head[0] == 'M' && head[1] == 'Z') return true;
  // The bytes are joined first to highest, whatever the machine's byte order: 7F 45 4C 46 becomes
  // 0x7F454C46. That is why the other formats are listed in both orders.
  const std::uint32_t magic = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  switch (magic) {
    case 0x7F454C46:  // ELF
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:  // Mach-O, either byte order
    case 0xCAFEBABE:
    case 0xCAFEBABF:
    case 0xBEBAFECA:
    case 0xBFBAFECA:  // universal, either byte order
      return true;
    default:
      return false;
  }
}

base::Expected<void, RegistryError> verify_sidecar_host_pin(const RegisteredExecutable* entry) {
  // The reasons are told apart before any reading: no entry, then an entry that is user-approved
  // and so not the shipped host, then a file that cannot be read or no longer matches.
  if (entry == nullptr) return fail(RegistryError::EntryNotRegistered);
  if (entry->source == ExecutableSource::byo_approved) return fail(RegistryError::EntryInvalid);
  auto digest = hash_executable_bytes(entry->program);
  if (!digest) return base::unexpected(digest.error());
  if (*digest != entry->sha256Pin) return fail(RegistryError::HashPinMismatch);
  return {};
}

base::Expected<std::string, RegistryError> hash_executable_bytes(const std::string& path) {
  // A FIFO or device at the path is refused rather than read: it could hold
  // the caller (and the broker state mutex) forever.
  Fd fd(open_regular(path, 0));
  if (fd.get() < 0) return fail(RegistryError::EntryUnreadable);
  base::Sha256 hash;
  std::vector<std::uint8_t> buffer(executable_signing::kHashReadBytes, 0);
  // The digest does not depend on how the reads divide the file, so short reads are harmless. A
  // failed read gives up the whole digest; an empty file yields the digest of no bytes.
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(RegistryError::EntryUnreadable);
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return base::sha256_ref(hash.finish());
}

std::string configured_agents_key(std::string_view account_ref, std::string_view device_ref) {
  base::Sha256 hash;
  hash.update(account_ref);
  // The zero byte marks where the account ends. Without it, "ab" with "c" and "a" with "bc" would
  // hash the same bytes and share one document. The length is given because a view made from the
  // literal alone would be empty.
  hash.update(std::string_view("\0", 1));
  hash.update(device_ref);
  return std::string(kConfiguredAgentsKeyPrefix) + hash.finish_hex();
}

// Used on both sides of the store, so a limit tightened here also makes documents saved earlier
// fail to restore. The pin's 71 bytes are the 7 of "sha256:" plus 64 digits. A missing signing pin
// is fine, but one that is present must be accepted as an anchor.
bool valid_saved_agent(const SavedAgent& agent) {
  const RegisteredExecutable& e = agent.entry;
  return valid_entry_id(e.entryId) && !reserved_id(e.entryId) && e.source == ExecutableSource::byo_approved &&
         !e.displayName.empty() && e.displayName.size() <= kMaxDisplayNameBytes && e.program.starts_with('/') &&
         e.program.size() <= kMaxProgramBytes && base::valid_utf8(e.program) && valid_arguments(e.allowedArguments) &&
         e.sha256Pin.size() == 71 && is_digest_ref(e.sha256Pin) &&
         (!e.signingPin || executable_signing::Anchor::accepts(*e.signingPin));
}

}  // namespace broker::registry
