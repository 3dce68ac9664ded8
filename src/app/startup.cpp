#include "app/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "app/command_permissions.hpp"
#include "app/deep_link.hpp"
#include "app/entry_mode.hpp"
#include "auth/runtime/runtime.hpp"
#include "broker/command_table/dispatch.hpp"
#include "broker/commands/phone_pairing/desktop.hpp"
#include "broker/core/lifecycle.hpp"
#include "chores/keep_awake.hpp"
#include "chores/legacy_host_cleanup.hpp"
#include "diagnostics/log.hpp"
#include "kavri_daemon/agent_login.hpp"
#include "kavri_daemon/daemon.hpp"
#include "kavri_daemon/launcher.hpp"
#include "kavri_lanes/lanes.hpp"
#include "notifications/macos.hpp"
#include "notifications/macos/platform.hpp"
#include "phone_pairing/pairing.hpp"
#include "platform/notification_bridge.hpp"
#include "storage/vault_state.hpp"

namespace app::startup {

namespace {

struct ContextJob {
  const std::function<shell_context::ShellContext()>* build = nullptr;
  std::optional<shell_context::ShellContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  (void)::pthread_setname_np(::pthread_self(), "shell-context");
  try {
    job->context.emplace((*job->build)());
  } catch (...) {
    job->context.reset();  // reported by the joining thread
  }
  return nullptr;
}

}  // namespace

std::optional<std::filesystem::path> sidecar_host_beside(const std::filesystem::path& executable) {
  if (executable.empty()) return std::nullopt;
  std::filesystem::path host = executable.parent_path() / "tamsel-zorva-sidecar-host";
  std::error_code ec;
  if (!std::filesystem::exists(host, ec)) return std::nullopt;
  return host;
}

base::Expected<shell_context::ShellContext, std::string_view> build_context() {
  return build_context([] { return shell_context::run_inner(web_assets::embedded()); });
}

base::Expected<shell_context::ShellContext, std::string_view> build_context(
    const std::function<shell_context::ShellContext()>& build) {
  ContextJob job;
  job.build = &build;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return base::unexpected(kContextThreadFailedLine);
  pthread_t thread{};
  const bool started = ::pthread_attr_setstacksize(&attr, kContextThreadStackBytes) == 0 &&
                       ::pthread_create(&thread, &attr, &build_context_thread, &job) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) return base::unexpected(kContextThreadFailedLine);
  ::pthread_join(thread, nullptr);
  if (!job.context) return base::unexpected(kContextPanickedLine);
  return std::move(*job.context);
}

platform::shell::ShellConfig shell_config(shell_context::ShellContext context) {
  platform::shell::ShellConfig config;
  config.product_name = std::move(context.product_name);
  config.product_version = std::move(context.product_version);
  config.version_major = context.package.version.major;
  config.version_minor = context.package.version.minor;
  config.version_patch = context.package.version.patch;
  config.bundle_identifier = std::move(context.bundle_identifier);
  config.serve_page = [assets = context.assets, policy = std::move(context.content_security_policy)](
                          std::string_view path) -> base::Expected<platform::shell::PageResponse, std::string> {
    auto served = web_assets::serve(assets, path, policy);
    if (!served) return base::unexpected(std::move(served).error());
    return platform::shell::PageResponse{std::move(served->content_type), std::move(served->body),
                                         std::move(served->policy)};
  };
  config.window_icon = [artwork = context.default_icon] {
    app_icon::DefaultIcon drawn = artwork.draw();
    return platform::shell::IconPixels{drawn.width, drawn.height, std::move(drawn.rgba)};
  };
  config.permits = [table = std::move(context.permissions)](std::string_view key, std::string_view window_label,
                                                            std::string_view webview_label, bool local_page) {
    return command_permissions::permits(table, key, window_label, webview_label, local_page);
  };
  config.log = &diagnostics::write_stderr;
  return config;
}

base::Expected<void, std::string> setup(platform::shell::Shell& shell,
                                        const std::vector<platform::shell::WindowConfig>& windows, bool callback_only,
                                        const SetupSeams& seams) {
  // The log first, so that everything after it lands there. No log folder:
  // standard error stays as it is.
  if (auto log_dir = shell.app_log_dir()) diagnostics::log_to_file(*log_dir);

  // Launch URLs, parsed once: a sign-in callback among them also makes the
  // launch callback-only, and the same parsed URLs are routed below.
  const std::vector<base::url::Url> launch_urls = deep_link::parse_launch_urls(shell.launch_urls());
  for (const base::url::Url& url : launch_urls) {
    if (entry_mode::native_callback(url)) callback_only = true;
  }

  if (callback_only) {
    shell.use_accessory_activation_policy();
  } else {
    for (const platform::shell::WindowConfig& window : windows) {
      if (!window.create) continue;
      auto created = shell.create_window(window);
      if (!created) return base::unexpected(std::move(created).error());
    }
  }

  // The notification server is asked once the first page has loaded: the
  // bus may have to start one, which that page need not wait for. A call
  // that needs the answer sooner asks at once.
  shell.after_first_page([] { platform::notification_bridge::process_bridge().ask_server(); });

  // Here, for every launch: the removal of the legacy launch agent, then the
  // notification activation sink.
  legacy_host_cleanup::run_at_launch();
  notifications::macos::set_activation_sink(deep_link::activation_sink(shell));

  // Managed state, in this fixed order. Each module adds its object at its
  // place when it is built:
  //   1. the vault manager over the "state" folder;
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return base::unexpected(std::move(data_dir).error());
  const std::filesystem::path state_dir = *data_dir / "state";
  const broker::commands::RootSecretStoreFactory make_store =
      seams.root_secret_store ? seams.root_secret_store : broker::commands::platform_root_secret_stores();
  shell.managed().manage(std::make_shared<storage::vault_state::NativeStateManager>(state_dir, make_store()));
  //   the resource folder goes to the agent runtime's launcher here (none
  //   found: the home manifest serves);
  if (auto resources = shell.resource_dir()) kavri_daemon::launcher::use_shipped_runtime(*resources);
  //   2. kavri_daemon::KavriDaemons,
  shell.managed().manage(std::make_shared<kavri_daemon::KavriDaemons>());
  //   3. kavri_daemon::agent_login::AgentSignIns,
  shell.managed().manage(std::make_shared<kavri_daemon::agent_login::AgentSignIns>(
      seams.agent_sign_in_deadline.value_or(kavri_daemon::agent_login::kSignInDeadline)));
  //   4. kavri_daemon::agent_login::SigningInProvider,
  shell.managed().manage(std::make_shared<kavri_daemon::agent_login::SigningInProvider>());
  //   5. kavri_lanes::KavriLanes,
  shell.managed().manage(std::make_shared<kavri_lanes::KavriLanes>());
  //   6. keep_awake::KeepAwake, all empty;
  shell.managed().manage(std::make_shared<keep_awake::KeepAwake>());
  //   the sidecar host path is found and the broker runtime state is built
  //   from the state folder; the installation identifier is read back from it
  //   under the broker state mutex; the phone pairing custody and the
  //   sign-in runtime are built from it, the latter's set-aside flag raised
  //   when the installation identity started fresh. Keyring round-trips,
  //   vault files and the shipped host's digest take their time: this runs
  //   on a thread of its own while the main thread goes on serving the
  //   window's first page. Nothing is registered meanwhile, and no command
  //   of the application runs before the set-up step has returned.
  struct Built {
    std::shared_ptr<broker::commands::BrokerStateMutex> broker_state;
    std::shared_ptr<phone_pairing::custody::PhonePairingCustody> phone_custody;
    std::shared_ptr<auth::runtime::NativeAuthRuntime> auth_runtime;
    std::string agent_mark;
  };
  base::Expected<Built, std::string> built = base::unexpected(std::string());
  base::Runtime& async_runtime = shell.runtime();
  shell.run_aside([&] {
    std::optional<std::filesystem::path> sidecar_host;
    if (seams.sidecar_host) {
      sidecar_host = *seams.sidecar_host;
    } else {
      std::error_code ec;
      sidecar_host = sidecar_host_beside(std::filesystem::read_symlink("/proc/self/exe", ec));
    }
    auto broker_state = broker::commands::build_shared_runtime_state(state_dir, std::move(sidecar_host), make_store);
    if (!broker_state) {
      built = base::unexpected(std::string(broker_state.error().code()));
      return;
    }
    std::string installation_id;
    std::string agent_mark;
    bool installation_started_fresh = false;
    {
      auto guard = (*broker_state)->lock();
      if (guard.poisoned()) {
        built = base::unexpected(std::string(kBrokerStateUnavailableText));
        return;
      }
      installation_id = guard->custodian->owner_label();
      installation_started_fresh = guard->installation_started_fresh;
      agent_mark = guard->agent_mark;
      if (seams.browser_candidates) guard->browser_sessions.set_candidates(*seams.browser_candidates);
      if (seams.harness_detection) guard->harness_detection_sources = *seams.harness_detection;
    }
    auto phone_custody = phone_pairing::build_shared_custody(state_dir, installation_id, make_store());
    auth::runtime::RuntimeOptions auth_options;
    auth_options.http.ca_file_for_testing = seams.https_ca_file;
    if (seams.browser_opener) auth_options.opener.program = *seams.browser_opener;
    auto auth_runtime = auth::build_shared_native_auth_runtime(state_dir, installation_id, make_store(), async_runtime,
                                                               std::move(auth_options));
    if (!auth_runtime) {
      built = base::unexpected(std::string(auth::core::reason(auth_runtime.error())));
      return;
    }
    if (installation_started_fresh) (*auth_runtime)->raise_custody_set_aside();
    built = Built{std::move(*broker_state), std::move(phone_custody), std::move(*auth_runtime), std::move(agent_mark)};
  });
  if (!built) return base::unexpected(std::move(built).error());
  //   the agent runtime's launcher runs get the installation's agent mark
  //   (the sidecar spawn takes it from the broker state);
  kavri_daemon::launcher::use_agent_mark(std::string(broker::lifecycle::kAgentMarkVariable),
                                         std::move(built->agent_mark));
  //   7. the phone pairing custody,
  shell.managed().manage(std::move(built->phone_custody));
  if (seams.computer_name || seams.phone_clock_nanos) {
    shell.managed().manage(std::make_shared<phone_pairing::desktop::Surroundings>(
        phone_pairing::desktop::Surroundings{seams.computer_name, seams.phone_clock_nanos}));
  }
  //   8. the broker runtime state behind the broker state mutex,
  shell.managed().manage(std::move(built->broker_state));
  //   9. the sign-in runtime.
  shell.managed().manage(std::move(built->auth_runtime));

  // Every managed object exists: route the launch URLs, then every URL
  // opened later.
  deep_link::route_launch_urls(shell, launch_urls, &deep_link::dispatch_to_sign_in);
  shell.listen_for_urls([&shell](std::string payload_json) {
    deep_link::route_opened_urls(shell, payload_json, &deep_link::dispatch_to_sign_in);
  });
  return {};
}

int start(std::span<const std::string> args, const ShellBuilder& build_shell, const SetupSeams& seams) {
  const entry_mode::EntryMode mode = entry_mode::EntryMode::parse(args);
  if (mode.refused()) {
    diagnostics::write_stderr(entry_mode::kRefusalLine);
    return entry_mode::kRefusedExitStatus;
  }

  auto context = build_context();
  if (!context) {
    diagnostics::write_stderr(context.error());
    return kContextFailedStatus;
  }

  // The shell creates no window by itself: the set-up step does, unless the
  // launch only carries a sign-in callback.
  std::vector<platform::shell::WindowConfig> windows = std::move(context->windows);
  const bool callback_only = mode.callback_only();
  if (callback_only) windows.clear();

  // The notification bridge, on the main thread, before the shell exists.
  zorva_notifications_initialize(&notifications::macos::platform::activated);

  platform::shell::ShellParts parts;
  parts.config = shell_config(std::move(*context));
  parts.setup = [windows = std::move(windows), callback_only, seams](platform::shell::Shell& shell) {
    return setup(shell, windows, callback_only, seams);
  };
  parts.commands = &broker::command_table::command_dispatcher;
  parts.callback_only = callback_only;

  auto shell = build_shell(std::move(parts));
  if (!shell || !*shell) {
    diagnostics::write_stderr(kShellBuildFailedLine);
    return kShellBuildFailedStatus;
  }
  const int status = (*shell)->run();
  // The shell goes next; an activation that arrives later on the
  // notification bridge's thread must not reach it.
  notifications::macos::retire_activation_sink();
  return status;
}

}  // namespace app::startup
