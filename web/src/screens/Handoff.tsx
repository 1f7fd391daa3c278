// A Matter from a handoff bundle: the bundle's path (typed, or handed over
// at start-up), its checked preview — case, subject, requester, records and
// any warnings — then the Matter made with its progress.
import { useEffect, useState } from "preact/hooks";
import { api, type ApiError, type HandoffPerson, type HandoffPreview } from "../api";
import { useAction } from "../hooks";
import { href } from "../router";
import { ErrorLine, PathField } from "../ui";
import { CreationProgress, MatterNaming } from "./NewMatter";

function Person({ label, person }: { label: string; person: HandoffPerson | null }) {
  return (
    <>
      <dt>{label}</dt>
      <dd data-person={label}>
        {person ? (
          <>
            {person.name || "(no name given)"}
            {person.relationship ? ` — ${person.relationship.replace(/_/g, " ")}` : ""}
            {person.email_addresses.length > 0 ? <div class="hint">{person.email_addresses.join(", ")}</div> : null}
          </>
        ) : (
          "None named: the subject asked for their own data."
        )}
      </dd>
    </>
  );
}

// A refusal's message, and the faults it lists when there are more.
function Refused({ error }: { error?: ApiError }) {
  if (!error) return null;
  const more = error.errors.filter((e) => e !== error.message);
  return (
    <div data-refused>
      <ErrorLine error={error} />
      {more.length > 0 ? (
        <ul class="errors">
          {more.map((e) => (
            <li key={e}>{e}</li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

// The local path of the first file link a drop carries, or null.
export function droppedPath(data: DataTransfer | null): string | null {
  const links = (data?.getData("text/uri-list") ?? "").split(/\r?\n/).filter((l) => l && !l.startsWith("#"));
  for (const link of links) {
    try {
      const url = new URL(link.trim());
      if (url.protocol === "file:" && (url.host === "" || url.host === "localhost")) return decodeURIComponent(url.pathname);
    } catch {
      // not a link; try the next line
    }
  }
  return null;
}

export function Handoff({ bundle }: { bundle?: string }) {
  const [path, setPath] = useState(bundle ?? "");
  const [preview, setPreview] = useState<HandoffPreview | null>(null);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [jobId, setJobId] = useState<string | null>(null);
  const check = useAction();
  const create = useAction();

  const runCheck = async (bundlePath: string) => {
    setPreview(null);
    const answer = await check.run(() => api.validateHandoff(bundlePath.trim()));
    if (answer) setPreview(answer);
  };
  // A bundle dropped from the file manager is checked at once. Its place is
  // read from the drop's file link; a drop that carries none (a file from
  // somewhere without a path) is answered in words.
  const [dragging, setDragging] = useState(false);
  const [dropError, setDropError] = useState<string | null>(null);
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const dropped = droppedPath(e.dataTransfer);
    if (!dropped) {
      setDropError("The dropped item does not say where it is on this computer. Type or choose the bundle's path.");
      return;
    }
    setDropError(null);
    setPath(dropped);
    void runCheck(dropped);
  };
  // A bundle handed over at start-up is checked at once.
  useEffect(() => {
    if (bundle) void runCheck(bundle);
  }, [bundle]);

  const submit = async (e: Event) => {
    e.preventDefault();
    const made = await create.run(() =>
      api.createFromHandoff(path.trim(), name.trim() || null, description.trim() || null),
    );
    if (made) setJobId(made.job_id);
  };

  if (jobId) return <CreationProgress jobId={jobId} detectionAsked={false} />;

  const formats = preview
    ? Object.entries(preview.format_breakdown)
        .map(([format, n]) => `${n} ${format === "unknown" ? "of no stated format" : format.toUpperCase()}`)
        .join(", ")
    : "";
  return (
    <main
      class={`screen new-matter handoff${dragging ? " dropping" : ""}`}
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={onDrop}
    >
      <div class="toolbar">
        <a href={href({ screen: "matters" })}>← Matters</a>
      </div>
      <h1>Matter from a handoff bundle</h1>
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          void runCheck(path);
        }}
      >
        <PathField
          label="Bundle"
          name="bundle"
          value={path}
          onInput={(value) => {
            setPath(value);
            setPreview(null);
          }}
          onPicked={(value) => void runCheck(value)}
          pick="pick_handoff_zip"
          placeholder="/home/you/Downloads/case-2024-031.zip"
          required
          hint="The .zip the intake tool produced, or drop it here. It is read, never changed."
        >
          <button type="submit" disabled={check.busy || !path.trim()}>
            Check bundle
          </button>
        </PathField>
      </form>
      {dropError ? (
        <p class="error" role="alert" data-drop-error>
          {dropError}
        </p>
      ) : null}
      <Refused error={check.error} />
      {preview ? (
        <form class="form" onSubmit={submit} data-preview>
          <dl class="facts">
            <dt>Case</dt>
            <dd data-case>
              {preview.case_id} <span class="hint">(bundle version {preview.handoff_version})</span>
            </dd>
            <Person label="Subject" person={preview.subject} />
            <Person label="Requester" person={preview.requester} />
            <dt>Records</dt>
            <dd data-records>
              {preview.record_count} {preview.record_count === 1 ? "document" : "documents"}
              {formats ? `: ${formats}` : ""}
            </dd>
            <dt>Fingerprint</dt>
            <dd class="hint" title={preview.bundle_sha256}>
              SHA-256 {preview.bundle_sha256.slice(0, 16)}…
            </dd>
          </dl>
          {preview.warnings.length > 0 ? (
            <ul class="notice" data-warnings>
              {preview.warnings.map((w) => (
                <li key={w}>{w}</li>
              ))}
            </ul>
          ) : null}
          <MatterNaming
            name={name}
            description={description}
            onName={setName}
            onDescription={setDescription}
            placeholder={preview.subject.name || preview.case_id}
          />
          <Refused error={create.error} />
          <div class="buttons">
            <a class="button" href={href({ screen: "matters" })}>
              Cancel
            </a>
            <button type="submit" class="primary" disabled={create.busy}>
              Create Matter
            </button>
          </div>
        </form>
      ) : null}
    </main>
  );
}
