/*
 * Builds the JSON detail objects that the named refusals are answered with, and names exceptions
 * for logs. A refusal is made with its message, which goes to the base class, and any extra facts,
 * which it keeps as members. When the answer is written, detail() combines a reason word, the text
 * from what() and those facts into a new object. Callers can therefore catch a plain Refusal and
 * still get the full detail through the virtual call.
 */
#include "common/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velloran {

namespace {

// The shared start of most detail objects; callers add their own keys to the returned object. The
// text is copied into the Json, so the pointers need to live only for the call.
Json reason_and_message(const char* reason, const char* message) {
  Json d = Json::object();
  d["reason"] = reason;
  d["message"] = message;
  return d;
}

}  // namespace

ExclusionRefusedError::ExclusionRefusedError(std::string refusal, const std::string& message,
                                             std::vector<int> page_numbers)
    : Refusal(message), refusal_(std::move(refusal)), page_numbers_(std::move(page_numbers)) {}

// "reason" is the same for each exclusion refusal, while "refusal" tells which rule was hit.
// "page_numbers" is present even without pages, as an empty array.
Json ExclusionRefusedError::detail() const {
  Json d = Json::object();
  d["reason"] = "exclusion_refused";
  d["refusal"] = refusal_;
  d["message"] = what();
  d["page_numbers"] = page_numbers_;
  return d;
}

SourceMissingError::SourceMissingError(std::string reason, const std::string& message, std::string filename)
    : Refusal(message), reason_(std::move(reason)), filename_(std::move(filename)) {}

// Here the reason word comes from whoever throws, unlike the fixed words of the other refusals.
Json SourceMissingError::detail() const {
  Json d = reason_and_message(reason_.c_str(), what());
  d["filename"] = filename_;
  return d;
}

PagesNotViewedError::PagesNotViewedError(const std::string& message, std::vector<int> page_numbers)
    : Refusal(message), page_numbers_(std::move(page_numbers)) {}

Json PagesNotViewedError::detail() const {
  Json d = reason_and_message("pages_not_viewed", what());
  d["page_numbers"] = page_numbers_;
  return d;
}

OriginLockedError::OriginLockedError(const std::string& message, std::string origin_string)
    : Refusal(message), origin_string_(std::move(origin_string)) {}

Json OriginLockedError::detail() const {
  Json d = reason_and_message("origin_locked", what());
  d["origin_string"] = origin_string_;
  return d;
}

Json GroupEndedError::detail() const { return reason_and_message("group_ended", what()); }

Json FollowerGroundsError::detail() const { return reason_and_message("follower_grounds", what()); }

DocumentExcludedError::DocumentExcludedError(const std::string& message, std::string document_id)
    : Refusal(message), document_id_(std::move(document_id)) {}

Json DocumentExcludedError::detail() const {
  Json d = reason_and_message("document_excluded", what());
  d["document_id"] = document_id_;
  return d;
}

GroundsContradictError::GroundsContradictError(const std::string& message, std::vector<std::string> tags)
    : Refusal(message), tags_(std::move(tags)) {}

Json GroundsContradictError::detail() const {
  Json d = reason_and_message("grounds_contradict", what());
  d["tags"] = tags_;
  return d;
}

KeptOriginOnPageError::KeptOriginOnPageError(const std::string& message, std::vector<int> page_numbers,
                                             std::vector<std::string> origin_strings)
    : Refusal(message), page_numbers_(std::move(page_numbers)), origin_strings_(std::move(origin_strings)) {}

// The two lists are written independently, each in the order it was given; nothing here pairs a
// page with a string.
Json KeptOriginOnPageError::detail() const {
  Json d = reason_and_message("kept_origin_on_page", what());
  d["page_numbers"] = page_numbers_;
  d["origin_strings"] = origin_strings_;
  return d;
}

std::string exception_type_name(const std::exception& e) {
  // typeid on a reference to a polymorphic type gives the type of the object thrown, so a
  // ValueError caught as std::exception is still named as ValueError.
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it is released with free, not delete. If
  // demangling fails, the raw name is returned, such as "N8velloran10ValueErrorE".
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return (status == 0 && demangled) ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace velloran
