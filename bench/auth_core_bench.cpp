// validate_presented_id_token of a token signed with a 2,048-bit RSA key
// against bare OpenSSL on the same token, in the same run: decode n, e and
// the signature from base64url, build the key with EVP_PKEY_fromdata and
// verify with EVP_DigestVerify (SHA-256, PKCS#1 v1.5). Target: validation
// costs at most 1.3x the bare verification (its JSON reading and claim checks
// are small beside the RSA operation), on BM_ValidateVersusBareInBlocks,
// which times both in alternating blocks of calls (bench/taking_turns.hpp).

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "taking_turns.hpp"

#include "auth/core.hpp"
#include "base/encoding.hpp"

namespace {

constexpr std::int64_t kNow = 1700000100;
constexpr std::string_view kIssuer = "https://id.example/api/tamsel-auth";

std::string param_base64url(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) std::abort();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  return base::base64url_encode(bytes);
}

struct Fixture {
  auth::core::IdTokenVerificationKey key;
  std::string token;

  Fixture() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!pkey) std::abort();
    key = {param_base64url(pkey.get(), OSSL_PKEY_PARAM_RSA_E), "bench-key",
           param_base64url(pkey.get(), OSSL_PKEY_PARAM_RSA_N)};
    const std::string header = R"({"alg":"RS256","kid":"bench-key","typ":"JWT"})";
    const std::string payload = R"({"iss":"https://id.example/api/tamsel-auth","aud":"tamsel-zorva-native",)"
                                R"("sub":"user-1","sid":"session-1","auth_time":1700000000,"iat":1700000000,)"
                                R"("exp":1700000900,"nonce":"nonce-1","email":"ann@example.com"})";
    const std::string signed_part = base::base64url_encode(header) + "." + base::base64url_encode(payload);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    const auto* msg = reinterpret_cast<const unsigned char*>(signed_part.data());
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, msg, signed_part.size()) != 1) {
      std::abort();
    }
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(md.get(), sig.data(), &len, msg, signed_part.size()) != 1) std::abort();
    sig.resize(len);
    token = signed_part + "." + base::base64url_encode(sig);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor: the same token's signature checked with nothing else.
bool bare_verify(const Fixture& f) {
  const std::string_view token = f.token;
  const auto last_dot = token.rfind('.');
  auto n = base::base64url_decode(f.key.modulus);
  auto e = base::base64url_decode(f.key.exponent);
  auto sig = base::base64url_decode(token.substr(last_dot + 1));
  if (!n || !e || !sig) return false;
  BIGNUM* bn_n = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  if (ok) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(md, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(token.data()),
                          last_dot) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return ok;
}

bool validate(const Fixture& f) {
  auto claims = auth::core::validate_presented_id_token(f.token, f.key, kIssuer, "nonce-1", kNow);
  benchmark::DoNotOptimize(claims);
  return claims.has_value();
}

void BM_BareOpenSslVerify(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!bare_verify(f)) state.SkipWithError("bare verification failed");
  }
}

void BM_ValidatePresentedIdToken(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!validate(f)) state.SkipWithError("validation failed");
  }
}

// Both alternately in one loop, so that drift in the machine's speed hits
// both alike; reports their mean times and ratio.
void BM_ValidateVersusBareInterleaved(benchmark::State& state) {
  auto& f = fixture();
  using Clock = std::chrono::steady_clock;
  Clock::duration validate_time{}, bare_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool validated = validate(f);
    const auto t1 = Clock::now();
    const bool verified = bare_verify(f);
    const auto t2 = Clock::now();
    if (!validated || !verified) state.SkipWithError("verification failed");
    validate_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double validate_us = std::chrono::duration<double, std::micro>(validate_time).count() / n;
  const double bare_us = std::chrono::duration<double, std::micro>(bare_time).count() / n;
  state.counters["validate_us"] = validate_us;
  state.counters["bare_us"] = bare_us;
  state.counters["ratio"] = validate_us / bare_us;
}

// Both in alternating blocks of calls, so that each follows itself rather
// than pays for what the other left behind; their mean times and the ratio.
void BM_ValidateVersusBareInBlocks(benchmark::State& state) {
  auto& f = fixture();
  taking_turns::Blocks blocks(50);
  for (auto _ : state) {
    if (!blocks.run([&] { return validate(f); }, [&] { return bare_verify(f); })) {
      state.SkipWithError("verification failed");
      break;
    }
    state.SetIterationTime(blocks.last_round_seconds());
  }
  state.counters["validate_us"] = blocks.a_mean<std::micro>();
  state.counters["bare_us"] = blocks.b_mean<std::micro>();
  state.counters["ratio"] = blocks.ratio();
}

BENCHMARK(BM_BareOpenSslVerify)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ValidatePresentedIdToken)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ValidateVersusBareInterleaved)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ValidateVersusBareInBlocks)->Unit(benchmark::kMicrosecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
