/*
 * Finds the daemon endpoint for a repository and keeps the in-memory table of pending resolutions
 * and session watches. A pending resolution goes in through insert_pending and comes out once
 * through take_pending; a watch stays under its session until put_watch replaces it or drop_watch
 * removes it. Each map is used under its own mutex, and verdict_of also locks the observer, which
 * the watch task updates.
 */
#include "kavri_lanes/lanes.hpp"

#include <array>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/runtime/runtime.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "broker/core/local_execution_lane.hpp"
#include "broker/core/repository_access.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "kavri_daemon/daemon.hpp"

namespace kavri_lanes {

boost::asio::awaitable<base::Expected<reader::Endpoint, std::string>> endpoint_for(platform::shell::Shell& app,
                                                                                   std::string repository_handle_id) {
  using R = base::Expected<reader::Endpoint, std::string>;
  auto work = [handle = std::move(repository_handle_id)](broker::commands::BrokerStateMutex& state) {
    return broker::commands::service::repository_root_for_runtime(state, handle);
  };
  auto root = co_await broker::commands::run_blocking_broker_command(app, std::move(work));
  if (!root) co_return R(base::unexpected(std::string(kRepositoryUnavailable)));
  auto daemons = app.managed().get<kavri_daemon::KavriDaemons>();
  if (!daemons) co_return R(base::unexpected(std::string(kDaemonNotRunning)));
  auto endpoint = daemons->endpoint(kavri_daemon::project_key(*root));
  if (!endpoint) co_return R(base::unexpected(std::string(kDaemonNotRunning)));
  co_return R(reader::Endpoint{std::move(endpoint->url), std::move(endpoint->password)});
}

namespace {

// Clamps instead of overflowing, which is undefined for signed integers. A stamp in the future
// gives a negative age: now 10 and then 15 make -5, below any positive lifetime.
std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) {
    return now < then ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

}  // namespace

KavriLanes::KavriLanes(Clock clock) : clock_(std::move(clock)) {}

// insert_pending calls this with pending_mutex held, so a replacement clock must not call the
// pending methods: the mutex is not recursive.
std::int64_t KavriLanes::now() const { return clock_ ? clock_() : base::now_epoch_millis(); }

// Age is judged only here; take_pending and has_pending ignore it, so an entry past its lifetime
// can stay available until the next insertion.
void KavriLanes::insert_pending(broker::kavri_lane::PendingResolution pending) {
  auto guard = locked(pending_mutex);
  const std::int64_t t = now();
  std::erase_if(pending_, [t](const auto& entry) {
    return saturating_age(t, entry.second.created_at_ms) > broker::kavri_lane::kPendingLifetimeMs;
  });
  // With 16 entries left, one goes and the new one makes 16 again. This runs even when the
  // identifier is already present, so a replacement can evict another entry.
  while (pending_.size() >= kMaxPending) {
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.created_at_ms < oldest->second.created_at_ms) oldest = it;
    }
    pending_.erase(oldest);
  }
  std::string id = pending.resolution_id;
  pending_.insert_or_assign(std::move(id), std::move(pending));
}

std::optional<broker::kavri_lane::PendingResolution> KavriLanes::take_pending(const std::string& resolution_id) {
  auto guard = locked(pending_mutex);
  auto it = pending_.find(resolution_id);
  if (it == pending_.end()) return std::nullopt;
  auto out = std::move(it->second);
  pending_.erase(it);
  return out;
}

std::size_t KavriLanes::pending_count() {
  auto guard = locked(pending_mutex);
  return pending_.size();
}

bool KavriLanes::has_pending(const std::string& resolution_id) {
  auto guard = locked(pending_mutex);
  return pending_.contains(resolution_id);
}

void KavriLanes::put_watch(const std::string& session_id, reader::Watch watch) {
  // Declared before the guard so it is destroyed after it: the earlier watch is torn down with
  // watch_mutex already released.
  std::optional<reader::Watch> earlier;
  auto guard = locked(watch_mutex);
  if (auto it = watches_.find(session_id); it != watches_.end()) {
    earlier = std::move(it->second);
    it->second = std::move(watch);
  } else {
    watches_.emplace(session_id, std::move(watch));
  }
}

void KavriLanes::drop_watch(const std::string& session_id) {
  auto guard = locked(watch_mutex);
  watches_.erase(session_id);
}

zorva_lane_receipts::observe::LaneVerdict KavriLanes::verdict_of(const std::string& session_id) {
  auto guard = locked(watch_mutex);
  if (auto it = watches_.find(session_id); it != watches_.end() && it->second.observer) {
    // Lock order is watch_mutex, then the observer's; the watch task takes only the latter. Taking
    // them in reverse elsewhere could deadlock.
    std::lock_guard observer_lock(it->second.observer->mutex);
    return it->second.observer->observer.verdict();
  }
  return zorva_lane_receipts::observe::LaneObserver(session_id, zorva_lane_receipts::observe::State::Unwatched)
      .verdict();
}

bool KavriLanes::has_watch(const std::string& session_id) {
  auto guard = locked(watch_mutex);
  return watches_.contains(session_id);
}

broker::commands::BrokerCommandFailure refuse(std::string_view reason) {
  return broker::commands::BrokerCommandFailure::of(reason);
}

// Keep the result in a named variable; a discarded one unlocks at the end of the statement.
std::unique_lock<std::mutex> locked(std::mutex& mutex) { return std::unique_lock<std::mutex>(mutex); }

base::Expected<std::string, broker::commands::BrokerCommandFailure> mint_id(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  // Zeros are not accepted as a fallback, since they would give every identifier of a prefix the
  // same text.
  if (!base::random::fill(bytes)) return base::unexpected(refuse(kRandomnessUnavailable));
  std::string out(prefix);
  out += base::hex_encode(bytes);
  return out;
}

void retry_outbox(platform::shell::Shell& app) {
  auto auth = app.managed().get<auth::runtime::NativeAuthRuntime>();
  if (!auth) return;
  auto pass = [&app, auth]() -> boost::asio::awaitable<void> {
    auto outcome = co_await broker::commands::retry_local_execution_outbox(app, *auth);
    (void)outcome;
  };
  // The callable itself is passed, not the result of calling it: the captures live in the closure,
  // which co_spawn keeps until the coroutine ends, while the local is gone after return.
  boost::asio::co_spawn(app.runtime().executor(), std::move(pass), boost::asio::detached);
}

}  // namespace kavri_lanes
