#include "storage/platform_root_secret.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/app_identity.hpp"

namespace storage::platform_root_secret {

using vault_state::NativeStateError;

namespace {

constexpr const char* kContentType = "application/octet-stream";

const std::string& bundle_identifier() {
  static const std::string id(platform::app_identity::kBundleIdentifier);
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
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(bundle_identifier().c_str()));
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

using Clock = std::chrono::steady_clock;

// Once an operation's bound has passed, its call is cancelled (libsecret
// then dismisses an open prompt) and gets this long to wind down.
constexpr std::chrono::milliseconds kWindDown{1000};

// The one thread that makes every libsecret call of the process, on a main
// context of its own that it iterates for as long as the process runs. The
// shared Secret Service proxy is made there too, so that its signals (the
// service restarting under another bus name) are always handled, and a
// call whose caller stopped waiting still completes there harmlessly.
class KeyringThread {
 public:
  // The thread, started on first use; nullptr when no thread could be
  // started (tried again next time).
  static KeyringThread* get() {
    static std::mutex mutex;
    static KeyringThread* instance = nullptr;  // never destroyed
    std::lock_guard lock(mutex);
    if (instance == nullptr) {
      GMainContext* context = g_main_context_new();
      try {
        std::thread([context] {
          g_main_context_push_thread_default(context);
          GMainLoop* loop = g_main_loop_new(context, FALSE);
          g_main_loop_run(loop);
        }).detach();
        instance = new KeyringThread(context);
      } catch (const std::system_error&) {
        g_main_context_unref(context);
      }
    }
    return instance;
  }

  // Runs `work` on the keyring thread, after what was posted before.
  void post(std::function<void()> work) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

 private:
  explicit KeyringThread(GMainContext* context) : context_(context) {}
  GMainContext* context_;
};

// One asynchronous libsecret call, shared by its caller and its
// completion.
struct Call {
  // Held while the call is being started, so that a caller that stops
  // waiting knows whether the call (which borrows the caller's arguments
  // only while it starts) began.
  std::mutex start_mutex;
  bool started = false;
  bool given_up = false;

  std::mutex mutex;
  std::condition_variable completed;
  GAsyncResult* result = nullptr;

  ~Call() {
    if (result != nullptr) g_object_unref(result);
  }
};

// The result of one libsecret call, owned; empty when there is none.
struct Result {
  GAsyncResult* result = nullptr;
  ~Result() {
    if (result != nullptr) g_object_unref(result);
  }
  explicit operator bool() const { return result != nullptr; }
};

// One root-secret operation: its libsecret calls run one after the other on
// the keyring thread, and the caller waits for each, never past the
// operation's deadline. A call that has not ended by then is cancelled and
// given kWindDown to end; after that the operation has no result, and
// every later call of it fails at once.
class Operation {
 public:
  explicit Operation(std::chrono::milliseconds bound)
      : thread_(KeyringThread::get()), cancellable_(g_cancellable_new()), deadline_(Clock::now() + bound) {}
  ~Operation() { g_object_unref(cancellable_); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Starts a call on the keyring thread with start(cancellable, callback,
  // user_data) and waits for its result, to be handed to the call's _finish
  // function; empty when the bound passed without one.
  template <class Start>
  Result run(Start&& start) {
    Result out;
    if (expired_ || thread_ == nullptr) return out;
    auto call = std::make_shared<Call>();
    GCancellable* cancellable = cancellable_;
    thread_->post([call, cancellable, &start] {
      std::lock_guard lock(call->start_mutex);
      if (call->given_up) return;
      call->started = true;
      start(cancellable, &Operation::completed, new std::shared_ptr<Call>(call));
    });
    if (wait(*call, deadline_, out)) return out;
    expired_ = true;
    {
      std::lock_guard lock(call->start_mutex);
      if (!call->started) {
        call->given_up = true;  // it never starts
        return out;
      }
    }
    GCancellable* cancelled = G_CANCELLABLE(g_object_ref(cancellable_));
    thread_->post([cancelled] {
      g_cancellable_cancel(cancelled);
      g_object_unref(cancelled);
    });
    (void)wait(*call, Clock::now() + kWindDown, out);
    return out;
  }

 private:
  static void completed(GObject*, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<Call>*>(data);
    {
      std::lock_guard lock((*holder)->mutex);
      (*holder)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
    (*holder)->completed.notify_all();
    delete holder;
  }

  // Whether the call completed by `until`; its result then goes to `out`.
  static bool wait(Call& call, Clock::time_point until, Result& out) {
    std::unique_lock lock(call.mutex);
    if (!call.completed.wait_until(lock, until, [&] { return call.result != nullptr; })) return false;
    out.result = G_ASYNC_RESULT(g_object_ref(call.result));
    return true;
  }

  KeyringThread* thread_;
  GCancellable* cancellable_;
  Clock::time_point deadline_;
  bool expired_ = false;
};

// The shared connection to the Secret Service; libsecret caches it for the
// process once a connection succeeded.
bool connect(Operation& operation, Service& out) {
  auto done = operation.run([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, ready, data);
  });
  if (!done) return false;
  Error error;
  out.service = secret_service_get_finish(done.result, error.out());
  return !error && out.service != nullptr;
}

// Every item with the namespace's attributes, in any collection. Locked
// collections are asked to unlock (which may prompt the user); items that
// stay locked are still returned, flagged as locked.
bool search(Operation& operation, Service& service, std::string_view namespace_key, bool load_secrets, ItemList& out) {
  Attributes attributes(namespace_key);
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  auto done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
    secret_service_search(service.service, schema(), attributes.table, static_cast<SecretSearchFlags>(flags),
                          cancellable, ready, data);
  });
  if (!done) return false;
  Error error;
  out.items = secret_service_search_finish(service.service, done.result, error.out());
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
    Operation operation(bound_);
    Service service;
    ItemList found;
    if (!connect(operation, service) || !search(operation, service, namespace_key, true, found) || any_locked(found)) {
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
    return std::optional<base::SecretBytes>(
        base::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length)));
  } catch (...) {
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

base::Expected<void, NativeStateError> PlatformRootSecretStore::save(std::string_view namespace_key,
                                                                     std::span<const std::uint8_t> secret) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  try {
    if (!is_dbus_text(namespace_key)) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    Operation operation(bound_);
    Service service;
    if (!connect(operation, service)) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    Attributes attributes(namespace_key);
    Value value;
    // libsecret copies the bytes into its own wiped memory.
    value.value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                   kContentType);
    const std::string label = "Tamsel Zorva vault key " + attributes.account;
    auto done = operation.run([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
      secret_service_store(service.service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                           value.value, cancellable, ready, data);
    });
    if (!done) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    Error error;
    const gboolean stored = secret_service_store_finish(service.service, done.result, error.out());
    if (error || !stored) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    return {};
  } catch (...) {
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

base::Expected<void, NativeStateError> PlatformRootSecretStore::remove(std::string_view namespace_key) {
  auto guard = lock_.lock();
  if (guard.poisoned()) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  try {
    if (!is_dbus_text(namespace_key)) return {};
    Operation operation(bound_);
    Service service;
    ItemList found;
    if (!connect(operation, service) || !search(operation, service, namespace_key, false, found) || any_locked(found)) {
      return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    for (GList* l = found.items; l != nullptr; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      auto done = operation.run([item](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_item_delete(item, cancellable, ready, data);
      });
      if (!done) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
      Error error;
      const gboolean deleted = secret_item_delete_finish(item, done.result, error.out());
      if (error || !deleted) return base::unexpected(NativeStateError::PlatformSecretUnavailable);
    }
    return {};
  } catch (...) {
    guard.poison();
    return base::unexpected(NativeStateError::PlatformSecretUnavailable);
  }
}

}  // namespace storage::platform_root_secret
