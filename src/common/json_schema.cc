/*
 * Validates a document by handing it and a schema, read afresh from disk on each call, to
 * valijson. The document is first written out as text and parsed again, because the adapter wraps
 * a plain nlohmann::json while Json is the ordered kind. Each error popped from the results passes
 * through location, then the list is sorted and flattened to text. Schema trouble throws Error,
 * while findings about the document are returned.
 */
#include "common/json_schema.h"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <algorithm>
#include <fstream>

#include "common/errors.h"

namespace velloran {

namespace {

// valijson's context is ["<root>", "[documents]", "[0]", ...]; parts lose their brackets and quotes.
std::string location(const std::vector<std::string>& context) {
  std::string out;
  // Index 0 is the root marker and is skipped, so ["<root>", "[documents]", "[0]"] becomes
  // "documents.0".
  for (size_t i = 1; i < context.size(); ++i) {
    std::string part = context[i];
    // Brackets must come off before quotes, since a quoted key has its quotes inside the brackets.
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') part = part.substr(1, part.size() - 2);
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
    out += (out.empty() ? "" : ".") + part;
  }
  return out.empty() ? "<root>" : out;
}

}  // namespace

std::vector<std::string> schema_errors(const std::filesystem::path& schema_file, const Json& document) {
  std::ifstream in(schema_file);
  if (!in) throw Error("Cannot read the schema " + schema_file.string());
  // With exceptions off, malformed text yields a discarded value, which the next line turns into
  // an Error naming the file.
  nlohmann::json schema_doc = nlohmann::json::parse(in, nullptr, false);
  if (schema_doc.is_discarded()) throw Error("The schema " + schema_file.string() + " is not JSON");
  valijson::Schema schema;
  valijson::SchemaParser parser;
  valijson::adapters::NlohmannJsonAdapter schema_adapter(schema_doc);
  try {
    parser.populateSchema(schema_adapter, schema);
  } catch (const std::exception& e) {
    throw Error("The schema " + schema_file.string() + " cannot be used: " + e.what());
  }
  // A file name that is not UTF-8 cannot be held by a strict JSON value: for
  // the check only, such bytes read as U+FFFD (no rule looks at their value).
  const nlohmann::json plain =
      nlohmann::json::parse(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  valijson::adapters::NlohmannJsonAdapter target(plain);
  valijson::ValidationResults results;
  valijson::Validator().validate(schema, target, &results);
  std::vector<std::pair<std::string, std::string>> found;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) found.emplace_back(location(error.context), error.description);
  // Sorting on location alone, and stably, keeps valijson's order among errors at one place.
  // Locations compare as text, so "documents.10" comes before "documents.2".
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [where, what] : found) out.push_back(where + ": " + what);
  return out;
}

}  // namespace velloran
