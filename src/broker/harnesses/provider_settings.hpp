#pragma once
// The account's model-provider settings: the field rules, the connections
// document with its secrets and tombstoned aliases, the OpenRouter key slot,
// the default model route and the one-shot model catalog run of the sidecar
// host.
//
// Every record lives in the custodian's namespace "account" under a key made
// from a fixed prefix and the SHA-256 of the account reference alone, so all
// devices of an account share them. API keys are held in wiped buffers
// (SecretText) and reach a child only through its environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_code.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/secret.hpp"
#include "broker/executables/one_shot_host.hpp"
#include "broker/state/custodian.hpp"

namespace broker::provider_settings {

// The module's one failure; reason() is the text the page gets.
struct ProviderSettingsErrorCodes {
  enum Value : std::uint8_t {
    CatalogHostUnavailable,
    CatalogProtocolInvalid,
    CatalogUnavailable,
    CredentialInvalid,
    ModelUnavailable,
    SettingsUnavailable,
    ConnectionInvalid,
    ConnectionNotFound,
  };
};
class ProviderSettingsError : public base::ErrorCode<ProviderSettingsError, ProviderSettingsErrorCodes> {
 public:
  using ErrorCode::ErrorCode;
  constexpr ProviderSettingsError() noexcept : ErrorCode(SettingsUnavailable) {}

  std::string_view reason() const noexcept;
};

template <class T>
using Result = base::Expected<T, ProviderSettingsError>;

inline constexpr std::string_view kNamespace = "account";
inline constexpr std::string_view kConnectionsPrefix = "provider-connections:v1:";
inline constexpr std::string_view kOpenRouterSlotPrefix = "provider-secret:openrouter:v1:";
inline constexpr std::string_view kDefaultRoutePrefix = "provider-default-route:v1:";
inline constexpr std::string_view kConnectionsContract = "zorva-local-provider-connections.v1";
inline constexpr std::string_view kImportedConnectionId = "openrouter-imported-v1";
inline constexpr std::string_view kImportedAlias = "openrouter";
inline constexpr std::string_view kNativeAliasPrefix = "native-connection-";
inline constexpr std::size_t kMaxConnections = 32;

// ---- field rules -----------------------------------------------------------

// Text equal to itself with Unicode white space trimmed from both ends.
bool equals_trimmed(std::string_view text);
bool valid_connection_label(std::string_view label);
bool valid_explicit_model_ids(const std::vector<std::string>& ids);
bool valid_native_endpoint(std::string_view endpoint);
// "scheme://host:port" with the default port written out (0 for schemes
// without one); none when the text is no URL or has no host.
std::optional<std::string> endpoint_origin(std::string_view endpoint);
bool valid_api_key(std::string_view key);
// Upper case, "-" as "_": the prefix of a connection's variables.
std::string env_prefix_for_alias(std::string_view alias);
// "provider/model": 3 to 384 bytes, see the .cpp.
bool valid_default_route(std::string_view route);

// ---- secrets ---------------------------------------------------------------

// An API key in a wiped buffer, read from and written as a JSON string.
struct SecretText {
  base::SecretBytes bytes;

  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes(base::SecretBytes::from_string(text)) {}
  std::string_view view() const noexcept { return bytes.view(); }
  SecretText clone() const {
    SecretText copy;
    copy.bytes = bytes.clone();
    return copy;
  }
};
base::Expected<SecretText, std::string> json_read(base::json::Tag<SecretText>, const nlohmann::json& value);
void json_write(base::json::Writer& w, const SecretText& secret);

// ---- the connections document -----------------------------------------------

struct ProviderConnectionRecord {
  std::string id;
  std::string alias;
  std::string label;
  std::string presetKind;
  std::string endpoint;
  std::vector<std::string> explicitModelIds;
  std::string createdAt;
  std::string updatedAt;
};
constexpr auto json_record(base::json::Tag<ProviderConnectionRecord>) {
  return base::json::record<ProviderConnectionRecord>("ProviderConnectionRecord")
      .field("id", &ProviderConnectionRecord::id)
      .field("alias", &ProviderConnectionRecord::alias)
      .field("label", &ProviderConnectionRecord::label)
      .field("presetKind", &ProviderConnectionRecord::presetKind)
      .field("endpoint", &ProviderConnectionRecord::endpoint)
      .field("explicitModelIds", &ProviderConnectionRecord::explicitModelIds)
      .field("createdAt", &ProviderConnectionRecord::createdAt)
      .field("updatedAt", &ProviderConnectionRecord::updatedAt)
      .no_array_form();
}

struct ProviderConnectionsDocument {
  std::string contractVersion;
  std::uint64_t revision = 0;
  std::vector<ProviderConnectionRecord> connections;
  std::map<std::string, SecretText> secrets;  // by connection id, ascending
  std::vector<std::string> tombstonedAliases;
  bool openrouterImported = true;
};
constexpr auto json_record(base::json::Tag<ProviderConnectionsDocument>) {
  return base::json::record<ProviderConnectionsDocument>("ProviderConnectionsDocument")
      .field("contractVersion", &ProviderConnectionsDocument::contractVersion)
      .field("revision", &ProviderConnectionsDocument::revision)
      .field("connections", &ProviderConnectionsDocument::connections)
      .field("secrets", &ProviderConnectionsDocument::secrets)
      .field("tombstonedAliases", &ProviderConnectionsDocument::tombstonedAliases)
      .field("openrouterImported", &ProviderConnectionsDocument::openrouterImported)
      .no_array_form();
}

// A connection as replies show it: no secret.
struct ProviderConnectionSummary {
  std::string id;
  std::string alias;
  std::string label;
  std::string presetKind;
  std::string endpoint;
  std::vector<std::string> explicitModelIds;
  std::uint64_t revision = 0;
};
constexpr auto json_record(base::json::Tag<ProviderConnectionSummary>) {
  return base::json::record<ProviderConnectionSummary>("ProviderConnectionSummary")
      .field("id", &ProviderConnectionSummary::id)
      .field("alias", &ProviderConnectionSummary::alias)
      .field("label", &ProviderConnectionSummary::label)
      .field("presetKind", &ProviderConnectionSummary::presetKind)
      .field("endpoint", &ProviderConnectionSummary::endpoint)
      .field("explicitModelIds", &ProviderConnectionSummary::explicitModelIds)
      .field("revision", &ProviderConnectionSummary::revision);
}

std::string account_scoped_key(std::string_view prefix, std::string_view account_ref);
std::string content_hash(std::string_view bytes);
// The record for `payload` under `key`, its revision one above the stored
// record's (1 when none).
Result<custodian::EncryptedStoreRecord> record_for_bytes(custodian::EncryptedStateCustodian& custodian,
                                                         std::string_view key, std::string_view payload);

Result<std::optional<SecretText>> load_openrouter_key(custodian::EncryptedStateCustodian& custodian,
                                                      std::string_view account_ref);
Result<void> save_openrouter_key(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                                 std::string_view key);
// Deletes the key slot; an absent slot counts as deleted.
Result<void> delete_openrouter_key(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref);

// The document to work on: the stored one, or a new one (imported from the
// key slot, and then stored, when the slot holds a key).
Result<ProviderConnectionsDocument> ensure_connections_migrated(custodian::EncryptedStateCustodian& custodian,
                                                                std::string_view account_ref);
Result<void> persist_connections_document(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                                          const ProviderConnectionsDocument& document);
Result<std::string> new_connection_id(custodian::EncryptedStateCustodian& custodian,
                                      const ProviderConnectionsDocument& document);

// ---- connection operations ----------------------------------------------------

struct SaveConnectionInput {
  std::optional<std::string> connectionId;
  std::string label;
  std::string presetKind;
  std::string endpoint;
  std::optional<std::vector<std::string>> explicitModelIds;
  std::optional<SecretText> apiKey;
};

struct ConnectionListing {
  std::vector<ProviderConnectionSummary> connections;
  std::uint64_t revision = 0;
};

Result<ConnectionListing> list_provider_connections(custodian::EncryptedStateCustodian& custodian,
                                                    std::string_view account_ref);
Result<ProviderConnectionSummary> save_provider_connection(custodian::EncryptedStateCustodian& custodian,
                                                           std::string_view account_ref,
                                                           const SaveConnectionInput& input);
Result<void> remove_provider_connection(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                                        std::string_view connection_id);
// 8 to 64 bytes of a-z, 0-9 and "-".
bool valid_connection_id(std::string_view id);

// ---- default route --------------------------------------------------------------

Result<std::optional<std::string>> load_default_route(custodian::EncryptedStateCustodian& custodian,
                                                      std::string_view account_ref);
Result<void> save_default_route(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref,
                                std::string_view route);
Result<void> clear_default_route(custodian::EncryptedStateCustodian& custodian, std::string_view account_ref);

// ---- model catalog ------------------------------------------------------------------

inline constexpr std::string_view kCatalogHostContract = "zorva-local-provider-catalog-host.v1";
inline constexpr std::string_view kCatalogHostFlag = "--local-provider-catalog";
inline constexpr std::string_view kCatalogReportContract = "zorva-local-provider-settings.v1";
inline constexpr std::size_t kMaxCatalogRequestBytes = 16'384;
inline constexpr std::size_t kMaxCatalogReplyBytes = 2'097'152;
inline constexpr std::size_t kMaxCatalogModels = 1'000;

struct ProviderCatalogModel {
  std::optional<std::uint64_t> contextWindowTokens;
  std::optional<std::vector<std::string>> reasoningEfforts;
  std::optional<std::string> defaultReasoningEffort;
  std::string value;
  std::string providerId;
  std::string modelId;
  std::string name;
  std::string source;
  std::vector<std::string> credentialEnvNames;
};
constexpr auto json_record(base::json::Tag<ProviderCatalogModel>) {
  return base::json::record<ProviderCatalogModel>("ProviderCatalogModel")
      .field("contextWindowTokens", &ProviderCatalogModel::contextWindowTokens)
      .field("reasoningEfforts", &ProviderCatalogModel::reasoningEfforts)
      .field("defaultReasoningEffort", &ProviderCatalogModel::defaultReasoningEffort)
      .field("value", &ProviderCatalogModel::value)
      .field("providerId", &ProviderCatalogModel::providerId)
      .field("modelId", &ProviderCatalogModel::modelId)
      .field("name", &ProviderCatalogModel::name)
      .field("source", &ProviderCatalogModel::source)
      .field("credentialEnvNames", &ProviderCatalogModel::credentialEnvNames)
      .no_array_form();
}
// Written without the absent optional keys.
void json_write(base::json::Writer& w, const ProviderCatalogModel& model);

bool valid_model(const ProviderCatalogModel& model);

struct NativeConnectionDescriptor {
  std::string id;
  std::string alias;
  std::string endpoint;
  std::vector<std::string> explicitModelIds;
};
constexpr auto json_record(base::json::Tag<NativeConnectionDescriptor>) {
  return base::json::record<NativeConnectionDescriptor>("NativeConnectionDescriptor")
      .field("id", &NativeConnectionDescriptor::id)
      .field("alias", &NativeConnectionDescriptor::alias)
      .field("endpoint", &NativeConnectionDescriptor::endpoint)
      .field("explicitModelIds", &NativeConnectionDescriptor::explicitModelIds);
}

struct CatalogHostOutput {
  std::vector<ProviderCatalogModel> models;
  std::optional<std::string> codexProvenance;
};

struct ProviderCatalogReport {
  bool codexConnected = false;
  bool openCodeConnected = false;
  bool openRouterConnected = false;
  bool openRouterKeyStored = false;
  std::vector<ProviderCatalogModel> models;
  std::vector<ProviderConnectionSummary> connections;
  std::optional<std::string> codexProvenance;
};
// Contract first; "connections" and "codexProvenance" only when there are any.
void json_write(base::json::Writer& w, const ProviderCatalogReport& report);

struct CatalogDescriptors {
  std::vector<NativeConnectionDescriptor> descriptors;
  std::map<std::string, SecretText> secrets;  // by alias, ascending
};
Result<CatalogDescriptors> native_descriptors_for_catalog(custodian::EncryptedStateCustodian& custodian,
                                                          std::string_view account_ref);

// "provider-catalog-" + the first 32 hex digits of SHA-256 of the path's bytes.
std::string catalog_request_id(const std::filesystem::path& repository_path);
// The compact request line, without its line feed.
std::string catalog_request_line(const std::filesystem::path& repository_path,
                                 const std::vector<NativeConnectionDescriptor>& descriptors);

// One host run: request line in, one reply line out within `deadline`, the
// host killed and reaped on every path.
Result<CatalogHostOutput> run_local_provider_catalog_host_with_connections(
    const std::filesystem::path& host_path, const std::filesystem::path& repository_path,
    const std::optional<SecretText>& openrouter_key, const std::vector<NativeConnectionDescriptor>& descriptors,
    const std::map<std::string, SecretText>& secrets,
    std::chrono::milliseconds deadline = one_shot_host::kReplyDeadline);

// The reply line's checks alone (used by the run).
Result<CatalogHostOutput> check_catalog_reply(std::string_view line, std::string_view request_id);

ProviderCatalogReport build_catalog_report_with_connections(std::vector<ProviderCatalogModel> models, bool key_stored,
                                                            std::vector<ProviderConnectionSummary> connections,
                                                            std::optional<std::string> codex_provenance);

}  // namespace broker::provider_settings
