#pragma once
// Addresses built into the application: the hosted service's endpoints in
// each deployment, the page policy's outside origins derived from them, and
// the front end's development server. They are constants of the build; the
// environment overrides that some of them have are read where they are used.

#include <cstdint>
#include <string_view>

namespace build_config {

// Production. The control plane's base address is also the built-in default
// of the sign-in issuer, which adds kIssuerPath.
inline constexpr std::string_view kProductionServiceOrigin = "https://api.tamselzorva.com";
inline constexpr std::string_view kProductionRealtimeOrigin = "wss://realtime.tamselzorva.com";
inline constexpr std::string_view kProductionRelayOrigin = "wss://relay.tamselzorva.com";
inline constexpr std::string_view kProductionRelayHost = "relay.tamselzorva.com";
inline constexpr std::uint16_t kProductionRelayPort = 443;
// The relay through which phones reach the agent-runtime daemons, handed to
// the runtime launcher as "host:port" unless overridden.
inline constexpr std::string_view kDefaultRelayEndpoint = "relay.tamselzorva.com:443";

// Staging.
inline constexpr std::string_view kStagingServiceOrigin = "https://api.staging.tamselzorva.com";
inline constexpr std::string_view kStagingRealtimeOrigin = "wss://realtime.staging.tamselzorva.com";
inline constexpr std::string_view kStagingRelayOrigin = "wss://relay.staging.tamselzorva.com";

// The evaluation deployment, served over plain HTTP inside the evaluation
// network.
inline constexpr std::string_view kEvaluationOrigin = "http://eval.tamselzorva.internal:8080";

// The built-in control plane and sign-in issuer.
inline constexpr std::string_view kDefaultControlPlaneUrl = kProductionServiceOrigin;
inline constexpr std::string_view kIssuerPath = "/api/tamsel-auth";
inline constexpr std::string_view kDefaultIssuer = "https://api.tamselzorva.com/api/tamsel-auth";
// The public GitHub service's host: the only host a GitHub app installation
// page may be opened on, and the one a checkout's origin is recognised by.
inline constexpr std::string_view kGithubWebHost = "github.com";

// Loopback ports of the page's local services: the agent-runtime daemon's
// HTTP and WebSocket port and the WebSocket-only port.
inline constexpr std::uint16_t kLocalRuntimePort = 7220;
inline constexpr std::uint16_t kLocalSocketPort = 7204;

// The hosts the agent tools' sign-in links must go to, compared byte for
// byte with a link's parsed host: Claude Code's and Codex's.
inline constexpr std::string_view kClaudeSignInHost = "claude.ai";
inline constexpr std::string_view kCodexSignInHost = "auth.openai.com";

// The payment provider's hosted pages that the billing window shows: its
// checkout host and its billing-portal host, the only hosts a billing link
// may name and never a billing return.
inline constexpr std::string_view kPaymentCheckoutHost = "checkout.stripe.com";
inline constexpr std::string_view kPaymentBillingPortalHost = "billing.stripe.com";

// The OpenRouter API's base address: the endpoint of an OpenRouter provider
// connection given without one, and of the connection imported from the
// stored OpenRouter key.
inline constexpr std::string_view kOpenRouterApiBaseUrl = "https://openrouter.ai/api/v1";

// The front end's development server; only development builds of the front
// end use it, a release build never does.
inline constexpr std::string_view kDevServerUrl = "http://localhost:5422/";

}  // namespace build_config
