#pragma once
// Two questions about a program file on disk, asked by the executable
// allow-list (broker/executables/registry.hpp): who signed it, and what exactly the file
// is right now. Keeps no state.
//
// The signing identity goes through a SigningVerifier. The platform's
// verifier asks the operating system (platform/code_signing.hpp), which on
// Linux never vouches for a file, so a signing pin never verifies there;
// tests give a verifier of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace broker::registry {
class RegistryError;  // broker/executables/registry.hpp; include it to call observe_executable
}

namespace broker::executable_signing {

// A code-signing identity. Read from {"teamIdentifier", "signingIdentifier"}
// or a two-element array in that order; the reader does not apply the
// character rules (Anchor::accepts does, wherever a pin is tested).
struct SigningPin {
  std::string teamIdentifier;
  std::string signingIdentifier;

  bool operator==(const SigningPin&) const = default;
};
constexpr auto json_record(base::json::Tag<SigningPin>) {
  return base::json::record<SigningPin>("SigningPin")
      .field("teamIdentifier", &SigningPin::teamIdentifier)
      .field("signingIdentifier", &SigningPin::signingIdentifier);
}

struct Anchor {
  // Team identifier exactly 10 bytes of A-Z and 0-9; signing identifier 1 to
  // 128 bytes of ASCII letters, digits, ".", "-" and "_".
  static bool accepts(const SigningPin& pin) noexcept;
};

// What tells one file on disk from another, or from itself after a change:
// device, inode, size, and modification and status-change time to the
// nanosecond, as stat or fstat report them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  bool operator==(const FileStamp&) const = default;
};

// What one observation found.
struct ObservedExecutable {
  // Absolute, every symbolic link, "." and ".." resolved.
  std::string canonical_path;
  // "sha256:" + 64 lowercase hexadecimal digits of the whole file.
  std::string sha256;
  // Only when asked for and the file has an accepted identity.
  std::optional<SigningPin> signing;
  // The file that was hashed, as its open descriptor described it.
  FileStamp file;

  bool operator==(const ObservedExecutable&) const = default;
};

// Who vouches for a program's signing identity.
class SigningVerifier {
 public:
  virtual ~SigningVerifier() = default;
  // The identity validated for the program at `path` (a canonical path), or
  // none. The character rules are applied by the caller.
  virtual std::optional<SigningPin> identity(std::string_view path) const = 0;
};

// The operating system's verifier; on Linux it answers none for every file.
std::shared_ptr<const SigningVerifier> platform_signing_verifier();

// The accepted signing identity of the program at `path` (taken as given),
// or none; never an error.
std::optional<SigningPin> signing_identity(std::string_view path,
                                           const SigningVerifier& verifier = *platform_signing_verifier());

// signing_identity of the canonical form of `path`; none when the path cannot
// be resolved.
std::optional<SigningPin> developer_id_of(const std::string& path,
                                          const SigningVerifier& verifier = *platform_signing_verifier());

// Points inside an observation where a test may change the file.
struct ObservationHooks {
  // After the first metadata of the canonical path, before it is opened.
  std::function<void()> before_open;
  // After the open file's metadata was compared, before hashing.
  std::function<void()> after_open;
  // After the last read of the hash, before the open file's metadata is
  // compared again.
  std::function<void()> after_hash;
};

inline constexpr std::size_t kHashReadBytes = 1048576;

// Resolves `path`, checks that it names a regular file, opens it (no link
// followed, no blocking on a FIFO or device), hashes it in 1 MiB reads and
// checks that device, inode, size, modification and status-change time (to
// the nanosecond) stayed the same from the first metadata through the open
// file, before and after hashing, to the final metadata. Asks `verifier` for
// the signing identity only when `with_signing`. The only failure is
// "registry_entry_unreadable".
//
// Nothing here takes a lock and the file may be of any size: callers that
// hold a lock other commands need observe without it, and confirm with
// still_same_file, once the lock is theirs again, that what they are about
// to rely on is still the file that was hashed.
base::Expected<ObservedExecutable, registry::RegistryError> observe_executable(
    const std::string& path, bool with_signing, const SigningVerifier& verifier = *platform_signing_verifier(),
    const ObservationHooks* hooks = nullptr);

// Whether `canonical_path` still names the very file `hashed` describes,
// unchanged since (an ObservedExecutable's path and file). Cheap: one
// metadata read, no hashing.
bool still_same_file(const std::string& canonical_path, const FileStamp& hashed);

}  // namespace broker::executable_signing
