/*
 * Reads and writes an encrypted file made of a header, a sealed index that says where each entry's
 * sealed value lies, the values, and commit frames appended behind them. Reading authenticates the
 * index, then replays the frames in file order onto it, which yields the live index, the offset
 * where accepted content ends and a running chain digest. A new commit is built from such an
 * offset and digest, while a full rewrite makes a fresh base, either in memory or streamed between
 * two descriptors. Values are sealed under their names and not their place, so a rewrite can move
 * them without decrypting them.
 */
#include "storage/vault_snapshot.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "base/random.hpp"
#include "platform/fs.hpp"

namespace storage::vault_snapshot {

namespace {

using base::unexpected;
using KeyView = base::Key32::KeyView;

constexpr std::uint8_t kMagic[8] = {'T', 'Z', 'V', 'A', 'U', 'L', 'T', 0};
constexpr std::uint8_t kFrameMagic[8] = {'T', 'Z', 'V', 'C', 'O', 'M', 'I', 'T'};
// Still accepted when reading, but seal_head writes kVersion only, so a full rewrite also converts
// the file.
constexpr std::uint32_t kVersion1 = 1;
constexpr std::uint32_t kAlgorithmXChaCha20Poly1305 = 1;
// Header layout: magic at 0, version at 8, algorithm at 12, index length at 16, nonce at 24, which
// makes 48 bytes. The sealed index and its tag follow directly.
constexpr std::size_t kIndexLengthOffset = 16;
constexpr std::size_t kIndexNonceOffset = 24;
// Frame header layout: magic at 0, size of the values at 8, size of the record without its tag at
// 16, nonce at 24. The values follow, then the sealed record and its tag.
constexpr std::size_t kFrameValuesOffset = 8;
constexpr std::size_t kFrameRecordOffset = 16;
constexpr std::size_t kFrameNonceOffset = 24;
// Kind byte of a change in a commit record; a put is followed by a location, a removal by nothing.
constexpr std::uint8_t kPut = 1;
constexpr std::uint8_t kRemove = 2;
// Per entry in a version 1 index, besides its name: name length, value
// length, nonce, tag.
constexpr std::size_t kV1EntryFixed = 4 + 8 + kNonceSize + kTagSize;
// Reads of the file are made in chunks of at most this size where a whole
// stretch need not be held at once.
constexpr std::size_t kChunk = 64 * 1024;

// The layout is fixed by these sizes: a nonce of 24 bytes at offset 24 ends both headers at byte
// 48. A change of one size without the others stops the build here instead of producing files that
// cannot be read back.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(kIndexNonceOffset + kNonceSize == kHeaderSize);
static_assert(kFrameNonceOffset + kNonceSize == kFrameHeaderSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == base::Key32::kSize);

// Big-endian, filled from the last byte to the first: 0x01020304 is stored as 01 02 03 04.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Counterpart of put_u32 and put_u64 for n of 4 or 8. The caller must have checked that n bytes
// are there, and n above 8 would shift the first bytes out of the result.
std::uint64_t get_be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Counts and name lengths are stored in 32 bits. Check them with this before they reach
// Writer::text or entry_ad, whose casts would silently cut a larger number.
bool fits_u32(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

// Associated data of an entry value: its partition and entry names, each
// after its length, so that a value is only valid under its own name.
std::string entry_ad(std::string_view partition, std::string_view entry) {
  // Partition "ab" with entry "c" gives 11 bytes: the length 2 at 0, "ab" at 4, the length 1 at 6,
  // "c" at 10. Without the lengths, "a" with "bc" would give the same bytes. The offset is left
  // out on purpose of the format: a value stays valid when it is moved.
  std::string ad(8 + partition.size() + entry.size(), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(ad.data());
  put_u32(p, static_cast<std::uint32_t>(partition.size()));
  std::memcpy(p + 4, partition.data(), partition.size());
  put_u32(p + 4 + partition.size(), static_cast<std::uint32_t>(entry.size()));
  std::memcpy(p + 8 + partition.size(), entry.data(), entry.size());
  return ad;
}

const std::uint8_t* ad_bytes(const std::string& ad) { return reinterpret_cast<const std::uint8_t*>(ad.data()); }

// libsodium is given a valid pointer even for empty values.
std::uint8_t g_empty = 0;
// The data() of an empty vector may be null. With n == 0 nothing is read or written through the
// substitute, so sharing one byte is enough.
std::uint8_t* or_empty(std::uint8_t* p, std::size_t n) { return n ? p : &g_empty; }
const std::uint8_t* or_empty(const std::uint8_t* p, std::size_t n) { return n ? p : &g_empty; }

class Writer {
 public:
  // Appends to a buffer it does not own; the buffer must outlive the writer. The order of calls is
  // the file format, and Reader must be called in the same order.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    put_u32(b, v);
    out_.insert(out_.end(), b, b + 4);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    put_u64(b, v);
    out_.insert(out_.end(), b, b + 8);
  }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  // The length goes first, in 32 bits; full_sizes and build_commit refuse longer names before any
  // record is written.
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // Offset, length, nonce, tag: the same order as Reader::location.
  void location(const Location& l) {
    u64(l.offset);
    u64(l.length);
    bytes(l.nonce.data(), kNonceSize);
    bytes(l.tag.data(), kTagSize);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Bounds-checked reading of decrypted plaintext.
class Reader {
 public:
  // Keeps a view, so the plaintext must outlive the reader. Each read checks what is left before
  // it moves pos_, so pos_ never passes the end and left() cannot wrap. After a false result the
  // position may lie inside a half-read field, and the callers give up on the whole record.
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = body_[pos_++];
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<std::uint32_t>(get_be(body_.data() + pos_, 4));
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (left() < 8) return false;
    v = get_be(body_.data() + pos_, 8);
    pos_ += 8;
    return true;
  }
  template <std::size_t N>
  bool array(std::array<std::uint8_t, N>& out) {
    if (left() < N) return false;
    std::memcpy(out.data(), body_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  bool text(std::string& out) {
    std::uint32_t n = 0;
    // The length is compared with what is left before anything is allocated, so a huge count in
    // the record cannot cause a huge string.
    if (!u32(n) || n > left()) return false;
    out.assign(reinterpret_cast<const char*>(body_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool location(Location& l) { return u64(l.offset) && u64(l.length) && array(l.nonce) && array(l.tag); }
  std::size_t left() const { return body_.size() - pos_; }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// Zeroes a plaintext buffer when the scope ends, whatever the path.
struct WipeOnExit {
  // A reference, so the wiped vector must be declared before the guard: locals are destroyed in
  // reverse order, and the wipe then runs while the buffer still exists. It covers the bytes the
  // vector holds at that moment.
  std::vector<std::uint8_t>& buffer;
  ~WipeOnExit() {
    if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
  }
};

// Short means the file holds too little, Failed means the system could not read; callers treat the
// first as a matter of content and the second as a matter of resources.
enum class ReadResult { Ok, Short, Failed };

// Exactly n bytes at `offset`; Short when the file ends before.
ReadResult read_at(int fd, std::uint8_t* into, std::size_t n, std::uint64_t offset) {
  // pread may deliver less than asked, so the loop goes on from where it stopped and retries when
  // a signal interrupts it. It leaves the descriptor's own position alone. With n == 0 no call is
  // made and the result is Ok.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Failed;
    }
    if (got == 0) return ReadResult::Short;
    done += static_cast<std::size_t>(got);
  }
  return ReadResult::Ok;
}

// To be called only for a result other than Ok: a file that ends too early is Unreadable, a failed
// read is NoResources.
UnsealError error_of(ReadResult r) {
  return r == ReadResult::Short ? UnsealError::Unreadable : UnsealError::NoResources;
}

// The stretch a streamed copy moves at once.
constexpr std::size_t kCopyChunk = 1024 * 1024;

// a + b <= limit, without overflow.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

// Unkeyed digest of the parts in order, with no separators: two adjacent parts hash the same as
// one span over both. run() and build_full rely on this to get the same chain digest from
// differently split buffers.
Digest hash_of(std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kDigestSize);
  for (auto part : parts) crypto_generichash_update(&state, part.data(), part.size());
  Digest out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// ---- reading ------------------------------------------------------------------

struct Header {
  // Kept exactly as read, because these bytes are the associated data of the index and the first
  // part of the chain digest.
  std::array<std::uint8_t, kHeaderSize> bytes{};
  std::uint32_t version = 0;
  std::uint64_t index_size = 0;
};

// A commit frame that parsed and authenticated, not yet applied.
struct ParsedFrame {
  // The frame covers the bytes from `at` up to `end`, and the next frame must start at `end`.
  std::uint64_t at = 0;
  std::uint64_t values_size = 0;
  std::uint64_t end = 0;
  Digest prev{};  // the chain digest the record names as the one before it
  // Only copied from the record by parse_frame; values_match compares it with the bytes in the
  // file.
  Digest values_digest{};
  // Chain digest once this frame is accepted, which the next frame must name as its prev.
  Digest chain_after{};
  struct Put {
    std::string partition;
    std::string name;
    std::optional<Location> location;  // none: removed
  };
  std::vector<Put> changes;
};

class StateReader {
 public:
  // Borrows the descriptor and the key view, so it must be used inside the with_key call that gave
  // the view. The size is fixed here: bytes appended to the file later are not looked at.
  StateReader(int fd, std::uint64_t size, KeyView key) : fd_(fd), size_(size), key_(key) {}

  base::Expected<State, UnsealError> run() {
    Header header;
    // A file needs at least 48 + 16 = 64 bytes even with an empty index. This also keeps the
    // subtraction in the index size check below from wrapping.
    if (size_ < kHeaderSize + kTagSize) return unexpected(UnsealError::Unreadable);
    if (auto r = read_at(fd_, header.bytes.data(), kHeaderSize, 0); r != ReadResult::Ok) {
      return unexpected(error_of(r));
    }
    const std::uint8_t* h = header.bytes.data();
    if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return unexpected(UnsealError::Unreadable);
    header.version = static_cast<std::uint32_t>(get_be(h + 8, 4));
    if (header.version != kVersion1 && header.version != kVersion) {
      return unexpected(UnsealError::Unreadable);
    }
    if (get_be(h + 12, 4) != kAlgorithmXChaCha20Poly1305) {
      return unexpected(UnsealError::Unreadable);
    }
    header.index_size = get_be(h + kIndexLengthOffset, 8);
    // The length is not authenticated yet, so it is held against the file size before it sizes a
    // buffer: a file of 100 bytes can hold an index of 36 bytes at most.
    if (header.index_size > size_ - kHeaderSize - kTagSize) {
      return unexpected(UnsealError::Unreadable);
    }

    // The sealed index is kept for the chain digest; its plaintext is wiped.
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(header.index_size) + kTagSize);
    if (auto r = read_at(fd_, sealed.data(), sealed.size(), kHeaderSize); r != ReadResult::Ok) {
      return unexpected(error_of(r));
    }
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(header.index_size));
    WipeOnExit wipe{plain};
    // The header is the associated data, so a change to its version, algorithm, length or nonce
    // fails here just as a wrong key or a changed index does. Nothing in the plaintext is parsed
    // before this succeeds.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            or_empty(plain.data(), plain.size()), nullptr, or_empty(sealed.data(), plain.size()), plain.size(),
            sealed.data() + plain.size(), h, kHeaderSize, h + kIndexNonceOffset, key_.data()) != 0) {
      return unexpected(UnsealError::Unreadable);
    }

    State state;
    state.version = header.version;
    state.file_size = size_;
    const std::uint64_t values_at = kHeaderSize + header.index_size + kTagSize;
    if (header.version == kVersion1) {
      if (!parse_v1_index(plain, values_at, state.index)) return unexpected(UnsealError::Unreadable);
      // In version 1 the values must run to the end of the file, so there are no frames to replay,
      // and no chain digest is computed.
      state.end = size_;
      return state;
    }

    std::uint64_t base_end = 0;
    if (!parse_v2_index(plain, values_at, state.index, base_end)) {
      return unexpected(UnsealError::Unreadable);
    }
    // The chain starts from the header and the sealed index with its tag. The first commit must
    // name this digest, which ties it to this very base.
    state.chain = hash_of({header.bytes, sealed});
    return replay(std::move(state), base_end);
  }

 private:
  // Version 1 stores no offsets: they follow from adding up the lengths. With values starting at
  // 200 and lengths 10 and 5, the entries lie at 200 and 210, and the file must end at 215.
  bool parse_v1_index(std::span<const std::uint8_t> plain, std::uint64_t at, Index& index) {
    Reader r(plain);
    std::uint32_t partitions = 0;
    if (!r.u32(partitions)) return false;
    for (std::uint32_t p = 0; p < partitions; ++p) {
      std::string partition;
      std::uint32_t count = 0;
      if (!r.text(partition) || !r.u32(count)) return false;
      auto [slot, fresh] = index.try_emplace(partition);
      // A partition listed twice makes the index invalid instead of being merged.
      if (!fresh) return false;
      for (std::uint32_t e = 0; e < count; ++e) {
        std::string name;
        Location l;
        if (!r.text(name) || !r.u64(l.length) || !r.array(l.nonce) || !r.array(l.tag)) {
          return false;
        }
        if (!fits(at, l.length, size_)) return false;
        l.offset = at;
        at += l.length;
        if (!slot->second.emplace(std::move(name), l).second) return false;  // repeated
      }
    }
    // Both must come out exactly: no plaintext left over, and no bytes in the file that belong to
    // no entry.
    return r.left() == 0 && at == size_;
  }

  bool parse_v2_index(std::span<const std::uint8_t> plain, std::uint64_t values_at, Index& index,
                      std::uint64_t& base_end) {
    Reader r(plain);
    std::uint32_t partitions = 0;
    // The index records the size the file had when it was written in full. Commits start there, so
    // it must lie between the first value and the end of the file.
    if (!r.u64(base_end) || base_end < values_at || base_end > size_) return false;
    if (!r.u32(partitions)) return false;
    for (std::uint32_t p = 0; p < partitions; ++p) {
      std::string partition;
      std::uint32_t count = 0;
      if (!r.text(partition) || !r.u32(count)) return false;
      auto [slot, fresh] = index.try_emplace(partition);
      if (!fresh) return false;
      for (std::uint32_t e = 0; e < count; ++e) {
        std::string name;
        Location l;
        if (!r.text(name) || !r.location(l)) return false;
        // Values of the base must lie inside the base; only a commit may place values behind
        // base_end.
        if (l.offset < values_at || !fits(l.offset, l.length, base_end)) return false;
        if (!slot->second.emplace(std::move(name), l).second) return false;
      }
    }
    return r.left() == 0;
  }

  // The difference matters to replay: a Torn frame at the tail is dropped, while a Damaged one has
  // authenticated and makes the whole file unreadable.
  enum class FrameOutcome { Parsed, Torn, Damaged, Failed };

  // Reads, authenticates and parses the frame at `at`. Torn: no complete,
  // authenticated frame starts there. Damaged: it authenticates but cannot
  // be one of ours. Failed: reading failed.
  FrameOutcome parse_frame(std::uint64_t at, ParsedFrame& out) {
    // `at` must not be beyond size_, or this subtraction would wrap; the callers keep to that.
    if (size_ - at < kFrameHeaderSize) return FrameOutcome::Torn;
    std::array<std::uint8_t, kFrameHeaderSize> fh{};
    if (auto r = read_at(fd_, fh.data(), fh.size(), at); r != ReadResult::Ok) {
      return r == ReadResult::Short ? FrameOutcome::Torn : FrameOutcome::Failed;
    }
    if (std::memcmp(fh.data(), kFrameMagic, sizeof kFrameMagic) != 0) return FrameOutcome::Torn;
    const std::uint64_t values_size = get_be(fh.data() + kFrameValuesOffset, 8);
    const std::uint64_t record_size = get_be(fh.data() + kFrameRecordOffset, 8);
    const std::uint64_t values_at = at + kFrameHeaderSize;
    // The sizes are not authenticated at this point, so each sum is checked before it is used as
    // an offset. One that reaches past the file is what an append cut off midway leaves.
    if (!fits(values_at, values_size, size_)) return FrameOutcome::Torn;
    const std::uint64_t record_at = values_at + values_size;
    if (!fits(record_at, record_size, size_) || size_ - record_at - record_size < kTagSize) {
      return FrameOutcome::Torn;
    }

    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> plain;
    WipeOnExit wipe{plain};
    try {
      sealed.resize(static_cast<std::size_t>(record_size) + kTagSize);
      plain.resize(static_cast<std::size_t>(record_size));
    } catch (const std::bad_alloc&) {
      // A length no commit of ours has: what a torn header looks like.
      return FrameOutcome::Torn;
    }
    if (auto r = read_at(fd_, sealed.data(), sealed.size(), record_at); r != ReadResult::Ok) {
      return r == ReadResult::Short ? FrameOutcome::Torn : FrameOutcome::Failed;
    }
    // The frame header is the associated data, so success also vouches for the two sizes used
    // above. The values themselves are not covered by this tag, only by the digest inside the
    // record.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            or_empty(plain.data(), plain.size()), nullptr, or_empty(sealed.data(), plain.size()), plain.size(),
            sealed.data() + plain.size(), fh.data(), fh.size(), fh.data() + kFrameNonceOffset, key_.data()) != 0) {
      return FrameOutcome::Torn;
    }

    out = ParsedFrame{};
    out.at = at;
    out.values_size = values_size;
    out.end = record_at + record_size + kTagSize;
    Reader r(plain);
    std::uint32_t count = 0;
    if (!r.array(out.prev) || !r.array(out.values_digest) || !r.u32(count)) {
      return FrameOutcome::Damaged;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      ParsedFrame::Put change;
      std::uint8_t kind = 0;
      if (!r.u8(kind) || !r.text(change.partition) || !r.text(change.name)) {
        return FrameOutcome::Damaged;
      }
      if (kind == kPut) {
        Location l;
        if (!r.location(l)) return FrameOutcome::Damaged;
        // A commit may only place values between its own header and its own record. Taken with the
        // check in parse_v2_index, no entry can point into a header or a record.
        if (l.offset < values_at || !fits(l.offset, l.length, record_at)) {
          return FrameOutcome::Damaged;
        }
        change.location = l;
      } else if (kind != kRemove) {
        return FrameOutcome::Damaged;
      }
      out.changes.push_back(std::move(change));
    }
    if (r.left() != 0) return FrameOutcome::Damaged;
    // Header and sealed record are hashed after the previous digest. The values enter indirectly,
    // through values_digest in the record. build_commit computes the same three parts.
    out.chain_after = hash_of({std::span<const std::uint8_t>(out.prev), fh, sealed});
    return FrameOutcome::Parsed;
  }

  // Whether any complete, authenticated commit frame starts after `from`.
  base::Expected<bool, UnsealError> any_commit_after(std::uint64_t from) {
    // The buffer is 8 bytes longer than the step: each round looks at magics starting at 0 to
    // 65536, then moves on by 65536, so one that crosses the border is found whole.
    std::vector<std::uint8_t> chunk(kChunk + sizeof kFrameMagic);
    std::uint64_t at = from;
    while (at < size_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size_ - at));
      if (auto r = read_at(fd_, chunk.data(), want, at); r != ReadResult::Ok) {
        if (r == ReadResult::Short) return false;
        return unexpected(UnsealError::NoResources);
      }
      for (std::size_t i = 0; i + sizeof kFrameMagic <= want; ++i) {
        if (std::memcmp(chunk.data() + i, kFrameMagic, sizeof kFrameMagic) != 0) continue;
        ParsedFrame ignored;
        const auto outcome = parse_frame(at + i, ignored);
        if (outcome == FrameOutcome::Failed) return unexpected(UnsealError::NoResources);
        // Damaged counts as a commit too, since it authenticated with the key. The magic alone
        // proves nothing, because sealed bytes may contain it by chance.
        if (outcome != FrameOutcome::Torn) return true;
      }
      if (want < chunk.size()) break;
      at += kChunk;  // the magic may straddle two chunks: they overlap
    }
    return false;
  }

  // Hashes the sealed values chunk by chunk, so that a large commit need not be held in memory.
  // False means the bytes differ or the file ends early, an error means reading failed.
  base::Expected<bool, UnsealError> values_match(const ParsedFrame& frame) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kDigestSize);
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t at = frame.at + kFrameHeaderSize;
    std::uint64_t left = frame.values_size;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      if (auto r = read_at(fd_, chunk.data(), n, at); r != ReadResult::Ok) {
        if (r == ReadResult::Short) return false;
        return unexpected(UnsealError::NoResources);
      }
      crypto_generichash_update(&state, chunk.data(), n);
      at += n;
      left -= n;
    }
    Digest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return sodium_memcmp(digest.data(), frame.values_digest.data(), kDigestSize) == 0;
  }

  // Changes take effect in the order of the record, so of two puts for one name the later wins.
  // Removing a name that is not there fails, since a commit that does so does not fit this index.
  // A partition stays, empty, when its last entry goes.
  static bool apply(Index& index, const ParsedFrame& frame) {
    for (const auto& change : frame.changes) {
      if (change.location) {
        index[change.partition].insert_or_assign(change.name, *change.location);
        continue;
      }
      auto partition = index.find(change.partition);
      if (partition == index.end() || partition->second.erase(change.name) == 0) return false;
    }
    return true;
  }

  // Applies each frame one step late: a frame is applied only once another one has followed it,
  // and the last gets its values checked first. With a base ending at 1000 and frames at 1000 to
  // 1200 and 1200 to 1500, parsing the second applies the first; if the second's values do not
  // match, the state ends at 1200.
  base::Expected<State, UnsealError> replay(State state, std::uint64_t base_end) {
    std::uint64_t at = base_end;
    std::optional<ParsedFrame> last;  // parsed, not yet applied
    Digest chain_before_last = state.chain;
    for (;;) {
      if (at == size_) break;
      ParsedFrame frame;
      const auto outcome = parse_frame(at, frame);
      if (outcome == FrameOutcome::Failed) return unexpected(UnsealError::NoResources);
      if (outcome == FrameOutcome::Damaged) return unexpected(UnsealError::Unreadable);
      if (outcome == FrameOutcome::Torn) {
        // A crash leaves at most one torn commit, at the very end; a complete
        // commit behind the damage means the file was changed.
        auto later = any_commit_after(at + 1);
        if (!later) return unexpected(later.error());
        if (*later) return unexpected(UnsealError::Unreadable);
        break;
      }
      // The digest after the frame held back, or that of the base for the first frame. A mismatch
      // means a frame was removed, reordered or taken from another file, even though it
      // authenticates.
      const Digest expected = last ? last->chain_after : state.chain;
      if (sodium_memcmp(frame.prev.data(), expected.data(), kDigestSize) != 0) {
        return unexpected(UnsealError::Unreadable);
      }
      if (last) {
        if (!apply(state.index, *last)) return unexpected(UnsealError::Unreadable);
        // Must be taken before `last` is replaced: it is the digest to return to if the new last
        // frame turns out incomplete.
        chain_before_last = last->chain_after;
        ++state.commits;
      }
      last = std::move(frame);
      at = last->end;
    }

    if (last) {
      // The last commit may have reached the disk without all its values.
      auto whole = values_match(*last);
      if (!whole) return unexpected(whole.error());
      if (*whole) {
        if (!apply(state.index, *last)) return unexpected(UnsealError::Unreadable);
        state.chain = last->chain_after;
        ++state.commits;
        state.end = last->end;
      } else {
        // The incomplete commit is dropped as if never written: digest and end go back to just
        // before it, so a commit built on this state takes its place.
        state.chain = chain_before_last;
        state.end = last->at;
      }
    } else {
      // No frame was accepted, so the content ends with the base, whether or not torn bytes
      // follow.
      state.end = at;
    }
    return state;
  }

  int fd_;
  std::uint64_t size_;
  KeyView key_;
};

// `out` needs room for plain.size() bytes, as the tag goes into the location. A new random nonce
// is drawn for every value, since a nonce must not repeat under one key. The offset is left for
// the caller to set.
bool seal_into(std::string_view partition, std::string_view name, std::span<const std::uint8_t> plain,
               std::uint8_t* out, Location& l, KeyView key) {
  if (!base::random::fill(l.nonce)) return false;
  l.length = plain.size();
  const std::string ad = entry_ad(partition, name);
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(or_empty(out, plain.size()), l.tag.data(), nullptr,
                                                      or_empty(plain.data(), plain.size()), plain.size(), ad_bytes(ad),
                                                      ad.size(), nullptr, l.nonce.data(), key.data());
  return true;
}

// The sizes of a full file's plaintext index and of its values, for a map of
// partitions whose entries' value lengths `length_of` gives; nullopt when a
// count or a name does not fit the format.
struct FullSizes {
  std::size_t index = 0;
  std::uint64_t values = 0;
};
// Used with fresh or stored sources by build_full and with locations by write_full. The index size
// must match to the byte what seal_head writes, as the values are placed right behind it.
template <class Map, class LengthOf>
std::optional<FullSizes> full_sizes(const Map& contents, LengthOf length_of) {
  FullSizes sizes;
  // The index begins with the 8-byte file size and the 4-byte partition count.
  sizes.index = 8 + 4;
  if (!fits_u32(contents.size())) return std::nullopt;
  for (const auto& [partition, entries] : contents) {
    if (!fits_u32(partition.size()) || !fits_u32(entries.size())) return std::nullopt;
    sizes.index += 4 + partition.size() + 4;
    for (const auto& [name, value] : entries) {
      if (!fits_u32(name.size())) return std::nullopt;
      sizes.index += full_entry_size(name.size(), 0);
      sizes.values += length_of(value);
    }
  }
  return sizes;
}

// Writes the header and the sealed index of a full file of `total` bytes that
// places its values as `index` says into `file` (at least kHeaderSize +
// index_size + kTagSize bytes). False when randomness fails.
bool seal_head(const Index& index, std::size_t index_size, std::uint64_t total, KeyView k, std::uint8_t* file) {
  std::vector<std::uint8_t> plain;
  WipeOnExit wipe{plain};
  // Reserving the full size keeps the vector from moving while it grows, which would leave
  // plaintext behind in freed memory that the guard does not reach.
  plain.reserve(index_size);
  Writer w(plain);
  w.u64(total);
  w.u32(static_cast<std::uint32_t>(index.size()));
  for (const auto& [partition, entries] : index) {
    w.text(partition);
    w.u32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [name, l] : entries) {
      w.text(name);
      w.location(l);
    }
  }
  std::memcpy(file, kMagic, sizeof kMagic);
  put_u32(file + 8, kVersion);
  put_u32(file + 12, kAlgorithmXChaCha20Poly1305);
  put_u64(file + kIndexLengthOffset, plain.size());
  // The header must be complete, nonce included, before the next call, because it is the
  // associated data. Any later change to it would make the index unreadable.
  if (!base::random::fill(std::span(file + kIndexNonceOffset, kNonceSize))) return false;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(file + kHeaderSize, file + kHeaderSize + plain.size(), nullptr,
                                                      plain.data(), plain.size(), file, kHeaderSize, nullptr,
                                                      file + kIndexNonceOffset, k.data());
  return true;
}

}  // namespace

// The size decides where the file ends for the whole reading. Running out of memory is reported as
// NoResources, so that it is not mistaken for a damaged file.
base::Expected<State, UnsealError> read_state(int fd, std::uint64_t size, const base::Key32& key) {
  if (!base::crypto_init()) return unexpected(UnsealError::NoResources);
  try {
    return key.with_key([&](KeyView k) { return StateReader(fd, size, k).run(); });
  } catch (const std::bad_alloc&) {
    return unexpected(UnsealError::NoResources);
  }
}

// The location has to come from the index of the same file. Decryption fails as Unreadable when
// the names, nonce, tag, bytes or key do not belong together, so a value cannot be passed off
// under another name.
base::Expected<base::SecretBytes, UnsealError> read_value(int fd, std::string_view partition, std::string_view name,
                                                          const Location& location, const base::Key32& key) {
  if (!base::crypto_init()) return unexpected(UnsealError::NoResources);
  try {
    const std::size_t n = static_cast<std::size_t>(location.length);
    std::vector<std::uint8_t> sealed(n);
    if (auto r = read_at(fd, sealed.data(), n, location.offset); r != ReadResult::Ok) {
      return unexpected(error_of(r));
    }
    base::SecretBytes value(n);
    const std::string ad = entry_ad(partition, name);
    const int failed = key.with_key([&](KeyView k) {
      return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          or_empty(value.data(), n), nullptr, or_empty(sealed.data(), n), n, location.tag.data(), ad_bytes(ad),
          ad.size(), location.nonce.data(), k.data());
    });
    if (failed != 0) return unexpected(UnsealError::Unreadable);
    return value;
  } catch (const std::bad_alloc&) {
    return unexpected(UnsealError::NoResources);
  }
}

// Builds the frame in memory for exactly the offset `at`: the locations in it are absolute, so the
// bytes must be written there and nowhere else. On false, `out` may be partly filled and must not
// be used.
bool build_commit(std::span<const Change> changes, std::uint64_t at, const Digest& prev, const base::Key32& key,
                  Commit& out, int stored_fd) {
  if (!base::crypto_init()) return false;
  out = Commit{};
  std::size_t values_size = 0;
  for (const auto& c : changes) {
    if (!fits_u32(c.partition.size()) || !fits_u32(c.name.size())) return false;
    if (c.value) values_size += c.value->size();
    // A change carries a value, a stored location or neither, which means removal. With both set,
    // both lengths would be counted here while only the stored bytes are copied.
    if (c.stored) values_size += static_cast<std::size_t>(c.stored->length);
  }
  if (!fits_u32(changes.size())) return false;

  return key.with_key([&](KeyView k) {
    out.bytes.resize(kFrameHeaderSize + values_size);
    out.placed.resize(changes.size());
    // With at = 5000 and values of 10 and 20 bytes, the values go to 5048 and 5058 and the record
    // to 5078.
    std::uint64_t offset = at + kFrameHeaderSize;
    std::uint8_t* values = out.bytes.data() + kFrameHeaderSize;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Change& c = changes[i];
      Location& l = out.placed[i];
      if (c.stored) {
        // Sealed under its names only, so it reads the same at its new place.
        l = *c.stored;
        if (read_at(stored_fd, values, static_cast<std::size_t>(l.length), l.offset) != ReadResult::Ok) {
          return false;
        }
      } else if (!c.value) {
        // A removal takes no space; its slot in `placed` stays at the default so that the indices
        // keep matching `changes`.
        continue;
      } else if (!seal_into(c.partition, c.name, c.value->span(), values, l, k)) {
        return false;
      }
      l.offset = offset;
      offset += l.length;
      values += l.length;
    }

    std::vector<std::uint8_t> record;
    WipeOnExit wipe{record};
    Writer w(record);
    w.bytes(prev.data(), kDigestSize);
    // Taken over the sealed bytes, so values_match can check them without decrypting. It tells a
    // commit whose record reached the disk from one whose values did too.
    const Digest values_digest =
        hash_of({std::span<const std::uint8_t>(out.bytes.data() + kFrameHeaderSize, values_size)});
    w.bytes(values_digest.data(), kDigestSize);
    w.u32(static_cast<std::uint32_t>(changes.size()));
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Change& c = changes[i];
      const bool put = c.value != nullptr || c.stored != nullptr;
      w.u8(put ? kPut : kRemove);
      w.text(c.partition);
      w.text(c.name);
      if (put) w.location(out.placed[i]);
    }

    std::uint8_t* fh = out.bytes.data();
    std::memcpy(fh, kFrameMagic, sizeof kFrameMagic);
    put_u64(fh + kFrameValuesOffset, values_size);
    put_u64(fh + kFrameRecordOffset, record.size());
    if (!base::random::fill(std::span(fh + kFrameNonceOffset, kNonceSize))) return false;
    const std::size_t record_at = out.bytes.size();
    out.bytes.resize(record_at + record.size() + kTagSize);
    // The resize may have moved the buffer, so pointers taken before it are no longer valid and
    // the header pointer is fetched again.
    fh = out.bytes.data();
    std::uint8_t* sealed = fh + record_at;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(sealed, sealed + record.size(), nullptr, record.data(),
                                                        record.size(), fh, kFrameHeaderSize, nullptr,
                                                        fh + kFrameNonceOffset, k.data());
    out.chain = hash_of({std::span<const std::uint8_t>(prev), std::span<const std::uint8_t>(fh, kFrameHeaderSize),
                         std::span<const std::uint8_t>(sealed, record.size() + kTagSize)});
    return true;
  });
}

// Size of a full rewrite of this index, without doing it: 76 bytes when empty, and 4 + 4 plus the
// name for each partition. Values that were replaced or removed are not counted, so the difference
// to the present file size is what a rewrite would free.
std::uint64_t full_size(const Index& index) {
  std::uint64_t n = kHeaderSize + 8 + 4 + kTagSize;
  for (const auto& [partition, entries] : index) {
    n += 4 + partition.size() + 4;
    for (const auto& [name, l] : entries) n += full_entry_size(name.size(), l.length);
  }
  return n;
}

base::Expected<Full, UnsealError> build_full(const Sources& contents, int old_fd, const base::Key32& key) {
  if (!base::crypto_init()) return unexpected(UnsealError::NoResources);
  try {
    // A source without a stored location must have a fresh value, as it is dereferenced unchecked
    // here and below.
    const auto sizes = full_sizes(contents, [](const Source& source) -> std::uint64_t {
      return source.stored ? source.stored->length : source.fresh->size();
    });
    if (!sizes) return unexpected(UnsealError::NoResources);
    const std::size_t index_size = sizes->index;
    const auto values_size = static_cast<std::size_t>(sizes->values);

    Full out;
    const std::uint64_t values_at = kHeaderSize + index_size + kTagSize;
    out.bytes.resize(values_at + values_size);
    std::uint8_t* file = out.bytes.data();
    std::uint64_t offset = values_at;
    std::optional<UnsealError> failure;
    const bool sealed = key.with_key([&](KeyView k) {
      for (const auto& [partition, entries] : contents) {
        // Creates the partition even when it has no entries, so that it is still listed in the new
        // index.
        Entries& placed = out.index[partition];
        for (const auto& [name, source] : entries) {
          Location l;
          std::uint8_t* at = file + offset;
          if (source.stored) {
            l = *source.stored;
            // Copied as sealed, without decrypting: nonce and tag stay as they are and only the
            // offset changes. Damage in such a value would show in read_value, not here.
            if (auto r = read_at(old_fd, at, static_cast<std::size_t>(l.length), l.offset); r != ReadResult::Ok) {
              failure = error_of(r);
              return false;
            }
          } else if (!seal_into(partition, name, source.fresh->span(), at, l, k)) {
            failure = UnsealError::NoResources;
            return false;
          }
          l.offset = offset;
          offset += l.length;
          placed.emplace_hint(placed.end(), name, l);
        }
      }

      // Comes after the values, because the index needs their final offsets, nonces and tags. The
      // space in front of them was left free for it.
      if (!seal_head(out.index, index_size, values_at + values_size, k, file)) {
        failure = UnsealError::NoResources;
        return false;
      }
      out.chain = hash_of({std::span<const std::uint8_t>(file, values_at)});
      return true;
    });
    if (!sealed) return unexpected(failure.value_or(UnsealError::NoResources));
    return out;
  } catch (const std::bad_alloc&) {
    return unexpected(UnsealError::NoResources);
  }
}

// Streams the values through one buffer of 1 MiB instead of holding the file in memory. After an
// error, out_fd may hold a complete index with values missing, so the file must not be put to use.
base::Expected<Written, UnsealError> write_full(const Index& index, int old_fd, int out_fd, const base::Key32& key,
                                                const std::function<bool()>& keep_going,
                                                const std::function<void()>& after_index) {
  if (!base::crypto_init()) return unexpected(UnsealError::NoResources);
  try {
    const auto sizes = full_sizes(index, [](const Location& l) { return l.length; });
    if (!sizes) return unexpected(UnsealError::NoResources);
    const std::size_t index_size = sizes->index;
    const std::uint64_t values_size = sizes->values;

    // Every value keeps its sealed bytes, nonce and tag; only its place
    // changes, so the new index is known before a byte is copied.
    Written out;
    const std::uint64_t values_at = kHeaderSize + index_size + kTagSize;
    std::uint64_t offset = values_at;
    for (const auto& [partition, entries] : index) {
      Entries& placed = out.index[partition];
      for (const auto& [name, l] : entries) {
        Location moved = l;
        moved.offset = offset;
        offset += l.length;
        placed.emplace_hint(placed.end(), name, moved);
      }
    }
    out.size = values_at + values_size;

    std::vector<std::uint8_t> head(static_cast<std::size_t>(values_at));
    const bool sealed =
        key.with_key([&](KeyView k) { return seal_head(out.index, index_size, out.size, k, head.data()); });
    if (!sealed) return unexpected(UnsealError::NoResources);
    out.chain = hash_of({std::span<const std::uint8_t>(head)});
    if (!platform::fs::write_all_at(out_fd, head, 0)) return unexpected(UnsealError::NoResources);
    // Called once the index is written and before any value is copied.
    if (after_index) after_index();

    // Values in index order, which is the order of the new file. Each chunk
    // is flushed to the disk as it is written: a disk's cache is flushed
    // whole by any file's fsync, so the put whose fsync comes while the copy
    // runs then waits for one chunk of it at most, not for the whole file.
    std::vector<std::uint8_t> chunk(kCopyChunk);
    std::uint64_t to = values_at;
    std::uint64_t flushed = 0;
    // Best effort: the caller's fsync is what makes the file durable.
    auto flush = [&] {
      (void)::fdatasync(out_fd);
      flushed = to;
    };
    // Must walk the index in the same order as the loop that assigned the offsets, since `to`
    // simply counts on and is not compared with them.
    for (const auto& [partition, entries] : index) {
      for (const auto& [name, l] : entries) {
        std::uint64_t from = l.offset;
        std::uint64_t left = l.length;
        while (left > 0) {
          // Asked before each chunk, so a stop takes effect within 1 MiB of copying. Stopping is
          // reported as NoResources; without a function the copy runs to its end.
          if (keep_going && !keep_going()) return unexpected(UnsealError::NoResources);
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
          if (auto r = read_at(old_fd, chunk.data(), n, from); r != ReadResult::Ok) {
            return unexpected(error_of(r));
          }
          if (!platform::fs::write_all_at(out_fd, std::span(chunk.data(), n), to)) {
            return unexpected(UnsealError::NoResources);
          }
          from += n;
          to += n;
          left -= n;
          // Small values add up until 1 MiB is pending: with values of 600 KiB and a small index,
          // the flush comes after the second. The index counts too, as `flushed` starts at 0, and
          // a remainder below 1 MiB is left to the caller's fsync.
          if (to - flushed >= kCopyChunk) flush();
        }
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return unexpected(UnsealError::NoResources);
  }
}

}  // namespace storage::vault_snapshot
