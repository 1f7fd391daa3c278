// Find across the Matter: words compared as the reader sees them (case and
// brackets aside), scanned pages read by OCR, patterns, and what was found
// redacted as one group the operator undoes in one press.
#include <gtest/gtest.h>

#include <set>

#include "fixtures/pdf_fixtures.h"
#include "services/service_container.h"
#include "support/served_api.h"

namespace velloran::api {
namespace {

namespace fs = std::filesystem;
using testing::Served;

// Searches a Matter made from three one-page PDFs and redacts what it finds, all over the HTTP
// API. SetUp writes the files before the Matter is made from their folder; find then runs a query
// and files reduces the answer to the filenames of its hits. Each answer feeds the next call: a
// hit_id picks what to redact, the group_id of that redaction picks what to dismiss, and a
// repeated search shows the effect in already_redacted.
class Find : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path folder = served.home.path() / "request";
    fixtures::write_pdf(folder / "a.pdf", {{fixtures::lines_page({"Please write to <leah.khan@example.com> about it.",
                                                                  "Leah Khan called on Monday about the repairs."})},
                                           "",
                                           "",
                                           ""});
    fixtures::write_pdf(
        folder / "b.pdf",
        {{fixtures::lines_page({"From: Leah.Khan@Example.com", "Reference HR-2041 and HR-2042"})}, "", "", ""});
    fixtures::write_pdf(
        folder / "c.pdf",
        {{fixtures::lines_page({"Notes of the visit to Leah Khan", "at home on the fourth of June."}, true)},
         "",
         "",
         ""});
    job = served.folder_matter(folder);
  }
  // The query is percent-encoded because the tests pass spaces, @ and backslashes.
  Json find(const std::string& q, bool pattern = false) {
    httplib::Params params{{"q", q}};
    const std::string query = httplib::detail::params_to_query_str(params);
    return served.ok("GET", "/jobs/" + job + "/find?" + query + (pattern ? "&pattern=true" : ""));
  }
  // A multiset ignores the order of hits but keeps repeats, so a second hit in one file fails the
  // comparison.
  std::multiset<std::string> files(const Json& found) {
    std::multiset<std::string> out;
    for (const Json& h : found["hits"]) out.insert(h["filename"].get<std::string>());
    return out;
  }

  Served served;
  std::string job;
};

TEST_F(Find, WordsAreFoundAsTheyReadAndScansByOcr) {
  const Json address = find("leah.khan@example.com");
  EXPECT_EQ(files(address), (std::multiset<std::string>{"a.pdf", "b.pdf"})) << address.dump(1);
  // This fixes the order too: only a.pdf has the brackets, so its hit must come first.
  EXPECT_EQ(address["hits"][0]["words"], "<leah.khan@example.com>");  // the page's own words, brackets and all

  const Json name = find("leah khan");
  // a.pdf counts once: its "leah.khan@" line is no match for the two words.
  EXPECT_EQ(files(name), (std::multiset<std::string>{"a.pdf", "c.pdf"})) << name.dump(1);
  ASSERT_EQ(name["pages_read_by_ocr"].size(), 1u);
  EXPECT_EQ(name["pages_read_by_ocr"][0]["filename"], "c.pdf");
  EXPECT_EQ(name["pages_not_searched"], Json::array());
  for (const Json& h : name["hits"]) {
    EXPECT_NE(h["context"].get<std::string>().find(h["words"].get<std::string>()), std::string::npos);
    ASSERT_EQ(h["boxes"].size(), 1u);  // on one line
    // A loose lower bound, since c.pdf's box comes from OCR and its exact width is not fixed.
    EXPECT_GT(h["boxes"][0]["width"].get<int64_t>(), 100);
  }

  const Json refs = find("HR-\\d{4}", true);
  EXPECT_EQ(refs["count"], 2) << refs.dump(1);
  EXPECT_EQ(served.call("GET", "/jobs/" + job + "/find?q=%28&pattern=true").first, 409);  // "(" does not compile
  // Two encoded spaces: a query of blanks alone is refused like a bad pattern.
  EXPECT_EQ(served.call("GET", "/jobs/" + job + "/find?q=%20%20").first, 409);
}

TEST_F(Find, WhatWasFoundIsRedactedAsOneGroupAndUndoneInOnePress) {
  const Json first = find("leah khan");
  ASSERT_EQ(first["count"], 2);
  // The operator chooses the typed letter's place only.
  std::string chosen;
  for (const Json& h : first["hits"]) {
    if (h["filename"] == "a.pdf") chosen = h["hit_id"];
  }
  const Json done = served.ok("POST", "/jobs/" + job + "/find/redact",
                              Json{{"q", "leah khan"}, {"hit_ids", {chosen}}, {"category", "person_name"}});
  ASSERT_EQ(done["count"], 1) << done.dump();
  const std::string group = done["group_id"].get<std::string>();
  Json again = find("leah khan");
  // This relies on a hit keeping its hit_id from one search to the next.
  for (const Json& h : again["hits"]) EXPECT_EQ(h["already_redacted"], h["hit_id"] == chosen) << h.dump();

  // All: only the place not yet redacted gets a box, in a group of its own.
  const Json all =
      served.ok("POST", "/jobs/" + job + "/find/redact", Json{{"q", "leah khan"}, {"category", "person_name"}});
  EXPECT_EQ(all["count"], 1);
  // Of the two hits, a.pdf's was redacted by the first call and is skipped, which leaves c.pdf's
  // as the one counted above.
  EXPECT_EQ(all["skipped_existing"], 1);

  // The first group still counts one, so the second redaction did not join it.
  const Json state = served.ok("GET", "/propagation-groups/" + group + "?job_id=" + job);
  EXPECT_EQ(state["redacting_count"], 1) << state.dump();
  served.ok("POST", "/propagation-groups/" + group + "/dismiss?job_id=" + job);
  again = find("leah khan");
  // Dismissing the first group frees a.pdf only; c.pdf stays redacted by the second group.
  for (const Json& h : again["hits"]) EXPECT_EQ(h["already_redacted"], h["filename"] == "c.pdf") << h.dump();

  // A hit_id that the query does not yield answers 404.
  EXPECT_EQ(served
                .call("POST", "/jobs/" + job + "/find/redact",
                      Json{{"q", "leah khan"}, {"hit_ids", {"nope:1:0"}}, {"category", "person_name"}})
                .first,
            404);
}

}  // namespace
}  // namespace velloran::api
