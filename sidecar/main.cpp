// tamsel-zorva-sidecar-host: the helper program shipped beside tamsel-zorva.
//
// One-shot modes (one flag argument) read one JSON request line on standard
// input and answer one JSON line on standard output. This build carries no
// repository analysis, system map, plan source or provider catalog, so every
// mode answers its documented "unavailable" reply, echoing the request's
// contract and identifier; it never makes up a success. A request that cannot
// be read (too long, no line, not a JSON object, another contract, a
// requestId that is not a string) gets no line at all and exit status 1.
//
// Without an argument the host runs in session mode: it reads command
// envelopes, one per line, until "close" or the end of input (exit 0). It
// cannot open a session: "open" ends it with status 3 and no output.
//
// Anything else: a usage line on standard error, exit status 2.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_writer.hpp"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kUnreadableStatus = 1;
constexpr int kCannotOpenStatus = 3;

struct Mode {
  std::string_view flag;
  std::string_view contract;
  std::string_view reason;
  std::size_t request_limit;
  bool with_models;  // the provider catalog answers with an empty model list
};

constexpr Mode kModes[] = {
    {"--local-provider-catalog", "zorva-local-provider-catalog-host.v1", "local_provider_catalog_unavailable", 524'288,
     true},
    {"--local-repository-view", "zorva-local-repository-view-host.v1", "local_repository_view_unavailable", 16'384,
     false},
    {"--local-system-map", "zorva-local-system-map-host.v1", "local_system_map_unavailable", 524'288, false},
    {"--local-plan-source", "zorva-local-plan-source-host.v1", "local_plan_source_unavailable", 524'288, false},
    {"--local-plan-source-materialize", "zorva-local-plan-source-materialize-host.v1", "local_plan_source_unavailable",
     524'288, false},
};

constexpr std::string_view kUsage =
    "usage: tamsel-zorva-sidecar-host [--local-provider-catalog | --local-repository-view | "
    "--local-system-map | --local-plan-source | --local-plan-source-materialize]\n";

// Reads standard input up to the first line feed. None at the end of input
// without one, on a read error, or when the line is longer than `limit`.
// Bytes after the line feed stay in `pending` for the next call.
std::optional<std::string> read_line(std::size_t limit, std::string& pending) {
  for (;;) {
    const auto feed = pending.find('\n');
    if (feed != std::string::npos) {
      if (feed > limit) return std::nullopt;
      std::string line = pending.substr(0, feed);
      pending.erase(0, feed + 1);
      return line;
    }
    if (pending.size() > limit) return std::nullopt;
    char buffer[8192];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      pending.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int one_shot(const Mode& mode) {
  std::string pending;
  auto line = read_line(mode.request_limit, pending);
  if (!line) return kUnreadableStatus;
  auto request = base::json::parse(*line);
  if (!request || !request->is_object()) return kUnreadableStatus;
  const auto contract = request->find("contractVersion");
  const auto request_id = request->find("requestId");
  if (contract == request->end() || !contract->is_string() || contract->get<std::string>() != mode.contract) {
    return kUnreadableStatus;
  }
  if (request_id == request->end() || !request_id->is_string()) return kUnreadableStatus;

  base::json::Writer w;
  w.begin_object();
  w.member("contractVersion", mode.contract);
  w.member("requestId", request_id->get<std::string>());
  w.member("status", "unavailable");
  if (mode.with_models) {
    w.key("models");
    w.begin_array();
    w.end_array();
  }
  w.member("reason", mode.reason);
  w.end_object();
  std::string reply = std::move(w).take();
  reply.push_back('\n');
  return write_all(reply) ? 0 : kUnreadableStatus;
}

// Envelopes are bounded like the largest one-shot request.
constexpr std::size_t kEnvelopeLimit = 524'288;

int session() {
  std::string pending;
  for (;;) {
    auto line = read_line(kEnvelopeLimit, pending);
    if (!line) return 0;  // end of input
    auto envelope = base::json::parse(*line);
    if (!envelope || !envelope->is_object()) continue;
    const auto command = envelope->find("command");
    if (command == envelope->end() || !command->is_object()) continue;
    const auto kind = command->find("kind");
    if (kind == command->end() || !kind->is_string()) continue;
    const std::string text = kind->get<std::string>();
    if (text == "close") return 0;
    if (text == "open") return kCannotOpenStatus;
    // "prompt", "cancel" and "permission_decision" have no session to act on.
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return session();
  if (argc == 2) {
    const std::string_view flag = argv[1];
    for (const Mode& mode : kModes) {
      if (flag == mode.flag) return one_shot(mode);
    }
  }
  (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size());
  return kUsageStatus;
}
