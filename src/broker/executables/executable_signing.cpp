/*
 * Ties a program file's digest and signing identity to one unchanged file. observe_executable
 * resolves the path, takes a first stamp from stat, and compares every later stamp with it: after
 * opening, after hashing, and once more by path after the verifier has answered. A mismatch at any
 * point discards the result. Identities pass through signing_identity, which drops those
 * Anchor::accepts refuses. still_same_file repeats the stamp comparison later, against the stamp
 * kept in the observation.
 */
#include "broker/executables/executable_signing.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/hash.hpp"
#include "broker/executables/registry.hpp"
#include "platform/code_signing.hpp"
#include "platform/fd.hpp"

namespace broker::executable_signing {

namespace {

using platform::Fd;

// The ranges are spelled out so that the process locale cannot widen what counts as a letter or
// digit.
bool team_byte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

class PlatformSigningVerifier final : public SigningVerifier {
 public:
  std::optional<SigningPin> identity(std::string_view path) const override {
    auto found = platform::code_signing::developer_identity(path);
    if (!found) return std::nullopt;
    return SigningPin{std::move(found->team_identifier), std::move(found->signing_identifier)};
  }
};

// The canonical form of `path`, or none.
std::optional<std::string> canonical(const std::string& path) {
  // c_str() ends at the first NUL, so a path with one inside would resolve as its shorter prefix
  // and answer for a different file.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// What must not change while a file is observed.
FileStamp signing_file_stamp(const struct stat& st) {
  // Status-change time is included because a writer can set the modification time back, while the
  // kernel moves this one on by itself. Access time is left out, since hashing the file may alter
  // it.
  return FileStamp{
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::int64_t>(st.st_size),
      .modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
      .modified_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
      .changed_seconds = static_cast<std::int64_t>(st.st_ctim.tv_sec),
      .changed_nanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec),
  };
}
}  // namespace

// Both parts must pass: "ABCDE12345" is a valid team identifier, while "abcde12345" fails at its
// first byte and "ABCDE1234" on length.
bool Anchor::accepts(const SigningPin& pin) noexcept {
  if (pin.teamIdentifier.size() != 10) return false;
  for (char c : pin.teamIdentifier) {
    if (!team_byte(c)) return false;
  }
  if (pin.signingIdentifier.empty() || pin.signingIdentifier.size() > 128) return false;
  for (char c : pin.signingIdentifier) {
    if (!identifier_byte(c)) return false;
  }
  return true;
}

std::shared_ptr<const SigningVerifier> platform_signing_verifier() {
  // Built once, on first use. The static reference keeps the verifier alive after the returned
  // copy is gone, which the default arguments in the header need: they dereference a temporary
  // pointer.
  static const std::shared_ptr<const SigningVerifier> verifier = std::make_shared<PlatformSigningVerifier>();
  return verifier;
}

std::optional<SigningPin> signing_identity(std::string_view path, const SigningVerifier& verifier) {
  auto pin = verifier.identity(path);
  // An identity that breaks the character rules is reported just like no identity.
  if (!pin || !Anchor::accepts(*pin)) return std::nullopt;
  return pin;
}

std::optional<SigningPin> developer_id_of(const std::string& path, const SigningVerifier& verifier) {
  auto resolved = canonical(path);
  if (!resolved) return std::nullopt;
  return signing_identity(*resolved, verifier);
}

base::Expected<ObservedExecutable, registry::RegistryError> observe_executable(const std::string& path,
                                                                               bool with_signing,
                                                                               const SigningVerifier& verifier,
                                                                               const ObservationHooks* hooks) {
  // Every failure below returns this one error, so callers cannot tell a missing file from one
  // that changed.
  const auto unreadable = base::unexpected(registry::RegistryError(registry::RegistryError::EntryUnreadable));

  auto resolved = canonical(path);
  if (!resolved) return unreadable;

  struct stat first {};
  if (::stat(resolved->c_str(), &first) != 0 || !S_ISREG(first.st_mode)) return unreadable;
  const FileStamp remembered = signing_file_stamp(first);

  if (hooks != nullptr && hooks->before_open) hooks->before_open();
  // No link is followed and nothing blocks: a FIFO or device swapped in after
  // the first metadata is refused by the open file's own metadata below
  // instead of hanging the caller.
  Fd fd(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return unreadable;
  struct stat opened {};
  // A file renamed over the path since the first stat shows up here as a different inode or
  // device.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || signing_file_stamp(opened) != remembered) {
    return unreadable;
  }
  if (hooks != nullptr && hooks->after_open) hooks->after_open();

  base::Sha256 hash;
  std::vector<std::uint8_t> buffer(kHashReadBytes, 0);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable;
    }
    if (n == 0) break;
    // Only the n bytes just read count, as the buffer's tail may hold an earlier read. A file of
    // 1,500,000 bytes can arrive as 1,048,576, then 451,424, then 0, which ends the loop.
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (hooks != nullptr && hooks->after_hash) hooks->after_hash();
  // Written through the descriptor while it was read: the digest may mix old
  // and new bytes.
  struct stat hashed {};
  if (::fstat(fd.get(), &hashed) != 0 || signing_file_stamp(hashed) != remembered) return unreadable;
  ObservedExecutable observed;
  observed.sha256 = base::sha256_ref(hash.finish());
  if (with_signing) observed.signing = signing_identity(*resolved, verifier);

  struct stat last {};
  // Must stay after the verifier call: the verifier works from the path, not the descriptor, so
  // this check links its answer to the file that was hashed.
  if (::stat(resolved->c_str(), &last) != 0 || signing_file_stamp(last) != remembered) return unreadable;
  observed.canonical_path = std::move(*resolved);
  observed.file = remembered;
  return observed;
}

bool still_same_file(const std::string& canonical_path, const FileStamp& hashed) {
  if (canonical_path.empty() || canonical_path.find('\0') != std::string::npos) return false;
  struct stat now {};
  // A path that no longer resolves counts as changed, so false covers both cases.
  return ::stat(canonical_path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && signing_file_stamp(now) == hashed;
}

}  // namespace broker::executable_signing
