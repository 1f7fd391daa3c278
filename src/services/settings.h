// The operator's settings that live outside any Matter: acceptance of the
// terms of use (kept in ~/.velloran/eula-acceptance.json, asked for again
// when the terms change), the terms text the program ships, and the
// operator's display name from the user-account database.
#pragma once

#include <string>

#include "common/json.h"

namespace velloran::services {

inline constexpr std::string_view EULA_VERSION = "1.1";

// {accepted, current_version, accepted_version, accepted_at, terms_url, text}.
// A missing or unreadable record reads as not accepted.
Json terms_status();
// Records acceptance of EULA_VERSION now (overwriting any earlier record);
// Error when the record cannot be written. Returns the status.
Json accept_terms();

// Where the terms can be read on the web: VELLORAN_TERMS_URL, else the
// address this build was made with (empty when none).
std::string terms_url();

// The account's full name (its first comma-separated part), else the login
// name, else "".
std::string operator_name();

}  // namespace velloran::services
