#pragma once
// The one HTTPS client of the application (libcurl). Every request gets a
// fresh easy handle on the blocking pool; redirects are never followed, only
// https is spoken, the system CA store is trusted, no Accept-Encoding is
// sent (so body bounds count the bytes received), and every request has a
// connect and an overall time-out. Response bodies are bounded while they
// arrive and land in wiped buffers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"

namespace platform::http {

enum class Method { Get, Post };

// A request being prepared. Header values and the body may hold secrets
// (bearer tokens); they are wiped when the request is released.
class Request {
 public:
  Request() = default;
  Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}
  ~Request();
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Appends a header. A name that is not an HTTP token, or a value holding a
  // control byte other than tab (CR, LF and NUL included), marks the request
  // as not buildable: it is never sent.
  Request& header(std::string_view name, std::string_view value);
  Request& bearer(std::string_view token);
  Request& body(base::SecretBytes bytes);
  // Overrides the client's overall time-out for this request.
  Request& overall_timeout(std::chrono::milliseconds timeout);
  // Marks the request as not buildable.
  void set_invalid() noexcept { invalid_ = true; }

  Method method() const noexcept { return method_; }
  const std::string& url() const noexcept { return url_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  const std::optional<base::SecretBytes>& body() const noexcept { return body_; }
  std::optional<std::chrono::milliseconds> overall_timeout() const noexcept { return timeout_; }
  bool invalid() const noexcept { return invalid_; }

 private:
  Method method_ = Method::Get;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<base::SecretBytes> body_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool invalid_ = false;
};

// True for a valid header name (an HTTP token) / value (no control byte but tab).
bool valid_header_name(std::string_view name) noexcept;
bool valid_header_value(std::string_view value) noexcept;

// How much of a response body may be read, decided once the status is known.
struct BodyLimit {
  std::size_t max_bytes = 0;
  // Refuse before reading when the declared Content-Length exceeds max_bytes.
  bool check_declared_length = true;
};
using BodyPolicy = std::function<BodyLimit(long status)>;

enum class BodyOutcome {
  Complete,
  OverBound,   // declared or received length over the limit; body wiped
  ReadFailed,  // the connection failed or timed out during the body; body wiped
};

struct Response {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as declared
  base::SecretBytes body;
  BodyOutcome outcome = BodyOutcome::Complete;
};

enum class TransportError {
  NotBuildable,  // invalid header, not an https URL, ...
  Failed,        // connection, TLS or protocol failure before a response
  TimedOut,      // the connect or overall time-out passed before a response
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds overall_timeout{std::chrono::seconds(30)};
  // Trust only this CA file instead of the system store. Tests only: the
  // application never sets it.
  std::optional<std::string> ca_file_for_testing;
};

// Runs one request on the calling thread.
base::Expected<Response, TransportError> perform(const Request& request, const BodyPolicy& policy,
                                                 const ClientOptions& options);

class Client {
 public:
  Client(base::Runtime& runtime, ClientOptions options = {}) : runtime_(&runtime), options_(std::move(options)) {}

  // Runs the request on the runtime's blocking pool.
  boost::asio::awaitable<base::Expected<Response, TransportError>> send(Request request, BodyPolicy policy);

  const ClientOptions& options() const noexcept { return options_; }

 private:
  base::Runtime* runtime_;
  ClientOptions options_;
};

}  // namespace platform::http
