#include "parsers/email/msg_reader.h"

#include <ctime>
#include <map>
#include <optional>

#include "common/codepage.h"
#include "common/regex.h"
#include "common/text.h"
#include "parsers/compound_file.h"
#include "parsers/html_text.h"

namespace velloran::ingestion::email {

namespace {

constexpr std::string_view kSubstg = "__substg1.0_";
constexpr uint16_t kString8 = 0x001E, kString16 = 0x001F, kBinary = 0x0102;
constexpr uint16_t kTime = 0x0040, kInt32 = 0x0003, kBoolean = 0x000B;

uint32_t u32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24);
}
uint64_t u64(std::string_view d, size_t at) { return u32(d, at) | (static_cast<uint64_t>(u32(d, at + 4)) << 32); }

// UTF-16LE text with its trailing NULs removed.
std::string utf16(std::string_view bytes) {
  std::string out = utf16le_to_utf8(bytes);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// 8-bit text: the message's code page, else Windows-1252, else 1252 with
// replacement characters.
std::string eight_bit(std::string_view bytes, std::optional<int> code_page) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  if (code_page) {
    if (auto cp = CodePage::windows(*code_page)) {
      if (auto text = cp->decode(bytes)) return *text;
    }
  }
  const CodePage w1252 = *CodePage::windows(1252);
  if (auto text = w1252.decode(bytes)) return *text;
  return w1252.decode_replacing(bytes);
}

struct Value {
  uint16_t type = 0;
  std::string text;     // strings, decoded
  std::string bytes;    // binary
  uint64_t number = 0;  // integers, booleans, FILETIME ticks
};

using Properties = std::map<uint16_t, Value>;

std::optional<uint16_t> hex16(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return static_cast<uint16_t>(v);
}

class Reader {
 public:
  explicit Reader(const CompoundFile& file) : file_(file) {}

  Owned<GMimeMessage> message(const CfbEntry& storage, int depth) {
    const std::vector<CfbEntry> children = file_.children(storage);
    Properties props = properties(storage, children);
    Owned<GMimeMessage> msg(g_mime_message_new(TRUE));
    GMimeObject* obj = GMIME_OBJECT(msg.get());
    Owned<GMimeMessage> transport = transport_headers(props);
    auto transport_header = [&](const char* name) { return transport ? header(transport.get(), name) : std::string(); };
    auto set = [&](const char* name, const std::string& value) {
      if (!trim(value).empty()) g_mime_object_set_header(obj, name, value.c_str(), "utf-8");
    };

    set("Subject", text_or(props, 0x0037, transport_header("Subject")));

    std::string from_name = text(props, 0x0C1A);
    if (from_name.empty()) from_name = text(props, 0x0042);
    std::string from_address = text(props, 0x5D01);
    if (from_address.empty()) from_address = text(props, 0x5D02);
    if (from_address.empty() && looks_like_address(text(props, 0x0C1F))) from_address = text(props, 0x0C1F);
    if (!from_name.empty() || !from_address.empty()) {
      add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, from_name, from_address);
    } else {
      set("From", transport_header("From"));
    }

    std::map<uint32_t, int> counts;
    for (const CfbEntry& e : children) {
      if (e.type != CfbEntry::Type::kStorage || !starts_with(e.name, "__recip_version1.0_")) continue;
      Properties r = properties(e, file_.children(e));
      const uint64_t kind = r.count(0x0C15) ? r[0x0C15].number : 0;
      if (kind < 1 || kind > 3) continue;
      std::string address = text(r, 0x39FE);
      if (address.empty() && looks_like_address(text(r, 0x3003))) address = text(r, 0x3003);
      const std::string name = text(r, 0x3001);
      if (name.empty() && address.empty()) continue;
      add_mailbox(msg.get(),
                  kind == 1   ? GMIME_ADDRESS_TYPE_TO
                  : kind == 2 ? GMIME_ADDRESS_TYPE_CC
                              : GMIME_ADDRESS_TYPE_BCC,
                  name, address);
      ++counts[static_cast<uint32_t>(kind)];
    }
    const std::pair<uint32_t, std::pair<const char*, uint16_t>> displays[] = {
        {1, {"To", 0x0E04}}, {2, {"Cc", 0x0E03}}, {3, {"Bcc", 0x0E02}}};
    for (const auto& [kind, field] : displays) {
      if (counts[kind] > 0) continue;
      set(field.first, text_or(props, field.second, transport_header(field.first)));
    }

    std::optional<uint64_t> when;
    if (props.count(0x0039) && props[0x0039].type == kTime)
      when = props[0x0039].number;
    else if (props.count(0x0E06) && props[0x0E06].type == kTime)
      when = props[0x0E06].number;
    if (when)
      set("Date", rfc5322_date(*when));
    else
      set("Date", transport_header("Date"));
    // What ties the message into its thread, as an Internet message holds it.
    set("Message-ID", text_or(props, 0x1035, transport_header("Message-ID")));
    set("In-Reply-To", text_or(props, 0x1042, transport_header("In-Reply-To")));
    set("References", text_or(props, 0x1039, transport_header("References")));

    const std::string body = body_of(props);
    std::vector<Owned<GMimeObject>> attachments;
    for (size_t k = 0; k < children.size(); ++k) {
      const CfbEntry& e = children[k];
      if (e.type != CfbEntry::Type::kStorage || !starts_with(e.name, "__attach_version1.0_")) continue;
      if (auto part = attachment(e, static_cast<int>(k) + 1, depth)) attachments.push_back(std::move(part));
    }

    Owned<GMimeTextPart> text_part(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(text_part.get(), body.c_str());
    if (attachments.empty()) {
      g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(text_part.get()));
    } else {
      Owned<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text_part.get()));
      for (auto& a : attachments) g_mime_multipart_add(mixed.get(), a.get());
      g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
    }
    return msg;
  }

  void note(const std::string& sentence) {
    for (const auto& n : notes_) {
      if (n == sentence) return;
    }
    notes_.push_back(sentence);
  }
  std::vector<std::string> take_notes() { return std::move(notes_); }

 private:
  static bool looks_like_address(const std::string& s) {
    return s.find('@') != std::string::npos && !starts_with(s, "/");
  }

  static std::string text(const Properties& p, uint16_t id) {
    auto it = p.find(id);
    return it == p.end() ? "" : it->second.text;
  }
  static std::string text_or(const Properties& p, uint16_t id, const std::string& fallback) {
    const std::string t = text(p, id);
    return trim(t).empty() ? fallback : t;
  }

  static void add_mailbox(GMimeMessage* msg, GMimeAddressType type, const std::string& name,
                          const std::string& address) {
    g_mime_message_add_mailbox(msg, type, name.empty() ? nullptr : name.c_str(), address.c_str());
  }

  static std::string rfc5322_date(uint64_t ticks) {
    if (ticks == 0 || ticks >= 0x7FFFFFFFFFFFFFFFULL) return "";
    const int64_t seconds = static_cast<int64_t>(ticks / 10'000'000) - 11'644'473'600LL;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return "";
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
  }

  Properties properties(const CfbEntry& storage, const std::vector<CfbEntry>& children) {
    Properties fixed;
    std::optional<int> code_page;
    if (const CfbEntry* stream = find(children, "__properties_version1.0")) {
      const std::string data = file_.read(*stream);
      size_t header = 0;
      if (data.size() > 32 && (data.size() - 32) % 16 == 0)
        header = 32;
      else if (data.size() > 8 && (data.size() - 8) % 16 == 0)
        header = 8;
      for (size_t at = header; header && at + 16 <= data.size(); at += 16) {
        const uint32_t tag = u32(data, at);
        const uint16_t type = static_cast<uint16_t>(tag & 0xFFFF);
        const uint16_t id = static_cast<uint16_t>(tag >> 16);
        Value v;
        v.type = type;
        if (type == kTime) {
          v.number = u64(data, at + 8);
          if (v.number == 0 || v.number >= 0x7FFFFFFFFFFFFFFFULL) continue;
        } else if (type == kInt32 || type == kBoolean) {
          v.number = u32(data, at + 8);
        } else {
          continue;
        }
        fixed[id] = v;
      }
      for (uint16_t id : {uint16_t{0x3FDE}, uint16_t{0x3FFD}}) {
        if (auto it = fixed.find(id);
            it != fixed.end() && it->second.type == kInt32 && static_cast<int32_t>(it->second.number) > 0) {
          code_page = static_cast<int>(it->second.number);
          break;
        }
      }
    }
    (void)storage;
    Properties props;
    for (const CfbEntry& e : children) {
      if (e.type != CfbEntry::Type::kStream || !starts_with(e.name, kSubstg)) continue;
      const std::string_view tag = std::string_view(e.name).substr(kSubstg.size());
      if (tag.size() < 8) continue;
      const auto id = hex16(tag.substr(0, 4));
      const auto type = hex16(tag.substr(4, 4));
      if (!id || !type) continue;
      Value v;
      v.type = *type;
      if (*type == kString16)
        v.text = utf16(file_.read(e));
      else if (*type == kString8)
        v.text = eight_bit(file_.read(e), code_page);
      else if (*type == kBinary)
        v.bytes = file_.read(e);
      else
        continue;
      props[*id] = std::move(v);
    }
    for (auto& [id, v] : fixed) props.emplace(id, v);
    return props;
  }

  static const CfbEntry* find(const std::vector<CfbEntry>& children, std::string_view name) {
    for (const auto& e : children) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  static Owned<GMimeMessage> transport_headers(const Properties& props) {
    const std::string block = text(props, 0x007D);
    if (block.find('\n') == std::string::npos) return nullptr;
    std::string error;
    return parse_message(block + "\r\n\r\n", &error);
  }

  std::string body_of(const Properties& props) {
    const std::string plain = text(props, 0x1000);
    if (!trim(plain).empty()) return std::string(trim(plain));
    if (auto it = props.find(0x1013); it != props.end()) {
      const Value& v = it->second;
      std::string html = v.type == kBinary ? eight_bit(v.bytes, 1252) : v.text;
      const std::string reduced = reduce_html(html);
      if (!reduced.empty()) {
        note(
            "This message had no plain-text body, so its text was taken from the HTML version; layout and images "
            "are not shown.");
        return reduced;
      }
    }
    if (props.count(0x1009)) {
      note(
          "This message's body is stored only in Outlook's compressed rich-text format, which this build cannot "
          "read. Its headers and attachments are included; its body text is not \u2014 open the original in "
          "Outlook to read it.");
      return "";
    }
    note("This message has no body text.");
    return "";
  }

  static std::string reduce_html(const std::string& html) {
    static const Regex kScripts(R"(<(script|style)\b[^>]*>[\s\S]*?</\1\s*>)", true);
    static const Regex kBreaks(R"(<br\s*/?>|</(?:p|div|tr|li|h[1-6])\s*>)", true);
    static const Regex kTags(R"(<[^>]*>)");
    static const Regex kBlanks("[ \\t\u00A0]+");
    static const Regex kManyBreaks(R"(\n{3,})");
    auto replace = [](const Regex& re, const std::string& s, const std::string& with) {
      std::string out;
      size_t at = 0;
      for (const RegexMatch& m : re.find_all(s)) {
        out.append(s, at, m.start - at);
        out += with;
        at = m.end;
      }
      out.append(s, at, std::string::npos);
      return out;
    };
    std::string s = replace(kScripts, html, "");
    s = replace(kBreaks, s, "\n");
    s = replace(kTags, s, "");
    s = decode_html_references(s);
    s = replace(kBlanks, s, " ");
    std::string unix;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r') {
        if (i + 1 < s.size() && s[i + 1] == '\n') continue;
        unix.push_back('\n');
      } else {
        unix.push_back(s[i]);
      }
    }
    return std::string(trim(replace(kManyBreaks, unix, "\n\n")));
  }

  Owned<GMimeObject> attachment(const CfbEntry& storage, int k, int depth) {
    const std::vector<CfbEntry> children = file_.children(storage);
    Properties props = properties(storage, children);
    std::string name = text(props, 0x3707);
    if (trim(name).empty()) name = text(props, 0x3704);
    if (trim(name).empty()) name = "attachment_" + std::to_string(k);
    std::string bytes;
    const bool embedded = props.count(0x3705) && props[0x3705].number == 5;
    if (embedded) {
      if (depth + 1 > kMaxMsgNesting) {
        note("Attached messages nested more deeply than this build reads were left out.");
        return nullptr;
      }
      const CfbEntry* inner = nullptr;
      for (const CfbEntry& e : children) {
        if (e.type == CfbEntry::Type::kStorage && starts_with(e.name, kSubstg)) {
          inner = &e;
          break;
        }
      }
      if (!inner) {
        note("An attached message (" + name + ") could not be read and is not included.");
        return nullptr;
      }
      try {
        Owned<GMimeMessage> msg = message(*inner, depth + 1);
        bytes = serialise_message(msg.get());
      } catch (const CfbError&) {
        note("An attached message (" + name + ") could not be read and is not included.");
        return nullptr;
      }
      const std::string lower = to_lower_ascii(name);
      if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".msg") == 0)
        name = name.substr(0, name.size() - 4) + ".eml";
      else if (!(lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".eml") == 0))
        name += ".eml";
    } else {
      if (auto it = props.find(0x3701); it != props.end()) bytes = it->second.bytes;
      if (bytes.empty()) {
        note("Attachment " + name + " has no content in this message and is not included.");
        return nullptr;
      }
    }
    Owned<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
    g_mime_part_set_filename(part.get(), name.c_str());
    Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Owned<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part.get(), content.get());
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    return Owned<GMimeObject>(GMIME_OBJECT(part.release()));
  }

  const CompoundFile& file_;
  std::vector<std::string> notes_;
};

}  // namespace

MsgMessage read_msg(const std::string& data) {
  ensure_gmime();
  std::optional<CompoundFile> file;
  try {
    file.emplace(data);
  } catch (const CfbError& e) {
    throw MsgReadError(std::string("not a readable Outlook message: ") + e.what());
  }
  try {
    Reader reader(*file);
    MsgMessage out;
    out.message = reader.message(file->root(), 0);
    out.notes = reader.take_notes();
    return out;
  } catch (const CfbError& e) {
    throw MsgReadError(std::string("Outlook message is malformed: ") + e.what());
  }
}

}  // namespace velloran::ingestion::email
