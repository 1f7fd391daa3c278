// The Matter's copies and e-mail threads, shown together so that each page
// is judged once: exact copies can be excluded as copies of a reviewed
// document, and a reviewed document's redactions applied to a
// near-duplicate where their words match.
import { useState } from "preact/hooks";
import { api, type DuplicateGroup, type DuplicateMember } from "../api";
import { useAction, useLoad } from "../hooks";
import { ErrorLine } from "../ui";

const KIND_LABELS: Record<DuplicateGroup["kind"], string> = {
  exact: "Exact copies",
  near: "Near-duplicates",
  thread: "E-mail thread",
};

function memberNote(kind: DuplicateGroup["kind"], d: DuplicateMember, first: boolean): string {
  const notes: string[] = [];
  if (kind === "near" && !first) notes.push(`${Math.round(d.resemblance * 100)}% alike`);
  if (kind === "exact" && !first) notes.push(d.measure === "identical_file" ? "the same file" : "the same words");
  if (d.contained) notes.push("quoted whole in a later message");
  if (d.excluded) notes.push(d.duplicate_of ? "excluded as a copy" : "excluded");
  else if (d.reviewed) notes.push("reviewed");
  return notes.join(" · ");
}

export function CopiesPanel({ jobId, version, onChanged }: { jobId: string; version: string; onChanged: () => void }) {
  const groups = useLoad(() => api.duplicates(jobId), `duplicates-${jobId}-${version}`);
  const action = useAction();
  const [said, setSaid] = useState<string | null>(null);
  const list = groups.data ?? [];

  const act = async (run: () => Promise<string>) => {
    setSaid(null);
    const message = await action.run(run);
    if (message !== undefined) setSaid(message);
    await groups.reload();
    onChanged();
  };
  const excludeCopies = (g: DuplicateGroup, kept: DuplicateMember) =>
    act(async () => {
      const done = await api.excludeCopies(jobId, g.group_id, kept.document_id);
      const n = done.excluded_document_ids.length;
      return `${n} ${n === 1 ? "copy" : "copies"} of ${kept.filename} excluded as ${n === 1 ? "a copy" : "copies"}.`;
    });
  const apply = (g: DuplicateGroup, from: DuplicateMember, to: DuplicateMember) =>
    act(async () => {
      const done = await api.applyDecisions(jobId, g.group_id, from.document_id, to.document_id);
      const review = done.pages_for_review.length
        ? ` Look at page ${done.pages_for_review.join(", ")} of it yourself: the words there differ.`
        : "";
      return `${done.boxes_applied} ${done.boxes_applied === 1 ? "redaction" : "redactions"} of ${from.filename} applied to ${to.filename}; each can be undone on its page.${review}`;
    });

  return (
    <section class="copies-panel" aria-label="Copies and threads">
      <h2>Copies and threads</h2>
      {list.length === 0 ? (
        <p class="note">
          {groups.data === undefined ? "Looking for copies…" : "No copies or e-mail threads found among the documents."}{" "}
          <button type="button" onClick={() => act(async () => (await api.findDuplicates(jobId), "Looked again."))}>
            Look again
          </button>
        </p>
      ) : (
        <ul class="copy-groups">
          {list.map((g) => {
            const reviewed = g.documents.filter((d) => d.reviewed && !d.excluded);
            const open = g.documents.filter((d) => !d.reviewed && !d.excluded);
            return (
              <li key={g.group_id} class={`copy-group ${g.kind}`} data-group={g.group_id}>
                <h3>
                  {KIND_LABELS[g.kind]} <span class="count">({g.documents.length} documents)</span>
                </h3>
                <ol>
                  {g.documents.map((d, i) => (
                    <li key={d.document_id}>
                      <span class="filename">{d.filename}</span>{" "}
                      <span class="note">{memberNote(g.kind, d, i === 0)}</span>
                    </li>
                  ))}
                </ol>
                <div class="buttons">
                  {g.kind === "exact" &&
                    reviewed.map((kept) =>
                      g.documents.some((d) => d.document_id !== kept.document_id && !d.excluded) ? (
                        <button type="button" key={kept.document_id} disabled={action.busy} onClick={() => excludeCopies(g, kept)}>
                          Exclude the others as copies of {kept.filename}
                        </button>
                      ) : null,
                    )}
                  {g.kind !== "thread" &&
                    reviewed.flatMap((from) =>
                      open.map((to) => (
                        <button
                          type="button"
                          key={`${from.document_id}-${to.document_id}`}
                          disabled={action.busy}
                          onClick={() => apply(g, from, to)}
                        >
                          Apply {from.filename}'s redactions to {to.filename}
                        </button>
                      )),
                    )}
                  {g.kind !== "thread" && reviewed.length === 0 ? (
                    <span class="note">Review one of them first; its decisions can then be carried to the others.</span>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {said ? (
        <p class="note" role="status">
          {said}
        </p>
      ) : null}
      <ErrorLine error={action.error} />
    </section>
  );
}
