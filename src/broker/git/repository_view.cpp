/*
 * Asks a one-shot sidecar process for one view of a checkout and admits its answer. A run checks
 * the request, writes it as one JSON line, exchanges it with the host under a deadline, matches
 * the reply by contract and request id, and then validates the projection inside it. The request
 * id is computed again from the same inputs when the reply arrives, so equal operations must
 * serialise to equal bytes. No state is kept between runs, and a failure carries one of a fixed
 * set of reason texts.
 */
#include "broker/git/repository_view.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/hash.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace broker::repository_view {
namespace {

using Error = LocalRepositoryViewError;
using Operation = LocalRepositoryViewOperation;

// The error keeps only a view of `reason`, so pass text with static storage: a class constant or
// an entry of kHostReasons, not text taken from a reply.
base::Unexpected<Error> fail(std::string_view reason) { return base::unexpected(Error(reason)); }

// Host reasons passed on as the failure (the first one is the view's own
// "unavailable").
constexpr std::array<std::string_view, 15> kHostReasons = {
    "local_repository_view_capture_repository_not_bootstrapped",
    "local_repository_view_capture_worktree_root_mismatch",
    "local_repository_view_capture_unsafe_file_type",
    "local_repository_view_capture_unsafe_path",
    "local_repository_view_capture_entry_count_exceeded",
    "local_repository_view_capture_file_size_exceeded",
    "local_repository_view_capture_excluded_private_path",
    "local_repository_view_capture_failed",
    "local_repository_view_analysis_unsupported_repository",
    "local_repository_view_analysis_bound_exceeded",
    "local_repository_view_analysis_malformed_manifest",
    "local_repository_view_analysis_snapshot_state_mismatch",
    "local_repository_view_analysis_typescript_runtime_mismatch",
    "local_repository_view_analysis_failed",
    "local_repository_view_task_projection_unavailable",
};

// The flat wire shape of a file_tree operation. It repeats `kind` so that the record reader knows
// the tag as a member; json_read moves the other two into the variant.
struct FileTreeFields {
  std::string kind;
  std::optional<std::string> rootHandle;
  std::uint64_t limit = 0;
};
constexpr auto json_record(base::json::Tag<FileTreeFields>) {
  return base::json::record<FileTreeFields>("FileTree")
      .field("kind", &FileTreeFields::kind)
      .field("rootHandle", &FileTreeFields::rootHandle)
      .field("limit", &FileTreeFields::limit)
      .no_array_form();
}

// One shape serves both diff and file_content, since their members are the same; json_read chooses
// the variant from the tag afterwards.
struct RangeFields {
  std::string kind;
  std::string filePathHandle;
  std::uint64_t cursor = 0;
  std::uint64_t limit = 0;
};
constexpr auto json_record(base::json::Tag<RangeFields>) {
  return base::json::record<RangeFields>("Range")
      .field("kind", &RangeFields::kind)
      .field("filePathHandle", &RangeFields::filePathHandle)
      .field("cursor", &RangeFields::cursor)
      .field("limit", &RangeFields::limit)
      .no_array_form();
}

// The request carries this text and validate_projection searches the reply for it, so both must go
// on using the same conversion.
std::string display(const std::filesystem::path& folder) { return base::lossy_utf8(folder.native()); }

// A limit of zero is refused as well as one above the maximum: 1 and 100 pass, 0 and 101 do not.
bool limit_in_bounds(std::uint64_t limit) { return limit >= 1 && limit <= kMaxLimit; }

template <class Range>
bool range_in_bounds(const Range& r) {
  // A cursor of 0 is accepted, and so is kMaxCursor itself.
  return identifier_text(r.filePathHandle) && r.cursor <= kMaxCursor && limit_in_bounds(r.limit);
}

using base::json::member;

// A null pointer or a value that is not text counts as unequal, so callers can pass the result of
// a member lookup without testing it first.
bool text_equal(const nlohmann::json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

std::string_view LocalRepositoryViewOperation::kind() const noexcept {
  static constexpr std::array<std::string_view, 5> kinds = {"overview", "file_tree", "diff", "file_content",
                                                            "system_map"};
  // The names are indexed by the active alternative, so they must stand in the order in which `v`
  // lists its types: a FileTree has index 1 and gives "file_tree".
  return kinds[v.index()];
}

base::Expected<Operation, std::string> json_read(base::json::Tag<Operation>, const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 5> kinds = {"overview", "file_tree", "diff", "file_content",
                                                            "system_map"};
  if (!value.is_object()) return base::unexpected(base::json::invalid_type(value, "internally tagged enum"));
  const auto kind = value.find("kind");
  if (kind == value.end()) return base::unexpected(base::json::missing_field("kind"));
  if (!kind->is_string()) return base::unexpected(base::json::invalid_type(*kind, "a string"));
  const auto& name = kind->get_ref<const std::string&>();
  // The two kinds without members return at once; other members beside the tag are not looked at
  // here.
  if (name == "overview") return Operation{Operation::Overview{}};
  if (name == "system_map") return Operation{Operation::SystemMap{}};
  if (name == "file_tree") {
    // The whole object is read again through the flat record, tag included, so the record reader
    // judges the types and members.
    auto fields = base::json::read<FileTreeFields>(value);
    if (!fields) return base::unexpected(fields.error());
    return Operation{Operation::FileTree{std::move(fields->rootHandle), fields->limit}};
  }
  if (name == "diff" || name == "file_content") {
    auto fields = base::json::read<RangeFields>(value);
    if (!fields) return base::unexpected(fields.error());
    if (name == "diff")
      return Operation{Operation::Diff{std::move(fields->filePathHandle), fields->cursor, fields->limit}};
    return Operation{Operation::FileContent{std::move(fields->filePathHandle), fields->cursor, fields->limit}};
  }
  return base::unexpected(base::json::unknown_variant(name, kinds));
}

bool identifier_text(std::string_view text) noexcept {
  // The empty text needs its own test because all_of is true for an empty range. Plain ASCII
  // ranges keep the answer independent of the locale.
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

std::string operation_json(const Operation& operation) {
  base::json::Writer w;
  w.begin_object();
  w.member("kind", operation.kind());
  std::visit(
      [&w](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        // Overview and SystemMap match neither branch and are written as the tag alone, for
        // example {"kind":"overview"}.
        if constexpr (std::is_same_v<T, Operation::FileTree>) {
          w.key("rootHandle");
          if (op.rootHandle) {
            w.value(*op.rootHandle);
          } else {
            // An absent root is written as null and not left out. The text feeds the hash in
            // request_id, so changing this would change the ids of such requests.
            w.null();
          }
          w.member("limit", op.limit);
        } else if constexpr (std::is_same_v<T, Operation::Diff> || std::is_same_v<T, Operation::FileContent>) {
          w.member("filePathHandle", op.filePathHandle);
          w.member("cursor", op.cursor);
          w.member("limit", op.limit);
        }
      },
      operation.v);
  w.end_object();
  return std::move(w).take();
}

std::string request_id(std::string_view account_ref, std::string_view repository_handle_id,
                       const Operation& operation) {
  base::Sha256 hash;
  // Framing keeps the border between the two texts in the hash: "ab" with "c" gives another id
  // than "a" with "bc". The operation comes last, so it needs no frame.
  hash.update_framed(account_ref).update_framed(repository_handle_id).update(operation_json(operation));
  return "repository-view-" + hash.finish_hex().substr(0, 32);
}

std::string host_request_line(const std::filesystem::path& folder, std::string_view account_ref,
                              const LocalRepositoryViewLoadRequest& request) {
  const std::string operation = operation_json(request.operation);
  base::json::Writer w;
  w.begin_object();
  w.member("contractVersion", kHostContract);
  w.member("requestId", request_id(account_ref, request.repositoryHandleId, request.operation));
  w.member("repositoryPath", display(folder));
  w.member("accountId", account_ref);
  w.member("repositoryHandleId", request.repositoryHandleId);
  w.key("operation");
  // The operation is already JSON, so it is spliced in raw; written as a value it would become a
  // quoted string.
  w.raw(operation);
  w.end_object();
  return std::move(w).take();
}

Result<void> check_request(const LocalRepositoryViewLoadRequest& request) {
  if (!identifier_text(request.repositoryHandleId)) return fail(Error::kRequestInvalid);
  // The plan id is checked for form only and is not written to the host; the folder to view
  // arrives as a separate argument.
  if (request.planId && !identifier_text(*request.planId)) return fail(Error::kRequestInvalid);
  const bool in_bounds = std::visit(
      [](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Operation::FileTree>) {
          return limit_in_bounds(op.limit) && (!op.rootHandle || identifier_text(*op.rootHandle));
        } else if constexpr (std::is_same_v<T, Operation::Diff> || std::is_same_v<T, Operation::FileContent>) {
          return range_in_bounds(op);
        } else {
          return true;
        }
      },
      request.operation.v);
  if (!in_bounds) return fail(Error::kRequestInvalid);
  return {};
}

Result<std::string> run_local_repository_view_host(const std::filesystem::path& host,
                                                   const std::filesystem::path& folder, std::string_view account_ref,
                                                   const LocalRepositoryViewLoadRequest& request,
                                                   std::chrono::milliseconds deadline) {
  if (auto checked = check_request(request); !checked) return base::unexpected(checked.error());
  const std::string line = host_request_line(folder, account_ref, request);
  // The size is measured on the finished line, because escaping can make the path and other texts
  // longer than their raw bytes.
  if (line.size() > kMaxRequestBytes) return fail(Error::kProtocolInvalid);

  // The inherited environment, with the connected repository set (an
  // inherited value of any letter case is replaced, not kept beside it).
  auto environment = platform::process::current_environment([](std::string_view name, std::string_view) {
    // True means the entry is kept. Only the inherited name is upper-cased, which works because
    // kRepositoryVariable is written in capitals; names of another length compare unequal.
    return !std::equal(name.begin(), name.end(), kRepositoryVariable.begin(), kRepositoryVariable.end(),
                       [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  });
  environment[std::string(kRepositoryVariable)] = request.repositoryHandleId;
  auto reply_line =
      one_shot_host::exchange(host.native(), kFlag, std::move(environment), line, kMaxReplyBytes, deadline);
  if (!reply_line) {
    // An oversized reply is the host breaking the protocol; every other exchange failure is
    // reported as the host being unavailable.
    return fail(reply_line.error() == one_shot_host::OneShotReadError::TooLarge ? Error::kProtocolInvalid
                                                                                : Error::kHostUnavailable);
  }
  auto reply = base::json::read_text<HostResponse>(*reply_line);
  if (!reply) return fail(Error::kProtocolInvalid);
  // The id covers account, handle and operation, so a reply made for another request does not
  // match.
  if (reply->contractVersion != kHostContract ||
      reply->requestId != request_id(account_ref, request.repositoryHandleId, request.operation)) {
    return fail(Error::kProtocolInvalid);
  }
  if (reply->status == "unavailable" && !reply->projectionJson) {
    if (!reply->reason) return fail(Error::kProtocolInvalid);
    if (*reply->reason == Error::kUnavailable) return fail(Error::kUnavailable);
    for (const std::string_view listed : kHostReasons) {
      // Returns the table's entry and not the reply's text: the error stores a view, and `reply`
      // is destroyed when this function returns.
      if (*reply->reason == listed) return fail(listed);
    }
    return fail(Error::kProtocolInvalid);
  }
  // A ready reply must have a projection and no reason. Unknown statuses and mixed shapes, such as
  // "unavailable" with a projection, also end here.
  if (reply->status != "ready" || reply->reason || !reply->projectionJson) return fail(Error::kProtocolInvalid);
  if (auto valid = validate_projection(*reply->projectionJson, folder, account_ref, request.repositoryHandleId,
                                       request.operation.kind());
      !valid) {
    return base::unexpected(valid.error());
  }
  // The text is moved out without being serialised again, so the caller gets exactly the bytes
  // that were validated.
  return std::move(*reply->projectionJson);
}

Result<void> validate_projection(std::string_view projection, const std::filesystem::path& folder,
                                 std::string_view account_ref, std::string_view repository_handle_id,
                                 std::string_view kind) {
  const std::string path = display(folder);
  // The empty string is found in every text, so an empty path could not be judged and is refused
  // outright.
  if (path.empty() || projection.find(path) != std::string_view::npos) return fail(Error::kAuthorityMismatch);
  auto parsed = base::json::parse(projection);
  if (!parsed) return fail(Error::kProtocolInvalid);
  // The raw search misses a path written with JSON escapes, such as \/ for a slash, so the decoded
  // value is searched too.
  if (one_shot_host::mentions(*parsed, path)) return fail(Error::kAuthorityMismatch);
  if (kind == "system_map") {
    const auto* selection = member(*parsed, "selection");
    if (!selection || !selection->is_object()) return fail(Error::kProtocolInvalid);
    const auto* company = member(*selection, "companyId");
    const auto* execution = member(*selection, "execution");
    // The handle must appear as both repositoryId and workspaceBindingId. companyId and execution
    // must be present and null: leaving them out is refused just like filling them.
    if (!text_equal(member(*selection, "accountId"), account_ref) || !company || !company->is_null() ||
        !text_equal(member(*selection, "repositoryId"), repository_handle_id) ||
        !text_equal(member(*selection, "workspaceBindingId"), repository_handle_id) || !execution ||
        !execution->is_null() || !text_equal(member(*selection, "view"), "live")) {
      return fail(Error::kAuthorityMismatch);
    }
    return {};
  }
  // The other kinds are matched by handle alone; the account is not compared here, but the request
  // id checked before this call covers it.
  if (!text_equal(member(*parsed, "repositoryHandle"), repository_handle_id)) return fail(Error::kAuthorityMismatch);
  return {};
}

}  // namespace broker::repository_view
