#include "platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string>

namespace platform::fs {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

base::Unexpected<std::error_code> fail(int err) {
  return base::unexpected(std::error_code(err, std::generic_category()));
}

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now and reports close(2)'s failure (a late write error on some
  // file systems).
  bool close_checked() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::atomic<unsigned long> g_temp_counter{0};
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

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

base::Expected<void, std::error_code> fsync_directory(const std::filesystem::path& dir) {
  Fd fd(open_file(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::unexpected(last_error());
  if (fsync_fd(fd.get()) != 0) return base::unexpected(last_error());
  if (!fd.close_checked()) return base::unexpected(last_error());
  return {};
}

base::Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes,
                                                            mode_t mode) {
  const auto dir = parent_or_dot(path);
  const std::string base_name = path.filename().string();
  if (base_name.empty()) return fail(EISDIR);

  // A name no other writer uses: the pid and a per-process counter; O_EXCL
  // skips names a crashed process of the same pid left behind.
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 1000 && raw < 0; ++attempt) {
    temp = dir / ("." + base_name + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed)));
    raw = open_file(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw < 0 && errno != EEXIST) return base::unexpected(last_error());
  }
  if (raw < 0) return fail(EEXIST);
  Fd fd(raw);

  auto abandon = [&](std::error_code ec) -> base::Expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return base::unexpected(ec);
  };
  if (!write_all(fd.get(), bytes)) return abandon(last_error());
  if (fsync_fd(fd.get()) != 0) return abandon(last_error());
  if (!fd.close_checked()) return abandon(last_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(last_error());
  return fsync_directory(dir);
}

base::Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode) {
  return write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size()),
      mode);
}

base::Expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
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

base::Expected<void, std::error_code> exclude_from_backups(const std::filesystem::path&) {
  return {};
}

void set_open_failure_for_testing(int error) noexcept {
  g_open_failure.store(error, std::memory_order_relaxed);
}

void set_fsync_failure_for_testing(int error) noexcept {
  g_fsync_failure.store(error, std::memory_order_relaxed);
}

}  // namespace platform::fs
