/*
 * Turns a daemon URL into the endpoint, Host header and request path a WebSocket handshake needs,
 * giving nothing unless it is a ws URL with a literal IP address.
 */
#include "kavri_daemon/target.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

#include "base/url.hpp"

namespace kavri_daemon::target {

std::optional<Target> read(std::string_view url) {
  auto parsed = base::url::parse(url);
  if (!parsed || parsed->scheme != "ws") return std::nullopt;
  std::string host = parsed->host;
  // make_address takes no brackets: "[::1]" is parsed as "::1", while host_header keeps the
  // bracketed form.
  if (parsed->host_kind == base::url::HostKind::ipv6) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const std::uint16_t port = parsed->port.value_or(80);
  Target t;
  t.endpoint = boost::asio::ip::tcp::endpoint(address, port);
  t.host_header = parsed->host + ":" + std::to_string(port);
  t.path = parsed->path;
  if (parsed->query) t.path += "?" + *parsed->query;
  return t;
}

}  // namespace kavri_daemon::target
