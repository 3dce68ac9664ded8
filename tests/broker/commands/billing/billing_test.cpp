// The billing window: which links open it, which pages count as its return,
// what its navigation handler lets through, and what the opening window is
// told when it closes, in process on the headless shell and through the
// command in zorva-harness.

#include "broker/commands/billing/billing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "platform/headless_shell.hpp"

namespace {

using billing::BillingWindowReturn;
using nlohmann::json;

const std::string kCheckout = "https://checkout.stripe.com/c/pay/cs_test_abc123#fragment";
const std::string kReturnBase = "https://app.tamselzorva.com/?billing=";

TEST(BillingLink, OnlySecureProviderPagesWithoutUserOrPort) {
  const struct {
    std::string link;
    bool accepted;
  } cases[] = {
      {kCheckout, true},
      {"https://billing.stripe.com/p/session/test_x?prefilled=1", true},
      {"https://CHECKOUT.Stripe.COM/c/pay", true},
      {"https://checkout.stripe.com:443/c/pay", true},  // the default port is dropped
      {"https://checkout.stripe.com:8443/c/pay", false},
      {"http://checkout.stripe.com/c/pay", false},
      {"https://user@checkout.stripe.com/c/pay", false},
      {"https://:secret@checkout.stripe.com/c/pay", false},
      {"https://user:secret@billing.stripe.com/", false},
      {"https://checkout.stripe.com.example.test/c/pay", false},
      {"https://stripe.com/", false},
      {"https://example.test/checkout.stripe.com", false},
      {"wss://checkout.stripe.com/", false},
      {"checkout.stripe.com/c/pay", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(billing::accepted_billing_link(c.link), c.accepted) << c.link;
}

TEST(BillingReturn, FirstBillingPairDecidesAndOnlyWellFormedSessionsCount) {
  const std::string long_id = "cs_live_" + std::string(255, 'Z');
  const struct {
    std::string url;
    std::optional<BillingWindowReturn> expected;
  } cases[] = {
      {kReturnBase + "checkout-complete&session_id=cs_test_abc123",
       BillingWindowReturn{"checkout-complete", "cs_test_abc123"}},
      {kReturnBase + "checkout-complete&session_id=cs_test_a", BillingWindowReturn{"checkout-complete", "cs_test_a"}},
      {kReturnBase + "checkout-complete&session_id=" + long_id, BillingWindowReturn{"checkout-complete", long_id}},
      {kReturnBase + "checkout-complete&session_id=" + long_id + "Z", BillingWindowReturn{"checkout-complete", {}}},
      {kReturnBase + "checkout-complete&session_id=cs_test_", BillingWindowReturn{"checkout-complete", {}}},
      {kReturnBase + "checkout-complete&session_id=-", BillingWindowReturn{"checkout-complete", {}}},
      {kReturnBase + "checkout-complete&session_id=cs_test_ab-c", BillingWindowReturn{"checkout-complete", {}}},
      {kReturnBase + "checkout-complete&session_id=cs_prod_abc", BillingWindowReturn{"checkout-complete", {}}},
      {kReturnBase + "checkout-complete", BillingWindowReturn{"checkout-complete", {}}},
      // Only the first session_id is looked at.
      {kReturnBase + "checkout-complete&session_id=bad-1&session_id=cs_test_ok",
       BillingWindowReturn{"checkout-complete", {}}},
      {"https://app.tamselzorva.com/?session_id=cs_test_abc&billing=checkout%2Dcomplete",
       BillingWindowReturn{"checkout-complete", "cs_test_abc"}},
      {kReturnBase + "checkout-canceled&session_id=cs_test_abc", BillingWindowReturn{"checkout-canceled", {}}},
      {kReturnBase + "portal-return&session_id=cs_test_abc", BillingWindowReturn{"portal-return", {}}},
      {kReturnBase + "portal-return&billing=nonsense", BillingWindowReturn{"portal-return", {}}},
      // Neither the scheme nor the host (other than the provider's) matter.
      {"http://localhost/?billing=checkout-canceled", BillingWindowReturn{"checkout-canceled", {}}},
      {"https://app.tamselzorva.com:8443/?billing=portal-return", BillingWindowReturn{"portal-return", {}}},
      // Not a return.
      {kReturnBase + "nonsense&billing=checkout-complete", std::nullopt},
      {kReturnBase + "&session_id=cs_test_abc", std::nullopt},
      {kReturnBase + "Checkout-Complete", std::nullopt},
      {"https://app.tamselzorva.com/billing?billing=portal-return", std::nullopt},
      {"https://app.tamselzorva.com/", std::nullopt},
      {"https://checkout.stripe.com/?billing=checkout-complete&session_id=cs_test_abc", std::nullopt},
      {"https://billing.stripe.com/?billing=portal-return", std::nullopt},
      {"not a url ?billing=portal-return", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(billing::billing_return(c.url), c.expected) << c.url;

  EXPECT_EQ(base::json::to_json(BillingWindowReturn{"checkout-complete", "cs_test_abc123"}),
            R"({"outcome":"checkout-complete","sessionId":"cs_test_abc123"})");
  EXPECT_EQ(base::json::to_json(BillingWindowReturn{"portal-return", {}}),
            R"({"outcome":"portal-return","sessionId":null})");
}

// The billing window on the headless shell: the shell's loop runs the work
// the window posts (its close) until nothing is left.
class BillingWindowTest : public testing::Test {
 protected:
  BillingWindowTest() : shell_(platform::shell::ShellParts{}, options()) {}

  platform::shell::HeadlessShell::Options options() {
    platform::shell::HeadlessShell::Options o;
    o.platform_paths = false;
    o.quit_when_idle = true;
    o.on_event = [this](std::optional<std::string_view> target, std::string_view event, std::string_view payload) {
      events_.push_back(std::string(target.value_or("*")) + " " + std::string(event) + " " + std::string(payload));
    };
    o.on_outside_window_opened = [this](const platform::shell::OutsideWindowConfig& w) {
      opened_.push_back(w.label + " " + w.url + " " + w.title + " " + std::to_string(w.width) + "x" +
                        std::to_string(w.height));
    };
    return o;
  }

  // Lets the posted work run.
  void settle() { ASSERT_EQ(shell_.run(), 0); }

  platform::shell::HeadlessShell shell_;
  std::vector<std::string> events_;
  std::vector<std::string> opened_;
};

TEST_F(BillingWindowTest, NavigationsAreDecidedAndTheLastReturnReachesTheOpenerOnce) {
  ASSERT_TRUE(billing::open_payment_window(shell_, {"main"}, kCheckout));
  EXPECT_EQ(opened_, std::vector<std::string>{"zorva-billing " + kCheckout + " Tamsel Zorva · Billing 1000x780"});

  const struct {
    std::string url;
    bool allowed;
  } pages[] = {
      {"https://checkout.stripe.com/c/pay/next", true},
      {"https://elsewhere.example.test/3ds?step=2", true},
      {"https://checkout.stripe.com/?billing=checkout-complete&session_id=cs_test_abc", true},  // the provider's own
      {"https://app.tamselzorva.com/?billing=nonsense&billing=checkout-complete", true},
      {"https://app.tamselzorva.com/billing?billing=portal-return", true},
      {"http://elsewhere.example.test/", false},
      {"data:text/html,<p>hi</p>", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      // Returns: refused, the later replacing the earlier.
      {kReturnBase + "checkout-canceled", false},
      {kReturnBase + "checkout-complete&session_id=cs_test_abc123", false},
  };
  for (const auto& p : pages) EXPECT_EQ(shell_.navigate("zorva-billing", p.url), p.allowed) << p.url;
  EXPECT_TRUE(shell_.has_window("zorva-billing"));
  EXPECT_TRUE(events_.empty());

  settle();
  EXPECT_FALSE(shell_.has_window("zorva-billing"));
  EXPECT_EQ(events_, std::vector<std::string>{
                         R"(main zorva-billing-updated {"outcome":"checkout-complete","sessionId":"cs_test_abc123"})"});
}

TEST_F(BillingWindowTest, ClosedWithoutReturnSaysClosedAndOneWindowAtATime) {
  ASSERT_TRUE(billing::open_payment_window(shell_, {"opener"}, "https://billing.stripe.com/p/session/x"));
  auto failure = [&](const std::string& link) {
    auto opened = billing::open_payment_window(shell_, {"opener"}, link);
    return opened ? std::string("opened") : opened.error();
  };
  EXPECT_EQ(failure(kCheckout), billing::kAlreadyOpen);
  EXPECT_EQ(failure("https://checkout.stripe.com:8443/"), billing::kLinkUnavailable);
  ASSERT_TRUE(shell_.close_window("zorva-billing"));
  EXPECT_EQ(events_, std::vector<std::string>{R"(opener zorva-billing-updated "closed")"});

  // A new window starts with an empty slot.
  ASSERT_TRUE(billing::open_payment_window(shell_, {"opener"}, kCheckout));
  EXPECT_EQ(shell_.navigate("zorva-billing", kReturnBase + "portal-return"), false);
  settle();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1], R"(opener zorva-billing-updated {"outcome":"portal-return","sessionId":null})");
  EXPECT_EQ(opened_.size(), 2u);
}

TEST(BillingHarness, OnlyMainOpensOneWindowWhoseEndTheMainWindowHears) {
  zorva_test::HarnessHome home;
  zorva_test::SteppedHarness h(home);
  ASSERT_TRUE(h.started());
  const json open = {{"url", kCheckout}};
  auto sentence = [](std::string_view text) { return R"({"ok":false,"error":")" + std::string(text) + "\"}"; };

  for (const std::string window : {"settings", "Main", "main-2", "zorva-billing"}) {
    EXPECT_EQ(h.settled("zorva_billing_window_open", open, window), sentence(billing::kUnavailableHere)) << window;
  }
  for (const std::string link : {"https://checkout.stripe.com:8443/c/pay", "http://checkout.stripe.com/c/pay",
                                 "https://user@checkout.stripe.com/c/pay", "https://example.test/"}) {
    EXPECT_EQ(h.settled("zorva_billing_window_open", {{"url", link}}), sentence(billing::kLinkUnavailable)) << link;
  }

  EXPECT_EQ(h.settled("zorva_billing_window_open", open), R"({"ok":true,"value":null})");
  EXPECT_EQ(json::parse(h.line_starting(R"({"windowOpened")")), (json{{"windowOpened",
                                                                       {{"label", "zorva-billing"},
                                                                        {"url", kCheckout},
                                                                        {"title", "Tamsel Zorva · Billing"},
                                                                        {"width", 1000},
                                                                        {"height", 780}}}}));
  EXPECT_EQ(h.settled("zorva_billing_window_open", {{"url", "https://billing.stripe.com/p/session/x"}}),
            sentence(billing::kAlreadyOpen));
  EXPECT_EQ(h.line_starting(R"({"windowFocused")"), R"({"windowFocused":"zorva-billing"})");

  ASSERT_TRUE(h.send({{"navigate", {{"window", "zorva-billing"}, {"url", "https://checkout.stripe.com/c/pay/2"}}}}));
  EXPECT_EQ(json::parse(h.line_starting(R"({"navigation")"))["navigation"]["allowed"], true);
  const std::string back = kReturnBase + "checkout-complete&session_id=cs_test_abc123";
  ASSERT_TRUE(h.send({{"navigate", {{"window", "zorva-billing"}, {"url", back}}}}));
  EXPECT_EQ(json::parse(h.line_starting(R"({"navigation")"))["navigation"]["allowed"], false);
  EXPECT_EQ(h.line_starting(R"({"windowClosed")"), R"({"windowClosed":"zorva-billing"})");
  EXPECT_EQ(
      h.line_starting(R"({"event")"),
      R"({"event":"zorva-billing-updated","target":"main","payload":{"outcome":"checkout-complete","sessionId":"cs_test_abc123"}})");

  // Opened again and closed by its user.
  EXPECT_EQ(h.settled("zorva_billing_window_open", open), R"({"ok":true,"value":null})");
  ASSERT_TRUE(h.send({{"closeWindow", "zorva-billing"}}));
  EXPECT_EQ(h.line_starting(R"({"windowClosed")"), R"({"windowClosed":"zorva-billing"})");
  EXPECT_EQ(h.line_starting(R"({"event")"), R"({"event":"zorva-billing-updated","target":"main","payload":"closed"})");
  ASSERT_TRUE(h.send({{"closeWindow", "zorva-billing"}}));
  EXPECT_EQ(h.line_starting(R"({"windowMissing")"), R"({"windowMissing":"zorva-billing"})");
}

}  // namespace
