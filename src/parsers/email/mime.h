// The e-mail object both message formats become: a GMime message. Internet
// messages are parsed into one; Outlook messages are built as one (see
// msg_reader.h). Small owning handles over GMime's reference counting, and
// the few questions the renderer asks of a message.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::ingestion::email {

// GMime is set up once per process before any use.
void ensure_gmime();

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Parses RFC 5322 bytes (RFC 2047 words decoded on reading); null when
// GMime finds no message in them, with the reason in `error`.
Owned<GMimeMessage> parse_message(std::string_view bytes, std::string* error);

// The message written out as RFC 5322 bytes.
std::string serialise_message(GMimeMessage* message);

// A header's value, decoded; "" when absent.
std::string header(GMimeMessage* message, const char* name);

// The body text: the first plain-text part that is not an attachment, else
// the first HTML one as text; for a single-part message its own content when
// it is text/plain or text/html. "" when there is none.
std::string body_text(GMimeMessage* message);
// The HTML body as text, when the message has both a plain-text and an
// HTML body; "" otherwise.
std::string alternative_html_text(GMimeMessage* message);

// The extension a part's content type stands for among the formats this
// build converts ("jpg" for image/jpeg, "docx" for Word's type …); "" for
// any other type.
std::string extension_for_type(GMimeObject* part);

// Whether a part below the top is an attachment: it has a file name, or its
// disposition says attachment (any case), or it is a message of its own, or
// an image (an inline picture shows in the message as the author sent it).
bool is_attachment(GMimeObject* part);

// A part's payload with its transfer encoding undone (a message part: the
// message as RFC 5322 bytes); nullopt when it has none.
std::optional<std::string> payload(GMimeObject* part);

}  // namespace velloran::ingestion::email
