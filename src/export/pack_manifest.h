// A document's manifest as a pack carries it: the stored manifest with the
// source's path cut to its file name, as indented JSON in strict UTF-8 (a
// byte of a file name that is not UTF-8 written as U+FFFD), with the tally
// of its entries' categories and tags that disclosure.json reports. A stored
// manifest that cannot be read is carried as its id and raw text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "db/manifest_repository.h"

namespace velloran::exporting {

// Categories and tags over a manifest's entries: a flat `entries` (or, when
// there is none, `redactions`) list, plus every list under
// `entries_by_page`. A category counts trimmed and when not blank.
struct EntryTally {
  int64_t categorised = 0;
  std::map<std::string, int64_t> by_category;
  std::map<std::string, int64_t> by_tag;
};

// JSON as a pack carries it: indented by two, strict UTF-8, one newline at the end.
std::string pack_json_text(const Json& value);

struct PackManifest {
  std::string text;  // the member's bytes
  EntryTally tally;
};

// Manifests are many and large, so one is rewritten as it is read (see
// read_json_events) rather than built and written out again; a text that
// reading cannot take is built.
PackManifest pack_manifest(const db::ManifestRecord& manifest);

// The two ways, each whole, so that they can be held to giving the same
// member: the streamed one answers nothing for a text it cannot take.
std::optional<PackManifest> streamed_pack_manifest(const std::string& stored);
PackManifest built_pack_manifest(const db::ManifestRecord& manifest);

}  // namespace velloran::exporting
