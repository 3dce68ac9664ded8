/*
 * Performs one HTTPS request per call through libcurl's easy interface and returns either a
 * transport error or a response whose body is bounded by a limit chosen from its status. perform()
 * checks the request, builds the header list, sets the options and then blocks in
 * curl_easy_perform, which calls on_header and on_body on the same thread. Both callbacks work on
 * one Transfer on perform()'s stack: the blank line ending the headers asks the policy for the
 * limit, and on_body enforces it. Client::send moves request and policy into a job for the
 * blocking pool, so the awaiting coroutine is suspended, not its thread.
 */
#include "platform/http.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/url.hpp"

namespace platform::http {
namespace {

// Bound on the running sum of header bytes; on_header ends the transfer at byte 65537. An interim
// response sets the sum back to zero.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

bool is_tchar(unsigned char c) noexcept {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// libcurl wants its global set-up done before any handle is made; call_once makes concurrent first
// requests wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State the callbacks reach through their user pointer. It can live on perform()'s stack because
// libcurl makes no callback after curl_easy_perform has returned.
struct Transfer {
  CURL* easy = nullptr;
  const BodyPolicy* policy = nullptr;
  Response response;
  std::size_t header_bytes = 0;
  bool headers_done = false;
  bool header_overflow = false;
  BodyLimit limit{};
  std::optional<std::uint64_t> declared;
};

// Only `line` is folded to lower case, so `prefix` must already be lower case to match.
bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    if (a != prefix[i]) return false;
  }
  return true;
}

// libcurl hands over one header line at a time, not NUL-terminated. Returning anything but the
// line's full length makes it abort the transfer, which is how a bound is enforced here.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->header_overflow = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {  // an interim response: another block follows
      t->declared.reset();
      t->header_bytes = 0;
      return n;
    }
    // From here on a response exists: perform() reports a later failure as a body outcome instead
    // of a TransportError.
    t->headers_done = true;
    t->response.status = status;
    t->response.content_length = t->declared;
    t->limit = (*t->policy)(status);
    // With max_bytes 1000, a declared 1000 goes on and 1001 stops here, before any body byte is
    // taken.
    if (t->limit.check_declared_length && t->declared && *t->declared > t->limit.max_bytes) {
      t->response.outcome = BodyOutcome::OverBound;
      return 0;
    }
    return n;
  }
  if (iequals_prefix(line, "content-length:")) {
    std::string_view v = line.substr(15);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    std::uint64_t value = 0;
    // The whole value has to be one number that fits 64 bits. "12, 12" leaves characters over and
    // is ignored, so the length counts as undeclared and only on_body's check applies.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec == std::errc() && end == v.data() + v.size()) t->declared = value;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->headers_done) return 0;
  // Tested before appending, so the buffer never passes the limit: with 8 of 10 bytes held, a
  // chunk of 3 is refused whole.
  if (t->response.body.size() + n > t->limit.max_bytes) {
    t->response.outcome = BodyOutcome::OverBound;
    return 0;
  }
  t->response.body.append(std::span<const std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), n));
  return n;
}

struct EasyFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const noexcept {
    // Header lines may carry bearer tokens.
    for (curl_slist* p = l; p != nullptr; p = p->next) {
      // curl_slist_append copies each line, so the list's bytes need a wipe of their own besides
      // that of the request's values.
      if (p->data != nullptr) sodium_memzero(p->data, std::strlen(p->data));
    }
    curl_slist_free_all(l);
  }
};

}  // namespace

Request::~Request() {
  for (auto& [name, value] : headers_) base::wipe(value);
}

bool valid_header_name(std::string_view name) noexcept {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// A refused header is stored all the same, but no later builder call clears the mark, so perform()
// turns the request away.
Request& Request::header(std::string_view name, std::string_view value) {
  if (!valid_header_name(name) || !valid_header_value(value)) invalid_ = true;
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

Request& Request::bearer(std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  header("authorization", value);
  base::wipe(value);
  return *this;
}

Request& Request::body(base::SecretBytes bytes) {
  body_ = std::move(bytes);
  return *this;
}

Request& Request::overall_timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

base::Expected<Response, TransportError> perform(const Request& request, const BodyPolicy& policy,
                                                 const ClientOptions& options) {
  const auto not_buildable = base::unexpected(TransportError::NotBuildable);
  if (request.invalid()) return not_buildable;
  auto parsed = base::url::parse(request.url());
  if (!parsed || parsed->scheme != "https") return not_buildable;
  // The explicit length 3 keeps the NUL in the search set. A NUL inside the URL would cut it short
  // when c_str() is handed to libcurl.
  if (request.url().find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return not_buildable;
  }
  global_init();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return base::unexpected(TransportError::Failed);
  CURL* c = easy.get();
  Transfer t;
  t.easy = c;
  t.policy = &policy;

  std::unique_ptr<curl_slist, ListFree> list;
  auto add = [&](const std::string& line) {
    // On failure the old list is untouched and still owned by `list`. On success the head is
    // usually the same pointer, so ownership is released first; a plain reset would free the list
    // just extended.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  bool has_accept = false, has_type = false;
  for (const auto& [name, value] : request.headers()) {
    std::string line = name;
    if (value.empty()) {
      line += ";";  // curl's form for a header with an empty value
    } else {
      line += ": ";
      line += value;
    }
    const bool ok = add(line);
    base::wipe(line);
    if (!ok) return base::unexpected(TransportError::Failed);
    // The size test turns the prefix match into equality regardless of case: "Accept" counts,
    // "accept-language" does not.
    if (iequals_prefix(name, "accept") && name.size() == 6) has_accept = true;
    if (iequals_prefix(name, "content-type") && name.size() == 12) has_type = true;
  }
  // Send exactly the caller's headers: none of curl's defaults.
  if (!has_accept && !add("Accept:")) return base::unexpected(TransportError::Failed);
  if (!has_type && !add("Content-Type:")) return base::unexpected(TransportError::Failed);
  // Without this, libcurl may announce larger POST bodies with "Expect: 100-continue" and wait for
  // the server's go-ahead.
  if (!add("Expect:")) return base::unexpected(TransportError::Failed);

  curl_easy_setopt(c, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Transfers run on pool threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file_for_testing) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file_for_testing->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // libcurl takes a zero here as no time limit at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.overall_timeout().value_or(options.overall_timeout).count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (request.method() == Method::Post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const auto& body = request.body();
    // The size is given explicitly because the body is bytes that may contain NUL. libcurl does
    // not copy POSTFIELDS; the pointer stays good because the request outlives the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : "");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (request.body() && !request.body()->empty()) {
      // A GET with a body: same bytes, method kept.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body()->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body()->data()));
      // Setting POSTFIELDS switches the handle to POST; this puts back the method word only.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }
  }

  const CURLcode rc = curl_easy_perform(c);
  if (!t.headers_done) {
    t.response.body.clear();
    if (rc == CURLE_OPERATION_TIMEDOUT) return base::unexpected(TransportError::TimedOut);
    return base::unexpected(TransportError::Failed);
  }
  // Tested before `rc`, because a refusal by a callback also makes curl_easy_perform fail and
  // would otherwise read as ReadFailed. Status and declared length stay in the response either
  // way.
  if (t.response.outcome == BodyOutcome::OverBound) {
    t.response.body.clear();
  } else if (rc != CURLE_OK) {
    t.response.outcome = BodyOutcome::ReadFailed;
    t.response.body.clear();
  }
  return std::move(t.response);
}

boost::asio::awaitable<base::Expected<Response, TransportError>> Client::send(Request request, BodyPolicy policy) {
  // The job owns the request, the policy and a copy of the options, so it refers to nothing in the
  // client while it runs on the pool.
  auto job = [request = std::move(request), policy = std::move(policy), options = options_]() {
    return perform(request, policy, options);
  };
  co_return co_await runtime_->spawn_blocking(std::move(job));
}

}  // namespace platform::http
