// Backups: a Matter written to one archive in a folder the operator names
// (with or without its source files), and an archive restored as a new
// Matter after its manifest has been checked and shown.
import { useState } from "preact/hooks";
import { api, type BackupManifest, type BackupResult, type RestoreResult } from "../api";
import { remember, remembered, useAction } from "../hooks";
import { go, href } from "../router";
import { Check, Dialog, ErrorLine, PathField, when } from "../ui";

const FOLDER_KEY = "velloran.backupFolder";

function megabytes(bytes: number): string {
  return bytes < 100_000 ? `${Math.max(1, Math.round(bytes / 1000))} kB` : `${(bytes / 1e6).toFixed(1)} MB`;
}

function plural(n: number, one: string, many = one + "s"): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function BackupDialog({ jobId, onClose }: { jobId: string; onClose: () => void }) {
  const [folder, setFolder] = useState(remembered(FOLDER_KEY));
  const [sources, setSources] = useState(true);
  const [done, setDone] = useState<BackupResult | null>(null);
  const action = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    remember(FOLDER_KEY, folder.trim());
    const answer = await action.run(() => api.createBackup(jobId, folder.trim(), sources));
    if (answer) setDone(answer);
  };
  return (
    <Dialog title="Back up this Matter" onClose={onClose}>
      {done ? (
        <div data-backup-done>
          <p>
            Backed up to <strong>{done.filename}</strong> ({megabytes(done.byte_size)}).
          </p>
          <p class="hint" title={done.sha256}>
            {done.path}
          </p>
          <p>
            {plural(done.decision_count, "decision")},{" "}
            {done.include_source ? plural(done.artifact_count, "source file") : "no source files"},{" "}
            {plural(done.bundle_count, "disclosure pack")}.
          </p>
          {done.sources_not_copied > 0 ? (
            <p class="notice warning" data-not-copied>
              {plural(done.sources_not_copied, "document's source", "documents' sources")} could not be read and{" "}
              {done.sources_not_copied === 1 ? "is" : "are"} not in the backup; restored, {done.sources_not_copied === 1 ? "it" : "they"} will
              show as detached.
            </p>
          ) : null}
          <div class="buttons">
            <button type="button" class="primary" onClick={onClose}>
              Done
            </button>
          </div>
        </div>
      ) : (
        <form class="form" onSubmit={submit}>
          <PathField
            label="Save the backup in this folder"
            name="backup_folder"
            value={folder}
            onInput={setFolder}
            pick="pick_folder"
            placeholder="/home/you/Documents/Backups"
            required
            hint="Made if it does not exist. One .orvbackup file is written there."
          />
          <Check name="include_source" checked={sources} onChange={setSources}>
            Include the source documents (without them a restored Matter can be read but not redacted again)
          </Check>
          <ErrorLine error={action.error} />
          <div class="buttons">
            <button type="button" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" class="primary" disabled={action.busy || !folder.trim()}>
              {action.busy ? "Backing up…" : "Back up"}
            </button>
          </div>
        </form>
      )}
    </Dialog>
  );
}

export function Restore() {
  const [path, setPath] = useState("");
  const [manifest, setManifest] = useState<BackupManifest | null>(null);
  const [name, setName] = useState("");
  const [restored, setRestored] = useState<RestoreResult | null>(null);
  const check = useAction();
  const restore = useAction();

  const inspect = async (backup: string) => {
    setManifest(null);
    const answer = await check.run(() => api.inspectBackup(backup.trim()));
    if (answer) setManifest(answer.manifest);
  };
  const runCheck = (e: Event) => {
    e.preventDefault();
    void inspect(path);
  };
  const runRestore = async (e: Event) => {
    e.preventDefault();
    const answer = await restore.run(() => api.restoreBackup(path.trim(), name.trim() || null));
    if (answer) setRestored(answer);
  };

  return (
    <main class="screen new-matter restore">
      <div class="toolbar">
        <a href={href({ screen: "matters" })}>← Matters</a>
      </div>
      <h1>Restore a Matter from a backup</h1>
      {restored ? (
        <section class="form" data-summary="restored">
          <p>
            <strong>{restored.matter_name || "The Matter"}</strong> is restored as a new Matter:{" "}
            {plural(restored.decision_count, "decision")}, {plural(restored.artifact_count, "source file")},{" "}
            {plural(restored.bundle_count, "disclosure pack")}.
          </p>
          {restored.cross_version_migration ? (
            <p class="notice">The backup was made by an older version of Velloran; its records were brought up to date.</p>
          ) : null}
          <p class="hint">Redacted copies are not kept in a backup: redact again before building a new pack.</p>
          <div class="buttons">
            <button type="button" class="primary" onClick={() => go({ screen: "documents", jobId: restored.new_job_id })}>
              Open the restored Matter
            </button>
          </div>
        </section>
      ) : (
        <>
          <form class="form" onSubmit={runCheck}>
            <PathField
              label="Backup file"
              name="backup"
              value={path}
              onInput={(value) => {
                setPath(value);
                setManifest(null);
              }}
              onPicked={(value) => void inspect(value)}
              pick="pick_backup_zip"
              placeholder="/home/you/Documents/Backups/smith-sar-2026-03-03T090507Z.orvbackup"
              required
              hint="The .orvbackup file. It is read, never changed; the Matter it holds comes back as a new Matter beside any you have."
            >
              <button type="submit" disabled={check.busy || !path.trim()}>
                Check backup
              </button>
            </PathField>
          </form>
          <ErrorLine error={check.error} />
          {manifest ? (
            <form class="form" onSubmit={runRestore} data-manifest>
              <dl class="facts">
                <dt>Matter</dt>
                <dd data-matter-name>{manifest.matter_name}</dd>
                <dt>Backed up</dt>
                <dd>
                  {when(manifest.created_at)} <span class="hint">(Velloran {manifest.product_version})</span>
                </dd>
                <dt>Holds</dt>
                <dd data-holds>
                  {plural(manifest.decision_count, "decision")},{" "}
                  {manifest.include_source ? plural(manifest.artifact_count, "source file") : "no source files"},{" "}
                  {plural(manifest.bundle_count, "disclosure pack")}; {megabytes(manifest.byte_size)}
                </dd>
              </dl>
              <label>
                Name of the restored Matter
                <input
                  name="name"
                  value={name}
                  onInput={(e) => setName(e.currentTarget.value)}
                  placeholder={manifest.matter_name}
                />
                <span class="hint">Left empty, it keeps the name it was backed up with.</span>
              </label>
              <ErrorLine error={restore.error} />
              <div class="buttons">
                <a class="button" href={href({ screen: "matters" })}>
                  Cancel
                </a>
                <button type="submit" class="primary" disabled={restore.busy}>
                  {restore.busy ? "Restoring…" : "Restore as a new Matter"}
                </button>
              </div>
            </form>
          ) : null}
        </>
      )}
    </main>
  );
}
