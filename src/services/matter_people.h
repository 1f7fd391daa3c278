// The people a whole-Matter detection run meets, document by document. Each
// document is scanned knowing the people the documents before it named with
// strong evidence, so its other mentions of them are proposed in the same
// reading; a document read before someone it may mention was named is read
// once more at the end of the run for those mentions alone.
//
// Whether a document may mention a person is told from the keys of its
// capitalised words (engine::MatterPeople::may_mention), so only documents
// holding the person's surname are read twice. Memory: the people named and
// a few keys per distinct capitalised word of each document. Not
// thread-safe: one run, one thread.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/detectors.h"

namespace velloran::services {

class MatterPeopleRun {
 public:
  // People named before the run began (by earlier runs, in documents this
  // run does not read): every document of the run is handed them.
  void seed(std::vector<engine::NamedPerson> people);

  // What the scan of the next document is handed: everyone named so far.
  engine::MatterPeople next() const;

  // The scan of document `index` of the run (shown as `filename`) is done:
  // `read` is what next() gave it, filled in by the scan.
  void scanned(size_t index, const std::string& filename, engine::MatterPeople read);

  // The second readings the run still owes, in document order: each
  // document and what to hand its scan (the people named after it whom it
  // may mention; mentions only).
  std::vector<std::pair<size_t, engine::MatterPeople>> second_readings() const;

  const std::vector<engine::NamedPerson>& people() const { return people_; }

 private:
  struct Read {
    size_t index = 0;
    std::vector<uint64_t> word_keys;
    size_t known = 0;                 // people_ named before this document was read
    size_t own_from = 0, own_to = 0;  // people_ this document named
  };
  // Adds a person not yet named; false when their words are known.
  bool add(engine::NamedPerson person);

  std::vector<engine::NamedPerson> people_;   // in the order first named, each once
  std::set<std::vector<std::string>> names_;  // the words of people_
  std::vector<Read> reads_;
};

}  // namespace velloran::services
