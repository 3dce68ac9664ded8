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

namespace wire = phone_pairing::wire;
using nlohmann::json;

const std::string kPhone = "phone_0123456789abcdef0123456789abcdef";
const std::string kDevice = "device_fedcba9876543210fedcba9876543210";

json golden() {
  std::ifstream in(std::string(zorva_test::fixture_src_dir()) + "/phone_pairing_golden.json");
  return json::parse(in);
}

std::vector<std::uint8_t> bytes_of(const std::string& b64url) { return *base::base64url_decode(b64url); }
wire::Key32 key_of(const std::string& b64url) { return *wire::decode_key(b64url); }

wire::EnvelopePlaintext plaintext_from(const json& j) {
  return {j["schemaVersion"], j["phoneId"], j["deviceId"], j["projectId"], j["serverId"],
          j["daemonPublicKeyB64"], j["relayEndpoint"], j["relayUseTls"].get<bool>(),
          base::SecretBytes::from_string(j["password"].get<std::string>()), j["issuedAt"].get<std::uint64_t>()};
}

wire::EnvelopePlaintext sample_plaintext() { return plaintext_from(golden()["plaintext"]); }

TEST(PhoneWire, NodeMadeGoldenVectorsEqualTheAppsBytes) {
  const json g = golden();
  const auto seed = *base::hex_decode(g["seed"].get<std::string>());
  const auto identity = wire::IdentityKey::from_seed(seed);
  ASSERT_TRUE(identity);
  EXPECT_EQ(base::base64url_encode(identity->public_key()), g["identityPublicKey"]);

  const wire::Key32 phone_key = key_of(g["phonePublicKey"]);
  const auto message = wire::approval_message(kPhone, phone_key, kDevice);
  ASSERT_EQ(message.size(), wire::kApprovalMessageBytes);
  EXPECT_EQ(base::hex_encode(message), g["approvalMessage"]);
  EXPECT_EQ(base::hex_encode(std::span(message).first(4)), "0000001e");
  const auto approval = identity->sign_approval(kPhone, phone_key, kDevice);
  ASSERT_TRUE(approval);
  EXPECT_EQ(base::base64url_encode(*approval), g["approvalSignature"]);

  const auto plaintext = plaintext_from(g["plaintext"]);
  const auto text = wire::plaintext_json(plaintext);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), g["plaintextJson"].get<std::string>());
  const wire::Key32 ephemeral = key_of(g["ephemeralSecretKey"]);
  const auto sealed = wire::seal_with_ephemeral_for_testing(phone_key, plaintext, ephemeral);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(base::base64url_encode(*sealed), g["sealed"]);
  const auto signature =
      identity->sign_envelope(kPhone, kDevice, plaintext.project_id, plaintext.issued_at, *sealed);
  ASSERT_TRUE(signature);
  EXPECT_EQ(base::base64url_encode(*signature), g["envelopeSignature"]);

  // The same construction as libsodium's own opener expects.
  const wire::Key32 phone_secret = key_of(g["phoneSecretKey"]);
  std::vector<std::uint8_t> opened(sealed->size() - crypto_box_SEALBYTES);
  ASSERT_EQ(crypto_box_seal_open(opened.data(), sealed->data(), sealed->size(), phone_key.data(), phone_secret.data()), 0);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), g["plaintextJson"].get<std::string>());
}

TEST(PhoneWire, Rfc8032TestOne) {
  const auto seed = *base::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto identity = wire::IdentityKey::from_seed(seed);
  ASSERT_TRUE(identity);
  EXPECT_EQ(base::hex_encode(identity->public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::array<std::uint8_t, 64> signature{};
  ASSERT_TRUE(base::crypto_init());
  std::vector<std::uint8_t> secret(64);
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), secret.data(), seed.data());
  crypto_sign_detached(signature.data(), nullptr, nullptr, 0, secret.data());
  EXPECT_EQ(base::hex_encode(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
            "bbe24655141438e7a100b");
  EXPECT_FALSE(wire::IdentityKey::from_seed(std::span(seed).first(31)));
}

TEST(PhoneWire, Validators) {
  const std::string k43 = base::base64url_encode(std::vector<std::uint8_t>(32, 0xfb));
  ASSERT_EQ(k43.size(), 43u);
  std::string standard = k43;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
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
  const std::vector<Row> rows = {
      {"phone id", wire::lowercase_hex_id(kPhone, wire::kPhonePrefix), true},
      {"upper-case hex", wire::lowercase_hex_id("phone_0123456789ABCDEF0123456789ABCDEF", "phone_"), false},
      {"31 digits", wire::lowercase_hex_id(kPhone.substr(0, 37), "phone_"), false},
      {"33 digits", wire::lowercase_hex_id(kPhone + "0", "phone_"), false},
      {"device as phone", wire::lowercase_hex_id(kDevice, "phone_"), false},
      {"43-char key", wire::decode_key(k43).has_value(), true},
      {"standard alphabet", wire::decode_key(standard).has_value(), false},
      {"trailing =", wire::decode_key(k43 + "=").has_value(), false},
      {"44-char key", wire::decode_key(k43 + "A").has_value(), false},
      {"45-char key", wire::decode_key(k43 + "AA").has_value(), false},
      {"128 BMP chars", wire::valid_project_id(std::string(64, 'a') + std::string(32, 'b') + std::string(32, 'c')), true},
      {"129 chars", wire::valid_project_id(std::string(129, 'a')), false},
      {"64 emoji", wire::valid_project_id(emoji64), true},
      {"65 emoji", wire::valid_project_id(emoji65), false},
      {"leading space", wire::valid_project_id(" p"), false},
      {"trailing space", wire::valid_project_id("p "), false},
      {"tab inside", wire::valid_project_id("p\tq"), false},
      {"U+0085 inside", wire::valid_project_id("p\xC2\x85q"), false},
      {"empty project", wire::valid_project_id(""), false},
      {"relay1:443", wire::valid_relay_endpoint("relay1:443"), true},
      {"10.0.0.7:8443", wire::valid_relay_endpoint("10.0.0.7:8443"), true},
      {"port 99999", wire::valid_relay_endpoint("relay:99999"), true},
      {"starts with colon", wire::valid_relay_endpoint(":443"), false},
      {"ends with colon", wire::valid_relay_endpoint("relay:"), false},
      {"six-digit port", wire::valid_relay_endpoint("relay:123456"), false},
      {"bracketed IPv6", wire::valid_relay_endpoint("[::1]:443"), false},
      {"host with colon", wire::valid_relay_endpoint("a:b:443"), false},
      {"259 bytes", wire::valid_relay_endpoint(std::string(255, 'h') + ":443"), true},
      {"260 bytes", wire::valid_relay_endpoint(std::string(256, 'h') + ":443"), false},
      {"server id", wire::valid_server_id("Srv_1-a"), true},
      {"64-byte server id", wire::valid_server_id(std::string(64, 's')), true},
      {"65-byte server id", wire::valid_server_id(std::string(65, 's')), false},
      {"server id with dot", wire::valid_server_id("srv.1"), false},
      {"server id with space", wire::valid_server_id("srv 1"), false},
      {"512-byte password", wire::valid_password(std::string(512, '~')), true},
      {"513-byte password", wire::valid_password(std::string(513, '~')), false},
      {"empty password", wire::valid_password(""), false},
      {"password with line feed", wire::valid_password("pass\nword"), false},
      {"password with U+009F", wire::valid_password("pass\xC2\x9Fword"), false},
      {"daemon key", wire::valid_daemon_public_key(base::base64_encode(std::vector<std::uint8_t>(32, 1))), true},
      {"daemon key of 33 bytes", wire::valid_daemon_public_key(base::base64_encode(std::vector<std::uint8_t>(33, 1))),
       false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

TEST(PhoneWire, SignersRefuseMalformedInputs) {
  const auto identity = wire::IdentityKey::from_seed(std::vector<std::uint8_t>(32, 3));
  ASSERT_TRUE(identity);
  const wire::Key32 phone_key{};
  const std::vector<std::uint8_t> sealed(100, 1);
  EXPECT_FALSE(identity->sign_approval(kDevice, phone_key, kDevice));
  EXPECT_FALSE(identity->sign_approval(kPhone, phone_key, kPhone));
  EXPECT_TRUE(identity->sign_approval(kPhone, phone_key, kDevice));

  struct Row {
    std::uint64_t issued_at;
    std::size_t sealed_bytes;
    std::string project;
    bool want;
  };
  const std::vector<Row> rows = {
      {0, 100, "p", false},
      {wire::kMaxIssuedAt + 1, 100, "p", false},
      {wire::kMaxIssuedAt, 100, "p", true},
      {1, 4096, "p", true},
      {1, 4097, "p", false},
      {1, 100, " p", false},
  };
  for (const Row& row : rows) {
    const std::vector<std::uint8_t> bytes(row.sealed_bytes, 1);
    EXPECT_EQ(identity->sign_envelope(kPhone, kDevice, row.project, row.issued_at, bytes).has_value(), row.want)
        << row.issued_at << " " << row.sealed_bytes << " " << row.project;
  }
  EXPECT_FALSE(identity->sign_envelope(kDevice, kDevice, "p", 1, sealed));
  const auto message = wire::envelope_message(kPhone, kDevice, "p", 1, sealed);
  EXPECT_EQ(message.size(), 54 + kPhone.size() + kDevice.size() + 1 + sealed.size());
}

TEST(PhoneWire, SealingBoundsAndFieldRules) {
  const wire::Key32 phone_key = key_of(golden()["phonePublicKey"]);
  // The bound applies to the JSON as sealed: 4,048 bytes seal to exactly
  // 4,096, one more is refused.
  const auto at_4048 = wire::seal_json(phone_key, base::SecretBytes::from_string(std::string(4048, 'j')));
  ASSERT_TRUE(at_4048);
  EXPECT_EQ(at_4048->size(), wire::kMaxSealedBytes);
  EXPECT_FALSE(wire::seal_json(phone_key, base::SecretBytes::from_string(std::string(4049, 'j'))));

  // Fields at their largest (escaping doubling the password) stay well
  // below the bound.
  auto big = sample_plaintext();
  big.password = base::SecretBytes::from_string(std::string(512, '"'));
  big.relay_endpoint = std::string(255, 'r') + ":443";
  big.project_id = std::string(128, '\\');
  big.server_id = std::string(64, 's');
  const auto big_json = wire::plaintext_json(big);
  ASSERT_TRUE(big_json);
  EXPECT_EQ(nlohmann::json::parse(big_json->view())["password"], std::string(512, '"'));
  EXPECT_EQ(wire::seal(phone_key, big)->size(), big_json->size() + wire::kSealOverhead);

  struct Row {
    const char* what;
    void (*change)(wire::EnvelopePlaintext&);
  };
  const std::vector<Row> broken = {
      {"schema", [](wire::EnvelopePlaintext& p) { p.schema_version = "ZorvaPhoneEnvelopeV2"; }},
      {"phone id", [](wire::EnvelopePlaintext& p) { p.phone_id = kDevice; }},
      {"device id", [](wire::EnvelopePlaintext& p) { p.device_id = kPhone; }},
      {"project id", [](wire::EnvelopePlaintext& p) { p.project_id = "p\n"; }},
      {"server id", [](wire::EnvelopePlaintext& p) { p.server_id = "s.1"; }},
      {"daemon key length", [](wire::EnvelopePlaintext& p) { p.daemon_public_key_b64 += "A"; }},
      {"relay endpoint", [](wire::EnvelopePlaintext& p) { p.relay_endpoint = "relay"; }},
      {"password", [](wire::EnvelopePlaintext& p) { p.password = base::SecretBytes::from_string(std::string(513, 'p')); }},
      {"issuedAt 0", [](wire::EnvelopePlaintext& p) { p.issued_at = 0; }},
      {"issuedAt 2^53", [](wire::EnvelopePlaintext& p) { p.issued_at = wire::kMaxIssuedAt + 1; }},
  };
  for (const Row& row : broken) {
    auto p = sample_plaintext();
    row.change(p);
    EXPECT_FALSE(wire::seal(phone_key, p)) << row.what;
  }
}

TEST(PhoneWire, NodeCheckOpensWhatTheAppSealsAndVerifiesBothSignatures) {
  const json g = golden();
  const auto identity = wire::IdentityKey::from_seed(std::vector<std::uint8_t>(32, 0x5a));
  ASSERT_TRUE(identity);
  const wire::Key32 phone_key = key_of(g["phonePublicKey"]);
  const auto approval = identity->sign_approval(kPhone, phone_key, kDevice);
  ASSERT_TRUE(approval);
  json envelopes = json::array();
  const auto plaintext = sample_plaintext();
  for (const std::uint64_t at : {std::uint64_t{1}, wire::kMaxIssuedAt}) {
    auto p = sample_plaintext();
    p.issued_at = at;
    const auto sealed = wire::seal(phone_key, p);
    ASSERT_TRUE(sealed);
    const auto signature = identity->sign_envelope(kPhone, kDevice, p.project_id, at, *sealed);
    ASSERT_TRUE(signature);
    envelopes.push_back({{"phoneId", kPhone}, {"projectId", p.project_id}, {"ciphertext", base::base64url_encode(*sealed)},
                         {"signature", base::base64url_encode(*signature)}, {"issuedAt", at}});
  }
  // A signature over another issuedAt does not verify.
  json tampered = envelopes[0];
  tampered["issuedAt"] = 2;
  envelopes.push_back(tampered);

  const json answer = zorva_test::phone_check({{"identityPublicKey", base::base64url_encode(identity->public_key())},
                                               {"deviceId", kDevice},
                                               {"phone", {{"phoneId", kPhone}, {"publicKey", g["phonePublicKey"]},
                                                          {"secretKey", g["phoneSecretKey"]}}},
                                               {"approvalSignature", base::base64url_encode(*approval)},
                                               {"envelopes", envelopes}});
  EXPECT_EQ(answer["approvalValid"], true);
  ASSERT_EQ(answer["envelopes"].size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answer["envelopes"][i]["signatureValid"], true);
    const json opened = json::parse(answer["envelopes"][i]["plaintext"].get<std::string>());
    json want = g["plaintext"];
    want["issuedAt"] = envelopes[i]["issuedAt"];
    EXPECT_EQ(opened, want);
  }
  EXPECT_EQ(answer["envelopes"][2]["signatureValid"], false);
}

}  // namespace
