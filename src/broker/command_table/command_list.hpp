#pragma once
// The list of every command the page can call: 116 names, each with the shape
// of its failures, where it runs (main thread, task or blocking pool) and its
// responder.
//
// Developer note: adding a command body
// -------------------------------------
// Every name is already in the table (command_list.cpp); names whose body is
// not built yet are `not_built(...)` entries, which read the arguments
// declared for them and then settle with the not-built failure of their shape
// ({"reason":"command_unavailable_in_this_build"}, {"code":"unavailable",
// "message":"This command isn't available in this build."} or that sentence as
// a JSON string). To build a command, replace its entry, keeping its name,
// shape and where it runs:
//
//   not_built("zorva_native_company_select", FailureShape::reason, Runs::task,
//             arg::managed_not_built("state"), arg::value<std::string>("companyId")),
// becomes
//   as_task<&auth::company_select_command>("zorva_native_company_select",
//             FailureShape::reason,
//             arg::managed<auth::runtime::NativeAuthRuntime>("state"),
//             arg::value<std::string>("companyId")),
//
// with, in the owning module,
//   boost::asio::awaitable<base::Expected<void, auth::NativeAuthCommandFailure>>
//   company_select_command(std::shared_ptr<auth::runtime::NativeAuthRuntime> state,
//                          std::string company_id);
//
// Parameters are listed in declaration order with the makers of
// responder.hpp (arg::app, arg::window, arg::managed<T>, arg::channel,
// arg::value<T>); the first one that cannot be read rejects the call with the
// argument-error text and the body never runs. Main-window checks belong to
// the body (read arg::window() and compare its label with "main" first).
// Main-thread commands use on_main_thread<&body>(...) and must stay short.
// A command whose whole work is one call of a broker service function uses
// on_blocking_pool<&body>(...): the body is synchronous and runs on a thread
// of the blocking pool (run_broker_job_here gives it the broker state mutex).
//
// Registering a managed object: the set-up step (startup.cpp) registers each
// shared object with `shell.managed().manage(std::make_shared<T>(...))` at its
// place in the fixed order (the places of objects not built yet are marked
// there). A command then reads it with arg::managed<T>("key"); an object never
// registered rejects the call with managed_state_missing_text(key, command).

#include <span>

#include "broker/commands/responder.hpp"

namespace broker::command_table {

// The table, built on first use; it lives for the process.
std::span<const commands::CommandEntry> command_list();

inline constexpr std::size_t kCommandCount = 116;

}  // namespace broker::command_table
