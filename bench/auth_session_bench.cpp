// resolve_session(false) on a fresh stored session (no network: the stored
// ID token is checked offline) against its bare steps in the same run: the
// exclusive flock of "operation.lock", one opening of the vault, the two
// reads from it (session and device rotations) and one
// validate_presented_id_token. The root secret is file-backed, so the
// keyring plays no part. Target: resolution costs at most 1.25x the bare
// steps, both timed in alternating blocks of calls (bench/taking_turns.hpp).
//
// Beside them, the plain floor: the same stored bytes (the session and the
// device rotations as the vault holds them), each sealed with
// XChaCha20-Poly1305 in one file beside a file holding their key, read the
// plainest way: both files read, both values opened, parsed as plain JSON,
// the session's times checked and its ID token validated. No lock and no
// vault: reading a file that writers replace whole needs neither. It has no
// target: plain_ratio = resolve_us / plain_us shows how far resolution is
// from what the read needs.
//
// The bare steps once opened the vault for each of the two reads, as
// resolution did before it read both from one opening; that figure is kept
// as bare_two_openings_us, beside the floor in force.
//
// Where each side runs: resolution is a coroutine, and its callers (the
// command tasks) are coroutines on the runtime that await it where they run.
// So every side runs its whole block of calls on a runtime worker, inside one
// block_on per block: the hand-over from this benchmark's own thread to a
// worker and back (two thread wake-ups, each longer than the read itself on a
// machine whose idle processors sleep) is paid once per block by each side,
// not once per call by resolution alone. What a call through its own
// block_on costs is kept as resolve_one_block_on_us, without a goal.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/fixtures/file_root_secret_store.hpp"
#include "auth/runtime/runtime.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "storage/vault_state.hpp"
#include "taking_turns.hpp"

namespace {

namespace rt = auth::runtime;

constexpr std::int64_t kNow = 1700000100;
constexpr std::string_view kIssuer = "https://id.example/api/tamsel-auth";
const std::string kInstallation = "0123456789abcdef0123456789abcdef";

std::string param_base64url(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) std::abort();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  return base::base64url_encode(bytes);
}

struct Fixture {
  std::filesystem::path dir;
  base::Runtime runtime{base::Runtime::Options{2, {}}};
  std::shared_ptr<rt::NativeAuthRuntime> auth;
  // The same vault, opened by the bare steps directly.
  std::optional<storage::vault_state::NativeStateManager> vaults;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorva-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    rt::RuntimeOptions options;
    options.clock = []() -> auth::core::Result<std::int64_t> { return kNow; };
    auto built = rt::build_native_auth_runtime(
        std::string(kIssuer), std::string("https://cp.example"), dir / "state", kInstallation,
        std::make_unique<zorva_test::FileRootSecretStore>(dir / "secrets"), runtime, std::move(options));
    if (!built) std::abort();
    auth = *built;
    vaults.emplace(dir / "state", std::make_unique<zorva_test::FileRootSecretStore>(dir / "secrets"));

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!pkey) std::abort();
    rt::StoredNativeSession session;
    session.verification_key = {param_base64url(pkey.get(), OSSL_PKEY_PARAM_RSA_E), "bench-key",
                                param_base64url(pkey.get(), OSSL_PKEY_PARAM_RSA_N)};
    const std::string header = R"({"alg":"RS256","kid":"bench-key","typ":"JWT"})";
    const std::string payload = R"({"iss":"https://id.example/api/tamsel-auth","aud":"tamsel-zorva-native",)"
                                R"("sub":"user-1","sid":"session-1","auth_time":1700000000,"iat":1700000000,)"
                                R"("exp":1700000900,"email":"ann@example.com"})";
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
    session.id_token = signed_part + "." + base::base64url_encode(sig);
    session.access_token = "access-token";
    session.access_token_expires_at = 1700000900;
    session.auth_time = 1700000000;
    session.id_token_expires_at = 1700000900;
    session.offline_lease_expires_at = 1700000000 + rt::kOfflineLeaseSeconds;
    session.refresh_token = "refresh-token";
    session.session_id = "session-1";
    session.subject = "user-1";
    if (!auth->save_session(session)) std::abort();

    // The plain floor's files: the same two values, sealed under a key of
    // their own.
    auto rotations = auth->load_device_rotations();
    if (!rotations) std::abort();
    std::vector<std::uint8_t> key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    randombytes_buf(key.data(), key.size());
    std::string sealed;
    for (const std::string& value : {rt::write_stored_session(session), rotations->to_json()}) {
      std::string box(
          crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + value.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES,
          '\0');
      auto* nonce = reinterpret_cast<unsigned char*>(box.data());
      randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
      crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, nullptr,
                                                 reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                                                 nullptr, 0, nullptr, nonce, key.data());
      const auto length = static_cast<std::uint32_t>(box.size());
      sealed.append(reinterpret_cast<const char*>(&length), sizeof length);
      sealed += box;
    }
    write_file(plain_key_path(), std::string(key.begin(), key.end()));
    write_file(plain_sealed_path(), sealed);
  }
  std::filesystem::path plain_key_path() const { return dir / "plain.key"; }
  std::filesystem::path plain_sealed_path() const { return dir / "plain.sealed"; }

  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0) {
      std::abort();
    }
  }
  ~Fixture() {
    auth.reset();
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool resolve(Fixture& f) {
  auto projection = f.runtime.block_on(f.auth->resolve_session(false));
  benchmark::DoNotOptimize(projection);
  return projection && projection->ready();
}

bool bare_steps(Fixture& f) {
  auto lock = rt::process_lock::AuthProcessGuard::acquire(f.auth->operation_lock_path());
  if (!lock) return false;
  auto vault = f.vaults->open(kInstallation, rt::kVaultPurpose, base::Key32::Hold::per_call);
  if (!vault) return false;
  auto session_bytes = vault->store_get(rt::kSessionKey);
  auto rotation_bytes = vault->store_get(rt::kDeviceRotationsKey);
  if (!session_bytes || !*session_bytes || !rotation_bytes) return false;
  const auto& raw_session = **session_bytes;
  auto session =
      rt::read_stored_session(std::string_view(reinterpret_cast<const char*>(raw_session.data()), raw_session.size()));
  // No rotations stored reads as none.
  auto rotations = *rotation_bytes
                       ? rt::StoredDeviceRotations::from_json(std::string_view(
                             reinterpret_cast<const char*>((*rotation_bytes)->data()), (*rotation_bytes)->size()))
                       : rt::StoredDeviceRotations{};
  if (!session || !rotations) return false;
  auto claims = auth::core::validate_presented_id_token(session->id_token, session->verification_key, kIssuer,
                                                        std::nullopt, kNow);
  benchmark::DoNotOptimize(claims);
  return claims.has_value();
}

// The bare steps as they were while resolution opened the vault per read.
bool bare_steps_two_openings(Fixture& f) {
  auto lock = rt::process_lock::AuthProcessGuard::acquire(f.auth->operation_lock_path());
  if (!lock) return false;
  auto session = f.auth->load_session();
  auto rotations = f.auth->load_device_rotations();
  if (!session || !*session || !rotations) return false;
  auto claims = auth::core::validate_presented_id_token((*session)->id_token, (*session)->verification_key, kIssuer,
                                                        std::nullopt, kNow);
  benchmark::DoNotOptimize(claims);
  return claims.has_value();
}

// The whole of a small file, or nothing.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return bytes;
}

// The next sealed value of `sealed` from `offset` opened with `key`.
std::optional<std::string> open_next(const std::string& sealed, std::size_t& offset, const std::string& key) {
  std::uint32_t length = 0;
  if (sealed.size() - offset < sizeof length) return std::nullopt;
  std::memcpy(&length, sealed.data() + offset, sizeof length);
  offset += sizeof length;
  if (sealed.size() - offset < length ||
      length < crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return std::nullopt;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + offset);
  std::string value(length - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES - crypto_aead_xchacha20poly1305_ietf_ABYTES,
                    '\0');
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(value.data()), nullptr, nullptr,
                                                 nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                 length - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, nullptr, 0,
                                                 nonce, reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  offset += length;
  return value;
}

bool plain_read(Fixture& f) {
  const auto key = read_file(f.plain_key_path());
  const auto sealed = read_file(f.plain_sealed_path());
  if (!key || key->size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || !sealed) return false;
  std::size_t offset = 0;
  const auto session_text = open_next(*sealed, offset, *key);
  const auto rotations_text = open_next(*sealed, offset, *key);
  if (!session_text || !rotations_text) return false;
  const auto session = nlohmann::json::parse(*session_text, nullptr, false);
  const auto rotations = nlohmann::json::parse(*rotations_text, nullptr, false);
  if (session.is_discarded() || rotations.is_discarded() || !rotations.contains("companies")) return false;
  if (session.at("idTokenExpiresAt").get<std::int64_t>() <= kNow ||
      session.at("offlineLeaseExpiresAt").get<std::int64_t>() <= kNow) {
    return false;
  }
  const auto& k = session.at("verificationKey");
  const auth::core::IdTokenVerificationKey verification{
      k.at("exponent").get<std::string>(), k.at("keyId").get<std::string>(), k.at("modulus").get<std::string>()};
  auto claims = auth::core::validate_presented_id_token(session.at("idToken").get<std::string>(), verification, kIssuer,
                                                        std::nullopt, kNow);
  benchmark::DoNotOptimize(claims);
  return claims.has_value();
}

void BM_ResolveSessionFresh(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!resolve(f)) state.SkipWithError("resolution failed");
  }
}

void BM_BareSteps(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!bare_steps(f)) state.SkipWithError("bare steps failed");
  }
}

void BM_PlainRead(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!plain_read(f)) state.SkipWithError("plain read failed");
  }
}

// Resolution against each floor in alternating blocks of calls, so that
// each side follows itself and drift in the machine's speed hits both
// alike; reports their mean times and resolution's ratios to the bare steps
// and to the plain floor.
constexpr int kCallsPerBlock = 20;

// kCallsPerBlock resolutions, one after the other, inside a coroutine on a
// runtime worker; false as soon as one failed.
boost::asio::awaitable<bool> resolve_block(Fixture& f) {
  for (int i = 0; i < kCallsPerBlock; ++i) {
    auto projection = co_await f.auth->resolve_session(false);
    benchmark::DoNotOptimize(projection);
    if (!projection || !projection->ready()) co_return false;
  }
  co_return true;
}

// kCallsPerBlock calls of a synchronous side, on a runtime worker as well.
template <class Side>
boost::asio::awaitable<bool> side_block(Side side) {
  for (int i = 0; i < kCallsPerBlock; ++i) {
    if (!side()) co_return false;
  }
  co_return true;
}

void BM_ResolveVersusBareInterleaved(benchmark::State& state) {
  auto& f = fixture();
  // One call of a Blocks side is a whole block on the runtime.
  const auto resolves = [&] { return f.runtime.block_on(resolve_block(f)); };
  const auto on_runtime = [&](bool (*side)(Fixture&)) {
    return [&f, side] { return f.runtime.block_on(side_block([&f, side] { return side(f); })); };
  };
  taking_turns::Blocks bare(1), plain(1), two_openings(1), one_block_on(kCallsPerBlock);
  for (auto _ : state) {
    if (!bare.run(resolves, on_runtime(&bare_steps)) || !plain.run(resolves, on_runtime(&plain_read)) ||
        !two_openings.run(resolves, on_runtime(&bare_steps_two_openings)) ||
        !one_block_on.run([&] { return resolve(f); }, [&] { return bare_steps(f); })) {
      state.SkipWithError("a step failed");
      break;
    }
  }
  const auto per_call = [](double block_us) { return block_us / kCallsPerBlock; };
  state.counters["resolve_us"] = per_call(bare.a_mean<std::micro>());
  state.counters["bare_us"] = per_call(bare.b_mean<std::micro>());
  state.counters["ratio"] = bare.ratio();
  state.counters["plain_us"] = per_call(plain.b_mean<std::micro>());
  state.counters["plain_ratio"] = plain.ratio();
  state.counters["bare_two_openings_us"] = per_call(two_openings.b_mean<std::micro>());
  // Resolution called from this thread, one block_on per call, against the
  // bare steps called here directly: the figure the goal was once decided on.
  state.counters["resolve_one_block_on_us"] = one_block_on.a_mean<std::micro>();
  state.counters["one_block_on_ratio"] = one_block_on.ratio();
}

BENCHMARK(BM_ResolveSessionFresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSteps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveVersusBareInterleaved)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
