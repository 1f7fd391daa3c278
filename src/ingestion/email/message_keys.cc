/*
 * Reads an e-mail file, parses it into a GMime message whichever of the two formats it came in,
 * and boils that down to the values used to match it with others. Both formats meet in one
 * routine, so their keys are built alike. The subject and id parsers work on plain text and need
 * no message. A file that cannot be read or parsed gives no keys rather than an error.
 */
#include "ingestion/email/message_keys.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "common/unicode.h"
#include "ingestion/source_limits.h"
#include "parsers/email/mime.h"
#include "parsers/email/msg_reader.h"

namespace velloran::ingestion::email {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of a reply or forward prefix at the start of `s` ("Re:",
// "RE[3]:", "Fwd :"), 0 when none.
size_t prefix_length(std::string_view s) {
  // The order does not matter: an entry that matches but has no colon after it gives way to the
  // next, so "Ref: x" fails as "re" at the "f" and then matches as "ref".
  static const char* const kPrefixes[] = {"re", "fwd", "fw", "aw", "wg", "tr", "sv", "vs", "antw", "rif", "ref"};
  for (const char* p : kPrefixes) {
    const size_t n = std::char_traits<char>::length(p);
    if (s.size() <= n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = std::tolower(static_cast<unsigned char>(s[i])) == p[i];
    if (!same) continue;
    size_t i = n;
    if (i < s.size() && s[i] == '[') {  // a reply count: RE[2]:
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j == i + 1 || j >= s.size() || s[j] != ']') continue;
      i = j + 1;
    }
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && s[i] == ':') return i + 1;
    // This colon takes three bytes in UTF-8, hence the longer skip.
    if (s.substr(i, 3) == "\xef\xbc\x9a") return i + 3;  // a full-width colon
  }
  return 0;
}

void collect_addresses(GMimeMessage* message, GMimeAddressType type, std::vector<std::string>& out) {
  InternetAddressList* list = g_mime_message_get_addresses(message, type);
  if (!list) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    // A group entry is passed over, and its members with it; only single mailboxes count as
    // participants.
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    if (addr && *addr) out.push_back(to_lower_ascii(trim(addr)));
  }
}

MessageKeys keys_of(GMimeMessage* message) {
  MessageKeys k;
  const std::vector<std::string> own = message_ids(header(message, "Message-ID"));
  if (!own.empty()) k.message_id = own.front();
  for (const char* name : {"In-Reply-To", "References"}) {
    for (std::string& id : message_ids(header(message, name))) {
      // Both headers of a reply often name the same id; its first place is kept, and the message's
      // own id is left out.
      if (id != k.message_id && std::find(k.refers_to.begin(), k.refers_to.end(), id) == k.refers_to.end())
        k.refers_to.push_back(std::move(id));
    }
  }
  k.thread_subject = thread_subject(header(message, "Subject"));
  for (GMimeAddressType t : {GMIME_ADDRESS_TYPE_FROM, GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC})
    collect_addresses(message, t, k.participants);
  // std::unique drops only equal neighbours, so the sort has to come first.
  std::sort(k.participants.begin(), k.participants.end());
  k.participants.erase(std::unique(k.participants.begin(), k.participants.end()), k.participants.end());
  if (GDateTime* when = g_mime_message_get_date(message)) k.sent_at = g_date_time_to_unix(when);
  k.body = body_text(message);
  // A message whose plain body is blank falls back to the text of its HTML alternative.
  if (trim(k.body).empty()) k.body = alternative_html_text(message);
  return k;
}

}  // namespace

std::string thread_subject(std::string_view subject) {
  std::string_view s = trim(subject);
  // Each pass cuts something off the front, so the loop ends. "Re: [team-x] RE[2]: Budget  plan"
  // loses "Re:", then the tag, then "RE[2]:", and comes out as "budget plan".
  for (;;) {
    if (const size_t n = prefix_length(s)) {
      s = trim(s.substr(n));
      continue;
    }
    if (!s.empty() && s.front() == '[') {  // a list's tag: [team-x]
      const size_t close = s.find(']');
      // A bracket that closes at position 64 or later is taken as part of the subject, not as a
      // tag.
      if (close != std::string_view::npos && close < 64) {
        s = trim(s.substr(close + 1));
        continue;
      }
    }
    break;
  }
  std::string collapsed;
  bool blank = false;
  for (char c : s) {
    if (is_blank(c)) {
      blank = true;
      continue;
    }
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += c;
  }
  return casefold(collapsed);
}

std::vector<std::string> message_ids(std::string_view value) {
  std::vector<std::string> ids;
  size_t i = 0;
  while ((i = value.find('<', i)) != std::string_view::npos) {
    const size_t close = value.find('>', i + 1);
    if (close == std::string_view::npos) break;
    std::string id(trim(value.substr(i + 1, close - i - 1)));
    if (!id.empty()) ids.push_back(std::move(id));
    i = close + 1;
  }
  if (ids.empty()) {
    std::string_view whole = trim(value);
    if (!whole.empty() && whole.find_first_of(" \t\r\n") == std::string_view::npos) ids.emplace_back(whole);
  }
  return ids;
}

std::optional<MessageKeys> read_message_keys(const std::filesystem::path& file) {
  const std::string ext = to_lower_ascii(file.extension().string());
  if (ext != ".eml" && ext != ".msg") return std::nullopt;
  try {
    const std::string bytes = read_whole_source(file);
    // GMime has to be set up before a message is built, and both branches below build one.
    ensure_gmime();
    if (ext == ".msg") {
      MsgMessage read = read_msg(bytes);
      if (!read.message) return std::nullopt;
      return keys_of(read.message.get());
    }
    std::string error;
    Owned<GMimeMessage> message = parse_message(bytes, &error);
    if (!message) return std::nullopt;
    return keys_of(message.get());
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: the message is simply in no thread
  }
}

}  // namespace velloran::ingestion::email
