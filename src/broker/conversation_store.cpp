#include "broker/conversation_store.hpp"

#include <array>

namespace broker::conversation_store {
namespace {

struct LocalFields {
  std::string kind;
  std::string deviceId;
  std::string repositoryHandleId;
  std::string localRuntimeReleaseId;
};
constexpr auto json_record(base::json::Tag<LocalFields>) {
  return base::json::record<LocalFields>("Local")
      .field("kind", &LocalFields::kind)
      .field("deviceId", &LocalFields::deviceId)
      .field("repositoryHandleId", &LocalFields::repositoryHandleId)
      .field("localRuntimeReleaseId", &LocalFields::localRuntimeReleaseId);
}

struct CloudFields {
  std::string kind;
  std::string managedWorkspaceBindingId;
  std::string resourceProfileReleaseId;
};
constexpr auto json_record(base::json::Tag<CloudFields>) {
  return base::json::record<CloudFields>("ManagedCloud")
      .field("kind", &CloudFields::kind)
      .field("managedWorkspaceBindingId", &CloudFields::managedWorkspaceBindingId)
      .field("resourceProfileReleaseId", &CloudFields::resourceProfileReleaseId);
}

}  // namespace

base::Expected<ProductConversationAcceptancePlacement, std::string> json_read(
    base::json::Tag<ProductConversationAcceptancePlacement>, const nlohmann::json& value) {
  using Placement = ProductConversationAcceptancePlacement;
  if (!value.is_object()) return base::unexpected(base::json::invalid_type(value, "internally tagged enum"));
  const auto kind = value.find("kind");
  if (kind == value.end()) return base::unexpected(base::json::missing_field("kind"));
  static constexpr std::array<std::string_view, 2> kinds = {"local", "managed_cloud"};
  if (*kind == "local") {
    auto fields = base::json::read<LocalFields>(value);
    if (!fields) return base::unexpected(fields.error());
    return Placement{Placement::Local{std::move(fields->deviceId), std::move(fields->repositoryHandleId),
                                      std::move(fields->localRuntimeReleaseId)}};
  }
  if (*kind == "managed_cloud") {
    auto fields = base::json::read<CloudFields>(value);
    if (!fields) return base::unexpected(fields.error());
    return Placement{Placement::ManagedCloud{std::move(fields->managedWorkspaceBindingId),
                                             std::move(fields->resourceProfileReleaseId)}};
  }
  if (!kind->is_string()) return base::unexpected(base::json::invalid_type(*kind, "a string"));
  return base::unexpected(base::json::unknown_variant(kind->get<std::string>(), kinds));
}

}  // namespace broker::conversation_store
