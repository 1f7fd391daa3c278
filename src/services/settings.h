// The operator's settings that live outside any Matter: acceptance of the
// terms of use (kept in ~/.velloran/eula-acceptance.json, asked for again
// when the terms change), the terms text the program ships, and the
// operator's display name from the user-account database.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace velloran::services {

inline constexpr std::string_view EULA_VERSION = "1.1";

// Whether the operator accepted the terms now shipped. A missing or
// unreadable record reads as not accepted.
struct TermsStatus {
  bool accepted = false;  // the recorded version is EULA_VERSION
  std::optional<std::string> accepted_version;
  std::optional<std::string> accepted_at;
  std::string terms_url;
  std::string text;
};
TermsStatus terms_status();
// Records acceptance of EULA_VERSION now (overwriting any earlier record);
// Error when the record cannot be written. Returns the status.
TermsStatus accept_terms();

// Where the terms can be read on the web: VELLORAN_TERMS_URL, else the
// address this build was made with (empty when none).
std::string terms_url();

// The account's full name (its first comma-separated part), else the login
// name, else "".
std::string operator_name();

}  // namespace velloran::services
