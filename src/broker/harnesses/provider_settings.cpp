/*
 * Keeps an account's model provider settings in an encrypted store and asks a helper process which
 * models they make available. The store holds, per account, an OpenRouter key slot, a connections
 * document and a default route, and their payloads are read and written through read_payload and
 * put_payload. Connection operations load the document with ensure_connections_migrated, which
 * imports the key slot when no document exists; edits change that copy in memory, raise its
 * revision and store it whole. For the catalog, stored connections become descriptors and keys,
 * the helper gets keys in its environment and one JSON line on stdin, and its reply is checked
 * before a report is built.
 */
#include "broker/harnesses/provider_settings.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <utility>

#include "base/build_config.hpp"
#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace broker::provider_settings {

namespace {

using custodian::CustodyError;
using custodian::EncryptedStateCustodian;
using custodian::EncryptedStoreRecord;
using Error = ProviderSettingsError;

// The unexpected value converts to whichever Result type the caller returns, so one helper serves
// them all.
base::Unexpected<Error> fail(Error::Value value) { return base::unexpected(Error(value)); }

// Explicit ranges keep the answer independent of the C locale. Slash and colon are allowed, so
// "vendor/model:tag" passes, while a space or a non-ASCII byte does not.
bool model_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

// An empty text passes, so callers that need at least one byte must check that themselves.
bool all_model_bytes(std::string_view text) { return std::all_of(text.begin(), text.end(), model_byte); }

// The range starts above the space, so a text with blanks, tabs or line breaks fails. An empty
// text passes.
bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

constexpr std::array<std::string_view, 7> kReasoningEfforts = {"none", "minimal", "low", "medium",
                                                               "high", "xhigh",   "max"};
bool reasoning_effort(std::string_view word) {
  return std::find(kReasoningEfforts.begin(), kReasoningEfforts.end(), word) != kReasoningEfforts.end();
}

// Wipes a text that held secret bytes before it is released.
struct WipeOnExit {
  // Held by reference, so declare the guard after the string it covers: locals are destroyed in
  // reverse order, and the wipe has to run while the string still exists.
  std::string& text;
  ~WipeOnExit() { base::wipe(text); }
};

// Every string inside a parsed tree, wiped (a parsed document carries keys).
void wipe_tree(nlohmann::json& value) {
  // A mutable reference is taken so that the tree's own buffer is overwritten and not a copy of
  // it.
  if (value.is_string()) {
    base::wipe(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    // Iterating over an object visits its member values; member names are left as they are.
    for (auto& item : value) wipe_tree(item);
  }
}

// The view borrows the vector's bytes, so it must not be used after the vector is changed or
// destroyed.
std::string_view byte_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The decoded payload of the record under `key`: none when there is no
// record; SettingsUnavailable for any other failure.
Result<std::optional<std::vector<std::uint8_t>>> read_payload(EncryptedStateCustodian& custodian,
                                                              std::string_view key) {
  auto record = custodian.get(kNamespace, key);
  if (!record) {
    // Absence is kept apart from failure because ensure_connections_migrated starts a new document
    // on absence. Reporting a failed read as absence would let it replace a document that merely
    // could not be read.
    if (record.error() == CustodyError::RecordNotFound) return std::optional<std::vector<std::uint8_t>>();
    return fail(Error::SettingsUnavailable);
  }
  auto bytes = custodian::decode_base64(record->ciphertext_base64);
  // The Base64 text decodes straight to the payload, which may be a key, so it is wiped as well.
  // Doing so before the check below covers a failed decode too.
  base::wipe(record->ciphertext_base64);
  if (!bytes) return fail(Error::SettingsUnavailable);
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// Wraps the payload in a record with the next store revision and hands it to the custodian. The
// caller still owns the payload and has to wipe it if it is secret.
Result<void> put_payload(EncryptedStateCustodian& custodian, std::string_view key, std::string_view payload) {
  auto record = record_for_bytes(custodian, key, payload);
  if (!record) return base::unexpected(record.error());
  const auto stored = custodian.put(*record);
  // Wiped before the outcome is looked at, so a failed put also leaves no encoded key behind in
  // this record.
  base::wipe(record->ciphertext_base64);
  if (!stored) return fail(Error::SettingsUnavailable);
  return {};
}

// The revision is that of the whole document, so summaries taken from one load share the same
// number. Keys are not part of the connection record and so cannot slip into a summary.
ProviderConnectionSummary summary_of(const ProviderConnectionRecord& record, std::uint64_t revision) {
  return {record.id, record.alias, record.label, record.presetKind, record.endpoint, record.explicitModelIds, revision};
}

// Aliases of removed connections count as taken. Otherwise a new connection could receive an old
// alias, and whatever still refers to that alias would end up at a different server.
bool alias_taken(const ProviderConnectionsDocument& document, std::string_view alias) {
  for (const auto& connection : document.connections) {
    if (connection.alias == alias) return true;
  }
  return std::find(document.tombstonedAliases.begin(), document.tombstonedAliases.end(), alias) !=
         document.tombstonedAliases.end();
}

// A native path may hold bytes that are not UTF-8, which JSON text cannot carry, so the result is
// fit for the request but not for reopening the file.
std::string lossy_path(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

}  // namespace

std::string_view ProviderSettingsError::reason() const noexcept {
  switch (value_) {
    case CatalogHostUnavailable:
      return "local_provider_catalog_host_unavailable";
    case CatalogProtocolInvalid:
      return "local_provider_catalog_protocol_invalid";
    case CatalogUnavailable:
      return "local_provider_catalog_unavailable";
    case CredentialInvalid:
      return "local_provider_credential_invalid";
    case ModelUnavailable:
      return "local_provider_model_unavailable";
    case SettingsUnavailable:
      return "local_provider_settings_unavailable";
    case ConnectionInvalid:
      return "local_provider_connection_invalid";
    case ConnectionNotFound:
      return "local_provider_connection_not_found";
  }
  // Reached only when the value matches no case above. Leaving out a default label lets the
  // compiler warn when a new enumerator has no text.
  return "local_provider_settings_unavailable";
}

// ---- field rules -------------------------------------------------------------

bool equals_trimmed(std::string_view text) {
  if (text.empty()) return true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  UChar32 first = 0;
  U8_NEXT(bytes, at, length, first);
  // Malformed bytes decode to a negative value and count as no white space, so this is no check of
  // the encoding. Callers that need valid UTF-8 test for it separately.
  if (first >= 0 && u_isUWhiteSpace(first)) return false;
  std::int32_t end = length;
  UChar32 last = 0;
  // Moves backwards from the end to the start of the last code point, so a multi-byte character is
  // read whole.
  U8_PREV(bytes, 0, end, last);
  return !(last >= 0 && u_isUWhiteSpace(last));
}

bool valid_connection_label(std::string_view label) {
  // The limit counts bytes, not characters: 80 bytes hold 40 two-byte letters. The UTF-8 test here
  // also means that the decoding loop below meets no negative code point.
  if (label.empty() || label.size() > 80 || !base::valid_utf8(label) || !equals_trimmed(label)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto length = static_cast<std::int32_t>(label.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // Refuses the control ranges below U+0020 and from U+007F to U+009F, so a tab or line break
    // inside a label fails even though trimming would not catch it.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// An empty list is valid. One bad or repeated id rejects the whole list; nothing is dropped
// silently.
bool valid_explicit_model_ids(const std::vector<std::string>& ids) {
  if (ids.size() > 200) return false;
  // The set holds views into the ids, which is sound because the vector does not change during the
  // loop.
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > 256 || !all_model_bytes(id)) return false;
    if (!seen.insert(id).second) return false;
  }
  return true;
}

bool valid_native_endpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > 512 || !base::valid_utf8(endpoint) || !equals_trimmed(endpoint)) {
    return false;
  }
  for (char c : endpoint) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the test below as if it
    // were a control. The cast lets non-ASCII text through to the URL parser.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F) return false;
  }
  const auto url = base::url::parse(endpoint);
  if (!url) return false;
  // Endpoints are copied into summaries and into the request line, so a password in the user info
  // would travel outside the secrets map. Without query and fragment, what remains is scheme,
  // host, port and path.
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return false;
  if (url->host.empty()) return false;
  if (url->scheme == "https") return true;
  if (url->scheme == "http") {
    return url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  }
  return false;
}

std::optional<std::string> endpoint_origin(std::string_view endpoint) {
  const auto url = base::url::parse(endpoint);
  if (!url || url->host.empty()) return std::nullopt;
  std::uint16_t port = 0;
  if (url->port) {
    port = *url->port;
  } else if (url->scheme == "http") {
    port = 80;
  } else if (url->scheme == "https") {
    port = 443;
  }
  return url->scheme + "://" + url->host + ":" + std::to_string(port);
}

// With spaces and line breaks excluded, an accepted key is one unbroken run of ASCII and also
// passes the UTF-8 and trimming tests made in load_openrouter_key.
bool valid_api_key(std::string_view key) { return key.size() >= 16 && key.size() <= 512 && printable_ascii(key); }

// The root locale keeps the result the same on every machine; under a Turkish locale "i" would
// become a dotted capital and the variable name would no longer match.
std::string env_prefix_for_alias(std::string_view alias) {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(alias.data(), static_cast<std::int32_t>(alias.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  // A hyphen is not usable in a portable environment variable name, so "my-host" gives "MY_HOST".
  std::replace(upper.begin(), upper.end(), '-', '_');
  return upper;
}

bool valid_default_route(std::string_view route) {
  // Three bytes is the shortest form, one for the provider, the slash and one for the model. The
  // upper limit also binds the parts together: after a provider of 96 bytes and the slash, 287 are
  // left for the model.
  if (route.size() < 3 || route.size() > 384) return false;
  // Split at the first slash, so the model part may contain more of them:
  // "openrouter/vendor/model" gives provider "openrouter" and model "vendor/model".
  const auto slash = route.find('/');
  if (slash == std::string_view::npos) return false;
  const auto provider = route.substr(0, slash);
  const auto model = route.substr(slash + 1);
  // One provider name is reserved and refused here, as it is in valid_model.
  if (provider.empty() || provider.size() > 96 || provider == "tamsel-inference") return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(provider.front())) return false;
  for (char c : provider.substr(1)) {
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return !model.empty() && model.size() <= 288 && all_model_bytes(model);
}

bool valid_model(const ProviderCatalogModel& model) {
  static constexpr std::array<std::string_view, 4> kSources = {"codex-account", "opencode-config", "opencode-catalog",
                                                               "native-connection"};
  if (std::find(kSources.begin(), kSources.end(), model.source) == kSources.end()) return false;
  if (model.providerId.empty() || model.providerId.size() > 96 || model.providerId == "tamsel-inference") {
    return false;
  }
  // The value has to be the provider id followed by a slash. With provider "openrouter" the byte
  // at index 10 decides, so "openrouter/x" passes and "openrouter2/x" fails. The length test must
  // stay ahead of the index, which would otherwise run past the end.
  if (model.value.size() > 384 || !all_model_bytes(model.value) || !model.value.starts_with(model.providerId) ||
      model.value.size() <= model.providerId.size() || model.value[model.providerId.size()] != '/') {
    return false;
  }
  if (model.modelId.empty() || model.modelId.size() > 256 || model.name.empty() || model.name.size() > 256) {
    return false;
  }
  if (model.credentialEnvNames.size() > 8) return false;
  // These are names of variables, not their values. Each needs a capital first and then capitals,
  // digits or underscores, at least two bytes in all.
  for (const auto& name : model.credentialEnvNames) {
    if (name.size() < 2 || name.size() > 96 || name.front() < 'A' || name.front() > 'Z') return false;
    for (char c : std::string_view(name).substr(1)) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  // The upper bound is 2^53 - 1, the range in which a double still tells neighbouring integers
  // apart, so readers that parse JSON numbers as doubles get the exact count.
  if (model.contextWindowTokens &&
      (*model.contextWindowTokens < 1 || *model.contextWindowTokens > 9'007'199'254'740'991ULL)) {
    return false;
  }
  if (model.reasoningEfforts) {
    if (model.reasoningEfforts->size() > 8) return false;
    for (const auto& word : *model.reasoningEfforts) {
      if (!reasoning_effort(word)) return false;
    }
  }
  if (model.defaultReasoningEffort) {
    // A default makes sense only along with a list that contains it. The test for the list comes
    // before the dereference on the next line.
    if (!reasoning_effort(*model.defaultReasoningEffort) || !model.reasoningEfforts) return false;
    const auto& efforts = *model.reasoningEfforts;
    if (std::find(efforts.begin(), efforts.end(), *model.defaultReasoningEffort) == efforts.end()) return false;
  }
  return true;
}

// ---- secrets -------------------------------------------------------------------

base::Expected<SecretText, std::string> json_read(base::json::Tag<SecretText>, const nlohmann::json& value) {
  if (!value.is_string()) return base::unexpected(base::json::invalid_type(value, "a string"));
  // The tree is const and keeps its own bytes, so whoever parsed it still has to wipe it, as
  // ensure_connections_migrated does.
  return SecretText(value.get_ref<const std::string&>());
}

// Writes the key in clear, which makes the finished text secret too. persist_connections_document
// wipes that text for this reason.
void json_write(base::json::Writer& w, const SecretText& secret) { w.value(secret.view()); }

// ---- records -----------------------------------------------------------------------

std::string account_scoped_key(std::string_view prefix, std::string_view account_ref) {
  return std::string(prefix) + base::sha256_hex(account_ref);
}

std::string content_hash(std::string_view bytes) { return custodian::content_hash_for(bytes); }

Result<EncryptedStoreRecord> record_for_bytes(EncryptedStateCustodian& custodian, std::string_view key,
                                              std::string_view payload) {
  // This revision belongs to the store record and is separate from the one kept inside the
  // connections document.
  const auto revision = custodian.next_revision(kNamespace, key, 1);
  if (!revision) return fail(Error::SettingsUnavailable);
  EncryptedStoreRecord record;
  record.contract_version = std::string(custodian::kStoreContract);
  record.namespace_ = std::string(kNamespace);
  record.key = std::string(key);
  // The payload is only encoded at this step, so the field has to be treated as secret as the
  // payload itself, and callers should wipe it as put_payload does.
  record.ciphertext_base64 = custodian::encode_standard_base64(payload);
  // The hash covers the payload bytes, not their Base64 form.
  record.content_hash = content_hash(payload);
  record.updated_at = rfc3339::now_text();
  record.revision = *revision;
  return record;
}

// ---- the key slot ----------------------------------------------------------------------

Result<std::optional<SecretText>> load_openrouter_key(EncryptedStateCustodian& custodian,
                                                      std::string_view account_ref) {
  // A missing slot gives an empty optional; a slot that holds an unacceptable key is an error, so
  // callers can tell "no key yet" from "unreadable".
  auto payload = read_payload(custodian, account_scoped_key(kOpenRouterSlotPrefix, account_ref));
  if (!payload) return base::unexpected(payload.error());
  if (!*payload) return std::optional<SecretText>();
  std::vector<std::uint8_t>& bytes = **payload;
  const std::string_view text = byte_view(bytes);
  const bool valid = base::valid_utf8(text) && equals_trimmed(text) && valid_api_key(text);
  std::optional<SecretText> key;
  // The key has to be built before the wipe, because text looks into the same bytes. The verdict
  // is kept in a flag so that the wipe runs for a bad key as well.
  if (valid) key.emplace(text);
  base::wipe(bytes);
  if (!valid) return fail(Error::SettingsUnavailable);
  return key;
}

Result<void> save_openrouter_key(EncryptedStateCustodian& custodian, std::string_view account_ref,
                                 std::string_view key) {
  if (!valid_api_key(key)) return fail(Error::CredentialInvalid);
  return put_payload(custodian, account_scoped_key(kOpenRouterSlotPrefix, account_ref), key);
}

// Removes just the slot. A key already imported into the connections document stays there until
// its connection is removed.
Result<void> delete_openrouter_key(EncryptedStateCustodian& custodian, std::string_view account_ref) {
  if (!custodian.remove(kNamespace, account_scoped_key(kOpenRouterSlotPrefix, account_ref))) {
    return fail(Error::SettingsUnavailable);
  }
  return {};
}

// ---- the connections document --------------------------------------------------------------

Result<ProviderConnectionsDocument> ensure_connections_migrated(EncryptedStateCustodian& custodian,
                                                                std::string_view account_ref) {
  // Ends in one of three ways: the stored document is returned, an empty one is returned without
  // being stored, or the key slot is turned into a first connection and stored. Every operation on
  // connections starts here.
  const std::string key = account_scoped_key(kConnectionsPrefix, account_ref);
  auto payload = read_payload(custodian, key);
  if (!payload) return base::unexpected(payload.error());
  if (*payload) {
    std::vector<std::uint8_t>& bytes = **payload;
    auto tree = base::json::parse(byte_view(bytes));
    base::wipe(bytes);
    if (!tree) return fail(Error::SettingsUnavailable);
    auto document = base::json::read<ProviderConnectionsDocument>(*tree);
    // Wiped after the typed read, which needs the values, and before the checks, so that a
    // document refused below leaves no keys in the tree.
    wipe_tree(*tree);
    // An unknown contract is an error rather than a missing document; otherwise the migration
    // below would overwrite it.
    if (!document || document->contractVersion != kConnectionsContract) return fail(Error::SettingsUnavailable);
    return std::move(*document);
  }

  auto slot = load_openrouter_key(custodian, account_ref);
  // An unreadable slot stops here with nothing written, so the import can be tried again later.
  if (!slot) return base::unexpected(slot.error());
  ProviderConnectionsDocument document;
  document.contractVersion = std::string(kConnectionsContract);
  document.openrouterImported = true;
  // With no key to import, nothing is stored, so later calls look at the slot again and pick up a
  // key saved in the meantime. That ends once a document has been stored.
  if (!*slot) return document;

  const std::string now = rfc3339::now_text();
  document.revision = 1;
  document.connections.push_back(ProviderConnectionRecord{std::string(kImportedConnectionId),
                                                          std::string(kImportedAlias),
                                                          "OpenRouter",
                                                          "openrouter",
                                                          std::string(build_config::kOpenRouterApiBaseUrl),
                                                          {},
                                                          now,
                                                          now});
  document.secrets.emplace(std::string(kImportedConnectionId), std::move(**slot));
  // The document must be stored before the slot is removed. In the reverse order a failed write
  // would lose the only copy of the key.
  if (auto stored = persist_connections_document(custodian, account_ref, document); !stored) {
    return base::unexpected(stored.error());
  }
  // The key now lives in the document; a slot that stays behind is never
  // imported again, since the document exists.
  (void)custodian.remove(kNamespace, account_scoped_key(kOpenRouterSlotPrefix, account_ref));
  return document;
}

Result<void> persist_connections_document(EncryptedStateCustodian& custodian, std::string_view account_ref,
                                          const ProviderConnectionsDocument& document) {
  base::json::Writer w;
  w.write(document);
  std::string text = std::move(w).take();
  // The text contains the keys in clear. The guard wipes it on leaving the function, whether or
  // not the store accepted it.
  WipeOnExit wipe{text};
  return put_payload(custodian, account_scoped_key(kConnectionsPrefix, account_ref), text);
}

Result<std::string> new_connection_id(EncryptedStateCustodian& custodian, const ProviderConnectionsDocument& document) {
  // Tries up to four random candidates and gives up with an error instead of looping without end.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto hex = base::ids::random_hex(16);
    if (!hex) return fail(Error::SettingsUnavailable);
    std::string candidate = hex->substr(0, 24);
    const bool id_taken = std::any_of(document.connections.begin(), document.connections.end(),
                                      [&](const auto& c) { return c.id == candidate; });
    // The alias is tested besides the id because a removed connection leaves only its alias
    // behind.
    if (id_taken || alias_taken(document, std::string(kNativeAliasPrefix) + candidate)) continue;
    // The listed keys are not used. The call only tests that the store answers, so no id is handed
    // out while it fails.
    if (!custodian.list_keys(kNamespace, 1)) return fail(Error::SettingsUnavailable);
    return candidate;
  }
  return fail(Error::SettingsUnavailable);
}

// ---- connection operations ---------------------------------------------------------------------

bool valid_connection_id(std::string_view id) {
  // Shape only, with no lookup, so callers can report a malformed id as ConnectionInvalid and an
  // unknown one as ConnectionNotFound.
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<ConnectionListing> list_provider_connections(EncryptedStateCustodian& custodian, std::string_view account_ref) {
  // Listing may write to the store, since the first call for an account can import the key slot.
  auto document = ensure_connections_migrated(custodian, account_ref);
  if (!document) return base::unexpected(document.error());
  ConnectionListing listing;
  listing.revision = document->revision;
  for (const auto& connection : document->connections) {
    listing.connections.push_back(summary_of(connection, document->revision));
  }
  return listing;
}

Result<ProviderConnectionSummary> save_provider_connection(EncryptedStateCustodian& custodian,
                                                           std::string_view account_ref,
                                                           const SaveConnectionInput& input) {
  // Label, preset, model ids, endpoint and id shape are checked before the document is loaded, so
  // bad input there neither touches the store nor starts the import.
  if (!valid_connection_label(input.label) || (input.presetKind != "openrouter" && input.presetKind != "custom")) {
    return fail(Error::ConnectionInvalid);
  }
  // A list that is not given becomes an empty one. On an edit it replaces the stored list, so
  // callers must send the ids they want to keep.
  const std::vector<std::string> model_ids = input.explicitModelIds.value_or(std::vector<std::string>{});
  if (!valid_explicit_model_ids(model_ids)) return fail(Error::ConnectionInvalid);

  // Trimmed of Unicode white space at both ends.
  std::string_view trimmed = input.endpoint;
  // Each pass removes one code point, from the front while that is white space and then from the
  // back, so the loop ends. Malformed bytes at the ends stop it and are left for
  // valid_native_endpoint to refuse.
  while (!trimmed.empty() && !equals_trimmed(trimmed)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
    const auto length = static_cast<std::int32_t>(trimmed.size());
    std::int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      trimmed.remove_prefix(static_cast<std::size_t>(at));
      continue;
    }
    // Reached only when the front is not white space; as equals_trimmed failed, the last code
    // point must be.
    std::int32_t end = length;
    U8_PREV(bytes, 0, end, c);
    trimmed.remove_suffix(static_cast<std::size_t>(length - end));
  }
  std::string endpoint(trimmed);
  // Only the OpenRouter preset has a default address. For "custom" an empty endpoint fails the
  // check below.
  if (endpoint.empty() && input.presetKind == "openrouter") endpoint = build_config::kOpenRouterApiBaseUrl;
  if (!valid_native_endpoint(endpoint)) return fail(Error::ConnectionInvalid);
  // Stored with the slashes before the host that the parser read into it
  // ("https:h.example/v1" is "https://h.example/v1"), so that whoever reads
  // the stored text later finds the same server.
  endpoint = base::url::with_authority_slashes(std::move(endpoint));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  if (input.connectionId && !valid_connection_id(*input.connectionId)) return fail(Error::ConnectionInvalid);

  auto loaded = ensure_connections_migrated(custodian, account_ref);
  if (!loaded) return base::unexpected(loaded.error());
  ProviderConnectionsDocument& document = *loaded;
  // The limit applies to new connections only, so existing ones can still be edited when the list
  // is full.
  if (!input.connectionId && document.connections.size() >= kMaxConnections) return fail(Error::ConnectionInvalid);
  const std::string now = rfc3339::now_text();

  std::string saved_id;
  if (input.connectionId) {
    auto found = std::find_if(document.connections.begin(), document.connections.end(),
                              [&](const auto& c) { return c.id == *input.connectionId; });
    if (found == document.connections.end()) return fail(Error::ConnectionNotFound);
    if (std::find(document.tombstonedAliases.begin(), document.tombstonedAliases.end(), found->alias) !=
        document.tombstonedAliases.end()) {
      return fail(Error::ConnectionNotFound);
    }
    // The new endpoint has already been validated. A stored endpoint that cannot be parsed has no
    // origin, which never equals a real one, so a new key is then required.
    const bool same_origin = endpoint_origin(found->endpoint) == endpoint_origin(endpoint);
    if (input.apiKey) {
      if (!valid_api_key(input.apiKey->view())) return fail(Error::CredentialInvalid);
      // Changes the loaded copy only. Until the document is persisted below, an error return
      // leaves the stored settings as they were.
      document.secrets.insert_or_assign(found->id, input.apiKey->clone());
    } else if (!same_origin || !document.secrets.contains(found->id)) {
      // A key is never carried over to another server.
      return fail(Error::CredentialInvalid);
    }
    found->label = input.label;
    found->presetKind = input.presetKind;
    found->endpoint = endpoint;
    found->explicitModelIds = model_ids;
    found->updatedAt = now;
    saved_id = found->id;
  } else {
    // A new connection has no stored key to fall back on, so one must be supplied.
    if (!input.apiKey || !valid_api_key(input.apiKey->view())) return fail(Error::CredentialInvalid);
    auto id = new_connection_id(custodian, document);
    if (!id) return base::unexpected(id.error());
    std::string alias = std::string(kNativeAliasPrefix) + *id;
    if (alias_taken(document, alias)) return fail(Error::SettingsUnavailable);
    // Secrets are filed under the connection id, the same id that goes into the record below; the
    // two must match for the key to be found again.
    document.secrets.insert_or_assign(*id, input.apiKey->clone());
    document.connections.push_back(
        ProviderConnectionRecord{*id, std::move(alias), input.label, input.presetKind, endpoint, model_ids, now, now});
    saved_id = *id;
  }

  // Guards against wrapping to 0, which would make the newest document look like the oldest.
  if (document.revision == std::numeric_limits<std::uint64_t>::max()) return fail(Error::SettingsUnavailable);
  document.revision += 1;
  if (auto stored = persist_connections_document(custodian, account_ref, document); !stored) {
    return base::unexpected(stored.error());
  }
  // The summary is built only after the store has accepted the document, so it carries the
  // revision that was saved.
  for (const auto& connection : document.connections) {
    if (connection.id == saved_id) return summary_of(connection, document.revision);
  }
  return fail(Error::SettingsUnavailable);
}

Result<void> remove_provider_connection(EncryptedStateCustodian& custodian, std::string_view account_ref,
                                        std::string_view connection_id) {
  if (!valid_connection_id(connection_id)) return fail(Error::ConnectionInvalid);
  auto loaded = ensure_connections_migrated(custodian, account_ref);
  if (!loaded) return base::unexpected(loaded.error());
  ProviderConnectionsDocument& document = *loaded;
  auto found = std::find_if(document.connections.begin(), document.connections.end(),
                            [&](const auto& c) { return c.id == connection_id; });
  if (found == document.connections.end()) return fail(Error::ConnectionNotFound);
  // Copied because erasing the connection invalidates the iterator, and the alias is still needed
  // for the tombstone.
  const std::string alias = found->alias;
  // The secret goes first, as its id is read through the iterator that the next line invalidates.
  document.secrets.erase(found->id);
  document.connections.erase(found);
  // The alias is kept once only, so that alias_taken goes on refusing it. A default route that
  // names this alias is not changed here.
  if (std::find(document.tombstonedAliases.begin(), document.tombstonedAliases.end(), alias) ==
      document.tombstonedAliases.end()) {
    document.tombstonedAliases.push_back(alias);
  }
  if (document.revision == std::numeric_limits<std::uint64_t>::max()) return fail(Error::SettingsUnavailable);
  document.revision += 1;
  return persist_connections_document(custodian, account_ref, document);
}

// ---- default route -------------------------------------------------------------------------------

Result<std::optional<std::string>> load_default_route(EncryptedStateCustodian& custodian,
                                                      std::string_view account_ref) {
  auto payload = read_payload(custodian, account_scoped_key(kDefaultRoutePrefix, account_ref));
  if (!payload) return base::unexpected(payload.error());
  if (!*payload) return std::optional<std::string>();
  std::string route(byte_view(**payload));
  // The route is checked again on reading, so a stored text that does not meet the current rules
  // is reported as an error and not as "no default".
  if (!base::valid_utf8(route) || !valid_default_route(route)) return fail(Error::SettingsUnavailable);
  return std::optional<std::string>(std::move(route));
}

Result<void> save_default_route(EncryptedStateCustodian& custodian, std::string_view account_ref,
                                std::string_view route) {
  // Checks the form of the route only; whether a catalog lists the model is not looked at.
  if (!valid_default_route(route)) return fail(Error::ModelUnavailable);
  return put_payload(custodian, account_scoped_key(kDefaultRoutePrefix, account_ref), route);
}

Result<void> clear_default_route(EncryptedStateCustodian& custodian, std::string_view account_ref) {
  if (!custodian.remove(kNamespace, account_scoped_key(kDefaultRoutePrefix, account_ref))) {
    return fail(Error::SettingsUnavailable);
  }
  return {};
}

// ---- model catalog ------------------------------------------------------------------------------------

void json_write(base::json::Writer& w, const ProviderCatalogModel& model) {
  w.begin_object();
  // Optional fields are left out when unset instead of being written as null. A list of efforts
  // that is present but empty is still written.
  if (model.contextWindowTokens) w.member("contextWindowTokens", *model.contextWindowTokens);
  if (model.reasoningEfforts) w.member("reasoningEfforts", *model.reasoningEfforts);
  if (model.defaultReasoningEffort) w.member("defaultReasoningEffort", *model.defaultReasoningEffort);
  w.member("value", model.value);
  w.member("providerId", model.providerId);
  w.member("modelId", model.modelId);
  w.member("name", model.name);
  w.member("source", model.source);
  w.member("credentialEnvNames", model.credentialEnvNames);
  w.end_object();
}

void json_write(base::json::Writer& w, const ProviderCatalogReport& report) {
  w.begin_object();
  w.member("contractVersion", kCatalogReportContract);
  w.member("codexConnected", report.codexConnected);
  w.member("openCodeConnected", report.openCodeConnected);
  w.member("openRouterConnected", report.openRouterConnected);
  w.member("openRouterKeyStored", report.openRouterKeyStored);
  w.key("models");
  w.begin_array();
  for (const auto& model : report.models) json_write(w, model);
  w.end_array();
  // Left out when empty, unlike models, which is written even as an empty array. Readers must take
  // a missing member as no connections.
  if (!report.connections.empty()) w.member("connections", report.connections);
  if (report.codexProvenance) w.member("codexProvenance", *report.codexProvenance);
  w.end_object();
}

Result<CatalogDescriptors> native_descriptors_for_catalog(EncryptedStateCustodian& custodian,
                                                          std::string_view account_ref) {
  auto document = ensure_connections_migrated(custodian, account_ref);
  if (!document) return base::unexpected(document.error());
  CatalogDescriptors out;
  for (const auto& connection : document->connections) {
    // The descriptor carries no key. It goes into the JSON request, while keys are returned apart
    // for the environment.
    out.descriptors.push_back({connection.id, connection.alias, connection.endpoint, connection.explicitModelIds});
    if (auto secret = document->secrets.find(connection.id); secret != document->secrets.end()) {
      // Filed by alias and not by id, since the variable names are made from the alias. A
      // connection without a stored key still gets its descriptor above.
      out.secrets.insert_or_assign(connection.alias, secret->second.clone());
    }
  }
  return out;
}

// Derived from the path alone, so the runner can compute it again to check the reply. It hashes
// the native bytes, not the lossy text, so two paths that look alike after conversion still get
// different ids.
std::string catalog_request_id(const std::filesystem::path& repository_path) {
  return "provider-catalog-" + base::sha256_hex(std::string_view(repository_path.native())).substr(0, 32);
}

std::string catalog_request_line(const std::filesystem::path& repository_path,
                                 const std::vector<NativeConnectionDescriptor>& descriptors) {
  base::json::Writer w;
  w.begin_object();
  w.member("contractVersion", kCatalogHostContract);
  w.member("requestId", catalog_request_id(repository_path));
  w.member("repositoryPath", lossy_path(repository_path));
  if (!descriptors.empty()) w.member("connections", descriptors);
  w.end_object();
  return std::move(w).take();
}

// Checks shape first, then contract and request id, then status and models. Anything unexpected
// rejects the whole reply; no partial list is returned.
Result<CatalogHostOutput> check_catalog_reply(std::string_view line, std::string_view request_id) {
  auto tree = base::json::parse(line);
  if (!tree || !tree->is_object()) return fail(Error::CatalogProtocolInvalid);
  const auto& reply = *tree;
  // A required member that is absent, null or not a string gives none, which the caller below
  // turns into a protocol error.
  const auto text_member = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Optional text members: absent or null is none; another type is unreadable.
  const auto optional_text = [&](std::string_view key, std::optional<std::string>& out) {
    const auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto contract = text_member("contractVersion");
  const auto id = text_member("requestId");
  const auto status = text_member("status");
  std::optional<std::string> reason;
  CatalogHostOutput output;
  if (!contract || !id || !status || !optional_text("reason", reason) ||
      !optional_text("codexProvenance", output.codexProvenance)) {
    return fail(Error::CatalogProtocolInvalid);
  }
  if (const auto models = reply.find("models"); models != reply.end()) {
    auto read = base::json::read<std::vector<ProviderCatalogModel>>(*models);
    if (!read) return fail(Error::CatalogProtocolInvalid);
    output.models = std::move(*read);
  }
  // The id ties the reply to this request; a well-formed answer for another repository path is
  // refused.
  if (*contract != kCatalogHostContract || *id != request_id) return fail(Error::CatalogProtocolInvalid);
  if (*status == "unavailable") {
    // An unavailable reply must have no models and exactly this reason. A missing reason compares
    // unequal to the text, so it counts as a protocol error and not as CatalogUnavailable.
    if (!output.models.empty() || reason != "local_provider_catalog_unavailable") {
      return fail(Error::CatalogProtocolInvalid);
    }
    return fail(Error::CatalogUnavailable);
  }
  // "ready" together with a reason contradicts itself and is refused.
  if (*status != "ready" || reason) return fail(Error::CatalogProtocolInvalid);
  if (output.models.size() > kMaxCatalogModels) return fail(Error::CatalogProtocolInvalid);
  // The views point into output.models, which stays unchanged during the loop. A repeated value
  // rejects the reply, so each value identifies one model.
  std::set<std::string_view> values;
  for (const auto& model : output.models) {
    if (!valid_model(model) || !values.insert(model.value).second) return fail(Error::CatalogProtocolInvalid);
  }
  if (output.codexProvenance && *output.codexProvenance != "live" && *output.codexProvenance != "cache" &&
      *output.codexProvenance != "unavailable") {
    return fail(Error::CatalogProtocolInvalid);
  }
  return output;
}

Result<CatalogHostOutput> run_local_provider_catalog_host_with_connections(
    const std::filesystem::path& host_path, const std::filesystem::path& repository_path,
    const std::optional<SecretText>& openrouter_key, const std::vector<NativeConnectionDescriptor>& descriptors,
    const std::map<std::string, SecretText>& secrets, std::chrono::milliseconds deadline) {
  // The request names the connections but holds no keys; those reach the host through its
  // environment alone.
  const std::string request = catalog_request_line(repository_path, descriptors);
  // Checked before the process is started, so an oversized request costs no spawn.
  if (request.size() > kMaxCatalogRequestBytes) return fail(Error::CatalogProtocolInvalid);

  platform::process::Command cmd;
  cmd.program = host_path.native();
  cmd.args = {std::string(kCatalogHostFlag)};
  cmd.environment = platform::process::current_environment();
  cmd.new_process_group = true;
  cmd.stdin_mode = platform::process::Input::pipe();
  cmd.stdout_sink = platform::process::OutputSink::capture(kMaxCatalogReplyBytes);
  // The host's error text is discarded, so a failure is known only by its error value.
  cmd.stderr_sink = platform::process::OutputSink::null();
  auto& env = cmd.environment;
  const auto set = [&env](std::string name, std::string_view value) {
    auto& slot = env[std::move(name)];
    // The old value is wiped first because assigning a longer one may move the string to a new
    // buffer and release the old bytes as they were.
    base::wipe(slot);
    slot.assign(value);
  };
  if (openrouter_key) set("OPENROUTER_API_KEY", openrouter_key->view());
  for (const auto& [alias, secret] : secrets) {
    // An alias "my-host" yields MY_HOST_BASE_URL and MY_HOST_API_KEY.
    const std::string prefix = env_prefix_for_alias(alias);
    set(prefix + "_BASE_URL", "");
    set(prefix + "_API_KEY", secret.view());
  }
  // Has to run after the loop above, which writes the same _BASE_URL names and would otherwise
  // undo these values. Endpoints are tested again, since descriptors arrive here from the caller.
  for (const auto& descriptor : descriptors) {
    if (valid_native_endpoint(descriptor.endpoint)) {
      set(env_prefix_for_alias(descriptor.alias) + "_BASE_URL", descriptor.endpoint);
    }
  }
  auto child = platform::process::spawn(cmd);
  // The environment held the keys; the child has its own copy now.
  for (auto& [name, value] : env) base::wipe(value);
  if (!child) return fail(Error::CatalogHostUnavailable);

  std::string bytes = request;
  // The newline ends the single request line that the host reads.
  bytes.push_back('\n');
  if (!child->write_stdin(bytes, deadline)) {
    return fail(Error::CatalogHostUnavailable);  // the handle kills and reaps the host's group
  }
  // Closing the pipe gives the host an end of input, so it does not wait for more.
  child->close_stdin();
  // Fetched in a statement of its own because the next call moves the child away, and the order in
  // which arguments are evaluated is not fixed.
  const int out = child->stdout_fd();
  auto line = one_shot_host::read_one_shot_line(std::move(*child), out, kMaxCatalogReplyBytes, deadline);
  if (!line) {
    // An oversized reply means the host broke the protocol; other read failures are reported as
    // the host being unavailable.
    return fail(line.error() == one_shot_host::OneShotReadError::TooLarge ? Error::CatalogProtocolInvalid
                                                                          : Error::CatalogHostUnavailable);
  }
  return check_catalog_reply(*line, catalog_request_id(repository_path));
}

ProviderCatalogReport build_catalog_report_with_connections(std::vector<ProviderCatalogModel> models, bool key_stored,
                                                            std::vector<ProviderConnectionSummary> connections,
                                                            std::optional<std::string> codex_provenance) {
  ProviderCatalogReport report;
  for (const auto& model : models) {
    // A provider id that starts with the native alias prefix marks a model served through one of
    // the stored connections.
    const bool native_provider =
        model.providerId.size() >= kNativeAliasPrefix.size() && model.providerId.starts_with(kNativeAliasPrefix);
    if (model.source == "codex-account") report.codexConnected = true;
    // A model from an OpenCode source counts for OpenCode unless its provider is OpenRouter or a
    // stored connection. A "native-connection" model counts whatever its provider, so it can set
    // this flag and the OpenRouter one together.
    if (model.source == "native-connection" ||
        (model.providerId != "openrouter" && !native_provider &&
         (model.source == "opencode-catalog" || model.source == "opencode-config"))) {
      report.openCodeConnected = true;
    }
    if (model.providerId == "openrouter" || native_provider) report.openRouterConnected = true;
  }
  // Comes from the caller and does not depend on the models, so a key may be stored while
  // openRouterConnected is false.
  report.openRouterKeyStored = key_stored;
  // Moved only after the loop, which still reads the list.
  report.models = std::move(models);
  report.connections = std::move(connections);
  report.codexProvenance = std::move(codex_provenance);
  return report;
}

}  // namespace broker::provider_settings
