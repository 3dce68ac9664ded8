// The service functions of the harness commands (harness_commands.hpp).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "broker/commands/harnesses/harness_commands.hpp"
#include "broker/core/service.hpp"

namespace broker::commands::service {

namespace {

using session_types::HostBrokerIdentity;

// The broker identity of the harness commands: the host broker identity,
// with the shell session's plan workspace when one is bound.
std::optional<HostBrokerIdentity> harness_identity(const BrokerRuntimeState& state) {
  using session_types::HostSessionPurpose;
  const auto purpose =
      state.shell_context ? HostSessionPurpose::workspace_execution : HostSessionPurpose::product_planning;
  return HostBrokerIdentity::from_runtime(state, purpose);
}

base::Unexpected<BrokerCommandFailure> harness_context_unestablished() {
  return base::unexpected(BrokerCommandFailure::of(kBrokerContextUnestablished));
}

}  // namespace

base::Expected<std::vector<harness_detection::DetectedHarnessV1>, BrokerCommandFailure> harness_detect(
    BrokerStateMutex& mutex) {
  HostBrokerIdentity identity;
  harness_detection::DetectionSources sources;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    auto found = harness_identity(**guard);
    if (!found) return harness_context_unestablished();
    identity = std::move(*found);
    sources = (*guard)->harness_detection_sources;
  }

  const auto detection = harness_detection::detect_installed(sources);

  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  if (harness_identity(**guard) != identity) return harness_context_unestablished();
  std::vector<harness_detection::DetectedHarnessV1> rows;
  rows.reserve(detection.candidates.size());
  for (const auto& candidate : detection.candidates) {
    rows.push_back(candidate.view(detection.home, (*guard)->registry.has_byo_program(candidate.path)));
  }
  return rows;
}

base::Expected<std::vector<harness_catalog::HarnessDescriptorV1>, BrokerCommandFailure>
harness_catalog_with_native_readiness(BrokerStateMutex& mutex) {
  // The plan and the catalog are each built from a copy of the registry
  // taken under the mutex: building the plan verifies entries, which hashes
  // their program files, and that runs without the mutex (the probes and
  // the catalog rely on those hashes while the files stay unchanged). Each
  // copy is the registry as it was at that moment, so the catalog still
  // compares each probe with what it sees after the probes (pin drift,
  // another kind).
  HostBrokerIdentity identity;
  std::optional<registry::ExecutableRegistry> planned;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    auto found = harness_identity(**guard);
    if (!found) return harness_context_unestablished();
    identity = std::move(*found);
    planned.emplace((*guard)->registry.clone());
  }
  auto plan = harness_catalog::build_probe_plan(*planned);
  if (!plan) return base::unexpected(BrokerCommandFailure(plan.error()));

  std::vector<harness_probe::HarnessProbeRecord> records;
  records.reserve(plan->size());
  for (const auto& entry : *plan) records.push_back(harness_probe::probe_version(entry));

  std::optional<registry::ExecutableRegistry> listed;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    if (harness_identity(**guard) != identity) return harness_context_unestablished();
    listed.emplace((*guard)->registry.clone());
  }
  auto catalog = harness_catalog::build_harness_catalog_with_probe(*listed, records);
  if (!catalog) return base::unexpected(BrokerCommandFailure(catalog.error()));
  // (Building each launch description here would only re-verify the entries
  // once more; the reply does not depend on it, so it is not done.)
  return std::move(*catalog);
}

base::Expected<HarnessAddReport, BrokerCommandFailure> add_harness_executable(
    BrokerStateMutex& mutex, const HostBrokerIdentity& expected, const std::string& program,
    external_harness::ExternalHarnessKind kind) {
  registry::RegisterExecutableRequest request;
  std::shared_ptr<const executable_signing::SigningVerifier> verifier;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    BrokerRuntimeState& state = **guard;
    if (harness_identity(state) != expected) return harness_context_unestablished();
    if (state.registry.has_byo_program(program)) {
      return base::unexpected(BrokerCommandFailure::of(kHarnessAlreadyAdded));
    }
    std::array<std::uint8_t, 16> random{};
    if (!base::random::fill(random)) {
      return base::unexpected(BrokerCommandFailure(registry::RegistryError(registry::RegistryError::EntryInvalid)));
    }
    if (!base::valid_utf8(program)) {
      return base::unexpected(BrokerCommandFailure(registry::RegistryError(registry::RegistryError::EntryInvalid)));
    }
    request.entryId = "lae_" + base::hex_encode(random);
    request.source = std::string(registry::source_text(registry::ExecutableSource::byo_approved));
    request.displayName = std::string(external_harness::display_name(kind));
    request.executablePath = program;
    request.allowedArguments = std::vector<std::string>{};
    verifier = state.registry.verifier();
  }

  // The program is hashed once, without the mutex; the association verifies
  // the new entry against that same observation.
  auto prepared = registry::prepare_registration(request, *verifier);
  if (!prepared) return base::unexpected(BrokerCommandFailure(prepared.error()));

  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  BrokerRuntimeState& state = **guard;
  if (harness_identity(state) != expected) return harness_context_unestablished();
  // Another add of the same program may have finished while this one hashed.
  if (state.registry.has_byo_program(program)) {
    return base::unexpected(BrokerCommandFailure::of(kHarnessAlreadyAdded));
  }
  registry::ExecutableRegistry copy = state.registry.clone();
  if (auto registered = copy.commit_registration(*prepared); !registered) {
    return base::unexpected(BrokerCommandFailure(registered.error()));
  }
  if (auto associated = copy.associate_verified_kind(request.entryId, kind, prepared->verified()); !associated) {
    return base::unexpected(BrokerCommandFailure(associated.error()));
  }
  if (auto saved = copy.save_configured(*state.custodian, expected.account_ref, expected.device_ref); !saved) {
    return base::unexpected(BrokerCommandFailure(saved.error()));
  }
  state.registry = std::move(copy);
  return HarnessAddReport{request.entryId};
}

base::Expected<HarnessAddReport, BrokerCommandFailure> harness_add_detected(BrokerStateMutex& mutex,
                                                                            const std::string& candidate_id) {
  HostBrokerIdentity identity;
  harness_detection::DetectionSources sources;
  {
    auto guard = lock(mutex);
    if (!guard) return base::unexpected(std::move(guard).error());
    auto found = harness_identity(**guard);
    if (!found) return harness_context_unestablished();
    identity = std::move(*found);
    sources = (*guard)->harness_detection_sources;
  }
  const auto detection = harness_detection::detect_installed(sources);
  for (const auto& candidate : detection.candidates) {
    if (candidate.candidate_id == candidate_id) {
      return add_harness_executable(mutex, identity, candidate.path, candidate.kind);
    }
  }
  return base::unexpected(BrokerCommandFailure::of(kHarnessCandidateNotFound));
}

base::Expected<HostBrokerIdentity, BrokerCommandFailure> harness_pick_begin(BrokerStateMutex& mutex) {
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  auto identity = harness_identity(**guard);
  if (!identity) return harness_context_unestablished();
  return std::move(*identity);
}

}  // namespace broker::commands::service
