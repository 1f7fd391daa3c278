// Home: every Matter with its state, and the ways to open, rename, archive
// or delete one.
import { useState } from "preact/hooks";
import { api, type CurrentWork, type Job } from "../api";
import { dueWords } from "../dueDate";
import { useAction, useLoad } from "../hooks";
import { go, href } from "../router";
import { Dialog, ErrorLine, Progress, StatusBadge, when } from "../ui";

export const BUSY_STATUSES = new Set(["indexing", "detecting", "redacting"]);

export function matterName(job: Job): string {
  return job.matter_name?.trim() || "Untitled Matter";
}

export function progressLabel(job: Job): string {
  switch (job.status) {
    case "indexing":
      return "Importing files";
    case "detecting":
      return "Detecting";
    case "redacting":
      return "Redacting";
    default:
      return job.status;
  }
}

const DETECTOR_WORDS: Record<string, string> = {
  signatures: "signatures",
  pii: "personal data",
  credentials: "credentials",
};

// "manual.pdf: scanning for personal data (pass 1 of 2), pages" — the bar adds "— 35 of 300".
// While a Matter is created there are no pages to count, only the file.
export function currentWorkLabel(w: CurrentWork): string {
  if (w.phase === "indexing") return `Reading ${w.filename}`;
  if (w.phase === "converting") return `Converting ${w.filename} to PDF`;
  if (w.phase === "redacting") return `${w.filename}: redacting, pages`;
  const what = DETECTOR_WORDS[w.detector] ?? w.detector;
  const pass = w.steps > 1 ? ` (pass ${w.step} of ${w.steps})` : "";
  return `${w.filename}: scanning for ${what}${pass}, pages`;
}

export function Matters() {
  const [archived, setArchived] = useState(false);
  const jobs = useLoad(
    async () => {
      const [list, work] = await Promise.all([api.listJobs(archived), api.backgroundWork()]);
      return { ...list, work };
    },
    `jobs-${archived}`,
    (d) => d.jobs.some((j) => BUSY_STATUSES.has(j.status)),
  );
  const [renaming, setRenaming] = useState<Job | null>(null);
  const [deleting, setDeleting] = useState<Job | null>(null);
  const action = useAction();

  const archive = async (job: Job) => {
    await action.run(() => api.archiveJob(job.job_id, !archived));
    await jobs.reload();
  };

  return (
    <main class="screen matters">
      <div class="toolbar">
        <h1>Matters</h1>
        <div class="spacer" />
        <label class="inline">
          <input type="checkbox" checked={archived} onChange={(e) => setArchived(e.currentTarget.checked)} /> Show
          archived
        </label>
        <a class="button" href={href({ screen: "restore" })}>
          Restore from a backup
        </a>
        <a class="button" href={href({ screen: "handoff" })}>
          From a handoff bundle
        </a>
        <a class="button primary" href={href({ screen: "new" })}>
          New Matter
        </a>
      </div>
      <ErrorLine error={jobs.error ?? action.error} onRetry={jobs.reload} />
      {jobs.data && jobs.data.work.waiting > 0 ? (
        <p class="notice" data-queue>
          {jobs.data.work.running} long tasks are running; {jobs.data.work.waiting} more wait their turn and start by
          themselves.
        </p>
      ) : null}
      {jobs.data && jobs.data.jobs.length === 0 ? (
        <p class="empty">
          {archived ? "No archived Matters." : "No Matters yet. Start with New Matter and choose a folder of documents."}
        </p>
      ) : null}
      {jobs.data && jobs.data.jobs.length > 0 ? (
        <table class="list">
          <thead>
            <tr>
              <th>Name</th>
              <th>Status</th>
              <th class="num">Documents</th>
              <th class="num">Pages</th>
              <th>Review</th>
              <th class="num">Candidates</th>
              <th>Last activity</th>
              <th>
                <span class="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {jobs.data.jobs.map((job) => (
              <tr key={job.job_id} data-job={job.job_id}>
                <td>
                  <a href={href({ screen: "documents", jobId: job.job_id })}>{matterName(job)}</a>
                  {job.matter_description ? <div class="muted">{job.matter_description}</div> : null}
                </td>
                <td>
                  <StatusBadge status={job.status} />
                  {BUSY_STATUSES.has(job.status) ? (
                    <Progress
                      current={job.progress_current ?? 0}
                      total={job.progress_total ?? 0}
                      label={progressLabel(job)}
                    />
                  ) : null}
                  {BUSY_STATUSES.has(job.status) && job.current_work ? (
                    <div class="progress-label" data-current-work>
                      {currentWorkLabel(job.current_work)}
                      {job.current_work.pages > 0 ? ` — ${job.current_work.pages_done} of ${job.current_work.pages}` : ""}
                    </div>
                  ) : null}
                  {job.status === "failed" && job.error_message ? <div class="error small">{job.error_message}</div> : null}
                </td>
                <td class="num">{job.document_count ?? 0}</td>
                <td class="num">{job.page_count ?? 0}</td>
                <td data-review-progress>
                  {job.pages_in_review ? `${job.pages_done ?? 0} of ${job.pages_in_review} pages done` : "—"}
                  {dueWords(job.received_date) ? (
                    <div class={`due ${dueWords(job.received_date)!.includes("overdue") ? "overdue" : ""}`} data-due>
                      {dueWords(job.received_date)}
                    </div>
                  ) : null}
                </td>
                <td class="num">{job.candidate_count ?? 0}</td>
                <td>{when(job.updated_at)}</td>
                <td class="actions">
                  <button type="button" onClick={() => go({ screen: "documents", jobId: job.job_id })}>
                    Open
                  </button>
                  <button type="button" onClick={() => setRenaming(job)}>
                    Rename
                  </button>
                  <button type="button" onClick={() => archive(job)} disabled={action.busy}>
                    {archived ? "Restore" : "Archive"}
                  </button>
                  <button type="button" class="danger" onClick={() => setDeleting(job)}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {renaming ? (
        <RenameDialog
          job={renaming}
          onClose={() => setRenaming(null)}
          onDone={() => {
            setRenaming(null);
            void jobs.reload();
          }}
        />
      ) : null}
      {deleting ? (
        <DeleteDialog
          job={deleting}
          onClose={() => setDeleting(null)}
          onDone={() => {
            setDeleting(null);
            void jobs.reload();
          }}
        />
      ) : null}
    </main>
  );
}

function RenameDialog({ job, onClose, onDone }: { job: Job; onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState(job.matter_name ?? "");
  const [description, setDescription] = useState(job.matter_description ?? "");
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const done = await action.run(() => api.renameJob(job.job_id, name.trim(), description.trim() || null));
    if (done) onDone();
  };
  return (
    <Dialog title="Rename Matter" onClose={onClose}>
      <form onSubmit={submit}>
        <label>
          Name
          <input value={name} onInput={(e) => setName(e.currentTarget.value)} required />
        </label>
        <label>
          Description
          <textarea value={description} onInput={(e) => setDescription(e.currentTarget.value)} rows={3} />
        </label>
        <ErrorLine error={action.error} />
        <div class="buttons">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={action.busy || !name.trim()}>
            Save
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteDialog({ job, onClose, onDone }: { job: Job; onClose: () => void; onDone: () => void }) {
  const action = useAction();
  const confirm = async () => {
    const done = await action.run(async () => {
      await api.deleteJob(job.job_id);
      return true;
    });
    if (done) onDone();
  };
  return (
    <Dialog title="Delete Matter" onClose={onClose}>
      <p>
        Delete <strong>{matterName(job)}</strong>? Its review decisions and redacted copies go to the trash. The
        original documents in <code>{job.source_path ?? "its folder"}</code> are not touched.
      </p>
      <ErrorLine error={action.error} />
      <div class="buttons">
        <button type="button" onClick={onClose}>
          Keep it
        </button>
        <button type="button" class="danger" onClick={confirm} disabled={action.busy}>
          Delete
        </button>
      </div>
    </Dialog>
  );
}
