/*
 * Keeps secret bytes either in a growable heap buffer, which zeroes its whole allocation before
 * freeing it, or as a fixed-size key in libsodium guarded pages or inline storage. A guarded key
 * is built in a set order: allocate() returns writable memory, a factory fills it, then the pages
 * are closed to access. From then on with_key() opens them through an Access object, and a reader
 * count under the state's mutex decides when the protection changes.
 */
#include "base/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/random.hpp"

namespace base {

// ---- SecretBytes -----------------------------------------------------------

SecretBytes::SecretBytes(std::size_t n) {
  // reserve_exact() hands out zeroed memory, so setting size_ is enough to expose n zero bytes.
  // With n of 0 nothing is allocated.
  reserve_exact(n);
  size_ = n;
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBytes SecretBytes::from_string(std::string_view text) {
  SecretBytes out;
  out.append(text);
  return out;
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// The copy is built through append(), so its capacity equals the live size even when this buffer
// has spare room.
SecretBytes SecretBytes::clone() const { return SecretBytes(span()); }

void SecretBytes::reserve_exact(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Allocating first means that a throwing new leaves the old contents intact. The old block is
  // then wiped over its full capacity, because freeing alone would leave the secret in the heap.
  auto* fresh = new std::uint8_t[capacity]();
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  if (data_ != nullptr) {
    sodium_memzero(data_, capacity_);
    delete[] data_;
  }
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) {
    // Doubling keeps repeated small appends cheap: 30 bytes in a capacity of 32 plus 5 more need
    // 35 and get 64, while 100 more get exactly 130.
    reserve_exact(std::max(size_ + bytes.size(), capacity_ * 2));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBytes::append(std::string_view text) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBytes::resize(std::size_t n) {
  if (n < size_) {
    sodium_memzero(data_ + n, size_ - n);
  } else if (n > size_) {
    reserve_exact(std::max(n, capacity_));
    // Bytes past size_ are always zero: fresh buffers are zeroed and dropped
    // tails are wiped.
  }
  size_ = n;
}

void SecretBytes::clear() noexcept {
  if (data_ != nullptr) {
    sodium_memzero(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void wipe(std::string& s) noexcept {
  // Wipe the whole allocation, not only the live characters.
  s.resize(s.capacity());
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

void wipe(std::vector<std::uint8_t>& v) noexcept {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
  v.clear();
}

// ---- GuardedKey32 ----------------------------------------------------------

void GuardedKey32::StateDeleter::operator()(State* s) const noexcept {
  // memory is null when allocate() failed after creating the State. sodium_free lifts the page
  // protection itself, so a closed key needs no reopening here.
  if (s->memory != nullptr) sodium_free(s->memory);  // sodium_free wipes first
  delete s;
}

GuardedKey32::Access::Access(State& s) : s_(s) {
  std::lock_guard lock(s_.mutex);
  // Only the step from 0 to 1 readers opens the pages. The lock is released before the callback
  // runs, which lets nested with_key() calls take this non-recursive mutex again.
  if (s_.readers++ == 0) sodium_mprotect_readonly(s_.memory);
}

GuardedKey32::Access::~Access() {
  std::lock_guard lock(s_.mutex);
  if (--s_.readers == 0) sodium_mprotect_noaccess(s_.memory);
}

GuardedKey32::GuardedKey32(std::unique_ptr<State, StateDeleter> state) noexcept : state_(std::move(state)) {}

std::optional<GuardedKey32> GuardedKey32::allocate() {
  if (!crypto_init()) return std::nullopt;
  // The State gets its owner before the guarded allocation, so the failure return below frees it.
  std::unique_ptr<State, StateDeleter> state(new State);
  state->memory = sodium_malloc(kSize);
  if (state->memory == nullptr) return std::nullopt;
  return GuardedKey32(std::move(state));
}

std::optional<GuardedKey32> GuardedKey32::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  auto key = allocate();
  if (!key) return std::nullopt;
  std::memcpy(key->state_->memory, bytes.data(), kSize);
  sodium_mprotect_noaccess(key->state_->memory);
  return key;
}

std::optional<GuardedKey32> GuardedKey32::random() {
  auto key = allocate();
  if (!key) return std::nullopt;
  auto* p = static_cast<std::uint8_t*>(key->state_->memory);
  if (!base::random::fill(std::span<std::uint8_t>(p, kSize))) return std::nullopt;
  sodium_mprotect_noaccess(key->state_->memory);
  return key;
}

// ---- Key32 -----------------------------------------------------------------

std::optional<Key32> Key32::from_bytes(std::span<const std::uint8_t> bytes, Hold hold) {
  if (bytes.size() != kSize) return std::nullopt;
  Key32 key;
  if (hold == Hold::long_lived) {
    key.guarded_ = GuardedKey32::from_bytes(bytes);
    if (!key.guarded_) return std::nullopt;
  } else {
    std::memcpy(key.plain_.data(), bytes.data(), kSize);
  }
  return key;
}

Key32::Key32(Key32&& other) noexcept : guarded_(std::move(other.guarded_)), plain_(other.plain_) {
  // Moving from an optional leaves it engaged, so the reset is needed for the source to stop
  // reporting itself as long-lived.
  other.guarded_.reset();
  sodium_memzero(other.plain_.data(), kSize);
}

Key32& Key32::operator=(Key32&& other) noexcept {
  if (this != &other) {
    guarded_ = std::move(other.guarded_);
    other.guarded_.reset();
    plain_ = other.plain_;
    sodium_memzero(other.plain_.data(), kSize);
  }
  return *this;
}

Key32::~Key32() { sodium_memzero(plain_.data(), kSize); }

}  // namespace base
