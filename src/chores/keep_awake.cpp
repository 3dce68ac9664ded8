#include "chores/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace keep_awake {

namespace {

// Owns one GLib object reference.
template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  ~GObjectRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
};

struct GErrorRef {
  GError* ptr = nullptr;
  ~GErrorRef() {
    if (ptr != nullptr) g_error_free(ptr);
  }
};

// Cancels its cancellable once `timeout` has passed, unless destroyed
// before: one bound for connecting, authenticating and the call together, so
// that a bus that accepts and then says nothing cannot hold the main thread.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), timer_([this, timeout] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const noexcept { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread timer_;  // last: started once everything it uses exists
};

std::optional<platform::Fd> inhibit(std::chrono::milliseconds timeout);

// What the caller and the thread that asks logind share.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::optional<platform::Fd> lock;
};

}  // namespace

std::optional<platform::Fd> take_idle_inhibitor(std::chrono::milliseconds timeout) {
  // Asked on a thread of its own, so that the main thread waits at most
  // `timeout` whatever the bus does (GLib does not cancel every step of
  // connecting). A lock that arrives after the caller gave up is released
  // by that thread at once.
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, timeout] {
      auto lock = inhibit(timeout);
      std::lock_guard guard(pending->mutex);
      if (!pending->abandoned) pending->lock = std::move(lock);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (...) {
    return std::nullopt;
  }
  std::unique_lock guard(pending->mutex);
  if (!pending->cv.wait_for(guard, timeout + std::chrono::milliseconds(100), [&] { return pending->done; })) {
    pending->abandoned = true;
    return std::nullopt;
  }
  return std::move(pending->lock);
}

namespace {

std::optional<platform::Fd> inhibit(std::chrono::milliseconds timeout) {
  GErrorRef error;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.ptr);
  if (address == nullptr) return std::nullopt;
  const Deadline deadline(timeout);
  // A connection of our own for this one call: the lock lives in the
  // descriptor, not in the connection, and no shared connection of the
  // process is left pointing at a bus that went away.
  GObjectRef<GDBusConnection> connection;
  connection.ptr = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.cancellable(), &error.ptr);
  g_free(address);
  if (connection.ptr == nullptr) return std::nullopt;

  const std::string who(kAssertionWho);
  const std::string why(kAssertionName);
  GObjectRef<GUnixFDList> fds;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection.ptr, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()), nullptr, &fds.ptr, deadline.cancellable(),
      &error.ptr);
  (void)g_dbus_connection_close_sync(connection.ptr, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (fds.ptr == nullptr || index < 0 || index >= g_unix_fd_list_get_length(fds.ptr)) return std::nullopt;
  const int fd = g_unix_fd_list_get(fds.ptr, index, &error.ptr);  // a duplicate, close-on-exec
  if (fd < 0) return std::nullopt;
  return platform::Fd(fd);
}

}  // namespace

bool KeepAwake::hold() {
  std::lock_guard lock(mutex_);
  if (assertion_) return true;
  assertion_ = take_idle_inhibitor();
  return assertion_.has_value();
}

bool KeepAwake::release() {
  std::lock_guard lock(mutex_);
  assertion_.reset();  // closing the descriptor is the release
  return false;
}

}  // namespace keep_awake
