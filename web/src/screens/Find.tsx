// Find across the Matter (`/` in the review): a word, a phrase or a pattern
// over every page, the places listed with their context, and "Redact all"
// or "Redact selected" as one group that the page's group panel undoes.
import { useState } from "preact/hooks";
import { api, type FindHit, type FindResult } from "../api";
import { CATEGORY_CHOICES } from "../boxes";
import { useAction } from "../hooks";
import { Dialog, ErrorLine, marked } from "../ui";

export function FindDialog({
  jobId,
  onClose,
  onOpen,
  onRedacted,
}: {
  jobId: string;
  onClose: () => void;
  onOpen: (hit: FindHit) => void;
  onRedacted: () => void;
}) {
  const [q, setQ] = useState("");
  const [pattern, setPattern] = useState(false);
  const [category, setCategory] = useState("person_name");
  const [found, setFound] = useState<FindResult | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [said, setSaid] = useState<string | null>(null);
  const search = useAction();
  const redact = useAction();

  const run = async (e: Event) => {
    e.preventDefault();
    setSaid(null);
    const result = await search.run(() => api.find(jobId, q, pattern));
    if (!result) return;
    setFound(result);
    setChosen(new Set(result.hits.filter((h) => !h.already_redacted).map((h) => h.hit_id)));
  };
  const redactThese = async (ids: string[] | null) => {
    const done = await redact.run(() => api.redactFound(jobId, q, pattern, ids, category));
    if (!done) return;
    const skipped = done.skipped_existing ? `; ${done.skipped_existing} already redacted` : "";
    setSaid(
      `${done.count} ${done.count === 1 ? "box" : "boxes"} added as one group${skipped}. ` +
        "Its panel beside any of them redacts, keeps or removes them all at once.",
    );
    const again = await search.run(() => api.find(jobId, q, pattern));
    if (again) setFound(again);
    onRedacted();
  };
  const open = found ? found.hits.filter((h) => !h.already_redacted) : [];

  return (
    <Dialog title="Find across the Matter" onClose={onClose} wide>
      <form class="form find-form" onSubmit={run}>
        <input
          name="find_query"
          type="search"
          placeholder={pattern ? "A pattern, such as HR-\\d{4}" : "A word or phrase"}
          value={q}
          onInput={(e) => setQ((e.target as HTMLInputElement).value)}
          autoFocus
        />
        <label class="check">
          <input type="checkbox" name="find_pattern" checked={pattern} onChange={(e) => setPattern((e.target as HTMLInputElement).checked)} /> Pattern
        </label>
        <button type="submit" class="primary" disabled={search.busy || !q.trim()}>
          {search.busy ? "Searching…" : "Find"}
        </button>
      </form>
      <ErrorLine error={search.error ?? redact.error} />
      {found ? (
        <>
          <p class="muted" data-find-count={found.count}>
            {found.count} {found.count === 1 ? "place" : "places"} in {found.pages_searched} pages searched
            {found.truncated ? " (the first 500; narrow the search for the rest)" : ""}.
            {found.pages_read_by_ocr.length ? ` ${found.pages_read_by_ocr.length} scanned pages were read by OCR: check them by eye.` : ""}
          </p>
          {found.pages_not_searched.length ? (
            <p class="notice warning" data-not-searched={found.pages_not_searched.length}>
              {found.pages_not_searched.length} scanned {found.pages_not_searched.length === 1 ? "page was" : "pages were"} not
              searched (more than one search reads by OCR at once):{" "}
              {found.pages_not_searched
                .slice(0, 5)
                .map((p) => `${p.filename} p.${p.page_number}`)
                .join(", ")}
              {found.pages_not_searched.length > 5 ? "…" : ""}. Open them and look.
            </p>
          ) : null}
          <ul class="find-hits">
            {found.hits.map((h) => (
              <li key={h.hit_id} data-hit={h.hit_id}>
                <label>
                  <input
                    type="checkbox"
                    disabled={h.already_redacted}
                    checked={h.already_redacted || chosen.has(h.hit_id)}
                    onChange={(e) => {
                      const next = new Set(chosen);
                      if ((e.target as HTMLInputElement).checked) next.add(h.hit_id);
                      else next.delete(h.hit_id);
                      setChosen(next);
                    }}
                  />{" "}
                  <button type="button" class="link" onClick={() => onOpen(h)}>
                    {h.filename} p.{h.page_number}
                  </button>{" "}
                  <span class="context">…{marked(h.context, h.words)}…</span>
                  {h.already_redacted ? <span class="muted"> (redacted)</span> : null}
                </label>
              </li>
            ))}
          </ul>
          {open.length ? (
            <div class="buttons">
              <label>
                As{" "}
                <select name="find_category" value={category} onChange={(e) => setCategory((e.target as HTMLSelectElement).value)}>
                  {CATEGORY_CHOICES.map((o) => (
                    <option key={o.value} value={o.value}>
                      {o.text}
                    </option>
                  ))}
                </select>
              </label>
              <button type="button" disabled={redact.busy || chosen.size === 0} onClick={() => redactThese([...chosen])}>
                Redact selected ({chosen.size})
              </button>
              <button type="button" class="primary" disabled={redact.busy} onClick={() => redactThese(null)}>
                Redact all ({open.length})
              </button>
            </div>
          ) : null}
        </>
      ) : null}
      {said ? (
        <p class="note" role="status">
          {said}
        </p>
      ) : null}
    </Dialog>
  );
}
