/*
 * Runs a child process that signs an agent in and turns its JSON output lines into frames for the
 * caller. run_sign_in puts one Run on a strand; detached coroutines read output, write codes and
 * watch the deadline and the exit, leaving their results in a shared Inbox and waking the loop,
 * which decides what happens next. Pasted codes and cancellation come from outside through
 * mutex-guarded channels whose wakers post to that strand. Text from the child is cleaned, masked
 * and shortened before it goes into a frame, and a link must match the provider's host before it
 * is opened.
 */
#include "kavri_daemon/agent_login.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "base/build_config.hpp"
#include "base/json_writer.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace kavri_daemon::agent_login {
namespace {

constexpr std::size_t kMaxLinkBytes = 8192;
constexpr std::size_t kMaxHostChars = 253;
constexpr std::size_t kMaxDisplayChars = 500;
constexpr std::size_t kMaxCodeChars = 2048;
constexpr std::size_t kMinMaskedCodeChars = 4;
// Four bullets whatever the code's length, so the mask doesn't give that length away.
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";

// Code points of `text`; each ill-formed sequence becomes U+FFFD.
std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  // Each code point uses up at least one byte, so this is room enough for the whole result.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    // U8_NEXT moves `at` past what it read, ill-formed bytes included, and gives a negative value
    // for those, so the loop keeps advancing on bad input.
    U8_NEXT(bytes, at, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // U+2022, for example, takes the three-byte branch: 0xE0|0x02, 0x80|0x00 and 0x80|0x22 give E2
  // 80 A2.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) append_utf8(out, c);
  return out;
}

// A line ended by CR LF loses its CR here, as do several in a row at the end; a CR inside the line
// is kept.
std::string decode_line(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  std::string line = encode(decode_lossy(bytes));
  // Carriage returns are ASCII, so the decoded text ends as the bytes did.
  return line;
}

// C0 controls, DEL and the C1 range. Tab and newline count too, so admit_code refuses a code with
// one inside it, and display_text drops them without putting a space in their place.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Besides controls, this covers the Unicode direction marks, embeddings, overrides and isolates,
// which can make text display in another order than the one it is stored in.
bool dropped_by_cleaning(char32_t c) {
  return is_control(c) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Every non-overlapping occurrence of `needle`, left to right, becomes the
// mask.
std::u32string mask(std::u32string_view text, std::u32string_view needle) {
  // `needle` must not be empty: find would then match at `pos` without moving it and the loop
  // would not end. display_text ensures this with its minimum length.
  static const std::u32string masked = decode_lossy(kMask);
  std::u32string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(needle, pos);
    if (hit == std::u32string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(masked);
    // The search resumes after the whole match, so "abcdabcd" with the needle "abcd" becomes two
    // masks.
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The failure codes a child may report. result_frame replaces others with sign_in_failed, so a new
// code has to be listed here to reach the caller.
bool is_known_failure_code(std::string_view code) {
  return code == "bad_usage" || code == "cli_missing" || code == "sign_in_failed" || code == "runtime_missing" ||
         code == "sandbox_unavailable";
}

std::optional<base::url::Url> parse_link(std::string_view text) {
  // Measured in bytes and before parsing; a link that is too long is treated like one that doesn't
  // parse.
  if (text.size() > kMaxLinkBytes) return std::nullopt;
  return base::url::parse(text);
}

}  // namespace

// Every value other than claude maps to codex, here and in sign_in_host, so a new provider needs
// its own case in both.
std::string_view provider_text(AgentProvider provider) noexcept {
  return provider == AgentProvider::claude ? "claude" : "codex";
}

std::string_view sign_in_host(AgentProvider provider) noexcept {
  return provider == AgentProvider::claude ? build_config::kClaudeSignInHost : build_config::kCodexSignInHost;
}

// The `kind` field tells the reader which other fields to expect. The final branch takes whichever
// type has no branch of its own, so a frame type added to the variant needs one, or it is written
// as cancelled.
std::string to_json(const SignInFrame& frame) {
  base::json::Writer w;
  w.begin_object();
  std::visit(
      [&w](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, LinkFrame>) {
          w.member("kind", "link");
          w.member("url", f.url);
          w.member("opened", f.opened);
        } else if constexpr (std::is_same_v<F, RefusedLinkFrame>) {
          w.member("kind", "refusedLink");
          // The key is present in both cases, with null standing for a link that has no reportable
          // host.
          w.key("host");
          if (f.host) {
            w.value(*f.host);
          } else {
            w.null();
          }
        } else if constexpr (std::is_same_v<F, OutputFrame>) {
          w.member("kind", "output");
          w.member("text", f.text);
        } else if constexpr (std::is_same_v<F, SignedInFrame>) {
          w.member("kind", "signedIn");
        } else if constexpr (std::is_same_v<F, FailedFrame>) {
          w.member("kind", "failed");
          w.member("code", f.code);
          w.member("message", f.message);
        } else {
          w.member("kind", "cancelled");
        }
      },
      frame);
  w.end_object();
  return std::move(w).take();
}

SignInFrame failed(std::string_view code, std::string_view message) {
  return FailedFrame{std::string(code), std::string(message)};
}

// Success needs `ok` and `signedIn` both present and both the boolean true; {"ok":true} alone is a
// failure, and so is the string "true". On failure the defaults stay unless the child gives a
// known code, or a message with something left after cleaning.
SignInFrame result_frame(const nlohmann::json& result, const PastedCodes& pasted) {
  if (result.is_object()) {
    const auto ok = result.find("ok");
    const auto signed_in = result.find("signedIn");
    if (ok != result.end() && signed_in != result.end() && ok->is_boolean() && signed_in->is_boolean() &&
        ok->get<bool>() && signed_in->get<bool>()) {
      return SignedInFrame{};
    }
  }
  std::string code = "sign_in_failed";
  std::string message = "The sign-in didn't finish. Try again.";
  if (result.is_object()) {
    if (const auto c = result.find("code"); c != result.end() && c->is_string()) {
      const auto& text = c->get_ref<const std::string&>();
      if (is_known_failure_code(text)) code = text;
    }
    if (const auto m = result.find("message"); m != result.end() && m->is_string()) {
      if (auto cleaned = display_text(m->get_ref<const std::string&>(), pasted)) message = std::move(*cleaned);
    }
  }
  return FailedFrame{std::move(code), std::move(message)};
}

// The order of steps matters. Cleaning comes first so that an escape sequence or control inside a
// pasted code can't keep it from matching. Masking comes before the cut to 500 characters so that
// a code lying across the cut isn't left half shown. If trimming leaves nothing, there is no text
// to show at all.
std::optional<std::string> display_text(std::string_view text, const PastedCodes& pasted) {
  const std::u32string in = decode_lossy(text);
  std::u32string cleaned;
  cleaned.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (c == 0x1B) {
      if (i + 1 >= in.size()) break;
      if (in[i + 1] == U'[') {
        // For ESC [ 3 1 m the scan passes 3 and 1 and stops at m, the first character from 0x40 to
        // 0x7E; the loop's own increment then moves on to the text after it.
        std::size_t j = i + 2;
        while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7E)) ++j;
        if (j >= in.size()) break;  // an unfinished sequence swallows the rest
        i = j;
      } else {
        // Other escapes are taken as two characters long: ESC and the one after it.
        ++i;
      }
      continue;
    }
    if (dropped_by_cleaning(c)) continue;
    cleaned.push_back(c);
  }
  for (const auto& code : pasted) {
    // Decoded the same way as the text, so both sides compare as code points. A needle under four
    // characters is skipped, as it could match parts of ordinary words.
    const std::u32string needle = decode_lossy(code.view());
    if (needle.size() >= kMinMaskedCodeChars) cleaned = mask(cleaned, needle);
  }
  std::u32string_view trimmed = base::trim_white_space(cleaned);
  if (trimmed.empty()) return std::nullopt;
  // Cuts by code points, not bytes, so the encoded result can't end in the middle of a UTF-8
  // sequence.
  if (trimmed.size() > kMaxDisplayChars) trimmed = trimmed.substr(0, kMaxDisplayChars);
  return encode(trimmed);
}

// Returns the link as the parser serializes it, not as received, so what gets opened is what was
// checked, and two spellings that serialize alike count as one in Run's `opened_` set.
std::optional<std::string> allowed_sign_in_url(AgentProvider provider, std::string_view text) {
  auto url = parse_link(text);
  if (!url) return std::nullopt;
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->port) {
    return std::nullopt;
  }
  // The whole host must be equal: a subdomain of the sign-in host, or a longer name that contains
  // it, is refused.
  if (url->host_kind != base::url::HostKind::domain || url->host != sign_in_host(provider)) {
    return std::nullopt;
  }
  return base::url::serialize(*url);
}

// Finds a host name fit to report for a refused link. IP addresses, names over 253 characters and
// names with anything but ASCII letters, digits, hyphens and dots give no value, which the frame
// then carries as null.
std::optional<std::string> link_host(std::string_view text) {
  auto url = parse_link(text);
  if (!url || url->host.empty()) return std::nullopt;
  if (url->host_kind == base::url::HostKind::ipv4 || url->host_kind == base::url::HostKind::ipv6) {
    return std::nullopt;
  }
  std::string host = url->host;
  if (url->host_kind == base::url::HostKind::opaque) {
    // Other schemes keep their host as written; only a plain name counts.
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  }
  if (host.size() > kMaxHostChars) return std::nullopt;
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;
  return host;
}

bool open_in_browser(const std::string& link) {
  return open_in_browser(link, platform::process::current_environment(), kOpenerTimeLimit);
}

// True when xdg-open exited successfully within `time_limit`; that says the opener took the link,
// not that a page was seen. The call waits for the program, so it doesn't belong on the run's
// strand.
bool open_in_browser(const std::string& link, const platform::process::Environment& environment,
                     std::chrono::milliseconds time_limit) {
  platform::process::Command command;
  command.program = "xdg-open";
  command.args = {link};
  command.environment = environment;
  auto ran = platform::process::run(command, time_limit);
  return ran && !ran->timed_out && ran->status.success();
}

// Splits a byte stream into lines across calls: bytes after the last newline stay in `buffer_`
// until a later push or finish. A line longer than kMaxLine is dropped whole rather than cut
// short, as a cut JSON line wouldn't parse.
std::vector<std::string> Lines::push(std::string_view bytes) {
  std::vector<std::string> lines;
  for (const char b : bytes) {
    if (b == '\n') {
      // The newline that ends an overlong line yields nothing, but it clears the flag so that the
      // next line is read normally.
      if (!overflow_) lines.push_back(decode_line(buffer_));
      base::wipe(buffer_);
      overflow_ = false;
      continue;
    }
    if (overflow_) continue;
    if (buffer_.size() < kMaxLine) {
      buffer_.push_back(b);
    } else {
      // Reached at byte kMaxLine + 1 of a line. What was gathered is wiped, and the rest is
      // skipped up to the newline.
      base::wipe(buffer_);
      overflow_ = true;
    }
  }
  return lines;
}

// For the end of the stream, where the last line may lack its newline. Unlike push, which returns
// an empty string for an empty line, this gives nothing for an empty buffer. The state is reset,
// so the object can start on another stream.
std::optional<std::string> Lines::finish() {
  std::optional<std::string> line;
  if (!overflow_ && !buffer_.empty()) line = decode_line(buffer_);
  base::wipe(buffer_);
  overflow_ = false;
  return line;
}

// Accepts a pasted code, trimmed, if it has 1 to 2048 characters and no control character inside.
// An inner newline would reach the child as two lines, since take_code ends each code with one.
// `code` is emptied whether or not it is accepted.
std::optional<base::SecretBytes> admit_code(base::SecretBytes& code) {
  std::optional<base::SecretBytes> admitted;
  const std::string_view trimmed = base::trim_white_space(code.view());
  std::u32string chars = decode_lossy(trimmed);
  const bool usable =
      !chars.empty() && chars.size() <= kMaxCodeChars && std::none_of(chars.begin(), chars.end(), is_control);
  std::fill(chars.begin(), chars.end(), U'\0');
  if (usable) admitted = base::SecretBytes::from_string(trimmed);
  // Has to come after the copy above, because `trimmed` is a view into `code`.
  code.clear();
  return admitted;
}

// ---------------------------------------------------------------------------
// Code queue and cancel channel.

namespace detail {
// Shared by the queue and its receiver, so either end can go first and the other learns of it from
// the flags. `mutex` guards all the other fields.
struct CodeQueueState {
  std::mutex mutex;
  std::deque<base::SecretBytes> codes;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> waker;
};
struct CancelState {
  std::mutex mutex;
  bool requested = false;
  bool sender_gone = false;
  std::function<void()> waker;
};
}  // namespace detail

CodeQueue::CodeQueue() : state_(std::make_shared<detail::CodeQueueState>()) {}

CodeQueue::~CodeQueue() {
  // The waker is copied under the lock and called after the lock is released, here and in the
  // other sending methods, so a waker that turns back to this state can't deadlock on the mutex.
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    wake = state_->waker;
  }
  if (wake) wake();
}

bool CodeQueue::send(base::SecretBytes code) {
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    // Nobody will read the code any more, so it is cleared instead of queued, and the caller is
    // told.
    if (state_->receiver_gone) {
      code.clear();
      return false;
    }
    state_->codes.push_back(std::move(code));
    wake = state_->waker;
  }
  if (wake) wake();
  return true;
}

// A receiver shares the queue's state, and destroying one closes the queue for sending, so take
// just one per queue.
CodeReceiver CodeQueue::receiver() { return CodeReceiver(state_); }

CodeReceiver& CodeReceiver::operator=(CodeReceiver&& other) noexcept {
  if (this != &other) {
    // Moving the old value into a local lets its destructor close the old queue and drop its
    // codes, as if this receiver had been destroyed.
    CodeReceiver dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

CodeReceiver::~CodeReceiver() {
  if (!state_) return;
  std::deque<base::SecretBytes> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->waker = nullptr;
    // Swapped out so that the codes are destroyed after the lock is released.
    dropped.swap(state_->codes);
  }
  // SecretBytes wipe themselves as `dropped` goes.
}

CodeReceiver::Polled CodeReceiver::poll() {
  Polled out;
  if (!state_) {
    out.ended = true;
    return out;
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->codes.empty()) {
    out.code = std::move(state_->codes.front());
    state_->codes.pop_front();
  } else {
    // The end is reported once the queue is empty, so codes sent before the sender went away are
    // still delivered.
    out.ended = state_->sender_gone;
  }
  return out;
}

void CodeReceiver::set_waker(std::function<void()> waker) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(waker);
}

CancelChannel CancelChannel::make() {
  auto state = std::make_shared<detail::CancelState>();
  return CancelChannel{CancelSender(state), CancelReceiver(state)};
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    // The old channel sees this as its sender going away, not as a cancel request.
    release(false);
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() { release(false); }

void CancelSender::fire() { release(true); }

// Resetting `state_` makes this a one-time step: after fire(), the destructor finds nothing to
// release and the request stays recorded. Both flags are set under one lock, so the receiver can't
// take a fired sender for one that merely went away.
void CancelSender::release(bool fired) noexcept {
  if (!state_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (fired) state_->requested = true;
    state_->sender_gone = true;
    wake = state_->waker;
  }
  if (wake) wake();
  state_.reset();
}

CancelReceiver::~CancelReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->waker = nullptr;
}

CancelReceiver::State CancelReceiver::state() const {
  if (!state_) return State::dropped;
  std::lock_guard lock(state_->mutex);
  // Tested first, because a sender that fired has set both flags.
  if (state_->requested) return State::requested;
  return state_->sender_gone ? State::dropped : State::waiting;
}

void CancelReceiver::set_waker(std::function<void()> waker) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(waker);
}

// ---------------------------------------------------------------------------
// The run.

namespace {

namespace asio = boost::asio;

constexpr std::size_t kReadChunk = 8192;
constexpr std::string_view kNoStartMessage =
    "Tamsel's agent runtime couldn't be run. Run \"tamsel setup runtime\" to set it up again.";
constexpr std::string_view kNoOutputMessage = "The sign-in couldn't start. Try again.";
constexpr std::string_view kTooLongMessage = "The sign-in took too long, so it was stopped. Try again.";
constexpr std::string_view kNoResultMessage = "The sign-in ended without saying whether it worked. Try again.";

// Events for the run's loop; touched on the run's strand only.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : timer(ex) {}
  // Used as a signal, not a clock: the loop sets it to the latest possible time, and wake()
  // cancels the wait.
  asio::steady_timer timer;
  // Remembers a wake that came while the loop wasn't waiting, when cancelling the timer has no
  // effect.
  bool woken = false;
  std::deque<std::string> chunks;
  bool output_ended = false;  // after the chunks queued before it
  bool deadline_passed = false;
  bool exited = false;
  std::optional<bool> write_done;   // a code write finished: whether it wrote everything
  std::optional<bool> opener_done;  // the opener returned
};

void wake(Inbox& inbox) {
  inbox.woken = true;
  inbox.timer.cancel();
}

std::function<void()> waker_for(const asio::any_io_executor& ex, const std::shared_ptr<Inbox>& inbox) {
  // Runs on whichever thread sends a code or cancels, so it touches nothing itself and posts to
  // the run's strand. With the weak pointer, a waker called after the run has ended does nothing.
  return [ex, weak = std::weak_ptr<Inbox>(inbox)] {
    asio::post(ex, [weak] {
      if (auto i = weak.lock()) wake(*i);
    });
  };
}

using Descriptor = asio::posix::stream_descriptor;

std::shared_ptr<Descriptor> wrap(const asio::any_io_executor& ex, int fd) {
  if (fd < 0) return nullptr;
  // The descriptor closes the fd it owns, so it gets a duplicate and the child handle keeps its
  // own.
  const int copy = ::dup(fd);
  if (copy < 0) return nullptr;
  return std::make_shared<Descriptor>(ex, copy);
}

asio::awaitable<void> read_output(std::shared_ptr<Descriptor> out, std::shared_ptr<Inbox> inbox) {
  std::string buffer(kReadChunk, '\0');
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (true) {
    const auto into = asio::buffer(buffer);
    const std::size_t n = co_await out->async_read_some(into, token);
    // End of file, a read error and go() closing the descriptor all arrive here and count as the
    // end of the output.
    if (ec || n == 0) {
      inbox->output_ended = true;
      wake(*inbox);
      co_return;
    }
    inbox->chunks.emplace_back(buffer.data(), n);
    wake(*inbox);
  }
}

asio::awaitable<void> watch_deadline(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<Inbox> inbox) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await timer->async_wait(token);
  // The wait was cancelled by go() because the run is over, so the deadline hasn't passed.
  if (ec) co_return;
  inbox->deadline_passed = true;
  wake(*inbox);
}

asio::awaitable<void> write_code(std::shared_ptr<Descriptor> in, std::shared_ptr<base::SecretBytes> bytes,
                                 std::shared_ptr<Inbox> inbox) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // This coroutine's shared pointer keeps the bytes in place until the write completes.
  const auto from = asio::buffer(bytes->data(), bytes->size());
  const std::size_t n = co_await asio::async_write(*in, from, token);
  // After a short or failed write the child may hold part of a code; the loop responds to false by
  // closing stdin.
  const bool whole = !ec && n == bytes->size() && n > 0;
  bytes->clear();
  inbox->write_done = whole;
  wake(*inbox);
}

// Waits for the child's exit through its pidfd, or by looking now and then
// where the system has none.
asio::awaitable<void> watch_exit(platform::process::Child* child, std::shared_ptr<Inbox> inbox,
                                 std::shared_ptr<Descriptor> pidfd) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (pidfd) {
    // A pidfd becomes readable when its process exits.
    co_await pidfd->async_wait(Descriptor::wait_read, token);
  } else {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!inbox->exited) {
      auto status = child->try_wait();
      if (!status || status->has_value()) break;
      tick.expires_after(std::chrono::milliseconds(50));
      co_await tick.async_wait(token);
      if (ec) co_return;
    }
  }
  // The descriptor was closed by go(), which isn't an exit.
  if (ec == asio::error::operation_aborted) co_return;
  inbox->exited = true;
  wake(*inbox);
}

// Kills the child's whole group (the tool it started goes too) and reaps it.
void stop_child(platform::process::Child& child) {
  if (child.pid() <= 0) return;
  if (child.has_own_group()) {
    // Falls back to killing the child alone when the group can't be signalled; if that fails too,
    // it returns without waiting.
    if (!platform::process::signal_group(child.pid(), SIGKILL)) {
      if (!child.kill()) return;
    }
  } else if (!child.kill()) {
    return;
  }
  (void)child.wait(std::chrono::seconds(5));
}

// One sign-in, from spawning the child to the final frame. Work done elsewhere reports through
// `inbox_`, so the members need no locks as long as they are touched on the strand.
class Run {
 public:
  Run(SignInRun run, base::BlockingPool& pool) : run_(std::move(run)), pool_(pool) {}

  ~Run() {
    // Pasted codes wipe themselves; the child handle kills what still runs.
    pasted_.clear();
  }

  asio::awaitable<SignInFrame> go() {
    ex_ = co_await asio::this_coro::executor;
    inbox_ = std::make_shared<Inbox>(ex_);

    // Gives the child a group of its own, which stop_child needs to kill the tools it started as
    // well.
    run_.command.new_process_group = true;
    run_.command.stdin_mode = platform::process::Input::pipe();
    run_.command.stdout_sink = platform::process::OutputSink::capture(0);
    run_.command.stderr_sink = platform::process::OutputSink::null();
    auto spawned = platform::process::spawn(run_.command);
    if (!spawned) co_return failed("runtime_missing", kNoStartMessage);
    child_.emplace(std::move(*spawned));

    auto out = wrap(ex_, child_->stdout_fd());
    if (!out) {
      stop_child(*child_);
      co_return failed("sign_in_failed", kNoOutputMessage);
    }
    // May come out null; codes are then recorded for masking but not written.
    stdin_ = wrap(ex_, child_->stdin_fd());
    child_->close_stdin();  // our copy in `stdin_` is the one written and closed

    auto deadline = std::make_shared<asio::steady_timer>(ex_);
    // The limit covers the whole run, time spent waiting for the user included, and output doesn't
    // extend it.
    deadline->expires_after(run_.deadline);
    auto deadline_task = watch_deadline(deadline, inbox_);
    asio::co_spawn(ex_, std::move(deadline_task), asio::detached);
    auto reader = read_output(out, inbox_);
    asio::co_spawn(ex_, std::move(reader), asio::detached);

    const auto wake_me = waker_for(ex_, inbox_);
    // A code sent or a cancel fired before this point isn't lost, because loop() looks at both
    // channels before it first waits.
    run_.codes.set_waker(wake_me);
    run_.cancel.set_waker(wake_me);

    SignInFrame outcome = co_await loop();

    // Cancelling the timer and closing the descriptors completes the operations pending on them
    // with an error, which ends the helpers that wait there. The wakers are cleared so that later
    // sends don't post to a finished run.
    deadline->cancel();
    run_.codes.set_waker(nullptr);
    run_.cancel.set_waker(nullptr);
    boost::system::error_code ignored;
    out->close(ignored);
    if (stdin_) stdin_->close(ignored);
    if (pidfd_) pidfd_->close(ignored);
    co_return outcome;
  }

 private:
  asio::awaitable<SignInFrame> loop() {
    // When several sources are ready, one is picked at random, so steady output can't hold back a
    // cancel or the deadline for long: with two ready, each has about an even chance per turn.
    std::minstd_rand coin(std::random_device{}());
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    bool ending = false;
    while (true) {
      Inbox& in = *inbox_;
      // Results of work started earlier.
      if (in.opener_done) {
        emit(LinkFrame{*opening_, *in.opener_done});
        opening_.reset();
        in.opener_done.reset();
      }
      if (in.write_done) {
        // Once a write has failed, no more codes are written; those pasted later are still kept
        // for masking.
        if (!*in.write_done) close_stdin();
        writing_ = false;
        in.write_done.reset();
      }

      enum Source { output, code, cancel, deadline, exit };
      std::vector<Source> ready;
      // Output isn't ready while an opener runs; chunks go on queuing in the inbox meanwhile.
      if (!opening_ && !ending && (!lines_.empty() || !in.chunks.empty() || in.output_ended)) {
        ready.push_back(output);
      }
      // A pasted code is taken while no earlier one is being written and the
      // output is still open; the queue's end just stops the waiting.
      if (!writing_ && !ending) {
        if (!pending_code_ && codes_open_) {
          auto polled = run_.codes.poll();
          if (polled.code) {
            // poll() has taken the code off the queue, so it is held here until the random pick
            // reaches it.
            pending_code_ = std::move(polled.code);
          } else if (polled.ended) {
            codes_open_ = false;
          }
        }
        if (pending_code_) ready.push_back(code);
      }
      const auto cancel_state = cancel_watch_ ? run_.cancel.state() : CancelReceiver::State::waiting;
      if (cancel_watch_ && cancel_state != CancelReceiver::State::waiting) ready.push_back(cancel);
      if (in.deadline_passed) ready.push_back(deadline);
      if (ending && in.exited) ready.push_back(exit);

      if (ready.empty()) {
        // Nothing else runs on the strand between this test and the wait, so a wake can't slip in
        // unnoticed.
        if (!in.woken) {
          in.timer.expires_at(asio::steady_timer::time_point::max());
          co_await in.timer.async_wait(token);
        }
        in.woken = false;
        continue;
      }
      const Source pick = ready[coin() % ready.size()];

      switch (pick) {
        case output:
          // A turn handles one line or splits one chunk, which gives codes, cancel and the
          // deadline a chance between lines.
          if (!lines_.empty()) {
            std::string line = std::move(lines_.front());
            lines_.pop_front();
            handle_line(line);
          } else if (!in.chunks.empty()) {
            std::string chunk = std::move(in.chunks.front());
            in.chunks.pop_front();
            for (auto& l : splitter_.push(chunk)) lines_.push_back(std::move(l));
          } else {
            // The output has ended: the last unfinished line, then the
            // ending phase once every line has been handled.
            if (!finished_) {
              // Makes finish() run once. If it yields a line, `lines_` isn't empty, so a later
              // turn handles that line and another one starts the ending.
              finished_ = true;
              if (auto last = splitter_.finish()) lines_.push_back(std::move(*last));
            }
            if (lines_.empty() && !opening_) {
              ending = true;
              // A child still reading its input sees end of file and can exit.
              close_stdin();
              start_exit_watch();
            }
          }
          break;
        case code: {
          base::SecretBytes taken = std::move(*pending_code_);
          pending_code_.reset();
          take_code(std::move(taken));
          break;
        }
        case cancel:
          // A request ends the run as cancelled even if a result line has already been read.
          if (cancel_state == CancelReceiver::State::requested) {
            stop_child(*child_);
            co_return CancelledFrame{};
          }
          // The sender went away without asking. If still watched, this source would be ready on
          // each turn and the loop would never wait.
          cancel_watch_ = false;
          break;
        case deadline:
          stop_child(*child_);
          // Once the output has ended, the child is just slow to exit, so a result it has reported
          // still counts.
          if (!ending) co_return failed("sign_in_failed", kTooLongMessage);
          co_return outcome_ ? std::move(*outcome_) : failed("sign_in_failed", kNoResultMessage);
        case exit:
          (void)child_->try_wait();
          co_return outcome_ ? std::move(*outcome_) : failed("sign_in_failed", kNoResultMessage);
      }
    }
  }

  void emit(const SignInFrame& frame) const {
    if (run_.emit) run_.emit(frame);
  }

  void close_stdin() {
    // A second call does nothing, as `stdin_` is null after the first. Closing during a write
    // makes that write report false.
    if (!stdin_) return;
    boost::system::error_code ignored;
    stdin_->close(ignored);
    stdin_.reset();
  }

  void start_exit_watch() {
    pidfd_ = wrap(ex_, child_->pidfd());
    auto watch = watch_exit(&*child_, inbox_, pidfd_);
    asio::co_spawn(ex_, std::move(watch), asio::detached);
  }

  void take_code(base::SecretBytes code) {
    if (stdin_) {
      // A copy with a newline added goes to the child and is cleared after the write; the original
      // ends up in `pasted_`.
      auto bytes = std::make_shared<base::SecretBytes>(code.clone());
      bytes->append(std::string_view("\n"));
      writing_ = true;
      auto write = write_code(stdin_, bytes, inbox_);
      asio::co_spawn(ex_, std::move(write), asio::detached);
    }
    // Done even when nothing was written, and before another line is handled, so the child's echo
    // of the code is already masked.
    pasted_.push_back(std::move(code));
  }

  void handle_line(std::string_view raw) {
    const std::string_view line = base::trim_white_space(raw);
    // With exceptions off, a parse error gives a discarded value; such lines, and JSON that isn't
    // an object, are ignored.
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return;
    // A line with `ok` is the result, whatever the value, and any `event` in it is ignored. It is
    // stored, not returned, since the run still waits for the output to end and the child to exit;
    // a later result line replaces it.
    if (parsed.contains("ok")) {
      outcome_ = result_frame(parsed, pasted_);
      return;
    }
    const auto event = parsed.find("event");
    if (event == parsed.end() || !event->is_string()) return;
    const auto& kind = event->get_ref<const std::string&>();
    if (kind == "output") {
      const auto text = parsed.find("text");
      if (text == parsed.end() || !text->is_string()) return;
      if (auto shown = display_text(text->get_ref<const std::string&>(), pasted_)) emit(OutputFrame{std::move(*shown)});
    } else if (kind == "url") {
      const auto url = parsed.find("url");
      const std::string link = url != parsed.end() && url->is_string() ? url->get<std::string>() : std::string();
      auto allowed = allowed_sign_in_url(run_.provider, link);
      if (!allowed) {
        emit(RefusedLinkFrame{link_host(link)});
        return;
      }
      // A link the child repeats is opened once and gets one link frame.
      if (!opened_.insert(*allowed).second) return;
      open(std::move(*allowed));
    }
  }

  // The opener runs on the blocking pool; its link frame is sent when it
  // returns, before any later line is handled.
  void open(std::string link) {
    opening_ = link;
    auto opener = run_.opener;
    auto ex = ex_;
    std::weak_ptr<Inbox> weak = inbox_;
    // Runs on the blocking pool and may outlast the run, so it captures its own copies and not
    // `this`.
    pool_.submit([opener = std::move(opener), link = std::move(link), ex, weak] {
      bool opened = false;
      // An opener that throws, or none at all, is reported as a link that wasn't opened.
      try {
        opened = opener && opener(link);
      } catch (...) {
        opened = false;
      }
      asio::post(ex, [weak, opened] {
        if (auto inbox = weak.lock()) {
          inbox->opener_done = opened;
          wake(*inbox);
        }
      });
    });
  }

  SignInRun run_;
  base::BlockingPool& pool_;
  asio::any_io_executor ex_;
  std::shared_ptr<Inbox> inbox_;
  std::optional<platform::process::Child> child_;
  std::shared_ptr<Descriptor> stdin_;
  std::shared_ptr<Descriptor> pidfd_;
  Lines splitter_;
  bool finished_ = false;
  std::deque<std::string> lines_;
  std::set<std::string> opened_;
  // Codes taken so far, kept until the run ends because the child may repeat one in any later
  // line.
  PastedCodes pasted_;
  std::optional<SignInFrame> outcome_;
  std::optional<base::SecretBytes> pending_code_;
  // Set while the opener runs: it holds the link for the coming frame and keeps further lines
  // waiting.
  std::optional<std::string> opening_;
  // Keeps writes to stdin one at a time, since overlapping async_write calls on one stream could
  // mix their bytes.
  bool writing_ = false;
  bool codes_open_ = true;
  bool cancel_watch_ = true;
};

asio::awaitable<SignInFrame> run_body(SignInRun run, base::BlockingPool& pool) {
  // Lives in this coroutine's frame, so it stays in place for as long as go() runs.
  Run r(std::move(run), pool);
  co_return co_await r.go();
}

}  // namespace

asio::awaitable<SignInFrame> run_sign_in(SignInRun run, base::BlockingPool& pool) {
  const auto ex = co_await asio::this_coro::executor;
  // The run's loop and its helpers share the child's pipes: one strand.
  const asio::any_io_executor strand = asio::make_strand(ex);
  auto body = run_body(std::move(run), pool);
  // The body runs on the strand, and the caller resumes on its own executor with the final frame.
  // `pool` is held by reference and must outlive the run.
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

namespace {

template <class T>
std::optional<T> read_answer(const nlohmann::json& answer) {
  // The reason for a failed read is dropped here; callers learn just that the answer didn't fit.
  auto read = base::json::read<T>(answer);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

base::Expected<PastedCode, std::string> json_read(base::json::Tag<PastedCode>, const nlohmann::json& j) {
  auto text = base::json::read<std::string>(j);
  if (!text) return base::unexpected(std::move(text).error());
  PastedCode code{base::SecretBytes::from_string(*text)};
  // The decoded text is a plain string, so it is wiped once the SecretBytes has been made.
  base::wipe(*text);
  return code;
}

std::optional<StatusWire> StatusWire::from_answer(const nlohmann::json& answer) {
  return read_answer<StatusWire>(answer);
}

std::optional<OwnSignInStatusReply> OwnSignInStatusReply::from_answer(const nlohmann::json& answer) {
  return read_answer<OwnSignInStatusReply>(answer);
}

std::optional<SignedOut> SignedOut::from_answer(const nlohmann::json& answer) { return read_answer<SignedOut>(answer); }

void json_write(base::json::Writer& w, const AgentSignInStatus& status) {
  w.begin_object();
  w.member("supported", true);
  w.member("claude", status.claude);
  w.member("codex", status.codex);
  // Left out, rather than written as null, when `signing_in` has no value.
  if (status.signing_in) w.member("signingIn", *status.signing_in);
  w.end_object();
}

}  // namespace kavri_daemon::agent_login
