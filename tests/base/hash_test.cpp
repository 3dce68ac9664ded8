#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "test_support.hpp"

namespace {

using zorva_test::bytes_of;

constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(BaseHashSha256, KnownVectors) {
  EXPECT_EQ(base::sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(base::sha256_hex("abc"), kAbcDigest);
  EXPECT_EQ(base::sha256_hex(bytes_of("abc")), kAbcDigest);
  EXPECT_EQ(base::hex_encode(base::sha256("abc")), kAbcDigest);
  EXPECT_EQ(base::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(BaseHashSha256, IncrementalMatchesOneShotAndResetsAfterFinish) {
  base::Sha256 h;
  EXPECT_EQ(h.update("a").update(bytes_of("b")).update("c").finish_hex(), kAbcDigest);
  // finish() leaves a fresh state behind.
  EXPECT_EQ(h.finish_hex(), kEmptyDigest);
  EXPECT_EQ(h.update("abc").finish(), base::sha256("abc"));
}

// A long input handed over in pieces of awkward sizes (inside a block,
// across blocks, larger than many blocks) gives the published digest of one
// million "a", through the incremental and the one-shot forms alike.
TEST(BaseHashSha256, MillionAInPiecesMatchesPublishedDigest) {
  constexpr std::string_view kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  const std::string input(1000000, 'a');
  EXPECT_EQ(base::sha256_hex(input), kMillionA);
  base::Sha256 h;
  std::size_t at = 0;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{0},
                                  std::size_t{4096}, std::size_t{100003}}) {
    h.update(std::string_view(input).substr(at, piece));
    at += piece;
  }
  h.update(std::string_view(input).substr(at));
  EXPECT_EQ(h.finish_hex(), kMillionA);
}

// Copies carry on from the state they were taken at, apart from the
// original; a moved-from hasher is a fresh one.
TEST(BaseHashSha256, CopiesAndMovesKeepTheirOwnState) {
  base::Sha256 a;
  a.update("a");
  base::Sha256 copy(a);
  a.update("bc");
  copy.update("bc");
  EXPECT_EQ(copy.finish_hex(), kAbcDigest);
  EXPECT_EQ(a.finish_hex(), kAbcDigest);

  base::Sha256 assigned;
  assigned.update("unrelated bytes");
  a.update("ab");
  assigned = a;
  a.update("x");
  EXPECT_EQ(assigned.update("c").finish_hex(), kAbcDigest);
  const auto& same = assigned;
  assigned.update("abc");
  assigned = same;  // assigning an object to itself keeps its state
  EXPECT_EQ(assigned.finish_hex(), kAbcDigest);

  base::Sha256 source;
  source.update("ab");
  base::Sha256 moved(std::move(source));
  EXPECT_EQ(moved.update("c").finish_hex(), kAbcDigest);
  // The moved-from hasher starts afresh.
  EXPECT_EQ(source.update("abc").finish_hex(), kAbcDigest);
  base::Sha256 target;
  target.update("zz");
  source.update("ab");
  target = std::move(source);
  EXPECT_EQ(target.update("c").finish_hex(), kAbcDigest);
  EXPECT_EQ(source.finish_hex(), kEmptyDigest);
}

TEST(BaseHashSha256, FramingSeparatesParts) {
  const auto ab_c = base::Sha256().update_framed("ab").update_framed("c").finish();
  const auto a_bc = base::Sha256().update_framed("a").update_framed("bc").finish();
  EXPECT_NE(ab_c, a_bc);
  EXPECT_NE(ab_c, base::sha256("abc"));

  // The frame is the part's length as 8 big-endian bytes, then the part.
  std::string framed;
  framed.append("\0\0\0\0\0\0\0\x02", 8).append("ab");
  framed.append("\0\0\0\0\0\0\0\x01", 8).append("c");
  EXPECT_EQ(ab_c, base::sha256(framed));

  const std::string long_part(0x0102, 'x');
  std::string long_framed("\0\0\0\0\0\0\x01\x02", 8);
  long_framed += long_part;
  EXPECT_EQ(base::Sha256().update_framed(bytes_of(long_part)).finish(), base::sha256(long_framed));
  EXPECT_EQ(base::Sha256().update_framed("").finish(), base::sha256(std::string_view("\0\0\0\0\0\0\0\0", 8)));
}

TEST(BaseHashHmac, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string_view mac;
  };
  const Case cases[] = {
      // Test case 1.
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // Test case 2.
      {bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Test case 6: a key longer than the block size is hashed first.
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key and an empty message.
      {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::hex_encode(base::hmac_sha256(c.key, bytes_of(c.data))), c.mac);
  }
}

TEST(BaseHashRef, FormatAndValidation) {
  const std::string ref = base::sha256_ref(base::sha256("abc"));
  EXPECT_EQ(ref, "sha256:" + std::string(kAbcDigest));
  EXPECT_TRUE(base::is_sha256_ref(ref));

  const std::string upper = "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  for (const std::string& bad :
       {std::string(kAbcDigest), "SHA256:" + std::string(kAbcDigest), "sha256:" + std::string(kAbcDigest.substr(1)),
        "sha256:" + std::string(kAbcDigest) + "0", upper, "sha256:" + std::string(63, '0') + "g",
        std::string("sha256:"), " sha256:" + std::string(kAbcDigest), std::string()}) {
    EXPECT_FALSE(base::is_sha256_ref(bad)) << bad;
  }
}

TEST(BaseHashConstantTimeEqual, ComparesContentAndSize) {
  const auto a = bytes_of("secret-1");
  EXPECT_TRUE(base::constant_time_equal(a, bytes_of("secret-1")));
  EXPECT_FALSE(base::constant_time_equal(a, bytes_of("secret-2")));
  EXPECT_FALSE(base::constant_time_equal(a, bytes_of("secret-")));
  EXPECT_FALSE(base::constant_time_equal(a, {}));
  EXPECT_TRUE(base::constant_time_equal({}, {}));
}

}  // namespace
