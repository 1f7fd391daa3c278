#include "services/settings.h"

#include <filesystem>
#include <vector>

#include "common/clock.h"
#include "common/env.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/resources.h"
#include "common/text.h"

#ifndef VELLORAN_TERMS_URL
#define VELLORAN_TERMS_URL ""
#endif

namespace velloran::services {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTermsFile = "TERMS.txt";

fs::path record_path() { return velloran_home() / "eula-acceptance.json"; }

std::optional<std::string> readable(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return read_file_bytes(path);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

std::string terms_text() {
  std::vector<fs::path> places;
  if (auto packaged = packaged_resource_dir()) places.push_back(*packaged / kTermsFile);
  places.push_back(project_root() / kTermsFile);
  for (const fs::path& p : places) {
    if (auto text = readable(p)) return *text;
  }
  const std::string url = terms_url();
  return "The terms of use that come with Velloran could not be found beside the program; reinstalling Velloran "
         "restores them." +
         (url.empty() ? std::string() : " They can also be read at " + url + ".");
}

}  // namespace

std::string terms_url() {
  if (auto set = env_get("VELLORAN_TERMS_URL")) return std::string(trim(*set));
  return VELLORAN_TERMS_URL;
}

TermsStatus terms_status() {
  Json record = Json::parse(readable(record_path()).value_or(""), nullptr, false);
  if (!record.is_object()) record = Json::object();
  const auto text_of = [&record](const char* key) -> std::optional<std::string> {
    if (!record.contains(key) || !record[key].is_string()) return std::nullopt;
    return record[key].get<std::string>();
  };
  TermsStatus out;
  out.accepted_version = text_of("accepted_version");
  out.accepted_at = text_of("accepted_at");
  out.accepted = out.accepted_version == EULA_VERSION;
  out.terms_url = terms_url();
  out.text = terms_text();
  return out;
}

TermsStatus accept_terms() {
  const fs::path path = record_path();
  fs::create_directories(path.parent_path());
  write_file_atomically(
      path, Json{{"accepted_version", EULA_VERSION}, {"accepted_at", format_iso_micros(now_epoch_micros())}}.dump(2));
  return terms_status();
}

std::string operator_name() {
  const std::optional<Account> account = current_account();
  if (!account) return "";
  const std::string full(trim(account->full_name.substr(0, account->full_name.find(','))));
  return full.empty() ? account->login : full;
}

}  // namespace velloran::services
