// The disclosure pack: whether the Matter is ready and why not, the export
// form, the build, and what was delivered.
import { useState } from "preact/hooks";
import { api, type PackResult } from "../api";
import { remember, remembered, useAction, useLoad } from "../hooks";
import { href } from "../router";
import { ErrorLine, FileAction, PathField, Progress, when } from "../ui";
import { OPERATOR_KEY, useOperatorName } from "./Settings";

const DEST_KEY = "velloran.packFolder";


export function Pack({ jobId }: { jobId: string }) {
  const preview = useLoad(() => api.packPreview(jobId), `pack-${jobId}`);
  const status = useLoad(() => api.exportStatus(jobId), `export-${jobId}`);
  const [dest, setDest] = useState(remembered(DEST_KEY));
  const [operator, setOperator] = useOperatorName();
  const [note, setNote] = useState("");
  const [coverLetter, setCoverLetter] = useState("");
  const [acknowledged, setAcknowledged] = useState(false);
  const [result, setResult] = useState<PackResult | null>(null);
  const build = useAction();

  const p = preview.data;
  const needsAck = p?.coverage_acknowledgement_required ?? false;
  const canBuild = !!p?.exportable && !!dest.trim() && (!needsAck || acknowledged) && !build.busy;

  const submit = async (e: Event) => {
    e.preventDefault();
    remember(DEST_KEY, dest.trim());
    remember(OPERATOR_KEY, operator.trim());
    const built = await build.run(() =>
      api.buildPack(jobId, {
        dest_dir: dest.trim(),
        operator_name: operator.trim(),
        readme_note: note.trim(),
        cover_letter_path: coverLetter.trim(),
      }),
    );
    if (built) {
      setResult(built);
      void status.reload();
    }
  };

  return (
    <main class="screen pack">
      <div class="toolbar">
        <a href={href({ screen: "documents", jobId })}>← Documents</a>
      </div>
      <h1>Disclosure pack{p?.matter_name ? ` — ${p.matter_name}` : ""}</h1>
      <ErrorLine error={preview.error} onRetry={preview.reload} />
      {p ? (
        <section class="readiness" data-exportable={p.exportable}>
          <p>
            <strong>{p.ready_document_count}</strong> of {p.total_documents} documents are ready, with{" "}
            <strong>{p.total_redactions}</strong> redactions.
          </p>
          {p.not_ready_documents.length ? (
            <>
              <h2>Not ready</h2>
              <ul class="reasons">
                {p.not_ready_documents.map((d) => (
                  <li key={d.document_id}>
                    <strong>{d.filename}</strong>: {d.reason}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          {p.failed_documents.length ? (
            <>
              <h2>Failed</h2>
              <ul class="reasons">
                {p.failed_documents.map((d) => (
                  <li key={d.document_id}>
                    <strong>{d.filename}</strong>
                    {d.reason ? `: ${d.reason}` : ""}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          {p.excluded_documents.length ? (
            <p class="muted">{p.excluded_documents.length} excluded documents are listed in the pack but not disclosed.</p>
          ) : null}
        </section>
      ) : null}
      {status.data?.exported ? (
        <p class="muted" data-last-export>
          Last built {when(status.data.created_at)}
          {status.data.delivered_path ? ` to ${status.data.delivered_path}` : ""}
          {status.data.delivered_path && !status.data.delivered_present ? " (that file is no longer there)" : ""}.
        </p>
      ) : null}
      {result ? (
        <section class="result" data-pack-result>
          <h2>Pack built</h2>
          <dl>
            <dt>File</dt>
            <dd>
              <code>{result.zip_path}</code>
            </dd>
            <dt>Documents</dt>
            <dd>{result.document_count}</dd>
            <dt>SHA-256</dt>
            <dd>
              <code class="digest">{result.bundle_sha256}</code>
            </dd>
          </dl>
          {result.warnings.length ? (
            <ul class="reasons">
              {result.warnings.map((w, i) => (
                <li key={i} class="warning">
                  {w}
                </li>
              ))}
            </ul>
          ) : null}
          <div class="row">
            <FileAction path={result.zip_path} reveal>
              Show in its folder
            </FileAction>
            <a class="button" href={result.download_url} download>
              Download a copy
            </a>
          </div>
        </section>
      ) : null}
      <form class="form" onSubmit={submit}>
        <PathField label="Save the pack to this folder" name="dest_dir" value={dest} onInput={setDest} pick="pick_folder" required />
        <label>
          Your name (recorded in the pack)
          <input name="operator_name" value={operator} onInput={(e) => setOperator(e.currentTarget.value)} />
        </label>
        <label>
          Note for the README
          <textarea name="readme_note" value={note} onInput={(e) => setNote(e.currentTarget.value)} rows={3} />
        </label>
        <PathField
          label="Cover letter (a file to include, optional)"
          name="cover_letter_path"
          value={coverLetter}
          onInput={setCoverLetter}
          pick="pick_pdf"
        />
        {needsAck ? (
          <label class="inline ack">
            <input
              type="checkbox"
              name="acknowledge"
              checked={acknowledged}
              onChange={(e) => setAcknowledged(e.currentTarget.checked)}
            />{" "}
            I understand that the automatic scan finds names and addresses only in tables, and that I have read the
            prose of every page myself.
          </label>
        ) : null}
        <ErrorLine error={build.error} />
        {build.busy ? <Progress current={0} total={0} label="Building the pack" /> : null}
        <div class="buttons">
          <button type="submit" class="primary" disabled={!canBuild}>
            Build the pack
          </button>
        </div>
      </form>
    </main>
  );
}
