#pragma once
// Protocol rules of the native sign-in, free of network, storage and threads:
// the PKCE authorization attempt, the issuer address check, the callback URL,
// the ID-token checks (RS256), key selection from a key set and the
// displayable e-mail. The only outside effect is reading OS randomness.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/secret.hpp"
#include "base/url.hpp"

namespace auth::core {

// The failure of every sign-in and control-plane operation.
enum class NativeAuthError : std::uint8_t {
  ConfigurationInvalid,
  RandomnessUnavailable,
  CallbackInvalid,
  CallbackStateMismatch,
  CallbackRejected,
  TokenInvalid,
  TokenExpired,
  JwksUnavailable,
  SessionIdentityChanged,
  SessionUnavailable,
  InProgress,
  Cancelled,
  CallbackReplayed,
  BrowserUnavailable,
  ExchangeFailed,
  RefreshFailed,
  RevokeFailed,
  CustodyUnavailable,
  CompanyUnavailable,
  ControlPlaneUnavailable,
};
inline constexpr std::size_t kNativeAuthErrorCount = 20;

// The reason text every sign-in command reports ("auth_token_invalid").
std::string_view reason(NativeAuthError error) noexcept;
// The variant name ("TokenInvalid").
std::string_view debug_name(NativeAuthError error) noexcept;

template <class T>
using Result = base::Expected<T, NativeAuthError>;

inline constexpr std::string_view kClientId = "tamsel-zorva-native";
inline constexpr std::string_view kRedirectUri = "tamsel-zorva://oauth/callback";
inline constexpr std::string_view kScope = "openid profile email offline_access";
inline constexpr std::string_view kMaxAuthAge = "3600";
inline constexpr std::string_view kIssuerPath = "/api/tamsel-auth";

// application/x-www-form-urlencoded: space as "+", every byte outside
// A-Z a-z 0-9 * - . _ percent-encoded.
std::string form_encode(std::string_view text);

struct AuthorizationAttempt {
  base::url::Url authorization_url;
  std::string authorization_url_text;  // what the browser opens
  base::SecretBytes code_verifier;     // 43 characters
  std::string nonce;                   // 32 characters
  std::string state;                   // 32 characters
};

// ---------------------------------------------------------------------------
// Records read from outside JSON (unknown members ignored, repeats refused,
// integers only as written).

struct IdTokenHeader {
  std::string alg;
  std::string kid;
};
constexpr auto json_record(base::json::Tag<IdTokenHeader>) {
  return base::json::record<IdTokenHeader>("IdTokenHeader")
      .field("alg", &IdTokenHeader::alg)
      .field("kid", &IdTokenHeader::kid)
      .no_array_form()
      .ignore_unknown_fields();
}

// A single string or an array of strings.
struct AudienceClaim {
  std::variant<std::string, std::vector<std::string>> value;
  // True only for the client identifier alone (as a string or a one-element
  // array).
  bool matches_exact() const noexcept;
};
base::Expected<AudienceClaim, std::string> json_read(base::json::Tag<AudienceClaim>, const nlohmann::json& j);

struct IdTokenClaims {
  AudienceClaim aud;
  std::int64_t auth_time = 0;
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::string iss;
  std::optional<std::string> nonce;
  std::string sid;
  std::string sub;
};
constexpr auto json_record(base::json::Tag<IdTokenClaims>) {
  return base::json::record<IdTokenClaims>("IdTokenClaims")
      .field("aud", &IdTokenClaims::aud)
      .field("auth_time", &IdTokenClaims::auth_time)
      .field("exp", &IdTokenClaims::exp)
      .field("iat", &IdTokenClaims::iat)
      .field("iss", &IdTokenClaims::iss)
      .field("nonce", &IdTokenClaims::nonce)
      .field("sid", &IdTokenClaims::sid)
      .field("sub", &IdTokenClaims::sub)
      .no_array_form()
      .ignore_unknown_fields();
}

struct ValidatedIdTokenClaims {
  std::string sid;
  std::string sub;
  std::int64_t auth_time = 0;
  std::int64_t exp = 0;
};

struct JwksKey {
  std::string alg;
  std::string e;
  std::string kid;
  std::string kty;
  std::string n;
  std::optional<std::string> use;
};
constexpr auto json_record(base::json::Tag<JwksKey>) {
  return base::json::record<JwksKey>("JwksKey")
      .field("alg", &JwksKey::alg)
      .field("e", &JwksKey::e)
      .field("kid", &JwksKey::kid)
      .field("kty", &JwksKey::kty)
      .field("n", &JwksKey::n)
      .field("use", &JwksKey::use)
      .no_array_form()
      .ignore_unknown_fields();
}

struct JwksDocument {
  std::vector<JwksKey> keys;
};
constexpr auto json_record(base::json::Tag<JwksDocument>) {
  return base::json::record<JwksDocument>("JwksDocument")
      .field("keys", &JwksDocument::keys)
      .no_array_form()
      .ignore_unknown_fields();
}

// The key kept for later validations (stored with the session as
// "verificationKey"); the texts are the key set's base64 as received.
struct IdTokenVerificationKey {
  std::string exponent;
  std::string key_id;
  std::string modulus;
  bool operator==(const IdTokenVerificationKey&) const = default;
};
constexpr auto json_record(base::json::Tag<IdTokenVerificationKey>) {
  return base::json::record<IdTokenVerificationKey>("IdTokenVerificationKey")
      .field("exponent", &IdTokenVerificationKey::exponent)
      .field("keyId", &IdTokenVerificationKey::key_id)
      .field("modulus", &IdTokenVerificationKey::modulus)
      .no_array_form();
}

// The unverified "email" member of an ID token's payload.
struct EmailClaim {
  std::optional<std::string> email;
};
constexpr auto json_record(base::json::Tag<EmailClaim>) {
  return base::json::record<EmailClaim>("EmailClaim")
      .field("email", &EmailClaim::email)
      .no_array_form()
      .ignore_unknown_fields();
}

// Which check of key selection failed; every caller treats them alike.
enum class KeySelectionFailure : std::uint8_t {
  Document,  // body size, blank key id, unreadable document, key count
  NoMatchingKey,
  SeveralMatchingKeys,
  KeyMaterial,        // empty or undecodable n/e, sizes out of range
  KeyAlgorithmOrUse,  // alg, kty or use not for RS256 signatures
};

struct TokenSegments {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
};

// ---------------------------------------------------------------------------

// Base64url text of `byte_count` random bytes.
Result<std::string> random_base64url(std::size_t byte_count);

Result<AuthorizationAttempt> create_authorization_attempt(std::string_view issuer);

// The trimmed issuer without trailing "/", or ConfigurationInvalid.
Result<std::string> validate_issuer(std::string_view issuer);

// Decoded name/value pairs of a form-encoded query.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// Nothing, the one non-empty value, or CallbackInvalid.
Result<std::optional<std::string>> exactly_one_query_value(const base::url::Url& url, std::string_view name);

Result<std::string> callback_route_state(std::string_view callback_url);

Result<std::string> parse_authorization_callback(std::string_view callback_url, std::string_view expected_state);

Result<TokenSegments> split_id_token(std::string_view token);

// Decodes one base64url segment and reads it as T (TokenInvalid on failure).
template <class T>
Result<T> decode_json_segment(std::string_view segment);
Result<std::string> decode_json_segment_text(std::string_view segment);  // internal helper

Result<std::string> id_token_key_id(std::string_view token);

base::Expected<IdTokenVerificationKey, KeySelectionFailure> select_rs256_verification_key_diagnostic(
    std::string_view jwks_body, std::string_view key_id);

Result<ValidatedIdTokenClaims> validate_presented_id_token(std::string_view token, const IdTokenVerificationKey& key,
                                                           std::string_view issuer,
                                                           std::optional<std::string_view> expected_nonce,
                                                           std::int64_t now);

// RSASSA-PKCS1-v1_5 with SHA-256 over `message`; the modulus must be
// 2,048 to 8,192 bits.
bool verify_rs256(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent,
                  std::string_view message, std::span<const std::uint8_t> signature);

std::optional<std::string> id_token_email(std::string_view token);
std::optional<std::string> plausible_email(std::string_view text);

template <class T>
Result<T> decode_json_segment(std::string_view segment) {
  auto text = decode_json_segment_text(segment);
  if (!text) return base::unexpected(text.error());
  auto record = base::json::read_text<T>(*text);
  base::wipe(*text);
  if (!record) return base::unexpected(NativeAuthError::TokenInvalid);
  return std::move(record).value();
}

}  // namespace auth::core
