// Workspace store: open an existing database and insert 1,000 workspaces
// through WorkspaceRepo, against the floor of the same work through bare
// SQLite on the same kind of file in the same run: open, the connection
// settings, one read of the migrations table and, per insert, the rank read
// and the insert, each prepared on its own. Target: the store costs at most
// 1.3x the bare run, the counter ratio of BM_StoreVersusBareSqlite, which
// runs both in alternating blocks of calls (bench/taking_turns.hpp); the two
// single benchmarks show each side alone.
//
// Each iteration starts from a fresh copy of one migrated file holding one
// project, so both sides see the same starting database. The folder is
// $ZORVA_BENCH_DIR when set, else /tmp: compare the two figures of one run,
// never across runs.
//
// Beside them, the plain floor: the same inserts through bare SQLite with
// each statement prepared once and reused (same schema, same rows, same
// journal and synchronous settings), interleaved with the store in one
// benchmark that prints both times and plain_ratio = store_ms / plain_ms. It
// has no target: it shows how far the store is from what SQLite needs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "larkel_storage/db.hpp"
#include "larkel_storage/repositories/project.hpp"
#include "larkel_storage/repositories/workspace.hpp"
#include "taking_turns.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kInserts = 1000;

struct Files {
  fs::path root;
  fs::path seed;  // migrated, one project
  fs::path work;  // the copy each iteration opens
  std::string project_id;

  Files() {
    const char* base = std::getenv("ZORVA_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/larkel-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    seed = root / "seed.db";
    work = root / "work.db";
    auto db = larkel_storage::db::open(seed);
    if (!db) std::abort();
    auto project = larkel_storage::repositories::project::ProjectRepo(*db).insert("bench", "/repos/bench", "main");
    if (!project) std::abort();
    project_id = project->id;
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void fresh_copy() const { fresh_copy(work); }
  void fresh_copy(const fs::path& to) const {
    std::error_code ec;
    fs::remove(to.string() + "-wal", ec);
    fs::remove(to.string() + "-shm", ec);
    fs::copy_file(seed, to, fs::copy_options::overwrite_existing);
  }
  // The copy the i-th call of a block opens.
  fs::path block_copy(int i) const { return root / ("block-" + std::to_string(i) + ".db"); }
};

const Files& files() {
  static const Files f;
  return f;
}

std::string slug(int i) { return "ws-" + std::to_string(i); }

bool store_open_and_insert(const Files& f, const fs::path& file) {
  auto db = larkel_storage::db::open(file);
  if (!db) return false;
  const larkel_storage::repositories::workspace::WorkspaceRepo repo(*db);
  for (int i = 0; i < kInserts; ++i) {
    const std::string s = slug(i);
    auto w = repo.insert(f.project_id, s, s, "larkel/" + s, "/worktrees/" + s, true);
    if (!w) return false;
    benchmark::DoNotOptimize(w->id);
  }
  return true;
}

void BM_StoreOpenAndInsert(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    state.PauseTiming();
    f.fresh_copy();
    state.ResumeTiming();
    if (!store_open_and_insert(f, f.work)) {
      state.SkipWithError("the store failed");
      break;
    }
  }
}

bool exec(sqlite3* conn, const char* sql) { return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Open, the settings, the migrations read, then per insert the rank read
// and the insert, each prepared on its own.
bool bare_open_and_insert(const Files& f, const fs::path& file) {
  const std::string created_at = "2026-12-14T14:00:00.123456+00:00";
  sqlite3* conn = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK;
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_stmt* stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(conn, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) == SQLITE_OK &&
       sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  ok = ok && exec(conn, "PRAGMA foreign_keys = ON") && exec(conn, "PRAGMA busy_timeout = 5000") &&
       exec(conn, "PRAGMA synchronous = NORMAL") && exec(conn, "PRAGMA wal_autocheckpoint = 1000");
  ok = ok && sqlite3_prepare_v2(conn, "SELECT version FROM __larkel_migrations", -1, &stmt, nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);

  for (int i = 0; ok && i < kInserts; ++i) {
    const std::string s = slug(i);
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    ok = sqlite3_prepare_v2(conn,
                            "SELECT COALESCE(MAX(sort_order), 0.0) FROM workspaces "
                            "WHERE project_id = ?1",
                            -1, &stmt, nullptr) == SQLITE_OK;
    sqlite3_bind_text(stmt, 1, f.project_id.c_str(), -1, SQLITE_STATIC);
    ok = ok && sqlite3_step(stmt) == SQLITE_ROW;
    const double rank = sqlite3_column_double(stmt, 0) + 1.0;
    sqlite3_finalize(stmt);

    const std::string branch = "larkel/" + s;
    const std::string path = "/worktrees/" + s;
    ok = ok && sqlite3_prepare_v2(conn,
                                  "INSERT INTO workspaces (id, project_id, name, slug, branch, "
                                  "worktree_path, status, created_at, archived_at, sort_order, "
                                  "branch_minted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, "
                                  "?9, ?10)",
                                  -1, &stmt, nullptr) == SQLITE_OK;
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, f.project_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, s.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, s.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, branch.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 7, "active", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 8, created_at.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(stmt, 9, rank);
    sqlite3_bind_int64(stmt, 10, 1);
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
  }
  return sqlite3_close_v2(conn) == SQLITE_OK && ok;
}

void BM_BareSqliteOpenAndInsert(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    state.PauseTiming();
    f.fresh_copy();
    state.ResumeTiming();
    if (!bare_open_and_insert(f, f.work)) {
      state.SkipWithError("bare SQLite run failed");
      break;
    }
  }
}

// The store and the bare run in alternating blocks, each call on a fresh
// copy made before its block; their mean times and the ratio.
void BM_StoreVersusBareSqlite(benchmark::State& state) {
  constexpr int kCalls = 3;
  const Files& f = files();
  const auto fresh_copies = [&] {
    for (int i = 0; i < kCalls; ++i) f.fresh_copy(f.block_copy(i));
  };
  taking_turns::Blocks blocks(kCalls);
  for (auto _ : state) {
    if (!blocks.run([&](int i) { return store_open_and_insert(f, f.block_copy(i)); },
                    [&](int i) { return bare_open_and_insert(f, f.block_copy(i)); }, fresh_copies)) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(blocks.last_round_seconds());
  }
  state.counters["store_ms"] = blocks.a_mean<std::milli>();
  state.counters["bare_ms"] = blocks.b_mean<std::milli>();
  state.counters["ratio"] = blocks.ratio();
}

// Open, the same settings and migrations read, then every insert through two
// statements prepared once: the rank read and the insert, reset and bound
// again for each row.
bool plain_open_and_insert(const Files& f) {
  const std::string created_at = "2026-12-14T14:00:00.123456+00:00";
  sqlite3* conn = nullptr;
  bool ok = sqlite3_open_v2(f.work.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK;
  ok = ok && exec(conn, "PRAGMA journal_mode = WAL") && exec(conn, "PRAGMA foreign_keys = ON") &&
       exec(conn, "PRAGMA busy_timeout = 5000") && exec(conn, "PRAGMA synchronous = NORMAL") &&
       exec(conn, "PRAGMA wal_autocheckpoint = 1000");
  sqlite3_stmt* migrations = nullptr;
  ok = ok && sqlite3_prepare_v2(conn, "SELECT version FROM __larkel_migrations", -1, &migrations, nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(migrations) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int64(migrations, 0));
  }
  sqlite3_finalize(migrations);

  sqlite3_stmt* rank = nullptr;
  sqlite3_stmt* insert = nullptr;
  ok = ok &&
       sqlite3_prepare_v3(conn, "SELECT COALESCE(MAX(sort_order), 0.0) FROM workspaces WHERE project_id = ?1", -1,
                          SQLITE_PREPARE_PERSISTENT, &rank, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v3(conn,
                          "INSERT INTO workspaces (id, project_id, name, slug, branch, worktree_path, "
                          "status, created_at, archived_at, sort_order, branch_minted) VALUES (?1, ?2, ?3, "
                          "?4, ?5, ?6, ?7, ?8, NULL, ?9, ?10)",
                          -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_bind_text(rank, 1, f.project_id.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
       sqlite3_bind_text(insert, 2, f.project_id.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
       sqlite3_bind_text(insert, 7, "active", -1, SQLITE_STATIC) == SQLITE_OK &&
       sqlite3_bind_text(insert, 8, created_at.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
       sqlite3_bind_int64(insert, 10, 1) == SQLITE_OK;
  for (int i = 0; ok && i < kInserts; ++i) {
    const std::string s = slug(i);
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    const std::string branch = "larkel/" + s;
    const std::string path = "/worktrees/" + s;
    ok = sqlite3_step(rank) == SQLITE_ROW;
    const double next = sqlite3_column_double(rank, 0) + 1.0;
    sqlite3_reset(rank);
    ok = ok && sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(insert, 3, s.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(insert, 4, s.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(insert, 5, branch.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_text(insert, 6, path.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
         sqlite3_bind_double(insert, 9, next) == SQLITE_OK && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(rank);
  sqlite3_finalize(insert);
  return sqlite3_close_v2(conn) == SQLITE_OK && ok;
}

// The store and the plain floor alternately, each on a fresh copy, so that
// drift in the disk's speed hits both alike; reports their mean times and
// the ratio.
void BM_StoreVersusReusedStatements(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Files& f = files();
  Clock::duration store_time{}, plain_time{};
  for (auto _ : state) {
    f.fresh_copy();
    const auto t0 = Clock::now();
    {
      auto db = larkel_storage::db::open(f.work);
      if (!db) {
        state.SkipWithError("open failed");
        break;
      }
      const larkel_storage::repositories::workspace::WorkspaceRepo repo(*db);
      for (int i = 0; i < kInserts; ++i) {
        const std::string s = slug(i);
        auto w = repo.insert(f.project_id, s, s, "larkel/" + s, "/worktrees/" + s, true);
        if (!w) {
          state.SkipWithError("insert failed");
          break;
        }
        benchmark::DoNotOptimize(w->id);
      }
    }
    const auto t1 = Clock::now();
    f.fresh_copy();
    const auto t2 = Clock::now();
    if (!plain_open_and_insert(f)) {
      state.SkipWithError("plain SQLite run failed");
      break;
    }
    const auto t3 = Clock::now();
    store_time += t1 - t0;
    plain_time += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  const double store_ms = std::chrono::duration<double, std::milli>(store_time).count() / n;
  const double plain_ms = std::chrono::duration<double, std::milli>(plain_time).count() / n;
  state.counters["store_ms"] = store_ms;
  state.counters["plain_ms"] = plain_ms;
  state.counters["plain_ratio"] = plain_ms > 0 ? store_ms / plain_ms : 0;
}

BENCHMARK(BM_StoreOpenAndInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSqliteOpenAndInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreVersusBareSqlite)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StoreVersusReusedStatements)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
