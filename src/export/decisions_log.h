// The Matter's audit log as the disclosure pack carries it: one JSON line
// per review_actions row, in the order the decisions were made, each stating
// what the action did to the document and chained to the line before by
// SHA-256, so that a line removed, inserted, reordered or edited shows.
//
// entry hash = SHA-256(previous hash as 64 lowercase hex, "" for the first
//              line, immediately followed by the record's canonical form)
// canonical form = the record without entry_sha256, keys sorted by code
//              point at every level, no whitespace, ASCII-only escapes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/review_action_repository.h"

namespace velloran::exporting {

// The seal stored in disclosure.json as decisions_chain.
struct DecisionsChain {
  std::string genesis_sha256;
  std::string final_sha256;
  int64_t entry_count = 0;
  Json to_json() const;
};

// What an action did to the document: "redacted", "kept", "dismissed",
// "excluded", "included", or none.
std::optional<std::string> decision_outcome(const std::string& action_type,
                                            const std::optional<std::string>& new_status);

// The record of one audit row (from list_for_decisions_log), keys in line order.
Json decision_record(const db::LoggedAction& logged);

std::string canonical_form(const Json& record);
std::string entry_hash(const std::string& previous, const Json& record);

// Writes the file (empty when the Matter has no rows) and returns the seal,
// or none when there are no rows. The file appears whole or not at all.
std::optional<DecisionsChain> write_decisions_jsonl(db::ReviewActionRepository& reviews, const std::string& job_id,
                                                    const std::filesystem::path& path);
// The same seal without writing anything.
std::optional<DecisionsChain> compute_decisions_chain(db::ReviewActionRepository& reviews, const std::string& job_id);

}  // namespace velloran::exporting
