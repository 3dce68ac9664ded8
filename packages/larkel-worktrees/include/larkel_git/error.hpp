#pragma once
// The one failure type of the git layer: the runner, the repository
// operations and the name rules all fail with GitError.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "larkel_git/expected.hpp"

namespace larkel_git::error {

// Categories of input/output failures, each printed by a fixed name.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  ArgumentListTooLong,
  InvalidFilename,
  TooManyLinks,
  FileTooLarge,
  Interrupted,
  Unsupported,
  OutOfMemory,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  UnexpectedEof,
  Other,
};

std::string_view kind_name(IoErrorKind kind) noexcept;
// The category of an errno value; Other for values without one.
IoErrorKind kind_of_errno(int error_number) noexcept;

// One input/output failure: its category and its text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  // The category of `error_number` and the system's text for it followed by
  // " (os error N)".
  static IoError from_errno(int error_number);
  bool operator==(const IoError&) const = default;
};

struct GitError {
  struct NotARepo {
    std::filesystem::path path;
    bool operator==(const NotARepo&) const = default;
  };
  struct NotInstalled {
    bool operator==(const NotInstalled&) const = default;
  };
  struct Spawn {
    IoErrorKind kind = IoErrorKind::Other;
    std::string msg;
    bool operator==(const Spawn&) const = default;
  };
  struct Timeout {
    std::uint64_t secs = 0;
    bool operator==(const Timeout&) const = default;
  };
  struct NonZero {
    std::int32_t code = 0;
    std::string stderr_text;
    bool operator==(const NonZero&) const = default;
  };
  struct Parse {
    std::string reason;
    bool operator==(const Parse&) const = default;
  };
  struct InvalidInput {
    std::string reason;
    bool operator==(const InvalidInput&) const = default;
  };
  struct UnexpectedOutcome {
    std::string reason;
    bool operator==(const UnexpectedOutcome&) const = default;
  };

  using Variant = std::variant<NotARepo, NotInstalled, Spawn, Timeout, NonZero, Parse, InvalidInput, UnexpectedOutcome>;
  Variant v = NotInstalled{};

  GitError() = default;
  template <class V>
  requires std::is_constructible_v<Variant, V&&> GitError(V&& variant) : v(std::forward<V>(variant)) {}

  // Spawn with the failure's category and text. Never NotInstalled: telling
  // a missing program from a missing folder is the caller's business.
  static GitError spawn(const IoError& error);

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v);
  }
  template <class V>
  const V* as() const noexcept {
    return std::get_if<V>(&v);
  }

  // The display text.
  std::string to_string() const;
  // The variant name and, for variants with fields, the fields in braces.
  std::string debug() const;

  bool operator==(const GitError&) const = default;
};

template <class T>
using GitResult = larkel_git::Expected<T, GitError>;

}  // namespace larkel_git::error
