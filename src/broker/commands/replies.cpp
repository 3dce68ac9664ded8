/*
 * Writes by hand the replies whose JSON is not a plain list of their fields: one leaves a member
 * out, and two are empty structs that still carry a fixed status. Each writer opens and closes its
 * own object, so one can be nested in another.
 */
#include "broker/commands/replies.hpp"

namespace broker::commands {

void json_write(base::json::Writer& w, const LocalReadinessComponent& component) {
  w.begin_object();
  w.member("status", component.status);
  if (component.reasonCode) w.member("reasonCode", *component.reasonCode);
  w.end_object();
}

void json_write(base::json::Writer& w, const LocalReadinessReport& report) {
  w.begin_object();
  w.member("contractVersion", report.contractVersion);
  w.member("overall", report.overall);
  // Each component nests as its own object, so one without a reason gives
  // "broker":{"status":"ready"}.
  w.member("broker", report.broker);
  w.member("custody", report.custody);
  w.member("browser", report.browser);
  w.member("agentHost", report.agentHost);
  w.end_object();
}

void json_write(base::json::Writer& w, const RepositorySetupBindReport& /*report*/) {
  w.begin_object();
  w.member("status", "bound");
  w.end_object();
}

void json_write(base::json::Writer& w, const LocalExecutionRotateDeviceResult& /*result*/) {
  w.begin_object();
  w.member("status", "rotated");
  w.end_object();
}

}  // namespace broker::commands
