#include "parsers/csv_dialect.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace velloran::ingestion {

namespace {

constexpr std::array<char, 5> kDelimiters = {',', '\t', ';', '|', ':'};  // in order of preference on a tie
constexpr std::array<char, 2> kQuotes = {'"', '\''};

// The sample cut at its last line break: the last line may be cut short.
std::string_view whole_lines(std::string_view sample) {
  const size_t end = sample.find_last_of("\r\n");
  return end == std::string_view::npos || end == 0 ? sample : sample.substr(0, end);
}

// How often `quote` opens or closes a field next to `delimiter`: "a,"b",c".
int quoted_fields_next_to(std::string_view s, char quote, char delimiter) {
  int count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != quote) continue;
    size_t before = i;
    while (before > 0 && s[before - 1] == ' ') --before;
    size_t after = i + 1;
    while (after < s.size() && s[after] == ' ') ++after;
    if ((before > 0 && s[before - 1] == delimiter) || (after < s.size() && s[after] == delimiter)) ++count;
  }
  return count;
}

// The share of rows (read with `d`) holding the most common number of
// fields, when that number is above one; 0 otherwise.
double consistency(std::string_view sample, const CsvDialect& d, size_t* fields) {
  const auto rows = read_csv(sample, d);
  if (rows.empty()) return 0;
  std::map<size_t, int> counts;
  for (const auto& r : rows) {
    if (!(r.size() == 1 && r[0].empty())) ++counts[r.size()];
  }
  if (counts.empty()) return 0;
  const auto mode =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (mode->first < 2) return 0;
  int total = 0;
  for (const auto& [n, c] : counts) total += c;
  *fields = mode->first;
  return static_cast<double>(mode->second) / total;
}

}  // namespace

std::optional<CsvDialect> sniff_csv_dialect(std::string_view sample) {
  sample = whole_lines(sample);
  if (sample.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;

  // The quote: the candidate seen most often around fields.
  char quote = '"';
  int best_quoted = 0;
  for (char q : kQuotes) {
    for (char d : kDelimiters) {
      const int n = quoted_fields_next_to(sample, q, d);
      if (n > best_quoted) {
        best_quoted = n;
        quote = q;
      }
    }
  }

  // The delimiter: the one that splits the most rows into the same number
  // of fields (more fields breaking a tie, then the order of preference).
  std::optional<CsvDialect> best;
  double best_score = 0;
  size_t best_fields = 0;
  for (char d : kDelimiters) {
    CsvDialect dialect{d, quote, true, false};
    size_t fields = 0;
    const double score = consistency(sample, dialect, &fields);
    if (score > best_score + 1e-9 || (score > 0 && std::abs(score - best_score) <= 1e-9 && fields > best_fields)) {
      best = dialect;
      best_score = score;
      best_fields = fields;
    }
  }
  if (!best || best_score < 0.5) return std::nullopt;

  // Blanks after the delimiter, when most delimiters are followed by one.
  int followed = 0, total = 0;
  bool in_quote = false;
  for (size_t i = 0; i < sample.size(); ++i) {
    if (sample[i] == best->quote) in_quote = !in_quote;
    if (!in_quote && sample[i] == best->delimiter) {
      ++total;
      if (i + 1 < sample.size() && sample[i + 1] == ' ') ++followed;
    }
  }
  best->skip_initial_space = best->delimiter != ' ' && total > 0 && followed * 2 > total;
  return best;
}

std::vector<std::vector<std::string>> read_csv(std::string_view text, const CsvDialect& d) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false;
  bool field_started = false;  // something (even "") was read for this field
  bool quoted_field = false;

  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    field_started = false;
    quoted_field = false;
  };
  auto end_row = [&] {
    end_field();
    rows.push_back(std::move(row));
    row.clear();
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == d.quote) {
        if (d.double_quote && i + 1 < text.size() && text[i + 1] == d.quote) {
          field.push_back(c);
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field.push_back(c);
      }
      continue;
    }
    if (c == d.delimiter) {
      end_field();
      if (d.skip_initial_space) {
        while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
      continue;
    }
    if (c == d.quote && !field_started && !quoted_field) {
      in_quotes = true;
      quoted_field = true;
      field_started = true;
      continue;
    }
    field_started = true;
    field.push_back(c);
  }
  if (!field.empty() || field_started || !row.empty() || in_quotes) end_row();
  return rows;
}

}  // namespace velloran::ingestion
