#include "storage/vault_snapshot.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>
#include <new>

#include "platform/random.hpp"

namespace storage::vault_snapshot {

namespace {

constexpr std::uint8_t kMagic[8] = {'T', 'Z', 'V', 'A', 'U', 'L', 'T', 0};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kAlgorithmXChaCha20Poly1305 = 1;
constexpr std::size_t kIndexLengthOffset = 16;
constexpr std::size_t kIndexNonceOffset = 24;
// Per entry in the index, besides its name: name length, value length,
// nonce, tag.
constexpr std::size_t kIndexEntryFixed = 4 + 8 + kNonceSize + kTagSize;

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(kIndexNonceOffset + kNonceSize == kHeaderSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == base::GuardedKey32::kSize);

using KeyView = base::GuardedKey32::KeyView;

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

std::uint64_t get_be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Associated data of an entry value: its partition and entry names, each
// after its length, so that a value is only valid under its own name.
std::string entry_ad(std::string_view partition, std::string_view entry) {
  std::string ad(8 + partition.size() + entry.size(), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(ad.data());
  put_u32(p, static_cast<std::uint32_t>(partition.size()));
  std::memcpy(p + 4, partition.data(), partition.size());
  put_u32(p + 4 + partition.size(), static_cast<std::uint32_t>(entry.size()));
  std::memcpy(p + 8 + partition.size(), entry.data(), entry.size());
  return ad;
}

const std::uint8_t* ad_bytes(const std::string& ad) {
  return reinterpret_cast<const std::uint8_t*>(ad.data());
}

// Writes the index into a buffer whose size was computed beforehand.
class Writer {
 public:
  explicit Writer(std::uint8_t* at) : at_(at) {}
  void u32(std::uint32_t v) {
    put_u32(at_, v);
    at_ += 4;
  }
  void u64(std::uint64_t v) {
    put_u64(at_, v);
    at_ += 8;
  }
  void bytes(const void* data, std::size_t n) {
    if (n > 0) std::memcpy(at_, data, n);
    at_ += n;
  }

 private:
  std::uint8_t* at_;
};

// Bounds-checked reading of the decrypted index.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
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
    if (!u32(n) || n > left()) return false;
    out.assign(reinterpret_cast<const char*>(body_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  std::size_t left() const { return body_.size() - pos_; }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// Zeroes a buffer when the scope ends, whatever the path.
struct WipeOnExit {
  std::vector<std::uint8_t>& buffer;
  ~WipeOnExit() {
    if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
  }
};

bool fits_u32(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

// libsodium is given a valid pointer even for empty values.
std::uint8_t g_empty = 0;

bool seal_value(std::string_view partition, std::string_view name, Entry& entry, KeyView key) {
  SealedValue sealed;
  if (!platform::random::fill(sealed.nonce)) return false;
  sealed.ciphertext.resize(entry.value.size());
  const std::string ad = entry_ad(partition, name);
  const std::size_t n = entry.value.size();
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      n ? sealed.ciphertext.data() : &g_empty, sealed.tag.data(), nullptr,
      n ? entry.value.data() : &g_empty, n, ad_bytes(ad), ad.size(), nullptr, sealed.nonce.data(),
      key.data());
  entry.sealed = std::move(sealed);
  return true;
}

}  // namespace

SealBuffer::~SealBuffer() { wipe(); }

std::uint8_t* SealBuffer::prepare(std::size_t n) {
  if (n > capacity_) {
    wipe();
    data_.reset(new std::uint8_t[n]);
    capacity_ = n;
  }
  size_ = n;
  return data_.get();
}

void SealBuffer::wipe() noexcept {
  if (data_ && capacity_ > 0) sodium_memzero(data_.get(), capacity_);
  size_ = 0;
}

bool seal(Contents& contents, const base::GuardedKey32& key, SealBuffer& out) {
  out.size_ = 0;
  if (!base::crypto_init()) return false;

  std::size_t index_size = 4;
  std::size_t values_size = 0;
  if (!fits_u32(contents.partitions.size())) return false;
  for (const auto& [name, entries] : contents.partitions) {
    if (!fits_u32(name.size()) || !fits_u32(entries.size())) return false;
    index_size += 4 + name.size() + 4;
    for (const auto& [entry, value] : entries) {
      if (!fits_u32(entry.size())) return false;
      index_size += kIndexEntryFixed + entry.size();
      values_size += value.value.size();
    }
  }

  return key.with_key([&](KeyView k) {
    // Only values that changed since their last sealing are encrypted.
    for (auto& [partition, entries] : contents.partitions) {
      for (auto& [name, entry] : entries) {
        if (!entry.sealed && !seal_value(partition, name, entry, k)) return false;
      }
    }

    std::uint8_t* file = out.prepare(kHeaderSize + index_size + kTagSize + values_size);
    std::memcpy(file, kMagic, sizeof kMagic);
    put_u32(file + 8, kVersion);
    put_u32(file + 12, kAlgorithmXChaCha20Poly1305);
    put_u64(file + kIndexLengthOffset, index_size);
    if (!platform::random::fill(std::span(file + kIndexNonceOffset, kNonceSize))) {
      out.size_ = 0;
      return false;
    }

    std::uint8_t* index = file + kHeaderSize;
    std::uint8_t* values = index + index_size + kTagSize;
    Writer w(index);
    w.u32(static_cast<std::uint32_t>(contents.partitions.size()));
    for (const auto& [partition, entries] : contents.partitions) {
      w.u32(static_cast<std::uint32_t>(partition.size()));
      w.bytes(partition.data(), partition.size());
      w.u32(static_cast<std::uint32_t>(entries.size()));
      for (const auto& [name, entry] : entries) {
        const SealedValue& sealed = *entry.sealed;
        w.u32(static_cast<std::uint32_t>(name.size()));
        w.bytes(name.data(), name.size());
        w.u64(sealed.ciphertext.size());
        w.bytes(sealed.nonce.data(), kNonceSize);
        w.bytes(sealed.tag.data(), kTagSize);
        if (!sealed.ciphertext.empty()) {
          std::memcpy(values, sealed.ciphertext.data(), sealed.ciphertext.size());
          values += sealed.ciphertext.size();
        }
      }
    }
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        index, index + index_size, nullptr, index, index_size, file, kHeaderSize, nullptr,
        file + kIndexNonceOffset, k.data());
    return true;
  });
}

namespace {

std::optional<Contents> unseal_contents(std::vector<std::uint8_t>& file,
                                        const base::GuardedKey32& key) {
  if (file.size() < kHeaderSize + kTagSize) return std::nullopt;
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (get_be(file.data() + 8, 4) != kVersion) return std::nullopt;
  if (get_be(file.data() + 12, 4) != kAlgorithmXChaCha20Poly1305) return std::nullopt;
  const std::uint64_t index_size = get_be(file.data() + kIndexLengthOffset, 8);
  if (index_size > file.size() - kHeaderSize - kTagSize) return std::nullopt;

  std::uint8_t* index = file.data() + kHeaderSize;
  const std::size_t values_at = kHeaderSize + static_cast<std::size_t>(index_size) + kTagSize;

  return key.with_key([&](KeyView k) -> std::optional<Contents> {
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            index, nullptr, index, index_size, index + index_size, file.data(), kHeaderSize,
            file.data() + kIndexNonceOffset, k.data()) != 0) {
      return std::nullopt;
    }

    Contents out;
    Reader r(std::span<const std::uint8_t>(index, static_cast<std::size_t>(index_size)));
    std::size_t at = values_at;
    std::uint32_t partitions = 0;
    if (!r.u32(partitions)) return std::nullopt;
    for (std::uint32_t p = 0; p < partitions; ++p) {
      std::string partition;
      std::uint32_t count = 0;
      if (!r.text(partition) || !r.u32(count)) return std::nullopt;
      auto [slot, fresh] = out.partitions.try_emplace(partition);
      if (!fresh) return std::nullopt;
      for (std::uint32_t e = 0; e < count; ++e) {
        std::string name;
        std::uint64_t size = 0;
        SealedValue sealed;
        if (!r.text(name) || !r.u64(size) || !r.array(sealed.nonce) || !r.array(sealed.tag)) {
          return std::nullopt;
        }
        if (size > file.size() - at) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(size);
        const std::uint8_t* ciphertext = file.data() + at;
        at += n;

        base::SecretBytes value(n);
        const std::string ad = entry_ad(partition, name);
        if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                n ? value.data() : &g_empty, nullptr, n ? ciphertext : &g_empty, n,
                sealed.tag.data(), ad_bytes(ad), ad.size(), sealed.nonce.data(), k.data()) != 0) {
          return std::nullopt;
        }
        sealed.ciphertext.assign(ciphertext, ciphertext + n);
        Entry entry(std::move(value));
        entry.sealed = std::move(sealed);
        slot->second.emplace_hint(slot->second.end(), std::move(name), std::move(entry));
      }
      if (slot->second.size() != count) return std::nullopt;  // a repeated name
    }
    if (r.left() != 0 || at != file.size()) return std::nullopt;
    return out;
  });
}

}  // namespace

base::Expected<Contents, UnsealError> unseal(std::vector<std::uint8_t> file,
                                             const base::GuardedKey32& key) {
  WipeOnExit wipe{file};
  if (!base::crypto_init()) return base::unexpected(UnsealError::NoResources);
  // Every allocation here is bounded by the file's size, which the caller
  // bounded; running out of memory all the same says nothing about the file.
  try {
    auto contents = unseal_contents(file, key);
    if (!contents) return base::unexpected(UnsealError::Unreadable);
    return std::move(*contents);
  } catch (const std::bad_alloc&) {
    return base::unexpected(UnsealError::NoResources);
  }
}

}  // namespace storage::vault_snapshot
