// Phone pairing through zorva-harness: a real sign-in through the issuer
// double, a repository picked and its daemon started by the fake launcher
// (which writes the daemon's home files), then identity, approval, sealing
// and forgetting as the page sees them; the log is scanned afterwards.

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "fixtures/control_plane_double.hpp"
#include "harness/harness_client.hpp"
#include "harness/stepped_harness.hpp"
#include "kavri_daemon/launcher_support.hpp"
#include "phone_pairing/node_check.hpp"
#include "platform/http.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The approve, approved, seal and forget requests below all carry this one id, so each step acts
// on the same phone.
const std::string kPhone = "phone_0123456789abcdef0123456789abcdef";

using zorva_test::parsed;

using zorva_test::read_whole_file;

// The steps form one sequence and can't be reordered freely: approval is refused until the sign-in
// completes, sealing expects the approved phone and the daemon started by the ensure call, and the
// log is read only after the harness has finished.
TEST(PhonePairingHarness, PairSealAndForgetAsThePageSeesThemWithNothingSecretInTheLog) {
  test_doubles::ControlPlaneDouble issuer;
  zorva_test::FakeRuntime fake;
  zorva_test::HarnessHome home;

  const fs::path tools = home.home() / ".tamsel" / "tools";
  fs::create_directories(tools);
  zorva_test::FakeRuntime::write_manifest(tools / "bundled-runtime.json", zorva_test::FakeRuntime::node().string(),
                                          zorva_test::FakeRuntime::cli().string());
  const fs::path opened = home.root.path() / "opened-url";
  const fs::path opener = home.root.path() / "opener";
  // The script writes to a .tmp name and then renames it, so the polling loop below sees either no
  // file or the complete address, not a partial one. Using printf with '%s' keeps percent signs in
  // the address literal and adds no trailing newline.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened.string() << ".tmp\" && mv \""
                        << opened.string() << ".tmp\" \"" << opened.string() << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  // canonical() needs a path that exists, so it resolves the root and "Repo" is appended before
  // being created on the next line.
  const fs::path checkout = fs::canonical(home.root.path()) / "Repo";
  fs::create_directories(checkout / ".git");
  std::ofstream(checkout / ".git" / "config") << "[core]\n\tbare = false\n";

  auto env = home.environment();
  env["TAMSEL_ZORVA_AUTH_ISSUER"] = issuer.issuer();
  env["TAMSEL_ZORVA_CONTROL_PLANE_URL"] = issuer.origin();
  env["ZORVA_HARNESS_CA_FILE"] = issuer.ca_file();
  env["ZORVA_HARNESS_OPENER"] = opener.string();
  env["ZORVA_FAKE_RUNTIME_DIR"] = fake.script_dir().string();
  env["TAMSEL_ZORVA_RELAY_ENDPOINT"] = "relay.test:443";
  env["TAMSEL_ZORVA_RELAY_TLS"] = "1";
  // U+202E is the right-to-left override, an invisible character. The identity must come back
  // without it, as "MyMac".
  env["ZORVA_HARNESS_COMPUTER_NAME"] = "My\u202EMac";
  // A fixed clock lets the envelope's time be compared exactly: issuedAt is this value without its
  // last six digits, so 1765000000123456789 gives 1765000000123.
  env["ZORVA_HARNESS_PHONE_CLOCK"] = "1765000000123456789";
  zorva_test::SteppedHarness h(env);
  ASSERT_TRUE(h.started());

  std::uint8_t phone_public[32];
  std::uint8_t phone_secret[32];
  crypto_box_keypair(phone_public, phone_secret);
  const std::string phone_key = base::base64url_encode(std::span<const std::uint8_t>(phone_public, 32));
  const json approve_args = {{"request", {{"phoneId", kPhone}, {"phonePublicKey", phone_key}}}};
  const json signed_out = {{"code", "signed_out"}, {"message", "Sign in to pair a phone with this computer."}};

  // Before signing in.
  EXPECT_EQ(h.settled("zorva_phone_existing_identity", json::object()), R"({"ok":true,"value":null})");
  // The "side" window gets the window refusal even though nobody is signed in yet, so this error
  // takes precedence over signed_out.
  EXPECT_EQ(parsed(h.settled("zorva_phone_identity", json::object(), "side"))["error"],
            (json{{"code", "not_allowed"}, {"message", "This window can't pair phones."}}));
  EXPECT_EQ(parsed(h.settled("zorva_phone_pairing_approve", approve_args))["error"], signed_out);
  // Asked again because the refused identity and approve calls must not have created an identity
  // as a side effect.
  EXPECT_EQ(h.settled("zorva_phone_existing_identity", json::object()), R"({"ok":true,"value":null})");
  // The request has an unexpected field x and also comes from the "side" window. A plain string
  // error, unlike the code and message object above, tells a rejected argument from a window
  // refusal.
  EXPECT_TRUE(
      parsed(h.settled("zorva_phone_forget_phone", {{"request", {{"phoneId", kPhone}, {"x", 1}}}}, "side"))["error"]
          .is_string());

  // Sign in: the opener records the address, the "browser" authorizes, the
  // callback comes back as a URL opened later.
  const int begin = h.start("zorva_native_auth_begin", json::object());
  std::string url;
  // Polls for about ten seconds at most (1000 tries of 10 ms), and an empty read counts as not
  // written yet.
  for (int i = 0; i < 1000 && url.empty(); ++i) {
    url = read_whole_file(opened);
    if (url.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(url.empty());
  platform::http::ClientOptions options;
  options.ca_file_for_testing = issuer.ca_file();
  platform::http::Request request(platform::http::Method::Get, url);
  const platform::http::BodyPolicy policy = [](long) { return platform::http::BodyLimit{1 << 16, true}; };
  auto authorized = platform::http::perform(request, policy, options);
  // The 302 must arrive unfollowed: the test takes the callback address from the response body and
  // hands it to the harness itself.
  ASSERT_TRUE(authorized && authorized->status == 302);
  ASSERT_TRUE(h.send({{"openUrls", json::array({std::string(authorized->body.view())})}}));
  // The comma after the id keeps a prefix such as 1 from matching the reply to 12.
  ASSERT_EQ(h.wait_for("{\"id\":" + std::to_string(begin) + ","),
            "{\"id\":" + std::to_string(begin) + R"(,"ok":true,"value":null})");

  // The identity, with the computer name cleaned.
  const json identity = parsed(h.settled("zorva_phone_identity", json::object()));
  ASSERT_EQ(identity["ok"], true) << identity;
  EXPECT_EQ(identity["value"]["computerName"], "MyMac");
  const std::string identity_key = identity["value"]["identityPublicKey"];
  EXPECT_EQ(parsed(h.settled("zorva_phone_existing_identity", json::object()))["value"], identity["value"]);

  const json approval = parsed(h.settled("zorva_phone_pairing_approve", approve_args));
  ASSERT_EQ(approval["ok"], true) << approval;
  // A 64-byte signature in unpadded base64url is 86 characters: 63 bytes give 84 and the last byte
  // gives 2.
  EXPECT_EQ(approval["value"]["approvalSignature"].get<std::string>().size(), 86u);
  EXPECT_EQ(h.settled("zorva_phone_approved", {{"request", {{"phoneId", kPhone}}}}),
            R"({"ok":true,"value":{"approved":true}})");

  // A project whose daemon the fake launcher starts.
  ASSERT_EQ(
      h.settled("zorva_local_repository_setup_bind", {{"request", {{"accountRef", "acct"}, {"deviceRef", "dev"}}}}),
      R"({"ok":true,"value":{"status":"bound"}})");
  // The folder choice is sent ahead, since settled() waits for the pick to finish and leaves no
  // chance to answer in between.
  ASSERT_TRUE(h.send({{"dialog", {{"path", checkout.string()}}}}));
  const json picked = parsed(h.settled("zorva_local_repository_pick", json::object()));
  ASSERT_EQ(picked["value"]["status"], "selected") << picked;
  const std::string handle = picked["value"]["repositoryHandleId"];
  const json ensured = parsed(h.settled("zorva_kavri_daemon_ensure", {{"request", {{"repositoryHandleId", handle}}}}));
  ASSERT_EQ(ensured["ok"], true) << ensured;

  // Repo carries the handle whose daemon is running, while Elsewhere has only a project key. One
  // phone and two projects therefore give one envelope and one skipped entry.
  const json seal_args = {
      {"request",
       {{"phones", json::array({{{"phoneId", kPhone}, {"publicKey", phone_key}}})},
        {"projects", json::array({{{"projectId", "Repo"}, {"repositoryHandleId", handle}, {"projectKey", nullptr}},
                                  {{"projectId", "Elsewhere"}, {"projectKey", "pd_elsewhere"}}})}}}};
  const std::string sealed_text = h.settled("zorva_phone_envelopes_seal", seal_args);
  const json sealed = parsed(sealed_text);
  ASSERT_EQ(sealed["ok"], true) << sealed_text;
  ASSERT_EQ(sealed["value"]["envelopes"].size(), 1u) << sealed_text;
  const json envelope = sealed["value"]["envelopes"][0];
  EXPECT_EQ(envelope["issuedAt"], 1765000000123u);
  EXPECT_EQ(sealed["value"]["skipped"],
            json::array({{{"projectId", "Elsewhere"},
                          {"code", "not_running"},
                          {"message", "The project's agent runtime isn't running on this computer."}}}));

  const std::string device_id = [&] {
    const json session = parsed(h.settled("zorva_native_auth_session", json::object()));
    return session["value"]["deviceId"].get<std::string>();
  }();
  // Checks the results from the phone's side: the signatures against the identity key, and the
  // envelope opened with the secret key, which was not sent to the harness.
  const json check = zorva_test::phone_check(
      {{"identityPublicKey", identity_key},
       {"deviceId", device_id},
       {"phone",
        {{"phoneId", kPhone},
         {"publicKey", phone_key},
         {"secretKey", base::base64url_encode(std::span<const std::uint8_t>(phone_secret, 32))}}},
       {"approvalSignature", approval["value"]["approvalSignature"]},
       {"envelopes", json::array({envelope})}});
  EXPECT_EQ(check["approvalValid"], true);
  ASSERT_EQ(check["envelopes"].size(), 1u);
  EXPECT_EQ(check["envelopes"][0]["signatureValid"], true);
  const json plaintext = parsed(check["envelopes"][0]["plaintext"].get<std::string>());
  // Read from the fake daemon's own record rather than from a harness reply, so the comparison is
  // independent. The log scan searches for the same value.
  const std::string password = (*fake.daemon())["password"];
  EXPECT_EQ(plaintext["password"], password);
  EXPECT_EQ(plaintext["serverId"], "fake-server-1");
  EXPECT_EQ(plaintext["relayEndpoint"], "relay.test:443");
  EXPECT_EQ(plaintext["projectId"], "Repo");

  // Forget: the phone is no longer approved, and sealing says so.
  EXPECT_EQ(h.settled("zorva_phone_forget_phone", {{"request", {{"phoneId", kPhone}}}}), R"({"ok":true,"value":null})");
  EXPECT_EQ(h.settled("zorva_phone_approved", {{"request", {{"phoneId", kPhone}}}}),
            R"({"ok":true,"value":{"approved":false}})");
  h.finish();

  const std::string log = read_whole_file(home.log_file());
  // An empty log would make the searches below pass without proving anything.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find("ZorvaPhoneEnvelopeV1"), std::string::npos);
  // A 40-character prefix also catches a ciphertext that was logged cut short.
  EXPECT_EQ(log.find(envelope["ciphertext"].get<std::string>().substr(0, 40)), std::string::npos);
  EXPECT_EQ(log.find(base::base64url_encode(std::span<const std::uint8_t>(phone_secret, 32))), std::string::npos);
}

}  // namespace
