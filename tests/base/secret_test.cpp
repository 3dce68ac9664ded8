/*
 * Checks the holders of secret bytes: a growable buffer, a wipe for buffers the caller owns, and
 * 32-byte keys that are read inside a with_key callback. The key tests compare the bytes within
 * the callback or copy them out of it. Some tests look at storage after its content was dropped,
 * so they first make sure that it is still the same storage. A test that turns on the randomness
 * failure hook turns it off again before it ends.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "test_support.hpp"

namespace {

using zorva_test::bytes_of;

TEST(BaseSecretBytes, HoldsAndGrowsItsBytes) {
  auto s = base::SecretBytes::from_string("pass");
  EXPECT_EQ(s.view(), "pass");
  s.append(std::string_view("word"));
  const std::string tail(100, 'x');
  s.append(bytes_of(tail));
  EXPECT_EQ(s.view(), "password" + tail);
  // 4 + 4 + 100 bytes, with no terminator counted.
  EXPECT_EQ(s.size(), 108u);

  base::SecretBytes zeros(4);
  // The explicit length is needed because a view made from the bare literal would end at the first
  // zero byte.
  EXPECT_EQ(zeros.view(), std::string_view("\0\0\0\0", 4));
  zeros.span()[1] = 7;
  EXPECT_EQ(zeros.data()[1], 7);

  // The temporary from bytes_of is gone after this statement, so the next check holds only if the
  // bytes were copied.
  base::SecretBytes from_span(std::span<const std::uint8_t>(bytes_of("key")));
  EXPECT_EQ(from_span.view(), "key");
}

TEST(BaseSecretBytes, MoveLeavesTheSourceEmpty) {
  auto a = base::SecretBytes::from_string("token-value");
  base::SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.view(), "token-value");

  base::SecretBytes c = base::SecretBytes::from_string("old");
  // The target already holds "old", so this covers replacing a value, not just filling an empty
  // object.
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view(), "token-value");
}

TEST(BaseSecretBytes, CloneIsIndependentAndResizeWipesTheTail) {
  auto a = base::SecretBytes::from_string("abcdef");
  auto b = a.clone();
  b.span()[0] = 'X';
  EXPECT_EQ(a.view(), "abcdef");
  EXPECT_EQ(b.view(), "Xbcdef");

  // Cutting to 2 keeps "ab"; growing to 5 then has to show three zeros where "cde" stood.
  a.resize(2);
  EXPECT_EQ(a.view(), "ab");
  a.resize(5);  // regrowing must not resurrect the dropped bytes
  EXPECT_EQ(a.view(), std::string_view("ab\0\0\0", 5));

  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.view(), "");
}

TEST(BaseSecretWipe, ZeroesThenEmptiesCallerBuffers) {
  std::string s = "a secret longer than the small-string buffer";
  const std::size_t cap = s.capacity();
  base::wipe(s);
  EXPECT_TRUE(s.empty());
  // An assertion that stops the test, because the scan below covers `cap` bytes and makes sense
  // only on the same allocation.
  ASSERT_EQ(s.capacity(), cap);  // still our allocation; its bytes must be zero
  EXPECT_TRUE(std::all_of(s.data(), s.data() + cap, [](char c) { return c == 0; }));

  std::vector<std::uint8_t> v = bytes_of("another secret");
  base::wipe(v);
  EXPECT_TRUE(v.empty());
}

TEST(BaseGuardedKey32, FromBytesCopiesExactly32Bytes) {
  std::vector<std::uint8_t> raw(32);
  // The values 1 to 32 are distinct and nonzero, so a missing, swapped or zeroed byte would show.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
  const auto original = raw;

  auto key = base::GuardedKey32::from_bytes(raw);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(raw, original);  // the caller's bytes are left alone
  const auto copy =
      key->with_key([](base::GuardedKey32::KeyView k) { return std::vector<std::uint8_t>(k.begin(), k.end()); });
  EXPECT_EQ(copy, original);

  // Lengths on both sides of 32 give no key; nothing is padded or cut to fit.
  for (std::size_t n : {0, 16, 31, 33, 64}) {
    EXPECT_FALSE(base::GuardedKey32::from_bytes(std::vector<std::uint8_t>(n, 1)).has_value()) << n;
  }

  // Moving keeps the key usable from its new owner.
  base::GuardedKey32 moved = std::move(*key);
  EXPECT_TRUE(moved.with_key([&](auto k) { return std::equal(k.begin(), k.end(), original.begin()); }));
}

TEST(BaseGuardedKey32, RandomKeysDifferAndFailWithoutRandomness) {
  auto a = base::GuardedKey32::random();
  auto b = base::GuardedKey32::random();
  ASSERT_TRUE(a && b);
  const auto bytes_a = a->with_key([](auto k) { return std::vector<std::uint8_t>(k.begin(), k.end()); });
  const auto bytes_b = b->with_key([](auto k) { return std::vector<std::uint8_t>(k.begin(), k.end()); });
  EXPECT_NE(bytes_a, bytes_b);

  base::random::set_failure_for_testing(true);
  auto failed = base::GuardedKey32::random();
  // Turned off before the result is checked, so later tests get random bytes again.
  base::random::set_failure_for_testing(false);
  EXPECT_FALSE(failed.has_value());
}

TEST(BaseGuardedKey32, NestedAndConcurrentAccessKeepTheKeyReadable) {
  auto key = base::GuardedKey32::from_bytes(std::vector<std::uint8_t>(32, 0x42));
  ASSERT_TRUE(key);
  // A nested call must not revoke access while the outer one still reads.
  const int sum = key->with_key([&](auto outer) {
    key->with_key([](auto inner) { return inner[0]; });
    return outer[0] + outer[31];
  });
  EXPECT_EQ(sum, 0x84);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Threads enter and leave at different moments, and one leaving must not shut out another
        // that is still reading. i % 32 walks over the whole key.
        if (key->with_key([i](auto k) { return k[i % 32] == 0x42; })) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 2000);
}

TEST(BaseGuardedKey32DeathTest, KeyIsInaccessibleOutsideWithKey) {
  // This style starts the test program afresh for the child instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto key = base::GuardedKey32::from_bytes(std::vector<std::uint8_t>(32, 0x42));
  ASSERT_TRUE(key);
  // The pointer is taken out of the callback on purpose. volatile keeps the compiler from dropping
  // the read whose result is unused.
  const volatile std::uint8_t* escaped = key->with_key([](auto k) { return k.data(); });
  EXPECT_DEATH({ [[maybe_unused]] std::uint8_t b = escaped[0]; }, "");
}

// Both ways of holding a key take exactly 32 bytes and give them back. A
// per-call key lives in the object itself: the bytes it leaves behind when
// it is moved from or destroyed are zero.
TEST(BaseKey32, HoldsExactly32BytesAndAPerCallKeyLeavesNothingBehind) {
  std::vector<std::uint8_t> raw(32);
  // Gives the run 0xA0 to 0xBF, a pattern that is unlikely to turn up in storage by accident.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto original = raw;
  const auto holds_original = [&](const base::Key32& k) {
    return k.with_key([&](base::Key32::KeyView v) { return std::equal(v.begin(), v.end(), original.begin()); });
  };
  for (const auto hold : {base::Key32::Hold::long_lived, base::Key32::Hold::per_call}) {
    SCOPED_TRACE(hold == base::Key32::Hold::per_call ? "per call" : "long lived");
    auto key = base::Key32::from_bytes(raw, hold);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->hold(), hold);
    EXPECT_EQ(raw, original);  // the caller's bytes are left alone
    EXPECT_TRUE(holds_original(*key));
    for (std::size_t n : {0, 31, 33}) {
      EXPECT_FALSE(base::Key32::from_bytes(std::vector<std::uint8_t>(n, 1), hold).has_value()) << n;
    }
    base::Key32 moved = std::move(*key);
    EXPECT_TRUE(holds_original(moved));
    EXPECT_EQ(moved.hold(), hold);
  }

  // The storage a per-call key occupied, after a move out of it and after
  // its destruction, holds no trace of the key.
  const auto has_trace = [&](const unsigned char* storage, std::size_t size) {
    // std::search returns the end when the 32-byte run is not found, so "not the end" means that
    // the key is there.
    return std::search(storage, storage + size, original.begin(), original.end()) != storage + size;
  };
  // The array outlives the object built in it, so its bytes can still be examined after the
  // destructor has run. It needs the alignment of Key32 for placement new.
  alignas(base::Key32) unsigned char storage[sizeof(base::Key32)];
  // The optional is dereferenced unchecked because the loop above has already shown that these 32
  // bytes are accepted.
  auto* placed = new (storage) base::Key32(*base::Key32::from_bytes(raw, base::Key32::Hold::per_call));
  ASSERT_TRUE(has_trace(storage, sizeof storage));  // the probe sees a live key
  base::Key32 taken = std::move(*placed);
  EXPECT_FALSE(has_trace(storage, sizeof storage));
  // Placement new leaves destruction to the caller, and the moved-from object must be ended before
  // the storage is used again.
  placed->~Key32();

  // The second round destroys a key that was not moved from, so here the destructor has to do the
  // clearing.
  placed = new (storage) base::Key32(std::move(taken));
  ASSERT_TRUE(has_trace(storage, sizeof storage));
  placed->~Key32();
  EXPECT_FALSE(has_trace(storage, sizeof storage));
}

}  // namespace
