/*
 * Checks set-up identifiers and turns a repository handle into the root path of its checkout.
 * Direct callers wait for the broker state mutex on their own thread and receive the failure; the
 * lookup runs the same function as a blocking-pool job and reduces a failure to nullopt.
 */
#include "broker/core/repository_access.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>

#include "base/encoding.hpp"
#include "broker/core/runner.hpp"
#include "broker/core/service.hpp"
#include "broker/git/repository.hpp"

namespace broker::commands::service {

bool valid_repository_setup_identifier(std::string_view text) {
  if (text.empty() || text.size() > repository::kMaxSetupIdentifierBytes || !base::valid_utf8(text)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The size check above keeps this cast within range.
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    // Moves `at` past one whole code point. For the bytes 61 C2 A0 62, `at` goes from 0 to 1 to 3,
    // where U+00A0 counts as white space and the text is refused.
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || u_isUWhiteSpace(c)) return false;
  }
  return true;
}

base::Expected<std::filesystem::path, BrokerCommandFailure> repository_root_for_runtime(BrokerStateMutex& mutex,
                                                                                        const std::string& handle) {
  // Held until the function returns, so the context check and the resolution run under one lock.
  auto guard = lock(mutex);
  if (!guard) return base::unexpected(std::move(guard).error());
  BrokerRuntimeState& state = **guard;
  if (!state.repository_setup_context) {
    return base::unexpected(BrokerCommandFailure(
        repository::RepositorySetupError(repository::RepositorySetupError::SetupContextUnestablished)));
  }
  const repository::RepositorySetupContext context = *state.repository_setup_context;
  auto root = repository::resolve_repository_selection(*state.custodian, context, context, handle);
  if (!root) return base::unexpected(BrokerCommandFailure(root.error()));
  return std::move(*root);
}

}  // namespace broker::commands::service

namespace broker::commands {

namespace {

boost::asio::awaitable<std::optional<std::filesystem::path>> looked_up_root(platform::shell::Shell& app,
                                                                            std::string handle) {
  auto work = [handle = std::move(handle)](BrokerStateMutex& state) {
    return service::repository_root_for_runtime(state, handle);
  };
  auto root = co_await run_blocking_broker_command(app, std::move(work));
  // Also taken when the job threw or was dropped, which the runner reports as a failure.
  if (!root) co_return std::nullopt;
  co_return std::move(root).value();
}

}  // namespace

RootLookup repository_root_lookup(platform::shell::Shell& app) {
  // The handle moves into the coroutine's own parameter, so it outlives this call; `app` is held
  // by reference only.
  return [&app](std::string handle) { return looked_up_root(app, std::move(handle)); };
}

}  // namespace broker::commands
