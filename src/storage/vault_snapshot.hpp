#pragma once
// The encrypted vault underneath every namespace: its snapshot file format.
//
// A snapshot file is append-only between compactions. A compaction writes a
// full index with every live value behind it (a new file, replaced
// atomically); every save after it appends one commit: the values that
// changed, sealed, then one sealed commit record naming the changes to the
// index. Nothing already in the file is rewritten by an append.
//
// File layout, version 2 (all integers big-endian):
//
//   header, 48 bytes, bound as associated data to the full index
//     magic         8 bytes  "TZVAULT\0"
//     version       u32      2
//     algorithm     u32      1 = XChaCha20-Poly1305 (IETF), libsodium
//     index length  u64      L, bytes of the index plaintext
//     index nonce   24 bytes random, fresh for every compaction
//   full index: L bytes of ciphertext, then its 16-byte tag
//   values of the full index
//   commit frames, each:
//     frame header, 48 bytes, bound as associated data to its record
//       magic          8 bytes  "TZVCOMIT"
//       values length  u64      V
//       record length  u64      R, bytes of the record plaintext
//       record nonce   24 bytes random
//     V bytes: the sealed values this commit adds
//     R bytes of record ciphertext, then its 16-byte tag
//
//   full index plaintext
//     u64 base end: the offset where the first commit frame starts
//     u32 partition count, then per partition (ascending name order):
//       u32 name length, name, u32 entry count, then per entry (ascending):
//         u32 name length, name, u64 offset, u64 length, 24-byte nonce,
//         16-byte tag
//   commit record plaintext
//     32 bytes  chain digest before this commit
//     32 bytes  BLAKE2b-256 of the frame's V value bytes
//     u32 change count, then per change:
//       u8 kind (1 put, 2 remove), u32 partition name length, name,
//       u32 entry name length, name, and for a put: u64 offset, u64 length,
//       24-byte nonce, 16-byte tag (the value lies inside this frame)
//
// Each entry value is sealed on its own under a random nonce, with the framed
// partition and entry names as associated data; its offset, length, nonce
// and tag are authenticated by the full index or by the commit record that
// put it, so no value can be altered, moved, swapped for another, renamed or
// carried over from another file. Values are authenticated when they are
// read, not when the file is opened.
//
// The commits form a chain: the chain digest starts as BLAKE2b-256 of the
// header and the sealed full index (whose nonce is fresh for every
// compaction), and each commit moves it to BLAKE2b-256 of the previous digest,
// its frame header and its sealed record. Each record names the digest before
// it, so a commit dropped from the middle, two commits swapped, or a commit
// copied from another file (another vault, or this vault before a
// compaction) makes the file unreadable.
//
// Opening replays the commits after the full index. A tail that is not a
// complete, authenticated commit is what a crash during an append leaves; it
// is cut back to the end of the last complete commit (the state before that
// save, never a torn one), unless any complete commit follows it in the file,
// which only damage can produce: that file is unreadable. The values of the
// last commit are checked against its digest at open, so a crash that wrote
// its record but not all of its values is cut too. A file truncated to the
// end of an earlier complete commit reads as that earlier state: it is the
// same rollback that putting back a whole copy of an earlier file allows,
// and, like it, needs write access to the file.
//
// Version 1 files (the same header with version 1, an index of entries
// without offsets, the values in index order after it, nothing appended) are
// read in place and rewritten as version 2 by the next save.
//
// The key is the namespace's 32-byte random root secret, used directly: it
// already has full entropy, so there is no key stretching (and no work factor
// to tune). Any other key makes the file unreadable. Plaintext only ever
// exists in buffers that are wiped before they are released.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"

namespace storage::vault_snapshot {

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kFrameHeaderSize = 48;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::uint32_t kVersion = 2;

using Digest = std::array<std::uint8_t, kDigestSize>;

// Where a sealed value lies in the file, and what authenticates it.
struct Location {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::array<std::uint8_t, kTagSize> tag{};
};

using Entries = std::map<std::string, Location, std::less<>>;
// Partition name -> entry name -> location.
using Index = std::map<std::string, Entries, std::less<>>;

enum class UnsealError {
  // A wrong key, a damaged file, an unknown version or algorithm, or a
  // malformed index or record: the file itself cannot be read.
  Unreadable,
  // Memory, the crypto library or the operating system (a failed read) could
  // not serve: the file may be sound.
  NoResources,
};

// The state a snapshot file holds once its commits are replayed.
struct State {
  Index index;
  std::uint32_t version = kVersion;
  // The end of the last complete commit (of the full index when there is
  // none): where the next commit goes. Below file_size when a torn tail was
  // cut off (in this description only; the file is not changed).
  std::uint64_t end = 0;
  std::uint64_t file_size = 0;
  Digest chain{};
  std::uint32_t commits = 0;  // since the full index
};

// Reads the state of the snapshot file open at `fd`, `size` bytes long.
base::Expected<State, UnsealError> read_state(int fd, std::uint64_t size, const base::Key32& key);

// Reads and decrypts one value.
base::Expected<base::SecretBytes, UnsealError> read_value(int fd, std::string_view partition, std::string_view name,
                                                          const Location& location, const base::Key32& key);

// One change of a commit: a value put (`value` set, or `stored`: its sealed
// bytes at that place of another file of the same vault, carried over as they
// are) or an entry removed (neither).
struct Change {
  std::string_view partition;
  std::string_view name;
  const base::SecretBytes* value = nullptr;
  const Location* stored = nullptr;
};

struct Commit {
  std::vector<std::uint8_t> bytes;  // the whole frame
  std::vector<Location> placed;     // per change; meaningful for puts only
  Digest chain{};                   // the chain digest after this commit
};

// Seals `changes` into a commit frame that is to be written at offset `at`
// after the commit whose chain digest is `prev`; carried-over values are read
// from `stored_fd`. False when randomness, memory or that read fails or a
// name is too long for the format.
bool build_commit(std::span<const Change> changes, std::uint64_t at, const Digest& prev, const base::Key32& key,
                  Commit& out, int stored_fd = -1);

// A value of a full file: either its sealed bytes at `stored` in the current
// file (copied as they are) or new plaintext `fresh` (sealed now).
struct Source {
  const Location* stored = nullptr;
  const base::SecretBytes* fresh = nullptr;
};
using Sources = std::map<std::string, std::map<std::string, Source, std::less<>>, std::less<>>;

struct Full {
  std::vector<std::uint8_t> bytes;  // the whole file
  Index index;                      // locations in the new file
  Digest chain{};
};

// Builds a full version 2 file of `contents`, reading stored values from
// `old_fd`.
base::Expected<Full, UnsealError> build_full(const Sources& contents, int old_fd, const base::Key32& key);

// Writes a full version 2 file of the values `index` places in `old_fd` into
// the empty file `out_fd`, streaming them across in chunks rather than
// building the file in memory; each chunk is flushed as it is written, so
// that other fsyncs wait for one chunk at most, and only the caller's fsync
// makes the file durable. `keep_going` is
// asked between chunks; when it says no, the copy stops with NoResources.
// `after_index` (may be empty) is called once the header and index are
// written, before any value.
struct Written {
  Index index;  // locations in the new file
  Digest chain{};
  std::uint64_t size = 0;
};
base::Expected<Written, UnsealError> write_full(const Index& index, int old_fd, int out_fd, const base::Key32& key,
                                                const std::function<bool()>& keep_going,
                                                const std::function<void()>& after_index);

// The bytes one entry of `name` holding `length` bytes adds to a full file.
inline constexpr std::uint64_t full_entry_size(std::size_t name_size, std::uint64_t length) {
  return 4 + name_size + 8 + 8 + kNonceSize + kTagSize + length;
}
// The size of a full file holding `index` (offsets ignored).
std::uint64_t full_size(const Index& index);

}  // namespace storage::vault_snapshot
