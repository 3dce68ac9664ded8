#include "platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <new>
#include <string>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace platform::fs {

namespace {

using platform::Fd;

std::error_code last_error() { return {errno, std::generic_category()}; }

base::Unexpected<std::error_code> fail(int err) {
  return base::unexpected(std::error_code(err, std::generic_category()));
}
constexpr std::string_view kTempInfix = ".tmp-";

// A decimal number as std::to_string writes it: digits only, no leading zero
// (but "0" itself), within 64 bits.
std::optional<std::uint64_t> canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The boot time in whole seconds since the epoch ("btime" of /proc/stat),
// which is at most one second before the real one.
std::optional<std::int64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("btime ")) continue;
    auto value = canonical_decimal(std::string_view(line).substr(6));
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
  }
  return std::nullopt;
}

// Whether the process that wrote a temporary file as `pid` has certainly
// ended: no process has that id, or the one that has it now started more
// than a second after the file last changed. Any doubt keeps the file.
bool writer_is_gone(pid_t pid, const struct timespec& changed) {
  if (!process::is_alive(pid)) return true;
  auto ticks = process::process_start_time(pid);
  const auto boot = boot_time_seconds();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || hz <= 0) return false;
  // The start computed here is never later than the real one.
  const long double started =
      static_cast<long double>(*boot) + static_cast<long double>(*ticks) / static_cast<long double>(hz);
  const long double last_change =
      static_cast<long double>(changed.tv_sec) + static_cast<long double>(changed.tv_nsec) / 1e9L;
  return started > last_change + 1.0L;
}

std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<int> g_open_failure{0};
std::atomic<int> g_fsync_failure{0};

// open(2) and fsync(2) as every function here calls them, so that tests can
// make them fail.
int open_file(const char* path, int flags, mode_t mode = 0) {
  if (const int err = g_open_failure.load(std::memory_order_relaxed); err != 0) {
    errno = err;
    return -1;
  }
  return ::open(path, flags, mode);
}

int fsync_fd(int fd) {
  if (const int err = g_fsync_failure.load(std::memory_order_relaxed); err != 0) {
    errno = err;
    return -1;
  }
  return ::fsync(fd);
}

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

bool write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

base::Expected<Fd, std::error_code> open_regular_file(const std::filesystem::path& path, bool writable) {
  Fd fd(open_file(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return base::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  return fd;
}

base::Expected<void, std::error_code> fsync_file(int fd) {
  if (fsync_fd(fd) != 0) return base::unexpected(last_error());
  return {};
}

base::Expected<void, std::error_code> fsync_directory(const std::filesystem::path& dir) {
  Fd fd(open_file(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::unexpected(last_error());
  if (fsync_fd(fd.get()) != 0) return base::unexpected(last_error());
  if (!fd.close_checked()) return base::unexpected(last_error());
  return {};
}

base::Expected<TempFile, std::error_code> create_temp_file_beside(const std::filesystem::path& path, mode_t mode) {
  const auto dir = parent_or_dot(path);
  const std::string base_name = path.filename().string();
  if (base_name.empty()) return fail(EISDIR);

  // A name no other writer uses: the pid and a per-process counter; O_EXCL
  // skips names a crashed process of the same pid left behind.
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 1000 && raw < 0; ++attempt) {
    temp = dir / temp_file_name(base_name, ::getpid(), g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    raw = open_file(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw < 0 && errno != EEXIST) return base::unexpected(last_error());
  }
  if (raw < 0) return fail(EEXIST);
  return TempFile{std::move(temp), Fd(raw)};
}

base::Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes, mode_t mode) {
  const auto dir = parent_or_dot(path);
  auto created = create_temp_file_beside(path, mode);
  if (!created) return base::unexpected(created.error());
  const std::filesystem::path temp = std::move(created->path);
  Fd fd = std::move(created->fd);

  auto abandon = [&](std::error_code ec) -> base::Expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return base::unexpected(ec);
  };
  if (!write_all_at(fd.get(), bytes, 0)) return abandon(last_error());
  if (fsync_fd(fd.get()) != 0) return abandon(last_error());
  if (!fd.close_checked()) return abandon(last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(last_error());
  return fsync_directory(dir);
}

base::Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                            mode_t mode) {
  return write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

base::Expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path,
                                                                     std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a peer; the
  // type is checked right after, and regular files ignore the flag.
  Fd fd(open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return base::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);

  auto read_some = [&](std::uint8_t* into, std::size_t want) -> ssize_t {
    ssize_t n;
    do {
      n = ::read(fd.get(), into, want);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  try {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = read_some(out.data() + done, out.size() - done);
      if (n < 0) return base::unexpected(last_error());
      if (n == 0) break;  // shrank since fstat
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    // The file may have grown since fstat: keep reading until the end.
    std::uint8_t chunk[8192];
    for (;;) {
      const ssize_t n = read_some(chunk, sizeof chunk);
      if (n < 0) return base::unexpected(last_error());
      if (n == 0) break;
      if (static_cast<std::size_t>(n) > max_bytes - out.size()) return fail(EFBIG);
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
}

base::Expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return base::unexpected(last_error());
    // File systems without RENAME_NOREPLACE: a hard link refuses an existing
    // name just the same, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return base::unexpected(last_error());
    if (::unlink(from.c_str()) != 0) return base::unexpected(last_error());
  }
  return {};
}

std::string temp_file_name(std::string_view base_name, pid_t pid, std::uint64_t counter) {
  std::string name = ".";
  name.append(base_name).append(kTempInfix);
  name.append(std::to_string(pid)).append("-").append(std::to_string(counter));
  return name;
}

std::optional<pid_t> temp_file_writer(std::string_view file_name, std::string_view base_name) {
  std::string prefix = ".";
  prefix.append(base_name).append(kTempInfix);
  if (base_name.empty() || !file_name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = file_name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = canonical_decimal(rest.substr(0, dash));
  auto counter = canonical_decimal(rest.substr(dash + 1));
  if (!pid || !counter || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::string_view base_name) {
  std::size_t removed = 0;
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const auto pid = temp_file_writer(name, base_name);
      if (!pid) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!writer_is_gone(*pid, st.st_mtim)) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  } catch (const std::bad_alloc&) {
  }
  return removed;
}

base::Expected<void, std::error_code> ensure_private_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return fail(ENOENT);
  // Top down: mkdir refuses a name that exists, so folders found on the way
  // (the user's ~/.local/share, say) are never changed.
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      // The umask may have taken the owner's bits; a folder we made is 0700.
      if (::chmod(at.c_str(), 0700) != 0) return base::unexpected(last_error());
    } else if (errno != EEXIST) {
      return base::unexpected(last_error());
    }
  }
  // The folder itself, when it is ours and open to others, is narrowed; a
  // symbolic link (O_NOFOLLOW) is left as it is, and so is its target.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat link {};
    if (::lstat(dir.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return fail(error);
    struct stat target {};
    if (::stat(dir.c_str(), &target) != 0) return base::unexpected(last_error());
    if (!S_ISDIR(target.st_mode)) return fail(ENOTDIR);
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::unexpected(last_error());
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return base::unexpected(last_error());
  }
  return {};
}

base::Expected<void, std::error_code> exclude_from_backups(const std::filesystem::path&) { return {}; }

void set_open_failure_for_testing(int error) noexcept { g_open_failure.store(error, std::memory_order_relaxed); }

void set_fsync_failure_for_testing(int error) noexcept { g_fsync_failure.store(error, std::memory_order_relaxed); }

}  // namespace platform::fs
