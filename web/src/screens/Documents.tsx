// One Matter: its documents with their state, and the runs that act on the
// whole Matter (detection, Redact, the pack), each previewed before it runs.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, outputDownloadUrl, scheduleUrl, type DocumentView, type Job, type Output } from "../api";
import { CATEGORY_CHOICES } from "../boxes";
import {
  FILTER_LABELS,
  listed,
  SORT_LABELS,
  storedListView,
  storeListView,
  warningsOf,
  type DocumentFilter,
  type DocumentListView,
  type DocumentSort,
} from "../documentOrder";
import { useAction, useLoad } from "../hooks";
import { go, href } from "../router";
import { Check, Dialog, ErrorLine, FileAction, Progress, StatusBadge } from "../ui";
import { BackupDialog } from "./Backup";
import { EXCLUSION_REASONS, ExclusionDialog } from "./Exclusion";
import { BUSY_STATUSES, currentWorkLabel, matterName, progressLabel } from "./Matters";
import { CopiesPanel } from "./Copies";
import { SubjectPanel } from "./Subject";


const DONE = new Set(["reviewed", "redacted"]);

// Which of the header's buttons is the next step: the one drawn as primary.
export type Step = "detect" | "review" | "redact" | "pack";
export function primaryStep(docs: DocumentView[]): Step {
  const included = docs.filter((d) => !d.excluded_at);
  if (included.some((d) => d.status === "indexed")) return "detect";
  if (included.some((d) => !DONE.has(d.status) && d.status !== "failed")) return "review";
  if (included.some((d) => d.status === "reviewed" && !d.has_output)) return "redact";
  return "pack";
}

// The Matter's next step, in the operator's words.
export function nextStep(job: Job, docs: DocumentView[]): string {
  if (BUSY_STATUSES.has(job.status)) return `${progressLabel(job)}…`;
  const included = docs.filter((d) => !d.excluded_at);
  if (included.length === 0) return "No documents in this Matter.";
  const failed = included.filter((d) => d.status === "failed").length;
  const undetected = included.filter((d) => d.status === "indexed").length;
  const toReview = included.filter((d) => !DONE.has(d.status) && d.status !== "failed").length;
  const toRedact = included.filter((d) => d.status === "reviewed" && !d.has_output).length;
  const parts: string[] = [];
  if (failed) parts.push(`${failed} document${failed === 1 ? "" : "s"} failed`);
  if (undetected === included.length) return "Run detection to find what to redact.";
  if (toReview) parts.push(`${toReview} document${toReview === 1 ? "" : "s"} to review`);
  else if (toRedact) parts.push("Ready to redact");
  else if (!failed) parts.push("Ready to build the pack");
  return parts.join(" · ");
}

// Rows drawn at once in the documents list.
const ROWS_AT_ONCE = 200;

export function Documents({ jobId }: { jobId: string }) {
  const job = useLoad(() => api.getJob(jobId), `job-${jobId}`, (j) => BUSY_STATUSES.has(j.status));
  // Loaded once per Matter and refreshed as its work moves on, keeping what
  // is shown until the fresh answer arrives: the list never blinks empty.
  const docs = useLoad(() => api.documents(jobId), `docs-${jobId}`);
  const outputs = useLoad(() => api.outputs(jobId), `outputs-${jobId}`);
  const decisions = useLoad(() => api.redactionSummary(jobId), `decisions-${jobId}`);
  const seen = useRef<{ status?: string; progress?: number | null } | null>(null);
  useEffect(() => {
    const now = { status: job.data?.status, progress: job.data?.progress_current };
    const before = seen.current;
    seen.current = now;
    if (!before) return; // the first answers are on their way already
    if (before.status !== now.status || before.progress !== now.progress) void docs.reload();
    if (before.status !== now.status) {
      void outputs.reload();
      void decisions.reload();
    }
  }, [job.data?.status, job.data?.progress_current]);
  const [dialog, setDialog] = useState<"detect" | "redact" | "backup" | null>(null);
  const [detectOne, setDetectOne] = useState<DocumentView | null>(null);
  const [excluding, setExcluding] = useState<DocumentView | null>(null);
  const action = useAction();

  const reloadAll = async () => {
    await job.reload();
    await docs.reload();
    await outputs.reload();
    await decisions.reload();
  };
  const retry = async (doc: DocumentView) => {
    await action.run(() =>
      doc.failure_phase === "redaction" ? api.retryRedaction(jobId, doc.document_id) : api.retryDetection(jobId, doc.document_id),
    );
    await reloadAll();
  };
  const [stopping, setStopping] = useState(false);
  const stopDetection = async () => {
    const asked = await action.run(() => api.stopDetection(jobId));
    if (asked) setStopping(true);
  };
  const include = async (doc: DocumentView) => {
    await action.run(() => api.include(jobId, doc.document_id));
    await reloadAll();
  };
  const recover = async () => {
    await action.run(() => api.recoverFailed(jobId));
    await reloadAll();
  };

  const j = job.data;
  useEffect(() => {
    if (j && j.status !== "detecting") setStopping(false);
  }, [j?.status]);
  const list = docs.data?.documents ?? [];
  const [listView, setListViewState] = useState<DocumentListView>(() => storedListView(jobId));
  const setListView = (v: DocumentListView) => {
    setListViewState(v);
    storeListView(jobId, v);
  };
  // A large Matter draws its rows a screenful at a time; searching,
  // filtering and sorting still reach every document.
  const [rowsDrawn, setRowsDrawn] = useState(ROWS_AT_ONCE);
  useEffect(() => setRowsDrawn(ROWS_AT_ONCE), [listView]);
  const decided = new Map((decisions.data?.documents ?? []).map((d) => [d.document_id, d]));
  const shown = listed(list, listView, {
    unconfirmed: (id) => decided.get(id)?.unconfirmed ?? 0,
    categories: (id) => decided.get(id)?.categories ?? [],
  });
  const outputByDoc = new Map<string, Output>();
  for (const o of outputs.data?.outputs ?? []) outputByDoc.set(o.document_id, o);
  const busy = j ? BUSY_STATUSES.has(j.status) : false;
  const anyFailedDetection = list.some((d) => d.status === "failed" && d.failure_phase === "detection");
  // Documents a cut-off run never reached, beside others it did: a new run
  // skips what was already scanned with the same detectors, so one press
  // resumes over exactly these.
  const unscanned = list.filter((d) => !d.excluded_at && d.status === "indexed");
  const resumable = unscanned.length > 0 && unscanned.length < list.filter((d) => !d.excluded_at).length;
  // The review queue: the first document of the list as shown still to review.
  const step = primaryStep(list);
  const nextToReview = shown.find((d) => !d.excluded_at && !DONE.has(d.status) && d.status !== "failed" && d.status !== "indexed");

  return (
    <main class="screen documents">
      <div class="toolbar">
        <a href={href({ screen: "matters" })}>← Matters</a>
      </div>
      <ErrorLine error={job.error ?? docs.error ?? action.error} onRetry={reloadAll} />
      {j ? (
        <header class="matter-strip" data-status={j.status}>
          <div>
            <h1>{matterName(j)}</h1>
            <StatusBadge status={j.status} /> <span class="next-step">{nextStep(j, list)}</span>
            {decisions.data?.total_unconfirmed ? (
              <span class="unconfirmed-total" data-unconfirmed-total>
                {" "}
                · {decisions.data.total_unconfirmed} detector verdict{decisions.data.total_unconfirmed === 1 ? "" : "s"} to
                confirm (N in review)
              </span>
            ) : null}
          </div>
          <div class="spacer" />
          <div class="buttons">
            <button type="button" class={step === "detect" ? "primary" : ""} onClick={() => setDialog("detect")} disabled={busy}>
              Detect…
            </button>
            {nextToReview ? (
              <button
                type="button"
                class={step === "review" ? "primary" : ""}
                onClick={() => go({ screen: "review", jobId, documentId: nextToReview.document_id, page: 1 })}
                disabled={busy}
                data-review-next={nextToReview.document_id}
              >
                Review next: {nextToReview.filename}
              </button>
            ) : null}
            <button type="button" class={step === "redact" ? "primary" : ""} onClick={() => setDialog("redact")} disabled={busy}>
              Redact…
            </button>
            <button type="button" class={step === "pack" ? "primary" : ""} onClick={() => go({ screen: "pack", jobId })} disabled={busy}>
              Disclosure pack…
            </button>
            <button type="button" onClick={() => setDialog("backup")} disabled={busy}>
              Back up…
            </button>
          </div>
        </header>
      ) : null}
      {j && busy ? (
        <Progress current={j.progress_current ?? 0} total={j.progress_total ?? 0} label={progressLabel(j)} />
      ) : null}
      {j?.status === "detecting" ? (
        <p class="stop-line">
          <button type="button" onClick={stopDetection} disabled={action.busy || stopping} data-stop-detection>
            {stopping ? "Stopping after this document…" : "Stop detection"}
          </button>{" "}
          <span class="muted">Documents not reached stay unscanned; Detect takes them up later.</span>
        </p>
      ) : null}
      {j && busy && j.current_work ? (
        <Progress current={j.current_work.pages_done} total={j.current_work.pages} label={currentWorkLabel(j.current_work)} />
      ) : null}
      {j?.status === "failed" && j.error_message ? <p class="error">{j.error_message}</p> : null}
      {j ? <SubjectPanel jobId={jobId} /> : null}
      {j && !busy ? <CopiesPanel jobId={jobId} version={`${j.status}-${j.updated_at ?? ""}`} onChanged={reloadAll} /> : null}
      {j ? (
        <p class="schedule-links">
          Redaction schedule (every redaction, its grounds and who decided it):{" "}
          <a href={scheduleUrl(jobId, "csv")} download>
            CSV
          </a>{" "}
          ·{" "}
          <a href={scheduleUrl(jobId, "xlsx")} download>
            Excel workbook
          </a>
        </p>
      ) : null}
      {resumable && !busy ? (
        <p class="notice warning strong" data-unscanned={unscanned.length}>
          {unscanned.length} document{unscanned.length === 1 ? " was" : "s were"} never scanned:{" "}
          {unscanned.map((d) => d.filename).join(", ")}. Nothing is proposed on {unscanned.length === 1 ? "it until it is" : "them until they are"}.{" "}
          <button type="button" onClick={() => setDialog("detect")}>
            Scan them
          </button>
        </p>
      ) : null}
      {anyFailedDetection && !busy ? (
        <p class="notice">
          Detection failed on some documents.{" "}
          <button type="button" onClick={recover} disabled={action.busy}>
            Retry every failed document
          </button>
        </p>
      ) : null}
      <div class="list-controls" role="search">
        <input
          type="search"
          name="document_search"
          placeholder="Find a file name"
          aria-label="Find a file name"
          value={listView.search}
          onInput={(e) => setListView({ ...listView, search: (e.target as HTMLInputElement).value })}
        />
        <select
          name="document_filter"
          aria-label="Show"
          value={listView.filter}
          onChange={(e) => setListView({ ...listView, filter: (e.target as HTMLSelectElement).value as DocumentFilter })}
        >
          {Object.entries(FILTER_LABELS).map(([k, label]) => (
            <option key={k} value={k}>
              {label}
            </option>
          ))}
        </select>
        <select
          name="document_category"
          aria-label="Holding"
          value={listView.category}
          onChange={(e) => setListView({ ...listView, category: (e.target as HTMLSelectElement).value })}
        >
          <option value="">Boxes of any kind</option>
          {CATEGORY_CHOICES.map((o) => (
            <option key={o.value} value={o.value}>
              With {o.text.toLocaleLowerCase()} boxes
            </option>
          ))}
        </select>
        <select
          name="document_sort"
          aria-label="Order"
          value={listView.sort}
          onChange={(e) => setListView({ ...listView, sort: (e.target as HTMLSelectElement).value as DocumentSort })}
        >
          {Object.entries(SORT_LABELS).map(([k, label]) => (
            <option key={k} value={k}>
              {label}
            </option>
          ))}
        </select>
        <span class="muted" data-listed={shown.length}>
          {shown.length === list.length ? `${list.length} documents` : `${shown.length} of ${list.length} documents`}
        </span>
      </div>
      <table class="list">
        <thead>
          <tr>
            <th>Document</th>
            <th class="num">Pages</th>
            <th>Status</th>
            <th>Boxes</th>
            <th class="num">Pages done</th>
            <th>Notes</th>
            <th>
              <span class="sr-only">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {shown.slice(0, rowsDrawn).map((doc) => {
            const warnings = warningsOf(doc);
            const output = outputByDoc.get(doc.document_id);
            return (
              <tr key={doc.document_id} data-document={doc.document_id} class={doc.excluded_at ? "excluded" : ""}>
                <td>
                  <a href={href({ screen: "review", jobId, documentId: doc.document_id, page: 1 })}>{doc.filename}</a>
                  {doc.excluded_at ? (
                    <div class="muted" data-excluded-reason={doc.exclusion_reason ?? ""}>
                      Excluded: {EXCLUSION_REASONS[doc.exclusion_reason ?? ""] ?? doc.exclusion_reason}
                      {doc.exclusion_duplicate_of
                        ? ` (${list.find((d) => d.document_id === doc.exclusion_duplicate_of)?.filename ?? "another document"})`
                        : ""}
                    </div>
                  ) : null}
                </td>
                <td class="num">{doc.page_count}</td>
                <td>
                  <StatusBadge status={doc.status} />
                </td>
                <td class="decisions">
                  {decided.get(doc.document_id) ? (
                    <>
                      <span title="to be redacted">■ {decided.get(doc.document_id)!.accepted} redact</span>{" "}
                      <span title="kept">○ {decided.get(doc.document_id)!.rejected} keep</span>{" "}
                      {decided.get(doc.document_id)!.pending ? (
                        <span class="warning" title="not decided yet">? {decided.get(doc.document_id)!.pending} undecided</span>
                      ) : null}
                      {decided.get(doc.document_id)!.unconfirmed ? (
                        <span class="unconfirmed" title="the detector's verdicts, not confirmed by you yet">
                          {decided.get(doc.document_id)!.unconfirmed} to confirm
                        </span>
                      ) : null}
                    </>
                  ) : (
                    doc.candidate_count
                  )}
                </td>
                <td class="num">
                  {doc.pages_completed} / {doc.page_count}
                </td>
                <td>
                  {warnings.map((w, i) => (
                    <div key={i} class={w.severity === "action_required" ? "warning strong" : "warning"}>
                      {w.severity === "action_required" ? "Action required: " : ""}
                      {w.message}
                    </div>
                  ))}
                  {doc.status === "failed" && doc.error_message ? <div class="error small">{doc.error_message}</div> : null}
                  {doc.hidden_text_pages ? (
                    <div class="warning" data-hidden-text-count={doc.hidden_text_pages}>
                      {doc.hidden_text_pages === 1 ? "1 page holds" : `${doc.hidden_text_pages} pages hold`} hidden text
                    </div>
                  ) : null}
                  {doc.source_missing ? <div class="warning">The original file is no longer in its folder.</div> : null}
                  {doc.output_missing ? <div class="warning">The redacted copy is missing; redact again.</div> : null}
                </td>
                <td class="actions">
                  {doc.status === "failed" ? (
                    <button type="button" onClick={() => retry(doc)} disabled={action.busy || busy}>
                      Retry
                    </button>
                  ) : null}
                  <button
                    type="button"
                    onClick={() => go({ screen: "review", jobId, documentId: doc.document_id, page: 1 })}
                  >
                    Review
                  </button>
                  {doc.status !== "failed" && !doc.excluded_at ? (
                    <button type="button" onClick={() => setDetectOne(doc)} disabled={busy}>
                      Detect again
                    </button>
                  ) : null}
                  {doc.excluded_at ? (
                    <button type="button" onClick={() => include(doc)} disabled={action.busy || busy} data-include>
                      Include again
                    </button>
                  ) : (
                    <button type="button" onClick={() => setExcluding(doc)} disabled={busy} data-exclude-open>
                      Exclude…
                    </button>
                  )}
                  {output ? (
                    <>
                      <FileAction path={output.file_path}>Open redacted</FileAction>
                      <a class="button" href={outputDownloadUrl(output.output_id, jobId)} download>
                        Download redacted
                      </a>
                    </>
                  ) : null}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {shown.length > rowsDrawn ? (
        <p class="muted">
          Showing {rowsDrawn} of {shown.length}.{" "}
          <button type="button" data-more-rows onClick={() => setRowsDrawn(rowsDrawn + ROWS_AT_ONCE)}>
            Show {Math.min(ROWS_AT_ONCE, shown.length - rowsDrawn)} more
          </button>
        </p>
      ) : null}
      {excluding ? (
        <ExclusionDialog
          jobId={jobId}
          doc={excluding}
          onClose={() => setExcluding(null)}
          onDone={() => {
            setExcluding(null);
            void reloadAll();
          }}
        />
      ) : null}
      {dialog === "detect" || detectOne ? (
        <DetectDialog
          jobId={jobId}
          document={detectOne}
          onClose={() => {
            setDialog(null);
            setDetectOne(null);
          }}
          onStarted={() => {
            setDialog(null);
            setDetectOne(null);
            void reloadAll();
          }}
        />
      ) : null}
      {dialog === "backup" ? <BackupDialog jobId={jobId} onClose={() => setDialog(null)} /> : null}
      {dialog === "redact" ? (
        <RedactDialog
          jobId={jobId}
          onClose={() => setDialog(null)}
          onStarted={() => {
            setDialog(null);
            void reloadAll();
          }}
        />
      ) : null}
    </main>
  );
}

function DetectDialog({
  jobId,
  document,
  onClose,
  onStarted,
}: {
  jobId: string;
  document: DocumentView | null;
  onClose: () => void;
  onStarted: () => void;
}) {
  const [pii, setPii] = useState(true);
  const [credentials, setCredentials] = useState(true);
  const [signatures, setSignatures] = useState(false);
  const action = useAction();
  const start = async () => {
    const done = await action.run(() =>
      api.startDetection(
        jobId,
        { detect_pii: pii, detect_credentials: credentials, detect_signatures: signatures },
        document?.document_id,
      ),
    );
    if (done) onStarted();
  };
  return (
    <Dialog title={document ? `Detect again in ${document.filename}` : "Detect"} onClose={onClose}>
      <p>
        Find what to redact in {document ? "this document" : "every document of this Matter"}. Decisions already made
        are kept.
      </p>
      <Check checked={pii} onChange={setPii}>
        Personal data
      </Check>
      <Check checked={credentials} onChange={setCredentials}>
        Credentials
      </Check>
      <Check checked={signatures} onChange={setSignatures}>
        Signatures
      </Check>
      <ErrorLine error={action.error} />
      <div class="buttons">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" class="primary" onClick={start} disabled={action.busy || !(pii || credentials || signatures)}>
          Start detection
        </button>
      </div>
    </Dialog>
  );
}

const PLAN_REASONS: Record<string, string> = {
  never_redacted: "first redaction",
  edited: "changed since it was redacted",
  output_missing: "its redacted copy is missing",
};

function RedactDialog({ jobId, onClose, onStarted }: { jobId: string; onClose: () => void; onStarted: () => void }) {
  // The plan is what the run will do; the summary gives each document's boxes.
  const loaded = useLoad(
    () => Promise.all([api.redactionPlan(jobId), api.redactionSummary(jobId)]),
    `redact-${jobId}`,
  );
  const action = useAction();
  const start = async () => {
    const done = await action.run(() => api.applyRedaction(jobId));
    if (done) onStarted();
  };
  const [plan, summary] = loaded.data ?? [undefined, undefined];
  const reasonOf = (id: string) =>
    Object.entries(plan?.reasons ?? {}).find(([, ids]) => (ids as string[]).includes(id))?.[0] ?? "";
  const planned = plan && summary ? summary.documents.filter((d) => plan.document_ids.includes(d.document_id)) : [];
  const left = plan && summary ? summary.documents.filter((d) => !plan.document_ids.includes(d.document_id)) : [];
  const boxes = planned.reduce((n, d) => n + d.accepted, 0);
  return (
    <Dialog title="Redact" onClose={onClose} wide>
      <ErrorLine error={loaded.error ?? action.error} onRetry={loaded.reload} />
      {plan && summary ? (
        <>
          {plan.total === 0 ? (
            <p data-plan-total="0">
              Nothing to redact now: no document is both done and waiting for its redacted copy. Complete every page of a
              document first.
            </p>
          ) : (
            <p data-plan-total={plan.total}>
              Redact will make new, flattened copies of <strong>{plan.total}</strong> document
              {plan.total === 1 ? "" : "s"}, burning in <strong>{boxes}</strong> boxes. The originals are not changed.
            </p>
          )}
          {planned.length ? (
            <table class="list compact">
              <thead>
                <tr>
                  <th>Document</th>
                  <th>Why</th>
                  <th class="num">Redacted</th>
                  <th class="num">Kept</th>
                </tr>
              </thead>
              <tbody>
                {planned.map((d) => (
                  <tr key={d.document_id} data-planned={d.document_id}>
                    <td>{d.filename}</td>
                    <td>{PLAN_REASONS[reasonOf(d.document_id)] ?? ""}</td>
                    <td class="num">{d.accepted}</td>
                    <td class="num">{d.rejected}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : null}
          {summary.hidden_text_pages?.length ? (
            <div class="notice warning" data-hidden-text-pages={summary.hidden_text_pages.length}>
              <p>
                {summary.hidden_text_pages.length === 1 ? "One page holds" : `${summary.hidden_text_pages.length} pages hold`} text
                that cannot be seen on the page. {summary.hidden_text_pages.length === 1 ? "It" : "Each"} will be
                delivered as an image of what is shown, without that text:
              </p>
              <ul>
                {summary.hidden_text_pages.map((p) => (
                  <li key={`${p.document_id}-${p.page_number}`}>
                    {p.filename}, page {p.page_number}
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          {left.length ? (
            <p class="muted">
              Not in this run: {left.map((d) => `${d.filename} (${d.status === "redacted" ? "already redacted" : "not done"})`).join(", ")}.
            </p>
          ) : null}
        </>
      ) : null}
      <div class="buttons">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" class="primary" onClick={start} disabled={action.busy || !plan || plan.total === 0}>
          Redact now
        </button>
      </div>
    </Dialog>
  );
}
