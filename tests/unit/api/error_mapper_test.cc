/*
 * Checks how exceptions from the services turn into HTTP answers and log lines. The map helper
 * passes an exception to handle_service_error as a route would, and detail_of takes the "detail"
 * member out of the JSON body. The tests that look at logging collect the lines through a
 * temporary log sink.
 */
#include "api/error_mapper.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/log.h"

namespace velloran::api {
namespace {

// make_exception_ptr copies the exception by its static type E, so callers pass the exact class
// whose mapping they want to see.
template <class E>
Response map(const E& e, const char* context = "some_route") {
  return handle_service_error(std::make_exception_ptr(e), context);
}

Json detail_of(const Response& r) { return Json::parse(r.body)["detail"]; }

TEST(ErrorMapper, NamedRefusalsAnswerTheirOwnDetail) {
  // The answers are made while the table is built; the loop below only compares them.
  struct Case {
    Response response;
    int status;
    const char* detail;
  } cases[] = {
      {map(MatterNotCreatableError("No PDFs in folder")), 400, R"("No PDFs in folder")"},
      {map(MatterBusyError("Matter is being created")), 409, R"("Matter is being created")"},
      {map(ExclusionRefusedError("already_redacted", "m", {2, 5})), 409,
       R"({"reason":"exclusion_refused","refusal":"already_redacted","message":"m","page_numbers":[2,5]})"},
      {map(ExclusionRefusedError("x", "m")), 409,
       R"({"reason":"exclusion_refused","refusal":"x","message":"m","page_numbers":[]})"},
      {map(SourceMissingError("source_moved", "m", "a.pdf")), 409,
       R"({"reason":"source_moved","message":"m","filename":"a.pdf"})"},
      {map(PagesNotViewedError("m", {1})), 409, R"({"reason":"pages_not_viewed","message":"m","page_numbers":[1]})"},
      {map(OriginLockedError("m", "jo@x.org")), 409,
       R"({"reason":"origin_locked","message":"m","origin_string":"jo@x.org"})"},
      {map(GroupEndedError("m")), 409, R"({"reason":"group_ended","message":"m"})"},
      {map(FollowerGroundsError("m")), 409, R"({"reason":"follower_grounds","message":"m"})"},
      {map(DocumentExcludedError("m", "d1")), 409,
       R"({"reason":"document_excluded","message":"m","document_id":"d1"})"},
      {map(GroundsContradictError("m", {"out_of_scope"})), 409,
       R"({"reason":"grounds_contradict","message":"m","tags":["out_of_scope"]})"},
      {map(KeptOriginOnPageError("m", {3}, {"A"})), 409,
       R"({"reason":"kept_origin_on_page","message":"m","page_numbers":[3],"origin_strings":["A"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.detail;
    // Comparing the dumped text checks the order of the keys too, with reason ahead of message.
    EXPECT_EQ(detail_of(c.response).dump(), c.detail);
  }
}

TEST(ErrorMapper, RefusalsAreNeverValueErrors) {
  // A refusal about state the operator can change must never read as "not found".
  EXPECT_FALSE((std::is_base_of_v<ValueError, MatterBusyError>));
  // The doubled parentheses keep the comma between the template arguments from splitting the
  // macro's argument.
  EXPECT_FALSE((std::is_base_of_v<ValueError, KeptOriginOnPageError>));
  EXPECT_TRUE((std::is_base_of_v<Error, OriginLockedError>));
}

TEST(ErrorMapper, ValueErrorsAre404AndOthers500WithTheContext) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it has to be removed before the test returns.
  log::set_sink([&](log::Level, const std::string& l) { lines.push_back(l); });
  Response not_found = map(ValueError("Job 42 not found"), "get_job");
  // A real parse failure is caught here, and current_exception keeps it alive after the catch
  // block ends.
  Response parse = handle_service_error(
      [] {
        try {
          Json parsed = Json::parse("{bad");
          (void)parsed;
        } catch (...) {
          return std::current_exception();
        }
        return std::exception_ptr();
      }(),
      "get_job");
  Response key = map(std::out_of_range("key 'x'"), "get_job");
  Response other = map(std::runtime_error("disk on fire"), "get_job");
  log::set_sink(nullptr);

  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(detail_of(not_found), "Job 42 not found");
  EXPECT_EQ(parse.status, 500);  // a stored column that does not parse is our fault, not a missing record
  EXPECT_EQ(key.status, 500);
  // A 500 puts the context in front of the message, while the 404 above gives the message alone.
  EXPECT_EQ(detail_of(key), "get_job: key 'x'");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(detail_of(other), "get_job: disk on fire");

  // One line for each of the four calls, in call order, so lines[2] belongs to the out_of_range
  // case.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "WARNING get_job.value_error error=\"Job 42 not found\"");
  // rfind from position 0 is a prefix test; the rest of the line is left open.
  EXPECT_EQ(lines[2].rfind("ERROR get_job.error", 0), 0u);
}

TEST(ErrorMapper, LogsTheNamedWarnings) {
  std::vector<std::string> lines;
  log::set_sink([&](log::Level, const std::string& l) { lines.push_back(l); });
  map(MatterNotCreatableError("No PDFs"), "create_job");
  map(SourceMissingError("source_missing", "m", "a.pdf"), "get_page");
  map(GroupEndedError("m"), "x");
  log::set_sink(nullptr);
  // Three errors but two lines: GroupEndedError is answered without a log entry.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARNING create_job.not_creatable reason=\"No PDFs\"");
  // Values without a space are logged bare, unlike the quoted "No PDFs" above.
  EXPECT_EQ(lines[1], "WARNING get_page.source_missing reason=source_missing filename=a.pdf");
}

}  // namespace
}  // namespace velloran::api
