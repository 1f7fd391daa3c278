#include "db/statuses.h"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace velloran::db {
namespace {

constexpr std::array<std::string_view, 8> kMatterNames = {"created",   "indexing",  "detecting", "review",
                                                          "redacting", "completed", "failed",    "cancelled"};
constexpr std::array<std::string_view, 8> kDocumentNames = {"indexed",  "detecting", "detected", "reviewing",
                                                            "reviewed", "redacting", "redacted", "failed"};

constexpr std::array<std::string_view, 4> kPageNames = {"pending", "in_progress", "completed", "confirmed_clear"};

using M = MatterStatus;
using D = DocumentStatus;

// A set of states as bits, so a table row is a value and not a temporary list.
template <typename S>
constexpr uint32_t set_of(std::initializer_list<S> states) {
  uint32_t bits = 0;
  for (S s : states) bits |= 1u << static_cast<unsigned>(s);
  return bits;
}

// For each target, the states a Matter may reach it from (besides itself).
// A detection run restores the status it found when it stops early, so
// `detecting` leads back to every state a run may start from. Cancelling
// stops no running work, so a run that was going on ends as it would have.
uint32_t matter_sources(M to) {
  switch (to) {
    case M::kCreated:  // import finished, a detection run restored, a vanished source came back
      return set_of<M>({M::kIndexing, M::kDetecting, M::kFailed, M::kCancelled});
    case M::kIndexing:  // creation, re-import
      return set_of<M>({M::kCreated, M::kFailed, M::kCancelled});
    case M::kDetecting:
      return set_of<M>({M::kCreated, M::kReview, M::kCompleted, M::kFailed, M::kCancelled});
    case M::kReview:  // a run ends; a stopped run restores; start-up healing
      return set_of<M>({M::kCreated, M::kDetecting, M::kRedacting, M::kCompleted, M::kFailed, M::kCancelled});
    case M::kRedacting:  // a Redact run may start from any settled state
      return set_of<M>({M::kCreated, M::kDetecting, M::kReview, M::kCompleted, M::kFailed, M::kCancelled});
    case M::kCompleted:  // a folder with no documents; the end of a Redact run; a restore
      return set_of<M>(
          {M::kCreated, M::kIndexing, M::kDetecting, M::kReview, M::kRedacting, M::kFailed, M::kCancelled});
    case M::kFailed:  // an error escaping any run
      return set_of<M>(
          {M::kCreated, M::kIndexing, M::kDetecting, M::kReview, M::kRedacting, M::kCompleted, M::kCancelled});
    case M::kCancelled:  // the operator stops a Matter that is not finished
      return set_of<M>({M::kCreated, M::kIndexing, M::kDetecting, M::kReview, M::kRedacting, M::kFailed});
  }
  return 0;
}

// A document enters as `indexed` and never returns there; an output makes it
// `redacted` only from `reviewed`; `redacting` is never written. Detection,
// the page recompute, retries and healing may otherwise move it anywhere.
uint32_t document_sources(D to) {
  switch (to) {
    case D::kIndexed:
    case D::kRedacting:
      return 0;
    case D::kRedacted:
      return set_of<D>({D::kReviewed});
    case D::kDetecting:
    case D::kDetected:
    case D::kReviewing:
    case D::kReviewed:
    case D::kFailed:
      return set_of<D>(
          {D::kIndexed, D::kDetecting, D::kDetected, D::kReviewing, D::kReviewed, D::kRedacted, D::kFailed});
  }
  return 0;
}

template <typename S, size_t N>
std::optional<S> named(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<S>(i);
  return std::nullopt;
}

template <typename S>
bool allowed(uint32_t sources, S from, S to) {
  return from == to || (sources & (1u << static_cast<unsigned>(from))) != 0;
}

template <typename S, size_t N>
std::string sources_sql(const std::array<std::string_view, N>& names, uint32_t sources, S to) {
  std::string out = "'" + std::string(status_name(to)) + "'";
  for (size_t i = 0; i < N; ++i)
    if (sources & (1u << i)) out += ", '" + std::string(names[i]) + "'";
  return out;
}

}  // namespace

std::string_view status_name(MatterStatus s) { return kMatterNames.at(static_cast<size_t>(s)); }
std::string_view status_name(DocumentStatus s) { return kDocumentNames.at(static_cast<size_t>(s)); }
std::optional<MatterStatus> matter_status_named(std::string_view name) { return named<M>(kMatterNames, name); }
std::optional<DocumentStatus> document_status_named(std::string_view name) { return named<D>(kDocumentNames, name); }
std::string_view status_name(PageStatus s) { return kPageNames.at(static_cast<size_t>(s)); }
std::optional<PageStatus> page_status_named(std::string_view name) { return named<PageStatus>(kPageNames, name); }
bool is_done(PageStatus s) { return s == PageStatus::kCompleted || s == PageStatus::kConfirmedClear; }

MatterStatus stored_matter_status(std::string_view name) {
  if (auto s = matter_status_named(name)) return *s;
  throw std::logic_error("Unknown Matter status '" + std::string(name) + "'");
}

DocumentStatus stored_document_status(std::string_view name) {
  if (auto s = document_status_named(name)) return *s;
  throw std::logic_error("Unknown document status '" + std::string(name) + "'");
}

PageStatus stored_page_status(std::string_view name) {
  if (auto s = page_status_named(name)) return *s;
  throw std::logic_error("Unknown page status '" + std::string(name) + "'");
}

bool move_allowed(MatterStatus from, MatterStatus to) { return allowed(matter_sources(to), from, to); }
bool move_allowed(DocumentStatus from, DocumentStatus to) { return allowed(document_sources(to), from, to); }

std::string allowed_sources_sql(MatterStatus to) { return sources_sql(kMatterNames, matter_sources(to), to); }
std::string allowed_sources_sql(DocumentStatus to) { return sources_sql(kDocumentNames, document_sources(to), to); }

}  // namespace velloran::db
