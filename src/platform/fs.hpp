#pragma once
// File operations every stored file of the application goes through. A crash
// at any point of write_file_atomically() leaves either the old or the new
// content at the path, never a torn file.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/expected.hpp"
#include "platform/fd.hpp"

namespace platform::fs {

// Replaces the file at `path` with `bytes`: a new temporary file in the same
// folder (created with `mode`, reduced by the umask), the bytes written and
// fsync'ed, renamed over `path`, then the folder fsync'ed. The temporary file
// is removed again on every failure before the rename. A failure after the
// rename (the folder's fsync) is still reported, because the new content is
// then not known to be durable.
base::Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes, mode_t mode = 0600);
base::Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                            mode_t mode = 0600);

// A new, empty temporary file beside `path` under the name
// write_file_atomically() gives its own (so that remove_stale_temp_files()
// finds it when its writer is gone), open for reading and writing, created
// with `mode` reduced by the umask. The caller removes it or renames it.
struct TempFile {
  std::filesystem::path path;
  Fd fd;
};
base::Expected<TempFile, std::error_code> create_temp_file_beside(const std::filesystem::path& path,
                                                                  mode_t mode = 0600);

// Reads a whole regular file. Files larger than `max_bytes` fail with
// EFBIG; a path that is not a regular file (a folder, a FIFO, a device) fails
// with EINVAL without blocking; memory that cannot be had fails with ENOMEM.
base::Expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Opens a regular file for reading, and for writing too when `writable`
// (O_CLOEXEC, never creating it, never waiting for a peer). A path that is
// not a regular file fails with EINVAL.
base::Expected<platform::Fd, std::error_code> open_regular_file(const std::filesystem::path& path, bool writable);

// Writes all of `bytes` at `offset` of `fd` (retrying short and interrupted
// writes); false on any other failure, with errno set.
bool write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// fsync(2) of an open file.
base::Expected<void, std::error_code> fsync_file(int fd);

// fsync(2) of a folder, so that entries created, renamed or removed in it
// survive a crash.
base::Expected<void, std::error_code> fsync_directory(const std::filesystem::path& dir);

// Moves `from` to `to` inside one file system only when nothing exists at
// `to` (EEXIST otherwise). The folder is not fsync'ed here: callers do that
// themselves, so that they can tell a move that did not happen from one that
// happened but is not yet known to be durable.
base::Expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// The name write_file_atomically() gives its temporary file for `base_name`:
// "." + base_name + ".tmp-" + writer pid + "-" + a per-process counter.
std::string temp_file_name(std::string_view base_name, pid_t pid, std::uint64_t counter);
// The writer's pid when `file_name` is exactly such a name for `base_name`
// (decimal numbers without sign or leading zero, a pid above 0), else none.
std::optional<pid_t> temp_file_writer(std::string_view file_name, std::string_view base_name);

// Removes the temporary files write_file_atomically() left in `dir` for
// `base_name` when their writer is certainly gone: regular files of exactly
// that name whose pid names no process, or a process that started more than a
// second after the file last changed (the pid was reused). A file whose writer
// may be alive is never touched. Best effort: returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::string_view base_name);

// Makes `dir` a private folder of the application: every folder missing on
// the way to it is created with mode 0700 exactly, whatever the umask;
// folders found on the way are left as they are, except `dir` itself, which
// is narrowed to 0700 when it is ours (owned by this user, not a symbolic
// link) and open to group or others. Fails when `dir` is not a folder.
base::Expected<void, std::error_code> ensure_private_directory(const std::filesystem::path& dir);

// Marks a folder as excluded from the user's backups. Linux desktops have no
// such mark, so this succeeds without doing anything.
base::Expected<void, std::error_code> exclude_from_backups(const std::filesystem::path& dir);

// Makes every later open(2) of a file read or written here, or of a folder
// fsync'ed here, fail with `error` (0: back to normal). Tests only.
void set_open_failure_for_testing(int error) noexcept;
// Makes every later fsync(2) of this layer, of files and folders, fail with
// `error` (0: back to normal). Tests only.
void set_fsync_failure_for_testing(int error) noexcept;

}  // namespace platform::fs
