// Persisting a conversation state that only gained turns against the bare
// custodian put of the same record.
//
// A conversation of 1,000 settled turns (alternating questions and replies
// of about 350 bytes) gains one reply per revision. Each iteration persists
// the next revision through the conversation store (request checks, the
// document's layout scan and digests, reading only the appended turn, the
// record's compact JSON, base64 and hash, the check against the stored
// record, the put, the index commit) into one custodian, then puts the
// identical record into a second custodian of its own, so both writes see
// the same disk. The stored record is the one the previous persist wrote, so
// the check uses what the custodian knows of it instead of reading and
// decoding it again. Target: persist_ms / put_ms at most 2.
//
// Beside it, the plain floor of the same durable result: the bytes that
// changed (the appended turn and its separating comma) appended to a file
// in the same folder and flushed (plain_ms, plain_ratio = persist_ms /
// plain_ms). It has no target: it shows how far the persist is from what
// the disk needs, where the put shows only how far it is from our own put.
//
// The folder is $ZORVA_BENCH_DIR when set, else /tmp: fsync costs depend on
// the file system, so compare the figures of one run, never across runs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "broker/conversations/conversation_store.hpp"
#include "broker/state/custodian.hpp"
#include "plain_floor.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = broker::conversation_store;
using broker::custodian::EncryptedStateCustodian;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string turn(int i) {
  const bool reply = i % 2 == 1;
  std::string body = (reply ? "Reply " : "Question ") + std::to_string(i) + ": ";
  while (body.size() < 350) body += "the plan keeps its steps small and checks each one. ";
  return nlohmann::ordered_json{{"turnId", "turn_" + std::to_string(i)},
                                {"role", reply ? "assistant" : "user"},
                                {"body", body},
                                {"contentHash", base::sha256_hex(body)},
                                {"settledAt", 1767225600000 + i}}
      .dump();
}

struct Folder {
  fs::path root;
  Folder() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/zorva-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_PersistAppendedRevisionVersusPut(benchmark::State& state) {
  Folder folder;
  auto keyring = std::make_shared<storage::memory_root_secret::MemoryKeyring>();
  auto store = [&] { return std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>(keyring); };
  EncryptedStateCustodian persisted("bench-owner-a", folder.root / "a", store());
  EncryptedStateCustodian plain("bench-owner-b", folder.root / "b", store());

  const plain_floor::DurableLog plain_log(folder.root / "plain.log");

  std::string turns;
  std::string appended;  // what the last revision added to the document
  int count = 0;
  auto append = [&] {
    appended.clear();
    if (!turns.empty()) appended.push_back(',');
    appended += turn(count++);
    turns += appended;
  };
  std::uint64_t revision = 0;
  auto next_request = [&] {
    append();
    ++revision;
    const std::string doc = R"({"contractVersion":"zorva-product-conversation.v1","conversationRef":"conv_1",)"
                            R"("repositoryHandleId":"repo_1","revision":)" +
                            std::to_string(revision) + R"(,"draft":{"title":"Plan"},"settledTurns":[)" + turns + "]}";
    return cs::ProductConversationPersistRequest{"zorva-product-conversation.v1",
                                                 "conv_1",
                                                 "repo_1",
                                                 revision,
                                                 revision,
                                                 base::base64_encode(doc),
                                                 cs::fingerprint(doc),
                                                 "sha256:" + std::string(64, 'd'),
                                                 "sha256:" + std::string(64, 'e'),
                                                 "2026-01-01T00:00:00Z"};
  };
  while (count < 999) append();
  if (!cs::persist(persisted, "acct", "dev", next_request())) std::abort();  // 1,000 turns, indexed

  Clock::duration persist_time{}, put_time{}, plain_time{};
  for (auto _ : state) {
    const auto request = next_request();
    const auto record =
        cs::record_for_payload(cs::state_key("acct", "dev", "conv_1"), request.revision, request.updated_at, request);
    const auto t0 = Clock::now();
    if (!cs::persist(persisted, "acct", "dev", request)) state.SkipWithError("persist failed");
    const auto t1 = Clock::now();
    if (!plain.put(*record)) state.SkipWithError("put failed");
    const auto t2 = Clock::now();
    if (!plain_log.append(appended)) state.SkipWithError("plain append failed");
    persist_time += t1 - t0;
    put_time += t2 - t1;
    plain_time += Clock::now() - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["persist_ms"] = ms(persist_time) / n;
  state.counters["put_ms"] = ms(put_time) / n;
  state.counters["ratio"] = ms(persist_time) / ms(put_time);
  state.counters["plain_ms"] = ms(plain_time) / n;
  state.counters["plain_ratio"] = ms(persist_time) / ms(plain_time);
  state.counters["changed_bytes"] = static_cast<double>(appended.size());
  state.counters["document_KiB"] = static_cast<double>(turns.size()) / 1024;
}

BENCHMARK(BM_PersistAppendedRevisionVersusPut)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
