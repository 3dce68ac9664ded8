#pragma once
// The kinds of coding-agent harness the broker knows. The executable
// registry records a kind for an entry; everything else about a harness
// (detection, launch, providers) builds on the registry.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_unit_variant.hpp"

namespace broker::external_harness {

// The order is the numbering wherever a kind is stored as a number.
enum class ExternalHarnessKind : std::uint8_t { external_acp, claude, codex, pi, omp };

constexpr auto json_enum(base::json::Tag<ExternalHarnessKind>) {
  return base::json::enumeration<ExternalHarnessKind>("ExternalHarnessKind")
      .value(ExternalHarnessKind::external_acp, "external_acp")
      .value(ExternalHarnessKind::claude, "claude")
      .value(ExternalHarnessKind::codex, "codex")
      .value(ExternalHarnessKind::pi, "pi")
      .value(ExternalHarnessKind::omp, "omp");
}

// Written as its text; read from the text or from {"<text>": null}.
inline base::Expected<ExternalHarnessKind, std::string> json_read(base::json::Tag<ExternalHarnessKind>,
                                                                  const nlohmann::json& j) {
  return base::json::read_unit_variant<ExternalHarnessKind>(j);
}

}  // namespace broker::external_harness
