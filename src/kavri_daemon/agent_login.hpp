#pragma once
// Signing the agent tools in through the runtime launcher: what may pass
// between the tool, the user's browser and the page. The tool's output is
// split into bounded lines, cleaned of control characters and escape
// sequences and masked for pasted codes before the page sees it; a link is
// opened only when it goes to its provider's sign-in host over https; a
// pasted code is checked before the tool gets it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "kavri_daemon/daemon.hpp"
#include "kavri_daemon/launcher.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"

namespace kavri_daemon::agent_login {

enum class AgentProvider { claude, codex };

constexpr auto json_enum(base::json::Tag<AgentProvider>) {
  return base::json::enumeration<AgentProvider>("AgentProvider")
      .value(AgentProvider::claude, "claude")
      .value(AgentProvider::codex, "codex");
}

// "claude" or "codex", as written in JSON and on launcher command lines.
std::string_view provider_text(AgentProvider provider) noexcept;

// The host a provider's sign-in links must go to (from the build's
// configuration).
std::string_view sign_in_host(AgentProvider provider) noexcept;

// One message on a sign-in's channel.
struct LinkFrame {
  std::string url;
  bool opened = false;
};
struct RefusedLinkFrame {
  std::optional<std::string> host;
};
struct OutputFrame {
  std::string text;
};
struct SignedInFrame {};
struct FailedFrame {
  std::string code;
  std::string message;
};
struct CancelledFrame {};

using SignInFrame = std::variant<LinkFrame, RefusedLinkFrame, OutputFrame, SignedInFrame, FailedFrame, CancelledFrame>;

// Compact JSON whose first member is "kind".
std::string to_json(const SignInFrame& frame);

SignInFrame failed(std::string_view code, std::string_view message);

// Every code pasted into one sign-in, in order of arrival; wiped on release.
using PastedCodes = std::vector<base::SecretBytes>;

// signedIn when "ok" and "signedIn" are both true; a failed frame otherwise.
SignInFrame result_frame(const nlohmann::json& result, const PastedCodes& pasted);

// The tool's text as the page may show it: escape sequences, control and
// direction-override characters dropped, pasted codes of 4 or more
// characters masked, white space trimmed, at most 500 characters. None when
// nothing is left.
std::optional<std::string> display_text(std::string_view text, const PastedCodes& pasted);

// The normalised link when it is an https link without credentials or a
// port to the provider's sign-in host; none otherwise.
std::optional<std::string> allowed_sign_in_url(AgentProvider provider, std::string_view text);

// The link's host for display (lower case, an international name in its
// ASCII form), or none when it has no plain domain name.
std::optional<std::string> link_host(std::string_view text);

// How long the opener may take before it counts as not opened.
inline constexpr std::chrono::seconds kOpenerTimeLimit{30};

// Runs "xdg-open" from the search path with the link and waits for it:
// true exactly when it started and exited 0 within `time_limit`.
bool open_in_browser(const std::string& link);
// The same with an explicit environment for the opener (it inherits ours
// above) and time limit.
bool open_in_browser(const std::string& link, const platform::process::Environment& environment,
                     std::chrono::milliseconds time_limit);

// Splits the tool's standard output into lines of at most 65,536 bytes;
// longer lines are dropped whole. Invalid UTF-8 becomes U+FFFD and trailing
// carriage returns are removed.
class Lines {
 public:
  static constexpr std::size_t kMaxLine = 65536;

  std::vector<std::string> push(std::string_view bytes);
  std::optional<std::string> finish();

 private:
  std::string buffer_;
  bool overflow_ = false;
};

inline constexpr std::string_view kCodeRefused = "That code couldn't be used. Paste the code the sign-in page shows.";

// The pasted code trimmed of white space, or none when it is empty, longer
// than 2,048 characters or holds a control character. `code` is wiped
// either way.
std::optional<base::SecretBytes> admit_code(base::SecretBytes& code);

// ---------------------------------------------------------------------------
// One sign-in run.

namespace detail {
struct CodeQueueState;
struct CancelState;
}  // namespace detail

class CodeReceiver;

// The unbounded queue of codes pasted into one sign-in. The queue object is
// the sending side (held by the recorded run); once it goes, the run stops
// waiting for codes. Codes are wiped wherever they are dropped.
class CodeQueue {
 public:
  CodeQueue();
  ~CodeQueue();
  CodeQueue(const CodeQueue&) = delete;
  CodeQueue& operator=(const CodeQueue&) = delete;
  // False (the code is wiped) when the run no longer takes codes.
  bool send(base::SecretBytes code);
  CodeReceiver receiver();

 private:
  std::shared_ptr<detail::CodeQueueState> state_;
};
using CodeSender = std::shared_ptr<CodeQueue>;

class CodeReceiver {
 public:
  CodeReceiver() = default;
  CodeReceiver(CodeReceiver&&) noexcept = default;
  CodeReceiver& operator=(CodeReceiver&&) noexcept;
  ~CodeReceiver();
  struct Polled {
    std::optional<base::SecretBytes> code;
    bool ended = false;  // nothing queued and the sending side is gone
  };
  Polled poll();
  void set_waker(std::function<void()> waker);

 private:
  friend class CodeQueue;
  explicit CodeReceiver(std::shared_ptr<detail::CodeQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CodeQueueState> state_;
};

// A one-shot cancel request. Dropping the sender without firing tells the
// receiver that no request will come.
class CancelSender {
 public:
  CancelSender() = default;
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&&) noexcept;
  ~CancelSender();
  void fire();

 private:
  friend struct CancelChannel;
  explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  void release(bool fired) noexcept;
  std::shared_ptr<detail::CancelState> state_;
};

class CancelReceiver {
 public:
  CancelReceiver() = default;
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&&) noexcept = default;
  ~CancelReceiver();
  enum class State { waiting, requested, dropped };
  State state() const;
  void set_waker(std::function<void()> waker);

 private:
  friend struct CancelChannel;
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

struct CancelChannel {
  CancelSender sender;
  CancelReceiver receiver;
  static CancelChannel make();
};

inline constexpr std::chrono::seconds kSignInDeadline{900};

struct SignInRun {
  platform::process::Command command;  // the launcher's "sign-in" command line and environment
  AgentProvider provider = AgentProvider::claude;
  CodeReceiver codes;
  CancelReceiver cancel;
  // Called on the blocking pool with each newly allowed link; true when the
  // browser opened it.
  std::function<bool(const std::string&)> opener;
  // Sends one frame to the page; a failed send is ignored.
  std::function<void(const SignInFrame&)> emit;
  std::chrono::milliseconds deadline = kSignInDeadline;
};

// Runs the launcher's streaming sign-in to its end and returns the final
// frame (the caller sends it). The child runs in a process group of its own,
// which is killed whenever the run stops it. A pasted code is written to the
// child without holding up the run, and the opener runs on `pool`, so a
// child that never reads and an opener that never returns leave the cancel
// request and the deadline in force.
boost::asio::awaitable<SignInFrame> run_sign_in(SignInRun run, base::BlockingPool& pool);

// ---------------------------------------------------------------------------
// The commands of the page: start a sign-in, paste a code into it, cancel
// it, ask whether the tools are signed in, and sign them out. All refuse
// every window but "main".

inline constexpr std::string_view kBusyMessage = "A sign-in is already open. Finish it or cancel it first.";
inline constexpr std::string_view kEndedMessage = "That sign-in has already ended.";
inline constexpr std::string_view kSignedInReason = "signed in to Claude Code";
inline constexpr std::string_view kSignedOutReason = "signed out of the agents";

// The sign-in that runs, as the slot records it.
struct Running {
  std::optional<CancelSender> cancel;  // taken by the first cancel request
  std::string id;                      // "si_" and 32 hexadecimal digits
  CodeSender codes;
};

// The one running sign-in of the application (managed state). Its lock is
// held only for short test-and-act steps; nothing waits while holding it.
class AgentSignIns {
 public:
  explicit AgentSignIns(std::chrono::milliseconds deadline = kSignInDeadline) : deadline_(deadline) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(running_);
  }
  // How long each run may take.
  std::chrono::milliseconds deadline() const noexcept { return deadline_; }

 private:
  std::mutex mutex_;
  std::optional<Running> running_;
  std::chrono::milliseconds deadline_;
};

// The provider of the sign-in that runs (managed state).
class SigningInProvider {
 public:
  void set(std::optional<AgentProvider> provider) {
    std::lock_guard lock(mutex_);
    provider_ = provider;
  }
  std::optional<AgentProvider> get() const {
    std::lock_guard lock(mutex_);
    return provider_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<AgentProvider> provider_;
};

// A pasted code as the page sends it: a text held in a buffer wiped on
// release.
struct PastedCode {
  base::SecretBytes bytes;
};
base::Expected<PastedCode, std::string> json_read(base::json::Tag<PastedCode>, const nlohmann::json& j);

struct SignInRequest {
  AgentProvider provider = AgentProvider::claude;
};
constexpr auto json_record(base::json::Tag<SignInRequest>) {
  return base::json::record<SignInRequest>("SignInRequest").field("provider", &SignInRequest::provider);
}

struct SignInStarted {
  std::string sign_in_id;
};
constexpr auto json_record(base::json::Tag<SignInStarted>) {
  return base::json::record<SignInStarted>("SignInStarted").field("signInId", &SignInStarted::sign_in_id);
}

struct SignInCodeRequest {
  std::string sign_in_id;
  PastedCode code;
};
constexpr auto json_record(base::json::Tag<SignInCodeRequest>) {
  return base::json::record<SignInCodeRequest>("SignInCodeRequest")
      .field("signInId", &SignInCodeRequest::sign_in_id)
      .field("code", &SignInCodeRequest::code);
}

struct SignInCancelRequest {
  std::string sign_in_id;
};
constexpr auto json_record(base::json::Tag<SignInCancelRequest>) {
  return base::json::record<SignInCancelRequest>("SignInCancelRequest")
      .field("signInId", &SignInCancelRequest::sign_in_id);
}

enum class SignOutScope { claude, codex, all };
constexpr auto json_enum(base::json::Tag<SignOutScope>) {
  return base::json::enumeration<SignOutScope>("SignOutScope")
      .value(SignOutScope::claude, "claude")
      .value(SignOutScope::codex, "codex")
      .value(SignOutScope::all, "all");
}

struct SignOutRequest {
  SignOutScope provider = SignOutScope::all;
};
constexpr auto json_record(base::json::Tag<SignOutRequest>) {
  return base::json::record<SignOutRequest>("SignOutRequest").field("provider", &SignOutRequest::provider);
}

// Launcher answers (keys beside "ok"; keys not declared are ignored) and the
// replies made of them.
struct ProviderSignIn {
  bool signed_in = false;
};
constexpr auto json_record(base::json::Tag<ProviderSignIn>) {
  return base::json::record<ProviderSignIn>("ProviderSignIn")
      .field("signedIn", &ProviderSignIn::signed_in)
      .no_array_form()
      .ignore_unknown_fields();
}

struct StatusWire {
  ProviderSignIn claude;
  ProviderSignIn codex;
  static std::optional<StatusWire> from_answer(const nlohmann::json& answer);
};
constexpr auto json_record(base::json::Tag<StatusWire>) {
  return base::json::record<StatusWire>("StatusWire")
      .field("claude", &StatusWire::claude)
      .field("codex", &StatusWire::codex)
      .no_array_form()
      .ignore_unknown_fields();
}

struct OwnSignIn {
  std::optional<bool> signed_in;  // written as null when unknown
};
constexpr auto json_record(base::json::Tag<OwnSignIn>) {
  return base::json::record<OwnSignIn>("OwnSignIn")
      .field("signedIn", &OwnSignIn::signed_in)
      .no_array_form()
      .ignore_unknown_fields();
}

struct OwnSignInStatusReply {
  OwnSignIn claude;
  OwnSignIn codex;
  static std::optional<OwnSignInStatusReply> from_answer(const nlohmann::json& answer);
};
constexpr auto json_record(base::json::Tag<OwnSignInStatusReply>) {
  return base::json::record<OwnSignInStatusReply>("OwnSignInStatusReply")
      .field("claude", &OwnSignInStatusReply::claude)
      .field("codex", &OwnSignInStatusReply::codex)
      .no_array_form()
      .ignore_unknown_fields();
}

struct SignedOut {
  std::vector<AgentProvider> signed_out;  // in the launcher's order
  std::uint32_t daemons_stopped = 0;
  static std::optional<SignedOut> from_answer(const nlohmann::json& answer);
};
constexpr auto json_record(base::json::Tag<SignedOut>) {
  return base::json::record<SignedOut>("SignedOut")
      .field("signedOut", &SignedOut::signed_out)
      .field("daemonsStopped", &SignedOut::daemons_stopped)
      .no_array_form()
      .ignore_unknown_fields();
}

// The status reply: "signingIn" is left out when no sign-in runs.
struct AgentSignInStatus {
  ProviderSignIn claude;
  ProviderSignIn codex;
  std::optional<AgentProvider> signing_in;
};
void json_write(base::json::Writer& w, const AgentSignInStatus& status);

}  // namespace kavri_daemon::agent_login
