#pragma once
// How one command is run once the dispatcher has picked it: its arguments are
// read in declaration order, its body runs, and the call is settled exactly
// once with the reply or the failure.
//
// A command is declared as a CommandEntry (see command_list.hpp for how the
// table uses these makers):
//
//   as_task<&auth::commands::company_select>("zorva_native_company_select",
//       FailureShape::reason, arg::managed<auth::runtime::NativeAuthRuntime>("state"),
//       arg::value<std::string>("companyId"))
//
// Parameter kinds (arg::...):
//   app()                 the shell                              -> platform::shell::Shell&
//   window()              the calling window                     -> platform::shell::CallingWindow
//   managed<T>(key)       the managed object of type T           -> std::shared_ptr<T>
//   channel(key)          the streaming channel named under key  -> platform::shell::Channel
//   value<T>(key)         the JSON value under key, read as T    -> T (std::optional<T>: absent
//                                                                   or null reads as empty)
//   managed_not_built(key) a managed object whose type does not exist yet; reads nothing
//
// Bodies:
//   main-thread and blocking commands: R body(params...)
//   task commands:                     boost::asio::awaitable<R> body(params...)
// where R is void (resolves null), a reply T (written with base::json), or
// base::Expected<T, F> / base::Expected<void, F> whose failure F is written
// with base::json (a BrokerCommandFailure becomes {"reason": ...}) or, when
// F is a text, as a JSON string.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "platform/shell.hpp"

namespace broker::commands {

// How a command's failures reach the page.
enum class FailureShape : std::uint8_t {
  reason,        // {"reason": text}: broker, lane, resolve, sign-in and control-request commands
  code_message,  // {"code": text, "message": text}: agent-runtime, phone and keep-awake commands
  sentence,      // a JSON string holding one English sentence: billing window and GitHub set-up
  bare_reason,   // the reason text alone as a JSON string: resolve-lane commands
};

enum class Runs : std::uint8_t {
  main_thread,  // run to completion inside the dispatcher
  task,         // moved into a new task of the shared asynchronous runtime
  blocking,     // handed by the dispatcher to a thread of the blocking pool, run to completion there
};

// The reason (and code) of a command whose body is not part of this build.
inline constexpr std::string_view kNotBuiltReason = "command_unavailable_in_this_build";
inline constexpr std::string_view kNotBuiltCode = "unavailable";
inline constexpr std::string_view kNotBuiltSentence = "This command isn't available in this build.";
// What a command settles with when its body ends by an exception.
inline constexpr std::string_view kFaultReasonBroker = "broker_command_unavailable";
inline constexpr std::string_view kFaultReason = "command_failed_unexpectedly";
inline constexpr std::string_view kFaultCode = "unavailable";
inline constexpr std::string_view kFaultSentence = "Something went wrong. Try again.";

// JSON texts of those failures in each shape.
std::string not_built_failure(FailureShape shape);
std::string fault_failure(FailureShape shape, bool broker_command);

// The rejection text of a managed object that was never registered.
std::string managed_state_missing_text(std::string_view key, std::string_view command);

struct CommandEntry {
  std::string_view name;
  FailureShape shape = FailureShape::reason;
  Runs runs = Runs::task;
  // Exactly one is set, matching `runs`: run_inline for a command run to
  // completion where it is called (the main thread or a blocking thread),
  // run_task for a task.
  std::function<void(platform::shell::Shell&, platform::shell::Invocation&)> run_inline;
  std::function<boost::asio::awaitable<void>(platform::shell::Shell&, platform::shell::Invocation)> run_task;
};

// ---------------------------------------------------------------------------
// Parameters.

struct CallContext {
  platform::shell::Shell& shell;
  platform::shell::Invocation& invocation;
};

namespace arg {

struct AppParam {
  using Out = std::reference_wrapper<platform::shell::Shell>;
  base::Expected<Out, std::string> read(const CallContext& ctx) const { return std::ref(ctx.shell); }
};

struct WindowParam {
  using Out = platform::shell::CallingWindow;
  base::Expected<Out, std::string> read(const CallContext& ctx) const { return ctx.invocation.window; }
};

template <class T>
struct ManagedParam {
  std::string_view key;
  using Out = std::shared_ptr<T>;
  base::Expected<Out, std::string> read(const CallContext& ctx) const {
    auto object = ctx.shell.managed().template get<T>();
    if (!object) return base::unexpected(managed_state_missing_text(key, ctx.invocation.command));
    return object;
  }
};

struct ManagedNotBuiltParam {
  std::string_view key;
  using Out = std::monostate;
  base::Expected<Out, std::string> read(const CallContext& /*ctx*/) const { return Out{}; }
};

// The JSON value under `key`; failures already carry the argument-error text.
base::Expected<const nlohmann::json*, std::string> payload_member(const CallContext& ctx, std::string_view key);

struct ChannelParam {
  std::string_view key;
  using Out = platform::shell::Channel;
  base::Expected<Out, std::string> read(const CallContext& ctx) const;
};

template <class T>
struct ValueParam {
  std::string_view key;
  using Out = T;
  base::Expected<Out, std::string> read(const CallContext& ctx) const {
    if (std::holds_alternative<std::vector<std::uint8_t>>(ctx.invocation.payload)) {
      const std::string_view command = ctx.invocation.command;
      return base::unexpected(
          base::json::invalid_args_text(key, command, base::json::bytes_payload_text(command, key)));
    }
    return base::json::read_arg<T>(std::get<nlohmann::json>(ctx.invocation.payload), ctx.invocation.command, key);
  }
};

constexpr AppParam app() { return {}; }
constexpr WindowParam window() { return {}; }
template <class T>
constexpr ManagedParam<T> managed(std::string_view key) {
  return {key};
}
constexpr ManagedNotBuiltParam managed_not_built(std::string_view key) { return {key}; }
constexpr ChannelParam channel(std::string_view key = "channel") { return {key}; }
template <class T>
constexpr ValueParam<T> value(std::string_view key) {
  return {key};
}

}  // namespace arg

// ---------------------------------------------------------------------------
// Reading and settling.

namespace detail {

template <class P>
std::optional<typename P::Out> read_one(const CallContext& ctx, const P& param, bool& failed, std::string& error) {
  if (failed) return std::nullopt;
  auto r = param.read(ctx);
  if (!r) {
    failed = true;
    error = std::move(r).error();
    return std::nullopt;
  }
  return std::optional<typename P::Out>(std::move(r).value());
}

// Reads every parameter in order; the first failure stops the reading and
// its text is returned.
template <class... P>
base::Expected<std::tuple<typename P::Out...>, std::string> read_params(const CallContext& ctx, const P&... params) {
  bool failed = false;
  std::string error;
  // Braced initialisation evaluates its elements left to right.
  std::tuple<std::optional<typename P::Out>...> parts{read_one(ctx, params, failed, error)...};
  if (failed) return base::unexpected(std::move(error));
  return std::apply([](auto&... part) { return std::tuple<typename P::Out...>(std::move(*part)...); }, parts);
}

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<base::Expected<T, E>> : std::true_type {};

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<boost::asio::awaitable<T>> : std::true_type {};
template <class T>
struct AwaitResult;
template <class T>
struct AwaitResult<boost::asio::awaitable<T>> {
  using type = T;
};

std::string json_string(std::string_view text);

template <class F>
std::string failure_json(const F& failure) {
  if constexpr (std::is_convertible_v<const F&, std::string_view>) {
    return json_string(failure);
  } else {
    return base::json::to_json(failure);
  }
}

template <class R>
void settle(platform::shell::Resolver& resolver, R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsExpected<T>::value) {
    using V = typename T::value_type;
    if (!result) {
      resolver.reject(failure_json(result.error()));
    } else if constexpr (std::is_void_v<V>) {
      resolver.resolve("null");
    } else if constexpr (std::is_same_v<V, base::json::Written>) {
      resolver.resolve(std::move(result->text));
    } else {
      resolver.resolve(base::json::to_json(*result));
    }
  } else {
    resolver.resolve(base::json::to_json(result));
  }
}

template <auto Body, class... P>
void run_on_main_thread(platform::shell::Shell& shell, platform::shell::Invocation& inv, FailureShape shape,
                        bool broker_command, const std::tuple<P...>& params) {
  try {
    const CallContext ctx{shell, inv};
    auto values = std::apply([&](const P&... p) { return read_params(ctx, p...); }, params);
    if (!values) {
      inv.resolver.reject_text(values.error());
      return;
    }
    using R = decltype(std::apply(Body, std::move(*values)));
    if constexpr (std::is_void_v<R>) {
      std::apply(Body, std::move(*values));
      inv.resolver.resolve("null");
    } else {
      settle(inv.resolver, std::apply(Body, std::move(*values)));
    }
  } catch (...) {
    inv.resolver.reject(fault_failure(shape, broker_command));
  }
}

template <auto Body, class... P>
boost::asio::awaitable<void> run_as_task(platform::shell::Shell& shell, platform::shell::Invocation inv,
                                         FailureShape shape, bool broker_command, std::tuple<P...> params) {
  try {
    const CallContext ctx{shell, inv};
    auto values = std::apply([&](const P&... p) { return read_params(ctx, p...); }, params);
    if (!values) {
      inv.resolver.reject_text(values.error());
      co_return;
    }
    using A = decltype(std::apply(Body, std::move(*values)));
    static_assert(IsAwaitable<A>::value, "a task command's body returns boost::asio::awaitable<R>");
    using R = typename AwaitResult<A>::type;
    if constexpr (std::is_void_v<R>) {
      co_await std::apply(Body, std::move(*values));
      inv.resolver.resolve("null");
    } else {
      R result = co_await std::apply(Body, std::move(*values));
      settle(inv.resolver, std::move(result));
    }
  } catch (...) {
    inv.resolver.reject(fault_failure(shape, broker_command));
  }
}

template <class... P>
void reject_not_built(platform::shell::Shell& shell, platform::shell::Invocation& inv, FailureShape shape,
                      const std::tuple<P...>& params) {
  const CallContext ctx{shell, inv};
  auto values = std::apply([&](const P&... p) { return read_params(ctx, p...); }, params);
  if (!values) {
    inv.resolver.reject_text(values.error());
    return;
  }
  inv.resolver.reject(not_built_failure(shape));
}

template <class... P>
boost::asio::awaitable<void> reject_not_built_task(platform::shell::Shell& shell, platform::shell::Invocation inv,
                                                   FailureShape shape, std::tuple<P...> params) {
  reject_not_built(shell, inv, shape, params);
  co_return;
}

// The failure a thrown body settles with depends on whether the command is a
// broker command (its runner reports "broker_command_unavailable").
constexpr bool is_broker_command(std::string_view name, FailureShape shape) {
  return (shape == FailureShape::reason || shape == FailureShape::bare_reason) && !name.starts_with("zorva_native_") &&
         name != "zorva_control_request" && name != "zorva_render_failure_log";
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Makers of table entries.

// A command run to completion on the main thread inside the dispatcher.
template <auto Body, class... P>
CommandEntry on_main_thread(std::string_view name, FailureShape shape, P... params) {
  CommandEntry entry{name, shape, Runs::main_thread, {}, {}};
  const bool broker = detail::is_broker_command(name, shape);
  entry.run_inline = [shape, broker, params = std::tuple<P...>(params...)](platform::shell::Shell& shell,
                                                                           platform::shell::Invocation& inv) {
    detail::run_on_main_thread<Body>(shell, inv, shape, broker, params);
  };
  return entry;
}

// A command whose whole work is one blocking job: the dispatcher hands the
// call straight to a thread of the blocking pool, where its arguments are
// read, its body runs and the call is settled. A short job so answers after
// one hand-over between threads instead of three (to a runtime worker, to
// the pool, back to a worker), each of which may have to wake a sleeping
// thread that takes longer than the job itself.
template <auto Body, class... P>
CommandEntry on_blocking_pool(std::string_view name, FailureShape shape, P... params) {
  CommandEntry entry = on_main_thread<Body>(name, shape, params...);
  entry.runs = Runs::blocking;
  return entry;
}

// A command run as its own task on the shared asynchronous runtime.
template <auto Body, class... P>
CommandEntry as_task(std::string_view name, FailureShape shape, P... params) {
  CommandEntry entry{name, shape, Runs::task, {}, {}};
  const bool broker = detail::is_broker_command(name, shape);
  entry.run_task = [shape, broker, params = std::tuple<P...>(params...)](platform::shell::Shell& shell,
                                                                         platform::shell::Invocation inv) {
    return detail::run_as_task<Body>(shell, std::move(inv), shape, broker, params);
  };
  return entry;
}

// A command whose body is not part of this build: it is matched and routed
// like any other, reads the arguments declared for it, then settles with the
// not-built failure of its shape.
template <class... P>
CommandEntry not_built(std::string_view name, FailureShape shape, Runs runs, P... params) {
  CommandEntry entry{name, shape, runs, {}, {}};
  if (runs != Runs::task) {
    entry.run_inline = [shape, params = std::tuple<P...>(params...)](platform::shell::Shell& shell,
                                                                     platform::shell::Invocation& inv) {
      detail::reject_not_built(shell, inv, shape, params);
    };
  } else {
    entry.run_task = [shape, params = std::tuple<P...>(params...)](platform::shell::Shell& shell,
                                                                   platform::shell::Invocation inv) {
      return detail::reject_not_built_task(shell, std::move(inv), shape, params);
    };
  }
  return entry;
}

}  // namespace broker::commands
