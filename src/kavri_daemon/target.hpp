#pragma once
// Where a WebSocket client dials a project's daemon. The daemon table only
// hands out "ws://" + a literal loopback address + a path, so no name is ever
// resolved: anything else is refused.

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kavri_daemon::target {

struct Target {
  boost::asio::ip::tcp::endpoint endpoint;
  // "host:port" as the handshake's Host header carries it (IPv6 in brackets).
  std::string host_header;
  // Path and query of the handshake request.
  std::string path;
};

std::optional<Target> read(std::string_view url);

}  // namespace kavri_daemon::target
