// E-mail: Outlook messages through read_msg, and Internet messages through
// the MIME parse, the body choice and the attachment walk. Any input ends in
// a message or a MsgReadError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "parsers/email/mime.h"
#include "parsers/email/msg_reader.h"

using namespace velloran::ingestion::email;

namespace {

void walk(GMimeObject* part, int depth) {
  if (!part || depth > 100) return;
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multi = GMIME_MULTIPART(part);
    for (int i = 0; i < g_mime_multipart_get_count(multi); ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multi, i);
      if (is_attachment(child))
        payload(child);
      else
        walk(child, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    MsgMessage m = read_msg(bytes);
    serialise_message(m.message.get());
  } catch (const MsgReadError&) {
  }
  std::string error;
  if (Owned<GMimeMessage> message = parse_message(bytes, &error)) {
    header(message.get(), "From");
    body_text(message.get());
    walk(g_mime_message_get_mime_part(message.get()), 0);
  }
  return 0;
}
