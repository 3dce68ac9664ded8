/*
 * Checks the sign-in rules in auth::core, first as pure functions driven by tables of inputs, then
 * over HTTP against a test issuer. The table tests cover reason texts, issuer addresses,
 * authorization attempts, callback parsing, ID token checks, email plausibility and key selection,
 * with fixed clock values passed in so that results do not depend on the machine's time. The HTTP
 * tests chain the same functions: an attempt gives a URL, its answer gives a code, the code buys
 * tokens, and the key set supplies the key that verifies the ID token. In those tests a fault has
 * to be configured before the request that should show it.
 */
#include "auth/core.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "fixtures/control_plane_double.hpp"
#include "fixtures/test_jwt.hpp"
#include "platform/http.hpp"

namespace {

using auth::core::NativeAuthError;
using E = NativeAuthError;

constexpr std::string_view kIssuer = "https://id.example.test/api/tamsel-auth";

// Makes random draws fail for as long as the object lives. The destructor switches them back on
// even when a failed ASSERT leaves the test early, so later tests can still draw.
struct RandomFailure {
  RandomFailure() { base::random::set_failure_for_testing(true); }
  ~RandomFailure() { base::random::set_failure_for_testing(false); }
};

TEST(AuthCoreErrors, ReasonTextsAndNames) {
  // The rows stand in the order of the enum values, because the loop below uses the row index as
  // the expected number. The last two texts carry no auth_ prefix.
  const std::pair<E, std::string_view> rows[] = {
      {E::ConfigurationInvalid, "auth_configuration_invalid"},
      {E::RandomnessUnavailable, "auth_randomness_unavailable"},
      {E::CallbackInvalid, "auth_callback_invalid"},
      {E::CallbackStateMismatch, "auth_callback_state_mismatch"},
      {E::CallbackRejected, "auth_callback_rejected"},
      {E::TokenInvalid, "auth_token_invalid"},
      {E::TokenExpired, "auth_token_expired"},
      {E::JwksUnavailable, "auth_jwks_unavailable"},
      {E::SessionIdentityChanged, "auth_session_identity_changed"},
      {E::SessionUnavailable, "auth_session_unavailable"},
      {E::InProgress, "auth_in_progress"},
      {E::Cancelled, "auth_cancelled"},
      {E::CallbackReplayed, "auth_callback_replayed"},
      {E::BrowserUnavailable, "auth_browser_unavailable"},
      {E::ExchangeFailed, "auth_exchange_failed"},
      {E::RefreshFailed, "auth_refresh_failed"},
      {E::RevokeFailed, "auth_revoke_failed"},
      {E::CustodyUnavailable, "auth_custody_unavailable"},
      {E::CompanyUnavailable, "company_unavailable"},
      {E::ControlPlaneUnavailable, "control_plane_unavailable"},
  };
  static_assert(sizeof(NativeAuthError) == 1);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Pins each error to its number, for example TokenInvalid to 5 and ControlPlaneUnavailable to
    // 19. Inserting or reordering an enumerator shifts the later numbers and fails here; one
    // appended at the end goes unnoticed until it gets a row.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
    EXPECT_EQ(auth::core::reason(rows[i].first), rows[i].second);
  }
  EXPECT_EQ(auth::core::debug_name(E::TokenExpired), "TokenExpired");
  EXPECT_EQ(auth::core::debug_name(E::ControlPlaneUnavailable), "ControlPlaneUnavailable");
}

TEST(AuthCoreIssuer, Table) {
  struct Row {
    std::string_view input;
    std::optional<std::string_view> result;
  };
  const Row rows[] = {
      {"  https://id.example.test/api/tamsel-auth//  ", kIssuer},
      {"https://id.example.test/api/tamsel-auth", kIssuer},
      {"\thttps://id.example.test:8443/api/tamsel-auth/\n", "https://id.example.test:8443/api/tamsel-auth"},
      {"https://127.0.0.1:9/api/tamsel-auth", "https://127.0.0.1:9/api/tamsel-auth"},
      {"http://id.example.test/api/tamsel-auth", std::nullopt},
      {"http://127.0.0.1/api/tamsel-auth", std::nullopt},
      {"ftp://id.example.test/api/tamsel-auth", std::nullopt},
      {"https://id.example.test/api/tamsel-auth?x=1", std::nullopt},
      {"https://id.example.test/api/tamsel-auth?", std::nullopt},
      {"https://id.example.test/api/tamsel-auth#f", std::nullopt},
      {"https://user@id.example.test/api/tamsel-auth", std::nullopt},
      {"https://:pw@id.example.test/api/tamsel-auth", std::nullopt},
      {"https://user:@id.example.test/api/tamsel-auth", std::nullopt},
      {"https://id.example.test/api/tamsel-auth/more", std::nullopt},
      {"https://id.example.test/api", std::nullopt},
      {"https://id.example.test", std::nullopt},
      {"/api/tamsel-auth", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    auto r = auth::core::validate_issuer(row.input);
    // A row without a result expects ConfigurationInvalid, whichever rule the input breaks.
    if (row.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *row.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), E::ConfigurationInvalid);
    }
  }
}

// Accepts letters, digits, '-' and '_', so padding with '=' fails. An empty string passes, which
// is why callers also check the length. The cast matters because std::isalnum is undefined for
// negative char values.
bool in_base64url_alphabet(std::string_view s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST(AuthCoreAttempt, ShapeAndPairOrder) {
  // The untidy issuer shows that the attempt is built from the normalised form: the URL checks
  // below expect neither the spaces nor the trailing slash.
  auto a = auth::core::create_authorization_attempt("  https://id.example.test/api/tamsel-auth/ ");
  auto b = auth::core::create_authorization_attempt(kIssuer);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Unpadded base64url carries 6 bits per character, so 43 characters hold 32 random bytes (256 /
  // 6, rounded up) and 32 characters hold 24 bytes. 43 is also the shortest verifier PKCE allows.
  EXPECT_EQ(a->code_verifier.size(), 43u);
  EXPECT_EQ(a->state.size(), 32u);
  EXPECT_EQ(a->nonce.size(), 32u);
  for (std::string_view s : {a->code_verifier.view(), std::string_view(a->state), std::string_view(a->nonce)}) {
    EXPECT_TRUE(in_base64url_alphabet(s)) << s;
  }
  // Two attempts must share no value, and within one attempt state and nonce must come from
  // separate draws.
  EXPECT_NE(a->code_verifier.view(), b->code_verifier.view());
  EXPECT_NE(a->state, b->state);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->state, a->nonce);

  const auto& url = a->authorization_url;
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host, "id.example.test");
  EXPECT_EQ(url.path, "/api/tamsel-auth/oauth2/authorize");
  // rfind with position 0 can match only at the start, so this is a prefix test. It also fixes
  // max_age as the first parameter in the text.
  EXPECT_EQ(
      a->authorization_url_text.rfind("https://id.example.test/api/tamsel-auth/oauth2/authorize?max_age=3600&", 0), 0u);
  ASSERT_TRUE(url.query);
  const auto pairs = auth::core::form_decode(*url.query);
  // The S256 challenge hashes the verifier's 43 characters as text, not the bytes they encode.
  const std::string challenge =
      base::base64url_encode(std::span<const std::uint8_t>(base::sha256(a->code_verifier.view())));
  // Comparing whole vectors fixes the order and the number of parameters as well as their values,
  // so an added, dropped or moved parameter fails the test.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"max_age", "3600"},
      {"client_id", "tamsel-zorva-native"},
      {"redirect_uri", "tamsel-zorva://oauth/callback"},
      {"response_type", "code"},
      {"scope", "openid profile email offline_access"},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"state", a->state},
      {"nonce", a->nonce},
  };
  EXPECT_EQ(pairs, expected);
  // The decoded pairs cannot show how the text was escaped, since '+' and '%20' both stand for a
  // space in a form. These two checks look at the raw text: '+' for spaces, percent escapes for
  // ':' and '/'.
  EXPECT_NE(a->authorization_url_text.find("scope=openid+profile+email+offline_access"), std::string::npos);
  EXPECT_NE(a->authorization_url_text.find("redirect_uri=tamsel-zorva%3A%2F%2Foauth%2Fcallback"), std::string::npos);
}

// Randomness fails for the whole test, so the first call has two reasons to fail. Getting
// ConfigurationInvalid from it proves that the issuer is checked before anything is drawn; with a
// good issuer the random failure comes through.
TEST(AuthCoreAttempt, FailuresIssuerCheckedBeforeRandomness) {
  RandomFailure failing;
  auto bad = auth::core::create_authorization_attempt("http://id.example.test/api/tamsel-auth");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), E::ConfigurationInvalid);
  auto no_random = auth::core::create_authorization_attempt(kIssuer);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error(), E::RandomnessUnavailable);
  auto text = auth::core::random_base64url(300);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), E::RandomnessUnavailable);
}

TEST(AuthCoreAttempt, RandomTextLengthsAcrossDrawLimit) {
  auto t = auth::core::random_base64url(600);  // more than one draw
  ASSERT_TRUE(t);
  // The argument counts bytes and the result counts characters: 600 bytes are 200 groups of three,
  // each giving four characters, hence 800 with no padding.
  EXPECT_EQ(t->size(), 800u);
  EXPECT_TRUE(in_base64url_alphabet(*t));
}

TEST(AuthCoreCallback, Table) {
  const std::string good_state(32, 'A');
  const std::string base = "tamsel-zorva://oauth/callback?";
  struct Row {
    std::string url;
    // A string is the code the parser should return, and an error value is the failure it should
    // report.
    std::variant<std::string, NativeAuthError> result;
  };
  // Parameters may come in either order, unknown ones are ignored, and values are form-decoded, so
  // a%2Bb+c becomes "a+b c". The scheme ignores case but the host does not. State is compared
  // before error is looked at, so a wrong state with error=access_denied is a mismatch, not a
  // rejection. With the right state a non-empty error wins over a code, while an empty or repeated
  // error, state or code makes the callback invalid.
  const std::vector<Row> rows = {
      {base + "state=" + good_state + "&code=abc", std::string("abc")},
      {base + "code=a%2Bb+c&state=" + good_state + "&extra=1", std::string("a+b c")},
      {"TAMSEL-ZORVA://oauth/callback?state=" + good_state + "&code=x", std::string("x")},
      {base + "state=" + good_state + "&state=" + good_state + "&code=x", E::CallbackInvalid},
      {base + "state=&code=x", E::CallbackInvalid},
      {base + "code=x", E::CallbackInvalid},
      {base + "state=" + std::string(129, 'a') + "&code=x", E::CallbackInvalid},
      {base + "state=a.b&code=x", E::CallbackInvalid},
      {base + "state=ab%3D&code=x", E::CallbackInvalid},
      {"tamsel-zorva://oauth:8080/callback?state=" + good_state + "&code=x", E::CallbackInvalid},
      {base + "state=" + good_state + "&code=x#frag", E::CallbackInvalid},
      {"tamsel-zorva://other/callback?state=" + good_state + "&code=x", E::CallbackInvalid},
      {"tamsel-zorva://OAUTH/callback?state=" + good_state + "&code=x", E::CallbackInvalid},
      {"tamsel-zorva://oauth/callback/x?state=" + good_state + "&code=x", E::CallbackInvalid},
      {"tamsel-zorva://u@oauth/callback?state=" + good_state + "&code=x", E::CallbackInvalid},
      {"https://oauth/callback?state=" + good_state + "&code=x", E::CallbackInvalid},
      {base + "state=" + good_state + "&code=" + std::string(16384, 'c'), E::CallbackInvalid},
      {base + "state=" + std::string(32, 'B') + "&code=x", E::CallbackStateMismatch},
      {base + "state=" + std::string(32, 'B') + "&error=access_denied", E::CallbackStateMismatch},
      {base + "state=" + good_state + "&error=access_denied&code=x", E::CallbackRejected},
      {base + "state=" + good_state + "&error=&code=x", E::CallbackInvalid},
      {base + "state=" + good_state + "&error=a&error=b", E::CallbackInvalid},
      {base + "state=" + good_state, E::CallbackInvalid},
      {base + "state=" + good_state + "&code=", E::CallbackInvalid},
      {base + "state=" + good_state + "&code=a&code=b", E::CallbackInvalid},
  };
  for (const auto& row : rows) {
    // The trace is cut to 120 characters because one row carries a code of 16,384 characters.
    SCOPED_TRACE(row.url.substr(0, 120));
    auto r = auth::core::parse_authorization_callback(row.url, good_state);
    if (const auto* code = std::get_if<std::string>(&row.result)) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *code);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::get<NativeAuthError>(row.result));
    }
  }
  // Reads the state without an expected value to compare it with. 128 characters is the longest
  // accepted length; the table above refuses 129.
  auto state = auth::core::callback_route_state(base + "state=" + std::string(128, '-'));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, std::string(128, '-'));
}

// ---------------------------------------------------------------------------
// ID tokens

class AuthCoreIdToken : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the slow RSA key generation is not repeated for
  // each one. The tests share these keys and must not change them. small_ exists to be refused for
  // its size.
  static void SetUpTestSuite() {
    key_ = new test_jwt::RsaKey(test_jwt::RsaKey::generate(2048));
    other_ = new test_jwt::RsaKey(test_jwt::RsaKey::generate(2048));
    small_ = new test_jwt::RsaKey(test_jwt::RsaKey::generate(1024));
  }
  // The suite owns the keys through raw pointers, so they are freed here, after its last test.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete small_;
  }

  // Passed to the validator as the current time, and the base for the time claims, so the boundary
  // rows stay exact to the second.
  static constexpr std::int64_t kNow = 1'800'000'000;

  // A claim set that passes every check, for tests to copy and spoil. The times keep auth_time <=
  // iat <= now < exp, with a lifetime of 610 seconds, below the limit of 900. The spaces around
  // the email are there for the trimming check.
  static nlohmann::json claims() {
    return {{"iss", kIssuer},    {"aud", "tamsel-zorva-native"}, {"sub", "acct_1"},
            {"sid", "sess_1"},   {"auth_time", kNow - 100},      {"iat", kNow - 10},
            {"exp", kNow + 600}, {"nonce", "nonce-1"},           {"email", " a@b.example "}};
  }
  static nlohmann::json header() { return {{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}}; }
  // The id is k1 whichever key is given, matching header(), so a test can pair a wrong key with a
  // right id.
  static auth::core::IdTokenVerificationKey verification_key(const test_jwt::RsaKey& k) { return {k.e, "k1", k.n}; }
  // Signs exactly the given header and claims, with key_ unless another signer is passed. The
  // header is not adapted to the signer: a token signed by other_ still names k1, so only the
  // signature gives it away.
  static std::string token(const nlohmann::json& h, const nlohmann::json& c, const test_jwt::RsaKey* signer = nullptr) {
    return (signer ? *signer : *key_).token(h.dump(), c.dump());
  }

  static test_jwt::RsaKey* key_;
  static test_jwt::RsaKey* other_;
  static test_jwt::RsaKey* small_;
};
test_jwt::RsaKey* AuthCoreIdToken::key_ = nullptr;
test_jwt::RsaKey* AuthCoreIdToken::other_ = nullptr;
test_jwt::RsaKey* AuthCoreIdToken::small_ = nullptr;

TEST_F(AuthCoreIdToken, AcceptsAValidToken) {
  auto r = auth::core::validate_presented_id_token(token(header(), claims()), verification_key(*key_), kIssuer,
                                                   "nonce-1", kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sid, "sess_1");
  EXPECT_EQ(r->sub, "acct_1");
  EXPECT_EQ(r->auth_time, kNow - 100);
  EXPECT_EQ(r->exp, kNow + 600);

  // Without an expected nonce the claim is not looked at.
  auto c = claims();
  c.erase("nonce");
  EXPECT_TRUE(auth::core::validate_presented_id_token(token(header(), c), verification_key(*key_), kIssuer,
                                                      std::nullopt, kNow));
  // Moves each value to its accepted limit: an audience list with one member, iat and auth_time 60
  // seconds ahead of the clock, and a lifetime of 960 - 60 = 900 seconds. The next test steps just
  // past these limits with two members, 61 seconds and 901 seconds.
  c["aud"] = {"tamsel-zorva-native"};
  c["iat"] = kNow + 60;
  c["auth_time"] = kNow + 60;
  c["exp"] = kNow + 960;
  EXPECT_TRUE(auth::core::validate_presented_id_token(token(header(), c), verification_key(*key_), kIssuer,
                                                      std::nullopt, kNow));
}

// Each row spoils a valid token or its key and names the error expected for it. TokenExpired
// appears only where exp has been reached; the other rows give TokenInvalid.
TEST_F(AuthCoreIdToken, OneRowPerCheck) {
  const auto good = token(header(), claims());
  const auto parts_of = [](const std::string& t) { return auth::core::split_id_token(t).value(); };
  const auto good_parts = parts_of(good);
  // Edits a fresh copy of the valid claims and signs the result, so the signature still holds and
  // a refusal must come from the edited claim.
  auto with_claims = [&](auto edit) {
    auto c = claims();
    edit(c);
    return token(header(), c);
  };
  // Does the same for the header. Signing after the edit keeps the signature correct, so the
  // header rule itself is what refuses the token.
  auto with_header = [&](auto edit) {
    auto h = header();
    edit(h);
    return token(h, claims());
  };
  struct Row {
    std::string name;
    std::string token;
    NativeAuthError expected;
    auth::core::IdTokenVerificationKey key;
  };
  const auto k = verification_key(*key_);
  // Some rows turn on one detail. The altered payload stays valid JSON with the same claims plus
  // x, so only the signature check can catch it. The fractional exp has the same value as the good
  // one but is written with a decimal point, and is refused for its type. The issuer with an added
  // slash shows that iss is compared exactly, without the trimming validate_issuer does.
  const std::vector<Row> rows = {
      {"four segments", good + ".x", E::TokenInvalid, k},
      {"empty signature", good.substr(0, good.rfind('.') + 1), E::TokenInvalid, k},
      {"header not base64", "*" + good.substr(good.find('.')), E::TokenInvalid, k},
      {"header repeats a key",
       base::base64url_encode(std::string_view(R"({"alg":"RS256","kid":"k1","kid":"k1"})")) +
           good.substr(good.find('.')),
       E::TokenInvalid, k},
      {"alg none", with_header([](auto& h) { h["alg"] = "none"; }), E::TokenInvalid, k},
      {"blank kid", with_header([](auto& h) { h["kid"] = "  "; }), E::TokenInvalid, k},
      {"unknown kid", with_header([](auto& h) { h["kid"] = "k2"; }), E::TokenInvalid, k},
      {"key not base64", good, E::TokenInvalid, {k.exponent, "k1", k.modulus + "="}},
      {"signature not base64", good.substr(0, good.rfind('.') + 1) + "a=", E::TokenInvalid, k},
      {"another key", token(header(), claims(), other_), E::TokenInvalid, k},
      {"payload altered",
       std::string(good_parts.header) + "." +
           base::base64url_encode(std::string_view(claims().dump().replace(0, 1, "{\"x\":1,"))) + "." +
           std::string(good_parts.signature),
       E::TokenInvalid, k},
      {"1024-bit key", token(header(), claims(), small_), E::TokenInvalid, verification_key(*small_)},
      {"claims not an object", token(header(), nlohmann::json::array()), E::TokenInvalid, k},
      {"exp as fraction", with_claims([](auto& c) { c["exp"] = 1.8e9 + 600.0; }), E::TokenInvalid, k},
      {"no sid", with_claims([](auto& c) { c.erase("sid"); }), E::TokenInvalid, k},
      {"other iss", with_claims([](auto& c) { c["iss"] = std::string(kIssuer) + "/"; }), E::TokenInvalid, k},
      {"two-member aud", with_claims([](auto& c) {
         // A list is refused even though it contains the right client, because it has a second
         // member.
         c["aud"] = {"tamsel-zorva-native", "other"};
       }),
       E::TokenInvalid, k},
      {"aud number", with_claims([](auto& c) { c["aud"] = 5; }), E::TokenInvalid, k},
      {"blank sub", with_claims([](auto& c) { c["sub"] = " "; }), E::TokenInvalid, k},
      {"blank sid", with_claims([](auto& c) { c["sid"] = "\t "; }), E::TokenInvalid, k},
      {"iat now+61", with_claims([](auto& c) {
         // One second past the allowed 60. The lifetime is 600 - 61 = 539 seconds, so the lifetime
         // rule cannot be what refuses it.
         c["iat"] = kNow + 61;
         c["exp"] = kNow + 600;
       }),
       E::TokenInvalid, k},
      {"auth_time after iat", with_claims([](auto& c) { c["auth_time"] = kNow - 9; }), E::TokenInvalid, k},
      {"iat equals exp", with_claims([](auto& c) { c["exp"] = kNow - 10; }), E::TokenInvalid, k},
      {"lifetime 901", with_claims([](auto& c) { c["exp"] = kNow - 10 + 901; }), E::TokenInvalid, k},
      {"exp = now", with_claims([](auto& c) {
         // exp equal to the clock already counts as expired. iat moves back to the same second as
         // auth_time, which keeps the order of times and a positive lifetime, so expiry is the
         // only thing wrong.
         c["iat"] = kNow - 100;
         c["exp"] = kNow;
       }),
       E::TokenExpired, k},
      {"other nonce", with_claims([](auto& c) { c["nonce"] = "nonce-2"; }), E::TokenInvalid, k},
      {"no nonce", with_claims([](auto& c) { c.erase("nonce"); }), E::TokenInvalid, k},
      {"extreme times", with_claims([](auto& c) {
         // The difference between these limits does not fit in 64 signed bits, so the lifetime
         // cannot be found by plain subtraction; the token has to be refused all the same.
         c["iat"] = std::numeric_limits<std::int64_t>::min();
         c["auth_time"] = std::numeric_limits<std::int64_t>::min();
         c["exp"] = std::numeric_limits<std::int64_t>::max();
       }),
       E::TokenInvalid, k},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Issuer, nonce and clock stay the same for all rows; only the token and the key vary.
    auto r = auth::core::validate_presented_id_token(row.token, row.key, kIssuer, "nonce-1", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.expected);
  }
}

TEST_F(AuthCoreIdToken, KeyIdAndEmail) {
  auto kid = auth::core::id_token_key_id(token(header(), claims()));
  ASSERT_TRUE(kid);
  EXPECT_EQ(*kid, "k1");
  auto h = header();
  h["alg"] = "HS256";
  // The token still carries kid k1, so the refusal comes from the algorithm: a key id is given out
  // only for a header the verifier could use.
  EXPECT_FALSE(auth::core::id_token_key_id(token(h, claims())));

  // The address comes back trimmed. A missing claim or text that is no token gives no email rather
  // than an error.
  EXPECT_EQ(auth::core::id_token_email(token(header(), claims())), "a@b.example");
  auto c = claims();
  c.erase("email");
  EXPECT_EQ(auth::core::id_token_email(token(header(), c)), std::nullopt);
  EXPECT_EQ(auth::core::id_token_email("not a token"), std::nullopt);
}

TEST(AuthCoreEmail, Table) {
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, not just ASCII. Control characters
  // inside the address are refused, including DEL and U+0085. The length limit is 320: "a@" plus
  // 318 letters passes and one more letter fails.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"  user@example.test \n", "user@example.test"},
      {"user@example.test", "user@example.test"},
      {"\u00a0x@y\u3000", "x@y"},
      {"userexample.test", std::nullopt},
      {"user\t@example.test", std::nullopt},
      {"user\x7f@example.test", std::nullopt},
      {"user\u0085x@example.test", std::nullopt},
      {"   ", std::nullopt},
      {"a@" + std::string(318, 'b'), "a@" + std::string(318, 'b')},
      {"a@" + std::string(319, 'b'), std::nullopt},
  };
  for (const auto& [input, expected] : rows) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_EQ(auth::core::plausible_email(input), expected);
  }
}

// ---------------------------------------------------------------------------
// Key selection

TEST(AuthCoreKeySelection, Table) {
  using F = auth::core::KeySelectionFailure;
  // Each byte is 0x81, so the top bit is set and the modulus has its full size: 256 bytes make
  // 2048 bits and 1024 bytes make 8192.
  const std::string n256 = base::base64url_encode(std::string(256, '\x81'));
  const std::string n1024 = base::base64url_encode(std::string(1024, '\x81'));
  auto key = [&](std::string_view kid) {
    return nlohmann::json{{"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"}, {"kid", kid}, {"n", n256}, {"e", "AQAB"}};
  };
  auto doc = [](nlohmann::json keys) { return nlohmann::json{{"keys", keys}}.dump(); };
  // Puts the edited k1 behind an untouched k0, so the selection has to look past the first entry
  // and the fault sits in the key being asked for.
  auto edited = [&](auto edit) {
    auto k = key("k1");
    edit(k);
    return doc({key("k0"), k});
  };
  std::vector<nlohmann::json> many;
  // Ids run from k1 to k33. The first 32 form the largest accepted set, and asking for k32 there
  // reaches its last entry.
  for (int i = 0; i < 33; ++i) many.push_back(key("k" + std::to_string(i + 1)));
  std::vector<nlohmann::json> thirty_two(many.begin(), many.begin() + 32);

  struct Row {
    std::string name;
    std::string body;
    std::string kid;
    std::optional<F> failure;
  };
  // The failures fall into groups. Document covers the body as a whole: size, JSON form, number of
  // keys, a blank requested id, or an entry lacking required members, so one EC entry spoils a set
  // whose k1 is usable. The others concern the match: none, several, wrong algorithm or use, or
  // unusable key material. The oversized body is a valid document followed by 65,536 spaces, so
  // only its length can refuse it.
  const std::vector<Row> rows = {
      {"plain", doc({key("k1")}), "k1", std::nullopt},
      {"no use, other members", edited([](auto& k) {
         // The use member may be absent, although a value other than sig is refused further down,
         // and members the selection does not know are ignored.
         k.erase("use");
         k["x5c"] = {"ignored"};
       }),
       "k1", std::nullopt},
      {"32 keys", doc(thirty_two), "k32", std::nullopt},
      {"largest modulus", edited([&](auto& k) { k["n"] = n1024; }), "k1", std::nullopt},
      {"empty body", "", "k1", F::Document},
      {"body over 64 KiB", doc({key("k1")}) + std::string(65536, ' '), "k1", F::Document},
      {"blank kid", doc({key("k1")}), " ", F::Document},
      {"not JSON", "{", "k1", F::Document},
      {"repeated member", R"({"keys":[],"keys":[]})", "k1", F::Document},
      {"no keys", doc(nlohmann::json::array()), "k1", F::Document},
      {"33 keys", doc(many), "k1", F::Document},
      {"key without n", edited([](auto& k) { k.erase("n"); }), "k1", F::Document},
      {"EC key among them", doc({key("k1"), {{"kty", "EC"}, {"kid", "e"}, {"alg", "ES256"}}}), "k1", F::Document},
      {"unknown kid", doc({key("k1")}), "k2", F::NoMatchingKey},
      {"kid differs in case", doc({key("k1")}), "K1", F::NoMatchingKey},
      {"twin kids", doc({key("k1"), key("k1")}), "k1", F::SeveralMatchingKeys},
      {"use enc", edited([](auto& k) { k["use"] = "enc"; }), "k1", F::KeyAlgorithmOrUse},
      {"alg RS512", edited([](auto& k) { k["alg"] = "RS512"; }), "k1", F::KeyAlgorithmOrUse},
      {"kty oct", edited([](auto& k) { k["kty"] = "oct"; }), "k1", F::KeyAlgorithmOrUse},
      {"empty n", edited([](auto& k) { k["n"] = ""; }), "k1", F::KeyMaterial},
      {"n padded", edited([&](auto& k) { k["n"] = n256 + "="; }), "k1", F::KeyMaterial},
      {"1,024-bit modulus", edited([](auto& k) { k["n"] = base::base64url_encode(std::string(128, '\x81')); }), "k1",
       F::KeyMaterial},
      {"modulus of 1,025 bytes", edited([](auto& k) { k["n"] = base::base64url_encode(std::string(1025, '\x81')); }),
       "k1", F::KeyMaterial},
      {"exponent of 6 bytes", edited([](auto& k) { k["e"] = "AQABAQAB"; }), "k1", F::KeyMaterial},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = auth::core::select_rs256_verification_key_diagnostic(row.body, row.kid);
    if (row.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *row.failure);
    } else {
      ASSERT_TRUE(r);
      // The selected key carries the requested id, and its exponent stays in the base64url text of
      // the document rather than being decoded.
      EXPECT_EQ(r->key_id, row.kid);
      EXPECT_EQ(r->exponent, "AQAB");
    }
  }
}

TEST(AuthCoreKeySelection, VerificationKeyJsonForm) {
  const auth::core::IdTokenVerificationKey key{"AQAB", "k1", "mod"};
  const auto text = base::json::to_json(key);
  // Fixes the exact text: the member key_id is written as keyId, and the order is exponent, keyId,
  // modulus. Reading requires all three, so the last check, which leaves out modulus, fails.
  EXPECT_EQ(text, R"({"exponent":"AQAB","keyId":"k1","modulus":"mod"})");
  auto back = base::json::read_text<auth::core::IdTokenVerificationKey>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key);
  EXPECT_FALSE(base::json::read_text<auth::core::IdTokenVerificationKey>(R"({"exponent":"AQAB","keyId":"k1"})"));
}

}  // namespace

// ---------------------------------------------------------------------------
// The protocol rules against the issuer side of the control-plane double: a
// whole sign-in by hand (authorize, code exchange, key set, ID token), then
// one row per token and key-set fault the double can serve.

namespace issuer_double {

using test_doubles::ControlPlaneDouble;
namespace http = platform::http;

// Given to both the issuer double and the validator, so tokens are issued and judged by the same
// clock.
constexpr std::int64_t kNow = 1700000000;

// Runs a real HTTP client against the double. GoogleTest builds a new fixture for each test, so
// faults configured in one test do not carry over to the next.
class AuthCoreAgainstIssuer : public ::testing::Test {
 protected:
  AuthCoreAgainstIssuer()
      : runtime_(base::Runtime::Options{1, {}}),
        client_(runtime_, http::ClientOptions{std::chrono::seconds(5), std::chrono::seconds(10), cp_.ca_file()}) {
    // The tests later look for these values in the ID token and in the userinfo answer.
    cp_.configure_issuer(
        {{"now", kNow}, {"user", {{"sub", "user-7"}, {"sid", "sid-7"}, {"email", "kim@example.com"}}}});
  }

  // Status 0 with an empty body means that no response arrived, so a transport failure shows up as
  // a failed status check.
  struct Answer {
    long status = 0;
    std::string body;
  };
  // Waits for the asynchronous request to finish, so tests read as plain sequential steps. The
  // body is copied into a string and does not depend on the response object afterwards.
  Answer send(http::Request request) {
    // The same limit, 1 << 20 or 1,048,576, applies whatever the response status is.
    http::BodyPolicy policy = [](long) { return http::BodyLimit{1 << 20, true}; };
    auto sent = runtime_.block_on(client_.send(std::move(request), std::move(policy)));
    if (!sent) return {};
    return {sent->status, std::string(sent->body.view())};
  }
  // Takes a complete URL, unlike post_form, which adds its path to the issuer. Without a bearer
  // value no token is set on the request.
  Answer get(const std::string& url, std::optional<std::string> bearer = std::nullopt) {
    http::Request request(http::Method::Get, url);
    if (bearer) request.bearer(*bearer);
    return send(std::move(request));
  }
  Answer post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) {
    std::string body;
    // Names and values are encoded one by one before joining, so an '&' or '=' inside a value
    // cannot be taken for a separator.
    for (const auto& [name, value] : form) {
      if (!body.empty()) body.push_back('&');
      body += auth::core::form_encode(name) + "=" + auth::core::form_encode(value);
    }
    http::Request request(http::Method::Post, cp_.issuer() + path);
    request.header("content-type", "application/x-www-form-urlencoded");
    request.body(base::SecretBytes::from_string(body));
    return send(std::move(request));
  }

  // The attempt is kept beside the tokens because its nonce is needed later to validate the ID
  // token.
  struct SignIn {
    auth::core::AuthorizationAttempt attempt;
    nlohmann::json tokens;
  };
  // Authorize and exchange the code; the tokens as the issuer sent them.
  SignIn sign_in() {
    // This helper returns a value, so it can use only EXPECT checks; GoogleTest's ASSERT macros
    // need a function returning void.
    auto attempt = auth::core::create_authorization_attempt(cp_.issuer());
    EXPECT_TRUE(attempt);
    const auto authorized = get(attempt->authorization_url_text);
    EXPECT_EQ(authorized.status, 302);
    // The double's redirect answer carries the callback URL in its body, so no browser or custom
    // scheme handler is needed. Parsing also confirms that the state came back unchanged.
    auto code = auth::core::parse_authorization_callback(authorized.body, attempt->state);
    EXPECT_TRUE(code) << authorized.body;
    const auto exchanged = post_form("/oauth2/token", {{"grant_type", "authorization_code"},
                                                       {"code", code.value_or("")},
                                                       {"code_verifier", std::string(attempt->code_verifier.view())},
                                                       {"client_id", "tamsel-zorva-native"},
                                                       {"redirect_uri", "tamsel-zorva://oauth/callback"}});
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    // With exceptions turned off, a malformed body gives a discarded JSON value instead of
    // throwing.
    auto tokens = nlohmann::json::parse(exchanged.body, nullptr, false);
    // The code was for one exchange only.
    const auto again = post_form("/oauth2/token", {{"grant_type", "authorization_code"},
                                                   {"code", code.value_or("")},
                                                   {"code_verifier", std::string(attempt->code_verifier.view())},
                                                   {"client_id", "tamsel-zorva-native"},
                                                   {"redirect_uri", "tamsel-zorva://oauth/callback"}});
    // The second request repeats every field of the first, so its refusal can only come from the
    // code having been used.
    EXPECT_EQ(again.status, 400);
    return {std::move(*attempt), std::move(tokens)};
  }
  // Takes the key id from the token and picks that key from the issuer's set. The set is fetched
  // again on each call, so a key-set fault configured between two calls takes effect on the
  // second.
  base::Expected<auth::core::IdTokenVerificationKey, auth::core::KeySelectionFailure> key_for(
      const std::string& token) {
    const auto key_id = auth::core::id_token_key_id(token);
    return auth::core::select_rs256_verification_key_diagnostic(get(cp_.issuer() + "/jwks").body, key_id.value_or(""));
  }

  // Members are built in this order and destroyed in reverse. cp_ comes first because client_
  // needs its CA file, and runtime_ comes before client_, which is constructed with it.
  ControlPlaneDouble cp_;
  base::Runtime runtime_;
  http::Client client_;
};

TEST_F(AuthCoreAgainstIssuer, SignInRefreshAndUserinfo) {
  const auto signed_in = sign_in();
  const std::string id_token = signed_in.tokens["id_token"];
  auto key = key_for(id_token);
  ASSERT_TRUE(key);
  auto claims = auth::core::validate_presented_id_token(id_token, *key, cp_.issuer(), signed_in.attempt.nonce, kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub, "user-7");
  EXPECT_EQ(claims->sid, "sid-7");
  // The issuer grants the full 900 seconds, the longest lifetime the validator accepts.
  EXPECT_EQ(claims->exp, kNow + 900);
  EXPECT_EQ(auth::core::id_token_email(id_token), "kim@example.com");

  // A wrong verifier is refused.
  auto attempt = auth::core::create_authorization_attempt(cp_.issuer());
  ASSERT_TRUE(attempt);
  auto code = auth::core::parse_authorization_callback(get(attempt->authorization_url_text).body, attempt->state);
  ASSERT_TRUE(code);
  // The code is fresh and the verifier has the normal length of 43, so neither reuse nor a bad
  // length explains the refusal. A new attempt was needed because sign_in has already spent its
  // own code.
  EXPECT_EQ(post_form("/oauth2/token", {{"grant_type", "authorization_code"},
                                        {"code", *code},
                                        {"code_verifier", std::string(43, 'x')},
                                        {"client_id", "tamsel-zorva-native"},
                                        {"redirect_uri", "tamsel-zorva://oauth/callback"}})
                .status,
            400);

  // Refresh tokens rotate and are each good once.
  const std::string first = signed_in.tokens["refresh_token"];
  auto refresh = [&](const std::string& token) {
    return post_form("/oauth2/token",
                     {{"grant_type", "refresh_token"}, {"refresh_token", token}, {"client_id", "tamsel-zorva-native"}});
  };
  // The order of calls matters: the first token must be spent once before its second use can be
  // refused.
  const auto refreshed = refresh(first);
  ASSERT_EQ(refreshed.status, 200);
  const auto rotated = nlohmann::json::parse(refreshed.body);
  EXPECT_NE(rotated["refresh_token"], first);
  EXPECT_EQ(refresh(first).status, 400);
  // The replaced token still works after the old one was replayed, so in this double a replay does
  // not cancel the tokens that followed.
  EXPECT_EQ(refresh(rotated["refresh_token"]).status, 200);

  // Userinfo answers for a live access token only.
  const auto info = get(cp_.issuer() + "/oauth2/userinfo", rotated["access_token"].get<std::string>());
  // The access token comes from the first refresh and is still accepted after the second one.
  ASSERT_EQ(info.status, 200);
  const auto body = nlohmann::json::parse(info.body);
  EXPECT_EQ(body["sub"], "user-7");
  EXPECT_EQ(body["email"], "kim@example.com");
  EXPECT_EQ(get(cp_.issuer() + "/oauth2/userinfo", "unknown").status, 401);

  // An error from the authorization page comes back with the state.
  cp_.configure_issuer({{"authorizeError", "access_denied"}});
  auto denied_attempt = auth::core::create_authorization_attempt(cp_.issuer());
  ASSERT_TRUE(denied_attempt);
  auto denied =
      auth::core::parse_authorization_callback(get(denied_attempt->authorization_url_text).body, denied_attempt->state);
  ASSERT_FALSE(denied);
  // CallbackRejected is reported only once the state has matched, so this also shows that the
  // denial carried the right state.
  EXPECT_EQ(denied.error(), E::CallbackRejected);
}

TEST_F(AuthCoreAgainstIssuer, TokenFaults) {
  struct Row {
    std::string fault;
    E error;
  };
  const Row rows[] = {
      {"two_audiences", E::TokenInvalid}, {"expired_now", E::TokenExpired}, {"iat_future", E::TokenInvalid},
      {"lifetime_901", E::TokenInvalid},  {"other_iss", E::TokenInvalid},   {"other_nonce", E::TokenInvalid},
      {"blank_sid", E::TokenInvalid},     {"other_key", E::TokenInvalid},   {"alg_none", E::TokenInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // Set before sign_in because the fault has to go into the token while it is issued. Each row
    // therefore needs its own complete sign-in, with its own nonce.
    cp_.configure_issuer({{"tokenFault", row.fault}});
    const auto signed_in = sign_in();
    const std::string id_token = signed_in.tokens["id_token"];
    // The issuer's one signing key, whatever the token names.
    auto key = auth::core::select_rs256_verification_key_diagnostic(get(cp_.issuer() + "/jwks").body, "key-main");
    // Asking for the key by a fixed id avoids id_token_key_id, which refuses a header with an
    // unsuitable algorithm. That way a faulty token still reaches the validator, which is what
    // these rows test.
    ASSERT_TRUE(key);
    auto claims = auth::core::validate_presented_id_token(id_token, *key, cp_.issuer(), signed_in.attempt.nonce, kNow);
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error(), row.error);
  }
  cp_.configure_issuer({{"tokenFault", "unknown_kid"}});
  // This fault is kept out of the table because it shows earlier, at key selection: the set has no
  // key with the id the token names.
  auto unknown = key_for(sign_in().tokens["id_token"]);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), auth::core::KeySelectionFailure::NoMatchingKey);
}

TEST_F(AuthCoreAgainstIssuer, KeySetFaults) {
  // The token is issued before any fault is set and is reused for all rows, so only the key set
  // differs between them.
  const std::string id_token = sign_in().tokens["id_token"];
  using F = auth::core::KeySelectionFailure;
  struct Row {
    std::string fault;
    F failure;
  };
  const Row rows[] = {{"33_keys", F::Document},
                      {"twin_kids", F::SeveralMatchingKeys},
                      {"no_n", F::Document},
                      {"1024_bits", F::KeyMaterial},
                      {"use_enc", F::KeyAlgorithmOrUse}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    cp_.configure_issuer({{"jwksFault", row.fault}});
    auto key = key_for(id_token);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), row.failure);
  }
  // A null value clears the fault. The same token then finds its key again, which shows that the
  // failures above came from the key set and not from the token.
  cp_.configure_issuer({{"jwksFault", nullptr}});
  EXPECT_TRUE(key_for(id_token));
}

}  // namespace issuer_double
