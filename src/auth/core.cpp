/*
 * Builds the authorization URL for a PKCE sign-in, reads the callback that comes back, and checks
 * the RS256 ID token that follows. An attempt yields verifier, state and nonce; the caller keeps
 * them and hands the state to the callback parser and the nonce to the token validator. For the
 * token, the key id is read from its header first, then used to pick one key from the key set, and
 * that key goes into full validation. The functions share no mutable state, and failures come back
 * as values, mostly NativeAuthError. Buffers that held decoded token text or the verifier are
 * wiped once used.
 */
#include "auth/core.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>

#include <boost/url/parse.hpp>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace auth::core {
namespace {

// Indexed by the numeric value of NativeAuthError, so the order must follow the enum exactly. A
// new enumerator needs an entry here and in kNames plus a higher kNativeAuthErrorCount; if only
// the count grows, the array still compiles and the last entry is an empty text.
constexpr std::array<std::string_view, kNativeAuthErrorCount> kReasons = {
    "auth_configuration_invalid",
    "auth_randomness_unavailable",
    "auth_callback_invalid",
    "auth_callback_state_mismatch",
    "auth_callback_rejected",
    "auth_token_invalid",
    "auth_token_expired",
    "auth_jwks_unavailable",
    "auth_session_identity_changed",
    "auth_session_unavailable",
    "auth_in_progress",
    "auth_cancelled",
    "auth_callback_replayed",
    "auth_browser_unavailable",
    "auth_exchange_failed",
    "auth_refresh_failed",
    "auth_revoke_failed",
    "auth_custody_unavailable",
    "company_unavailable",
    "control_plane_unavailable",
};
// Same index rule as kReasons: position 5 is "TokenInvalid" here and "auth_token_invalid" there.
constexpr std::array<std::string_view, kNativeAuthErrorCount> kNames = {
    "ConfigurationInvalid",   "RandomnessUnavailable", "CallbackInvalid",    "CallbackStateMismatch",
    "CallbackRejected",       "TokenInvalid",          "TokenExpired",       "JwksUnavailable",
    "SessionIdentityChanged", "SessionUnavailable",    "InProgress",         "Cancelled",
    "CallbackReplayed",       "BrowserUnavailable",    "ExchangeFailed",     "RefreshFailed",
    "RevokeFailed",           "CustodyUnavailable",    "CompanyUnavailable", "ControlPlaneUnavailable",
};

// Applied to the raw callback text before it is parsed, so an oversized URL costs no parsing work.
constexpr std::size_t kMaxCallbackUrlBytes = 16384;
// Upper bound on a received state; the states created here are 32 characters long.
constexpr std::size_t kMaxStateBytes = 128;
constexpr std::size_t kMaxJwksBytes = 65536;
constexpr std::size_t kMaxJwksKeys = 32;
constexpr std::size_t kMaxEmailBytes = 320;
// Seconds by which a token's issue time may lie ahead of the local clock.
constexpr std::int64_t kIssuedAtLeeway = 60;
// Longest accepted span from iat to exp, in seconds.
constexpr std::int64_t kMaxLifetime = 900;

bool is_unreserved_form(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Returns -1 for a character that is not a hex digit, which callers test before using the value.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses form encoding in one pass. A "%" without two hex digits after it is kept as a literal
// character instead of failing, so "50%" stays "50%" and "%zz" stays "%zz". The result is raw
// bytes and may not be valid UTF-8.
std::string percent_decode_form(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      // Needs i + 2 to be a valid index: for "%41" at i = 0 that is 2 < 3, and the byte becomes 4
      // * 16 + 1 = 65, "A".
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // Skips the two digits; the loop's own increment passes the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The base64url alphabet without padding, which is what random_base64url produces for a state.
bool is_state_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Decodes base64url into a wiped buffer; none on any decoding failure.
std::optional<base::SecretBytes> decode_secret(std::string_view text) {
  auto bytes = base::base64url_decode(text);
  if (!bytes) return std::nullopt;
  base::SecretBytes out(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
  // The decoder's own buffer is an ordinary container, so it is cleared here once the secret
  // buffer has been built.
  base::wipe(*bytes);
  return out;
}

// This and the following deleters let unique_ptr release the OpenSSL objects on each early return
// of verify_rs256.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};

}  // namespace

std::string_view reason(NativeAuthError error) noexcept {
  const auto i = static_cast<std::size_t>(error);
  // The range check covers a value cast from an integer outside the enum; it falls back to the
  // text of the first enumerator.
  return i < kReasons.size() ? kReasons[i] : std::string_view("auth_configuration_invalid");
}

std::string_view debug_name(NativeAuthError error) noexcept {
  const auto i = static_cast<std::size_t>(error);
  return i < kNames.size() ? kNames[i] : std::string_view("ConfigurationInvalid");
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned conversion matters for bytes from 0x80 up: with a signed char the shift below
    // would give a negative table index.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved_form(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: byte 0xC3 gives index 12 and then 3, written as "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Splits on "&" and then on the first "=", decoding name and value separately so that an encoded
// "&" or "=" stays inside its part. Order and duplicates are preserved, which
// exactly_one_query_value relies on. Empty parts are skipped: "a=1&&b" gives ("a", "1") and ("b",
// "").
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    // Without a further "&" the part runs to the end of the query.
    const std::size_t amp = std::min(query.find('&', pos), query.size());
    const std::string_view part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(percent_decode_form(part), std::string());
      } else {
        pairs.emplace_back(percent_decode_form(part.substr(0, eq)), percent_decode_form(part.substr(eq + 1)));
      }
    }
    // After the last part this is size + 1, which ends the loop; a trailing "&" leads to one more
    // round with an empty part.
    pos = amp + 1;
  }
  return pairs;
}

// A longer list fails even if it contains the client identifier, and so does an empty array.
bool AudienceClaim::matches_exact() const noexcept {
  if (const auto* one = std::get_if<std::string>(&value)) return *one == kClientId;
  const auto& many = std::get<std::vector<std::string>>(value);
  return many.size() == 1 && many.front() == kClientId;
}

// Accepts the two JSON shapes of "aud". An empty array is read successfully here and is turned
// down later by matches_exact.
base::Expected<AudienceClaim, std::string> json_read(base::json::Tag<AudienceClaim>, const nlohmann::json& j) {
  if (j.is_string()) return AudienceClaim{j.get<std::string>()};
  if (j.is_array()) {
    std::vector<std::string> all;
    for (const auto& e : j) {
      if (!e.is_string()) break;
      all.push_back(e.get<std::string>());
    }
    // The loop stops at the first element that is not a string, so a shorter list means a mixed
    // array, which is an error.
    if (all.size() == j.size()) return AudienceClaim{std::move(all)};
  }
  return base::unexpected(std::string("data did not match any variant of untagged enum AudienceClaim"));
}

// The text has no padding: 32 bytes give 43 characters and 24 bytes give 32. The raw bytes sit in
// a secret buffer, but the returned string is an ordinary one, so a caller that treats it as
// secret must wipe it.
Result<std::string> random_base64url(std::size_t byte_count) {
  base::SecretBytes bytes(byte_count);
  constexpr std::size_t kMaxDraw = 256;
  for (std::size_t off = 0; off < byte_count; off += kMaxDraw) {
    // Requests at most 256 bytes per draw; 600 bytes would be filled as 256, 256 and 88. A failure
    // in any draw discards the whole result.
    const std::size_t n = std::min(kMaxDraw, byte_count - off);
    if (!base::random::fill(std::span<std::uint8_t>(bytes.data() + off, n))) {
      return base::unexpected(NativeAuthError::RandomnessUnavailable);
    }
  }
  return base::base64url_encode(bytes.span());
}

// Requires https, the exact issuer path, and no credentials, query or fragment. Trailing slashes
// are removed before parsing, so a path ending in "/api/tamsel-auth//" passes the comparison.
Result<std::string> validate_issuer(std::string_view issuer) {
  std::string_view text = base::trim_white_space(issuer);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto invalid = base::unexpected(NativeAuthError::ConfigurationInvalid);
  auto url = base::url::parse(text);
  if (!url) return invalid;
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return invalid;
  }
  // An empty password ("user:@host") still counts as a password.
  if (auto raw = boost::urls::parse_uri(text); raw && raw->has_password()) return invalid;
  if (url->path != kIssuerPath) return invalid;
  if (url->scheme != "https") return invalid;
  // Returns the trimmed input text, not a re-serialized URL, so host spelling stays as the caller
  // gave it.
  return std::string(text);
}

// Gathers everything one sign-in needs. The issuer is checked before any randomness is drawn, and
// an error at any step returns no partial attempt.
Result<AuthorizationAttempt> create_authorization_attempt(std::string_view issuer) {
  auto valid = validate_issuer(issuer);
  if (!valid) return base::unexpected(valid.error());
  auto verifier = random_base64url(32);
  if (!verifier) return base::unexpected(verifier.error());
  AuthorizationAttempt attempt;
  attempt.code_verifier = base::SecretBytes::from_string(*verifier);
  // The text copy is cleared as soon as the secret buffer holds the verifier; the code below must
  // use attempt.code_verifier.
  base::wipe(*verifier);
  // PKCE S256 hashes the 43 ASCII characters of the verifier, not the 32 random bytes behind them.
  // Hashing the raw bytes would make the later code exchange fail at the server.
  const auto challenge =
      base::base64url_encode(std::span<const std::uint8_t>(base::sha256(attempt.code_verifier.view())));
  auto state = random_base64url(24);
  if (!state) return base::unexpected(state.error());
  auto nonce = random_base64url(24);
  if (!nonce) return base::unexpected(nonce.error());

  // The views point into challenge, state and nonce, so those strings may be moved into the
  // attempt only after the loop below has run.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"max_age", kMaxAuthAge},          {"client_id", kClientId}, {"redirect_uri", kRedirectUri},
      {"response_type", "code"},         {"scope", kScope},        {"code_challenge", challenge},
      {"code_challenge_method", "S256"}, {"state", *state},        {"nonce", *nonce},
  };
  std::string text = *valid + "/oauth2/authorize";
  char sep = '?';
  for (const auto& [name, value] : pairs) {
    text.push_back(sep);
    text += form_encode(name);
    text.push_back('=');
    // Encoding is needed for values such as the scope, whose spaces become "+", and the redirect
    // URI, whose "://" becomes "%3A%2F%2F".
    text += form_encode(value);
    sep = '&';
  }
  auto url = base::url::parse(text);
  if (!url) return base::unexpected(NativeAuthError::ConfigurationInvalid);
  attempt.authorization_url = std::move(*url);
  attempt.authorization_url_text = base::url::serialize(attempt.authorization_url);
  attempt.state = std::move(*state);
  attempt.nonce = std::move(*nonce);
  return attempt;
}

// Counts matches on decoded names, so "state" and "st%61te" are the same parameter. An absent name
// is a success without a value, while a repeated name or an empty value is CallbackInvalid.
Result<std::optional<std::string>> exactly_one_query_value(const base::url::Url& url, std::string_view name) {
  std::optional<std::string> found;
  std::size_t count = 0;
  if (url.query) {
    for (auto& [k, v] : form_decode(*url.query)) {
      if (k != name) continue;
      if (++count == 1) found = std::move(v);
    }
  }
  if (count == 0) return std::optional<std::string>();
  // found is set whenever count is at least 1, so the dereference is valid at this point.
  if (count > 1 || found->empty()) return base::unexpected(NativeAuthError::CallbackInvalid);
  return found;
}

namespace {

// Accepts just the app's own callback address: the scheme, host and path of kRedirectUri, with no
// port, credentials or fragment. The query is left for the callers to examine.
Result<base::url::Url> parse_callback_url(std::string_view callback_url) {
  const auto invalid = base::unexpected(NativeAuthError::CallbackInvalid);
  if (callback_url.size() > kMaxCallbackUrlBytes) return invalid;
  auto url = base::url::parse(callback_url);
  if (!url) return invalid;
  if (url->scheme != "tamsel-zorva" || url->host != "oauth" || url->path != "/callback" || url->port || url->fragment ||
      !url->username.empty() || !url->password.empty()) {
    return invalid;
  }
  return std::move(*url);
}

// Here a missing state is an error, unlike in exactly_one_query_value. Length and alphabet are
// checked before the value reaches a caller.
Result<std::string> state_of(const base::url::Url& url) {
  const auto invalid = base::unexpected(NativeAuthError::CallbackInvalid);
  auto state = exactly_one_query_value(url, "state");
  if (!state || !state->has_value()) return invalid;
  const std::string& s = **state;
  if (s.size() > kMaxStateBytes || !std::all_of(s.begin(), s.end(), is_state_char)) {
    return invalid;
  }
  return std::move(**state);
}

}  // namespace

// Extracts the state without comparing it to anything, so a result says which attempt the callback
// names, not that such an attempt exists.
Result<std::string> callback_route_state(std::string_view callback_url) {
  auto url = parse_callback_url(callback_url);
  if (!url) return base::unexpected(url.error());
  return state_of(*url);
}

// Returns the authorization code. The state is compared before "error" and "code" are looked at,
// so a callback for another attempt reports CallbackStateMismatch even when it carries an error.
Result<std::string> parse_authorization_callback(std::string_view callback_url, std::string_view expected_state) {
  auto url = parse_callback_url(callback_url);
  if (!url) return base::unexpected(url.error());
  auto state = state_of(*url);
  if (!state) return base::unexpected(state.error());
  if (*state != expected_state) return base::unexpected(NativeAuthError::CallbackStateMismatch);
  auto error = exactly_one_query_value(*url, "error");
  if (!error) return base::unexpected(error.error());
  // A non-empty "error" wins over a "code" in the same URL.
  if (error->has_value()) return base::unexpected(NativeAuthError::CallbackRejected);
  auto code = exactly_one_query_value(*url, "code");
  if (!code || !code->has_value()) return base::unexpected(NativeAuthError::CallbackInvalid);
  return std::move(**code);
}

// Requires exactly two dots and three non-empty segments. The segments are views into the token,
// so the token's storage must outlive them.
Result<TokenSegments> split_id_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return base::unexpected(NativeAuthError::TokenInvalid);
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::unexpected(NativeAuthError::TokenInvalid);
  }
  // For "aa.bbb.c" the dots are at 2 and 6, which gives "aa", "bbb" and "c".
  TokenSegments s{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
  if (s.header.empty() || s.payload.empty() || s.signature.empty()) {
    return base::unexpected(NativeAuthError::TokenInvalid);
  }
  return s;
}

Result<std::string> decode_json_segment_text(std::string_view segment) {
  auto bytes = base::base64url_decode(segment);
  if (!bytes) return base::unexpected(NativeAuthError::TokenInvalid);
  std::string text(bytes->begin(), bytes->end());
  base::wipe(*bytes);
  return text;
}

// Reads the header before any signature check, because the key id is needed to find the key. The
// result is suitable for key lookup and proves nothing about the token.
Result<std::string> id_token_key_id(std::string_view token) {
  auto segments = split_id_token(token);
  if (!segments) return base::unexpected(segments.error());
  auto header = decode_json_segment<IdTokenHeader>(segments->header);
  if (!header) return base::unexpected(header.error());
  if (header->alg != "RS256" || base::is_blank(header->kid)) {
    return base::unexpected(NativeAuthError::TokenInvalid);
  }
  return std::move(header->kid);
}

// Finds the one key with the given id and checks that it suits RS256. The id must be unique in the
// whole set: a second key with the same id fails even if its algorithm or use differs, since those
// are examined after the search.
base::Expected<IdTokenVerificationKey, KeySelectionFailure> select_rs256_verification_key_diagnostic(
    std::string_view jwks_body, std::string_view key_id) {
  using F = KeySelectionFailure;
  if (jwks_body.empty() || jwks_body.size() > kMaxJwksBytes || base::is_blank(key_id)) {
    return base::unexpected(F::Document);
  }
  auto doc = base::json::read_text<JwksDocument>(jwks_body);
  if (!doc) return base::unexpected(F::Document);
  if (doc->keys.empty() || doc->keys.size() > kMaxJwksKeys) return base::unexpected(F::Document);
  const JwksKey* match = nullptr;
  for (const auto& k : doc->keys) {
    if (k.kid != key_id) continue;
    if (match != nullptr) return base::unexpected(F::SeveralMatchingKeys);
    match = &k;
  }
  if (match == nullptr) return base::unexpected(F::NoMatchingKey);
  // "use" is optional, but when present it must be "sig".
  if (match->alg != "RS256" || match->kty != "RSA" || (match->use && *match->use != "sig")) {
    return base::unexpected(F::KeyAlgorithmOrUse);
  }
  if (match->n.empty() || match->e.empty()) return base::unexpected(F::KeyMaterial);
  auto n = decode_secret(match->n);
  auto e = decode_secret(match->e);
  // Sizes are in bytes: 256 to 1,024 correspond to 2,048 to 8,192 bits. The decoded values serve
  // this check alone; the returned key keeps the texts as received, and validation decodes them
  // again.
  if (!n || !e || n->size() < 256 || n->size() > 1024 || e->empty() || e->size() > 5) {
    return base::unexpected(F::KeyMaterial);
  }
  return IdTokenVerificationKey{match->e, match->kid, match->n};
}

// Builds an RSA public key from raw big-endian numbers and checks the signature with it. Any
// OpenSSL failure gives false, the same as a signature that does not match.
bool verify_rs256(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent,
                  std::string_view message, std::span<const std::uint8_t> signature) {
  std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) return false;
  // Counts significant bits, which is stricter than a byte count: a 256-byte modulus with a
  // leading zero byte has at most 2,040 bits and is refused.
  const int bits = BN_num_bits(n.get());
  if (bits < 2048 || bits > 8192) return false;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param runs, so n and e must
  // stay alive up to then.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
  // EVP_PKEY_fromdata hands over a new key, owned from here on by pkey.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // No padding is set, so OpenSSL's default for RSA keys applies, which is PKCS#1 v1.5 as RS256
  // requires.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
    return false;
  }
  // Only 1 means a match. OpenSSL can also return negative values for errors, which a plain truth
  // test would take for success.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Checks the signature first and reads the claims after it, so no claim is evaluated from an
// unsigned payload. Failures are TokenInvalid except for expiry. The issuer must equal "iss" byte
// for byte, and now must be in seconds like the claims. Without expected_nonce the nonce is not
// examined, even if the token has one.
Result<ValidatedIdTokenClaims> validate_presented_id_token(std::string_view token, const IdTokenVerificationKey& key,
                                                           std::string_view issuer,
                                                           std::optional<std::string_view> expected_nonce,
                                                           std::int64_t now) {
  const auto invalid = base::unexpected(NativeAuthError::TokenInvalid);
  auto segments = split_id_token(token);
  if (!segments) return invalid;
  auto header = decode_json_segment<IdTokenHeader>(segments->header);
  if (!header) return invalid;
  // The token must name the very key that was passed in; the algorithm is fixed and not chosen by
  // the header.
  if (header->alg != "RS256" || base::is_blank(header->kid) || header->kid != key.key_id) return invalid;
  auto n = decode_secret(key.modulus);
  auto e = decode_secret(key.exponent);
  auto sig = decode_secret(segments->signature);
  if (!n || !e || !sig) return invalid;
  // The signature covers the encoded text "header.payload", not the decoded JSON: for "aa.bbb.c"
  // the length is 2 + 1 + 3 = 6, giving "aa.bbb".
  const std::string_view signed_part = token.substr(0, segments->header.size() + 1 + segments->payload.size());
  if (!verify_rs256(n->span(), e->span(), signed_part, sig->span())) return invalid;
  auto claims = decode_json_segment<IdTokenClaims>(segments->payload);
  if (!claims) return invalid;
  const IdTokenClaims& c = *claims;
  if (c.iss != issuer) return invalid;
  if (!c.aud.matches_exact()) return invalid;
  if (base::is_blank(c.sub) || base::is_blank(c.sid)) return invalid;
  // Written so that no value of the claims can overflow.
  if (now <= std::numeric_limits<std::int64_t>::max() - kIssuedAtLeeway && c.iat > now + kIssuedAtLeeway) {
    return invalid;
  }
  if (c.auth_time > c.iat) return invalid;
  // Must come before the lifetime check, whose unsigned difference is meaningful only when exp is
  // greater than iat.
  if (c.iat >= c.exp) return invalid;
  // Unsigned subtraction avoids signed overflow: iat = -1 with the largest exp gives 2^63, which
  // is refused. With iat = 100, exp = 1000 passes at exactly 900 and exp = 1001 does not.
  if (static_cast<std::uint64_t>(c.exp) - static_cast<std::uint64_t>(c.iat) >
      static_cast<std::uint64_t>(kMaxLifetime)) {
    return invalid;
  }
  // Comes after the signature, issuer, audience and lifetime checks, so TokenExpired means a token
  // that passed those but is too old. The nonce is compared later, so an expired token with a
  // wrong nonce also reports TokenExpired.
  if (now >= c.exp) return base::unexpected(NativeAuthError::TokenExpired);
  if (expected_nonce && (!c.nonce || *c.nonce != *expected_nonce)) return invalid;
  return ValidatedIdTokenClaims{c.sid, c.sub, c.auth_time, c.exp};
}

// A display check, not address validation: it wants an "@", at most 320 bytes after trimming, and
// no control characters.
std::optional<std::string> plausible_email(std::string_view text) {
  const std::string_view t = base::trim_white_space(text);
  if (t.empty() || t.size() > kMaxEmailBytes || t.find('@') == std::string_view::npos) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < t.size();) {
    std::size_t len = 0;
    // Works on code points because C1 controls are two bytes in UTF-8. U+0085 is C2 85 and must be
    // refused, while U+00C5 is C3 85 and must pass, which a test on single bytes could not tell
    // apart.
    const char32_t c = base::code_point_at(t, i, len);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    i += len;
  }
  return std::string(t);
}

// Reads the payload without verifying the signature, so the result is for display and must not
// decide identity or access. A malformed token, a missing member or an implausible address all
// give no value.
std::optional<std::string> id_token_email(std::string_view token) {
  auto segments = split_id_token(token);
  if (!segments) return std::nullopt;
  auto claim = decode_json_segment<EmailClaim>(segments->payload);
  if (!claim || !claim->email) return std::nullopt;
  return plausible_email(*claim->email);
}

}  // namespace auth::core
