/*
 * Runs a page's requests against per-project agent daemons: a launcher program starts, queries,
 * stops and configures them, and proxy tasks carry frames between page and daemon. A request
 * enters through a zorva_ function, which builds a Context from the shell and hands over to the
 * body of the matching command; that body checks the window before anything else. The bodies share
 * the daemon and connection tables in KavriDaemons. ensure has to register a project before
 * connect can find its endpoint, and send and disconnect then work by the connection id that
 * connect returned.
 */
#include "broker/commands/kavri_daemon/kavri_daemon_commands.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/encoding.hpp"

namespace kavri_daemon::commands {

namespace fs = std::filesystem;

namespace {

// The single error json_read gives for every shape it rejects, so a caller learns that neither
// form fitted but not which member was at fault.
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum StatusRequest";

KavriFailure not_allowed() { return KavriFailure::make("not_allowed", kNotAllowedMessage); }
// Given whenever the lookup of a repository handle yields nothing; the lookup gives no reason, so
// none can be passed on.
KavriFailure not_open() { return KavriFailure::make("not_found", kNotOpenMessage); }

// Exactly "main", byte for byte.
bool main_window(const platform::shell::CallingWindow& window) { return window.label == "main"; }

// The one string member `key` of an object that has no other member.
std::optional<std::string> only_member(const nlohmann::json& j, std::string_view key) {
  // The size test is what makes the two forms of StatusRequest exclusive: an object with both
  // projectKey and repositoryHandleId has size 2 and fails for either key.
  if (!j.is_object() || j.size() != 1) return std::nullopt;
  const auto it = j.find(key);
  // A member that is null or a number counts the same as a missing one.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Runs a built launcher command on the blocking pool.
boost::asio::awaitable<Result<std::string>> run_built(Context ctx, Result<launcher::LauncherCommand> command) {
  // The command arrives as a Result so that callers can pass on what the builder gave them
  // unchecked; a failed build ends here and never reaches the blocking pool.
  if (!command) co_return base::unexpected(std::move(command).error());
  // The job owns its command and time bound, so nothing in it refers back to this coroutine's
  // frame while it runs on another thread.
  auto job = [command = std::move(*command), bound = ctx.launcher_bound] {
    return launcher::run_launcher(command, bound);
  };
  // Two layers of failure: an empty optional means the pool delivered no result and becomes
  // start_failed, while the Result inside is the launcher's own outcome and is returned unchanged.
  std::optional<Result<std::string>> output = co_await ctx.runtime.try_spawn_blocking(std::move(job));
  if (!output) co_return base::unexpected(KavriFailure::make("start_failed", launcher::kRunFailedMessage));
  co_return std::move(*output);
}

}  // namespace

base::Expected<StatusRequest, std::string> json_read(base::json::Tag<StatusRequest>, const nlohmann::json& j) {
  // ["abc"] is read as project key "abc" and is not tried as a handle. An array of another length,
  // or with a non-string element, falls through to only_member, which refuses anything but an
  // object.
  if (j.is_array() && j.size() == 1 && j[0].is_string()) {
    return StatusRequest{StatusRequest::Form::project_key, j[0].get<std::string>()};
  }
  if (auto key = only_member(j, "projectKey")) return StatusRequest{StatusRequest::Form::project_key, std::move(*key)};
  if (auto handle = only_member(j, "repositoryHandleId")) {
    return StatusRequest{StatusRequest::Form::repository_handle, std::move(*handle)};
  }
  return base::unexpected(std::string(kNoVariant));
}

// The reply carries neither the daemon's address nor its password; the page reaches the daemon by
// project key through connect.
void json_write(base::json::Writer& w, const EnsureReply& reply) {
  w.begin_object();
  w.member("projectKey", reply.project_key);
  w.member("started", reply.started);
  w.member("executionMode", reply.execution_mode);
  if (reply.notice) w.member("notice", *reply.notice);
  if (reply.warning) w.member("warning", *reply.warning);
  w.end_object();
}

// Does not look at the calling window: ensure, status and stop have checked it before they get
// here. A failure to build the command is returned by run_built.
boost::asio::awaitable<Result<std::string>> launch(Context ctx, fs::path root, launcher::DaemonOp op) {
  auto home = user_home();
  if (!home) co_return base::unexpected(std::move(home).error());
  auto command = launcher::launcher_command(*home, op, root);
  co_return co_await run_built(ctx, std::move(command));
}

boost::asio::awaitable<Result<EnsureReply>> ensure(Context ctx, platform::shell::CallingWindow window,
                                                   EnsureRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto root = co_await ctx.repository_root(std::move(request.repository_handle_id));
  if (!root) co_return base::unexpected(not_open());
  // The key is computed from the root and not from the handle, so two handles that resolve to the
  // same root share one entry in the table.
  std::string key = project_key(*root);

  auto output = co_await launch(ctx, *root, launcher::DaemonOp::ensure);
  if (!output) co_return base::unexpected(std::move(output).error());
  auto ensured = launcher::parse_ensured(*output);
  // The launcher's output contains the daemon password. It is wiped before the parse result is
  // checked, so that a failed parse leaves no copy in this string either.
  base::wipe(*output);
  if (!ensured) co_return base::unexpected(std::move(ensured).error());

  // Under the daemon lock: keep the registered daemon when the launcher
  // reported the same one; otherwise hold a new lease first, then put the
  // new entry in place of the old (whose lease and password go at once).
  std::optional<KavriFailure> lease_failure;
  // The result is true only when an existing entry was replaced. False covers three cases (same
  // daemon kept, first registration, no lease), which is why a lease failure travels separately in
  // lease_failure.
  const bool replaced = ctx.daemons->with_daemons([&](KavriDaemons::DaemonMap& daemons) {
    // All three values must match for the entry to be kept: the same address with a new password
    // counts as another daemon, and its old connections are closed below.
    const auto it = daemons.find(key);
    if (it != daemons.end() && it->second.listen == ensured->listen &&
        it->second.password.view() == ensured->password.view() && it->second.clients == ensured->clients) {
      return false;
    }
    // Taken before the map is touched, so on failure an existing entry stays as it was, with its
    // own lease still held.
    auto lease = Lease::hold(ensured->clients, ctx.runtime.executor(), ctx.heartbeat_period);
    if (!lease) {
      lease_failure = std::move(lease).error();
      return false;
    }
    Daemon daemon{*root, ensured->listen, ensured->password.clone(), ensured->clients, std::move(*lease)};
    if (it != daemons.end()) {
      it->second = std::move(daemon);
      return true;
    }
    daemons.emplace(key, std::move(daemon));
    return false;
  });
  if (lease_failure) co_return base::unexpected(std::move(*lease_failure));
  // Called after with_daemons has returned, so the connection lock is not taken inside the daemon
  // lock. The connections ended here were opened with the old daemon's address or password.
  if (replaced) ctx.daemons->close_connections(key, kRestartedReason);

  // The key is moved out only here, after its last use as the name of the connections to close.
  co_return EnsureReply{std::move(key), ensured->started, ensured->execution_mode, std::move(ensured->notice),
                        std::move(ensured->warning)};
}

// The two forms differ in what they need: a project key must already be registered in the daemon
// table, whereas a handle is resolved directly and so also works for a project with no entry. The
// table is not changed either way.
boost::asio::awaitable<Result<launcher::Status>> status(Context ctx, platform::shell::CallingWindow window,
                                                        StatusRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  fs::path root;
  if (request.form == StatusRequest::Form::project_key) {
    auto registered = ctx.daemons->project_root(request.value);
    if (!registered) co_return base::unexpected(std::move(registered).error());
    root = std::move(*registered);
  } else {
    auto found = co_await ctx.repository_root(std::move(request.value));
    if (!found) co_return base::unexpected(not_open());
    root = std::move(*found);
  }
  auto output = co_await launch(ctx, root, launcher::DaemonOp::status);
  if (!output) co_return base::unexpected(std::move(output).error());
  co_return launcher::parse_status(*output);
}

boost::asio::awaitable<Result<launcher::Stopped>> stop(Context ctx, platform::shell::CallingWindow window,
                                                       ProjectRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  // Fetched before the entry is erased, because the launcher still needs the root afterwards. When
  // this lookup fails, no connection is closed and the launcher does not run.
  auto root = ctx.daemons->project_root(request.project_key);
  if (!root) co_return base::unexpected(std::move(root).error());
  // Connections first, then the entry: the two locks are never held
  // together. Both stay done whatever the launcher answers.
  ctx.daemons->close_connections(request.project_key, kStoppedReason);
  ctx.daemons->with_daemons([&](KavriDaemons::DaemonMap& daemons) {
    // Erasing the entry also destroys the lease and password it holds. The entry is looked up
    // again because another stop may have removed it since the root was read.
    if (const auto it = daemons.find(request.project_key); it != daemons.end()) daemons.erase(it);
  });
  auto output = co_await launch(ctx, *root, launcher::DaemonOp::stop);
  if (!output) co_return base::unexpected(std::move(output).error());
  co_return launcher::parse_stopped(*output);
}

// Changes neither the daemon table nor open connections; it only passes the setting to the
// launcher.
boost::asio::awaitable<Result<launcher::ModeReply>> mode_set(Context ctx, platform::shell::CallingWindow window,
                                                             ModeRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto root = co_await ctx.repository_root(std::move(request.repository_handle_id));
  if (!root) co_return base::unexpected(not_open());
  auto home = user_home();
  if (!home) co_return base::unexpected(std::move(home).error());
  // The mode is handed on as the page sent it; if set_mode_command refuses it, the failure comes
  // back through run_built.
  auto command = launcher::set_mode_command(*home, *root, request.mode);
  auto output = co_await run_built(ctx, std::move(command));
  if (!output) co_return base::unexpected(std::move(output).error());
  co_return launcher::parse_answer<launcher::ModeReply>(*output, launcher::kSetModeCodes);
}

// Takes no project, since the command is built from the home directory alone. Entries in the
// daemon table keep their passwords; when a later ensure reports a different one, it replaces the
// entry and closes that project's connections.
boost::asio::awaitable<Result<launcher::ForgottenReply>> rotate_passwords(Context ctx,
                                                                          platform::shell::CallingWindow window) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  auto home = user_home();
  if (!home) co_return base::unexpected(std::move(home).error());
  auto command = launcher::forget_passwords_command(*home);
  auto output = co_await run_built(ctx, std::move(command));
  if (!output) co_return base::unexpected(std::move(output).error());
  co_return launcher::parse_answer<launcher::ForgottenReply>(*output, launcher::kForgetCodes);
}

// ---------------------------------------------------------------------------
// The proxy commands.

namespace {

// Used both when connect finds no endpoint for the project and when send cannot queue its frame.
KavriFailure not_running() { return KavriFailure::make("not_running", kNotRunningMessage); }

// One connection's task: the proxy runs to its end, then the connection's
// entry goes (unless disconnect or a closing daemon took it first).
boost::asio::awaitable<void> proxy_task(std::shared_ptr<KavriDaemons> daemons, std::string id,
                                        const proxy::OutboundQueue* queue, std::string url, base::SecretBytes password,
                                        proxy::OutboundReceiver receiver, platform::shell::Channel channel) {
  co_await proxy::run_connection(std::move(url), std::move(password), std::move(receiver), std::move(channel));
  daemons->with_connections([&](KavriDaemons::ConnectionMap& connections) {
    const auto it = connections.find(id);
    // The id alone is not enough, because connect uses insert_or_assign and the entry may belong
    // to another connection by now. The queue pointer is only compared, not dereferenced, as its
    // queue may already be gone.
    if (it != connections.end() && it->second.outbound.get() == queue) connections.erase(it);
  });
}

}  // namespace

boost::asio::awaitable<Result<ConnectReply>> connect(Context ctx, platform::shell::CallingWindow window,
                                                     ProjectRequest request, platform::shell::Channel channel) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  // The address passed the loopback test; the password copy is the task's
  // and is wiped on every path.
  auto endpoint = ctx.daemons->endpoint(request.project_key);
  if (!endpoint) co_return base::unexpected(not_running());
  // Drawn before anything is registered, so a failure here leaves nothing to undo.
  auto id = random_id("pc_");
  if (!id) co_return base::unexpected(std::move(id).error());

  auto queue = std::make_shared<proxy::OutboundQueue>();
  // The receiver and the raw pointer must both be taken before the queue is moved into the table
  // below, which leaves this variable null.
  proxy::OutboundReceiver receiver = queue->receiver();
  const proxy::OutboundQueue* mine = queue.get();
  // The entry goes in before the task is spawned. In the other order a proxy that ended at once
  // could look for its entry too early, and the entry would then stay behind with no task to
  // remove it.
  ctx.daemons->with_connections([&](KavriDaemons::ConnectionMap& connections) {
    connections.insert_or_assign(*id, Connection{request.project_key, std::move(queue)});
  });
  // The task gets its own copy of the id, so the original can still be moved into the reply.
  auto task = proxy_task(ctx.daemons, *id, mine, std::move(endpoint->url), std::move(endpoint->password),
                         std::move(receiver), std::move(channel));
  ctx.runtime.spawn(std::move(task));
  co_return ConnectReply{std::move(*id)};
}

boost::asio::awaitable<Result<void>> send(Context ctx, platform::shell::CallingWindow window, SendRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  // Equal flags mean both members or neither were given: true == true and false == false are
  // refused, and only a mixed pair passes.
  if (request.text.has_value() == request.base64.has_value()) {
    co_return base::unexpected(KavriFailure::make("invalid", kEitherFrameMessage));
  }
  proxy::Outbound item;
  if (request.text) {
    item = proxy::Text{std::move(*request.text)};
  } else {
    // Decoded before the table is consulted, so an unreadable frame is reported as invalid even
    // when the connection id is unknown.
    auto bytes = base::base64_decode(*request.base64);
    if (!bytes) co_return base::unexpected(KavriFailure::make("invalid", kUnreadableFrameMessage));
    item = proxy::Binary{std::move(*bytes)};
  }
  // Lookup and queuing happen in one step under the connection lock. disconnect removes the entry
  // under the same lock before it queues its close, so a frame accepted here is ahead of that
  // close in the queue.
  const bool queued = ctx.daemons->with_connections([&](KavriDaemons::ConnectionMap& connections) {
    const auto it = connections.find(request.connection_id);
    // An unknown id, an entry without a queue and a queue that refuses the frame all give the same
    // not_running answer.
    return it != connections.end() && it->second.outbound && it->second.outbound->send(std::move(item));
  });
  if (!queued) co_return base::unexpected(not_running());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> disconnect(Context ctx, platform::shell::CallingWindow window,
                                                DisconnectRequest request) {
  if (!main_window(window)) co_return base::unexpected(not_allowed());
  // Out of the table first, so that a later send fails while the proxy is
  // still closing.
  std::optional<Connection> removed = ctx.daemons->with_connections([&](KavriDaemons::ConnectionMap& connections) {
    std::optional<Connection> out;
    // extract moves the connection out instead of destroying it, which keeps its queue alive so
    // that the close can be sent after the lock is released.
    if (auto node = connections.extract(request.connection_id)) out.emplace(std::move(node.mapped()));
    return out;
  });
  // Nothing was removed for an unknown id or a repeated disconnect, and the command still
  // succeeds.
  if (removed && removed->outbound) {
    // Worked through: 4000 is kept, while 1001, 2999 and 5000 each become 1000, the WebSocket code
    // for a normal closure.
    const bool application_code = request.code && *request.code >= 3000 && *request.code <= 4999;
    const std::uint16_t code = application_code ? *request.code : std::uint16_t{1000};
    (void)removed->outbound->send(proxy::Close{code, request.reason.value_or(std::string())});
  }
  // Success means that the close was handed to the queue at most, not that the proxy has finished.
  // When the proxy task ends later, it finds its entry already gone and erases nothing.
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// As registered.

namespace {

// Builds a new Context for each call, but the table in it is shared. The heartbeat period and
// launcher bound keep their defaults from Context. The runtime is held by reference, so the shell
// must outlive the command.
Context app_context(platform::shell::Shell& app) {
  auto daemons = app.managed().get<KavriDaemons>();
  // Registered by the set-up step before any call; its absence is a defect
  // of the build, which the runner reports as the command's fault.
  if (!daemons) throw std::logic_error("the daemon table was never registered");
  return Context{app.runtime(), std::move(daemons), broker::commands::repository_root_lookup(app)};
}

}  // namespace

boost::asio::awaitable<Result<EnsureReply>> zorva_kavri_daemon_ensure(App app, platform::shell::CallingWindow window,
                                                                      EnsureRequest request) {
  // Built inside the coroutine, so the logic_error of app_context reaches whoever awaits the
  // command.
  Context ctx = app_context(app.get());
  co_return co_await ensure(std::move(ctx), std::move(window), std::move(request));
}

boost::asio::awaitable<Result<launcher::Status>> zorva_kavri_daemon_status(App app,
                                                                           platform::shell::CallingWindow window,
                                                                           StatusRequest request) {
  Context ctx = app_context(app.get());
  co_return co_await status(std::move(ctx), std::move(window), std::move(request));
}

boost::asio::awaitable<Result<launcher::Stopped>> zorva_kavri_daemon_stop(App app,
                                                                          platform::shell::CallingWindow window,
                                                                          ProjectRequest request) {
  Context ctx = app_context(app.get());
  co_return co_await stop(std::move(ctx), std::move(window), std::move(request));
}

// Takes the window before the app, unlike the other registered commands here.
boost::asio::awaitable<Result<launcher::ModeReply>> zorva_kavri_project_mode_set(platform::shell::CallingWindow window,
                                                                                 App app, ModeRequest request) {
  Context ctx = app_context(app.get());
  co_return co_await mode_set(std::move(ctx), std::move(window), std::move(request));
}

boost::asio::awaitable<Result<launcher::ForgottenReply>> zorva_phone_rotate_daemon_passwords(
    App app, platform::shell::CallingWindow window) {
  Context ctx = app_context(app.get());
  co_return co_await rotate_passwords(std::move(ctx), std::move(window));
}

// The channel is passed by move through connect into the proxy task, which hands it to the running
// proxy.
boost::asio::awaitable<Result<ConnectReply>> zorva_kavri_connect(App app, platform::shell::CallingWindow window,
                                                                 ProjectRequest request,
                                                                 platform::shell::Channel channel) {
  Context ctx = app_context(app.get());
  co_return co_await connect(std::move(ctx), std::move(window), std::move(request), std::move(channel));
}

boost::asio::awaitable<Result<void>> zorva_kavri_send(App app, platform::shell::CallingWindow window,
                                                      SendRequest request) {
  Context ctx = app_context(app.get());
  co_return co_await send(std::move(ctx), std::move(window), std::move(request));
}

boost::asio::awaitable<Result<void>> zorva_kavri_disconnect(App app, platform::shell::CallingWindow window,
                                                            DisconnectRequest request) {
  Context ctx = app_context(app.get());
  co_return co_await disconnect(std::move(ctx), std::move(window), std::move(request));
}

}  // namespace kavri_daemon::commands
