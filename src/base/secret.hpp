#pragma once
// Buffers for secrets (tokens, passwords, vault keys, relay secrets): their
// bytes are wiped whenever the buffer lets go of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/crypto_init.hpp"

namespace base {

// Owns secret bytes on the heap. The bytes are zeroed on destruction, on
// clear(), when a resize or append moves or drops them, and when the object is
// moved from (the moved-from object is left empty). Copies are explicit.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  static SecretBytes from_string(std::string_view text);

  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  // Shrinking wipes the dropped tail; growing adds zero bytes.
  void resize(std::size_t n);
  // Wipes and releases the bytes.
  void clear() noexcept;

 private:
  void reserve_exact(std::size_t capacity);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Zero a caller's buffer, then empty it.
void wipe(std::string& s) noexcept;
void wipe(std::vector<std::uint8_t>& v) noexcept;

// A 32-byte key in libsodium guarded memory: locked in RAM, surrounded by
// guard pages and inaccessible except during with_key(). Freed (and wiped)
// with sodium_free.
class GuardedKey32 {
 public:
  static constexpr std::size_t kSize = 32;
  using KeyView = std::span<const std::uint8_t, kSize>;

  // Copies exactly 32 bytes; none for any other size or when guarded memory
  // cannot be had. The caller's bytes are left as they are.
  static std::optional<GuardedKey32> from_bytes(std::span<const std::uint8_t> bytes);
  // 32 bytes of operating-system randomness; none when randomness or guarded
  // memory is unavailable.
  static std::optional<GuardedKey32> random();

  GuardedKey32(GuardedKey32&&) noexcept = default;
  GuardedKey32& operator=(GuardedKey32&&) noexcept = default;
  GuardedKey32(const GuardedKey32&) = delete;
  GuardedKey32& operator=(const GuardedKey32&) = delete;
  ~GuardedKey32() = default;

  // Calls f with a read-only view of the key and returns what f returns. The
  // memory is readable only for the duration of the call (nested and
  // concurrent calls are fine).
  template <class F>
  std::invoke_result_t<F, KeyView> with_key(F&& f) const {
    Access access(*state_);
    return std::forward<F>(f)(KeyView(static_cast<const std::uint8_t*>(state_->memory), kSize));
  }

 private:
  struct State {
    void* memory = nullptr;  // sodium_malloc'ed, kSize bytes
    std::mutex mutex;        // guards readers and the protection changes
    int readers = 0;         // with_key calls in progress
  };
  struct StateDeleter {
    void operator()(State* s) const noexcept;
  };
  // Makes the key readable while at least one Access exists.
  class Access {
   public:
    explicit Access(State& s);
    ~Access();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

   private:
    State& s_;
  };

  static std::optional<GuardedKey32> allocate();
  explicit GuardedKey32(std::unique_ptr<State, StateDeleter> state) noexcept;

  std::unique_ptr<State, StateDeleter> state_;
};

// A 32-byte key kept as long as its holder needs it. A key held long (a
// vault kept open, a background copy) lives in guarded memory
// (GuardedKey32). A key that lives only for the call that uses it lives in
// the object itself, in ordinary memory that is wiped when the key is
// destroyed or moved from: mapping, locking and protecting guarded pages for
// every call would cost more than the call.
class Key32 {
 public:
  static constexpr std::size_t kSize = GuardedKey32::kSize;
  using KeyView = GuardedKey32::KeyView;
  enum class Hold : std::uint8_t { long_lived, per_call };

  // Copies exactly 32 bytes; none for any other size or when guarded memory
  // cannot be had. The caller's bytes are left as they are.
  static std::optional<Key32> from_bytes(std::span<const std::uint8_t> bytes, Hold hold);

  Key32(Key32&& other) noexcept;
  Key32& operator=(Key32&& other) noexcept;
  Key32(const Key32&) = delete;
  Key32& operator=(const Key32&) = delete;
  ~Key32();

  Hold hold() const noexcept { return guarded_ ? Hold::long_lived : Hold::per_call; }

  // Calls f with a read-only view of the key and returns what f returns.
  template <class F>
  std::invoke_result_t<F, KeyView> with_key(F&& f) const {
    if (guarded_) return guarded_->with_key(std::forward<F>(f));
    return std::forward<F>(f)(KeyView(plain_.data(), kSize));
  }

 private:
  Key32() noexcept = default;

  std::optional<GuardedKey32> guarded_;
  std::array<std::uint8_t, kSize> plain_{};  // the per-call key; zero when guarded
};

}  // namespace base
