// Drives the real application under a virtual X server with WebKitWebDriver:
// the page calls commands, receives a deep link handed over by a second
// instance, the page policy blocks an inline script, pages of other origins
// cannot reach the commands, a screenshot of the window is taken, and the
// billing window opens once and reports its close.
//
// The application runs inside a private session bus with an unlocked
// keyring (tests/fixtures/with-keyring.sh) and its own HOME and XDG folders;
// it allows automation only because the driver starts it with
// "--automation".

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "app/shell_context.hpp"
#include "app/web_assets.hpp"
#include "base/build_config.hpp"
#include "base/encoding.hpp"
#include "e2e/virtual_display.hpp"
#include "fixtures/test_pki.hpp"
#include "platform/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast_http = boost::beast::http;
using namespace std::chrono_literals;
using platform::process::Command;
using platform::process::Environment;
using platform::process::OutputSink;
using zorva_test::TempHome;
using zorva_test::VirtualDisplay;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

using zorva_test::read_whole_file;

struct HttpReply {
  unsigned status = 0;
  nlohmann::json body;
};

// One HTTP exchange with the driver on loopback, bounded by `timeout`.
std::optional<HttpReply> http_call(std::uint16_t port, beast_http::verb verb, const std::string& target,
                                   const std::optional<nlohmann::json>& body, std::chrono::milliseconds timeout) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  beast_http::request<beast_http::string_body> request{verb, target, 11};
  request.set(beast_http::field::host, "127.0.0.1");
  if (body) {
    request.set(beast_http::field::content_type, "application/json");
    request.body() = body->dump();
  }
  request.prepare_payload();
  beast_http::response<beast_http::string_body> response;
  boost::beast::flat_buffer buffer;
  boost::beast::error_code result = boost::asio::error::timed_out;
  stream.expires_after(timeout);
  stream.async_connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                       [&](boost::beast::error_code ec) {
                         if (ec) {
                           result = ec;
                           return;
                         }
                         beast_http::async_write(stream, request, [&](boost::beast::error_code wec, std::size_t) {
                           if (wec) {
                             result = wec;
                             return;
                           }
                           beast_http::async_read(stream, buffer, response,
                                                  [&](boost::beast::error_code rec, std::size_t) { result = rec; });
                         });
                       });
  io.run();
  if (result) return std::nullopt;
  HttpReply reply;
  reply.status = response.result_int();
  reply.body = nlohmann::json::parse(response.body(), nullptr, false);
  return reply;
}

std::string with_keyring() { return std::string(zorva_test::fixture_src_dir()) + "/with-keyring.sh"; }

void require_tools() {
  for (const char* tool : {"Xvfb", "WebKitWebDriver", "dbus-run-session", "gnome-keyring-daemon"}) {
    ASSERT_TRUE(on_path(tool)) << tool << " is not installed (run scripts/setup)";
  }
}

TEST(ShellApp, WithoutADisplayTheShellCannotBeBuilt) {
  TempHome home;
  Command app;
  app.program = zorva_test::app_binary();
  app.environment = home.environment("");
  app.stdout_sink = OutputSink::capture(4096);
  app.stderr_sink = OutputSink::capture(4096);
  auto out = platform::process::run(app, 60s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, (platform::process::ExitStatus{platform::process::ExitStatus::Kind::exited, 1, 0}));
  EXPECT_EQ(out->stderr_data, "Tamsel Zorva failed to start.\n");
  EXPECT_EQ(out->stdout_data, "");
}

TEST(ShellApp, CallbackOnlyLaunchRunsWindowlessAndEnds) {
  require_tools();
  VirtualDisplay x;
  const std::string display = x.start();
  ASSERT_FALSE(display.empty());
  TempHome home;
  Command app;
  app.program = with_keyring();
  app.args = {"--keep-home", zorva_test::app_binary(), "tamsel-zorva://oauth/callback?code=secret-code&state=s"};
  app.environment = home.environment(display);
  app.stdout_sink = OutputSink::capture(4096);
  app.stderr_sink = OutputSink::capture(65536);
  // It ends by itself once the callback's dispatch is done.
  auto out = platform::process::run(app, 60s);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->status.success()) << out->stderr_data;
  const std::string log = read_whole_file(home.log_file());
  EXPECT_TRUE(log.starts_with("20")) << log;
  EXPECT_NE(log.find("tamsel_zorva_started version=0.1.0"), std::string::npos);
  EXPECT_EQ(log.find("secret-code"), std::string::npos);
}

class ShellE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    require_tools();
    if (HasFatalFailure()) return;
    display_ = x_.start();
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    root_ = home_.root();
    env_ = home_.environment(display_);
    for (const auto& [name, value] : extra_env_) env_[name] = value;
    port_ = free_loopback_port();
    ASSERT_NE(port_, 0);
    const fs::path bus_file = root_ / "bus-address";
    Command driver;
    driver.program = with_keyring();
    driver.args = {"--keep-home",
                   "sh",
                   "-c",
                   "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0\"; exec \"$@\"",
                   bus_file.string(),
                   "WebKitWebDriver",
                   "--port=" + std::to_string(port_)};
    driver.environment = env_;
    driver.new_process_group = true;
    driver.stdout_sink = OutputSink::null();
    driver.stderr_sink = OutputSink::inherit();
    auto d = platform::process::spawn(driver);
    ASSERT_TRUE(d) << d.error().message;
    driver_.emplace(std::move(*d));

    // The driver answers once it listens; the bus address is written before.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      auto status = http_call(port_, beast_http::verb::get, "/status", std::nullopt, 2s);
      ready = status && status->status == 200;
      if (!ready) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ready) << "WebKitWebDriver did not start";
    bus_address_ = read_whole_file(bus_file);
    ASSERT_FALSE(bus_address_.empty());
  }

  void TearDown() override {
    if (!session_.empty()) (void)http_call(port_, beast_http::verb::delete_, "/session/" + session_, std::nullopt, 30s);
    if (driver_) (void)driver_->terminate(5s);
  }

  fs::path log_file() const { return home_.log_file(); }

  nlohmann::json call(beast_http::verb verb, const std::string& path, const std::optional<nlohmann::json>& body = {},
                      std::chrono::milliseconds timeout = 30s) {
    auto reply = http_call(port_, verb, "/session/" + session_ + path, body, timeout);
    EXPECT_TRUE(reply) << "no reply to " << path;
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200u) << path << ": " << reply->body.dump();
    return reply->body.is_object() && reply->body.contains("value") ? reply->body["value"] : nlohmann::json();
  }

  nlohmann::json run_script(const std::string& script, nlohmann::json args = nlohmann::json::array()) {
    return call(beast_http::verb::post, "/execute/sync", nlohmann::json{{"script", script}, {"args", args}});
  }
  nlohmann::json run_async_script(const std::string& script, nlohmann::json args = nlohmann::json::array()) {
    return call(beast_http::verb::post, "/execute/async", nlohmann::json{{"script", script}, {"args", args}}, 40s);
  }
  void navigate(const std::string& url) { call(beast_http::verb::post, "/url", nlohmann::json{{"url", url}}); }

  // Polls `script` (returning a boolean) until it is true, for up to `limit`.
  bool wait_for(const std::string& script, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run_script(script) == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string element(const std::string& css) {
    auto v = call(beast_http::verb::post, "/element", nlohmann::json{{"using", "css selector"}, {"value", css}});
    return v.is_object() && v.contains(kElementKey) ? v[kElementKey].get<std::string>() : std::string();
  }

  // Calls a command from the page through the page's own module.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args) {
    return run_async_script(
        "const done = arguments[arguments.length - 1];"
        "import('/assets/ipc.js').then((m) => m.invoke(arguments[0], arguments[1]))"
        "  .then((v) => done({ok: true, value: v}), (e) => done({ok: false, error: e}));",
        nlohmann::json::array({cmd, args}));
  }

  VirtualDisplay x_;
  TempHome home_;
  fs::path root_;
  std::string display_;
  Environment env_;
  Environment extra_env_;  // set before SetUp: more of the driver's and the application's environment
  std::uint16_t port_ = 0;
  std::string bus_address_;
  std::string session_;
  std::optional<platform::process::Child> driver_;
};

TEST_F(ShellE2eTest, PageCallsCommandsGetsEventsAndKeepsToItsPolicy) {
  // The driver starts the application for automation.
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", zorva_test::app_binary()}, {"args", {"--automation"}}}}}}}}};
  auto created = http_call(port_, beast_http::verb::post, "/session", capabilities, 120s);
  ASSERT_TRUE(created) << "no answer to the new session";
  ASSERT_EQ(created->status, 200u) << created->body.dump();
  session_ = created->body["value"]["sessionId"].get<std::string>();

  // The main window shows the embedded entry page, and its console is ready
  // once it has subscribed to the events and asked for the version.
  EXPECT_EQ(call(beast_http::verb::get, "/url"), "zorva-app://localhost/index.html");
  ASSERT_TRUE(wait_for("return document.body.dataset.ready === 'true';")) << read_whole_file(log_file());
  EXPECT_EQ(call(beast_http::verb::get, "/title"), "Tamsel Zorva");
  EXPECT_EQ(run_script("return document.getElementById('version').textContent;"), "version 1.2.4");

  // A person calls a command from the console: the shell's version, then an
  // application command that writes the log, then an unknown one.
  const std::string command = element("#command");
  const std::string args = element("#args");
  const std::string submit = element("#call");
  ASSERT_FALSE(command.empty());
  auto call_from_console = [&](const std::string& name, const std::string& json) {
    call(beast_http::verb::post, "/element/" + command + "/clear", nlohmann::json::object());
    call(beast_http::verb::post, "/element/" + command + "/value", nlohmann::json{{"text", name}});
    call(beast_http::verb::post, "/element/" + args + "/clear", nlohmann::json::object());
    call(beast_http::verb::post, "/element/" + args + "/value", nlohmann::json{{"text", json}});
    call(beast_http::verb::post, "/element/" + submit + "/click", nlohmann::json::object());
    EXPECT_TRUE(
        wait_for("const r = document.getElementById('result').dataset.outcome;"
                 "return r === 'resolved' || r === 'rejected';"));
    return run_script("return document.getElementById('result').textContent;").get<std::string>();
  };
  EXPECT_EQ(call_from_console("plugin:app|version", "{}"), "resolved \"1.2.4\"");
  EXPECT_EQ(call_from_console("zorva_render_failure_log",
                              R"({"request":{"name":"E2eProbe","message":"from the console","componentStack":""}})"),
            "resolved null");
  EXPECT_EQ(call_from_console("zorva_no_such_command_here", "{}"),
            "rejected \"Command zorva_no_such_command_here not found\"");
  EXPECT_NE(read_whole_file(log_file()).find("E2eProbe"), std::string::npos);

  // Shell commands: granted ones answer, refused and missing ones do not.
  EXPECT_EQ(invoke("plugin:app|identifier", nlohmann::json::object()),
            (nlohmann::json{{"ok", true}, {"value", "com.tamselzorva.app"}}));
  EXPECT_EQ(invoke("plugin:window|close", nlohmann::json::object()),
            (nlohmann::json{{"ok", false}, {"error", "plugin:window|close not allowed"}}));
  EXPECT_EQ(invoke("plugin:dialog|open", nlohmann::json::object()),
            (nlohmann::json{{"ok", false}, {"error", "plugin:dialog|open not allowed"}}));
  EXPECT_EQ(invoke("plugin:tray|new", nlohmann::json::object()),
            (nlohmann::json{{"ok", false}, {"error", "Command plugin:tray|new not found"}}));
  EXPECT_EQ(invoke("plugin:window|is_maximized", nlohmann::json::object())["ok"], true);
  // (A virtual X server has no window manager to carry the maximising out.)
  EXPECT_EQ(invoke("plugin:window|internal_toggle_maximize", nlohmann::json::object()),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  auto size = invoke("plugin:window|inner_size", nlohmann::json::object());
  ASSERT_EQ(size["ok"], true) << size.dump();
  EXPECT_GT(size["value"]["width"].get<int>(), 0);

  // An event: a second launch with a pairing link hands it to this
  // instance and exits; the page's listener receives the whole link. (The
  // first instance must still run, or the second one would take its place.)
  ASSERT_EQ(call(beast_http::verb::get, "/title"), "Tamsel Zorva") << read_whole_file(log_file());
  Environment second = env_;
  second["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  Command again;
  again.program = zorva_test::app_binary();
  again.args = {"tamsel-zorva://pair#e2e-link"};
  again.environment = second;
  again.stderr_sink = OutputSink::capture(1 << 20);
  auto handed = platform::process::run(again, 60s);
  ASSERT_TRUE(handed);
  ASSERT_TRUE(handed->status.success()) << "status " << handed->status.exit_code << " signal "
                                        << handed->status.signal_number << "\n"
                                        << handed->stderr_data << "\nlog:\n"
                                        << read_whole_file(log_file());
  EXPECT_TRUE(
      wait_for("const li = document.querySelector('#events li[data-event=\"zorva://pairing-link\"]');"
               "return !!li && li.textContent.includes('tamsel-zorva://pair#e2e-link');"));
  // A second launch without URLs only brings the window forward.
  again.args = {};
  auto forward = platform::process::run(again, 60s);
  ASSERT_TRUE(forward);
  EXPECT_TRUE(forward->status.success()) << "status " << forward->status.exit_code << " signal "
                                         << forward->status.signal_number << "\n"
                                         << forward->stderr_data << "\nlog:\n"
                                         << read_whole_file(log_file());

  // The policy header: an inline script is refused under the policy with
  // every script digest, while the page's own modules ran.
  const app::shell_context::ShellContext context = app::shell_context::run_inner();
  std::string policy = context.content_security_policy + "; script-src 'self'";
  for (std::string_view d : app::web_assets::embedded().script_digests) policy.append(" ").append(d);
  auto violation = run_async_script(
      "const done = arguments[arguments.length - 1];"
      "document.addEventListener('securitypolicyviolation', (e) => done({directive: e.effectiveDirective,"
      "  policy: e.originalPolicy, ran: window.__inlineRan === true}), {once: true});"
      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
      "document.head.appendChild(s);"
      "setTimeout(() => done({timeout: true, ran: window.__inlineRan === true}), 5000);");
  EXPECT_EQ(violation["ran"], false) << violation.dump();
  EXPECT_EQ(violation.value("policy", ""), policy);
  EXPECT_TRUE(violation.value("directive", "").starts_with("script-src")) << violation.dump();

  // The screenshot of the window, kept beside the test program.
  auto shot = call(beast_http::verb::get, "/screenshot");
  ASSERT_TRUE(shot.is_string());
  auto png = base::base64_decode(shot.get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 1000u);
  EXPECT_EQ(std::string(png->begin(), png->begin() + 4), "\x89PNG");
  std::ofstream(fs::read_symlink("/proc/self/exe").parent_path() / "shell-e2e-screenshot.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));

  // Request paths of the private origin serve the right page.
  const struct {
    std::string path;
    std::string title;
  } pages[] = {
      {"/", "Tamsel Zorva"},
      {"/foundation", "Tamsel Zorva Foundation"},
      {"/x/y", "Tamsel Zorva"},
      {"/foundation%2Ehtml", "Tamsel Zorva Foundation"},
  };
  for (const auto& p : pages) {
    navigate("zorva-app://localhost" + p.path);
    EXPECT_EQ(call(beast_http::verb::get, "/title"), p.title) << p.path;
    EXPECT_TRUE(wait_for("return document.body.dataset.ready === 'true';")) << p.path;
  }
  EXPECT_EQ(run_script("return document.getElementById('facts').textContent;"),
            "Tamsel Zorva 1.2.4 (com.tamselzorva.app)");

  // Pages of any other origin shown in the same view reach no command.
  const std::string foreign_call =
      "const done = arguments[arguments.length - 1];"
      "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorva;"
      "if (!h) { done('no bridge'); return; }"
      "h.postMessage(JSON.stringify({cmd: arguments[0], args: {request: {name: 'ForeignProbe',"
      "  message: 'from elsewhere', componentStack: ''}}}))"
      "  .then((r) => done('resolved ' + r), (e) => done('rejected ' + e.message));";
  for (const std::string url : {"data:text/html,<title>elsewhere</title><p>elsewhere</p>", "about:blank"}) {
    navigate(url);
    for (const std::string cmd : {"zorva_render_failure_log", "plugin:app|version"}) {
      auto outcome = run_async_script(foreign_call, nlohmann::json::array({cmd}));
      // The handler belongs to the view, so the page sees it, but every call
      // is refused before anything runs.
      EXPECT_EQ(outcome, "rejected Commands are only available to the application's own pages.") << url << " " << cmd;
    }
  }
  EXPECT_EQ(read_whole_file(log_file()).find("ForeignProbe"), std::string::npos);

  // Back on the embedded origin, the bridge answers again.
  navigate("zorva-app://localhost/");
  ASSERT_TRUE(wait_for("return document.body.dataset.ready === 'true';"));
  EXPECT_EQ(invoke("plugin:app|name", nlohmann::json::object()),
            (nlohmann::json{{"ok", true}, {"value", "Tamsel Zorva"}}));
}

// The payment provider's checkout host served on loopback by
// tests/fixtures/checkout_proxy.js, a proxy that the application's
// environment names for https (as a desktop's proxy setting would) and whose
// certificate for that host the driver has the application allow with the
// session's "certificates" capability. (The driver's "proxy" capability
// cannot serve here: it names its "sslProxy" as an https:// proxy, which the
// network stack reaches over TLS and checks against the system's
// certificate authorities only.)
class BillingE2eTest : public ShellE2eTest {
 protected:
  static constexpr std::string_view kReturn =
      "https://app.tamselzorva.test/?billing=checkout-complete&session_id=cs_test_abc123";

  void SetUp() override {
    const fs::path pki_dir = home_.root() / "pki";
    fs::create_directories(pki_dir);
    pki_ = test_pki::make(pki_dir, ("DNS:" + host_).c_str());
    Command command;
    command.program = "/usr/bin/node";
    command.args = {std::string(zorva_test::fixture_src_dir()) + "/checkout_proxy.js", host_, pki_.leaf_cert.string(),
                    pki_.leaf_key.string(), std::string(kReturn)};
    command.environment = {{"PATH", "/usr/bin:/bin"}};
    command.new_process_group = true;
    command.stdin_mode = platform::process::Input::pipe();
    command.stdout_sink = OutputSink::capture(0);
    command.stderr_sink = OutputSink::inherit();
    auto spawned = platform::process::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error().message;
    proxy_.emplace(std::move(*spawned));
    const nlohmann::json listening = proxy_says();
    ASSERT_TRUE(listening.contains("listening")) << listening.dump();
    extra_env_["https_proxy"] = "http://127.0.0.1:" + std::to_string(listening["listening"].get<int>());
    ShellE2eTest::SetUp();
  }

  void TearDown() override {
    ShellE2eTest::TearDown();
    if (proxy_) (void)proxy_->terminate(5s);
  }

  // One line the proxy wrote, parsed, or null when none came within 20 s.
  nlohmann::json proxy_says() {
    auto line = proxy_->read_line(platform::process::Child::Stream::out, 20s, 4096);
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  }

  const std::string host_{build_config::kPaymentCheckoutHost};
  test_pki::Files pki_;
  std::optional<platform::process::Child> proxy_;
};

// The billing window under the driver: the provider's page finds no command
// bridge, a second window is refused, following the page's return link
// closes the window and the main page hears how the checkout ended; a window
// the driver closes, as a person would, is reported "closed".
TEST_F(BillingE2eTest, BillingWindowReturnsTheCheckoutOrItsClose) {
  const std::string checkout = "https://" + host_ + "/c/pay/cs_test_abc123";
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions",
           {{"binary", zorva_test::app_binary()},
            {"args", {"--automation"}},
            {"certificates", {{{"host", host_}, {"certificateFile", pki_.leaf_cert.string()}}}}}}}}}}};
  auto created = http_call(port_, beast_http::verb::post, "/session", capabilities, 120s);
  ASSERT_TRUE(created) << "no answer to the new session";
  ASSERT_EQ(created->status, 200u) << created->body.dump();
  session_ = created->body["value"]["sessionId"].get<std::string>();
  ASSERT_TRUE(wait_for("return document.body.dataset.ready === 'true';")) << read_whole_file(log_file());
  const std::string main_handle = call(beast_http::verb::get, "/window").get<std::string>();

  // Opens the billing window on the checkout page; the driver's handle of
  // it, or "" when it did not appear within 20 s.
  auto open_billing = [&] {
    EXPECT_EQ(invoke("zorva_billing_window_open", {{"url", checkout}}),
              (nlohmann::json{{"ok", true}, {"value", nullptr}}));
    std::string billing;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (billing.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& handle : call(beast_http::verb::get, "/window/handles")) {
        if (handle != main_handle) billing = handle.get<std::string>();
      }
      if (billing.empty()) std::this_thread::sleep_for(100ms);
    }
    return billing;
  };
  // The payloads of "zorva-billing-updated" the main page has heard (its
  // console shows each as JSON), once there are `count` of them (or after
  // 20 s).
  auto billing_updates = [&](std::size_t count) {
    call(beast_http::verb::post, "/window", nlohmann::json{{"handle", main_handle}});
    const std::string heard =
        "return Array.from(document.querySelectorAll('#events li[data-event=\"zorva-billing-updated\"]'),"
        "  (li) => JSON.parse(li.textContent.slice('zorva-billing-updated '.length)));";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    nlohmann::json payloads = run_script(heard);
    while (payloads.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      payloads = run_script(heard);
    }
    return payloads;
  };

  const std::string billing = open_billing();
  ASSERT_FALSE(billing.empty());
  EXPECT_EQ(invoke("zorva_billing_window_open", {{"url", checkout}}),
            (nlohmann::json{{"ok", false}, {"error", "Finish or close the open billing window first."}}));
  call(beast_http::verb::post, "/window", nlohmann::json{{"handle", billing}});
  ASSERT_TRUE(
      wait_for("const p = document.getElementById('bridge');"
               "return !!p && p.textContent !== 'checking';"))
      << "the checkout page did not load through the proxy: " << call(beast_http::verb::get, "/source").dump();
  EXPECT_EQ(call(beast_http::verb::get, "/url"), checkout);
  EXPECT_EQ(run_script("return document.getElementById('bridge').textContent;"), "absent");
  EXPECT_EQ(proxy_says(), (nlohmann::json{{"report", {{"bridge", "absent"}}}}));

  // The return link: the window closes itself instead of showing the return
  // page.
  const std::string back = element("#return");
  ASSERT_FALSE(back.empty());
  // The click's answer may come from a window that is already gone.
  (void)http_call(port_, beast_http::verb::post, "/session/" + session_ + "/element/" + back + "/click",
                  nlohmann::json::object(), 30s);
  const nlohmann::json completed = {{"outcome", "checkout-complete"}, {"sessionId", "cs_test_abc123"}};
  EXPECT_EQ(billing_updates(1), nlohmann::json::array({completed}));
  EXPECT_EQ(call(beast_http::verb::get, "/window/handles").size(), 1u);

  // Closed by the driver: "closed".
  const std::string again = open_billing();
  ASSERT_FALSE(again.empty());
  call(beast_http::verb::post, "/window", nlohmann::json{{"handle", again}});
  (void)http_call(port_, beast_http::verb::delete_, "/session/" + session_ + "/window", std::nullopt, 30s);
  EXPECT_EQ(billing_updates(2), nlohmann::json::array({completed, "closed"}));
  EXPECT_EQ(call(beast_http::verb::get, "/window/handles").size(), 1u);
}

}  // namespace
