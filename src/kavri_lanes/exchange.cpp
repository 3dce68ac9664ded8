/*
 * Reads and replaces files in a lane's folder, working from open directory handles.
 * ExchangeDir::open checks the lane identifier, then opens the home, lanes and lane folders in
 * turn, the last two relative to the handle before them, and read_ops reads on from there.
 * Failures come back as reason strings and a missing entry as an empty optional, which read_ops
 * turns into empty text. Calls share no state in memory.
 */
#include "kavri_lanes/exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <span>

#include <array>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace kavri_lanes::exchange {

namespace {

// O_NOFOLLOW guards only the last part of a path: given "a/b", a link at "a" would still be
// followed. Names passed to open_dir must therefore be single parts.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Unexpected<std::string> fail(std::string_view reason) { return base::unexpected(std::string(reason)); }

// A name the kernel can take: no zero byte inside.
bool passable(std::string_view name) { return name.find('\0') == std::string_view::npos; }

// ENOTDIR: a linked or plain file where a folder belongs; ELOOP: a link
// where none is followed.
std::string_view reason_for(int error) { return (error == ENOTDIR || error == ELOOP) ? kUnsafe : kUnavailable; }

int open_folder_at(int parent, const std::string& name) {
  int fd = -1;
  do {
    fd = ::openat(parent, name.c_str(), kFolderFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace held {

base::Expected<platform::Fd, std::string> open_home(const std::string& path) {
  if (!passable(path)) return fail(kUnavailable);
  const int fd = open_folder_at(AT_FDCWD, path);
  if (fd < 0) return fail(reason_for(errno));
  return platform::Fd(fd);
}

Found<platform::Fd> open_dir(const platform::Fd& parent, std::string_view name, bool create) {
  if (!passable(name)) return fail(kUnavailable);
  const std::string n(name);
  int fd = open_folder_at(parent.get(), n);
  if (fd >= 0) return std::optional<platform::Fd>(platform::Fd(fd));
  if (errno != ENOENT) return fail(reason_for(errno));
  if (!create) return std::optional<platform::Fd>();
  // EEXIST is accepted because another program may create the entry between the two steps; the
  // second open then decides whether it is a real folder, and a link there ends as kUnsafe.
  if (::mkdirat(parent.get(), n.c_str(), 0700) != 0 && errno != EEXIST) return fail(kUnavailable);
  fd = open_folder_at(parent.get(), n);
  if (fd >= 0) return std::optional<platform::Fd>(platform::Fd(fd));
  // The folder can vanish again after mkdirat, so a caller must check for an empty result even
  // with create set.
  if (errno == ENOENT) return std::optional<platform::Fd>();
  return fail(reason_for(errno));
}

Found<std::string> read_file(const platform::Fd& folder, std::string_view name, std::size_t limit) {
  if (!passable(name)) return fail(kUnavailable);
  const std::string n(name);
  int raw = -1;
  do {
    // Non-blocking: a FIFO planted in place of the file must not hang us.
    raw = ::openat(folder.get(), n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(reason_for(errno));
  }
  platform::Fd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(kUnavailable);
  // Checked on the open descriptor, not the path, so the file judged here is the one read below.
  if (!S_ISREG(st.st_mode)) return fail(kUnsafe);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(kTooLarge);
  std::string bytes;
  // The extra byte reveals an oversized file: with limit 4 the buffer holds 5, so 4 bytes pass,
  // while a fifth makes got 5 and is refused.
  bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n_read = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n_read < 0) {
      if (errno == EINTR) continue;
      return fail(kUnavailable);
    }
    if (n_read == 0) break;
    got += static_cast<std::size_t>(n_read);
  }
  // The file grew after it was measured.
  if (got > limit) return fail(kTooLarge);
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

// Writes a temporary file in the same folder and renames it over the target, so a reader opening
// the name gets the old content or the complete new one, and a failure before the rename leaves
// the old file alone.
base::Expected<void, std::string> write_file(const platform::Fd& folder, std::string_view name,
                                             std::string_view bytes) {
  if (!passable(name)) return fail(kUnavailable);
  std::array<std::uint8_t, 8> random{};
  if (!base::random::fill(std::span<std::uint8_t>(random))) return fail(kUnavailable);
  const std::string target(name);
  const std::string temp = "." + target + "." + base::hex_encode(random) + ".tmp";
  int raw = -1;
  do {
    raw = ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(kUnavailable);
  platform::Fd file(raw);
  auto discard = [&] {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    file.reset();
    return fail(kUnavailable);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard();
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the target name on a file whose
  // content never reached the disk.
  if (::fsync(file.get()) != 0) return discard();
  if (::renameat(folder.get(), temp.c_str(), folder.get(), target.c_str()) != 0) return discard();
  file.reset();
  // Makes the rename itself durable; a folder that cannot be flushed still
  // holds the complete new file.
  (void)::fsync(folder.get());
  return {};
}

}  // namespace held

// Leaving out "." and "/" means an accepted identifier is one folder name: ".." and "a/b" are both
// refused.
bool valid_lane_id(std::string_view lane_id) {
  if (lane_id.empty() || lane_id.size() > 128) return false;
  for (const char c : lane_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The create flag covers the lanes and lane folders only; a missing home is kUnavailable either
// way.
Found<ExchangeDir> ExchangeDir::open(const std::string& home, std::string_view lane_id, bool create) {
  if (!valid_lane_id(lane_id)) return fail(kRequestInvalid);
  auto home_fd = held::open_home(home);
  if (!home_fd) return base::unexpected(std::move(home_fd).error());
  auto lanes = held::open_dir(*home_fd, kLanesFolder, create);
  if (!lanes) return base::unexpected(std::move(lanes).error());
  if (!lanes->has_value()) return std::optional<ExchangeDir>();
  auto lane = held::open_dir(**lanes, lane_id, create);
  if (!lane) return base::unexpected(std::move(lane).error());
  if (!lane->has_value()) return std::optional<ExchangeDir>();
  return std::optional<ExchangeDir>(ExchangeDir(std::move(**lane)));
}

base::Expected<std::string, std::string> read_ops(const std::string& home, std::string_view lane_id) {
  auto dir = ExchangeDir::open(home, lane_id, false);
  if (!dir) return base::unexpected(std::move(dir).error());
  if (!dir->has_value()) return std::string();
  auto bytes = held::read_file((*dir)->fd(), kOpsFile, kOpsLimit);
  if (!bytes) return base::unexpected(std::move(bytes).error());
  if (!bytes->has_value()) return std::string();
  // One malformed byte refuses the whole text, not just its line.
  if (!base::valid_utf8(**bytes)) return fail(kUnreadable);
  return std::move(**bytes);
}

}  // namespace kavri_lanes::exchange
