#pragma once
// The encrypted vault underneath every namespace: its in-memory contents
// (named partitions of named byte entries) and its snapshot file format.
//
// Snapshot file layout (all integers big-endian):
//
//   header, 48 bytes, bound as associated data to the index
//     magic         8 bytes  "TZVAULT\0"
//     version       u32      1
//     algorithm     u32      1 = XChaCha20-Poly1305 (IETF), libsodium
//     index length  u64      L, bytes of the index plaintext
//     index nonce   24 bytes random, fresh for every snapshot
//   index: L bytes of ciphertext, then its 16-byte tag
//   entry values: the ciphertext of every entry, in index order
//
//   index plaintext
//     u32 partition count, then per partition (ascending name order):
//       u32 name length, name, u32 entry count, then per entry (ascending):
//         u32 name length, name, u64 value length, 24-byte nonce, 16-byte tag
//
// Each entry value is sealed on its own under a random nonce, with the
// framed partition and entry names as associated data; its nonce and tag are
// authenticated by the index, so no value can be altered, swapped for
// another, renamed or carried over from another snapshot. A value keeps its
// sealed form until it changes, so saving a large vault after a small change
// encrypts only the change and the index.
//
// The key is the namespace's 32-byte random root secret, used directly: it
// already has full entropy, so there is no key stretching (and no work factor
// to tune). Any other key, and any change to the file, makes the snapshot
// unreadable. Plaintext only ever exists in buffers that are wiped before
// they are released.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"

namespace storage::vault_snapshot {

inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// An entry value as stored in the last snapshot (or ready for the next).
struct SealedValue {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::array<std::uint8_t, kTagSize> tag{};
  std::vector<std::uint8_t> ciphertext;
};

struct Entry {
  base::SecretBytes value;  // wiped when replaced, removed or destroyed
  // The value's sealed form; empty until the next seal() after a change.
  std::optional<SealedValue> sealed;

  explicit Entry(base::SecretBytes v) : value(std::move(v)) {}
};

using Entries = std::map<std::string, Entry, std::less<>>;

struct Contents {
  std::map<std::string, Entries, std::less<>> partitions;
};

// A reusable output buffer for seal(): its memory is kept from one snapshot
// to the next, so a save does not pay for a fresh multi-megabyte allocation.
class SealBuffer {
 public:
  SealBuffer() = default;
  SealBuffer(SealBuffer&&) noexcept = default;
  SealBuffer& operator=(SealBuffer&&) noexcept = default;
  ~SealBuffer();

  std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

 private:
  friend bool seal(Contents&, const base::GuardedKey32&, SealBuffer&);
  // Room for n bytes, left uninitialised.
  std::uint8_t* prepare(std::size_t n);
  void wipe() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Writes the snapshot file of `contents` into `out`, sealing the values that
// changed since they were last sealed. False when the operating system's
// randomness fails or the contents are too large for the format; `out` is
// then empty.
bool seal(Contents& contents, const base::GuardedKey32& key, SealBuffer& out);

enum class UnsealError {
  // A wrong key, a damaged, truncated or extended file, an unknown version or
  // algorithm, or a malformed index: the file itself cannot be read.
  Unreadable,
  // Memory or the crypto library could not be had: the file may be sound.
  NoResources,
};

// Decrypts and parses a snapshot file. The file's buffer is wiped.
base::Expected<Contents, UnsealError> unseal(std::vector<std::uint8_t> file,
                                             const base::GuardedKey32& key);

}  // namespace storage::vault_snapshot
