// The launch token: the secret that tells this process's own window (and a
// tool that launched the process with a token of its own) from any other
// caller. Made once per process, never written to disk or a command line.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velloran::api {

inline constexpr size_t kMinSuppliedTokenLength = 32;

// The token for a supplied VELLORAN_LAUNCH_TOKEN value: the trimmed value
// when it has at least 32 characters; otherwise 32 random bytes as unpadded
// URL-safe Base64, with a notice on `warn` when a non-empty value was too short.
std::string resolve_launch_token(const std::optional<std::string>& supplied, std::ostream& warn);

// The process's token, resolved from the environment on first use.
const std::string& launch_token();

// `origin` without a trailing "/", then "/api/v1/session/start?launch=<token>".
std::string session_start_url(std::string_view origin, std::string_view token = launch_token());

}  // namespace velloran::api
