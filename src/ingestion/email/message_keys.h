// What places an e-mail in its thread: its own id, the ids it answers, its
// subject without reply and forward prefixes, who took part, when it was
// sent, and its body's text (to tell whether a later message quotes it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::ingestion::email {

struct MessageKeys {
  std::string message_id;                 // without its angle brackets; "" when the message has none
  std::vector<std::string> refers_to;     // In-Reply-To's ids, then References', each once
  std::string thread_subject;             // as `thread_subject` makes it
  std::vector<std::string> participants;  // From, To and Cc addresses, lower-cased, sorted, each once
  std::optional<int64_t> sent_at;         // seconds since 1970, when the Date header reads
  std::string body;                       // the body as text
};

// The subject a thread shares: reply and forward prefixes ("Re:", "RE[2]:",
// "Fwd:", "FW:", "AW:", "WG:", "TR:", "SV:", "VS:", "Antw:") and bracketed
// list tags in front removed, however many, blanks collapsed, case folded.
std::string thread_subject(std::string_view subject);

// The ids in a Message-ID, In-Reply-To or References value: every <…>
// token, brackets removed; a value without brackets is read as one id.
std::vector<std::string> message_ids(std::string_view value);

// The keys of an Internet message (.eml) or an Outlook message (.msg), by
// the file's extension; none for another kind of file or one that cannot
// be read as a message. Files past the whole-read bound are not read.
std::optional<MessageKeys> read_message_keys(const std::filesystem::path& file);

}  // namespace velloran::ingestion::email
