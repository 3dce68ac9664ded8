#pragma once
// The harness catalog: every harness executable of the allow-list but the
// two shipped entries, with its kind, whether it still verifies, a short
// digest prefix and its probed version. The probe plan and the catalog are
// each built from a copy of the registry taken under the broker state mutex,
// and built without it; the probes run in between, so the catalog compares
// what each probe saw with what it sees now. A program is hashed once per
// catalog: the plan verifies it, and the probe and the catalog rely on that
// verification while the entry and its file are unchanged since (else they
// hash it again).

#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/executables/registry.hpp"
#include "broker/harnesses/external_harness.hpp"
#include "broker/harnesses/harness_probe.hpp"

namespace broker::harness_catalog {

using external_harness::ExternalHarnessKind;
using harness_probe::HarnessProbePlan;
using harness_probe::HarnessProbeRecord;

inline constexpr std::size_t kMaxCatalogEntries = 64;

enum class HarnessReadiness : std::uint8_t { ready, absent_cli, logged_out, unsupported_version, unknown };
constexpr auto json_enum(base::json::Tag<HarnessReadiness>) {
  return base::json::enumeration<HarnessReadiness>("HarnessReadiness")
      .value(HarnessReadiness::ready, "ready")
      .value(HarnessReadiness::absent_cli, "absent_cli")
      .value(HarnessReadiness::logged_out, "logged_out")
      .value(HarnessReadiness::unsupported_version, "unsupported_version")
      .value(HarnessReadiness::unknown, "unknown");
}

// Known with a value, or unknown with a reason.
struct HarnessFact {
  bool known = false;
  std::optional<std::string> value;
  std::optional<std::string> reason;

  static HarnessFact of(std::string value) { return {true, std::move(value), std::nullopt}; }
  static HarnessFact unknown_because(std::string_view reason) { return {false, std::nullopt, std::string(reason)}; }
  bool operator==(const HarnessFact&) const = default;
};
constexpr auto json_record(base::json::Tag<HarnessFact>) {
  return base::json::record<HarnessFact>("HarnessFact")
      .field("known", &HarnessFact::known)
      .field("value", &HarnessFact::value)
      .field("reason", &HarnessFact::reason);
}

struct HarnessModelChoice {
  std::string wire;
  std::string label;
  std::optional<std::string> description;
  bool operator==(const HarnessModelChoice&) const = default;
};
constexpr auto json_record(base::json::Tag<HarnessModelChoice>) {
  return base::json::record<HarnessModelChoice>("HarnessModelChoice")
      .field("wire", &HarnessModelChoice::wire)
      .field("label", &HarnessModelChoice::label)
      .field("description", &HarnessModelChoice::description);
}

struct HarnessExecutionGate {
  bool eligible = false;
  std::string reason;
  bool operator==(const HarnessExecutionGate&) const = default;
};
constexpr auto json_record(base::json::Tag<HarnessExecutionGate>) {
  return base::json::record<HarnessExecutionGate>("HarnessExecutionGate")
      .field("eligible", &HarnessExecutionGate::eligible)
      .field("reason", &HarnessExecutionGate::reason);
}

struct HarnessDescriptorV1 {
  std::uint32_t schemaVersion = 1;
  std::string harnessId;
  std::optional<ExternalHarnessKind> kind;
  registry::ExecutableSource source = registry::ExecutableSource::byo_approved;
  std::string displayName;
  HarnessReadiness readiness = HarnessReadiness::unknown;
  bool executableVerified = false;
  std::optional<std::string> executableDigestPrefix;
  HarnessFact version;
  HarnessFact auth;
  HarnessFact modelReadiness;
  std::vector<HarnessModelChoice> models;
  nlohmann::json controls;  // always null
  HarnessExecutionGate execution;
};
constexpr auto json_record(base::json::Tag<HarnessDescriptorV1>) {
  return base::json::record<HarnessDescriptorV1>("HarnessDescriptorV1")
      .field("schemaVersion", &HarnessDescriptorV1::schemaVersion)
      .field("harnessId", &HarnessDescriptorV1::harnessId)
      .field("kind", &HarnessDescriptorV1::kind)
      .field("source", &HarnessDescriptorV1::source)
      .field("displayName", &HarnessDescriptorV1::displayName)
      .field("readiness", &HarnessDescriptorV1::readiness)
      .field("executableVerified", &HarnessDescriptorV1::executableVerified)
      .field("executableDigestPrefix", &HarnessDescriptorV1::executableDigestPrefix)
      .field("version", &HarnessDescriptorV1::version)
      .field("auth", &HarnessDescriptorV1::auth)
      .field("modelReadiness", &HarnessDescriptorV1::modelReadiness)
      .field("models", &HarnessDescriptorV1::models)
      .field("controls", &HarnessDescriptorV1::controls)
      .field("execution", &HarnessDescriptorV1::execution);
}

// The associated, verifying, native entries to probe, in entry-id order.
base::Expected<std::vector<HarnessProbePlan>, registry::RegistryError> build_probe_plan(
    const registry::ExecutableRegistry& registry);

// One descriptor per entry but the shipped ones, in entry-id order; each
// entry is verified again now, unless its probe record carries a
// verification that still holds (harness_probe::still_holds).
base::Expected<std::vector<HarnessDescriptorV1>, registry::RegistryError> build_harness_catalog_with_probe(
    const registry::ExecutableRegistry& registry, const std::vector<HarnessProbeRecord>& records);

}  // namespace broker::harness_catalog
