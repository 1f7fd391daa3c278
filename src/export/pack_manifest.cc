/*
 * Turns a stored manifest into the text a pack carries and counts its categories and tags on the
 * way. The usual route feeds the reader's events to StreamedManifest, which writes the output and
 * tallies each entry as it closes; when the reader refuses the text, the fallback builds a Json
 * value, cuts the path, dumps it and tallies the result. Both routes must agree on text and tally,
 * so a change to escapes, indentation or counting rules in one has to be made in the other. A
 * StreamedManifest serves one pass, because finishing moves its output away.
 */
#include "export/pack_manifest.h"

#include <array>
#include <vector>

#include "common/json_events.h"
#include "common/paths.h"
#include "common/text.h"

namespace velloran::exporting {

namespace {

// Both routes count through here, so " Health " and "Health" land under one key, and a blank
// category adds to neither the total nor the map.
void count_category(EntryTally& t, std::string_view category) {
  const std::string_view trimmed = trim(category);
  if (trimmed.empty()) return;
  ++t.categorised;
  ++t.by_category[std::string(trimmed)];
}

void add_tally(EntryTally& into, const EntryTally& from) {
  into.categorised += from.categorised;
  for (const auto& [k, v] : from.by_category) into.by_category[k] += v;
  for (const auto& [k, v] : from.by_tag) into.by_tag[k] += v;
}

// The presence of "entries" decides, not its type: a manifest with both keys never has its
// "redactions" counted, even when "entries" is no list. Lists by page are added in either case.
EntryTally tally_entries(const Json& manifest) {
  EntryTally t;
  if (!manifest.is_object()) return t;
  auto count = [&t](const Json& list) {
    if (!list.is_array()) return;
    for (const Json& e : list) {
      if (!e.is_object()) continue;
      if (e.contains("category") && e["category"].is_string()) count_category(t, e["category"].get<std::string>());
      // "tags" wins by being present: an entry with an empty "tags" and "x" under "operator_tags"
      // counts no tag.
      const char* tag_key = e.contains("tags") ? "tags" : "operator_tags";
      if (e.contains(tag_key) && e[tag_key].is_array()) {
        for (const Json& tag : e[tag_key]) {
          if (tag.is_string() && !tag.get<std::string>().empty()) ++t.by_tag[tag.get<std::string>()];
        }
      }
    }
  };
  if (manifest.contains("entries")) {
    count(manifest["entries"]);
  } else if (manifest.contains("redactions")) {
    count(manifest["redactions"]);
  }
  if (manifest.contains("entries_by_page") && manifest["entries_by_page"].is_object()) {
    for (const auto& [page, list] : manifest["entries_by_page"].items()) count(list);
  }
  return t;
}

// What built_pack_manifest writes, written as the stored text is read: the
// same indentation, escapes and numbers as Json::dump(2), the tally taken
// on the way. Each open container has a role, known from its parent's role
// and the key it stands under; only entries are tallied.
class StreamedManifest : public JsonEvents {
 public:
  // Indentation makes the text grow, so half as much again is reserved: 1,000 stored bytes reserve
  // 1,500.
  explicit StreamedManifest(size_t stored_size) { out_.reserve(stored_size + stored_size / 2); }

  PackManifest finish() {
    PackManifest m;
    m.text = std::move(out_);
    m.text += '\n';
    // The choice waits until the end because "redactions" may come before "entries" in the text;
    // both lists were tallied while reading, and the one not chosen is dropped.
    if (has_entries_) {
      m.tally = std::move(lists_[kEntries]);
    } else if (has_redactions_) {
      m.tally = std::move(lists_[kRedactions]);
    }
    add_tally(m.tally, lists_[kByPage]);
    return m;
  }

  bool null() override { return word("null"); }
  bool boolean(bool value) override { return word(value ? "true" : "false"); }
  bool integer(int64_t value) override { return word(std::to_string(value)); }
  bool unsigned_integer(uint64_t value) override { return word(std::to_string(value)); }
  // The number goes through Json's own dump, so that its digits match those of the built route.
  bool floating(double value) override { return word(Json(value).dump()); }

  bool string(std::string& value) override {
    begin_value();
    const Role parent = parent_role();
    // The value is shortened before it is written, and only directly under the top object; a
    // "document_path" deeper down stays as stored.
    if (parent == Role::kTop && key_ == "document_path") value = basename_any_platform(value);
    if (parent == Role::kEntry && key_ == "category") {
      entry_.category = value;
      entry_.has_category = true;
    }
    if (parent == Role::kTags || parent == Role::kOperatorTags) {
      (parent == Role::kTags ? entry_.tags : entry_.operator_tags).push_back(value);
    }
    quoted(value);
    return true;
  }

  bool key(std::string& value) override {
    Open& object = open_.back();
    separate(object);
    quoted(value);
    out_ += ": ";
    // Seeing the key is enough, whatever value follows, which matches the contains() tests of
    // tally_entries.
    if (object.role == Role::kTop) {
      has_entries_ = has_entries_ || value == "entries";
      has_redactions_ = has_redactions_ || value == "redactions";
    }
    if (object.role == Role::kEntry && value == "tags") entry_.has_tags = true;
    // A nested container overwrites this, which does no harm: the next value in an object brings
    // its own key first, and items of a list are placed by their parent's role alone.
    key_ = value;
    return true;
  }

  bool start_object() override { return start('{', child_role(false)); }
  bool end_object() override { return end('}'); }
  bool start_array() override { return start('[', child_role(true)); }
  bool end_array() override { return end(']'); }

 private:
  enum class Role { kOther, kTop, kByPage, kList, kEntry, kTags, kOperatorTags };
  // Which list an entry is in; a manifest's tally takes some of them.
  enum List { kEntries, kRedactions, kByPage, kLists };
  struct Open {
    Role role;
    List list;  // for a list and an entry
    bool object;
    size_t items = 0;
  };
  struct Entry {
    std::string category;
    bool has_category = false, has_tags = false;
    std::vector<std::string> tags, operator_tags;  // the strings of each key's list, when it is one
  };

  Role parent_role() const { return open_.empty() ? Role::kOther : open_.back().role; }

  // The role of a container opening here, and the list it belongs to.
  std::pair<Role, List> child_role(bool array) const {
    if (open_.empty()) return {array ? Role::kOther : Role::kTop, kEntries};
    const Open& parent = open_.back();
    switch (parent.role) {
      case Role::kTop:
        if (array && key_ == "entries") return {Role::kList, kEntries};
        if (array && key_ == "redactions") return {Role::kList, kRedactions};
        if (!array && key_ == "entries_by_page") return {Role::kByPage, kByPage};
        break;
      case Role::kByPage:
        if (array) return {Role::kList, kByPage};
        break;
      case Role::kList:
        if (!array) return {Role::kEntry, parent.list};
        break;
      case Role::kEntry:
        if (array && key_ == "tags") return {Role::kTags, parent.list};
        if (array && key_ == "operator_tags") return {Role::kOperatorTags, parent.list};
        break;
      default:
        break;
    }
    return {Role::kOther, kEntries};
  }

  bool start(char bracket, std::pair<Role, List> role) {
    begin_value();
    if (role.first == Role::kEntry) entry_ = Entry{};
    out_ += bracket;
    open_.push_back({role.first, role.second, bracket == '{'});
    return true;
  }

  bool end(char bracket) {
    // The container is popped before the indentation is written, so the closing bracket lines up
    // with its parent's level. An empty one closes on the same line, as "{}" or "[]".
    const Open closed = open_.back();
    open_.pop_back();
    if (closed.items > 0) {
      out_ += '\n';
      indent();
    }
    out_ += bracket;
    // The tally waits for the closing bracket because "tags" may come after "operator_tags", and
    // only then is it known which of them counts.
    if (closed.role == Role::kEntry) tally_entry(lists_[closed.list]);
    return true;
  }

  void tally_entry(EntryTally& t) {
    if (entry_.has_category) count_category(t, entry_.category);
    for (const std::string& tag : entry_.has_tags ? entry_.tags : entry_.operator_tags) {
      if (!tag.empty()) ++t.by_tag[tag];
    }
  }

  bool word(const std::string& text) {
    begin_value();
    out_ += text;
    return true;
  }

  // What precedes a value: in an array its separator and indentation (in
  // an object the key wrote them).
  void begin_value() {
    if (open_.empty() || open_.back().object) return;
    separate(open_.back());
  }

  void separate(Open& container) {
    // The first item gets only a line break, later ones a comma before it. With one container
    // open, the indentation is two spaces.
    out_ += container.items++ > 0 ? ",\n" : "\n";
    indent();
  }
  void indent() { out_.append(2 * open_.size(), ' '); }

  // As Json::dump escapes a string without ensure_ascii: the text is UTF-8
  // already (the reader refuses anything else).
  void quoted(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (const char c : text) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += kHex[(c >> 4) & 0xf];
            out_ += kHex[c & 0xf];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<Open> open_;
  std::string key_;  // the last key read: what the next value stands under
  Entry entry_;      // the entry being read (entries never nest)
  std::array<EntryTally, kLists> lists_;
  bool has_entries_ = false, has_redactions_ = false;
};

}  // namespace

std::string pack_json_text(const Json& value) {
  // With the replace handler, a byte that is not UTF-8 becomes U+FFFD; the default handler would
  // throw.
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<PackManifest> streamed_pack_manifest(const std::string& stored) {
  StreamedManifest streamed(stored.size());
  // Whatever was written before the reader gave up is dropped with the object, so no half manifest
  // gets out.
  if (!read_json_events(stored, streamed)) return std::nullopt;
  return streamed.finish();
}

PackManifest built_pack_manifest(const db::ManifestRecord& manifest) {
  const std::optional<Json> stored = manifest.stored_plan();
  Json safe = stored ? *stored : Json{{"manifest_id", manifest.manifest_id}, {"raw", manifest.manifest_json}};
  if (stored && safe.is_object() && safe.contains("document_path") && safe["document_path"].is_string()) {
    safe["document_path"] = basename_any_platform(safe["document_path"].get<std::string>());
  }
  // The tally is taken from the value that was written. The wrapper of id and raw text has no
  // entry lists, so its tally is empty.
  return {pack_json_text(safe), tally_entries(safe)};
}

PackManifest pack_manifest(const db::ManifestRecord& manifest) {
  if (std::optional<PackManifest> streamed = streamed_pack_manifest(manifest.manifest_json))
    return std::move(*streamed);
  return built_pack_manifest(manifest);
}

}  // namespace velloran::exporting
