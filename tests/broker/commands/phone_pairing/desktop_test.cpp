// The phone commands over a real custody vault and a daemon table with real
// home folders; the signed-in device, repository handles, relay setting,
// clock and computer name come from the test.

#include "broker/commands/phone_pairing/desktop.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "broker/commands/kavri_daemon/kavri_daemon_commands.hpp"
#include "harness/harness_client.hpp"
#include "kavri_daemon/launcher_support.hpp"
#include "phone_pairing/computer_name.hpp"
#include "phone_pairing/node_check.hpp"
#include "storage/memory_root_secret.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = phone_pairing::desktop;
namespace pp_wire = phone_pairing::wire;
using nlohmann::json;

// "device_" and 32 lower-case hex digits. The same digits in upper case are treated as no device
// at all, as the approval test shows.
const std::string kDesktopDevice = "device_0123456789abcdef0123456789abcdef";
const std::string kOtherDevice = "device_ffffffffffffffffffffffffffffffff";
// Envelopes carry milliseconds: divided by 1,000,000 and cut, this gives 1,765,000,000,123, the
// issuedAt the sealing test expects.
constexpr std::int64_t kDesktopNow = 1'765'000'000'123'456'789;  // nanoseconds
// Standard base64 of 32 equal bytes, 44 characters with the padding. Dropping the first character,
// as one case does, leaves something that no longer decodes to a key.
const std::string kDaemonKey = base::base64_encode(std::vector<std::uint8_t>(32, 0x33));

// desktop_phone(1) is "phone_", 31 zeros and a 1. The buffer holds the 32 digits and the closing
// null.
std::string desktop_phone(unsigned n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", n);
  return "phone_" + std::string(digits);
}

// A phone's key pair for libsodium's crypto_box. The desktop only ever gets the public half; the
// secret half goes to the check that plays the phone.
struct PhoneKeys {
  pp_wire::Key32 public_key{};
  pp_wire::Key32 secret_key{};
  PhoneKeys() { crypto_box_keypair(public_key.data(), secret_key.data()); }
  // Base64url without padding, so 32 bytes become 43 characters. The commands refuse the same text
  // with a "=" added.
  std::string text() const { return base::base64url_encode(public_key); }
};

// Flattens a result to one string, so success and each error code compare the same way in the
// tables.
template <class T>
std::string code(const phone_pairing::Result<T>& r) {
  return r ? "ok" : r.error().code;
}

class PhoneCommands : public ::testing::Test {
 protected:
  // Built anew for every call. The lambdas read the fixture's members when they run, so a test
  // changes the signed-in device, relay, clock or name just by assigning the member. Custody,
  // daemon table and runtime are shared, so what one call stores the next one finds.
  desktop::Context context() {
    // The nulls are filled in by name below, which keeps the two coroutine lookups and the three
    // plain getters from being mixed up by position.
    desktop::Context ctx{runtime_, custody_, nullptr, nullptr, table_, nullptr, nullptr, nullptr};
    ctx.device_id = [this]() -> boost::asio::awaitable<std::optional<std::string>> { co_return device_; };
    // The handle is taken by value, so the coroutine frame owns it even if the caller's string is
    // gone before it resumes. A handle missing from roots_ gives no path.
    ctx.repository_root = [this](std::string handle) -> boost::asio::awaitable<std::optional<fs::path>> {
      const auto it = roots_.find(handle);
      if (it == roots_.end()) co_return std::nullopt;
      co_return it->second;
    };
    ctx.relay = [this] { return relay_; };
    ctx.clock_nanos = [this] { return clock_; };
    ctx.raw_computer_name = [this] { return name_; };
    return ctx;
  }

  // "main" is the window the commands accept. The temporaries in these helpers live until block_on
  // has returned, so the coroutine can refer to them for its whole run.
  auto identity(std::string window = "main") {
    return runtime_.block_on(desktop::identity(context(), {std::move(window)}));
  }
  auto existing(std::string window = "main") {
    return runtime_.block_on(desktop::existing_identity(context(), {std::move(window)}));
  }
  auto approve(const std::string& phone_id, const std::string& key, std::string window = "main") {
    return runtime_.block_on(desktop::approve(context(), {std::move(window)}, {phone_id, key}));
  }
  auto approved(const std::string& phone_id, std::string window = "main") {
    return runtime_.block_on(desktop::approved(context(), {std::move(window)}, {phone_id}));
  }
  auto forget(const std::string& phone_id, std::string window = "main") {
    return runtime_.block_on(desktop::forget(context(), {std::move(window)}, {phone_id}));
  }
  auto seal(desktop::SealRequest request, std::string window = "main") {
    return runtime_.block_on(desktop::seal(context(), {std::move(window)}, std::move(request)));
  }

  // A registered daemon under `key` whose home holds the given files (a
  // value of null: no such file; {"fifo": true}: a named pipe).
  void daemon(const std::string& key, const json& files, const std::string& password = "daemon-pass") {
    // The home folder sits beside the clients folder under one parent. Only the clients path is
    // registered with the daemon, so this layout is what leads sealing to the home files.
    const fs::path clients = dir_.path() / "daemons" / key / "clients";
    const fs::path home = clients.parent_path() / "home";
    fs::create_directories(home);
    // The defaults describe a daemon that can be sealed: relay on, with the endpoint and TLS
    // setting of relay_, a server id and a key pair. Each test case then spoils one of these
    // files.
    json all = {{"config.json",
                 {{"daemon", {{"relay", {{"enabled", true}, {"endpoint", "relay.test:443"}, {"useTls", true}}}}}}},
                {"server-id", "srv-" + key + "\n"},
                {"daemon-keypair.json", {{"publicKeyB64", kDaemonKey}, {"secretKeyB64", "c2VjcmV0"}}}};
    // A given file replaces the default as a whole; nothing is merged. A config.json that names
    // only the relay's `enabled` has no endpoint.
    for (const auto& [name, how] : files.items()) all[name] = how;
    for (const auto& [name, how] : all.items()) {
      const fs::path file = home / name;
      if (how.is_null()) continue;
      if (how.is_object() && how.contains("fifo")) {
        // A failed ASSERT leaves only this helper, not the calling test, and needs the helper to
        // return void.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      } else if (how.is_object() && how.contains("bytes")) {
        // Writes that many spaces, for cases where the size of the file is the point.
        std::ofstream(file) << std::string(how["bytes"].get<std::size_t>(), ' ');
      } else if (how.is_string()) {
        // Strings are written raw, which allows files that are not JSON, such as the server id or
        // deliberate junk. Anything else is written as JSON text.
        std::ofstream(file) << how.get<std::string>();
      } else {
        std::ofstream(file) << how.dump();
      }
    }
    // The lease is moved into the table entry, so it lives as long as the daemon is registered.
    auto lease = kavri_daemon::Lease::hold(clients, runtime_.executor());
    ASSERT_TRUE(lease);
    table_->with_daemons([&](kavri_daemon::KavriDaemons::DaemonMap& map) {
      map.emplace(key, kavri_daemon::Daemon{dir_.path(), "127.0.0.1:45678", base::SecretBytes::from_string(password),
                                            clients, std::move(*lease)});
    });
  }

  // Members are destroyed in reverse order, so the folder goes last, after the table and the
  // custody that have files in it. For the same reason the runtime outlives the table, whose
  // leases were made on its executor.
  zorva_test::TempDir dir_;
  base::Runtime runtime_{base::Runtime::Options{.worker_threads = 2}};
  std::shared_ptr<phone_pairing::custody::PhonePairingCustody> custody_ = phone_pairing::build_shared_custody(
      dir_.path() / "state", "installation-1", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>());
  std::shared_ptr<kavri_daemon::KavriDaemons> table_ = std::make_shared<kavri_daemon::KavriDaemons>();
  std::optional<std::string> device_ = kDesktopDevice;
  std::map<std::string, fs::path> roots_;
  // Has to agree with the default config.json in daemon(), or every project would be skipped for a
  // relay mismatch.
  std::optional<kavri_daemon::launcher::RelayConfig> relay_ =
      kavri_daemon::launcher::RelayConfig{"relay.test:443", true};
  std::int64_t clock_ = kDesktopNow;
  std::optional<std::string> name_ = "  Lab\tMac\n  Studio ";
};

// The window is compared exactly: "main " with a trailing space is refused like "side". The
// arguments are otherwise well-formed.
TEST_F(PhoneCommands, EveryCommandRefusesOtherWindowsBeforeTouchingAnything) {
  PhoneKeys keys;
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"identity", code(identity("side"))},
      {"existing identity", code(existing("side"))},
      {"approve", code(approve(desktop_phone(1), keys.text(), "side"))},
      {"approved", code(approved(desktop_phone(1), "side"))},
      {"forget", code(forget(desktop_phone(1), "side"))},
      {"seal", code(seal({}, "main "))},
  };
  for (const auto& [what, got] : rows) EXPECT_EQ(got, "not_allowed") << what;
  // The refused identity and approve calls created no identity: asked from the right window, there
  // is still none.
  EXPECT_EQ(base::json::to_json(*existing()), "null");
}

TEST_F(PhoneCommands, IdentityIsCreatedOnceAndShownWithTheCleanedComputerName) {
  // Looking for an identity does not create one. The call succeeds and holds an empty optional,
  // which is why tests look at both layers.
  auto none = existing();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto made = identity();
  ASSERT_TRUE(made);
  // 32 bytes in base64url without padding.
  EXPECT_EQ(made->identity_public_key.size(), 43u);
  EXPECT_EQ(base::json::to_json(*made),
            R"({"identityPublicKey":")" + made->identity_public_key + R"(","computerName":"Lab Mac Studio"})");
  // The name is read on each call and not stored with the identity: it turns null here while the
  // key stays the same.
  name_.reset();
  auto again = existing();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(base::json::to_json(**again),
            R"({"identityPublicKey":")" + made->identity_public_key + R"(","computerName":null})");
}

TEST_F(PhoneCommands, ComputerNamesAreCleaned) {
  // Direction marks vanish without leaving a space, while control characters and runs of white
  // space, including U+0085 and the em space, become a single space. The cut at 64 comes before
  // the final trim: 63 letters and " tail" are cut after the space, which then goes, leaving 63.
  // When nothing remains there is no name. The literal with \x01 is split because a hex escape
  // would otherwise take the following B as another digit.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"My\u202EMac", "MyMac"},
      {"  Lab\tMac\n  Studio ", "Lab Mac Studio"},
      {std::string(70, 'n'), std::string(64, 'n')},
      {std::string(63, 'n') + " tail", std::string(63, 'n')},
      {"   ", std::nullopt},
      {"\u2066\u2069", std::nullopt},
      {"A\x01"
       "B\xC2\x85"
       "C",
       "A B C"},
      {"caf\xC3\xA9 \xE2\x80\x83 bar", "caf\xC3\xA9 bar"},
  };
  for (const auto& [raw, want] : rows) EXPECT_EQ(phone_pairing::computer_name::clean(raw), want) << raw;

  zorva_test::TempDir dir;
  // The value is quoted and has escaped quotes inside, so the reader must find the right line and
  // undo the escapes.
  std::ofstream(dir.path() / "machine-info") << "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Lab \\\"Mac\\\"\"\n";
  EXPECT_EQ(phone_pairing::computer_name::platform::raw_computer_name(dir.path() / "machine-info"), "Lab \"Mac\"");
  // Without a pretty name the host name serves.
  EXPECT_TRUE(phone_pairing::computer_name::platform::raw_computer_name(dir.path() / "missing"));
}

// The steps share one custody: the refusals come first, while no identity exists, and the one
// approval that follows is then looked at from two devices.
TEST_F(PhoneCommands, ApprovalNeedsASignedInDeviceAndAWellFormedRequest) {
  PhoneKeys keys;
  device_.reset();
  EXPECT_EQ(code(approve(desktop_phone(1), keys.text())), "signed_out");
  EXPECT_EQ(code(approved(desktop_phone(1))), "signed_out");
  // A device id in upper case is not accepted as one, so the caller counts as signed out.
  device_ = "device_0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(code(approve(desktop_phone(1), keys.text())), "signed_out");
  EXPECT_FALSE(*existing());  // signed out creates no identity

  device_ = kDesktopDevice;
  EXPECT_EQ(code(approve(desktop_phone(1), keys.text() + "=")), "invalid");
  EXPECT_EQ(code(approve("phone_1", keys.text())), "invalid");
  // A device id has the same shape but the wrong prefix, so it is no phone id.
  EXPECT_EQ(code(approved(kDesktopDevice)), "invalid");
  EXPECT_EQ(code(forget("phone_X")), "invalid");

  // Approval creates the identity when there is none: existing() was empty a few lines above and
  // finds one right after.
  auto signature = approve(desktop_phone(1), keys.text());
  ASSERT_TRUE(signature);
  const auto made = existing();
  ASSERT_TRUE(made && *made);
  const auto identity_key = *pp_wire::decode_key((*made)->identity_public_key);
  // The signed message covers the phone's id, its key and the device, so a signature for one
  // combination does not verify for another.
  const auto message = pp_wire::approval_message(desktop_phone(1), keys.public_key, kDesktopDevice);
  const auto sig = *base::base64url_decode(signature->approval_signature);
  // The verification takes a bare pointer and reads 64 bytes from it, so the length must be
  // certain before the call.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), identity_key.data()), 0);

  EXPECT_TRUE(approved(desktop_phone(1))->approved);
  // Approvals belong to the device that was signed in when they were made. Another device sees the
  // phone as not approved, without an error.
  device_ = kOtherDevice;
  EXPECT_EQ(base::json::to_json(*approved(desktop_phone(1))), R"({"approved":false})");
  // Forget needs no session and removes the phone under every device.
  device_.reset();
  ASSERT_TRUE(forget(desktop_phone(1)));
  device_ = kDesktopDevice;
  EXPECT_FALSE(approved(desktop_phone(1))->approved);
}

// Five phones against fifteen projects. Two phones and three projects are good, and every other
// entry carries one reason to be skipped, so a single reply shows all the reasons and their order.
TEST_F(PhoneCommands, SealingSealsWhatItCanAndSaysWhyForTheRest) {
  PhoneKeys one, two, three, stranger;
  ASSERT_TRUE(approve(desktop_phone(1), one.text()));
  ASSERT_TRUE(approve(desktop_phone(2), two.text()));
  ASSERT_TRUE(approve(desktop_phone(3), three.text()));
  device_ = kOtherDevice;
  ASSERT_TRUE(approve(desktop_phone(4), stranger.text()));  // approved, but for another device
  device_ = kDesktopDevice;

  roots_["h-b"] = dir_.path() / "project-b";
  daemon("pd_a", json::object());
  // Registered under the key derived from the folder behind handle h-b. A project given by handle
  // is found that way: handle, folder, key, daemon.
  daemon(kavri_daemon::project_key(roots_["h-b"]), json::object());
  // White space around the server id is dropped; the phone is expected to read "srv-c".
  daemon("pd_c", {{"server-id", "  srv-c\n"}});
  daemon("pd_off", {{"config.json", {{"daemon", {{"relay", {{"enabled", false}, {"endpoint", "relay.test:443"}}}}}}}});
  // A relay of null counts as switched off, the same as `enabled` set to false.
  daemon("pd_norelay", {{"config.json", {{"daemon", {{"relay", nullptr}, {"other", 1}}}}}});
  // Either difference from relay_ is a mismatch: the TLS setting here, the endpoint in the next
  // daemon.
  daemon("pd_tls",
         {{"config.json",
           {{"daemon", {{"relay", {{"enabled", true}, {"endpoint", "relay.test:443"}, {"useTls", false}}}}}}}});
  daemon("pd_other",
         {{"config.json",
           {{"daemon", {{"relay", {{"enabled", true}, {"endpoint", "relay.other:443"}, {"useTls", true}}}}}}}});
  // One byte above the 65,536 that read_small accepts. It is reported as unreadable identity
  // files, whereas the junk below can be read but not parsed and gets the code for the config.
  daemon("pd_big", {{"config.json", {{"bytes", 65537}}}});
  daemon("pd_junk", {{"config.json", "not json"}});
  // Opening a pipe for reading normally blocks until a writer comes, so this case would hang if
  // the file type were not taken into account.
  daemon("pd_fifo", {{"config.json", {{"fifo", true}}}});
  daemon("pd_server", {{"server-id", "srv.bad"}});
  daemon("pd_pair", {{"daemon-keypair.json", {{"publicKeyB64", kDaemonKey.substr(1)}}}});
  // The daemon passes all checks of the project. The line feed in its password makes the sealing
  // itself fail, so the skip names phone and project together.
  daemon("pd_pass", json::object(), "line\nfeed");

  desktop::SealRequest request;
  // Phone 3 is approved, but with another key than the one sent; phone 4 only for the other
  // device; phone 9 not at all. The good phones 1 and 2 have a bad one between them, so the order
  // of the envelopes is tested too.
  request.phones = {{desktop_phone(1), one.text()},
                    {desktop_phone(3), stranger.text()},
                    {desktop_phone(2), two.text()},
                    {desktop_phone(4), stranger.text()},
                    {desktop_phone(9), one.text()}};
  auto project = [](std::string id, std::optional<std::string> key, std::optional<std::string> handle = std::nullopt) {
    return desktop::SealProject{std::move(id), std::move(key), std::move(handle)};
  };
  // Each project names its daemon by key or by handle, never both. The second id has a character
  // outside ASCII and must come back unchanged.
  request.projects = {project("A", "pd_a"),
                      project("B ✓", std::nullopt, "h-b"),
                      project("C", "pd_c"),
                      project("gone", "pd_none"),
                      project("lost", std::nullopt, "h-x"),
                      project("off", "pd_off"),
                      project("norelay", "pd_norelay"),
                      project("tls", "pd_tls"),
                      project("other", "pd_other"),
                      project("big", "pd_big"),
                      project("junk", "pd_junk"),
                      project("fifo", "pd_fifo"),
                      project("server", "pd_server"),
                      project("pair", "pd_pair"),
                      project("pass", "pd_pass")};
  auto reply = seal(request);
  ASSERT_TRUE(reply) << reply.error().code;

  // Two good phones times three good projects.
  ASSERT_EQ(reply->envelopes.size(), 6u);
  // Grouped by project in the order of the request, and within a project by phone in the order of
  // the request.
  const std::vector<std::pair<std::string, std::string>> order = {{desktop_phone(1), "A"},   {desktop_phone(2), "A"},
                                                                  {desktop_phone(1), "B ✓"}, {desktop_phone(2), "B ✓"},
                                                                  {desktop_phone(1), "C"},   {desktop_phone(2), "C"}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(reply->envelopes[i].phone_id, order[i].first);
    EXPECT_EQ(reply->envelopes[i].project_id, order[i].second);
    EXPECT_EQ(reply->envelopes[i].issued_at, 1'765'000'000'123u);
  }

  // Compared as JSON text, so field names, field order and absent fields are checked along with
  // the reasons.
  std::vector<std::string> skips;
  for (const auto& skip : reply->skipped) skips.push_back(base::json::to_json(skip));
  auto project_skip = [](const std::string& id, const desktop::SkipReason& r) {
    return base::json::to_json(desktop::SealSkip::project(id, r));
  };
  auto pair_skip = [](const std::string& p, const std::string& id, const desktop::SkipReason& r) {
    return base::json::to_json(desktop::SealSkip::pair(p, id, r));
  };
  // Three phone skips, then eleven project skips in the order of the request, then one pair skip
  // for each good phone with the last project. Two entries are spelled out to pin the exact
  // wording; the others lean on the constants.
  const std::vector<std::string> want = {
      R"({"phoneId":")" + desktop_phone(3) +
          R"(","code":"phone_not_approved","message":"This computer hasn't approved that phone with that key. Pair it again."})",
      base::json::to_json(desktop::SealSkip::phone(desktop_phone(4), desktop::kPhoneNotApproved)),
      base::json::to_json(desktop::SealSkip::phone(desktop_phone(9), desktop::kPhoneNotApproved)),
      R"({"projectId":"gone","code":"not_running","message":"The project's agent runtime isn't running on this computer."})",
      project_skip("lost", desktop::kNotFound),
      project_skip("off", desktop::kRelayOff),
      project_skip("norelay", desktop::kRelayOff),
      project_skip("tls", desktop::kRelayMismatch),
      project_skip("other", desktop::kRelayMismatch),
      project_skip("big", desktop::kDaemonIdentityUnreadable),
      project_skip("junk", desktop::kDaemonConfigUnreadable),
      project_skip("fifo", desktop::kDaemonIdentityUnreadable),
      project_skip("server", desktop::kDaemonIdentityUnreadable),
      project_skip("pair", desktop::kDaemonIdentityUnreadable),
      pair_skip(desktop_phone(1), "pass", desktop::kSealFailed),
      pair_skip(desktop_phone(2), "pass", desktop::kSealFailed),
  };
  EXPECT_EQ(skips, want);

  // What the phone does with its envelopes.
  json envelopes = json::array();
  // Only phone 2's envelopes, because the check opens them with that phone's secret key.
  for (const auto& e : reply->envelopes) {
    if (e.phone_id == desktop_phone(2)) {
      envelopes.push_back({{"phoneId", e.phone_id},
                           {"projectId", e.project_id},
                           {"ciphertext", e.ciphertext},
                           {"signature", e.signature},
                           {"issuedAt", e.issued_at}});
    }
  }
  const auto identity_key = (*existing())->identity_public_key;
  const json answer = zorva_test::phone_check({{"identityPublicKey", identity_key},
                                               {"deviceId", kDesktopDevice},
                                               {"phone",
                                                {{"phoneId", desktop_phone(2)},
                                                 {"publicKey", two.text()},
                                                 {"secretKey", base::base64url_encode(two.secret_key)}}},
                                               {"envelopes", envelopes}});
  ASSERT_EQ(answer["envelopes"].size(), 3u);
  // In the order of the sealed projects. The line feed that daemon() writes after the id is gone,
  // as are the spaces around srv-c.
  const std::vector<std::string> servers = {"srv-pd_a", "srv-" + kavri_daemon::project_key(roots_["h-b"]), "srv-c"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answer["envelopes"][i]["signatureValid"], true);
    const json opened = json::parse(answer["envelopes"][i]["plaintext"].get<std::string>());
    // The whole object is compared, so a field added to the envelope fails here as well as a
    // missing one.
    EXPECT_EQ(opened, json({{"schemaVersion", "ZorvaPhoneEnvelopeV1"},
                            {"phoneId", desktop_phone(2)},
                            {"deviceId", kDesktopDevice},
                            {"projectId", envelopes[i]["projectId"]},
                            {"serverId", servers[i]},
                            {"daemonPublicKeyB64", kDaemonKey},
                            {"relayEndpoint", "relay.test:443"},
                            {"relayUseTls", true},
                            {"password", "daemon-pass"},
                            {"issuedAt", 1'765'000'000'123u}}));
  }
}

TEST_F(PhoneCommands, WholeCallFailuresAndTheEmptyCases) {
  PhoneKeys keys;
  // This phone is never approved and the project below has no daemon. That does not matter for the
  // first rows, as their calls fail before either is looked up.
  const desktop::SealPhone good_phone{desktop_phone(1), keys.text()};
  auto request = [&](std::vector<desktop::SealPhone> phones, std::vector<desktop::SealProject> projects) {
    return desktop::SealRequest{std::move(phones), std::move(projects)};
  };
  const desktop::SealProject fine{"p", "pd_x", std::nullopt};
  struct Row {
    const char* what;
    desktop::SealRequest request;
    std::string want;
  };
  std::vector<Row> rows;
  // A project must name exactly one of key and handle. The good project beside the bad one shows
  // that one bad entry refuses the whole call and is not merely skipped.
  rows.push_back({"both keys", request({good_phone}, {fine, {"q", "pd_y", "h-y"}}), "invalid"});
  rows.push_back({"neither key", request({good_phone}, {{"q", std::nullopt, std::nullopt}, fine}), "invalid"});
  rows.push_back({"bad project id", request({}, {{" q", "pd_y", std::nullopt}}), "invalid"});
  rows.push_back({"bad phone id", request({{"phone_Z", keys.text()}}, {}), "invalid"});
  rows.push_back({"padded key", request({{desktop_phone(1), keys.text() + "="}}, {}), "invalid"});
  // Copies of a well-formed entry, so no single phone or project is malformed in this row or the
  // next.
  rows.push_back({"65 phones", request(std::vector<desktop::SealPhone>(65, good_phone), {}), "invalid"});
  rows.push_back({"257 projects", request({}, std::vector<desktop::SealProject>(257, fine)), "invalid"});
  for (auto& row : rows) EXPECT_EQ(code(seal(std::move(row.request))), row.want) << row.what;
  EXPECT_FALSE(*existing());  // nothing was read or created

  device_.reset();
  EXPECT_EQ(code(seal(request({good_phone}, {fine}))), "signed_out");
  device_ = kDesktopDevice;
  // One second before the epoch, and one nanosecond short of a millisecond after it. The second
  // would be cut to an issue time of 0 ms, which is refused as well.
  for (const std::int64_t before_or_at_epoch : {std::int64_t{-1'000'000'000}, std::int64_t{999'999}}) {
    clock_ = before_or_at_epoch;
    EXPECT_EQ(code(seal(request({good_phone}, {fine}))), "clock_invalid") << before_or_at_epoch;
  }
  clock_ = kDesktopNow;

  // No phones and no projects: two empty arrays, and the identity now exists.
  auto empty = seal({});
  // An accepted call creates the identity even with nothing to seal, unlike the refused calls
  // above.
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::json::to_json(*empty), R"({"envelopes":[],"skipped":[]})");
  EXPECT_TRUE(*existing());

  // No relay setting: every project says so and nothing else is looked at.
  relay_.reset();
  // An unregistered key and an unknown handle would otherwise give not_running and not_found. Both
  // get the relay's code, so that check comes first.
  auto unconfigured = seal(request({}, {fine, {"q", std::nullopt, "h-unknown"}}));
  ASSERT_TRUE(unconfigured);
  ASSERT_EQ(unconfigured->skipped.size(), 2u);
  for (const auto& skip : unconfigured->skipped) EXPECT_EQ(skip.code, "relay_unconfigured");
}

TEST(PhoneDaemonFiles, ReadSmallTakesOnlyRegularFilesUpToTheBound) {
  zorva_test::TempDir dir;
  std::ofstream(dir.path() / "at") << std::string(65536, 'a');
  std::ofstream(dir.path() / "over") << std::string(65537, 'a');
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "folder");
  // The bound is inclusive: 65,536 bytes are read, one more is refused. A refused file yields
  // nothing at all and not its first part.
  EXPECT_EQ(desktop::read_small(dir.path() / "at")->size(), 65536u);
  EXPECT_FALSE(desktop::read_small(dir.path() / "over"));
  EXPECT_FALSE(desktop::read_small(dir.path() / "pipe"));  // returns at once
  EXPECT_FALSE(desktop::read_small(dir.path() / "folder"));
  EXPECT_FALSE(desktop::read_small(dir.path() / "missing"));
}

}  // namespace

namespace {

// The daemon's home files as the fake launcher's "ensure" writes them, per
// its script, read by sealing through a daemon registered by the real
// ensure command (each other reading rule is in the table above, over files
// written directly: launcher runs are slow).
TEST(PhoneSealingOverTheFakeLauncher, HomeFilesAsScripted) {
  zorva_test::FakeRuntime fake;
  // These two agree with the RelayConfig set in the loop, the same endpoint and no TLS. Change
  // them together, or the "as launched" row ends in a relay mismatch.
  fake.env().set("TAMSEL_ZORVA_RELAY_ENDPOINT", "relay.test:443");
  fake.env().set("TAMSEL_ZORVA_RELAY_TLS", "0");
  base::Runtime runtime{base::Runtime::Options{.worker_threads = 2}};
  auto table = std::make_shared<kavri_daemon::KavriDaemons>();
  const fs::path root = fake.root() / "project";
  fs::create_directories(root);
  // Answers every handle with the one project folder. Ensure and sealing both use it, so the
  // daemon that one registers is the daemon the other looks for.
  kavri_daemon::commands::RootLookup lookup = [root](std::string) -> boost::asio::awaitable<std::optional<fs::path>> {
    co_return root;
  };
  zorva_test::TempDir state;
  auto custody = phone_pairing::build_shared_custody(
      state.path(), "installation-1", std::make_unique<storage::memory_root_secret::MemoryRootSecretStore>());
  PhoneKeys keys;
  // Approved directly in custody, with the raw key and the device that ctx.device_id returns
  // below. Under any other device the reply would hold a phone skip.
  ASSERT_TRUE(custody->approve(desktop_phone(1), keys.public_key, kDesktopDevice));

  // The lookup goes in by position; the device, clock and relay are set by name. The getter for
  // the computer name stays unset, as only sealing is run here.
  desktop::Context ctx{runtime, custody, nullptr, lookup, table, nullptr, nullptr, nullptr};
  ctx.device_id = []() -> boost::asio::awaitable<std::optional<std::string>> { co_return kDesktopDevice; };
  ctx.clock_nanos = [] { return kDesktopNow; };
  // One phone and one project, so a reply holds either one envelope or one skip.
  const desktop::SealRequest request{{{desktop_phone(1), keys.text()}}, {{"P", std::nullopt, "h"}}};

  struct Row {
    const char* what;
    json home_files;
    std::string want;  // a skip code, or "sealed"
  };
  // Here JSON content goes under a "json" key, while daemon() in the fixture above takes the
  // content directly. The "bytes" and "fifo" forms look the same in both.
  const std::vector<Row> rows = {
      {"as launched", json::object(), "sealed"},
      {"relay off", {{"config.json", {{"json", {{"daemon", {{"relay", {{"enabled", false}}}}}}}}}}, "relay_off"},
      {"65,537 bytes", {{"config.json", {{"bytes", 65537}}}}, "daemon_unreadable"},
      {"a FIFO", {{"server-id", {{"fifo", true}}}}, "daemon_unreadable"},
  };
  for (const Row& row : rows) {
    // Must come before ensure, which is the step that writes the home files. All rows share one
    // project, one table and one custody.
    fake.script("ensure", {{"homeFiles", row.home_files}});
    auto ensured = runtime.block_on(
        kavri_daemon::commands::ensure(kavri_daemon::commands::Context{runtime, table, lookup}, {"main"}, {"h"}));
    ASSERT_TRUE(ensured) << row.what;
    ctx.relay = [] { return kavri_daemon::launcher::RelayConfig{"relay.test:443", false}; };
    auto reply = runtime.block_on(desktop::seal(ctx, {"main"}, request));
    ASSERT_TRUE(reply) << row.what;
    // Reduces the reply to one word for the table. "?" stands for any other count, so an
    // unexpected reply fails the comparison without indexing an empty list.
    const std::string got = reply->envelopes.size() == 1 ? "sealed"
                            : reply->skipped.size() == 1 ? reply->skipped[0].code
                                                         : "?";
    EXPECT_EQ(got, row.want) << row.what;
  }
}

}  // namespace
