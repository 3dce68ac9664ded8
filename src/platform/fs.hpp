#pragma once
// File operations every stored file of the application goes through. A crash
// at any point of write_file_atomically() leaves either the old or the new
// content at the path, never a torn file.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/expected.hpp"

namespace platform::fs {

// Replaces the file at `path` with `bytes`: a new temporary file in the same
// folder (created with `mode`, reduced by the umask), the bytes written and
// fsync'ed, renamed over `path`, then the folder fsync'ed. The temporary file
// is removed again on every failure before the rename. A failure after the
// rename (the folder's fsync) is still reported, because the new content is
// then not known to be durable.
base::Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes,
                                                            mode_t mode = 0600);
base::Expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view bytes,
                                                            mode_t mode = 0600);

// Reads a whole regular file. Files larger than `max_bytes` fail with
// EFBIG; a path that is not a regular file (a folder, a FIFO, a device) fails
// with EINVAL without blocking; memory that cannot be had fails with ENOMEM.
base::Expected<std::vector<std::uint8_t>, std::error_code> read_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// fsync(2) of a folder, so that entries created, renamed or removed in it
// survive a crash.
base::Expected<void, std::error_code> fsync_directory(const std::filesystem::path& dir);

// Moves `from` to `to` inside one file system only when nothing exists at
// `to` (EEXIST otherwise). The folder is not fsync'ed here: callers do that
// themselves, so that they can tell a move that did not happen from one that
// happened but is not yet known to be durable.
base::Expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// Marks a folder as excluded from the user's backups. Linux desktops have no
// such mark, so this succeeds without doing anything.
base::Expected<void, std::error_code> exclude_from_backups(const std::filesystem::path& dir);

// Makes every later open(2) of this layer fail with `error` (0: back to
// normal). Tests only.
void set_open_failure_for_testing(int error) noexcept;
// Makes every later fsync(2) of this layer, of files and folders, fail with
// `error` (0: back to normal). Tests only.
void set_fsync_failure_for_testing(int error) noexcept;

}  // namespace platform::fs
