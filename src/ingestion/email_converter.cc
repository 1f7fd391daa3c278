/*
 * Turns a message file into a parsed message and hands it to the shared renderer. The two
 * functions differ only in the parser they use, the method label they pass on and the warnings
 * they start with; a message that cannot be parsed ends in an Error naming the file.
 */
#include "ingestion/email_converter.h"

#include "common/files.h"
#include "ingestion/email/email_render.h"
#include "ingestion/source_limits.h"
#include "parsers/email/mime.h"
#include "parsers/email/msg_reader.h"

namespace velloran::ingestion {

namespace fs = std::filesystem;

ConversionResult convert_eml(const fs::path& source, const fs::path& dest, const fs::path& dest_dir) {
  const std::string name = source.filename().string();
  std::string error;
  email::Owned<GMimeMessage> message = email::parse_message(read_whole_source(source), &error);
  if (!message) throw Error("Could not parse " + name + " as email: " + error);
  return email::render_email_message(message.get(), dest, dest_dir, name, "eml", {});
}

ConversionResult convert_msg(const fs::path& source, const fs::path& dest, const fs::path& dest_dir) {
  const std::string name = source.filename().string();
  email::MsgMessage read;
  try {
    // Only MsgReadError is reworded with the file's name; any other exception passes through as it
    // is.
    read = email::read_msg(read_whole_source(source));
  } catch (const email::MsgReadError& e) {
    throw Error("Could not read " + name + " as an Outlook message: " + e.what());
  }
  std::vector<ConversionWarning> notes;
  for (const std::string& sentence : read.notes) notes.push_back({sentence, "note"});
  return email::render_email_message(read.message.get(), dest, dest_dir, name, "msg", std::move(notes));
}

}  // namespace velloran::ingestion
