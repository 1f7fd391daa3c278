// The person a request Matter discloses data about, and the test of whether
// a detected item is theirs.
//
// Under a subject access request the requester is entitled to their own
// personal data; what is withheld is other people's. Detection therefore
// keeps (proposes, never redacts) the subject's own items and marks other
// people's as third-party data. The test is deliberately narrow: an item is
// the subject's only when its value is one the operator recorded for them
// (compared in a normalised form), or, for a name, one of the forms people
// write a name in. A given name alone is the subject's only when the
// detector tied it to the subject's full name in the same document.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine_types/types.h"

namespace velloran::engine {

struct DataSubject {
  std::string name;
  std::vector<std::string> other_names;  // maiden name, known-as, initials
  std::vector<std::string> email_addresses;
  std::vector<std::string> phone_numbers;
  std::vector<std::string> addresses;        // current and previous, one per entry
  std::optional<std::string> date_of_birth;  // YYYY-MM-DD
  std::vector<std::string> references;       // customer, NHS, National Insurance, case numbers

  // Nothing recorded that could match an item.
  bool empty() const;
  // The object the API answers: every key, lists in the order given.
  Json to_json() const;
  // Reads the API's object. Absent keys are empty; entries are trimmed and
  // blank ones dropped. Throws SubjectFieldError naming the first field that
  // is not of its shape.
  static DataSubject from_json(const Json& object);
};

class SubjectFieldError : public std::invalid_argument {
 public:
  SubjectFieldError(std::string field, const std::string& message)
      : std::invalid_argument(message), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Built once per run from the subject; pure and cheap to query.
class SubjectMatcher {
 public:
  explicit SubjectMatcher(const DataSubject& subject);

  // Whether a detected item of `category` (its detection pattern telling a
  // postcode from an address line) whose text is `text` is the subject's.
  // `person` is the full name the detector tied a name mention to, if any.
  bool is_subjects(CandidateCategory category, const std::string& pattern_id, const std::string& text,
                   const std::string& person = "") const;
  bool is_subjects(const Candidate& c) const;

  // The subject's names of two words or more, each as its words as written
  // (titles left out): what the prose reader is handed so their mentions are
  // found across the Matter.
  const std::vector<std::vector<std::string>>& name_forms() const { return written_names_; }

 private:
  bool name_matches(const std::vector<std::string>& words, bool titled) const;

  std::vector<std::vector<std::string>> names_;  // lower-cased words
  std::vector<std::vector<std::string>> written_names_;
  std::vector<std::string> emails_, phones_, postcodes_, references_;
  std::vector<std::vector<std::string>> addresses_;  // lower-cased words
  std::optional<std::string> dob_;                   // YYYY-MM-DD
};

// The item categories that hold a person's data, for the third-party mark.
bool holds_personal_data(CandidateCategory c);

}  // namespace velloran::engine
