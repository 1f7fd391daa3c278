// The settings the interface's first-run and settings screens read and
// change: the privacy choice, the terms of use and their acceptance, the
// operator's display name, and the update check (there is no updater).
#include "api/api_app.h"
#include "api/route_groups.h"
#include "common/version.h"
#include "services/settings.h"
#include "telemetry/privacy.h"

namespace velloran::api {

namespace {

// The truth of a value as the privacy switch reads it: false, null, 0, "",
// [] and {} are off; everything else is on.
bool truthy(const Json& v) {
  // The kinds are tested one by one because `get<bool>()` throws on a value that is not a boolean,
  // and the route's schema leaves the type of `error_reporting` open.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Read as a double so that whole and fractional numbers share one test: 0 and 0.0 are off, 0.5
  // and -1 are on.
  if (v.is_number()) return v.get<double>() != 0;
  // Only the length counts, not the wording: the strings "false" and "0" are both on.
  if (v.is_string()) return !v.get<std::string>().empty();  // a string is never "empty()" to the JSON library
  // The contents are not looked at, so [0] and [false] are on.
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Only `status` varies; the other entries are fixed and reflect no stored choice. The GET route
// nests the status under `error_reporting`, while the POST route answers with the bare status
// object, so a client finds the same fields one level higher there.
Json privacy_answer(const Json& status) {
  return Json{{"class_a_telemetry", {{"enabled", true}, {"scope", "local_only"}}},
              {"class_bcd_telemetry", {{"enabled", false}, {"scope", "deferred_to_m2"}}},
              {"error_reporting", status},
              {"analytics", false}};
}

// Reading and accepting the terms both answer through here, so the two shapes cannot drift apart.
// `current_version` is the constant built into the program, while `accepted` is taken from the
// status as given, not worked out here by comparing versions.
Json terms_json(const services::TermsStatus& t) {
  return Json{{"accepted", t.accepted},
              {"current_version", services::EULA_VERSION},
              {"accepted_version", json_or_null(t.accepted_version)},
              {"accepted_at", json_or_null(t.accepted_at)},
              {"terms_url", t.terms_url},
              {"text", t.text}};
}

}  // namespace

// No handler here captures `app`: each answers from constants or from a direct call to the
// settings or privacy code, without going through the service container.
void add_settings_routes(ApiApp& app) {
  const std::string prefix(kRoutePrefix);
  app.add_route({"GET",
                 prefix + "/settings/privacy",
                 "get_privacy_settings",
                 "The privacy settings: local telemetry, and whether error reports may be sent",
                 std::nullopt,
                 {},
                 [](RouteContext&) { return Response::json(privacy_answer(telemetry::PrivacySettings().status())); }});
  app.add_route({"POST",
                 prefix + "/settings/privacy",
                 "set_privacy_settings",
                 "Record the operator's error-reporting choice (it governs from the next start)",
                 Json::parse(R"({"type": "object"})"),
                 {},
                 [](RouteContext& ctx) {
                   const Json& body = ctx.request().json;
                   telemetry::PrivacySettings privacy;
                   // A missing key and a null differ: {} records nothing and returns the present
                   // status, while {"error_reporting": null} is read as off and recorded. The test
                   // also guards the lookup, since `[]` on a const JSON object must not be given
                   // an absent key.
                   if (body.contains("error_reporting")) {
                     return Response::json(privacy.set_error_reporting(truthy(body["error_reporting"])));
                   }
                   return Response::json(privacy.status());
                 }});
  app.add_route({"GET",
                 prefix + "/eula",
                 "get_eula",
                 "The terms of use, their text and whether they are accepted",
                 std::nullopt,
                 {},
                 [](RouteContext&) { return Response::json(terms_json(services::terms_status())); }});
  // The route takes no body, so a client cannot name the version it accepts.
  app.add_route({"POST",
                 prefix + "/eula/accept",
                 "accept_eula",
                 "Accept the current terms of use",
                 std::nullopt,
                 {},
                 [](RouteContext&) { return Response::json(terms_json(services::accept_terms())); }});
  app.add_route({"GET",
                 prefix + "/system/operator-name",
                 "get_operator_name",
                 "The operator's name from the user account, to pre-fill forms",
                 std::nullopt,
                 {},
                 [](RouteContext&) {
                   return Response::json(Json{{"name", services::operator_name()}});
                 }});
  app.add_route({"GET",
                 prefix + "/updates/check",
                 "check_updates",
                 "The running version; there is no updater",
                 std::nullopt,
                 {},
                 [](RouteContext&) {
                   // Both flags are constants and nothing is looked up; only the version comes
                   // from the build.
                   return Response::json(Json{{"update_available", false},
                                              {"current_version", std::string(kPackageVersion)},
                                              {"auto_update_available", false}});
                 }});
  // Answers with an ordinary JSON body rather than an error, so a caller must read `status` to
  // learn that nothing was applied.
  app.add_route({"POST",
                 prefix + "/updates/apply",
                 "apply_update",
                 "Does nothing: there is no updater",
                 std::nullopt,
                 {},
                 [](RouteContext&) {
                   return Response::json(Json{{"status", "noop"}, {"reason", "no_auto_update_in_m1"}});
                 }});
}

}  // namespace velloran::api
