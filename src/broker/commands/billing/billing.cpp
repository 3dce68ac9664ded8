/*
 * Opens a payment page in its own window for the main window and reports how that window ended.
 * The command moves to the shell's main thread, where the link is checked and the window is opened
 * with two callbacks that share a slot. The navigation callback stores a recognised return in the
 * slot and has the window closed; the destroyed callback takes it out and sends it to the opener.
 * When the slot is empty by then, the opener gets the text "closed" instead.
 */
#include "broker/commands/billing/billing.hpp"

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/core.hpp"
#include "base/build_config.hpp"
#include "base/json_writer.hpp"
#include "base/poison_mutex.hpp"
#include "base/url.hpp"

namespace billing {

namespace {

using platform::shell::Shell;
using Slot = base::PoisonMutex<std::optional<BillingWindowReturn>>;

// Compares the whole host, so a subdomain of either host does not match. A billing link must
// match, while a return page must not.
bool provider_host(std::string_view host) {
  return host == build_config::kPaymentCheckoutHost || host == build_config::kPaymentBillingPortalHost;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "cs_test_" or "cs_live_" and 1 to 255 ASCII letters and digits.
bool checkout_session_id(std::string_view id) {
  // Both prefixes have 8 characters, so the shortest identifier is 8 + 1 = 9 and the longest 8 +
  // 255 = 263. The lower bound also keeps substr(8) within the text.
  if (id.size() < 9 || id.size() > 263) return false;
  if (!id.starts_with("cs_test_") && !id.starts_with("cs_live_")) return false;
  for (char c : id.substr(8)) {
    if (!ascii_alnum(c)) return false;
  }
  return true;
}

// What the shell asks about each navigation of the billing window.
bool decide_navigation(Shell& shell, const std::shared_ptr<Slot>& slot, const std::string& target) {
  auto recognised = billing_return(target);
  if (!recognised) {
    const auto url = base::url::parse(target);
    return url && url->scheme == "https";
  }
  {
    auto guard = slot->lock();
    // A later return replaces an earlier one, so the last one recognised before the window is
    // destroyed is reported.
    if (!guard.poisoned()) *guard = std::move(*recognised);
  }
  // The return page is never shown: the window closes instead, once this
  // decision is over.
  shell.post_to_main([&shell] { (void)shell.close_window(kWindowLabel); });
  return false;
}

// Tells the opener how the window ended, once it has been destroyed.
void report_end(Shell& shell, const std::string& opener, const std::shared_ptr<Slot>& slot) {
  std::optional<BillingWindowReturn> taken;
  {
    auto guard = slot->lock();
    if (!guard.poisoned()) taken = std::exchange(*guard, std::nullopt);
  }
  std::string payload = taken ? base::json::to_json(*taken) : base::json::to_json(std::string("closed"));
  (void)shell.emit_to(opener, kUpdatedEvent, std::move(payload));
}

// Runs `work` on the shell's main thread and resumes with its result.
boost::asio::awaitable<base::Expected<void, std::string>> run_on_main(
    Shell& shell, std::function<base::Expected<void, std::string>()> work) {
  auto result = std::make_shared<std::optional<base::Expected<void, std::string>>>();
  // Named, not a temporary inside co_await (see base/runtime.hpp).
  auto initiation = [&shell, result, work = std::move(work)](auto handler) mutable {
    // The work runs on the main thread, but the coroutine resumes on its own executor, or on the
    // runtime's when the handler has none.
    auto resume_on = boost::asio::get_associated_executor(handler, shell.runtime().executor());
    // The handler can only be moved; holding it through a shared pointer keeps the posted job
    // copyable.
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    shell.post_to_main([result, work = std::move(work), resume_on, shared_handler]() mutable {
      // The result is stored before the resumption is posted, so the optional is filled when the
      // coroutine reads it.
      result->emplace(work());
      boost::asio::post(resume_on, [h = std::move(shared_handler)]() mutable { std::move (*h)(); });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
  co_return std::move(**result);
}

}  // namespace

bool accepted_billing_link(std::string_view link) {
  const auto url = base::url::parse(link);
  return url && url->scheme == "https" && url->has_authority && provider_host(url->host) && url->username.empty() &&
         url->password.empty() && !url->port;
}

std::optional<BillingWindowReturn> billing_return(std::string_view text) {
  const auto url = base::url::parse(text);
  if (!url || url->path != "/") return std::nullopt;
  if (provider_host(url->host)) return std::nullopt;
  if (!url->query) return std::nullopt;
  const auto pairs = auth::core::form_decode(*url->query);
  const std::pair<std::string, std::string>* billing = nullptr;
  const std::pair<std::string, std::string>* session = nullptr;
  // The first pair of each name counts: billing=portal-return followed by
  // billing=checkout-complete is a portal return.
  for (const auto& pair : pairs) {
    if (!billing && pair.first == "billing") billing = &pair;
    if (!session && pair.first == "session_id") session = &pair;
  }
  if (!billing) return std::nullopt;
  const std::string& outcome = billing->second;
  if (outcome != "portal-return" && outcome != "checkout-complete" && outcome != "checkout-canceled") {
    return std::nullopt;
  }
  BillingWindowReturn recognised{outcome, std::nullopt};
  // A missing or malformed identifier does not void the return: checkout-complete with
  // session_id=cs_test_a1 yields both fields, with session_id=x only the outcome.
  if (outcome == "checkout-complete" && session && checkout_session_id(session->second)) {
    recognised.sessionId = session->second;
  }
  return recognised;
}

base::Expected<void, std::string> open_payment_window(Shell& shell, const platform::shell::CallingWindow& opener,
                                                      std::string_view link) {
  if (!accepted_billing_link(link)) return base::unexpected(std::string(kLinkUnavailable));
  if (shell.has_window(kWindowLabel)) {
    (void)shell.focus_window(kWindowLabel);
    return base::unexpected(std::string(kAlreadyOpen));
  }
  // Each window gets a fresh slot, so a return left by an earlier window cannot be reported for
  // this one.
  auto slot = std::make_shared<Slot>();
  platform::shell::OutsideWindowConfig config;
  config.label = std::string(kWindowLabel);
  config.url = std::string(link);
  config.title = std::string(kWindowTitle);
  config.width = kWindowWidth;
  config.height = kWindowHeight;
  config.decide = [&shell, slot](const std::string& target) { return decide_navigation(shell, slot, target); };
  // Copies the opener's label, because the reference to the opener may be gone when the window is
  // destroyed.
  config.destroyed = [&shell, opener = opener.label, slot] { report_end(shell, opener, slot); };
  if (!shell.open_outside_window(std::move(config))) return base::unexpected(std::string(kCouldNotOpen));
  return {};
}

boost::asio::awaitable<base::Expected<void, std::string>> zorva_billing_window_open(
    std::reference_wrapper<Shell> app, platform::shell::CallingWindow window, std::string url) {
  if (window.label != "main") co_return base::unexpected(std::string(kUnavailableHere));
  Shell& shell = app.get();
  // The job owns the window and the link, since it runs later on another thread and
  // open_payment_window only views the link.
  std::function<base::Expected<void, std::string>()> open =
      [&shell, opener = std::move(window), link = std::move(url)] { return open_payment_window(shell, opener, link); };
  co_return co_await run_on_main(shell, std::move(open));
}

}  // namespace billing
