/*
 * Keeps one growing list of people for a run and notes, for each document, which stretch of it was
 * known before the scan and which stretch the scan added. Positions in the list stand for time, so
 * next() and scanned() must take turns, document by document, and second_readings() comes after
 * the last scan.
 */
#include "services/matter_people.h"

#include <utility>

namespace velloran::services {

bool MatterPeopleRun::add(engine::NamedPerson person) {
  if (!names_.insert(person.words).second) return false;
  people_.push_back(std::move(person));
  return true;
}

void MatterPeopleRun::seed(std::vector<engine::NamedPerson> people) {
  for (engine::NamedPerson& p : people) add(std::move(p));
}

engine::MatterPeople MatterPeopleRun::next() const {
  engine::MatterPeople p;
  p.known = people_;
  return p;
}

void MatterPeopleRun::scanned(size_t index, const std::string& filename, engine::MatterPeople read) {
  Read r;
  r.index = index;
  r.known = people_.size();
  r.own_from = people_.size();
  // A person named in two documents is followed from the first.
  for (engine::NamedPerson& p : read.found) {
    p.document = filename;
    add(std::move(p));
  }
  r.own_to = people_.size();
  r.word_keys = std::move(read.word_keys);
  reads_.push_back(std::move(r));
}

std::vector<std::pair<size_t, engine::MatterPeople>> MatterPeopleRun::second_readings() const {
  std::vector<std::pair<size_t, engine::MatterPeople>> out;
  for (const Read& r : reads_) {
    engine::MatterPeople again;
    again.mentions_only = true;
    again.word_keys = r.word_keys;
    // With five people known before a document and two added by it, the loop starts at 5, skips 5
    // and 6, and tries 7 onwards.
    for (size_t i = r.known; i < people_.size(); ++i) {
      if (i >= r.own_from && i < r.own_to) continue;  // its own
      if (people_[i].words.size() >= 2 && again.may_mention(people_[i])) again.known.push_back(people_[i]);
    }
    if (!again.known.empty()) out.emplace_back(r.index, std::move(again));
  }
  return out;
}

}  // namespace velloran::services
