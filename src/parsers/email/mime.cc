#include "parsers/email/mime.h"

#include <map>

#include <mutex>

#include "common/text.h"
#include "parsers/html_text.h"

namespace velloran::ingestion::email {

namespace {

std::string take(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

bool is_type(GMimeObject* part, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

std::string text_of(GMimeObject* part) {
  if (!GMIME_IS_TEXT_PART(part)) return "";
  return take(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
}

// Depth-first over the parts, not into attached messages, for the first
// body part of `subtype`.
GMimeObject* first_body(GMimeObject* part, const char* subtype, int depth) {
  if (!part || depth > 64) return nullptr;
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multi = GMIME_MULTIPART(part);
    const int n = g_mime_multipart_get_count(multi);
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multi, i);
      if (is_attachment(child)) continue;
      if (GMimeObject* found = first_body(child, subtype, depth + 1)) return found;
    }
    return nullptr;
  }
  if (GMIME_IS_PART(part) && !is_attachment(part) && is_type(part, "text", subtype)) return part;
  return nullptr;
}

}  // namespace

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

Owned<GMimeMessage> parse_message(std::string_view bytes, std::string* error) {
  ensure_gmime();
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (!message && error) *error = "no message headers were found";
  return Owned<GMimeMessage>(message);
}

std::string serialise_message(GMimeMessage* message) {
  Owned<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream.get());
  return stream_bytes(stream.get());
}

std::string header(GMimeMessage* message, const char* name) {
  const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name);
  if (!value) return "";
  // Header values come back unfolded and decoded; blanks at the ends go.
  return std::string(trim(value));
}

std::string body_text(GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (!top) return "";
  if (GMIME_IS_MULTIPART(top)) {
    if (GMimeObject* plain = first_body(top, "plain", 0)) return text_of(plain);
    if (GMimeObject* html = first_body(top, "html", 0)) return html_to_text(text_of(html));
    return "";
  }
  if (is_type(top, "text", "plain")) return text_of(top);
  if (is_type(top, "text", "html")) return html_to_text(text_of(top));
  return "";
}

std::string alternative_html_text(GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (!top || !GMIME_IS_MULTIPART(top) || !first_body(top, "plain", 0)) return "";
  GMimeObject* html = first_body(top, "html", 0);
  return html ? html_to_text(text_of(html)) : "";
}

std::string extension_for_type(GMimeObject* part) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (!ct) return "";
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* sub = g_mime_content_type_get_media_subtype(ct);
  if (!type || !sub) return "";
  static const std::map<std::string, std::string> known = {
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/pjpeg", "jpg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/tiff", "tiff"},
      {"image/bmp", "bmp"},
      {"application/pdf", "pdf"},
      {"text/plain", "txt"},
      {"text/html", "html"},
      {"text/csv", "csv"},
      {"application/rtf", "rtf"},
      {"text/rtf", "rtf"},
      {"message/rfc822", "eml"},
      {"application/vnd.ms-outlook", "msg"},
      {"application/msword", "doc"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.ms-powerpoint", "ppt"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"}};
  auto it = known.find(to_lower_ascii(std::string(type) + "/" + sub));
  return it == known.end() ? "" : it->second;
}

bool is_attachment(GMimeObject* part) {
  if (GMIME_IS_MESSAGE_PART(part)) return true;
  if (GMIME_IS_PART(part) && g_mime_part_get_filename(GMIME_PART(part))) return true;
  if (GMIME_IS_PART(part) && is_type(part, "image", "*")) return true;
  const char* disposition = g_mime_object_get_header(part, "Content-Disposition");
  return disposition && to_lower_ascii(disposition).find("attachment") != std::string::npos;
}

std::optional<std::string> payload(GMimeObject* part) {
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (!inner) return std::nullopt;
    return serialise_message(inner);
  }
  if (!GMIME_IS_PART(part)) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return std::nullopt;
  Owned<GMimeStream> stream(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0) return std::nullopt;
  return stream_bytes(stream.get());
}

}  // namespace velloran::ingestion::email
