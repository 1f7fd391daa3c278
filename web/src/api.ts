// The one way the interface talks to Velloran: typed calls under /api/v1.
// The session cookie set by the window's session start authenticates every
// call; nothing here holds a secret.
//
// Every failure becomes an ApiError whose message is the server's own
// sentence (or, for a request the server never answered, one of ours), so
// screens show it as it stands.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly reason?: string,
    // Each fault a refusal lists beside its message (a bundle's, say).
    readonly errors: string[] = [],
  ) {
    super(message);
  }
  // Nothing answered: worth offering Retry.
  get offline(): boolean {
    return this.status === 0;
  }
}

type Query = Record<string, string | number | boolean | undefined>;

const PREFIX = "/api/v1";

// The sentence in an error body: `detail` as text, a refusal object's
// `message`, or the fields a validation error names.
export function errorSentence(
  status: number,
  body: unknown,
): { message: string; reason?: string; errors?: string[] } {
  const detail = (body as { detail?: unknown } | null)?.detail;
  if (typeof detail === "string") return { message: detail };
  if (Array.isArray(detail)) {
    const parts = detail.map((d: { loc?: unknown[]; msg?: string }) => {
      const field = (d.loc ?? []).filter((x) => x !== "body").join(".");
      return field ? `${field}: ${d.msg ?? "is not valid"}` : (d.msg ?? "is not valid");
    });
    return { message: parts.join("; ") || "The request was not valid." };
  }
  if (detail && typeof detail === "object") {
    const d = detail as { message?: string; reason?: string; errors?: unknown };
    const errors = Array.isArray(d.errors) ? d.errors.filter((e): e is string => typeof e === "string") : undefined;
    if (d.message) return { message: d.message, reason: d.reason, errors };
  }
  return { message: `Velloran answered ${status} without saying why.` };
}

async function call<T>(method: string, path: string, query?: Query, body?: unknown): Promise<T> {
  let url = PREFIX + path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined) q.set(k, String(v));
    const text = q.toString();
    if (text) url += "?" + text;
  }
  let response: Response;
  try {
    response = await fetch(url, {
      method,
      credentials: "same-origin",
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, "Velloran did not answer. Check that it is still running, then retry.");
  }
  if (response.status === 204) return undefined as T;
  const text = await response.text();
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  if (!response.ok) {
    const { message, reason, errors } = errorSentence(response.status, parsed);
    throw new ApiError(response.status, message, reason, errors ?? []);
  }
  return parsed as T;
}

// ---- What the server answers ----

export type MatterStatus =
  | "created"
  | "indexing"
  | "detecting"
  | "review"
  | "redacting"
  | "completed"
  | "failed"
  | "cancelled";

export interface Job {
  job_id: string;
  status: MatterStatus;
  matter_name: string | null;
  matter_description: string | null;
  source_path: string | null;
  source_mode: string;
  review_mode: string;
  document_count: number | null;
  page_count: number | null;
  candidate_count: number | null;
  redaction_count: number | null;
  progress_current: number | null;
  progress_total: number | null;
  error_message: string | null;
  created_at: string;
  updated_at: string;
  archived_at: string | null;
  excluded_files_json: string | null;
  current_revision: number | null;
  received_date?: string | null;
  // The Matters list's review progress: done pages of the included documents' pages.
  pages_done?: number;
  pages_in_review?: number;
  // Where long work stands inside the document it is on (absent in list rows).
  current_work?: CurrentWork | null;
}

export interface CurrentWork {
  phase: string;
  document_id: string;
  filename: string;
  detector: string;
  step: number;
  steps: number;
  pages_done: number;
  pages: number;
}

export interface ConversionWarning {
  message: string;
  severity: string;
}

export interface DocumentView {
  document_id: string;
  filename: string;
  source_id: string | null;
  page_count: number;
  status: string;
  error_message: string | null;
  failure_phase: string | null;
  conversion_warnings_json: string | ConversionWarning[] | null;
  excluded_at: string | null;
  exclusion_reason: string | null;
  exclusion_note: string | null;
  exclusion_duplicate_of: string | null;
  candidate_count: number;
  pages_completed: number;
  done_page_numbers: number[];
  has_output: boolean;
  output_missing: boolean;
  source_missing: boolean;
  hidden_text_pages?: number; // pages whose text layer holds text they do not show
}

export interface PageSummary {
  page_id: string;
  page_number: number;
  candidate_count: number;
  review_status: string;
  render_path: string | null;
  first_viewed_at: string | null;
  unconfirmed?: number; // detector verdicts on it not confirmed yet
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface PixelBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Candidate {
  candidate_id: string;
  category: string;
  confidence: number;
  proposed_action: string;
  status: string;
  label: string;
  context: string;
  tags: string[];
  operator_reason: string | null;
  detector?: string | null;
  normalised_bbox: Box;
  bbox_px: PixelBox;
  propagation_group_id?: string | null;
  decided_separately?: boolean;
  decided_on_own?: boolean;
  // Set when the box lies on text the page does not show (why it is unseen).
  hidden_text?: string | null;
  // What told the detector this is a person's name or address ("after Mrs").
  cue?: string | null;
  // False while the verdict is still the detector's own: no act of the
  // operator's touched the box and its page is not done.
  confirmed?: boolean;
  // For a box the operator drew: the words under it, when it covers any.
  covered_text?: string | null;
}

// A select-similar group as the page view names it.
export interface GroupEntry {
  origin_candidate_id: string | null;
  origin_page_number: number | null;
  origin_string: string;
  live_count: number;
  surviving_count: number;
  origin_alive: boolean;
}

// What a propagation would raise (a preview) or raised.
export interface SimilarResult {
  group_id: string | null;
  created_candidate_ids: string[];
  count: number;
  ignore_case: boolean;
  origin_string: string;
  refusal: string | null;
  pages_read_by_ocr: number[];
  pages_not_searched: number[];
  fully_searched: boolean;
  truncated: boolean;
  skipped_existing: number;
  would_create: number;
  occurrences_by_page?: Record<string, PixelBox[]>;
  // A whole-Matter search's reach beyond the origin's document.
  whole_matter?: boolean;
  other_documents_matched?: number;
  other_pages_not_searched?: number;
  occurrences_elsewhere?: { document_id: string; page_number: number; boxes: PixelBox[] }[];
}

export interface GroupState {
  group_id: string;
  origin_candidate_id: string | null;
  origin_status: string | null;
  origin_string: string;
  origin_page_number: number | null;
  surviving_count: number;
  decided_on_own_count: number;
  would_change: { accept: number; reject: number; reset: number; dismiss: number };
  undecided_pages: number[];
}

export interface ExclusionPreview {
  document_id: string;
  filename: string;
  excluded: boolean;
  system_reason: string | null;
  pages: number;
  unviewed_page_numbers: number[];
  detection: "ran" | "failed" | "not_run";
  duplicate_choices: { document_id: string; filename: string }[];
  kept_for: { document_id: string; filename: string }[];
  copy_check?: { result: string | null; refusal: string | null; message: string | null };
}

export interface ExclusionRequest {
  reason: string;
  note: string | null;
  note_suppressed: boolean;
  suppression_justification: string | null;
  duplicate_of: string | null;
}

export interface PageReview {
  page_id: string;
  page_number: number;
  document_id: string;
  render_width_px: number;
  render_height_px: number;
  // Set when the page is too large to draw at the Matter's resolution.
  render_note?: string | null;
  review_status: string;
  candidates: Candidate[];
  coverage: { text_zones: Box[]; mode: string; has_text_layer: boolean } | null;
  covered_by_page_box: boolean;
  // Text the page's text layer holds but the page does not show.
  hidden_text?: HiddenTextView | null;
  render_url: string;
  propagation_groups?: Record<string, GroupEntry>;
}

export interface HiddenTextView {
  characters: number;
  line_count: number;
  kind: "hidden" | "scan_layer";
  message: string;
  lines: { x: number; y: number; w: number; h: number; reason: string; text: string }[];
}

export interface CompletePreview {
  pages_to_sweep: number;
  pages_blocked_pending: number;
  blocked_page_numbers: number[];
  pages_unviewed: number;
  unviewed_page_numbers: number[];
  pages_changed_elsewhere: number;
  changed_elsewhere_page_numbers: number[];
}

export interface CoverPreview {
  document_id: string;
  pages: number;
  unviewed_page_numbers: number[];
  already_covered: number;
  pending_to_redact: number;
  kept_to_redact: number;
}

export interface RedactionSummaryDocument {
  document_id: string;
  filename: string;
  status: string;
  accepted: number;
  rejected: number;
  pending: number;
  // Detector verdicts the operator has not confirmed yet.
  unconfirmed?: number;
  // The categories of its boxes still standing.
  categories?: string[];
  has_output: boolean;
  hidden_text_pages?: number;
}

export interface RedactionSummary {
  job_status: string;
  total_documents: number;
  total_pages: number;
  total_accepted: number;
  total_pending: number;
  total_unconfirmed?: number;
  documents: RedactionSummaryDocument[];
  // Pages whose text layer holds text they do not show: delivered as images.
  hidden_text_pages?: { document_id: string; filename: string; page_number: number }[];
}

// What a Redact run will do, by the same rule the run uses.
export interface RedactionPlan {
  document_ids: string[];
  total: number;
  reasons: { edited: string[]; never_redacted: string[]; output_missing: string[] };
}

export interface Output {
  output_id: string;
  document_id: string;
  file_path: string;
  validation_status?: string;
  created_at: string;
}

export interface PackPreview {
  matter_name: string | null;
  ready_document_count: number;
  ready_documents: { document_id: string; filename: string }[];
  not_ready_documents: { document_id: string; filename: string; status: string; reason: string }[];
  failed_documents: { document_id: string; filename: string; reason?: string }[];
  excluded_documents: { document_id: string; filename: string }[];
  total_documents: number;
  total_redactions: number;
  exportable: boolean;
  coverage_acknowledgement_required: boolean;
}

export interface PackResult {
  matter_id: string;
  zip_path: string;
  bundle_sha256: string;
  document_count: number;
  warnings: string[];
  download_url: string;
}

export interface ExportStatus {
  exported: boolean;
  path: string | null;
  created_at: string | null;
  size_bytes: number | null;
  delivered_path: string | null;
  delivered_present: boolean;
}

export interface TelemetryEvent {
  event_id?: string;
  event_type: string;
  created_at: string;
  [key: string]: unknown;
}

export interface HandoffPerson {
  name: string;
  relationship?: string;
  email_addresses: string[];
}

// The terms of use and whether the current version is accepted.
export interface TermsStatus {
  accepted: boolean;
  current_version: string;
  accepted_version: string | null;
  accepted_at: string | null;
  terms_url: string;
  text: string;
}

// The operator's error-reporting choice.
export interface PrivacyStatus {
  error_reporting_enabled: boolean;
  decided: boolean;
  decided_at: string | null;
}

// A Matter written to a backup archive.
export interface BackupResult {
  matter_id: string;
  path: string;
  filename: string;
  byte_size: number;
  sha256: string;
  artifact_count: number;
  decision_count: number;
  bundle_count: number;
  include_source: boolean;
  sources_not_copied: number;
}

// A backup archive's manifest, as it is stored.
export interface BackupManifest {
  matter_id: string;
  matter_name: string;
  matter_type: string;
  created_at: string;
  product_version: string;
  schema_version: number;
  byte_size: number;
  artifact_count: number;
  decision_count: number;
  bundle_count: number;
  include_source: boolean;
}

export interface RestoreResult {
  new_job_id: string;
  matter_name: string;
  artifact_count: number;
  decision_count: number;
  bundle_count: number;
  cross_version_migration: boolean;
}

// What a handoff bundle holds, checked and nothing written.
export interface HandoffPreview {
  valid: boolean;
  case_id: string;
  handoff_version: string;
  bundle_sha256: string;
  record_count: number;
  subject: HandoffPerson;
  requester: HandoffPerson | null;
  warnings: string[];
  format_breakdown: Record<string, number>;
}

// Whose request the Matter answers. Lists hold one entry each; an empty
// A place Find across the Matter found, and a search's answer.
export interface FindHit {
  hit_id: string;
  document_id: string;
  filename: string;
  page_number: number;
  words: string;
  context: string;
  already_redacted: boolean;
}
export interface FindPage {
  document_id: string;
  filename: string;
  page_number: number;
}
export interface FindResult {
  count: number;
  hits: FindHit[];
  truncated: boolean;
  pages_searched: number;
  pages_not_searched: FindPage[];
  pages_read_by_ocr: FindPage[];
}

// Copies and threads among a Matter's documents.
export interface DuplicateMember {
  document_id: string;
  filename: string;
  resemblance: number;
  measure: string;
  contained: boolean;
  excluded: boolean;
  duplicate_of: string | null;
  reviewed: boolean;
}
export interface DuplicateGroup {
  group_id: string;
  kind: "exact" | "near" | "thread";
  documents: DuplicateMember[];
}
export interface AppliedDecisions {
  boxes_applied: number;
  pages_for_review: number[];
  created_candidate_ids: string[];
}

// subject is sent as none.
export interface DataSubject {
  name: string;
  other_names: string[];
  email_addresses: string[];
  phone_numbers: string[];
  addresses: string[];
  date_of_birth: string | null;
  references: string[];
}

export interface NewMatter {
  subject?: DataSubject | null;
  source_path: string;
  matter_name: string | null;
  matter_description: string | null;
  review_mode: string;
  detect: { detect_pii: boolean; detect_credentials: boolean; detect_signatures: boolean } | null;
  // The Matter's stored detection policy; null keeps the defaults.
  detection_policy?: { detect_identifiers: boolean } | null;
  // The day the request was received (YYYY-MM-DD), from which its answer is due.
  received_date?: string | null;
}

// ---- The calls ----

export const api = {
  health: () => call<{ status: string; app_version: string }>("GET", "/health"),
  // Long work (creation, detection, Redact) running and waiting its turn.
  backgroundWork: () => call<{ running: number; waiting: number; slots: number }>("GET", "/background-work"),

  listJobs: (archived = false) =>
    call<{ jobs: Job[]; total: number }>("GET", "/jobs", { archived, limit: 200 }),
  getJob: (jobId: string) => call<Job>("GET", `/jobs/${jobId}`),
  createJob: (m: NewMatter) =>
    call<Job>("POST", "/jobs", undefined, {
      job_type: "redaction",
      source_mode: "local_folder",
      source_path: m.source_path,
      matter_name: m.matter_name,
      matter_description: m.matter_description,
      review_mode: m.review_mode,
      detection_policy: m.detection_policy ?? null,
      run_in_background: true,
      detect_after_creation: m.detect,
      subject: m.subject ?? null,
      received_date: m.received_date ?? null,
    }),
  // Null when the Matter has no subject recorded.
  subject: async (jobId: string) => {
    try {
      return await call<DataSubject>("GET", `/jobs/${jobId}/subject`);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) return null;
      throw e;
    }
  },
  duplicates: async (jobId: string) => (await call<{ groups: DuplicateGroup[] }>("GET", `/jobs/${jobId}/duplicates`)).groups,
  findDuplicates: async (jobId: string) =>
    (await call<{ groups: DuplicateGroup[] }>("POST", `/jobs/${jobId}/duplicates/find`)).groups,
  excludeCopies: (jobId: string, groupId: string, keptDocumentId: string) =>
    call<{ excluded_document_ids: string[] }>("POST", `/jobs/${jobId}/duplicates/${groupId}/exclude-copies`, undefined, {
      kept_document_id: keptDocumentId,
    }),
  applyDecisions: (jobId: string, groupId: string, from: string, to: string) =>
    call<AppliedDecisions>("POST", `/jobs/${jobId}/duplicates/${groupId}/apply-decisions`, undefined, {
      from_document_id: from,
      to_document_id: to,
    }),
  setSubject: (jobId: string, subject: DataSubject) => call<DataSubject>("PUT", `/jobs/${jobId}/subject`, undefined, subject),
  // The bundle handed over at start-up, once: reading it clears it.
  startupHandoff: () => call<{ bundle_path: string | null }>("GET", "/startup-handoff"),
  validateHandoff: (bundlePath: string) =>
    call<HandoffPreview>("POST", "/matters/validate-handoff", undefined, { bundle_path: bundlePath }),
  createFromHandoff: (bundlePath: string, name: string | null, description: string | null) =>
    call<{ status: string; job_id: string; matter_name: string; case_id: string; record_count: number }>(
      "POST",
      "/matters/from-handoff",
      undefined,
      { bundle_path: bundlePath, matter_name: name, matter_description: description },
    ),
  terms: () => call<TermsStatus>("GET", "/eula"),
  acceptTerms: () => call<TermsStatus>("POST", "/eula/accept"),
  privacy: () => call<{ error_reporting: PrivacyStatus }>("GET", "/settings/privacy"),
  setErrorReporting: (on: boolean) =>
    call<PrivacyStatus>("POST", "/settings/privacy", undefined, { error_reporting: on }),
  operatorName: () => call<{ name: string }>("GET", "/system/operator-name"),
  updates: () => call<{ update_available: boolean; current_version: string }>("GET", "/updates/check"),
  createBackup: (jobId: string, destDir: string, includeSource: boolean) =>
    call<BackupResult>("POST", `/matters/${jobId}/backup`, undefined, {
      dest_dir: destDir,
      include_source: includeSource,
    }),
  inspectBackup: (zipPath: string) =>
    call<{ manifest: BackupManifest }>("POST", "/backup/inspect", undefined, { zip_path: zipPath }),
  restoreBackup: (zipPath: string, name: string | null) =>
    call<RestoreResult>("POST", "/backup/restore", undefined, { zip_path: zipPath, matter_name: name }),
  renameJob: (jobId: string, name: string, description: string | null) =>
    call<Job>("PATCH", `/jobs/${jobId}`, undefined, { matter_name: name, matter_description: description }),
  archiveJob: (jobId: string, archived: boolean) =>
    call<{ archived: boolean }>("PATCH", `/jobs/${jobId}/archive`, undefined, { archived }),
  deleteJob: (jobId: string) => call<void>("DELETE", `/jobs/${jobId}`),
  cancelJob: (jobId: string) => call<Job>("POST", `/jobs/${jobId}/cancel`),
  stopDetection: (jobId: string) => call<{ stopping: boolean }>("POST", `/jobs/${jobId}/stop-detection`),

  documents: (jobId: string) => call<{ documents: DocumentView[] }>("GET", `/jobs/${jobId}/documents`),
  pages: (jobId: string, documentId: string) =>
    call<{ pages: PageSummary[] }>("GET", `/documents/${documentId}/pages`, { job_id: jobId }),
  // Shows the page to the operator: the server renders it on first view and
  // records that it was seen. Never call it to look ahead.
  find: (jobId: string, q: string, pattern: boolean) =>
    call<FindResult>("GET", `/jobs/${jobId}/find`, { q, pattern: pattern ? "true" : undefined }),
  redactFound: (jobId: string, q: string, pattern: boolean, hitIds: string[] | null, category: string) =>
    call<{ group_id: string | null; count: number; skipped_existing: number }>("POST", `/jobs/${jobId}/find/redact`, undefined, {
      q,
      pattern,
      hit_ids: hitIds,
      category,
    }),
  // The pack's statement of what detection covers, for the detectors chosen.
  coveragePreview: async (flags: Record<string, boolean>) =>
    (await call<{ statement: string }>("GET", "/detection-coverage/preview", flags)).statement,
  // The next box whose verdict is still the detector's own, after the page.
  nextUnconfirmed: async (jobId: string, documentId: string, page: number) =>
    (
      await call<{ next: { document_id: string; page_number: number; candidate_id: string } | null }>(
        "GET",
        `/jobs/${jobId}/next-unconfirmed`,
        { document_id: documentId, page_number: String(page) },
      )
    ).next,
  pageReview: (jobId: string, documentId: string, page: number) =>
    call<PageReview>("GET", `/documents/${documentId}/pages/${page}`, { job_id: jobId }),

  // The whole Matter, or only `documentId`.
  startDetection: (
    jobId: string,
    choice: { detect_pii: boolean; detect_credentials: boolean; detect_signatures: boolean },
    documentId?: string,
  ) =>
    call<{ status: string }>("POST", `/jobs/${jobId}/start-detection`, undefined, {
      ...choice,
      document_id: documentId ?? null,
    }),
  retryDetection: (jobId: string, documentId: string) =>
    call<unknown>("POST", `/documents/${documentId}/retry-detection`, { job_id: jobId }),
  redetectPage: (jobId: string, pageId: string) =>
    call<unknown>("POST", `/pages/${pageId}/redetect`, { job_id: jobId }),
  recoverFailed: (jobId: string) => call<Record<string, number>>("POST", `/jobs/${jobId}/recover-failed`),

  reviewAction: (jobId: string, action: Record<string, unknown>) =>
    call<{ action_type: string; result: unknown }>("POST", "/review-actions", undefined, { ...action, job_id: jobId }),
  completePage: (jobId: string, pageId: string) => call<unknown>("POST", `/pages/${pageId}/complete`, { job_id: jobId }),
  confirmClear: (jobId: string, pageId: string) =>
    call<unknown>("POST", `/pages/${pageId}/confirm-clear`, { job_id: jobId }),
  coverPage: (jobId: string, pageId: string) =>
    call<unknown>("POST", `/pages/${pageId}/redact-whole-page`, { job_id: jobId }, {}),
  coverEveryPagePreview: (jobId: string, documentId: string) =>
    call<CoverPreview>("GET", `/documents/${documentId}/redact-every-page/preview`, { job_id: jobId }),
  coverEveryPage: (jobId: string, documentId: string) =>
    call<unknown>("POST", `/documents/${documentId}/redact-every-page`, { job_id: jobId }, {}),
  completeDocumentPreview: (jobId: string, documentId: string) =>
    call<CompletePreview>("GET", `/documents/${documentId}/complete/preview`, { job_id: jobId }),
  completeDocument: (jobId: string, documentId: string) =>
    call<unknown>("POST", `/documents/${documentId}/complete`, { job_id: jobId }),
  retryRedaction: (jobId: string, documentId: string) =>
    call<unknown>("POST", `/documents/${documentId}/retry-redaction`, { job_id: jobId }),

  // Select similar: its routes answer 404 "Not found" when the feature is switched off.
  // Whether Select similar is switched on. A switched-off feature answers
  // every route as if it were absent (404 "Not found"), so asking about a
  // group that cannot exist tells the two apart: on, the answer names what
  // is missing. Nothing is written either way.
  similarAvailable: async (): Promise<boolean> => {
    try {
      await call("GET", "/propagation-groups/none", { job_id: "none" });
      return true;
    } catch (e) {
      return !(e instanceof ApiError && e.status === 404 && e.message === "Not found");
    }
  },
  // `wholeMatter`: the Matter's other documents are searched too.
  similarPreview: (jobId: string, documentId: string, originId: string, wholeMatter = false) =>
    call<SimilarResult>("GET", `/documents/${documentId}/select-similar/preview`, {
      job_id: jobId,
      origin_candidate_id: originId,
      scope: wholeMatter ? "matter" : undefined,
    }),
  selectSimilar: (jobId: string, documentId: string, originId: string, ignoreCase: boolean, wholeMatter = false) =>
    call<SimilarResult>("POST", `/documents/${documentId}/select-similar`, undefined, {
      job_id: jobId,
      origin_candidate_id: originId,
      ignore_case: ignoreCase,
      scope: wholeMatter ? "matter" : "document",
    }),
  groupState: (jobId: string, groupId: string) =>
    call<GroupState>("GET", `/propagation-groups/${groupId}`, { job_id: jobId }),
  groupButton: (jobId: string, groupId: string, button: "accept" | "reject" | "reset" | "dismiss") =>
    call<{ count: number }>("POST", `/propagation-groups/${groupId}/${button}`, { job_id: jobId }),

  exclusionPreview: (jobId: string, documentId: string, duplicateOf?: string) =>
    call<ExclusionPreview>("GET", `/documents/${documentId}/exclusion/preview`, {
      job_id: jobId,
      duplicate_of: duplicateOf || undefined,
    }),
  exclude: (jobId: string, documentId: string, request: ExclusionRequest) =>
    call<DocumentView>("POST", `/documents/${documentId}/exclude`, { job_id: jobId }, request),
  include: (jobId: string, documentId: string) =>
    call<DocumentView>("POST", `/documents/${documentId}/include`, { job_id: jobId }),

  redactionSummary: (jobId: string) => call<RedactionSummary>("GET", `/jobs/${jobId}/redaction-summary`),
  redactionPlan: (jobId: string) => call<RedactionPlan>("GET", `/jobs/${jobId}/redact/preview`),
  applyRedaction: (jobId: string) => call<{ status: string }>("POST", `/jobs/${jobId}/apply-redaction`),
  outputs: (jobId: string) => call<{ outputs: Output[] }>("GET", `/jobs/${jobId}/outputs`),

  packPreview: (jobId: string) => call<PackPreview>("GET", `/matters/${jobId}/disclosure-pack/preview`),
  buildPack: (
    jobId: string,
    options: { dest_dir: string; operator_name: string; readme_note: string; cover_letter_path: string },
  ) => call<PackResult>("POST", `/matters/${jobId}/disclosure-pack`, undefined, options),
  exportStatus: (jobId: string) => call<ExportStatus>("GET", `/jobs/${jobId}/export-status`),

  telemetryEvents: (eventType?: string) =>
    call<{ events: TelemetryEvent[]; total?: number }>("GET", "/telemetry/events", {
      event_type: eventType || undefined,
      limit: 200,
    }),
};

// The route needs the Matter: outputs live in its own database.
export const outputDownloadUrl = (outputId: string, jobId: string) =>
  `${PREFIX}/outputs/${outputId}/download?job_id=${encodeURIComponent(jobId)}`;
export const outputPageUrl = (outputId: string, jobId: string, page: number) =>
  `${PREFIX}/outputs/${outputId}/render/${page}?job_id=${encodeURIComponent(jobId)}`;
export const thumbnailUrl = (jobId: string, documentId: string, page: number) =>
  `${PREFIX}/documents/${documentId}/pages/${page}/thumbnail?job_id=${encodeURIComponent(jobId)}`;
export const renderUrlFor = (jobId: string, renderPath: string) =>
  `${PREFIX}/renders/${jobId}/${renderPath.split(/[\\/]/).pop()}`;
export const scheduleUrl = (jobId: string, format: "csv" | "xlsx") =>
  `${PREFIX}/jobs/${jobId}/redaction-schedule?format=${format}`;
