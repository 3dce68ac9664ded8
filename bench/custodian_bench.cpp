// Custodian put of a 1 KiB record into a namespace that already holds 1,000
// records, against a plain atomic write of a file of the same size as the
// vault snapshot (the floor every durable write pays), in the same run and
// the same folder. Target: put costs at most 1.5x the plain write.
// Also: get of one record (read the median of the repetitions).
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp: fsync costs depend on
// the file system, so compare the two figures of one run, never across runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/custodian.hpp"
#include "platform/fs.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
using broker::custodian::EncryptedStateCustodian;
using broker::custodian::EncryptedStoreRecord;

constexpr int kRecords = 1000;
constexpr std::size_t kPayloadBytes = 1024;
constexpr const char* kOwner = "bench-owner";

std::string payload(int i) {
  std::string p = "{\"i\":" + std::to_string(i) + ",\"pad\":\"";
  p.append(kPayloadBytes - p.size() - 2, 'x');
  p += "\"}";
  return p;
}

// One vault with 1,000 records of 1 KiB, written through the vault directly
// (one snapshot save instead of 1,000), exactly as put() would have stored
// them.
struct Fixture {
  fs::path root;
  fs::path state;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::unique_ptr<EncryptedStateCustodian> custodian;
  std::uintmax_t snapshot_bytes = 0;
  std::uint64_t revision = 0;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    state = root / "state";

    storage::vault_state::NativeStateManager manager(
        state, std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring));
    auto session = manager.open(kOwner, broker::custodian::kNamespacePurpose);
    if (!session) std::abort();
    broker::custodian::NamespaceManifest manifest;
    for (int i = 0; i < kRecords; ++i) {
      const std::string key = "record-" + std::to_string(i);
      const std::string json = EncryptedStoreRecord::for_payload("workspace", key, payload(i), 1).to_json();
      if (!session->store_insert("record:workspace:" + key, {json.begin(), json.end()})) std::abort();
      manifest.keys.push_back(key);
    }
    const std::string m = manifest.to_json();
    if (!session->store_insert("manifest:workspace", {m.begin(), m.end()})) std::abort();
    if (!session->save_snapshot()) std::abort();

    custodian = std::make_unique<EncryptedStateCustodian>(
        kOwner, state, std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring));
    // The target key exists, so every put is an update of a full namespace.
    if (!custodian->put(EncryptedStoreRecord::for_payload("workspace", "target", payload(-1), ++revision))) {
      std::abort();
    }
    snapshot_bytes = fs::file_size(session->snapshot_path());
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

void BM_CustodianPut1KiBInto1000(benchmark::State& state) {
  auto& f = fixture();
  const std::string body = payload(7);
  for (auto _ : state) {
    auto put = f.custodian->put(
        EncryptedStoreRecord::for_payload("workspace", "target", body, ++f.revision));
    if (!put) state.SkipWithError(put.error().reason().c_str());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(f.snapshot_bytes);
}

// temp file, write, fsync, rename, fsync of the folder: the same durable
// replacement the vault's save performs, of the same number of bytes.
void BM_PlainAtomicWriteSameSize(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::uint8_t> bytes(f.snapshot_bytes, 0x5a);
  const fs::path target = f.root / "plain.bin";
  for (auto _ : state) {
    if (!platform::fs::write_file_atomically(target, bytes, 0600)) state.SkipWithError("write failed");
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// The same without the folder fsync (temp, fsync, rename only).
void BM_PlainWriteFsyncRenameSameSize(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::uint8_t> bytes(f.snapshot_bytes, 0x5a);
  const fs::path temp = f.root / "plain2.tmp";
  const fs::path target = f.root / "plain2.bin";
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("write failed");
    }
  }
}

// Both alternately in one loop, so that drift in the disk's speed (other
// work on the machine) hits both alike; reports their mean times and ratio.
void BM_PutVersusPlainInterleaved(benchmark::State& state) {
  auto& f = fixture();
  const std::string body = payload(9);
  const std::vector<std::uint8_t> bytes(f.snapshot_bytes, 0x5a);
  const fs::path target = f.root / "plain3.bin";
  using Clock = std::chrono::steady_clock;
  Clock::duration put_time{}, plain_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!f.custodian->put(EncryptedStoreRecord::for_payload("workspace", "target", body, ++f.revision))) {
      state.SkipWithError("put failed");
    }
    const auto t1 = Clock::now();
    if (!platform::fs::write_file_atomically(target, bytes, 0600)) state.SkipWithError("write failed");
    const auto t2 = Clock::now();
    put_time += t1 - t0;
    plain_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double put_ms = std::chrono::duration<double, std::milli>(put_time).count() / n;
  const double plain_ms = std::chrono::duration<double, std::milli>(plain_time).count() / n;
  state.counters["put_ms"] = put_ms;
  state.counters["plain_ms"] = plain_ms;
  state.counters["ratio"] = put_ms / plain_ms;
}

void BM_CustodianGetOneRecord(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto got = f.custodian->get("workspace", "record-500");
    if (!got) state.SkipWithError(got.error().reason().c_str());
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(BM_PlainAtomicWriteSameSize)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Repetitions(3);
BENCHMARK(BM_PlainWriteFsyncRenameSameSize)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Repetitions(3);
BENCHMARK(BM_CustodianPut1KiBInto1000)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Repetitions(3);
BENCHMARK(BM_PutVersusPlainInterleaved)->Unit(benchmark::kMillisecond)->MinTime(5.0)->Repetitions(3);
BENCHMARK(BM_CustodianGetOneRecord)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
