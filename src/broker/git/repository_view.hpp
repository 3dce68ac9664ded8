#pragma once
// The repository view: a read-only view of a connected checkout (or of one of
// its plans' worktrees) that the sidecar host computes in one one-shot run.
// The request is bounded before any host starts; the host's single reply
// line is checked strictly, and its projection is admitted only when it
// belongs to the requested account and repository and does not reveal the
// folder's path.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "broker/executables/one_shot_host.hpp"

namespace broker::repository_view {

// The failure; its text is the command's reason. Besides its own five
// reasons it carries a listed host reason unchanged.
class LocalRepositoryViewError {
 public:
  static constexpr std::string_view kRequestInvalid = "local_repository_view_request_invalid";
  static constexpr std::string_view kAuthorityMismatch = "local_repository_view_authority_mismatch";
  static constexpr std::string_view kHostUnavailable = "local_repository_view_host_unavailable";
  static constexpr std::string_view kProtocolInvalid = "local_repository_view_protocol_invalid";
  static constexpr std::string_view kUnavailable = "local_repository_view_unavailable";

  constexpr LocalRepositoryViewError() noexcept = default;
  // `reason` must be one of the texts above or a listed host reason (static).
  constexpr explicit LocalRepositoryViewError(std::string_view reason) noexcept : reason_(reason) {}
  constexpr std::string_view text() const noexcept { return reason_; }
  std::string reason() const { return std::string(reason_); }
  bool operator==(const LocalRepositoryViewError& other) const noexcept { return reason_ == other.reason_; }

 private:
  std::string_view reason_ = kProtocolInvalid;
};

template <class T>
using Result = base::Expected<T, LocalRepositoryViewError>;

// What to show; written to the host with "kind" first, then the members in
// this order (an absent root handle as null).
struct LocalRepositoryViewOperation {
  struct Overview {
    bool operator==(const Overview&) const = default;
  };
  struct FileTree {
    std::optional<std::string> rootHandle;
    std::uint64_t limit = 0;
    bool operator==(const FileTree&) const = default;
  };
  struct Diff {
    std::string filePathHandle;
    std::uint64_t cursor = 0;
    std::uint64_t limit = 0;
    bool operator==(const Diff&) const = default;
  };
  struct FileContent {
    std::string filePathHandle;
    std::uint64_t cursor = 0;
    std::uint64_t limit = 0;
    bool operator==(const FileContent&) const = default;
  };
  struct SystemMap {
    bool operator==(const SystemMap&) const = default;
  };
  std::variant<Overview, FileTree, Diff, FileContent, SystemMap> v;
  bool operator==(const LocalRepositoryViewOperation&) const = default;

  std::string_view kind() const noexcept;
};

// An object tagged by "kind"; the variants with members refuse members they
// do not have.
base::Expected<LocalRepositoryViewOperation, std::string> json_read(base::json::Tag<LocalRepositoryViewOperation>,
                                                                    const nlohmann::json& value);

// The command's `request`; unknown members refused.
struct LocalRepositoryViewLoadRequest {
  std::string repositoryHandleId;
  std::optional<std::string> planId;
  LocalRepositoryViewOperation operation;
};
constexpr auto json_record(base::json::Tag<LocalRepositoryViewLoadRequest>) {
  return base::json::record<LocalRepositoryViewLoadRequest>("LocalRepositoryViewLoadRequest")
      .field("repositoryHandleId", &LocalRepositoryViewLoadRequest::repositoryHandleId)
      .field("planId", &LocalRepositoryViewLoadRequest::planId)
      .field("operation", &LocalRepositoryViewLoadRequest::operation);
}

// The host's reply line; unknown members refused.
using HostResponse = one_shot_host::HostResponse;

inline constexpr std::string_view kHostContract = "zorva-local-repository-view-host.v1";
inline constexpr std::string_view kFlag = "--local-repository-view";
inline constexpr std::string_view kRepositoryVariable = "TAMSEL_ZORVA_CONNECTED_REPOSITORY_ID";
inline constexpr std::size_t kMaxRequestBytes = 16'384;
inline constexpr std::size_t kMaxReplyBytes = one_shot_host::kRepositoryViewReplyLimit;
inline constexpr std::uint64_t kMaxCursor = 10'000'000;
inline constexpr std::uint64_t kMaxLimit = 100;
inline constexpr std::size_t kMaxPlanIdBytes = 256;

// 1 to 128 characters, each an ASCII letter, a digit, "-", ".", ":" or "_".
bool identifier_text(std::string_view text) noexcept;

// The operation as written to the host (compact, fixed member order).
std::string operation_json(const LocalRepositoryViewOperation& operation);
// "repository-view-" and 32 hex digits over the account, the handle (each
// framed by its length) and the operation's JSON.
std::string request_id(std::string_view account_ref, std::string_view repository_handle_id,
                       const LocalRepositoryViewOperation& operation);
// The request line, without its line feed.
std::string host_request_line(const std::filesystem::path& folder, std::string_view account_ref,
                              const LocalRepositoryViewLoadRequest& request);

// The identifiers and bounds checked before any host starts.
Result<void> check_request(const LocalRepositoryViewLoadRequest& request);

// One host run for the request; the projection text as the host sent it.
Result<std::string> run_local_repository_view_host(const std::filesystem::path& host,
                                                   const std::filesystem::path& folder, std::string_view account_ref,
                                                   const LocalRepositoryViewLoadRequest& request,
                                                   std::chrono::milliseconds deadline = one_shot_host::kReplyDeadline);

// Admits a projection for the account, repository and kind of operation.
// The folder's path may appear neither in the raw text nor in any decoded
// string or member name.
Result<void> validate_projection(std::string_view projection, const std::filesystem::path& folder,
                                 std::string_view account_ref, std::string_view repository_handle_id,
                                 std::string_view kind);

}  // namespace broker::repository_view
