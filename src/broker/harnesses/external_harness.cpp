/*
 * Turns registry entries into a description of what would be executed. from_registry pins the
 * entry's file through pinned_file, lets is_script classify it by its first bytes and, for a
 * script, pins a second entry as its interpreter. The filled launch then goes to compute_identity,
 * which hashes its parts into one digest. No state is kept between calls, so a result describes
 * the files as they were when verified.
 */
#include "broker/harnesses/external_harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/encoding.hpp"
#include "broker/executables/registry.hpp"
#include "platform/fd.hpp"

namespace broker::external_harness {

namespace {

using registry::RegistryError;

base::Unexpected<RegistryError> fail(RegistryError::Value value) { return base::unexpected(RegistryError(value)); }

constexpr std::string_view kIdentityDomain = "tamsel-zorva.external-launch.v1";

// Fills the array from its last byte backwards, so the result does not depend on the host's byte
// order: 258 becomes six zero bytes, then 1 and 2.
void u64_be(base::Sha256& digest, std::uint64_t n) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  digest.update(bytes);
}

}  // namespace

// These texts are hashed by compute_identity, so changing one changes the identity of every launch
// of that kind; display_name's texts are not hashed.
std::string_view kind_text(ExternalHarnessKind kind) noexcept {
  switch (kind) {
    case ExternalHarnessKind::external_acp:
      return "external_acp";
    case ExternalHarnessKind::claude:
      return "claude";
    case ExternalHarnessKind::codex:
      return "codex";
    case ExternalHarnessKind::pi:
      return "pi";
    case ExternalHarnessKind::omp:
      return "omp";
  }
  return "external_acp";
}

std::string_view display_name(ExternalHarnessKind kind) noexcept {
  switch (kind) {
    case ExternalHarnessKind::external_acp:
      return "External ACP agent";
    case ExternalHarnessKind::claude:
      return "Claude Code";
    case ExternalHarnessKind::codex:
      return "Codex";
    case ExternalHarnessKind::pi:
      return "Pi";
    case ExternalHarnessKind::omp:
      return "OMP";
  }
  return "External ACP agent";
}

base::Expected<PinnedFile, RegistryError> pinned_file(const registry::ExecutableRegistry& registry,
                                                      const std::string& entry_id) {
  const auto* entry = registry.entry(entry_id);
  if (entry == nullptr) return fail(RegistryError::EntryNotRegistered);
  // Decided before verify_entry, so a shipped entry is refused whatever state its file is in.
  if (entry->source != registry::ExecutableSource::byo_approved) return fail(RegistryError::EntryInvalid);
  auto verified = registry.verify_entry(entry_id);
  if (!verified) return base::unexpected(verified.error());
  const std::string& path = verified->canonical_path;
  // A path of exactly kMaxPinnedPathBytes passes. An embedded NUL would cut the path short once it
  // is handed on as a C string.
  if (!path.starts_with('/') || !base::valid_utf8(path) || path.size() > kMaxPinnedPathBytes ||
      path.find('\0') != std::string::npos) {
    return fail(RegistryError::EntryInvalid);
  }
  return PinnedFile{path, verified->sha256};
}

FileType is_script(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return FileType::undetermined;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_CLOEXEC keeps the
  // descriptor out of programs executed meanwhile.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return FileType::undetermined;
  // Zeroed because a file of two or three bytes fills only part of it; no magic below ends in a
  // zero byte, so such a file cannot match one.
  std::uint8_t head[4] = {0, 0, 0, 0};
  ssize_t n = -1;
  do {
    n = ::read(fd.get(), head, sizeof head);
  } while (n < 0 && errno == EINTR);
  if (n < 2) return FileType::undetermined;
  if (head[0] == '#' && head[1] == '!') return FileType::script;
  if (head[0] == 'M' && head[1] == 'Z') return FileType::native;
  // The first byte goes highest, so the constants read in file order on any host: 7F 45 4C 46
  // gives 0x7F454C46. The Mach-O and universal magics are listed in both byte orders.
  const std::uint32_t magic = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  switch (magic) {
    case 0x7F454C46:
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:
    case 0xCAFEBABE:
    case 0xCAFEBABF:
    case 0xBEBAFECA:
    case 0xBFBAFECA:
      return FileType::native;
    default:
      return FileType::undetermined;
  }
}

// The length keeps neighbouring inputs apart: "ab" then "c" hashes differently from "a" then "bc".
void field(base::Sha256& digest, std::string_view bytes) {
  u64_be(digest, bytes.size());
  digest.update(bytes);
}

base::Expected<ExternalLaunchV1, RegistryError> ExternalLaunchV1::from_registry(
    const registry::ExecutableRegistry& registry, ExternalHarnessKind kind, const std::string& entry_id,
    const std::optional<std::string>& interpreter_entry_id) {
  auto program = pinned_file(registry, entry_id);
  if (!program) return base::unexpected(program.error());

  ExternalLaunchV1 launch;
  launch.kind = kind;
  switch (is_script(program->path)) {
    case FileType::undetermined:
      return fail(RegistryError::EntryInvalid);
    case FileType::native:
      // A superfluous interpreter is refused, not ignored.
      if (interpreter_entry_id) return fail(RegistryError::EntryInvalid);
      launch.executable = std::move(*program);
      break;
    case FileType::script: {
      if (!interpreter_entry_id) return fail(RegistryError::EntryInvalid);
      auto interpreter = pinned_file(registry, *interpreter_entry_id);
      if (!interpreter) return base::unexpected(interpreter.error());
      // The interpreter must be native itself, so a script cannot be run by another script.
      if (is_script(interpreter->path) != FileType::native) return fail(RegistryError::EntryInvalid);
      launch.executable = std::move(*interpreter);
      launch.script = std::move(*program);
      break;
    }
  }

  const auto* entry = registry.entry(entry_id);
  if (entry == nullptr) return fail(RegistryError::EntryNotRegistered);
  // The arguments come from the program's own entry, also when an interpreter is executed. A NUL
  // would end an argument early in a C argument vector.
  for (const auto& argument : entry->allowedArguments) {
    if (argument.find('\0') != std::string::npos) return fail(RegistryError::EntryInvalid);
  }
  launch.arguments = entry->allowedArguments;
  // Comes last, since the digest covers the fields filled in above.
  launch.identity = compute_identity(launch);
  return launch;
}

std::string ExternalLaunchV1::compute_identity(const ExternalLaunchV1& launch) {
  base::Sha256 digest;
  digest.update(kIdentityDomain);
  const std::uint8_t zero = 0;
  digest.update(std::span<const std::uint8_t>(&zero, 1));
  field(digest, kind_text(launch.kind));
  field(digest, launch.executable.path);
  field(digest, launch.executable.sha256);
  // Written in both cases, so a launch without a script cannot produce the same input as one with
  // a script.
  const std::uint8_t has_script = launch.script ? 1 : 0;
  digest.update(std::span<const std::uint8_t>(&has_script, 1));
  if (launch.script) {
    field(digest, launch.script->path);
    field(digest, launch.script->sha256);
  }
  // The count comes first, and an empty list still adds eight zero bytes. Order matters: swapping
  // two different arguments changes the identity.
  u64_be(digest, launch.arguments.size());
  for (const auto& argument : launch.arguments) field(digest, argument);
  return "sha256:" + digest.finish_hex();
}

}  // namespace broker::external_harness
