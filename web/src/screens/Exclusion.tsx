// Taking a document out of the disclosure, on the record: the reasons with
// what each needs explained before it is chosen, the copy check for a
// duplicate, the note and whether the requester sees it.
import { useState } from "preact/hooks";
import { api, type DocumentView } from "../api";
import { useAction, useLoad } from "../hooks";
import { Check, Dialog, ErrorLine } from "../ui";

export const EXCLUSION_REASONS: Record<string, string> = {
  not_requester_personal_data: "Not the requester's personal data",
  not_in_statutory_record: "Not part of the statutory record",
  duplicate: "A copy of another document in this Matter",
  other: "Another reason (say why in the note)",
  conversion_failed: "Could not be converted",
  redaction_failed: "Could not be redacted",
};

const OPERATOR_REASONS = ["not_requester_personal_data", "not_in_statutory_record", "duplicate", "other"];
const NAMED_TESTS = new Set(["not_requester_personal_data", "not_in_statutory_record"]);

export function ExclusionDialog({
  jobId,
  doc,
  onClose,
  onDone,
}: {
  jobId: string;
  doc: DocumentView;
  onClose: () => void;
  onDone: () => void;
}) {
  const [reason, setReason] = useState<string | null>(null);
  const [duplicateOf, setDuplicateOf] = useState("");
  const [note, setNote] = useState("");
  const [suppressed, setSuppressed] = useState(false);
  const [justification, setJustification] = useState("");
  const preview = useLoad(
    () => api.exclusionPreview(jobId, doc.document_id, reason === "duplicate" ? duplicateOf : undefined),
    `${doc.document_id}-${reason === "duplicate" ? duplicateOf : ""}`,
  );
  const action = useAction();
  const p = preview.data;
  const unviewed = p?.unviewed_page_numbers ?? [];
  const unseenWords = unviewed.length
    ? `Page${unviewed.length === 1 ? "" : "s"} ${unviewed.join(", ")} ${unviewed.length === 1 ? "has" : "have"} not been on screen yet.`
    : null;

  // Why a reason cannot be chosen yet, or null when it can.
  const blocker = (r: string): string | null => {
    if (!p) return null;
    if ((NAMED_TESTS.has(r) || r === "other") && unseenWords) return `${unseenWords} Look at every page first.`;
    if (NAMED_TESTS.has(r) && p.detection === "not_run")
      return "Run detection on this document first: this judgement is made with the detectors' help.";
    if (r === "duplicate" && p.duplicate_choices.length === 0) return "There is no other included document to be a copy of.";
    return null;
  };
  const choices = p?.system_reason ? [p.system_reason] : OPERATOR_REASONS;
  const copy = p?.copy_check;
  const ready =
    !!p &&
    !!reason &&
    p.kept_for.length === 0 &&
    !blocker(reason) &&
    (reason !== "other" || note.trim() !== "") &&
    (reason !== "duplicate" || (!!duplicateOf && !!copy?.result)) &&
    (!suppressed || !note.trim() || justification.trim() !== "");

  const submit = async () => {
    if (!reason) return;
    const done = await action.run(() =>
      api.exclude(jobId, doc.document_id, {
        reason,
        note: note.trim() || null,
        note_suppressed: suppressed && note.trim() !== "",
        suppression_justification: justification.trim() || null,
        duplicate_of: reason === "duplicate" ? duplicateOf : null,
      }),
    );
    if (done) onDone();
  };

  return (
    <Dialog title={`Exclude ${doc.filename}`} onClose={onClose} wide>
      <p class="muted">
        Excluding takes the document out of the redaction and the pack, on the record. Nothing is deleted: its pages,
        boxes and decisions stay, and it can be included again.
      </p>
      <ErrorLine error={preview.error} />
      {p && p.kept_for.length ? (
        <p class="warning" data-kept-for>
          This document is the copy kept for {p.kept_for.map((d) => d.filename).join(", ")}. Include{" "}
          {p.kept_for.length === 1 ? "that document" : "those"} again first.
        </p>
      ) : null}
      {p?.system_reason ? (
        <p>Velloran could not {p.system_reason === "conversion_failed" ? "convert" : "redact"} this document, so that is the only reason it can be excluded for; nothing is said about its content.</p>
      ) : null}
      <fieldset class="exclusion-reasons">
        <legend>Why</legend>
        {choices.map((r) => {
          const why = blocker(r);
          return (
            <div key={r} class="reason-choice">
              <label class="inline">
                <input
                  type="radio"
                  name="exclusion_reason"
                  value={r}
                  checked={reason === r}
                  disabled={!!why}
                  onChange={() => setReason(r)}
                />{" "}
                {EXCLUSION_REASONS[r] ?? r}
              </label>
              {why ? <div class="muted small">{why}</div> : null}
            </div>
          );
        })}
      </fieldset>
      {reason === "duplicate" && p ? (
        <label>
          A copy of
          <select value={duplicateOf} onChange={(e) => setDuplicateOf(e.currentTarget.value)} name="duplicate_of">
            <option value="">Choose the document kept…</option>
            {p.duplicate_choices.map((d) => (
              <option key={d.document_id} value={d.document_id}>
                {d.filename}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {reason === "duplicate" && duplicateOf && copy ? (
        copy.result ? (
          <p class="notice" data-copy-check={copy.result}>
            {copy.result === "identical_file"
              ? "The two files are identical."
              : "The two have the same text. Text cannot show a stamp or a handwritten note, so every page must have been on screen."}
          </p>
        ) : (
          <p class="warning" data-copy-check="refused">
            {copy.message}
          </p>
        )
      ) : null}
      <label>
        Note {reason === "other" ? "(needed)" : "(optional)"}
        <textarea name="note" rows={2} value={note} onInput={(e) => setNote(e.currentTarget.value)} />
      </label>
      <Check name="note_suppressed" checked={suppressed} onChange={setSuppressed}>
        Withhold the note from the requester (it stays in this Matter's record)
      </Check>
      {suppressed ? (
        <label>
          Why the requester may not see it (needed)
          <input name="justification" value={justification} onInput={(e) => setJustification(e.currentTarget.value)} />
        </label>
      ) : null}
      <ErrorLine error={action.error} />
      <div class="buttons">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" class="danger" data-exclude disabled={!ready || action.busy} onClick={submit}>
          Exclude
        </button>
      </div>
    </Dialog>
  );
}
