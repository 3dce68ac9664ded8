#pragma once
// The names of the coding-agent harness kinds (the kinds themselves are in
// executables/harness_kind.hpp, below the registry that records them), and
// how a registered harness executable would be launched: which pinned file
// runs, which pinned script it is given, with which arguments, and one digest
// over all of it (the launch identity). A launch description lives in memory
// only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/json_unit_variant.hpp"
#include "broker/executables/harness_kind.hpp"

namespace broker::registry {
class ExecutableRegistry;
class RegistryError;
}  // namespace broker::registry

namespace broker::external_harness {

// "external_acp", "claude", ...: also the command name detection looks for.
std::string_view kind_text(ExternalHarnessKind kind) noexcept;
// "External ACP agent", "Claude Code", "Codex", "Pi", "OMP".
std::string_view display_name(ExternalHarnessKind kind) noexcept;
// Shown for a registered program with no kind.
inline constexpr std::string_view kUnassociatedDisplayName = "Registered agent";

// A registry entry's file as verification sees it now.
struct PinnedFile {
  std::string path;    // the verified canonical path
  std::string sha256;  // "sha256:" + 64 lowercase hexadecimal digits, observed

  bool operator==(const PinnedFile&) const = default;
};

inline constexpr std::size_t kMaxPinnedPathBytes = 4096;

// The user-approved entry's file, verified now. A shipped entry cannot be
// pinned this way ("registry_entry_invalid"); verification failures come
// back unchanged.
base::Expected<PinnedFile, registry::RegistryError> pinned_file(const registry::ExecutableRegistry& registry,
                                                                const std::string& entry_id);

enum class FileType : std::uint8_t { script, native, undetermined };
// From the first bytes of the file: "#!" is a script; ELF, "MZ", Mach-O
// and universal files are native; anything else, and a file that cannot be
// read or has fewer than two bytes, is undetermined.
FileType is_script(const std::string& path);

// The framing of one identity input: its length as 8 big-endian bytes,
// then the bytes.
void field(base::Sha256& digest, std::string_view bytes);

struct ExternalLaunchV1 {
  ExternalHarnessKind kind = ExternalHarnessKind::external_acp;
  PinnedFile executable;               // the file that is executed
  std::optional<PinnedFile> script;    // the registered script, when `executable` is its interpreter
  std::vector<std::string> arguments;  // the entry's allowed arguments
  std::string identity;                // "sha256:" + 64 lowercase hexadecimal digits

  // A native program runs itself and takes no interpreter; a script needs a
  // native interpreter entry. Everything is verified against its pins now.
  static base::Expected<ExternalLaunchV1, registry::RegistryError> from_registry(
      const registry::ExecutableRegistry& registry, ExternalHarnessKind kind, const std::string& entry_id,
      const std::optional<std::string>& interpreter_entry_id);

  // Equal exactly when kind, both files (path and digest), script presence
  // and the argument list are equal.
  static std::string compute_identity(const ExternalLaunchV1& launch);
};

}  // namespace broker::external_harness
