// Select similar in the review workspace: the dialog that previews and
// raises a box's other occurrences, and the panel that shows a selected
// box's group (its origin and matches) with the group's buttons.
import { useEffect, useState } from "preact/hooks";
import { api, ApiError, type Candidate, type GroupEntry, type SimilarResult } from "../api";
import { useAction, useLoad } from "../hooks";
import { Check, Dialog, ErrorLine } from "../ui";

const SWITCHED_OFF = "Select similar is switched off on this machine.";

// A switched-off feature answers as if its routes did not exist.
function inWords(e: ApiError): string {
  return e.status === 404 && e.message === "Not found" ? SWITCHED_OFF : e.message;
}

export function refusalWords(result: SimilarResult): string | null {
  switch (result.refusal) {
    case null:
      return null;
    case "no_text_in_selection":
      return "There is no text under this box to look for. Fit the box over the words first.";
    case "ocr_unavailable":
      return "This page is scanned and the text recogniser is not available, so nothing can be looked for.";
    case "origin_leads_live_group":
      return `This box already leads a group for “${result.origin_string}”. Decide or dismiss its matches before looking again.`;
    default:
      return `Nothing was looked for (${result.refusal}).`;
  }
}

const pageList = (pages: number[]) => pages.join(", ");

// How complete a search was: shown with any count.
function Coverage({ result }: { result: SimilarResult }) {
  return (
    <>
      {result.pages_read_by_ocr.length ? (
        <p class="warning" data-ocr-pages>
          Scanned page{result.pages_read_by_ocr.length === 1 ? "" : "s"} {pageList(result.pages_read_by_ocr)}{" "}
          {result.pages_read_by_ocr.length === 1 ? "was" : "were"} read by text recognition, which can miss or misread
          words: look at {result.pages_read_by_ocr.length === 1 ? "it" : "them"} yourself too.
        </p>
      ) : null}
      {result.pages_not_searched.length ? (
        <p class="warning strong" data-unsearched-pages>
          Not searched: page{result.pages_not_searched.length === 1 ? "" : "s"} {pageList(result.pages_not_searched)}
          . One search reads a limited number of scanned pages; look at these yourself.
        </p>
      ) : null}
      {result.truncated ? <p class="warning">Only the first 500 places were counted.</p> : null}
    </>
  );
}

export function SimilarDialog({
  jobId,
  documentId,
  origin,
  onClose,
  onDone,
}: {
  jobId: string;
  documentId: string;
  origin: Candidate;
  onClose: () => void;
  onDone: (result: SimilarResult) => void;
}) {
  const [wholeMatter, setWholeMatter] = useState(false);
  const preview = useLoad(
    () => api.similarPreview(jobId, documentId, origin.candidate_id, wholeMatter),
    `${origin.candidate_id}-${wholeMatter}`,
  );
  // An e-mail address is the same address whatever its case: matched so by default.
  const [ignoreCase, setIgnoreCase] = useState(origin.category === "email");
  const [refused, setRefused] = useState<string | null>(null);
  const action = useAction();
  const p = preview.data;
  const pages = p?.occurrences_by_page ? Object.keys(p.occurrences_by_page).map(Number) : [];
  const refusal = p ? refusalWords(p) : null;

  const raise = async () => {
    const result = await action.run(() => api.selectSimilar(jobId, documentId, origin.candidate_id, ignoreCase, wholeMatter));
    if (!result) return;
    const why = refusalWords(result);
    if (why) setRefused(why);
    else onDone(result);
  };

  return (
    <Dialog title="Select similar" onClose={onClose}>
      {preview.error ? (
        <p class="error" role="alert">
          {inWords(preview.error)}
        </p>
      ) : !p ? (
        <p class="muted">Looking through the document…</p>
      ) : refusal ? (
        <p class="error" role="alert" data-similar-refusal={p.refusal}>
          {refusal}
        </p>
      ) : (
        <>
          <p>
            Box every other place this document says <strong>“{p.origin_string}”</strong>, in one group that follows
            this box's decision.
          </p>
          <p data-would-create={p.would_create}>
            {p.would_create === 0
              ? "No other place with exactly this text is left unboxed."
              : `${p.would_create} box${p.would_create === 1 ? "" : "es"} would be added, on page${pages.length === 1 ? "" : "s"} ${pageList(pages)}.`}
            {p.skipped_existing ? ` ${p.skipped_existing} already ${p.skipped_existing === 1 ? "has a box" : "have boxes"}.` : ""}
            {wholeMatter && p.other_documents_matched
              ? ` Of them, ${p.occurrences_elsewhere?.reduce((n, e) => n + e.boxes.length, 0) ?? 0} in ${p.other_documents_matched} other document${p.other_documents_matched === 1 ? "" : "s"}.`
              : ""}
            {wholeMatter && p.other_pages_not_searched
              ? ` ${p.other_pages_not_searched} scanned page${p.other_pages_not_searched === 1 ? " was" : "s were"} not searched in the other documents.`
              : ""}
          </p>
          <Coverage result={p} />
          <Check name="whole_matter" checked={wholeMatter} onChange={setWholeMatter}>
            In every document of the Matter, not only this one
          </Check>
          <Check name="ignore_case" checked={ignoreCase} onChange={setIgnoreCase}>
            Also where the capitals differ (“{p.origin_string.toUpperCase()}”); the count above is for the exact text
          </Check>
        </>
      )}
      {refused ? (
        <p class="error" role="alert">
          {refused}
        </p>
      ) : null}
      {action.error ? (
        <p class="error" role="alert">
          {inWords(action.error)}
        </p>
      ) : null}
      <div class="buttons">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          class="primary"
          data-raise-similar
          disabled={action.busy || !p || !!refusal || (p.would_create === 0 && !ignoreCase)}
          onClick={raise}
        >
          Box them
        </button>
      </div>
    </Dialog>
  );
}

const BUTTONS: { button: "accept" | "reject" | "reset" | "dismiss"; words: string }[] = [
  { button: "accept", words: "Redact all" },
  { button: "reject", words: "Keep all" },
  { button: "reset", words: "Undo all" },
  { button: "dismiss", words: "Remove the matches" },
];

// The group of the selected box: for its origin the group's buttons, for a
// match whether it follows its origin, with the way to set it apart or back.
export function GroupPanel({
  jobId,
  c,
  groupId,
  entry,
  onChanged,
  onGoToOrigin,
}: {
  jobId: string;
  c: Candidate;
  groupId: string;
  entry: GroupEntry;
  onChanged: () => Promise<unknown>;
  onGoToOrigin: (page: number) => void;
}) {
  const isOrigin = entry.origin_candidate_id === c.candidate_id;
  const state = useLoad(() => api.groupState(jobId, groupId), `${groupId}-${c.status}-${entry.surviving_count}`);
  const action = useAction();
  const [said, setSaid] = useState<string | null>(null);
  useEffect(() => setSaid(null), [c.candidate_id]);

  const act = async (run: () => Promise<unknown>, words?: (answer: unknown) => string) => {
    setSaid(null);
    const answer = await action.run(run);
    if (answer === undefined) return;
    if (words) setSaid(words(answer));
    await onChanged();
    await state.reload();
  };

  // A group raised by Find across the Matter has no origin box: its panel,
  // beside any of its boxes, decides the whole group.
  const found = entry.origin_candidate_id === null;
  if (isOrigin || found) {
    const s = state.data;
    return (
      <div class="group-panel" data-group={groupId} data-group-role={found ? "found" : "origin"}>
        {found ? (
          <p>
            One of {entry.surviving_count} {entry.surviving_count === 1 ? "place" : "places"} found for “{entry.origin_string}” across
            the Matter and redacted together: decide them all at once here, or this one on its own.
          </p>
        ) : (
          <p>
            <strong>Origin</strong> of a Select similar group for “{entry.origin_string}”: {entry.surviving_count} match
            {entry.surviving_count === 1 ? "" : "es"} follow its decisions
            {s?.decided_on_own_count ? ` (${s.decided_on_own_count} decided on their own)` : ""}.
          </p>
        )}
        {entry.surviving_count === 0 ? (
          <p class="muted">Every match was removed: the group has ended.</p>
        ) : (
          <div class="verbs">
            {BUTTONS.map(({ button, words }) => {
              const n = s?.would_change[button] ?? 0;
              return (
                <button
                  key={button}
                  type="button"
                  data-group-button={button}
                  disabled={action.busy || !s || n === 0}
                  onClick={() =>
                    act(
                      () => api.groupButton(jobId, groupId, button),
                      (a) => `${words}: ${(a as { count: number }).count} changed.`,
                    )
                  }
                >
                  {words} ({n})
                </button>
              );
            })}
          </div>
        )}
        {said ? <p class="notice">{said}</p> : null}
        <ErrorLine error={action.error ?? state.error} />
      </div>
    );
  }

  const onOwn = !!c.decided_on_own;
  return (
    <div class="group-panel" data-group={groupId} data-group-role="match">
      <p>
        Raised by Select similar from “{entry.origin_string}”
        {entry.origin_page_number ? ` (its origin is on page ${entry.origin_page_number})` : ""}.{" "}
        <strong data-follows={!onOwn}>{onOwn ? "Decided on its own." : "Follows its origin."}</strong>
      </p>
      <div class="verbs">
        {c.decided_separately ? null : (
          <button
            type="button"
            disabled={action.busy}
            onClick={() => act(() => api.reviewAction(jobId, { action_type: "decide_separately", candidate_id: c.candidate_id }))}
          >
            Decide separately
          </button>
        )}
        {onOwn ? (
          <button
            type="button"
            disabled={action.busy}
            onClick={() => act(() => api.reviewAction(jobId, { action_type: "follow_origin", candidate_id: c.candidate_id }))}
          >
            Follow the origin again
          </button>
        ) : null}
        {entry.origin_page_number ? (
          <button type="button" onClick={() => onGoToOrigin(entry.origin_page_number!)}>
            Go to the origin
          </button>
        ) : null}
      </div>
      <ErrorLine error={action.error} />
    </div>
  );
}
