// verify_entry of a registered 64 MiB program against a bare streamed
// SHA-256 of the same file (OpenSSL's EVP interface, the same 1 MiB reads),
// in the same run. Target: verification costs at most 1.1x the bare hash (its path
// resolution, metadata checks and open are small beside the hash).
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp; the file is in the page
// cache after the first pass, so both figures measure hashing, not the disk.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "broker/executables/registry.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kReadBytes = 1u << 20;

struct Fixture {
  fs::path root;
  fs::path program;
  broker::registry::ExecutableRegistry registry;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    program = root / "agent";
    std::vector<char> chunk(kReadBytes);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    std::ofstream out(program, std::ios::binary);
    for (std::size_t written = 0; written < kFileBytes; written += chunk.size()) {
      chunk[0] = static_cast<char>(written >> 20);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    fs::permissions(program, fs::perms::owner_all);
    auto registered =
        registry.register_executable({"agent", "byo_approved", std::nullopt, program.string(), std::nullopt});
    if (!registered) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using Digest = unsigned char[32];

// The floor: open, 1 MiB reads through OpenSSL's SHA-256 (fetched once, one
// context reused), close.
bool bare_hash(const fs::path& path, Digest& digest) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD_CTX* const ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> buffer(kReadBytes, 0);
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  return ok && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
}

void BM_BareStreamedSha256(benchmark::State& state) {
  auto& f = fixture();
  Digest digest;
  for (auto _ : state) {
    if (!bare_hash(f.program, digest)) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digest);
  }
}

void BM_VerifyEntry(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto verified = f.registry.verify_entry("agent");
    if (!verified) state.SkipWithError(verified.error().reason().c_str());
    benchmark::DoNotOptimize(verified);
  }
}

// Both alternately in one loop, so that drift in the machine's speed hits
// both alike; reports their mean times and ratio.
void BM_VerifyVersusBareInterleaved(benchmark::State& state) {
  auto& f = fixture();
  using Clock = std::chrono::steady_clock;
  Clock::duration verify_time{}, bare_time{};
  Digest digest;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto verified = f.registry.verify_entry("agent");
    const auto t1 = Clock::now();
    if (!verified) state.SkipWithError(verified.error().reason().c_str());
    if (!bare_hash(f.program, digest)) state.SkipWithError("hash failed");
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(digest);
    verify_time += t1 - t0;
    bare_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double verify_ms = std::chrono::duration<double, std::milli>(verify_time).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(bare_time).count() / n;
  state.counters["verify_ms"] = verify_ms;
  state.counters["bare_ms"] = bare_ms;
  state.counters["ratio"] = verify_ms / bare_ms;
}

BENCHMARK(BM_BareStreamedSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VerifyEntry)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VerifyVersusBareInterleaved)->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
