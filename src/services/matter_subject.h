// The data subject of a Matter as detection uses it: whose items a box
// holds, decided when a box is proposed and again whenever a run starts,
// so that a subject recorded or changed after detection reaches the boxes
// the operator has not decided.
//
// A box of the subject's is kept (proposed, not redacted) with the answer
// `pii_personal`; another person's item that detection would redact keeps
// its verdict with the answer `pii_third_party`. A Matter without a subject
// gets no answers at all, exactly as before subjects existed. A box any
// audit row touches, or on a page the operator has made done, is never
// re-marked: the operator's decision stands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/job_repository.h"
#include "db/sqlite.h"
#include "engine_types/data_subject.h"
#include "engine_types/types.h"

namespace velloran::services {

struct MatterRepos;

inline constexpr const char* kSubjectsAnswer = "pii_personal";
inline constexpr const char* kThirdPartyAnswer = "pii_third_party";

// The subject stored on the Matter's row; none when it has none, or when
// what is stored cannot be read (logged).
std::optional<engine::DataSubject> stored_subject(const db::MatterRecord& job);

// The matcher of the stored subject; none when the Matter has none.
std::optional<engine::SubjectMatcher> subject_matcher(const db::MatterRecord& job);

// Marks freshly detected boxes by whose items they hold.
void mark_whose(std::vector<engine::Candidate>& boxes, const engine::SubjectMatcher* subject);

// Re-marks the untouched detector boxes of the Matter (inside the caller's
// transaction), settling the pages whose verdicts moved; the number re-marked.
int64_t remark_whose(MatterRepos& m, const std::string& job_id, const engine::SubjectMatcher* subject);

}  // namespace velloran::services
