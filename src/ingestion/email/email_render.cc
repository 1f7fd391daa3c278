/*
 * Turns a parsed mail message into one PDF: its headers and body first, then the pages of its
 * attachments in walk order. The body is laid out into a temporary PDF beside the destination,
 * while the attachment parts are gathered from the MIME tree, saved as raw files and passed one by
 * one to the registry's convert. The PDFs that come back are joined behind the body. An attachment
 * that cannot be read or converted becomes a warning and the loop goes on, whereas a failure to
 * lay out the body or to join throws. A counter per thread limits how deeply messages are
 * converted inside messages.
 */
#include "ingestion/email/email_render.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "engine/pdf_concat.h"
#include "ingestion/conversion_stamps.h"
#include "ingestion/pdf_layout.h"

namespace velloran::ingestion::email {

namespace fs = std::filesystem;
using layout::Face;
using layout::Paragraph;
using layout::Style;

namespace {

// The top part is depth 0, so a multipart at depth 100 is still opened and one at 101 is not. This
// bounds the recursion of collect on a hostile or broken tree.
constexpr int kMaxPartDepth = 100;
constexpr int kMaxMessageDepth = 8;  // messages converted inside messages
// Per thread, because a nested conversion runs on the call stack of the message holding it;
// messages converted on other threads do not count towards its depth.
thread_local int message_depth = 0;

// Pads to at least two digits: 3 gives "03", 100 stays "100".
std::string two_digits(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", i);
  return buf;
}

// A text's words, lower-cased, for telling whether two bodies say the same.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // The added space ends the last word, which would otherwise never be pushed.
  for (char c : text + " ") {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as letters, so a UTF-8 word is not cut at its accented characters.
    // The cast to unsigned char matters: isalnum is undefined for negative values.
    if (std::isalnum(u) || u >= 0x80) {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  return out;
}

// A body's lines as paragraphs, split at blank lines.
void add_body_lines(std::vector<layout::Flowable>& out, const std::string& body, const Style& line) {
  // Paragraphs at blank lines; every line of one a line of its own.
  size_t start = 0;
  std::string text = body;
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  // Starts with one empty paragraph so that back() is valid. A blank line opens another only when
  // the current one has lines, so a run of blank lines makes a single break; an empty one left at
  // the end is skipped below.
  std::vector<std::vector<std::string>> paragraphs(1);
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view l = std::string_view(text).substr(start, end - start);
    if (trim(l).empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else {
      paragraphs.back().emplace_back(l);
    }
    start = end + 1;
  }
  for (const auto& p : paragraphs) {
    if (p.empty()) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      Style s = line;
      // Only a paragraph's last line gets the gap: of three lines, the first two keep the spacing
      // of `line`.
      if (i + 1 == p.size()) s.space_after = 6;
      // Paragraph text is read as markup, so a "<" in the mail has to be escaped to print as
      // itself.
      out.push_back(Paragraph{layout::escape_markup(p[i]), s});
    }
  }
}

std::vector<layout::Flowable> body_block(GMimeMessage* message, const std::string& source_name) {
  std::vector<layout::Flowable> out = provenance_flowables(source_name);
  out.push_back(Paragraph{"Email", Style{Face::kSansBold, 16, 20, 0, 8}});
  Style header_style{Face::kSans, 9, 12};
  header_style.left_indent = 4;
  for (const char* name : {"From", "To", "Cc", "Bcc", "Date", "Subject"}) {
    const std::string value = header(message, name);
    if (value.empty()) continue;
    out.push_back(Paragraph{std::string("<b>") + name + ":</b> " + layout::escape_markup(value), header_style});
  }
  out.push_back(layout::Spacer{10});
  out.push_back(Paragraph{"Body", Style{Face::kSansBold, 12, 15, 8, 4}});
  out.push_back(layout::Spacer{4});
  const std::string body = body_text(message);
  const Style line{Face::kSans, 10, 13};
  if (trim(body).empty()) {
    out.push_back(Paragraph{"(empty body)", line});
    return out;
  }
  add_body_lines(out, body, line);
  // A message whose HTML body says other words than its plain one shows
  // both: a reader's mail program shows the HTML.
  const std::string html = alternative_html_text(message);
  // Words are compared in order, not the raw text, so wrapping, ASCII punctuation and letter case
  // do not print the body twice: "Hi, Bob!" and "hi bob" count as equal.
  if (!trim(html).empty() && words_of(html) != words_of(body)) {
    out.push_back(layout::Spacer{6});
    out.push_back(Paragraph{"Body (HTML version)", Style{Face::kSansBold, 12, 15, 8, 4}});
    out.push_back(layout::Spacer{4});
    add_body_lines(out, html, line);
  }
  return out;
}

// Every attachment below the top, in walk order; parts nested more deeply
// than any real message are not looked into.
void collect(GMimeObject* part, int depth, std::vector<GMimeObject*>& out, bool& too_deep) {
  if (depth > kMaxPartDepth) {
    // A flag rather than a warning, so the caller warns once however many branches run too deep.
    too_deep = true;
    return;
  }
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multi = GMIME_MULTIPART(part);
    const int n = g_mime_multipart_get_count(multi);
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(multi, i);
      // An attachment is taken whole and not walked into, so what an attached message holds is not
      // listed as this message's own. The pointers are borrowed from the message and last only as
      // long as it does.
      if (is_attachment(child))
        out.push_back(child);
      else
        collect(child, depth + 1, out, too_deep);
    }
  }
}

// `i` is the attachment's number from 1: an unnamed attached message in third place becomes
// "attachment_3.eml". An empty name counts as none.
std::string filename_of(GMimeObject* part, int i) {
  if (GMIME_IS_PART(part)) {
    if (const char* name = g_mime_part_get_filename(GMIME_PART(part)); name && *name) return name;
  } else if (const char* name = g_mime_object_get_content_disposition_parameter(part, "filename"); name && *name) {
    return name;
  }
  // A part without a name is what its type says (an attached message, an inline picture).
  const std::string ext = GMIME_IS_MESSAGE_PART(part) ? "eml" : extension_for_type(part);
  return "attachment_" + std::to_string(i) + "." + (ext.empty() ? "bin" : ext);
}

}  // namespace

// Makes a sender's name fit for a path: each run of other bytes becomes one "_", then dots and
// underscores are trimmed from both ends. "../My file (1).pdf" becomes ".._My_file_1_.pdf" and
// then "My_file_1_.pdf". With nothing left, the name is "file".
std::string safe_attachment_name(const std::string& name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  const size_t first = out.find_first_not_of("._");
  if (first == std::string::npos) return "file";
  return out.substr(first, out.find_last_not_of("._") - first + 1);
}

ConversionResult render_email_message(GMimeMessage* message, const fs::path& dest, const fs::path& dest_dir,
                                      const std::string& source_name, const std::string& method,
                                      std::vector<ConversionWarning> warnings) {
  const std::string stem = dest.stem().string();
  const fs::path body_pdf = dest.parent_path() / (stem + "__body.pdf");
  layout::Document doc;
  doc.title = source_name;
  doc.page = converter_page();
  doc.footer_left = rerendered_footer(source_name);
  doc.content = body_block(message, source_name);
  layout::render_pdf(doc, body_pdf);

  const fs::path attachments =
      dest_dir / bounded_filename(dest_dir.string(), stem + "__attachments", std::string_view(""), 120,
                                  default_max_path() ? std::optional<int>(160) : std::nullopt);
  const fs::path raw = attachments / "raw";
  // Creates `attachments` as well, being its parent; the converted PDFs go there, apart from the
  // raw files they are made from.
  fs::create_directories(raw);

  std::vector<GMimeObject*> parts;
  bool too_deep = false;
  if (GMimeObject* top = g_mime_message_get_mime_part(message)) collect(top, 0, parts, too_deep);
  if (too_deep) {
    warnings.push_back(
        {"Parts of this message nested more deeply than this build reads were left out.", "action_required"});
  }
  std::vector<fs::path> pdfs{body_pdf};
  ++message_depth;
  // Lowers the count on every way out, including a throw from the join; a count left raised would
  // make later messages on this thread reach the limit too early.
  struct DepthGuard {
    ~DepthGuard() { --message_depth; }
  } guard;
  for (size_t k = 0; k < parts.size(); ++k) {
    const int i = static_cast<int>(k) + 1;
    if (i > kMaxAttachments) {
      warnings.push_back({"This message has " + with_thousands(static_cast<int64_t>(parts.size())) +
                              " attachments; only the first " + std::to_string(kMaxAttachments) +
                              " were converted. Open the original to review the rest.",
                          "action_required"});
      break;
    }
    const std::string filename = filename_of(parts[k], i);
    const std::string safe = safe_attachment_name(filename);
    // The name's extension; where it names no format this build converts,
    // the one the part's content type stands for ("photo" sent as image/jpeg).
    // A type the sender only implied (text/plain by default) or a text type
    // given to a named file never decides it.
    const std::string ext = [&] {
      const size_t dot = safe.rfind('.');
      const bool unnamed = dot == std::string::npos || dot + 1 == safe.size();
      std::string named = unnamed ? std::string("bin") : to_lower_ascii(safe.substr(dot + 1));
      if (named != "pdf" && !is_convertible(named) && g_mime_object_get_header(parts[k], "Content-Type")) {
        const std::string typed = extension_for_type(parts[k]);
        const bool text = typed == "txt" || typed == "html" || typed == "csv";
        if (!typed.empty() && (!text || unnamed || named == "bin")) return typed;
      }
      return named;
    }();
    const std::string safe_stem = safe.rfind('.') == std::string::npos ? safe : safe.substr(0, safe.rfind('.'));
    // The number keeps attachments of the same name apart: "01__report.pdf" and "02__report.pdf".
    const std::string number = two_digits(i);
    fs::path raw_file;
    try {
      std::optional<std::string> bytes = payload(parts[k]);
      // Only a missing payload is skipped here; an empty one is written and goes on to convert.
      if (!bytes) {
        warnings.push_back({"Attachment " + filename + " had no payload; skipped.", "action_required"});
        continue;
      }
      raw_file = raw / bounded_filename(raw.string(), number + "__" + safe);
      write_file_atomically(raw_file, *bytes);
    } catch (const std::exception& e) {
      warnings.push_back({"Failed to extract attachment " + filename + ": " + e.what(), "action_required"});
      continue;
    }
    // The outermost message runs at depth 1, so messages attached at depth 8 are still converted
    // and those at depth 9 are refused. Their raw files have been written by then.
    if (message_depth > kMaxMessageDepth && (ext == "eml" || ext == "msg")) {
      warnings.push_back({"Attachment " + filename +
                              ": conversion failed (messages are attached inside each other more deeply than this "
                              "build reads); not included.",
                          "action_required"});
      continue;
    }
    try {
      // `ext` is passed separately because it may come from the content type and differ from the
      // raw file's own extension.
      ConversionResult r = convert(raw_file, attachments, ext, number + "__" + safe_stem);
      for (auto& w : r.extraction_warnings) warnings.push_back({"[" + filename + "] " + w.message, w.severity});
      if (r.pages_written == 0) {
        // A PDF passed through as it came, which cannot be opened (password,
        // damage): joining would skip it without a word.
        warnings.push_back({"Attachment " + filename +
                                ": conversion failed (no page of it can be read; it may be password-protected or "
                                "damaged); not included.",
                            "action_required"});
        continue;
      }
      pdfs.push_back(r.output_pdf_path);
    } catch (const ConversionError& e) {
      // A format this build reads that failed to convert says why; only a
      // format no converter takes is "unsupported".
      if (ext == "pdf" || is_convertible(ext)) {
        warnings.push_back(
            {"Attachment " + filename + ": conversion failed (" + e.what() + "); not included.", "action_required"});
      } else {
        warnings.push_back(
            {"Attachment " + filename + ": unsupported format (" + ext + "); not included.", "action_required"});
      }
    } catch (const std::exception& e) {
      warnings.push_back(
          {"Attachment " + filename + ": conversion failed (" + e.what() + "); not included.", "action_required"});
    }
  }

  ConversionResult result;
  result.output_pdf_path = dest;
  result.method = method;
  result.pages_written = engine::concatenate_pdfs(pdfs, dest);
  std::error_code ec;
  // Removed only after the join, which reads it. The error code keeps a failed removal from
  // throwing away a finished PDF.
  fs::remove(body_pdf, ec);  // best effort
  result.extraction_warnings = std::move(warnings);
  return result;
}

}  // namespace velloran::ingestion::email
