// Outlook messages (.msg): a compound file whose storages hold a message's
// properties, recipients and attachments, read into the same e-mail object
// as an Internet message so both render alike.
//
// Read-only and defensive: the compound-file reader bounds every walk, and
// messages attached inside messages are read to at most four levels below
// the top. Compressed RTF bodies are never decompressed.
#pragma once

#include <string>
#include <vector>

#include "common/errors.h"
#include "parsers/email/mime.h"

namespace velloran::ingestion::email {

class MsgReadError : public Error {
 public:
  using Error::Error;
};

inline constexpr int kMaxMsgNesting = 4;

struct MsgMessage {
  Owned<GMimeMessage> message;
  std::vector<std::string> notes;  // sentences for the operator, in order
};

// MsgReadError "not a readable Outlook message: …" when the bytes are not a
// compound file, "Outlook message is malformed: …" when one breaks while
// being read.
MsgMessage read_msg(const std::string& data);

}  // namespace velloran::ingestion::email
