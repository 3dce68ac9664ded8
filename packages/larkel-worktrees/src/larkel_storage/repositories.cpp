/*
 * Shared helpers for storing records: telling uniqueness conflicts from other query errors,
 * producing timestamps from a replaceable clock, and making random ids. The clock is process-wide
 * state behind one mutex; now() reads it and passes the time to format_time.
 */
#include "larkel_storage/repositories.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <sqlite3.h>

namespace larkel_storage::repositories {

error::StorageError classify_unique(std::string_view table, std::string_view constraint, error::StorageError err) {
  if (const auto* q = err.as<error::Query>()) {
    // These are extended result codes; a plain SQLITE_CONSTRAINT, like a foreign-key failure,
    // passes through unchanged.
    if (q->source.code == SQLITE_CONSTRAINT_UNIQUE || q->source.code == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return error::Conflict{std::string(table), std::string(constraint)};
    }
  }
  return err;
}

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Clock>& installed_clock() {
  static std::shared_ptr<const Clock> clock;
  return clock;
}

}  // namespace

Clock set_clock(Clock clock) {
  // An empty clock is stored as null, which makes now() use the system clock. Passing the returned
  // value back in restores the earlier state.
  auto next = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  std::lock_guard lock(clock_mutex());
  auto previous = std::exchange(installed_clock(), std::move(next));
  return previous ? *previous : Clock{};
}

std::string now() {
  // The pointer is copied under the lock and called after it is released, so the clock can itself
  // call set_clock without deadlock and stays alive if replaced meanwhile.
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard lock(clock_mutex());
    clock = installed_clock();
  }
  return format_time(clock ? (*clock)() : std::chrono::system_clock::now());
}

std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(time.time_since_epoch());
  // Rounds down, not toward zero, so times before 1970 work: -1 ns falls on 1969-12-31 at
  // 23:59:59.999999999.
  const auto day = floor<days>(ns_total);
  const year_month_day ymd{sys_days{day}};
  auto rest = ns_total - day;  // within [0, 1 day)
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  const long long ns = rest.count();

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // Uses the shortest of 0, 3, 6 or 9 digits that is exact: 500 ms gives .500 and 1,500,000 ns
  // gives .001500. As '+' sorts before '.' and the digits, text order still follows time for
  // four-digit years.
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", ns / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", ns);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string new_uuid() {
  std::uint8_t b[16];
  std::size_t filled = 0;
  while (filled < sizeof b) {
    // The call may be interrupted or return fewer bytes than asked, so the loop continues from
    // what is filled.
    const ssize_t got = ::getrandom(b + filled, sizeof b - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace larkel_storage::repositories
