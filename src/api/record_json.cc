/*
 * Turns manifest and output records into JSON objects field by field under the records' own field
 * names, so a field added to a record appears in the JSON only once it is listed here.
 */
#include "api/record_json.h"

namespace velloran::api {

namespace {

// Tests whether a value is present, not what it is: a file size of 0 stays 0, and an empty
// optional becomes null. The key is thus there in either case.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json to_json(const db::ManifestRecord& m) {
  return Json{{"manifest_id", m.manifest_id},
              {"job_id", m.job_id},
              {"document_id", m.document_id},
              {"manifest_json", m.manifest_json},
              {"original_sha256", m.original_sha256},
              {"total_redactions", m.total_redactions},
              {"pages_with_redactions", m.pages_with_redactions},
              {"status", m.status},
              {"created_at", m.created_at},
              {"updated_at", m.updated_at}};
}

Json to_json(const db::OutputRecord& o) {
  return Json{{"output_id", o.output_id},
              {"job_id", o.job_id},
              {"document_id", o.document_id},
              {"manifest_id", o.manifest_id},
              {"file_path", o.file_path},
              {"output_sha256", o.output_sha256},
              {"file_size_bytes", or_null(o.file_size_bytes)},
              {"pages_rasterised", o.pages_rasterised},
              {"pages_copied", o.pages_copied},
              {"total_redactions", o.total_redactions},
              {"validation_status", o.validation_status},
              {"validation_json", or_null(o.validation_json)},
              {"created_at", o.created_at}};
}

}  // namespace velloran::api
