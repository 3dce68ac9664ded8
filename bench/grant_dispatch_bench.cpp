// Dispatch authorisation on a broker a long run has filled: 1,000 grant
// records, most of them revoked or expired and sharing the scope of the one
// live grant that matches, which was issued last. Measured against the least
// any check must do: a plain std::unordered_map lookup of that grant by its
// identifier, the same field comparisons and one RFC 3339 parse of its
// expiry. Both run in this program; the second benchmark reports the counter
// authorize_over_lookup (target: at most 2), and so does the third, which
// alternates the two and decides the goal.
//
// Revocation of one grant with three descendants among 1,000 records and
// among 100,000 (BM_RevokeFamily): counters revoke_1k_ns, revoke_100k_ns and
// revoke_100k_over_1k (target: at most 2).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/time.hpp"
#include "broker/grants/grants.hpp"
#include "taking_turns.hpp"

namespace {

namespace grants = broker::grants;

constexpr std::int64_t kNow = 1704067200000 + 30 * 60 * 1000;  // 2024-01-01T00:30:00Z
double g_lookup_ns = 0;

grants::IssueGrantInput input(int i, bool live, bool same_scope) {
  grants::IssueGrantInput in;
  in.accountRef = "acct-0001";
  in.deviceRef = "device-0001";
  in.planWorkspaceRef = "plan-workspace-0001";
  in.action = "process_spawn";
  in.resourceScope = {"process_group", same_scope ? "entry-live" : "entry-" + std::to_string(i)};
  in.persistence = "session";
  in.issuedAt = "2024-01-01T00:00:00.000Z";
  in.expiresAt = live ? "2024-01-01T01:00:00.000Z" : "2024-01-01T00:10:00.000Z";
  return in;
}

grants::DispatchContext context() { return {"acct-0001", "device-0001", "plan-workspace-0001", std::nullopt}; }

grants::DispatchRequest request() {
  grants::DispatchRequest r;
  r.kind = "process_group";
  r.value = "entry-live";
  r.planWorkspaceRef = "plan-workspace-0001";
  r.action = grants::GrantAction{grants::GrantAction::process_spawn};
  return r;
}

bool matches(const grants::GrantRecord& r, const grants::DispatchContext& c, const grants::DispatchRequest& q,
             std::int64_t now) {
  if (r.revokedAt) return false;
  auto expires = broker::rfc3339::parse_rfc3339_to_epoch_millis(r.expiresAt);
  if (!expires || *expires <= now) return false;
  return r.accountRef == c.accountRef && r.deviceRef == c.deviceRef && r.planWorkspaceRef == c.planWorkspaceRef &&
         (!q.planWorkspaceRef || *q.planWorkspaceRef == c.planWorkspaceRef) && r.action == q.action.text() &&
         r.resourceScope.kind == q.kind && r.resourceScope.value == q.value && r.pathSubscope == q.pathSubscope &&
         r.networkDestination == q.networkDestination && (!r.boundSessionId || r.boundSessionId == q.sessionId) &&
         (!r.requestFingerprintHash || r.requestFingerprintHash == q.requestFingerprintHash);
}

// The broker a long run has filled: half of its grants share the live
// grant's scope, a quarter of all are revoked, the rest of the old ones
// expire before the check (the clock is at kNow once filled). Answers the
// live grant's identifier.
std::string fill_broker(grants::GrantBroker& broker, std::int64_t& now) {
  now = kNow - 20 * 60 * 1000;
  for (int i = 0; i < 999; ++i) {
    auto record = broker.issue(input(i, false, i % 2 == 0));
    if (i % 4 == 0) (void)broker.revoke(record->grantId, "context_rebind");
  }
  std::string live_id = broker.issue(input(999, true, true))->grantId;
  now = kNow;
  return live_id;
}

// The plain table: the same records by identifier. Answers the live grant's.
std::string fill_table(std::unordered_map<std::string, grants::GrantRecord>& table) {
  grants::GrantBroker broker([] { return kNow - 20 * 60 * 1000; }, "zorva-local-broker");
  std::string live_id;
  for (int i = 0; i < 1000; ++i) {
    auto record = broker.issue(input(i, i == 999, i % 2 == 0 || i == 999));
    live_id = record->grantId;
    table.emplace(record->grantId, *record);
  }
  return live_id;
}

void BM_PlainLookup(benchmark::State& state) {
  std::unordered_map<std::string, grants::GrantRecord> table;
  const std::string live_id = fill_table(table);
  const auto ctx = context();
  const auto req = request();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto it = table.find(live_id);
    bool ok = it != table.end() && matches(it->second, ctx, req, kNow);
    std::string answer = ok ? it->first : std::string();
    benchmark::DoNotOptimize(answer);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  g_lookup_ns = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainLookup);

void BM_AuthorizeDispatch(benchmark::State& state) {
  std::int64_t now = 0;
  grants::GrantBroker broker([&now] { return now; }, "zorva-local-broker");
  const std::string live_id = fill_broker(broker, now);
  const auto ctx = context();
  const auto req = request();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answer = broker.authorize_dispatch(ctx, req);
    benchmark::DoNotOptimize(answer);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
  if (broker.authorize_dispatch(ctx, req).value_or("") != live_id) state.SkipWithError("no match");
  if (g_lookup_ns > 0) state.counters["authorize_over_lookup"] = ns / g_lookup_ns;
}
BENCHMARK(BM_AuthorizeDispatch);

// The two in one loop, in batches that take turns at going first, so that
// both run on the same processor at nearly the same time: on a virtual
// machine one processor can run this code at a third of another's speed,
// and the two benchmarks above may each land on a different one. The goal
// is checked on this ratio of mean times.
void BM_AuthorizeVersusLookupInterleaved(benchmark::State& state) {
  constexpr int kBatch = 1000;
  std::unordered_map<std::string, grants::GrantRecord> table;
  const std::string table_live_id = fill_table(table);
  std::int64_t now = 0;
  grants::GrantBroker broker([&now] { return now; }, "zorva-local-broker");
  const std::string live_id = fill_broker(broker, now);
  const auto ctx = context();
  const auto req = request();
  if (broker.authorize_dispatch(ctx, req).value_or("") != live_id) {
    state.SkipWithError("no match");
    return;
  }
  const auto lookups = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto it = table.find(table_live_id);
      bool ok = it != table.end() && matches(it->second, ctx, req, kNow);
      std::string answer = ok ? it->first : std::string();
      benchmark::DoNotOptimize(answer);
    }
  };
  const auto authorizations = [&] {
    for (int i = 0; i < kBatch; ++i) {
      auto answer = broker.authorize_dispatch(ctx, req);
      benchmark::DoNotOptimize(answer);
    }
  };
  taking_turns::Pair turns;
  for (auto _ : state) turns.run(authorizations, lookups);
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const double authorize_ns = turns.a_mean<std::nano>(calls);
  const double lookup_ns = turns.b_mean<std::nano>(calls);
  state.counters["authorize_ns"] = authorize_ns;
  state.counters["lookup_ns"] = lookup_ns;
  if (lookup_ns > 0) state.counters["authorize_over_lookup"] = authorize_ns / lookup_ns;
}
BENCHMARK(BM_AuthorizeVersusLookupInterleaved)->MinTime(1.0);

// Each iteration revokes a family (a root and its three children) not yet
// revoked, so every table needs as many families as there are iterations:
// the 1,000-record case spreads them over many brokers of 1,000 records each.
// A table is what a long run leaves: one record in five outside the families,
// a third of those revoked and a third expired, and fifty scopes shared by
// everything, so that a revocation's index buckets are crowded.
constexpr std::int64_t kRevokeIterations = 20'000;

struct RevokeTables {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(kNow - 20 * 60 * 1000);
  std::vector<std::unique_ptr<grants::GrantBroker>> brokers;
  std::vector<std::pair<grants::GrantBroker*, std::string>> roots;  // in revocation order
};

RevokeTables revoke_tables(int records) {
  RevokeTables t;
  const int families = records / 5;
  const int broker_count = static_cast<int>((kRevokeIterations + families - 1) / families);
  std::mt19937 rng(7);
  for (int b = 0; b < broker_count; ++b) {
    auto broker = std::make_unique<grants::GrantBroker>([now = t.now] { return *now; }, "zorva-local-broker");
    std::vector<std::pair<grants::GrantBroker*, std::string>> roots;
    for (int j = 0; j < families; ++j) {
      const std::string scope = "repo-" + std::to_string(j % 50);
      const std::int64_t expires = kNow + 60 * 60 * 1000 + j;
      grants::IssueGrantInput other = input(j, false, false);
      other.action = "repository_read";
      other.resourceScope = {"repository", scope};
      if (j % 3 != 0) other.expiresAt = broker::rfc3339::format_rfc3339_from_epoch_millis(expires);
      auto filler = broker->issue(other);
      if (j % 3 == 1) broker->revoke(filler->grantId, "context_rebind");

      grants::IssueGrantInput root = other;
      root.expiresAt = broker::rfc3339::format_rfc3339_from_epoch_millis(expires);
      const std::string root_id = broker->issue(root)->grantId;
      for (int c = 1; c <= 3; ++c) {
        grants::IssueGrantInput child = root;
        child.parentGrantId = root_id;
        child.resourceScope.value = scope + "/c" + std::to_string(c);
        broker->issue(child);
      }
      roots.emplace_back(broker.get(), root_id);
    }
    std::shuffle(roots.begin(), roots.end(), rng);
    t.roots.insert(t.roots.end(), roots.begin(), roots.end());
    t.brokers.push_back(std::move(broker));
  }
  *t.now = kNow;
  return t;
}

// The two sizes take turns, one revocation each per iteration, so that both
// are measured under the same load on a shared machine.
void BM_RevokeFamily(benchmark::State& state) {
  RevokeTables small = revoke_tables(1000);
  RevokeTables large = revoke_tables(100000);
  if (small.brokers.front()->grant_count() != 1000 || large.brokers.front()->grant_count() != 100000) {
    state.SkipWithError("table size");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration small_time{};
  Clock::duration large_time{};
  std::size_t next = 0;
  std::uint64_t revoked = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = small.roots[next].first->revoke(small.roots[next].second, "context_rebind");
    const auto t1 = Clock::now();
    auto b = large.roots[next].first->revoke(large.roots[next].second, "context_rebind");
    const auto t2 = Clock::now();
    small_time += t1 - t0;
    large_time += t2 - t1;
    revoked += a.count + b.count;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    ++next;
  }
  if (revoked != 8 * static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("each revocation must revoke its family of four");
  }
  const auto per = [&](Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["revoke_1k_ns"] = per(small_time);
  state.counters["revoke_100k_ns"] = per(large_time);
  state.counters["revoke_100k_over_1k"] = per(large_time) / per(small_time);
}
BENCHMARK(BM_RevokeFamily)->Iterations(kRevokeIterations);

}  // namespace

BENCHMARK_MAIN();
