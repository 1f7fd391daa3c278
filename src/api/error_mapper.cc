#include "api/error_mapper.h"

#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "common/log.h"
#include "telemetry/error_reporting.h"

namespace velloran::api {

namespace {

std::string event(std::string_view context, std::string_view suffix) {
  return std::string(context) + "." + std::string(suffix);
}

}  // namespace

Response handle_service_error(std::exception_ptr error, std::string_view context) {
  try {
    std::rethrow_exception(error);
  } catch (const MatterNotCreatableError& e) {
    log::warning(event(context, "not_creatable"), {{"reason", e.what()}});
    return Response::error(400, e.what());
  } catch (const SourceMissingError& e) {
    log::warning(event(context, "source_missing"), {{"reason", e.reason()}, {"filename", e.filename()}});
    return Response::error(409, e.detail());
  } catch (const Refusal& e) {
    // MatterBusyError answers its message; the others their detail objects.
    return Response::error(409, e.detail());
  } catch (const ValueError& e) {
    log::warning(event(context, "value_error"), {{"error", e.what()}});
    return Response::error(404, e.what());
  } catch (const std::exception& e) {
    // Everything else is unexpected, our own decoding included: a request
    // body or parameter that does not fit its route was answered 422 before
    // the handler ran, so a JSON parse error or a bad number here is a fault
    // in stored data or in our code, never a missing record.
    log::error(event(context, "error"), {{"error_type", exception_type_name(e)}, {"error", e.what()}});
    telemetry::report_handled(error);  // scrubbed: its type and nothing it says
    return Response::error(500, std::string(context) + ": " + e.what());
  } catch (...) {
    log::error(event(context, "error"), {{"error", "unknown exception"}});
    telemetry::report_handled(error);
    return Response::error(500, std::string(context) + ": unknown error");
  }
}

}  // namespace velloran::api
