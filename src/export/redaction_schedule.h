// The redaction schedule: one row per redaction, saying where it is, why it
// was made and who decided it, and never what it hides. Written as CSV (as
// spreadsheet programs open it without asking) and as an .xlsx workbook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velloran::exporting {

inline constexpr const char* kScheduleCsvName = "redaction-schedule.csv";
inline constexpr const char* kScheduleXlsxName = "redaction-schedule.xlsx";

struct ScheduleRow {
  std::string document;  // the file name
  int64_t page = 0;
  std::string category;    // as the operator reads it ("E-mail address")
  std::string ground;      // the grounds and the answer, as labels, "; "-joined
  std::string reason;      // the operator's own words, if any
  std::string decided_by;  // the operator, or how the decision was made
  std::string decided_at;  // ISO 8601
  bool propagated = false;
};

struct Schedule {
  std::string matter_name;
  std::string reference;  // the requester's reference; may be empty
  std::string date;       // YYYY-MM-DD, the day it was drawn up
  std::vector<ScheduleRow> rows;
};

// The column headings, in order.
const std::vector<std::string>& schedule_columns();

std::string schedule_csv(const Schedule& schedule);
// Each whole or not at all. Throw Error or std::filesystem::filesystem_error.
void write_schedule_csv(const Schedule& schedule, const std::filesystem::path& path);
void write_schedule_xlsx(const Schedule& schedule, const std::filesystem::path& path);
// Both, as kScheduleCsvName and kScheduleXlsxName in `folder` (created when
// missing); the two paths.
std::pair<std::filesystem::path, std::filesystem::path> write_redaction_schedule(const Schedule& schedule,
                                                                                 const std::filesystem::path& folder);

}  // namespace velloran::exporting
