#include "parsers/office/office_content.h"

#include "common/text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

namespace velloran::ingestion::office {

namespace {

std::string escape_cell(const std::string& cell) {
  std::string out;
  out.reserve(cell.size());
  for (size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    if (c == '|')
      out += "\\|";
    else if (c == '\r')
      continue;
    else if (c == '\n')
      out += "<br>";
    else
      out.push_back(c);
  }
  // Blanks around the cell are the table's own padding.
  const size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

std::string one_line(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

std::string to_markdown(const Content& content) {
  std::string out;
  for (const Block& b : content) {
    switch (b.kind) {
      case Block::Kind::kHeading:
        out += std::string(static_cast<size_t>(std::max(1, std::min(b.level, 3))), '#') + " " + one_line(b.text);
        break;
      case Block::Kind::kParagraph:
        out += b.text;
        break;
      case Block::Kind::kListItem:
        out += (b.marker.empty() ? std::string("- ") : b.marker + " ") + one_line(b.text);
        break;
      case Block::Kind::kImage:
        out += "![" + one_line(b.text) + "](" + b.target + ")";
        break;
      case Block::Kind::kTable: {
        size_t columns = 0;
        for (const auto& r : b.rows) columns = std::max(columns, r.size());
        if (b.rows.empty() || columns == 0) continue;
        for (size_t i = 0; i < b.rows.size(); ++i) {
          out += "|";
          for (size_t c = 0; c < columns; ++c) {
            out += " " + (c < b.rows[i].size() ? escape_cell(b.rows[i][c]) : std::string()) + " |";
          }
          out += "\n";
          if (i == 0) {
            out += "|";
            for (size_t c = 0; c < columns; ++c) out += " --- |";
            out += "\n";
          }
        }
        break;
      }
    }
    out += "\n\n";
  }
  return out;
}

std::string to_plain_text(const Content& content) {
  std::string out;
  for (const Block& b : content) {
    switch (b.kind) {
      case Block::Kind::kImage:
        out += b.text.empty() ? "[image]" : "[image: " + one_line(b.text) + "]";
        break;
      case Block::Kind::kTable:
        for (const auto& row : b.rows) {
          for (size_t c = 0; c < row.size(); ++c) out += (c ? "\t" : "") + one_line(row[c]);
          out += "\n";
        }
        break;
      case Block::Kind::kListItem:
        out += (b.marker.empty() ? std::string("- ") : b.marker + " ") + b.text;
        break;
      default:
        out += b.text;
    }
    out += "\n";
  }
  return out;
}

std::string general_number(double v) {
  if (!std::isfinite(v)) return "";
  char buf[40];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.15g", v);
  }
  return buf;
}

std::string unescape_cell(const std::string& cell) {
  std::string out;
  out.reserve(cell.size());
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') {
      out.push_back('|');
      ++i;
    } else if (cell.compare(i, 4, "<br>") == 0) {
      out.push_back('\n');
      i += 3;
    } else {
      out.push_back(cell[i]);
    }
  }
  return out;
}

std::string printed_margin_text(std::string_view code) {
  std::string text;
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] != '&' || i + 1 >= code.size()) {
      text += code[i];
      continue;
    }
    const char c = code[++i];
    if (c == '&') {
      text += '&';
    } else if (c == 'L' || c == 'C' || c == 'R') {
      if (!text.empty() && text.back() != ' ') text += "  ";
    } else if (c == '"') {
      const size_t end = code.find('"', i + 1);  // a font name
      i = end == std::string_view::npos ? code.size() : end;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i + 1 < code.size() && std::isdigit(static_cast<unsigned char>(code[i + 1]))) ++i;  // a font size
    } else {
      static const std::map<char, const char*> fields = {{'P', "[page]"}, {'N', "[pages]"},  {'D', "[date]"},
                                                         {'T', "[time]"}, {'F', "[file]"},   {'A', "[sheet]"},
                                                         {'Z', "[path]"}, {'G', "[picture]"}};
      if (auto it = fields.find(c); it != fields.end()) text += it->second;
    }
  }
  return std::string(trim(text));
}

}  // namespace velloran::ingestion::office
