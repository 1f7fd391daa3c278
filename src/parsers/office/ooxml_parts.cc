/*
 * Looks up elements and attributes by name without namespace prefix, parses package parts into XML
 * documents, and follows a part's relationships to other parts. The relationship readers go
 * through load for the .rels part that sits beside a part, and one that is missing or not XML
 * simply means no relationships. Internal targets come back as full part names, ready to be passed
 * to load again.
 */
#include "parsers/office/ooxml_parts.h"

#include <cstring>

#include "common/text.h"
#include "parsers/office/office_extractor.h"

namespace velloran::ingestion::office::parts {

// The view points into the name held by the document, so it must not outlive that document.
// "w:val" gives "val"; a name without a colon comes back whole.
std::string_view local_name(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

std::string_view local_name(const pugi::xml_attribute& a) {
  const char* name = a.name();
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && local_name(c) == local) return c;
  }
  return {};
}

// A missing attribute and an empty one both give "", so callers cannot tell them apart.
std::string attr(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_attribute a : n.attributes()) {
    if (local_name(a) == local) return a.value();
  }
  return "";
}

// A property switched on: present, with no val or a val other than false.
bool switched_on(const pugi::xml_node& properties, std::string_view local) {
  pugi::xml_node p = child(properties, local);
  if (!p) return false;
  const std::string v = attr(p, "val");
  return v.empty() || (v != "0" && v != "false" && v != "off" && v != "none");
}

// Searches depth first, so a match deep inside an earlier child wins over a later direct child.
// The depth limit bounds the recursion on files nested without end.
pugi::xml_node first_descendant(const pugi::xml_node& n, std::string_view local, int depth) {
  if (depth > kMaxDepth) return {};
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (local_name(c) == local) return c;
    if (pugi::xml_node d = first_descendant(c, local, depth + 1)) return d;
  }
  return {};
}

// Parses a part; `required` parts that are missing or not XML are errors.
std::unique_ptr<XmlPart> load(const ZipPackage& package, const std::string& name, bool required) {
  // Held by pointer because pugi documents cannot be copied and nodes refer back to their
  // document; the caller keeps the part alive while it uses any node.
  auto part = std::make_unique<XmlPart>();
  // A ZipPackageError thrown here passes through even when the part is not required.
  std::optional<std::string> bytes = package.read(name);
  if (!bytes) {
    if (required) throw OfficeExtractError("the package has no " + name);
    return part;
  }
  pugi::xml_parse_result r = part->doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default);
  if (!r) {
    if (required) throw OfficeExtractError(name + " is not readable XML: " + r.description());
    return part;
  }
  part->ok = true;
  return part;
}

// Relationship id → target part name (or the URL of an external target).
std::map<std::string, std::string> relationships(const ZipPackage& package, const std::string& part) {
  const size_t slash = part.rfind('/');
  // The folder keeps its slash: "word/document.xml" leads to "word/_rels/document.xml.rels".
  const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  std::map<std::string, std::string> out;
  auto rels = load(package, folder + "_rels/" + file + ".rels", false);
  if (!rels->ok) return out;
  for (pugi::xml_node r : rels->doc.document_element().children()) {
    if (local_name(r) != "Relationship") continue;
    const std::string target = attr(r, "Target");
    // When an Id occurs twice, the later entry replaces the earlier.
    out[attr(r, "Id")] = attr(r, "TargetMode") == "External" ? target : resolve_part_name(part, target);
  }
  return out;
}

std::vector<std::string> related_parts(const ZipPackage& package, const std::string& part, std::string_view type) {
  const size_t slash = part.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  std::vector<std::string> out;
  auto rels = load(package, folder + "_rels/" + file + ".rels", false);
  if (!rels->ok) return out;
  for (pugi::xml_node r : rels->doc.document_element().children()) {
    const std::string kind = attr(r, "Type");
    // The size test comes first because the subtraction below it would wrap for a type shorter
    // than the suffix.
    if (local_name(r) != "Relationship" || attr(r, "TargetMode") == "External" || kind.size() < type.size() ||
        kind.compare(kind.size() - type.size(), type.size(), type) != 0) {
      continue;
    }
    out.push_back(resolve_part_name(part, attr(r, "Target")));
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

}  // namespace velloran::ingestion::office::parts
