// Creating a Matter from a folder: the form, then its progress, then what
// came in and what did not.
import { useRef, useState } from "preact/hooks";
import { api, type Job } from "../api";
import { dueWords } from "../dueDate";
import { useAction, useLoad } from "../hooks";
import { go, href } from "../router";
import { Check, ErrorLine, PathField, Progress, StatusBadge } from "../ui";
import { BUSY_STATUSES, currentWorkLabel, matterName, progressLabel } from "./Matters";
import { EMPTY_SUBJECT, isEmpty, SubjectFields, subjectOf } from "./Subject";

export interface ExcludedRecord {
  filename?: string;
  format?: string;
  kind: string;
  detail?: string;
  total?: number;
}

const KIND_WORDS: Record<string, string> = {
  unsupported: "No converter handles this format.",
  failed: "A converter tried and failed.",
  unreadable: "The file could not be read.",
  unreachable: "The file or its folder could not be reached.",
};

export function excludedRecords(job: Job): ExcludedRecord[] {
  if (!job.excluded_files_json) return [];
  try {
    const parsed = JSON.parse(job.excluded_files_json);
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

export function NewMatter() {
  const [folder, setFolder] = useState("");
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [reviewMode, setReviewMode] = useState("all_pages");
  const [detectPii, setDetectPii] = useState(true);
  const [detectCredentials, setDetectCredentials] = useState(true);
  const [detectIdentifiers, setDetectIdentifiers] = useState(true);
  const [detectSignatures, setDetectSignatures] = useState(false);
  const [received, setReceived] = useState("");
  const chosen = {
    detect_pii: detectPii,
    detect_identifiers: detectIdentifiers,
    detect_credentials: detectCredentials,
    detect_signatures: detectSignatures,
  };
  // What the pack will say was covered, and so what was not: told now, not
  // first on the pack's acknowledgement after the review.
  const coverage = useLoad(() => api.coveragePreview(chosen), `coverage-${JSON.stringify(chosen)}`);
  const [subject, setSubject] = useState(EMPTY_SUBJECT);
  const [created, setCreated] = useState<Job | null>(null);
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const anyDetection = detectPii || detectCredentials || detectSignatures;
    const whose = subjectOf(subject);
    const job = await action.run(() =>
      api.createJob({
        subject: isEmpty(whose) ? null : whose,
        source_path: folder.trim(),
        matter_name: name.trim() || null,
        matter_description: description.trim() || null,
        received_date: received || null,
        review_mode: reviewMode,
        detect: anyDetection
          ? { detect_pii: detectPii, detect_credentials: detectCredentials, detect_signatures: detectSignatures }
          : null,
        // Remembered with the Matter: every later detection run keeps to it.
        detection_policy: detectIdentifiers ? null : { detect_identifiers: false },
      }),
    );
    if (job) setCreated(job);
  };

  if (created) return <CreationProgress jobId={created.job_id} detectionAsked={detectPii || detectCredentials || detectSignatures} />;

  return (
    <main class="screen new-matter">
      <div class="toolbar">
        <a href={href({ screen: "matters" })}>← Matters</a>
      </div>
      <h1>New Matter</h1>
      <form class="form" onSubmit={submit}>
        <PathField
          label="Folder of documents"
          name="folder"
          value={folder}
          onInput={setFolder}
          pick="pick_folder"
          placeholder="/home/you/Documents/Request 2024-031"
          required
          hint="Sub-folders are included; PDFs, images and office files are imported."
        />
        <MatterNaming
          name={name}
          description={description}
          onName={setName}
          onDescription={setDescription}
          placeholder="Smith SAR"
        />
        <details class="subject-section">
          <summary>Whose request is it? (optional)</summary>
          <p class="hint">
            Their own data is proposed but kept visible: under a subject access request it is theirs to see. Other
            people's data is redacted.
          </p>
          <SubjectFields value={subject} onChange={setSubject} />
        </details>
        <label>
          Request received on (optional)
          <input type="date" name="received_date" value={received} onInput={(e) => setReceived(e.currentTarget.value)} />
          {received && dueWords(received) ? <span class="muted"> The answer is {dueWords(received)}.</span> : null}
        </label>
        <label>
          Review
          <select name="review_mode" value={reviewMode} onChange={(e) => setReviewMode(e.currentTarget.value)}>
            <option value="all_pages">Every page</option>
            <option value="detections_only">Only pages with detections</option>
            <option value="auto_accept">Accept detections automatically</option>
          </select>
        </label>
        <fieldset>
          <legend>Find automatically after import</legend>
          <Check name="detect_pii" checked={detectPii} onChange={setDetectPii}>
            Personal data (names, e-mail addresses, phone numbers, addresses)
          </Check>
          <Check name="detect_identifiers" checked={detectIdentifiers} onChange={setDetectIdentifiers}>
            With personal data: National Insurance, NHS, bank, card and IP numbers
          </Check>
          <Check name="detect_credentials" checked={detectCredentials} onChange={setDetectCredentials}>
            Credentials (passwords, keys)
          </Check>
          <Check name="detect_signatures" checked={detectSignatures} onChange={setDetectSignatures}>
            Signatures
          </Check>
          {coverage.data ? (
            <p class="coverage-statement" data-coverage-statement>
              What the disclosure pack will say of it: “{coverage.data}”
            </p>
          ) : null}
        </fieldset>
        <ErrorLine error={action.error} />
        <div class="buttons">
          <a class="button" href={href({ screen: "matters" })}>
            Cancel
          </a>
          <button type="submit" class="primary" disabled={action.busy || !folder.trim()}>
            Create Matter
          </button>
        </div>
      </form>
    </main>
  );
}

// A new Matter's name and description, as both ways of making one ask them.
export function MatterNaming(props: {
  name: string;
  description: string;
  onName: (v: string) => void;
  onDescription: (v: string) => void;
  placeholder: string;
}) {
  return (
    <>
      <label>
        Name
        <input
          name="name"
          value={props.name}
          onInput={(e) => props.onName(e.currentTarget.value)}
          placeholder={props.placeholder}
        />
      </label>
      <label>
        Description
        <textarea
          name="description"
          value={props.description}
          onInput={(e) => props.onDescription(e.currentTarget.value)}
          rows={2}
        />
      </label>
    </>
  );
}

// Between the end of the import and the start of the detection it asked
// for, the Matter reads "created"; the server always starts that detection
// when documents came in, so the screen keeps watching (up to a minute on
// a machine under load) rather than showing an end that is not one.
const DETECTION_START_POLLS = 120;

export function CreationProgress({ jobId, detectionAsked }: { jobId: string; detectionAsked: boolean }) {
  const waitingForDetection = useRef(0);
  const [sawDetection, setSawDetection] = useState(false);
  const job = useLoad(
    () => api.getJob(jobId),
    jobId,
    (j) => {
      if (j.status === "detecting") setSawDetection(true);
      if (BUSY_STATUSES.has(j.status)) return true;
      return detectionDue(j) && ++waitingForDetection.current <= DETECTION_START_POLLS;
    },
  );
  const detectionDue = (j: Job) =>
    detectionAsked && !sawDetection && j.status === "created" && (j.document_count ?? 0) > 0;
  const stop = useAction();
  const [stopped, setStopped] = useState(false);
  const j = job.data;
  const done = !!j && !BUSY_STATUSES.has(j.status) && !(detectionDue(j) && waitingForDetection.current <= DETECTION_START_POLLS);
  // The documents are read once the creation has ended; until that answer is
  // in, the summary is not shown (it would count a failed record as
  // imported). Each answer carries whether it was read after the end, so a
  // stale one from before cannot pass for it.
  const imported = useLoad(
    async () => ({ afterEnd: done, documents: done ? (await api.documents(jobId)).documents : [] }),
    `imported-${jobId}-${done}`,
  );
  const importedRead = done && imported.data?.afterEnd === true;
  const converted = (imported.data?.documents ?? []).filter((d) => d.source_id?.startsWith("converted:")).length;

  const stopCreation = async () => {
    const done = await stop.run(async () => {
      await api.deleteJob(jobId);
      return true;
    });
    if (done) setStopped(true);
  };

  if (stopped) {
    return (
      <main class="screen new-matter">
        <h1>Stopped</h1>
        <p>The Matter was stopped and discarded. Nothing was changed in the folder.</p>
        <a class="button primary" href={href({ screen: "matters" })}>
          Back to Matters
        </a>
      </main>
    );
  }

  // A folder's files that did not come in are listed on the Matter; a
  // bundle's records that did not are its failed documents, with their
  // reason, and are not counted as imported.
  const fromBundle = j?.source_mode === "handoff_bundle";
  const excluded = j && !fromBundle ? excludedRecords(j) : [];
  const truncated = excluded.find((r) => r.kind === "truncated");
  const listed: ExcludedRecord[] = fromBundle
    ? (imported.data?.documents ?? [])
        .filter((d) => d.status === "failed")
        .map((d) => ({
          filename: d.filename,
          format: d.filename.includes(".") ? d.filename.split(".").pop() : "",
          kind: "failed",
          detail: d.error_message ?? undefined,
        }))
    : excluded.filter((r) => r.kind !== "truncated");
  return (
    <main class="screen new-matter" data-creation={jobId}>
      <h1>{j ? matterName(j) : "New Matter"}</h1>
      <ErrorLine error={job.error ?? stop.error} onRetry={job.reload} />
      {j ? (
        <section class="creation">
          <StatusBadge status={j.status} />
          {!done ? (
            <>
              <Progress
                current={j.progress_current ?? 0}
                total={j.progress_total ?? 0}
                label={j.status === "indexing" ? "Importing files" : progressLabel(j)}
              />
              {j.current_work ? (
                <Progress
                  current={j.current_work.pages_done}
                  total={j.current_work.pages}
                  label={currentWorkLabel(j.current_work)}
                />
              ) : null}
              {j.status === "indexing" ? (
                <button type="button" class="danger" onClick={stopCreation} disabled={stop.busy}>
                  Stop
                </button>
              ) : null}
            </>
          ) : !importedRead ? (
            imported.error ? (
              <ErrorLine error={imported.error} onRetry={imported.reload} />
            ) : (
              <p class="muted">Reading what came in…</p>
            )
          ) : (
            <div class="summary" data-summary={j.status}>
              {j.status === "failed" ? <p class="error">{j.error_message}</p> : null}
              <p>
                <strong>{(j.document_count ?? 0) - (fromBundle ? listed.length : 0)}</strong> documents imported, <strong>{j.page_count ?? 0}</strong>{" "}
                pages
                {j.candidate_count ? (
                  <>
                    , <strong>{j.candidate_count}</strong> proposed redactions
                  </>
                ) : null}
                .
              </p>
              {converted ? <p>{converted} of them were converted to PDF from other formats.</p> : null}
              {listed.length > 0 ? (
                <>
                  <h2>Not imported ({truncated?.total ?? listed.length})</h2>
                  <table class="list compact">
                    <thead>
                      <tr>
                        <th>File</th>
                        <th>Format</th>
                        <th>Why</th>
                      </tr>
                    </thead>
                    <tbody>
                      {listed.map((r, i) => (
                        <tr key={i}>
                          <td>{r.filename}</td>
                          <td>{(r.format ?? "").toUpperCase()}</td>
                          <td>{r.detail || KIND_WORDS[r.kind] || r.kind}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                  {truncated ? <p class="muted">{truncated.detail}</p> : null}
                </>
              ) : (
                <p class="muted">
                  {fromBundle ? "Every record in the bundle was imported." : "Every file in the folder was imported."}
                </p>
              )}
              <button type="button" class="primary" onClick={() => go({ screen: "documents", jobId })}>
                Open the Matter
              </button>
            </div>
          )}
        </section>
      ) : null}
    </main>
  );
}
