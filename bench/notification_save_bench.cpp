// Save of a full notification document (256 records, 4,096 seen entries)
// against the custodian put of the same record, in the same run and the same
// vault: what save adds (validation, 256 derived identifiers, the load of the
// stored document, the change rules, writing the JSON) on top of the durable
// write. Target: save costs at most 2x the put.
//
// Beside it, the plain floor of the same durable result: each save changes
// only the document's revision, so the floor appends the new revision's
// digits to a file in the same folder and flushes them (plain_ms,
// plain_ratio = save_ms / plain_ms). It has no target: it shows how far the
// save is from what the disk needs, where the put shows only how far it is
// from our own put.
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp: fsync costs depend on
// the file system, so compare the figures of one run, never across runs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/hash.hpp"
#include "broker/state/custodian.hpp"
#include "notifications/custody.hpp"
#include "plain_floor.hpp"
#include "storage/memory_root_secret.hpp"
#include "storage/vault_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace custody = notifications::custody;
using broker::custodian::EncryptedStateCustodian;
using broker::custodian::EncryptedStoreRecord;

constexpr const char* kAccount = "account-7f3a";
constexpr const char* kDevice = "device-19c2";
constexpr const char* kUpdatedAt = "2026-12-14T10:00:00.000Z";

custody::Metadata full_document() {
  custody::Metadata m;
  m.contractVersion = std::string(custody::kContractVersion);
  m.revision = 1;
  for (auto& flag : m.preferences.categories.flags) flag = true;
  for (int i = 0; i < 256; ++i) {
    custody::Record r;
    const std::string n = std::to_string(i);
    r.scope = {"repo-handle-" + n, "session-" + n, "incarnation-" + n};
    if (i % 3 == 0) {
      r.category = custody::Category::reply_stopped;
      r.source = custody::Source{custody::TurnSource{"turn-" + n, "message-" + n}};
    } else if (i % 3 == 1) {
      r.category = custody::Category::permission_needed;
      r.source = custody::Source{custody::RequestSource{"request-" + n}};
    } else {
      r.category = custody::Category::review_ready;
      r.source = custody::Source{custody::ReceiptSource{"receipt-" + n, "revision-" + n}};
    }
    r.delivery = custody::Delivery::submitted;
    r.id = custody::derived_record_id(kAccount, kDevice, r);
    m.records.push_back(std::move(r));
  }
  for (int i = 0; i < 4096; ++i) m.seen.push_back("sha256:" + base::sha256_hex(std::to_string(i)));
  return m;
}

struct Fixture {
  fs::path root;
  std::shared_ptr<storage::memory_root_secret::MemoryKeyring> keyring =
      std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  std::unique_ptr<EncryptedStateCustodian> custodian;
  custody::Metadata document = full_document();
  std::string key = custody::metadata_key(kAccount, kDevice).value();
  std::string bytes;
  std::unique_ptr<plain_floor::DurableLog> plain_log;

  Fixture() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    plain_log = std::make_unique<plain_floor::DurableLog>(root / "plain.log");
    custodian = std::make_unique<EncryptedStateCustodian>(
        "bench-owner", root / "state", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring));
    bytes = custody::to_json(document);
    // The stored predecessor: the same full document.
    if (!custodian->put(EncryptedStoreRecord::for_payload("account", key, bytes, document.revision))) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  bool save_next() {
    custody::SaveRequest request{document, document.revision};
    request.metadata.revision = document.revision + 1;
    auto saved = custody::save(*custodian, kAccount, kDevice, request, kUpdatedAt);
    if (!saved || !*saved) return false;
    document.revision += 1;
    return true;
  }
  bool put_next() {
    document.revision += 1;
    // The record save writes, byte for byte (the revision inside included).
    const std::string next = custody::to_json(document);
    return static_cast<bool>(
        custodian->put(EncryptedStoreRecord::for_payload("account", key, next, document.revision)));
  }
  // What changed from the stored document to the one just written: its
  // revision.
  bool plain_next() const { return plain_log->append(std::to_string(document.revision)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Both alternately in one loop, so that drift in the disk's speed hits both
// alike; reports their mean times and the ratio. Save and put write the same
// record of the same vault, whose periodic compaction work falls on every
// n-th write: their order swaps every iteration, so that this work falls on
// both alike instead of always on the one that comes first or second.
void BM_NotificationSaveVersusPut(benchmark::State& state) {
  auto& f = fixture();
  using Clock = std::chrono::steady_clock;
  Clock::duration save_time{}, put_time{}, plain_time{};
  bool save_first = true;
  std::uint64_t save_compactions = 0, put_compactions = 0;
  for (auto _ : state) {
    const auto timed = [](auto&& step, Clock::duration& total, std::uint64_t& compactions) {
      const auto before = storage::vault_state::compaction_tally_for_testing().renamed;
      const auto t0 = Clock::now();
      const bool ok = step();
      total += Clock::now() - t0;
      compactions += storage::vault_state::compaction_tally_for_testing().renamed - before;
      return ok;
    };
    const auto save = [&] { return timed([&] { return f.save_next(); }, save_time, save_compactions); };
    const auto put = [&] { return timed([&] { return f.put_next(); }, put_time, put_compactions); };
    if (save_first) {
      if (!save()) state.SkipWithError("save failed");
      if (!put()) state.SkipWithError("put failed");
    } else {
      if (!put()) state.SkipWithError("put failed");
      if (!save()) state.SkipWithError("save failed");
    }
    save_first = !save_first;
    const auto t0 = Clock::now();
    if (!f.plain_next()) state.SkipWithError("plain append failed");
    plain_time += Clock::now() - t0;
  }
  const double n = static_cast<double>(state.iterations());
  const double save_ms = std::chrono::duration<double, std::milli>(save_time).count() / n;
  const double put_ms = std::chrono::duration<double, std::milli>(put_time).count() / n;
  state.counters["save_ms"] = save_ms;
  state.counters["put_ms"] = put_ms;
  state.counters["ratio"] = save_ms / put_ms;
  const double plain_ms = std::chrono::duration<double, std::milli>(plain_time).count() / n;
  state.counters["plain_ms"] = plain_ms;
  state.counters["plain_ratio"] = save_ms / plain_ms;
  // How many compactions each side completed (renamed over the vault), per
  // iteration.
  state.counters["save_compactions"] = static_cast<double>(save_compactions) / n;
  state.counters["put_compactions"] = static_cast<double>(put_compactions) / n;
  state.counters["changed_bytes"] = static_cast<double>(std::to_string(f.document.revision).size());
  state.counters["document_bytes"] = static_cast<double>(f.bytes.size());
}

BENCHMARK(BM_NotificationSaveVersusPut)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
