// The companies of the signed-in account: listing them, the default company,
// and the active company kept in the stored session.

#include "auth/runtime/companies.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/control_plane.hpp"
#include "auth/runtime/runtime.hpp"
#include "base/build_config.hpp"
#include "base/json_writer.hpp"
#include "base/url.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "storage/namespace.hpp"

namespace auth::runtime {

namespace {

// Fetches the account's companies from the control plane and records the chosen one in the stored
// session. Both commands take the same path: resolve the stored session, ask for the list with its
// access token, take the sign-in locks, load the session again and write the active company into
// that fresh copy. The session can change while the request is out, so company_target_locked
// decides whether the write still applies. Being signed out is a normal result, an empty
// projection, and not an error.
constexpr std::size_t kCompaniesBound = 65536;

// An Unauthorized reply is kept apart from the other failures, so the caller can tell a refused
// credential from a company list that could not be had.
core::NativeAuthError company_failure(const control_plane::ControlPlaneFailure& failure) {
  return failure.kind == control_plane::ControlPlaneFailure::Kind::Unauthorized
             ? core::NativeAuthError::SessionUnavailable
             : core::NativeAuthError::CompanyUnavailable;
}

void write_company(base::json::Writer& w, const NativeCompany& company) {
  w.begin_object();
  w.member("companyId", company.company_id);
  w.member("name", company.name);
  w.member("role", company.role);
  w.end_object();
}

}  // namespace

void json_write(base::json::Writer& w, const NativeCompaniesProjection& projection) {
  w.begin_object();
  if (!projection.ready) {
    w.member("status", "account_required");
  } else {
    w.member("status", "ready");
    w.member("activeCompanyId", projection.ready->active_company_id);
    w.key("companies");
    w.begin_array();
    for (const auto& company : projection.ready->companies) write_company(w, company);
    w.end_array();
  }
  w.end_object();
}

// The result comes from the list itself, so a stored company the account no longer has is
// replaced. With companies c1 and c2, a preferred c2 gives c2, while a preferred c9 or none gives
// c1.
std::optional<std::string> choose_active_company(const std::optional<std::string>& preferred,
                                                 const std::vector<NativeCompany>& companies) {
  if (companies.empty()) return std::nullopt;
  if (preferred) {
    for (const auto& company : companies) {
      if (company.company_id == *preferred) return company.company_id;
    }
  }
  return companies.front().company_id;
}

boost::asio::awaitable<core::Result<std::vector<NativeCompany>>> NativeAuthRuntime::list_companies(
    const StoredNativeSession& session) {
  auto body = co_await control_plane::get_json(http_, issuer_, "/zorva/companies", session.access_token, std::nullopt,
                                               kCompaniesBound);
  if (!body) co_return base::unexpected(company_failure(body.error()));
  auto reply = base::json::read_text<CompaniesResponse>(body->view());
  // The parsed reply owns its strings, so the raw body can go before the reply is checked.
  body->clear();
  if (!reply || !reply->ok) co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
  // One malformed id refuses the whole list instead of being skipped. Callers can therefore store
  // an id from the list without checking its form again.
  for (const auto& company : reply->companies) {
    if (!control_plane::valid_company_id(company.company_id)) {
      co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
    }
  }
  co_return std::move(reply->companies);
}

// Call this with the sign-in locks held and with the session loaded under them. save_session
// replaces the whole record, so an older copy would put back tokens that a refresh has since
// replaced.
core::Result<void> NativeAuthRuntime::store_active_company(StoredNativeSession& session, std::string_view company_id) {
  // Choosing the company that is already active returns here and costs no vault write.
  if (session.active_company_id && *session.active_company_id == company_id) return {};
  session.active_company_id = std::string(company_id);
  return save_session(session);
}

namespace {

// Under the sign-in locks, the stored session a company command is about to
// write: none when it was removed meanwhile; SessionUnavailable when another
// sign-in replaced it (the list was asked with the previous credential).
core::Result<std::optional<StoredNativeSession>> company_target_locked(NativeAuthRuntime& runtime,
                                                                       const StoredNativeSession& asked_with) {
  using R = core::Result<std::optional<StoredNativeSession>>;
  auto stored = runtime.load_session();
  if (!stored) {
    // TokenInvalid means that the stored record could not be read as a session. It counts as no
    // session here, while vault failures go on to the caller.
    if (stored.error() == core::NativeAuthError::TokenInvalid) return R(std::nullopt);
    return base::unexpected(stored.error());
  }
  if (!*stored) return R(std::nullopt);
  const StoredNativeSession& now = **stored;
  // These three values mark one sign-in. The tokens are left out of the comparison because a
  // refresh changes them within the same sign-in.
  if (now.subject != asked_with.subject || now.session_id != asked_with.session_id ||
      now.auth_time != asked_with.auth_time) {
    return base::unexpected(core::NativeAuthError::SessionUnavailable);
  }
  return stored;
}

}  // namespace

// The company commands ask the control plane with no sign-in lock held, then
// take the locks to write the active company into the session stored at that
// moment (whose tokens a refresh may have replaced meanwhile).
boost::asio::awaitable<core::Result<NativeCompaniesProjection>> NativeAuthRuntime::resolve_companies() {
  auto session = co_await resolve_stored(false);
  // The result has two layers: an error here, and below it an empty optional, which means that no
  // account is signed in.
  if (!session) co_return base::unexpected(session.error());
  if (!*session) co_return NativeCompaniesProjection{};
  auto companies = co_await list_companies(**session);
  if (!companies) co_return base::unexpected(companies.error());
  // With an empty list the default company is requested, and the company in the reply becomes the
  // single entry, so the choice further down has something to pick.
  if (companies->empty()) {
    platform::http::Request request(platform::http::Method::Post,
                                    control_plane::join_url(issuer_, "/zorva/companies/default"));
    request.bearer((*session)->access_token);
    request.header("content-type", "application/json");
    request.body(base::SecretBytes::from_string("{}"));
    platform::http::Request traced = control_plane::with_traceparent(std::move(request));
    auto body = co_await control_plane::send_bounded(http_, std::move(traced), kCompaniesBound);
    if (!body) co_return base::unexpected(company_failure(body.error()));
    auto reply = base::json::read_text<DefaultCompanyResponse>(body->view());
    body->clear();
    // list_companies checked only the ids it received, so the default company's id needs the same
    // check before it can reach the stored session.
    if (!reply || !reply->ok || !control_plane::valid_company_id(reply->company.company_id)) {
      co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
    }
    companies->push_back(std::move(reply->company));
  }
  // The locks stay in this local until the coroutine ends, which covers both the second load and
  // the save.
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  // From here on the write goes to target, which holds the tokens as they are stored now. The
  // earlier session serves only for the comparison.
  auto target = company_target_locked(*this, **session);
  if (!target) co_return base::unexpected(target.error());
  if (!*target) co_return NativeCompaniesProjection{};
  // A company selected while the list was out stays when it is listed.
  auto chosen = choose_active_company((*target)->active_company_id, *companies);
  if (!chosen) co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
  // The save reads the chosen id through a view, so it has to come before the move in the reply
  // below. A failed save also means that no ready reply is given.
  if (auto stored = store_active_company(**target, *chosen); !stored) co_return base::unexpected(stored.error());
  co_return NativeCompaniesProjection{NativeCompaniesProjection::Ready{std::move(*chosen), std::move(*companies)}};
}

boost::asio::awaitable<core::Result<NativeCompaniesProjection>> NativeAuthRuntime::select_company(
    std::string company_id) {
  auto session = co_await resolve_stored(false);
  if (!session) co_return base::unexpected(session.error());
  if (!*session) co_return NativeCompaniesProjection{};
  auto companies = co_await list_companies(**session);
  if (!companies) co_return base::unexpected(companies.error());
  // The id must be in a freshly fetched list before the locks are taken, so an unknown company
  // leaves the stored session untouched. No default company is requested here: an empty list
  // refuses the selection.
  const bool listed = std::any_of(companies->begin(), companies->end(),
                                  [&](const NativeCompany& c) { return c.company_id == company_id; });
  if (!listed) co_return base::unexpected(core::NativeAuthError::CompanyUnavailable);
  auto locks = co_await lock_sign_in();
  if (!locks) co_return base::unexpected(locks.error());
  auto target = company_target_locked(*this, **session);
  if (!target) co_return base::unexpected(target.error());
  if (!*target) co_return NativeCompaniesProjection{};
  if (auto stored = store_active_company(**target, company_id); !stored) co_return base::unexpected(stored.error());
  co_return NativeCompaniesProjection{NativeCompaniesProjection::Ready{std::move(company_id), std::move(*companies)}};
}

}  // namespace auth::runtime
