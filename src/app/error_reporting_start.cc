/*
 * Chooses where error reports go and starts the telemetry client with the operator's privacy
 * choice, the release name and a device id.
 */
#include "app/error_reporting_start.h"

#include "common/env.h"
#include "common/resources.h"
#include "common/text.h"
#include "common/version.h"
#include "telemetry/error_reporting.h"
#include "telemetry/privacy.h"

#ifndef VELLORAN_BUILTIN_ERROR_DSN
#define VELLORAN_BUILTIN_ERROR_DSN ""
#endif

namespace velloran::app {

std::string error_reporting_endpoint() {
  // A value found here is final: it is trimmed and returned with no fallback to the built-in
  // endpoint.
  if (auto set = env_get("VELLORAN_ERROR_DSN")) return std::string(trim(*set));
  return packaged_resource_dir() ? std::string(VELLORAN_BUILTIN_ERROR_DSN) : std::string();
}

bool start_error_reporting() {
  telemetry::PrivacySettings privacy;
  const bool enabled = privacy.error_reporting_enabled();
  const std::string release = "velloran@" + release_version();
  // Off: no id is fetched or made, so nothing links this installation's reports.
  const std::string device = enabled ? privacy.device_id(release) : std::string();
  // The client is called even when reporting is off; `enabled` carries the choice to it.
  return telemetry::init(error_reporting_endpoint(), enabled, release, device);
}

}  // namespace velloran::app
