#include "auth/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/build_config.hpp"
#include "base/encoding.hpp"
#include "harness/harness_client.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "storage/memory_root_secret.hpp"
#include "test_paths.hpp"

namespace {

using auth::core::NativeAuthError;
using auth::runtime::StoredDeviceRotations;

std::string dev(char c) { return "device_" + std::string(32, c); }

TEST(AuthDeviceIds, FromInstallationIdentity) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(auth::runtime::device_id_for_installation(id), "device_" + id);
  for (const std::string& bad :
       {std::string("0123456789ABCDEF0123456789abcdef"), id.substr(1), id + "0", std::string(), std::string(32, 'g')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(auth::runtime::device_id_for_installation(bad), std::nullopt);
  }
}

TEST(AuthDeviceRotations, RotateTable) {
  const std::string def = dev('0');
  StoredDeviceRotations r;
  r.companies["co_b"] = dev('b');

  // Stale expectation: the current identifier comes back, nothing changes.
  auto stale = r.rotate(def, "co_a", dev('9'), dev('a'));
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, def);
  auto stale_b = r.rotate(def, "co_b", def, dev('a'));
  ASSERT_TRUE(stale_b);
  EXPECT_EQ(*stale_b, dev('b'));
  EXPECT_EQ(r.companies.size(), 1u);

  struct Row {
    std::string company, expected, replacement;
  };
  const Row refused[] = {
      {"co_a", def, def},            // to the default
      {"co_b", dev('b'), dev('b')},  // to the current one
      {"co_a", def, dev('b')},       // already another company's
      {"co_b", dev('b'), def},       // back to the default
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.company + " " + row.replacement);
    auto out = r.rotate(def, row.company, row.expected, row.replacement);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NativeAuthError::CustodyUnavailable);
  }
  EXPECT_EQ(r.companies.size(), 1u);

  auto a = r.rotate(def, "co_a", def, dev('a'));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, dev('a'));
  auto b = r.rotate(def, "co_b", dev('b'), dev('c'));
  ASSERT_TRUE(b);
  EXPECT_EQ(r.companies.at("co_b"), dev('c'));
  EXPECT_TRUE(r.valid());
}

std::string hex32(std::size_t i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032zx", i + 1);
  return buf;
}

TEST(AuthDeviceRotations, AtMost256Companies) {
  const std::string def = dev('0');
  StoredDeviceRotations r;
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_TRUE(r.rotate(def, "c" + std::to_string(i), def, "device_" + hex32(i)));
  }
  auto extra = r.rotate(def, "c256", def, "device_" + hex32(1000));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), NativeAuthError::CustodyUnavailable);
  // Replacing an existing company's entry still works at the limit.
  auto again = r.rotate(def, "c7", "device_" + hex32(7), "device_" + hex32(1001));
  ASSERT_TRUE(again);
  EXPECT_TRUE(r.valid());
  auto back = StoredDeviceRotations::from_json(r.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->companies, r.companies);
}

TEST(AuthDeviceRotations, StoredForm) {
  StoredDeviceRotations r;
  r.companies["zeta"] = dev('1');
  r.companies["Alpha-1"] = dev('2');
  const std::string text = r.to_json();
  EXPECT_EQ(text, R"({"companies":{"Alpha-1":")" + dev('2') + R"(","zeta":")" + dev('1') + "\"}}");
  auto back = StoredDeviceRotations::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->companies, r.companies);

  std::string many = R"({"companies":{)";
  for (std::size_t i = 0; i < 257; ++i) {
    many += (i ? "," : "") + ("\"c" + std::to_string(i) + "\":\"device_" + hex32(i) + "\"");
  }
  many += "}}";
  const std::string unreadable[] = {
      R"({"companies":{},"extra":1})",
      R"({})",
      R"([{}])",
      R"({"companies":{"a":"device_0123"}})",
      R"({"companies":{"a":")" + std::string(32, 'a') + "\"}}",
      R"({"companies":{")" + std::string(65, 'a') + R"(":")" + dev('a') + "\"}}",
      R"({"companies":{"a.b":")" + dev('a') + "\"}}",
      R"({"companies":{"a":")" + dev('a') + R"(","a":")" + dev('b') + "\"}}",
      R"({"companies":{"a":1}})",
      many,
  };
  for (const auto& text_bad : unreadable) {
    SCOPED_TRACE(text_bad.substr(0, 80));
    auto out = StoredDeviceRotations::from_json(text_bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NativeAuthError::CustodyUnavailable);
  }
  StoredDeviceRotations bad;
  bad.companies[std::string(65, 'a')] = dev('a');
  EXPECT_FALSE(bad.valid());
  bad.companies.clear();
  bad.companies["a"] = "dev_" + std::string(32, 'a');
  EXPECT_FALSE(bad.valid());
}

// ---------------------------------------------------------------------------
// Construction.

namespace rt = auth::runtime;
using storage::memory_root_secret::MemoryKeyring;
using storage::memory_root_secret::MemoryRootSecretStore;

const std::string kAuthRuntimeInstallation = "0123456789abcdef0123456789abcdef";

TEST(AuthRuntimeConfig, EndpointsTable) {
  base::Runtime runtime(base::Runtime::Options{1, {}});
  zorva_test::TempDir dir;
  auto build = [&](std::optional<std::string> issuer, std::optional<std::string> cp,
                   std::string installation = kAuthRuntimeInstallation) {
    return rt::build_native_auth_runtime(issuer, cp, dir.path(), installation,
                                         std::make_unique<MemoryRootSecretStore>(), runtime);
  };
  struct Row {
    std::optional<std::string> issuer, cp;
    std::string want_issuer, want_cp;  // empty: construction fails
  };
  const std::string def_issuer(build_config::kDefaultIssuer);
  const std::string def_cp(build_config::kDefaultControlPlaneUrl);
  const std::string evaluation(build_config::kEvaluationOrigin);
  const Row rows[] = {
      {std::nullopt, std::nullopt, def_issuer, def_cp},
      {"   ", " \t ", def_issuer, def_cp},
      {" https://id.example/api/tamsel-auth// ", "https://cp.example//", "https://id.example/api/tamsel-auth",
       "https://cp.example"},
      {"https://id.example:8443/api/tamsel-auth", "https://cp.example:8443/", "https://id.example:8443/api/tamsel-auth",
       "https://cp.example:8443"},
      {"http://id.example/api/tamsel-auth", std::nullopt, "", ""},
      {"http://127.0.0.1:8080/api/tamsel-auth", std::nullopt, "", ""},
      {evaluation + "/api/tamsel-auth", std::nullopt, "", ""},
      {"https://id.example/api/tamsel-auth?x=1", std::nullopt, "", ""},
      {"https://id.example/api/tamsel-auth/more", std::nullopt, "", ""},
      {"https://user@id.example/api/tamsel-auth", std::nullopt, "", ""},
      {std::nullopt, "https://cp.example/api", "", ""},
      {std::nullopt, "http://cp.example", "", ""},
      {std::nullopt, "http://127.0.0.1:9000", "", ""},
      {std::nullopt, evaluation, "", ""},
      {std::nullopt, "https://cp.example?x=1", "", ""},
      {std::nullopt, "https://cp.example#top", "", ""},
      {std::nullopt, "https://user@cp.example", "", ""},
      {std::nullopt, "https://:@cp.example", "", ""},
      {std::nullopt, "not a url", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.issuer.value_or("<unset>") + " | " + row.cp.value_or("<unset>"));
    auto built = build(row.issuer, row.cp);
    if (row.want_issuer.empty()) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), NativeAuthError::ConfigurationInvalid);
      continue;
    }
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)->issuer(), row.want_issuer);
    EXPECT_EQ((*built)->control_plane_url(), row.want_cp);
    EXPECT_EQ((*built)->device_id(), "device_" + kAuthRuntimeInstallation);
  }
  for (const std::string& bad : {kAuthRuntimeInstallation.substr(1), std::string(32, 'A'), std::string()}) {
    auto built = build(std::nullopt, std::nullopt, bad);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), NativeAuthError::ConfigurationInvalid);
  }
  EXPECT_EQ(rt::select_configured_endpoint(std::nullopt, "  "), std::nullopt);
  EXPECT_EQ(rt::select_configured_endpoint(" x ", "d"), " x ");
}

// ---------------------------------------------------------------------------
// Stored session.

rt::StoredNativeSession sample_session() {
  rt::StoredNativeSession s;
  s.access_token = "at-1";
  s.access_token_expires_at = 1700000900;
  s.auth_time = 1700000000;
  s.id_token = "h.p.s";
  s.id_token_expires_at = 1700000900;
  s.offline_lease_expires_at = 1700086400;
  s.refresh_token = "rt-1";
  s.session_id = "sid-1";
  s.subject = "user-1";
  s.verification_key = {"AQAB", "kid-1", "modulus"};
  return s;
}

TEST(AuthStoredSession, StoredFormAndStrictReading) {
  const std::string text = rt::write_stored_session(sample_session());
  EXPECT_EQ(text, R"({"accessToken":"at-1","accessTokenExpiresAt":1700000900,"activeCompanyId":null,)"
                  R"("authTime":1700000000,"idToken":"h.p.s","idTokenExpiresAt":1700000900,)"
                  R"("offlineLeaseExpiresAt":1700086400,"refreshToken":"rt-1","sessionId":"sid-1",)"
                  R"("subject":"user-1","verificationKey":{"exponent":"AQAB","keyId":"kid-1","modulus":"modulus"}})");
  auto back = rt::read_stored_session(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(rt::write_stored_session(*back), text);

  // Without "activeCompanyId": no company selected.
  std::string without = text;
  without.erase(without.find(R"("activeCompanyId":null,)"), 23);
  auto read_without = rt::read_stored_session(without);
  ASSERT_TRUE(read_without);
  EXPECT_EQ(read_without->active_company_id, std::nullopt);

  auto with_company = sample_session();
  with_company.active_company_id = "co_1";
  auto company_back = rt::read_stored_session(rt::write_stored_session(with_company));
  ASSERT_TRUE(company_back);
  EXPECT_EQ(company_back->active_company_id, "co_1");

  auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  const std::string broken[] = {
      replace(R"("accessToken":"at-1",)", R"("accessToken":"at-1","extra":1,)"),  // a 12th key
      replace(R"("accessToken":"at-1",)", ""),                                    // missing
      replace(R"("accessToken":"at-1",)", R"("accessToken":"at-1","accessToken":"x",)"),
      replace("1700000900,\"activeCompanyId", "1700000900.0,\"activeCompanyId"),
      replace(R"("keyId":"kid-1",)", R"("keyId":"kid-1","use":"sig",)"),
      replace(R"("subject":"user-1")", R"("subject":7)"),
      "[]",
      "not json",
  };
  for (const auto& bad : broken) {
    SCOPED_TRACE(bad);
    auto out = rt::read_stored_session(bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NativeAuthError::TokenInvalid);
  }

  auto lease = sample_session();
  EXPECT_TRUE(lease.well_formed());
  lease.offline_lease_expires_at = lease.auth_time + 86399;
  EXPECT_FALSE(lease.well_formed());
  lease.auth_time = std::numeric_limits<std::int64_t>::max() - 10;
  lease.offline_lease_expires_at = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(lease.well_formed());
}

TEST(AuthStoredSession, IdentityCheck) {
  const auto s = sample_session();
  auto claims = [](std::string sub, std::string sid, std::int64_t auth_time) {
    auth::core::ValidatedIdTokenClaims c;
    c.sub = std::move(sub);
    c.sid = std::move(sid);
    c.auth_time = auth_time;
    return c;
  };
  EXPECT_TRUE(rt::validate_stored_identity(s, claims("user-1", "sid-1", 1700000000)));
  for (const auto& other : {claims("user-2", "sid-1", 1700000000), claims("user-1", "sid-2", 1700000000),
                            claims("user-1", "sid-1", 1700000001), claims("User-1", "sid-1", 1700000000)}) {
    auto out = rt::validate_stored_identity(s, other);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), NativeAuthError::SessionIdentityChanged);
  }
}

TEST(AuthStoredSession, UserinfoEmail) {
  struct Row {
    std::string body;
    std::optional<std::string> email;
  };
  const Row rows[] = {
      {R"({"sub":"user-1","email":"a@example.com"})", "a@example.com"},
      {R"({"sub":"user-2","email":"a@example.com"})", std::nullopt},
      {R"({"sub":"User-1","email":"a@example.com"})", std::nullopt},
      {R"({"email":"a@example.com"})", std::nullopt},
      {R"({"sub":1,"email":"a@example.com"})", std::nullopt},
      {R"({"sub":"user-1","email":null})", std::nullopt},
      {R"({"sub":"user-1","email":"not-an-address"})", std::nullopt},
      {R"({"sub":"user-1","sub":"user-1","email":"a@example.com"})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(rt::userinfo_email(row.body, "user-1"), row.email);
  }
}

// A runtime over a temporary state folder and an in-memory keyring.
class AuthRuntimeCustody : public ::testing::Test {
 protected:
  AuthRuntimeCustody() : runtime_(base::Runtime::Options{1, {}}) {}

  std::shared_ptr<rt::NativeAuthRuntime> make() {
    auto built = rt::build_native_auth_runtime(std::nullopt, std::nullopt, dir_.path(), kAuthRuntimeInstallation,
                                               std::make_unique<MemoryRootSecretStore>(keyring_), runtime_);
    if (!built) throw std::runtime_error("runtime not built");
    return *built;
  }
  std::filesystem::path snapshot() const {
    return auth_->vault_directory() / std::string(storage::vault_state::kSnapshotFileName);
  }
  std::string snapshot_bytes() const {
    auto bytes = platform::fs::read_file(snapshot(), 1 << 20);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  // Puts raw bytes under a key of the sign-in vault.
  void put_raw(std::string_view key, std::string_view bytes) {
    storage::vault_state::NativeStateManager manager(dir_.path(), std::make_unique<MemoryRootSecretStore>(keyring_));
    auto session = manager.open(kAuthRuntimeInstallation, rt::kVaultPurpose);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->store_insert(std::string(key), std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
    ASSERT_TRUE(session->save_snapshot());
  }

  base::Runtime runtime_;
  zorva_test::TempDir dir_;
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
  std::shared_ptr<rt::NativeAuthRuntime> auth_ = make();
};

TEST_F(AuthRuntimeCustody, SaveLoadClear) {
  auto none = auth_->load_session();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // Clearing nothing leaves the snapshot as it was.
  const std::string before = snapshot_bytes();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(auth_->clear_session());
  EXPECT_EQ(snapshot_bytes(), before);

  ASSERT_TRUE(auth_->save_session(sample_session()));
  auto loaded = auth_->load_session();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(rt::write_stored_session(**loaded), rt::write_stored_session(sample_session()));
  EXPECT_EQ((*loaded)->active_company_id, std::nullopt);

  ASSERT_TRUE(auth_->clear_session());
  auto cleared = auth_->load_session();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, std::nullopt);
  EXPECT_FALSE(auth_->take_custody_set_aside());
}

// Signed out, a forced refresh answers what the plain read answers. The
// refresh flight is its own task: started from the task that asks, it once
// ran there at once, inside the lock its own landing takes, and never ended.
TEST_F(AuthRuntimeCustody, ForcedRefreshWhileSignedOutAnswers) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "plain");
    auto read =
        std::async(std::launch::async, [this, force] { return runtime_.block_on(auth_->resolve_session(force)); });
    if (read.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      // The runtime's only worker is stuck: nothing here could end the test.
      std::fprintf(stderr, "the %s session read never settled\n", force ? "forced" : "plain");
      std::abort();
    }
    auto projection = read.get();
    ASSERT_TRUE(projection);
    EXPECT_EQ(base::json::to_json(*projection), R"({"status":"account_required"})");
  }
}

TEST_F(AuthRuntimeCustody, DamagedEntryAndUnreadableVault) {
  std::string twelve = rt::write_stored_session(sample_session());
  twelve.insert(1, R"("extra":true,)");
  put_raw(rt::kSessionKey, twelve);
  auto bad = auth_->load_session();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), NativeAuthError::TokenInvalid);

  // A snapshot that no longer opens is set aside; the flag reports it once.
  { std::ofstream(snapshot(), std::ios::trunc) << "garbage"; }
  auto fresh = auth_->load_session();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, std::nullopt);
  EXPECT_TRUE(auth_->take_custody_set_aside());
  EXPECT_FALSE(auth_->take_custody_set_aside());

  // No keyring: unavailable, nothing set aside.
  keyring_->set_failing(storage::memory_root_secret::Operation::Load, true);
  for (auto out : {auth_->load_session().error(), auth_->save_session(sample_session()).error(),
                   auth_->clear_session().error(), auth_->load_device_rotations().error()}) {
    EXPECT_EQ(out, NativeAuthError::CustodyUnavailable);
  }
  EXPECT_FALSE(auth_->take_custody_set_aside());
}

TEST_F(AuthRuntimeCustody, ProjectionAndCredential) {
  auto session = sample_session();
  // The e-mail is read from the stored token's payload; its signature was
  // checked when the token was accepted.
  session.id_token = base::base64url_encode(std::string_view(R"({"alg":"RS256","kid":"k"})")) + "." +
                     base::base64url_encode(std::string_view(R"({"email":"Ann@Example.com"})")) + ".c2ln";

  auto plain = auth_->project_ready_session(session);
  ASSERT_TRUE(plain);
  EXPECT_EQ(base::json::to_json(*plain),
            R"({"status":"ready","accessToken":"at-1","deviceId":"device_)" + kAuthRuntimeInstallation +
                R"(","expiresAt":1700000900,"offlineLeaseExpiresAt":1700086400,"companyId":null,)"
                R"("controlPlaneUrl":"https://api.tamselzorva.com","email":"Ann@Example.com"})");
  EXPECT_EQ(base::json::to_json(rt::NativeAuthSessionProjection{}), R"({"status":"account_required"})");

  // A rotated device identifier is reported for its company only.
  rt::StoredDeviceRotations rotations;
  rotations.companies["co_1"] = dev('c');
  ASSERT_TRUE(auth_->save_device_rotations(rotations));
  session.active_company_id = "co_1";
  auto rotated = auth_->project_ready_session(session);
  ASSERT_TRUE(rotated);
  const auto& ready = std::get<rt::NativeAuthSessionProjection::Ready>(rotated->value);
  EXPECT_EQ(ready.device_id, dev('c'));
  EXPECT_EQ(ready.company_id, "co_1");
  session.active_company_id = "co_2";
  auto other = auth_->project_ready_session(session);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<rt::NativeAuthSessionProjection::Ready>(other->value).device_id,
            "device_" + kAuthRuntimeInstallation);

  auto credential = rt::ControlPlaneCredential::from_session(*rotated);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->access_token, "at-1");
  EXPECT_EQ(credential->device_id, dev('c'));
  EXPECT_EQ(credential->company_id, "co_1");
  EXPECT_EQ(credential->control_plane_url, "https://api.tamselzorva.com");

  using Failure = rt::ControlPlaneCredential::Failure;
  auto projection = [&](std::optional<std::string> company, std::string token, std::string device) {
    rt::NativeAuthSessionProjection::Ready r;
    r.company_id = std::move(company);
    r.access_token = std::move(token);
    r.device_id = std::move(device);
    r.control_plane_url = "https://cp.example";
    return rt::NativeAuthSessionProjection{std::move(r)};
  };
  struct Row {
    rt::NativeAuthSessionProjection projection;
    Failure failure;
  };
  const Row rows[] = {
      {rt::NativeAuthSessionProjection{}, Failure::SignedOut},
      {projection(std::nullopt, "t", "d"), Failure::Unusable},
      {projection(std::string(65, 'a'), "t", "d"), Failure::Unusable},
      {projection("co.1", "t", "d"), Failure::Unusable},
      {projection("", "t", "d"), Failure::Unusable},
      {projection("co_1", " \t", "d"), Failure::Unusable},
      {projection("co_1", "t", "  "), Failure::Unusable},
  };
  for (const auto& row : rows) {
    auto out = rt::ControlPlaneCredential::from_session(row.projection);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), row.failure);
  }
  EXPECT_TRUE(rt::ControlPlaneCredential::from_session(projection(std::string(64, 'a'), "t", "d")));

  // A rotation record that is not valid is refused before the vault opens.
  rt::StoredDeviceRotations invalid;
  invalid.companies["co.1"] = dev('d');
  auto refused = auth_->save_device_rotations(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NativeAuthError::CustodyUnavailable);
  put_raw(rt::kDeviceRotationsKey, R"({"companies":{},"x":1})");
  auto unreadable = auth_->project_ready_session(session);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), NativeAuthError::CustodyUnavailable);
}

// ---------------------------------------------------------------------------
// The sign-in locks.

// Another process holding the lock file (tests/fixtures/hold_auth_lock.cpp).
// Whether, within the wait, the kernel lists a process blocked on an flock
// of the file (a "->" line of /proc/locks naming the file's inode).
bool flock_waiter_appears(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
          line.find(inode) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock_file) {
    std::filesystem::create_directories(lock_file.parent_path());
    platform::process::Command cmd;
    cmd.program = std::string(zorva_test::fixture_bin_dir()) + "/hold_auth_lock";
    cmd.args = {lock_file.string()};
    cmd.stdin_mode = platform::process::Input::pipe();
    cmd.stdout_sink = platform::process::OutputSink::capture(0);
    cmd.stderr_sink = platform::process::OutputSink::inherit();
    auto child = platform::process::spawn(cmd);
    if (!child) throw std::runtime_error("cannot start hold_auth_lock");
    child_.emplace(std::move(child).value());
  }
  ~LockHolder() { release(); }
  // Whether it said it holds the lock within the wait.
  bool held(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto line = child_->read_line(platform::process::Child::Stream::out, wait, 64);
    return line && *line == "held";
  }
  void release() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->wait(std::chrono::seconds(10));
    child_.reset();
  }

 private:
  std::optional<platform::process::Child> child_;
};

using LocksResult = auth::core::Result<rt::SignInLocks>;

boost::asio::awaitable<void> lock_into(rt::NativeAuthRuntime& auth,
                                       std::shared_ptr<std::promise<LocksResult>> promise) {
  auto result = co_await auth.lock_sign_in();
  promise->set_value(std::move(result));
}

// Starts lock_sign_in() on the runtime; the future settles when it ends.
std::future<LocksResult> start_locking(base::Runtime& runtime, rt::NativeAuthRuntime& auth,
                                       boost::asio::cancellation_signal* cancel = nullptr) {
  auto promise = std::make_shared<std::promise<LocksResult>>();
  auto future = promise->get_future();
  auto done = [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  };
  if (cancel != nullptr) {
    boost::asio::co_spawn(runtime.executor(), lock_into(auth, promise),
                          boost::asio::bind_cancellation_slot(cancel->slot(), done));
  } else {
    boost::asio::co_spawn(runtime.executor(), lock_into(auth, promise), done);
  }
  return future;
}

bool settles(std::future<LocksResult>& f, std::chrono::milliseconds wait) {
  return f.wait_for(wait) == std::future_status::ready;
}

TEST_F(AuthRuntimeCustody, AnotherProcessHoldingTheLockMakesOperationsWait) {
  LockHolder holder(auth_->operation_lock_path());
  ASSERT_TRUE(holder.held());
  auto waiting = start_locking(runtime_, *auth_);
  EXPECT_FALSE(settles(waiting, std::chrono::milliseconds(300)));
  holder.release();
  ASSERT_TRUE(settles(waiting, std::chrono::seconds(10)));
  auto locks = waiting.get();
  ASSERT_TRUE(locks);
  // Held in this process now: the operation lock is taken, and another
  // process waits for the file.
  EXPECT_FALSE(auth_->operation_lock().try_lock());
  const auto status = std::filesystem::status(auth_->vault_directory()).permissions();
  EXPECT_EQ(status & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// Taking the lock file without waiting: a lock another process holds is
// refused at once (and left to it), a free one is taken and keeps another
// process out until it is released.
TEST_F(AuthRuntimeCustody, TryingTheLockFileNeverWaits) {
  using rt::process_lock::AuthProcessGuard;
  const auto path = auth_->operation_lock_path();
  {
    LockHolder holder(path);
    ASSERT_TRUE(holder.held());
    auto refused = AuthProcessGuard::try_acquire(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::operation_would_block);
  }
  std::optional<AuthProcessGuard> taken;
  {
    auto tried = AuthProcessGuard::try_acquire(path);
    ASSERT_TRUE(tried);
    taken.emplace(std::move(*tried));
  }
  EXPECT_TRUE(taken->holds());
  LockHolder other(path);
  EXPECT_FALSE(other.held(std::chrono::milliseconds(300)));
  taken.reset();
  EXPECT_TRUE(other.held());
}

TEST_F(AuthRuntimeCustody, CancelledWaiterFreesBothLocks) {
  auto holder = std::make_unique<LockHolder>(auth_->operation_lock_path());
  ASSERT_TRUE(holder->held());

  boost::asio::cancellation_signal cancel;
  auto first = start_locking(runtime_, *auth_, &cancel);
  // Wait until it holds the operation lock and waits for the file.
  for (int i = 0; i < 6000 && auth_->operation_lock().try_lock(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(flock_waiter_appears(auth_->operation_lock_path(), std::chrono::seconds(60)));
  EXPECT_FALSE(settles(first, std::chrono::milliseconds(0)));
  boost::asio::post(runtime_.executor(), [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_TRUE(settles(first, std::chrono::seconds(10)));
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), NativeAuthError::Cancelled);
  // The operation lock is free again ...
  EXPECT_TRUE(auth_->operation_lock().try_lock());

  // ... and once the other process lets go, the abandoned wait does not keep
  // the file: the next operation gets both, and after it another process.
  auto second = start_locking(runtime_, *auth_);
  EXPECT_FALSE(settles(second, std::chrono::milliseconds(200)));
  holder.reset();
  ASSERT_TRUE(settles(second, std::chrono::seconds(10)));
  {
    auto locks = second.get();
    ASSERT_TRUE(locks);
  }
  EXPECT_TRUE(auth_->operation_lock().try_lock());
  LockHolder after(auth_->operation_lock_path());
  EXPECT_TRUE(after.held());
}

TEST_F(AuthRuntimeCustody, LockFileThatCannotBeOpenedFreesTheOperationLock) {
  // A folder where the lock file belongs.
  std::filesystem::create_directories(auth_->operation_lock_path());
  auto attempt = start_locking(runtime_, *auth_);
  ASSERT_TRUE(settles(attempt, std::chrono::seconds(10)));
  auto out = attempt.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), NativeAuthError::CustodyUnavailable);
  EXPECT_TRUE(auth_->operation_lock().try_lock());
}

}  // namespace
