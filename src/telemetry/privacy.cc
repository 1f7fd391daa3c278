/*
 * Answers privacy questions from one small JSON object on disk, holding no copy of it between
 * calls. Reads go through a loader that turns trouble into an empty object, so the callers test
 * each key's presence and type before using it. The two changing calls load the object, edit a few
 * keys and write it back whole, which keeps keys they do not know. Two overlapping changes are not
 * merged: the later write wins.
 */
#include "telemetry/privacy.h"

#include "common/clock.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/random.h"

namespace velloran::telemetry {

namespace fs = std::filesystem;

PrivacySettings::PrivacySettings() : file_(velloran_home() / "privacy.json") {}

Json PrivacySettings::read() const {
  std::string text;
  try {
    text = read_file_bytes(file_);
  } catch (const ValueError&) {
    return Json::object();  // no file, or one that cannot be read: no choice made
  }
  // The `false` makes malformed text come back as a discarded value instead of an exception; that
  // value is not an object, so it ends as `{}` below.
  Json data = Json::parse(text, nullptr, false);
  return data.is_object() ? data : Json::object();
}

void PrivacySettings::write(const Json& data) const {
  fs::create_directories(file_.parent_path());
  write_file_atomically(file_, data.dump(2));
}

bool PrivacySettings::error_reporting_enabled() const {
  const Json data = read();
  // A value of the wrong type, such as the text "false", counts as no choice and gives the
  // default.
  return data.contains("error_reporting") && data["error_reporting"].is_boolean() ? data["error_reporting"].get<bool>()
                                                                                  : DEFAULT_ERROR_REPORTING;
}

Json PrivacySettings::set_error_reporting(bool enabled) {
  Json data = read();
  data["error_reporting"] = enabled;
  data["decided"] = true;
  data["decided_at"] = format_iso_micros(now_epoch_micros());
  if (!enabled) {
    data.erase("device_id");
    data.erase("device_id_release");
  }
  write(data);
  return status();
}

std::string PrivacySettings::device_id(const std::string& release) {
  Json data = read();
  // Both keys must fit: an id stored for "1.4" is replaced when "1.5" asks, and asking for "1.4"
  // again then makes a third id.
  if (data.contains("device_id") && data["device_id"].is_string() && data.contains("device_id_release") &&
      data["device_id_release"] == release) {
    return data["device_id"].get<std::string>();
  }
  const std::string id = new_id();
  data["device_id"] = id;
  data["device_id_release"] = release;
  write(data);
  return id;
}

Json PrivacySettings::status() const {
  const Json data = read();
  const bool decided = data.contains("decided") && data["decided"].is_boolean() && data["decided"].get<bool>();
  const Json at = data.contains("decided_at") && data["decided_at"].is_string() ? data["decided_at"] : Json(nullptr);
  return Json{{"error_reporting_enabled", error_reporting_enabled()}, {"decided", decided}, {"decided_at", at}};
}

}  // namespace velloran::telemetry
