// The worktree step of a lane settle on a working folder with large
// untracked files, against the plain git runs and file reads the same
// answer needs, interleaved in one run. Target: at most 1.5x the plain floor.
//
// The settle of an execution lane seals the worktree diff of the lane's
// folder into its receipt's evidence: the binary patch of the tracked
// changes and the content digest of every untracked file
// (kavri_lanes::reader::worktree_diff, run off the broker lock). The rest of
// the settle (two daemon questions, one locked store) does not grow with the
// folder; this step does, with every byte of untracked content.
//
// The floor: "git diff --binary ... HEAD" and "git ls-files --others
// --exclude-standard -z" run bare with posix_spawn in the folder, the patch
// hashed, then every listed file opened and read in 1 MiB blocks into one
// reused buffer and hashed with OpenSSL's SHA-256 as it is read: no private
// git folder, no hardened runner, no whole-file copies.
//
// The folder is a real repository (in $ZORVA_BENCH_DIR when set, else
// /tmp): 400 committed files of 100 lines, 200 of them changed in two lines;
// untracked beside them three files of 64 MiB (a lane that left build
// output or a data dump behind) and 2,000 small files of 1-4 KiB in 20
// folders. 192 MiB keeps the untracked content below the 256 MiB the diff
// hashes at most.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kavri_lanes/reader.hpp"
#include "plain_floor.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLargeFiles = 3;
constexpr std::size_t kLargeBytes = std::size_t{64} << 20;
constexpr int kSmallFiles = 2000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void write_lines(const fs::path& file, int seed, int changed_line) {
  std::ofstream out(file, std::ios::trunc);
  for (int line = 0; line < 100; ++line) {
    out << "line " << line << " of file " << seed
        << (line == changed_line || line == changed_line + 50 ? " changed" : "")
        << " with some ordinary text to make it a realistic source line\n";
  }
}

// `bytes` of pseudo-random content (xorshift), so that no layer can take a
// short cut over repeated blocks.
void write_noise(const fs::path& file, std::size_t bytes, std::uint64_t seed) {
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - written, block.size() * 8)));
  }
}

struct Fixture {
  fs::path root;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-settle-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    const auto file = [&](int n) {
      return root / ("dir" + std::to_string(n % 20)) / ("f" + std::to_string(n) + ".txt");
    };
    for (int n = 0; n < 400; ++n) {
      fs::create_directories(file(n).parent_path());
      write_lines(file(n), n, -1);
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"git", "init", "-q"},
          {"git", "add", "-A"},
          {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "x"}}) {
      if (plain_floor::run({args, root}) != 0) std::abort();
    }
    for (int n = 0; n < 400; n += 2) write_lines(file(n), n, n % 50);
    fs::create_directories(root / "out");
    for (int n = 0; n < kLargeFiles; ++n)
      write_noise(root / "out" / ("dump" + std::to_string(n) + ".bin"), kLargeBytes, n + 1);
    for (int n = 0; n < kSmallFiles; ++n) {
      const fs::path dir = root / "new" / ("u" + std::to_string(n % 20));
      fs::create_directories(dir);
      std::ofstream(dir / ("n" + std::to_string(n) + ".txt"))
          << std::string(1024 + static_cast<std::size_t>(n % 4) * 1024 - 16, static_cast<char>('a' + n % 26))
          << std::to_string(1000000000 + n) << "\n";
    }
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

class Sha256 {
 public:
  Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || ctx_ == nullptr) std::abort();
  }
  ~Sha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  void start() {
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) std::abort();
  }
  void add(const void* data, std::size_t n) {
    if (EVP_DigestUpdate(ctx_, data, n) != 1) std::abort();
  }
  std::string finish_hex() {
    unsigned char out[32];
    if (EVP_DigestFinal_ex(ctx_, out, nullptr) != 1) std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : out) {
      hex.push_back(kHex[c >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    return hex;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The plain floor: both git runs bare, the patch and every untracked file
// hashed. False when a run or a read failed.
bool plain_diff(const fs::path& root, Sha256& sha, std::vector<char>& buffer, std::vector<std::string>& digests) {
  std::string patch, names;
  if (plain_floor::run({{"git", "diff", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"}, root},
                       &patch) != 0 ||
      plain_floor::run({{"git", "ls-files", "--others", "--exclude-standard", "-z"}, root}, &names) != 0) {
    return false;
  }
  digests.clear();
  sha.start();
  sha.add(patch.data(), patch.size());
  digests.push_back(sha.finish_hex());
  std::string_view rest = names;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string name(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const int fd = ::open((root / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    sha.start();
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) sha.add(buffer.data(), static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return false;
    digests.push_back(sha.finish_hex());
  }
  return true;
}

void BM_SettleDiffLargeUntracked(benchmark::State& state) {
  const fs::path& root = fixture().root;
  Sha256 sha;
  std::vector<char> buffer(std::size_t{1} << 20);
  std::vector<std::string> digests;
  double diff_total = 0;
  double plain_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto digest = kavri_lanes::reader::worktree_diff(root);
    const auto t1 = Clock::now();
    if (!digest) {
      state.SkipWithError("worktree diff failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
    const auto t2 = Clock::now();
    if (!plain_diff(root, sha, buffer, digests)) {
      state.SkipWithError("the plain floor failed");
      break;
    }
    const auto t3 = Clock::now();
    diff_total += ms(t1 - t0);
    plain_total += ms(t3 - t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["diff_ms"] = diff_total / n;
  state.counters["plain_ms"] = plain_total / n;
  state.counters["ratio"] = plain_total > 0 ? diff_total / plain_total : 0;
  state.counters["untracked_files"] = static_cast<double>(digests.size() - 1);
}
BENCHMARK(BM_SettleDiffLargeUntracked)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
