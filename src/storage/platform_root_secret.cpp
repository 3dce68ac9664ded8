#include "storage/platform_root_secret.hpp"

#include <libsecret/secret.h>

#include <string>
#include <string_view>

#include "app_identity.hpp"

namespace storage::platform_root_secret {

using vault_state::NativeStateError;

namespace {

constexpr const char* kContentType = "application/octet-stream";

const std::string& bundle_identifier() {
  static const std::string id(zorva::kBundleIdentifier);
  return id;
}

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = bundle_identifier().c_str();
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Owners of the GLib objects one operation uses.
struct Error {
  GError* error = nullptr;
  ~Error() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  explicit operator bool() const { return error != nullptr; }
};

struct Service {
  SecretService* service = nullptr;
  ~Service() {
    if (service != nullptr) g_object_unref(service);
  }
};

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  std::string account;
  explicit Attributes(std::string_view namespace_key) : account(namespace_key) {
    g_hash_table_insert(table, const_cast<char*>("service"),
                        const_cast<char*>(bundle_identifier().c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Value {
  SecretValue* value = nullptr;
  ~Value() {
    if (value != nullptr) secret_value_unref(value);
  }
};

// The shared connection to the Secret Service; libsecret caches it for the
// process once a connection succeeded.
bool connect(Service& out) {
  Error error;
  out.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  return !error && out.service != nullptr;
}

// Every item with the namespace's attributes, in any collection. Locked
// collections are asked to unlock (which may prompt the user); items that
// stay locked are still returned, flagged as locked.
bool search(Service& service, std::string_view namespace_key, bool load_secrets, ItemList& out) {
  Attributes attributes(namespace_key);
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  Error error;
  out.items = secret_service_search_sync(service.service, schema(), attributes.table,
                                         static_cast<SecretSearchFlags>(flags), nullptr,
                                         error.out());
  return !error;
}

// D-Bus texts are UTF-8 without NUL: an account that is not can have no
// item (a namespace key never is one; a stray folder name may be).
bool is_dbus_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool any_locked(const ItemList& list) {
  for (GList* l = list.items; l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
  }
  return false;
}

}  // namespace

base::Expected<std::optional<base::SecretBytes>, NativeStateError> PlatformRootSecretStore::load(
    std::string_view namespace_key) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  try {
    if (!is_dbus_text(namespace_key)) return std::optional<base::SecretBytes>();
    Service service;
    ItemList found;
    if (!connect(service) || !search(service, namespace_key, true, found) || any_locked(found)) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    if (found.items == nullptr) return std::optional<base::SecretBytes>();

    SecretItem* newest = nullptr;
    for (GList* l = found.items; l != nullptr; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      if (newest == nullptr || secret_item_get_modified(item) > secret_item_get_modified(newest)) {
        newest = item;
      }
    }
    Value value;
    value.value = secret_item_get_secret(newest);
    if (value.value == nullptr) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.value, &length);
    if (bytes == nullptr && length != 0) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    return std::optional<base::SecretBytes>(base::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length)));
  } catch (...) {
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

base::Expected<void, NativeStateError> PlatformRootSecretStore::save(
    std::string_view namespace_key, std::span<const std::uint8_t> secret) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  try {
    if (!is_dbus_text(namespace_key)) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    Service service;
    if (!connect(service)) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    Attributes attributes(namespace_key);
    Value value;
    // libsecret copies the bytes into its own wiped memory.
    value.value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                   static_cast<gssize>(secret.size()), kContentType);
    const std::string label = "Tamsel Zorva vault key " + attributes.account;
    Error error;
    const gboolean stored =
        secret_service_store_sync(service.service, schema(), attributes.table,
                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value.value, nullptr,
                                  error.out());
    if (error || !stored) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    return {};
  } catch (...) {
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

base::Expected<void, NativeStateError> PlatformRootSecretStore::remove(
    std::string_view namespace_key) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  try {
    if (!is_dbus_text(namespace_key)) return {};
    Service service;
    ItemList found;
    if (!connect(service) || !search(service, namespace_key, false, found) || any_locked(found)) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    for (GList* l = found.items; l != nullptr; l = l->next) {
      Error error;
      const gboolean deleted = secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, error.out());
      if (error || !deleted) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    return {};
  } catch (...) {
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

}  // namespace storage::platform_root_secret
