/*
 * Turns system error numbers and git failures into values and text. An errno value is sorted into
 * a category and paired with the system's message plus the number; a failure to start git then
 * carries that category and message on inside a GitError. A GitError can be rendered as a plain
 * sentence or as a structured form that names the alternative and its fields. Both renderings get
 * category names from the same table, and nothing here keeps state between calls.
 */
#include "larkel_git/error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "larkel_git/text.hpp"

namespace larkel_git::error {
namespace {

// The names are string literals, so a view handed out by kind_name() stays valid for the whole
// run.
struct KindRow {
  IoErrorKind kind;
  std::string_view name;
};

// The one table of category names.
constexpr KindRow kKindNames[] = {
    {IoErrorKind::NotFound, "NotFound"},
    {IoErrorKind::PermissionDenied, "PermissionDenied"},
    {IoErrorKind::ConnectionRefused, "ConnectionRefused"},
    {IoErrorKind::ConnectionReset, "ConnectionReset"},
    {IoErrorKind::ConnectionAborted, "ConnectionAborted"},
    {IoErrorKind::NotConnected, "NotConnected"},
    {IoErrorKind::AddrInUse, "AddrInUse"},
    {IoErrorKind::AddrNotAvailable, "AddrNotAvailable"},
    {IoErrorKind::BrokenPipe, "BrokenPipe"},
    {IoErrorKind::AlreadyExists, "AlreadyExists"},
    {IoErrorKind::WouldBlock, "WouldBlock"},
    {IoErrorKind::NotADirectory, "NotADirectory"},
    {IoErrorKind::IsADirectory, "IsADirectory"},
    {IoErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty"},
    {IoErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
    {IoErrorKind::StorageFull, "StorageFull"},
    {IoErrorKind::ResourceBusy, "ResourceBusy"},
    {IoErrorKind::ExecutableFileBusy, "ExecutableFileBusy"},
    {IoErrorKind::Deadlock, "Deadlock"},
    {IoErrorKind::ArgumentListTooLong, "ArgumentListTooLong"},
    {IoErrorKind::InvalidFilename, "InvalidFilename"},
    {IoErrorKind::TooManyLinks, "TooManyLinks"},
    {IoErrorKind::FileTooLarge, "FileTooLarge"},
    {IoErrorKind::Interrupted, "Interrupted"},
    {IoErrorKind::Unsupported, "Unsupported"},
    {IoErrorKind::OutOfMemory, "OutOfMemory"},
    {IoErrorKind::InvalidInput, "InvalidInput"},
    {IoErrorKind::InvalidData, "InvalidData"},
    {IoErrorKind::TimedOut, "TimedOut"},
    {IoErrorKind::WriteZero, "WriteZero"},
    {IoErrorKind::UnexpectedEof, "UnexpectedEof"},
    {IoErrorKind::Other, "Other"},
};

// native() is already a byte string on POSIX, so the path reaches the quoting without any
// conversion.
std::string quoted_path(const std::filesystem::path& p) { return text::quoted(p.native()); }

// Merges several lambdas into one callable, so that std::visit picks the lambda by the type of the
// alternative held.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
// Lets Overload{...} take its lambda types from the braces; C++17 does not deduce them for an
// aggregate on its own.
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

}  // namespace

// Linear search of the table. A kind added to the enum without a row here still compiles, but
// prints as "Other".
std::string_view kind_name(IoErrorKind kind) noexcept {
  for (const auto& row : kKindNames) {
    if (row.kind == kind) return row.name;
  }
  return "Other";
}

// Several numbers may share a kind, so the number cannot be recovered from the result;
// from_errno() keeps it in the message.
IoErrorKind kind_of_errno(int e) noexcept {
  switch (e) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so this case covers both, and a second
    // label would not compile.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ENOSPC:
    case EDQUOT:
      // A full disk and an exhausted quota share this kind; only the message tells them apart.
      return IoErrorKind::StorageFull;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ETXTBSY:
      return IoErrorKind::ExecutableFileBusy;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    default:
      // ECHILD, which the child watcher passes when a child cannot be reaped, ends here: the kind
      // is Other and the message reads "No child processes (os error 10)".
      return IoErrorKind::Other;
  }
}

// Takes the number as an argument because later calls may overwrite errno; callers pass it right
// after the failing call.
IoError IoError::from_errno(int error_number) {
  char buf[256];
  // GNU strerror_r: returns the text, maybe not in buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  // The text is copied into a std::string before buf goes out of scope. ENOENT, for example, gives
  // NotFound with "No such file or directory (os error 2)".
  return IoError{kind_of_errno(error_number), std::string(text) + " (os error " + std::to_string(error_number) + ")"};
}

GitError GitError::spawn(const IoError& error) { return Spawn{error.kind, error.message}; }

// The visitor has no catch-all, so a new alternative fails to compile until it gets a lambda here
// and in debug(). Each lambda must return std::string, hence the explicit conversion of the bare
// literal.
std::string GitError::to_string() const {
  return std::visit(
      Overload{
          [](const NotARepo& e) { return "not a git repository: " + e.path.string(); },
          [](const NotInstalled&) { return std::string("git binary not found on PATH"); },
          [](const Spawn& e) { return "failed to spawn git: " + std::string(kind_name(e.kind)) + ": " + e.msg; },
          [](const Timeout& e) { return "git command timed out after " + std::to_string(e.secs) + "s"; },
          [](const NonZero& e) { return "git exited with code " + std::to_string(e.code) + ": " + e.stderr_text; },
          [](const Parse& e) { return "parse error: " + e.reason; },
          [](const InvalidInput& e) { return "invalid input: " + e.reason; },
          [](const UnexpectedOutcome& e) { return e.reason; },
      },
      v);
}

// Unlike to_string(), this names the alternative and quotes its text fields, while numbers and
// kinds stay bare: a time-out of 30 gives "Timeout { secs: 30 }" here and "git command timed out
// after 30s" there.
std::string GitError::debug() const {
  return std::visit(
      Overload{
          [](const NotARepo& e) { return "NotARepo { path: " + quoted_path(e.path) + " }"; },
          [](const NotInstalled&) { return std::string("NotInstalled"); },
          [](const Spawn& e) {
            return "Spawn { kind: " + std::string(kind_name(e.kind)) + ", msg: " + text::quoted(e.msg) + " }";
          },
          [](const Timeout& e) { return "Timeout { secs: " + std::to_string(e.secs) + " }"; },
          [](const NonZero& e) {
            // The printed label is stderr although the field is stderr_text, so renaming the field
            // need not change the output.
            return "NonZero { code: " + std::to_string(e.code) + ", stderr: " + text::quoted(e.stderr_text) + " }";
          },
          [](const Parse& e) { return "Parse { reason: " + text::quoted(e.reason) + " }"; },
          [](const InvalidInput& e) { return "InvalidInput { reason: " + text::quoted(e.reason) + " }"; },
          [](const UnexpectedOutcome& e) { return "UnexpectedOutcome { reason: " + text::quoted(e.reason) + " }"; },
      },
      v);
}

}  // namespace larkel_git::error
