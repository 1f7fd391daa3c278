// What the readers of Office Open XML packages share: element and
// attribute names without their prefixes, parts parsed with their errors
// told, relationships resolved. Not for use outside office/.
#pragma once

#include <pugixml.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/office/zip_package.h"

namespace velloran::ingestion::office::parts {

inline constexpr int kMaxDepth = 200;  // nesting read from outside files, at most

std::string_view local_name(const pugi::xml_node& n);
std::string_view local_name(const pugi::xml_attribute& a);
// The first child element of that local name; an empty node when none.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local);
// The attribute of that local name; "" when none.
std::string attr(const pugi::xml_node& n, std::string_view local);
// A property switched on: present, with no val or a val other than false.
bool switched_on(const pugi::xml_node& properties, std::string_view local);
pugi::xml_node first_descendant(const pugi::xml_node& n, std::string_view local, int depth = 0);

struct XmlPart {
  pugi::xml_document doc;
  bool ok = false;
};

// Parses a part; `required` parts that are missing or not XML are errors
// (OfficeExtractError), others come back not ok.
std::unique_ptr<XmlPart> load(const ZipPackage& package, const std::string& name, bool required);

// Relationship id → target part name (or the URL of an external target).
std::map<std::string, std::string> relationships(const ZipPackage& package, const std::string& part);
// The parts `part` relates to by a relationship whose type ends with
// `type` ("/comments", "/notesSlide"), in the order listed; internal ones only.
std::vector<std::string> related_parts(const ZipPackage& package, const std::string& part, std::string_view type);

std::string trimmed(std::string_view s);

}  // namespace velloran::ingestion::office::parts
