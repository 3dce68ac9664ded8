// The formats a phone checks: validators, the two signed messages, the
// sealed envelope, against golden vectors made by the Node check (Node's
// Ed25519 and tweetnacl, no libsodium) and against that check run live.

#include "phone_pairing/wire.hpp"

#include <sodium.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "phone_pairing/node_check.hpp"
#include "test_paths.hpp"

namespace {

namespace pp_wire = phone_pairing::wire;
using nlohmann::json;

// Pins the pairing formats from several sides. Fixed keys from the golden file must reproduce
// known bytes, a published Ed25519 vector checks key derivation, and tables of rows probe the
// validators, signers and sealing on both sides of their limits. The last test runs the other way:
// it seals and signs with the app's code and has the Node script open and verify the result.
// golden() and the helpers below turn the fixture's JSON into the app's types.
const std::string kPhonePairingWirePhone = "phone_0123456789abcdef0123456789abcdef";
const std::string kPhonePairingWireDevice = "device_fedcba9876543210fedcba9876543210";

// Reads the file afresh on each call. A missing or malformed file makes parse throw, which fails
// the calling test.
json golden() {
  std::ifstream in(std::string(zorva_test::fixture_src_dir()) + "/phone_pairing_golden.json");
  return json::parse(in);
}

// Dereferences without a check, so it is only for keys known to be valid, such as the fixture's.
pp_wire::Key32 key_of(const std::string& b64url) { return *pp_wire::decode_key(b64url); }

// The values are given by position, so their order must follow EnvelopePlaintext. Two neighbouring
// texts swapped here would still compile.
pp_wire::EnvelopePlaintext plaintext_from(const json& j) {
  return {j["schemaVersion"],
          j["phoneId"],
          j["deviceId"],
          j["projectId"],
          j["serverId"],
          j["daemonPublicKeyB64"],
          j["relayEndpoint"],
          j["relayUseTls"].get<bool>(),
          base::SecretBytes::from_string(j["password"].get<std::string>()),
          j["issuedAt"].get<std::uint64_t>()};
}

pp_wire::EnvelopePlaintext sample_plaintext() { return plaintext_from(golden()["plaintext"]); }

// Whole outputs can be compared because nothing here is random: Ed25519 signatures are
// deterministic, and the ephemeral key comes from the fixture.
TEST(PhoneWire, NodeMadeGoldenVectorsEqualTheAppsBytes) {
  const json g = golden();
  const auto seed = *base::hex_decode(g["seed"].get<std::string>());
  const auto identity = pp_wire::IdentityKey::from_seed(seed);
  ASSERT_TRUE(identity);
  EXPECT_EQ(base::base64url_encode(identity->public_key()), g["identityPublicKey"]);

  const pp_wire::Key32 phone_key = key_of(g["phonePublicKey"]);
  const auto message = pp_wire::approval_message(kPhonePairingWirePhone, phone_key, kPhonePairingWireDevice);
  ASSERT_EQ(message.size(), pp_wire::kApprovalMessageBytes);
  EXPECT_EQ(base::hex_encode(message), g["approvalMessage"]);
  // The number 30 as four big-endian bytes; little-endian order would give 1e000000.
  EXPECT_EQ(base::hex_encode(std::span(message).first(4)), "0000001e");
  const auto approval = identity->sign_approval(kPhonePairingWirePhone, phone_key, kPhonePairingWireDevice);
  ASSERT_TRUE(approval);
  EXPECT_EQ(base::base64url_encode(*approval), g["approvalSignature"]);

  const auto plaintext = plaintext_from(g["plaintext"]);
  const auto text = pp_wire::plaintext_json(plaintext);
  ASSERT_TRUE(text);
  // Compared as text, not as parsed JSON: the sealed bytes below depend on the exact member order
  // and escaping.
  EXPECT_EQ(text->view(), g["plaintextJson"].get<std::string>());
  const pp_wire::Key32 ephemeral = key_of(g["ephemeralSecretKey"]);
  // Sealing normally uses a new ephemeral key each time, which would change the ciphertext on
  // every run. Passing in the fixture's key makes it repeatable.
  const auto sealed = pp_wire::seal_with_ephemeral_for_testing(phone_key, plaintext, ephemeral);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(base::base64url_encode(*sealed), g["sealed"]);
  // The project and time are taken from the plaintext, so the signature covers the same values
  // that are sealed inside.
  const auto signature = identity->sign_envelope(kPhonePairingWirePhone, kPhonePairingWireDevice, plaintext.project_id,
                                                 plaintext.issued_at, *sealed);
  ASSERT_TRUE(signature);
  EXPECT_EQ(base::base64url_encode(*signature), g["envelopeSignature"]);

  // The same construction as libsodium's own opener expects.
  const pp_wire::Key32 phone_secret = key_of(g["phoneSecretKey"]);
  // A sealed box is 48 bytes longer than its content: a 32-byte ephemeral public key and a 16-byte
  // authentication tag.
  std::vector<std::uint8_t> opened(sealed->size() - crypto_box_SEALBYTES);
  // The opener needs the phone's public key as well as its secret key, because the nonce is
  // derived from the ephemeral and recipient public keys. It returns 0 only when the tag verifies.
  ASSERT_EQ(crypto_box_seal_open(opened.data(), sealed->data(), sealed->size(), phone_key.data(), phone_secret.data()),
            0);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), g["plaintextJson"].get<std::string>());
}

// The RFC vector signs an empty message, which neither sign_approval nor sign_envelope builds. The
// public key is therefore checked through IdentityKey, and the signature through libsodium
// directly.
TEST(PhoneWire, Rfc8032TestOne) {
  const auto seed = *base::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto identity = pp_wire::IdentityKey::from_seed(seed);
  ASSERT_TRUE(identity);
  EXPECT_EQ(base::hex_encode(identity->public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::array<std::uint8_t, 64> signature{};
  // The direct libsodium calls below need the library initialised first.
  ASSERT_TRUE(base::crypto_init());
  // libsodium's Ed25519 secret key is 64 bytes: the seed followed by the public key.
  std::vector<std::uint8_t> secret(64);
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
  crypto_sign_detached(signature.data(), nullptr, nullptr, 0, secret.data());
  EXPECT_EQ(
      base::hex_encode(signature),
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
      "bbe24655141438e7a100b");
  // A seed one byte short is refused rather than padded.
  EXPECT_FALSE(pp_wire::IdentityKey::from_seed(std::span(seed).first(31)));
}

TEST(PhoneWire, Validators) {
  // Bytes of 0xfb encode to "-_v7" repeated, so the text holds both characters in which base64url
  // differs from standard base64. Without padding, 32 bytes take 43 characters.
  const std::string k43 = base::base64url_encode(std::vector<std::uint8_t>(32, 0xfb));
  ASSERT_EQ(k43.size(), 43u);
  std::string standard = k43;
  // Rewrites the same key in the standard alphabet, so "-_v7" becomes "+/v7". Only the alphabet
  // can then be the reason for refusing it.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // One emoji is four UTF-8 bytes, one code point and two UTF-16 units. 64 of them make 128 units
  // and pass, while 65 make 130 and fail, so the project limit counts UTF-16 units, not bytes or
  // code points.
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emoji65;
  for (int i = 0; i < 65; ++i) emoji65 += emoji;
  std::string emoji64;
  for (int i = 0; i < 64; ++i) emoji64 += emoji;

  struct Row {
    const char* what;
    bool got;
    bool want;
  };
  // Most limits appear as a pair, the last accepted value and the first refused one. "phone_" plus
  // 31 digits is 37 characters, hence substr(0, 37). Hosts of 255 and 256 bytes plus ":443" give
  // endpoints of 259 and 260 bytes. A port is limited by its number of digits, not its value, so
  // 99999 passes and 123456 does not.
  const std::vector<Row> rows = {
      {"phone id", pp_wire::lowercase_hex_id(kPhonePairingWirePhone, pp_wire::kPhonePrefix), true},
      {"upper-case hex", pp_wire::lowercase_hex_id("phone_0123456789ABCDEF0123456789ABCDEF", "phone_"), false},
      {"31 digits", pp_wire::lowercase_hex_id(kPhonePairingWirePhone.substr(0, 37), "phone_"), false},
      {"33 digits", pp_wire::lowercase_hex_id(kPhonePairingWirePhone + "0", "phone_"), false},
      {"device as phone", pp_wire::lowercase_hex_id(kPhonePairingWireDevice, "phone_"), false},
      {"43-char key", pp_wire::decode_key(k43).has_value(), true},
      {"standard alphabet", pp_wire::decode_key(standard).has_value(), false},
      {"trailing =", pp_wire::decode_key(k43 + "=").has_value(), false},
      {"44-char key", pp_wire::decode_key(k43 + "A").has_value(), false},
      {"45-char key", pp_wire::decode_key(k43 + "AA").has_value(), false},
      {"128 BMP chars", pp_wire::valid_project_id(std::string(64, 'a') + std::string(32, 'b') + std::string(32, 'c')),
       true},
      {"129 chars", pp_wire::valid_project_id(std::string(129, 'a')), false},
      {"64 emoji", pp_wire::valid_project_id(emoji64), true},
      {"65 emoji", pp_wire::valid_project_id(emoji65), false},
      {"leading space", pp_wire::valid_project_id(" p"), false},
      {"trailing space", pp_wire::valid_project_id("p "), false},
      {"tab inside", pp_wire::valid_project_id("p\tq"), false},
      {"U+0085 inside", pp_wire::valid_project_id("p\xC2\x85q"), false},
      {"empty project", pp_wire::valid_project_id(""), false},
      {"relay1:443", pp_wire::valid_relay_endpoint("relay1:443"), true},
      {"10.0.0.7:8443", pp_wire::valid_relay_endpoint("10.0.0.7:8443"), true},
      {"port 99999", pp_wire::valid_relay_endpoint("relay:99999"), true},
      {"starts with colon", pp_wire::valid_relay_endpoint(":443"), false},
      {"ends with colon", pp_wire::valid_relay_endpoint("relay:"), false},
      {"six-digit port", pp_wire::valid_relay_endpoint("relay:123456"), false},
      {"bracketed IPv6", pp_wire::valid_relay_endpoint("[::1]:443"), false},
      {"host with colon", pp_wire::valid_relay_endpoint("a:b:443"), false},
      {"259 bytes", pp_wire::valid_relay_endpoint(std::string(255, 'h') + ":443"), true},
      {"260 bytes", pp_wire::valid_relay_endpoint(std::string(256, 'h') + ":443"), false},
      {"server id", pp_wire::valid_server_id("Srv_1-a"), true},
      {"64-byte server id", pp_wire::valid_server_id(std::string(64, 's')), true},
      {"65-byte server id", pp_wire::valid_server_id(std::string(65, 's')), false},
      {"server id with dot", pp_wire::valid_server_id("srv.1"), false},
      {"server id with space", pp_wire::valid_server_id("srv 1"), false},
      {"512-byte password", pp_wire::valid_password(std::string(512, '~')), true},
      {"513-byte password", pp_wire::valid_password(std::string(513, '~')), false},
      {"empty password", pp_wire::valid_password(""), false},
      {"password with line feed", pp_wire::valid_password("pass\nword"), false},
      {"password with U+009F", pp_wire::valid_password("pass\xC2\x9Fword"), false},
      {"daemon key", pp_wire::valid_daemon_public_key(base::base64_encode(std::vector<std::uint8_t>(32, 1))), true},
      {"daemon key of 33 bytes",
       pp_wire::valid_daemon_public_key(base::base64_encode(std::vector<std::uint8_t>(33, 1))), false},
  };
  // EXPECT lets the loop go on, so one run reports every row that is wrong.
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

TEST(PhoneWire, SignersRefuseMalformedInputs) {
  const auto identity = pp_wire::IdentityKey::from_seed(std::vector<std::uint8_t>(32, 3));
  ASSERT_TRUE(identity);
  const pp_wire::Key32 phone_key{};
  const std::vector<std::uint8_t> sealed(100, 1);
  // Each identifier is well formed but stands in the other's place, so only the prefix check can
  // refuse it.
  EXPECT_FALSE(identity->sign_approval(kPhonePairingWireDevice, phone_key, kPhonePairingWireDevice));
  EXPECT_FALSE(identity->sign_approval(kPhonePairingWirePhone, phone_key, kPhonePairingWirePhone));
  EXPECT_TRUE(identity->sign_approval(kPhonePairingWirePhone, phone_key, kPhonePairingWireDevice));

  struct Row {
    std::uint64_t issued_at;
    std::size_t sealed_bytes;
    std::string project;
    bool want;
  };
  // Each refused row has one bad value, so it shows which rule applied. Both upper limits are
  // inclusive: kMaxIssuedAt and 4096 sealed bytes pass, and one more of either fails.
  const std::vector<Row> rows = {
      {0, 100, "p", false},
      {pp_wire::kMaxIssuedAt + 1, 100, "p", false},
      {pp_wire::kMaxIssuedAt, 100, "p", true},
      {1, 4096, "p", true},
      {1, 4097, "p", false},
      {1, 100, " p", false},
  };
  for (const Row& row : rows) {
    const std::vector<std::uint8_t> bytes(row.sealed_bytes, 1);
    EXPECT_EQ(
        identity->sign_envelope(kPhonePairingWirePhone, kPhonePairingWireDevice, row.project, row.issued_at, bytes)
            .has_value(),
        row.want)
        << row.issued_at << " " << row.sealed_bytes << " " << row.project;
  }
  EXPECT_FALSE(identity->sign_envelope(kPhonePairingWireDevice, kPhonePairingWireDevice, "p", 1, sealed));
  const auto message = pp_wire::envelope_message(kPhonePairingWirePhone, kPhonePairingWireDevice, "p", 1, sealed);
  // Everything but the identifiers, the project and the sealed bytes takes 54 bytes. Here that
  // gives 54 + 38 + 39 + 1 + 100 = 232.
  EXPECT_EQ(message.size(), 54 + kPhonePairingWirePhone.size() + kPhonePairingWireDevice.size() + 1 + sealed.size());
}

TEST(PhoneWire, SealingBoundsAndFieldRules) {
  const pp_wire::Key32 phone_key = key_of(golden()["phonePublicKey"]);
  // The bound applies to the JSON as sealed: 4,048 bytes seal to exactly
  // 4,096, one more is refused.
  const auto at_4048 = pp_wire::seal_json(phone_key, base::SecretBytes::from_string(std::string(4048, 'j')));
  ASSERT_TRUE(at_4048);
  EXPECT_EQ(at_4048->size(), pp_wire::kMaxSealedBytes);
  EXPECT_FALSE(pp_wire::seal_json(phone_key, base::SecretBytes::from_string(std::string(4049, 'j'))));

  // Fields at their largest (escaping doubling the password) stay well
  // below the bound.
  auto big = sample_plaintext();
  // Each quote is escaped with a backslash, so 512 bytes of password take 1,024 in the JSON. The
  // 128 backslashes of the project double to 256 in the same way.
  big.password = base::SecretBytes::from_string(std::string(512, '"'));
  big.relay_endpoint = std::string(255, 'r') + ":443";
  big.project_id = std::string(128, '\\');
  big.server_id = std::string(64, 's');
  const auto big_json = pp_wire::plaintext_json(big);
  ASSERT_TRUE(big_json);
  // Parsing gives back the 512 original quotes, so the escaping loses nothing.
  EXPECT_EQ(nlohmann::json::parse(big_json->view())["password"], std::string(512, '"'));
  // The sealed size is exactly the JSON plus the fixed overhead, so no padding is added.
  EXPECT_EQ(pp_wire::seal(phone_key, big)->size(), big_json->size() + pp_wire::kSealOverhead);

  struct Row {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the identifiers they
    // use are constants at namespace scope.
    void (*change)(pp_wire::EnvelopePlaintext&);
  };
  // Each change breaks one field of a plaintext that is otherwise the golden one, so a row that
  // seals points to the rule that was not applied.
  const std::vector<Row> broken = {
      {"schema", [](pp_wire::EnvelopePlaintext& p) { p.schema_version = "ZorvaPhoneEnvelopeV2"; }},
      {"phone id", [](pp_wire::EnvelopePlaintext& p) { p.phone_id = kPhonePairingWireDevice; }},
      {"device id", [](pp_wire::EnvelopePlaintext& p) { p.device_id = kPhonePairingWirePhone; }},
      {"project id", [](pp_wire::EnvelopePlaintext& p) { p.project_id = "p\n"; }},
      {"server id", [](pp_wire::EnvelopePlaintext& p) { p.server_id = "s.1"; }},
      {"daemon key length", [](pp_wire::EnvelopePlaintext& p) { p.daemon_public_key_b64 += "A"; }},
      {"relay endpoint", [](pp_wire::EnvelopePlaintext& p) { p.relay_endpoint = "relay"; }},
      {"password",
       [](pp_wire::EnvelopePlaintext& p) { p.password = base::SecretBytes::from_string(std::string(513, 'p')); }},
      {"issuedAt 0", [](pp_wire::EnvelopePlaintext& p) { p.issued_at = 0; }},
      {"issuedAt 2^53", [](pp_wire::EnvelopePlaintext& p) { p.issued_at = pp_wire::kMaxIssuedAt + 1; }},
  };
  for (const Row& row : broken) {
    // A new sample for each row, so that one row's damage does not carry over and hide a missing
    // check in the next.
    auto p = sample_plaintext();
    row.change(p);
    EXPECT_FALSE(pp_wire::seal(phone_key, p)) << row.what;
  }
}

TEST(PhoneWire, NodeCheckOpensWhatTheAppSealsAndVerifiesBothSignatures) {
  const json g = golden();
  const auto identity = pp_wire::IdentityKey::from_seed(std::vector<std::uint8_t>(32, 0x5a));
  ASSERT_TRUE(identity);
  // The fixture also holds the secret key for this public key, and the script needs that to open
  // the envelopes. The signing identity can be any, since its public key is sent along.
  const pp_wire::Key32 phone_key = key_of(g["phonePublicKey"]);
  const auto approval = identity->sign_approval(kPhonePairingWirePhone, phone_key, kPhonePairingWireDevice);
  ASSERT_TRUE(approval);
  json envelopes = json::array();
  const auto plaintext = sample_plaintext();
  // The smallest and largest times that the signer accepts. The largest also shows that the number
  // reaches JavaScript and comes back without rounding.
  for (const std::uint64_t at : {std::uint64_t{1}, pp_wire::kMaxIssuedAt}) {
    auto p = sample_plaintext();
    p.issued_at = at;
    const auto sealed = pp_wire::seal(phone_key, p);
    ASSERT_TRUE(sealed);
    const auto signature =
        identity->sign_envelope(kPhonePairingWirePhone, kPhonePairingWireDevice, p.project_id, at, *sealed);
    ASSERT_TRUE(signature);
    envelopes.push_back({{"phoneId", kPhonePairingWirePhone},
                         {"projectId", p.project_id},
                         {"ciphertext", base::base64url_encode(*sealed)},
                         {"signature", base::base64url_encode(*signature)},
                         {"issuedAt", at}});
  }
  // A signature over another issuedAt does not verify.
  json tampered = envelopes[0];
  tampered["issuedAt"] = 2;
  envelopes.push_back(tampered);

  // The script plays the phone: it gets the phone's secret key but only the public half of the
  // identity.
  const json answer = zorva_test::phone_check(
      {{"identityPublicKey", base::base64url_encode(identity->public_key())},
       {"deviceId", kPhonePairingWireDevice},
       {"phone",
        {{"phoneId", kPhonePairingWirePhone}, {"publicKey", g["phonePublicKey"]}, {"secretKey", g["phoneSecretKey"]}}},
       {"approvalSignature", base::base64url_encode(*approval)},
       {"envelopes", envelopes}});
  EXPECT_EQ(answer["approvalValid"], true);
  // Two real envelopes and the altered one, answered in the order they were sent.
  ASSERT_EQ(answer["envelopes"].size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answer["envelopes"][i]["signatureValid"], true);
    const json opened = json::parse(answer["envelopes"][i]["plaintext"].get<std::string>());
    // Apart from issuedAt, the sealed plaintexts equal the golden one, so replacing that member
    // gives the expected value. Both sides are parsed JSON, so member order does not matter here.
    json want = g["plaintext"];
    want["issuedAt"] = envelopes[i]["issuedAt"];
    EXPECT_EQ(opened, want);
  }
  EXPECT_EQ(answer["envelopes"][2]["signatureValid"], false);
}

}  // namespace
