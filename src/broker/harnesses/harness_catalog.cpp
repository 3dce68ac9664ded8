/*
 * Works in two passes around the version probes. build_probe_plan picks the entries worth probing
 * and verifies them; build_harness_catalog_with_probe later walks the registry again and joins the
 * probe records to it by entry id. The plan silently drops an entry that does not verify, while
 * the catalog still describes it and reports the failure in its fields. Either pass fails as a
 * whole when the registry lists too many entries or a verified file's type cannot be read.
 */
#include "broker/harnesses/harness_catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace broker::harness_catalog {

namespace {

using harness_probe::HarnessVersionReason;
using registry::RegistryError;

bool is_fixed(const std::string& id) {
  return id == registry::kBundledSidecarHostId || id == registry::kBundledLocalAgentId;
}

base::Expected<std::vector<std::string>, RegistryError> listed_ids(const registry::ExecutableRegistry& registry) {
  auto ids = registry.entry_id_list();
  // Counted before the shipped entries are filtered out. 64 ids pass; 65 refuse the whole call, so
  // a list is never cut short.
  if (ids.size() > kMaxCatalogEntries) return base::unexpected(RegistryError(RegistryError::EntryInvalid));
  return ids;
}

// The 12 digits after "sha256:" of a well-formed digest, as written.
std::optional<std::string> digest_prefix(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // Exactly 71 characters: 7 for the prefix and 64 digits.
  if (!digest.starts_with(kPrefix) || digest.size() != kPrefix.size() + 64) return std::nullopt;
  const std::string_view hex = digest.substr(kPrefix.size());
  const bool all_hex = std::all_of(hex.begin(), hex.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!all_hex) return std::nullopt;
  return std::string(hex.substr(0, 12));
}

// Only a path that does not exist counts as missing.
bool program_missing(const std::string& path) {
  struct stat st {};
  // errno is read only after stat has failed. stat follows symbolic links, so a dangling link
  // counts as missing, while a permission error does not.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

base::Expected<std::vector<HarnessProbePlan>, RegistryError> build_probe_plan(
    const registry::ExecutableRegistry& registry) {
  auto ids = listed_ids(registry);
  if (!ids) return base::unexpected(ids.error());
  std::vector<HarnessProbePlan> plan;
  for (const auto& id : *ids) {
    if (is_fixed(id)) continue;
    const auto kind = registry.harness_kind(id);
    if (!kind) continue;
    const auto* entry = registry.entry(id);
    if (entry == nullptr) continue;
    // A script is never probed: its first bytes tell it, before its whole
    // file is hashed (the catalog verifies it). A file whose first bytes
    // cannot be read goes on to the verification, which tells why.
    if (auto native = registry::is_native_executable(entry->program); native && !*native) continue;
    auto verified = registry.verify_entry(id);
    // Left out without an error: the catalog finds no record for this id, verifies the entry
    // itself and reports the outcome.
    if (!verified) continue;
    // Asked again on the verified canonical path, the one the probe is given. Unlike the early
    // check above, a file that cannot be read here fails the whole plan.
    auto native = registry::is_native_executable(verified->canonical_path);
    if (!native) return base::unexpected(native.error());
    if (!*native) continue;
    // The entry and its verification travel with the plan so that still_holds can later tell
    // whether the catalog may skip hashing.
    plan.push_back(
        {id, verified->canonical_path, verified->sha256, *kind, harness_probe::EntryVerification{*entry, *verified}});
  }
  return plan;
}

base::Expected<std::vector<HarnessDescriptorV1>, RegistryError> build_harness_catalog_with_probe(
    const registry::ExecutableRegistry& registry, const std::vector<HarnessProbeRecord>& records) {
  auto ids = listed_ids(registry);
  if (!ids) return base::unexpected(ids.error());
  std::vector<HarnessDescriptorV1> catalog;
  for (const auto& id : *ids) {
    if (is_fixed(id)) continue;
    const auto* entry = registry.entry(id);
    if (entry == nullptr) return base::unexpected(RegistryError(RegistryError::EntryNotRegistered));
    const auto kind = registry.harness_kind(id);
    // Matched by id alone, and the first match wins; whether the record still fits the file and
    // the kind is checked further down.
    const auto record =
        std::find_if(records.begin(), records.end(), [&](const HarnessProbeRecord& r) { return r.entry_id == id; });
    // The probe's verification stands while the entry and its file are the
    // ones it hashed; otherwise the file is hashed again now.
    const bool reuse =
        record != records.end() && record->verification && harness_probe::still_holds(*record->verification, *entry);
    const auto verified =
        reuse ? base::Expected<registry::VerifiedExecutable, RegistryError>(record->verification->verified)
              : registry.verify_entry(id);
    // Looks at the path in the entry, because a failed verification leaves no canonical path to
    // ask about.
    const bool missing = program_missing(entry->program);

    HarnessDescriptorV1 d;
    d.harnessId = id;
    d.kind = kind;
    d.source = entry->source;
    d.displayName =
        std::string(kind ? external_harness::display_name(*kind) : external_harness::kUnassociatedDisplayName);
    // A missing program without a kind stays unknown; only an associated one is reported as
    // absent_cli.
    d.readiness = kind && missing ? HarnessReadiness::absent_cli : HarnessReadiness::unknown;
    d.executableVerified = verified.has_value();
    // When verification fails the prefix comes from the pin instead of the file, so read it
    // together with executableVerified. A malformed digest gives no prefix.
    d.executableDigestPrefix = digest_prefix(verified ? verified->sha256 : entry->sha256Pin);

    auto unknown = [](HarnessVersionReason reason) {
      return HarnessFact::unknown_because(harness_probe::reason_text(reason));
    };
    if (!kind || !verified) {
      d.version = unknown(HarnessVersionReason::Unavailable);
    } else {
      if (record == records.end()) {
        // Scripts are never planned, so a missing record has two explanations and the file type
        // picks one: Unsupported for a program that is not native, Unavailable for a native one.
        auto native = registry::is_native_executable(verified->canonical_path);
        if (!native) return base::unexpected(native.error());
        d.version = unknown(*native ? HarnessVersionReason::Unavailable : HarnessVersionReason::Unsupported);
      } else if (record->pinned_digest != verified->sha256) {
        // Tested before the kind and the outcome: a record made for a different digest says
        // nothing about the file verified now.
        d.version = unknown(HarnessVersionReason::PinDrift);
      } else if (record->kind != *kind) {
        // The entry was given another kind after the plan was built, so the outcome belongs to the
        // old one.
        d.version = unknown(HarnessVersionReason::AssociationChanged);
      } else if (const auto* reason = std::get_if<HarnessVersionReason>(&record->outcome)) {
        d.version = unknown(*reason);
      } else {
        // Reached only when digest and kind both match and the probe gave no reason, so the text
        // belongs to this very file.
        d.version = HarnessFact::of(std::get<std::string>(record->outcome));
      }
    }
    // From here on the values are the same for each entry, whatever the probe found; execution is
    // not eligible even with a known version.
    d.auth = HarnessFact::unknown_because("harness_auth_unavailable");
    d.modelReadiness = HarnessFact::unknown_because("harness_model_discovery_unavailable");
    d.controls = nullptr;
    d.execution = {false, "harness_readiness_unknown"};
    catalog.push_back(std::move(d));
  }
  return catalog;
}

}  // namespace broker::harness_catalog
