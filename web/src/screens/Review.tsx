// The review workspace: page thumbnails on the left, the page with its
// boxes in the centre, the page's candidates and verbs on the right.
//
// A decision shows at once (the box changes before the server answers);
// the server's answer confirms it by reloading the page's view; a refusal
// puts the box back as it was and shows the server's sentence beside it.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  api,
  ApiError,
  outputPageUrl,
  renderUrlFor,
  thumbnailUrl,
  type Candidate,
  type CompletePreview,
  type GroupEntry,
  type CoverPreview,
  type PageReview,
  type PageSummary,
} from "../api";
import {
  boxLookOf,
  CATEGORY_CHOICES,
  lookOf,
  MANUAL_LABEL,
  PAGE_DONE,
  pageLabelOf,
  pageState,
  shownStatus,
  STATUS_MARKS,
  isSubjects,
} from "../boxes";
import { useAction, useLoad, useSimilarAvailable } from "../hooks";
import { go, href } from "../router";
import { listed, storedListView } from "../documentOrder";
import { Dialog, ErrorLine, marked } from "../ui";
import { ExclusionDialog } from "./Exclusion";
import { FindDialog } from "./Find";
import { GroupPanel, SimilarDialog } from "./Similar";

interface Refusal {
  candidateId?: string;
  message: string;
}

type Drag =
  | { kind: "draw"; x0: number; y0: number; x1: number; y1: number }
  | { kind: "resize"; id: string; handle: string; start: PageRect; now: PageRect; px: number; py: number };

// A rectangle in render pixels (the page view's bbox_px space).
// Why a line of the text layer is not seen on the page, in the operator's words.
const HIDDEN_REASONS: Record<string, string> = {
  invisible: "drawn invisibly",
  same_colour: "the colour of what lies under it",
  clipped: "clipped away",
  off_page: "off the page",
  covered: "covered by a shape or image",
};

interface PageRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const MIN_BOX_PX = 8;
const ZOOMS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3];

// The box `N` found in another page or document, selected once that page
// has loaded (the screen may be made anew for another document).
let selectWhenLoaded: string | null = null;

// Labels one gutter row holds before the rest are counted.
const GUTTER_LABELS = 2;

// Boxes by their lines: top to bottom, and a row for each group of boxes
// whose tops lie within `gap` (a share of the page's height) of the row's
// first; each row's boxes left to right.
export function gutterRows<T extends { top: number; left: number }>(
  boxes: (T & { c: Candidate })[],
  gap: number,
): { top: number; items: Candidate[] }[] {
  const sorted = [...boxes].sort((a, b) => a.top - b.top || a.left - b.left);
  const rows: { top: number; items: (T & { c: Candidate })[] }[] = [];
  for (const b of sorted) {
    const last = rows[rows.length - 1];
    if (last && b.top - last.top < gap) last.items.push(b);
    else rows.push({ top: b.top, items: [b] });
  }
  return rows.map((r) => ({ top: r.top, items: [...r.items].sort((a, b) => a.left - b.left).map((x) => x.c) }));
}

export function Review({ jobId, documentId, page }: { jobId: string; documentId: string; page: number }) {
  const pages = useLoad(() => api.pages(jobId, documentId), `pages-${documentId}`);
  const docs = useLoad(() => api.documents(jobId), `docs-${jobId}`);
  const [view, setView] = useState<PageReview | null>(null);
  const [loadError, setLoadError] = useState<ApiError | undefined>(undefined);
  const [selected, setSelected] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<Refusal | null>(null);
  const [zoom, setZoom] = useState(1);
  const [drawing, setDrawing] = useState(false);
  const [drawCategory, setDrawCategory] = useState("person_name");
  const [drag, setDrag] = useState<Drag | null>(null);
  const [help, setHelp] = useState(false);
  const [labels, setLabels] = useState(true);
  // The delivered (redacted) page instead of the source, after Redact.
  const [delivered, setDelivered] = useState(false);
  const outputs = useLoad(() => api.outputs(jobId), `outputs-${jobId}`);
  const output = (outputs.data?.outputs ?? [])
    .filter((o) => o.document_id === documentId)
    .sort((a, b) => a.created_at.localeCompare(b.created_at))
    .pop();
  const showDelivered = delivered && !!output;
  const toggleDelivered = () => {
    if (!output) {
      setNotice("This document has not been redacted yet: press Redact in the Documents view, then v shows the page as delivered.");
      return;
    }
    setDelivered(!delivered);
  };
  // The Matter's documents in the Documents view's order, for ] and [.
  const documents = useLoad(() => api.documents(jobId), `documents-${jobId}`);
  const [goto, setGoto] = useState<string | null>(null);
  const [sweep, setSweep] = useState<CompletePreview | null>(null);
  const [cover, setCover] = useState<CoverPreview | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [showHidden, setShowHidden] = useState(true);
  const [similarFor, setSimilarFor] = useState<Candidate | null>(null);
  const [excluding, setExcluding] = useState(false);
  const [finding, setFinding] = useState(false);
  // Switched off on this machine, the feature is not offered at all.
  const similarOn = useSimilarAvailable() !== false;
  const selectFirstPending = useRef(false);
  const overlay = useRef<HTMLDivElement>(null);
  // The page rail follows the page on screen.
  const rail = useRef<HTMLElement>(null);
  useEffect(() => {
    rail.current?.querySelector<HTMLElement>(".thumb.current")?.scrollIntoView({ block: "nearest" });
  }, [page, pages.data]);
  const pageAction = useAction();

  const pageList: PageSummary[] = pages.data?.pages ?? [];
  const pageCount = pageList.length;
  const doc = docs.data?.documents.find((d) => d.document_id === documentId);

  // ---- loading ----
  const loadView = useCallback(async () => {
    try {
      const v = await api.pageReview(jobId, documentId, page);
      setView(v);
      setLoadError(undefined);
      return v;
    } catch (e) {
      setLoadError(e instanceof ApiError ? e : new ApiError(0, String(e)));
      return null;
    }
  }, [jobId, documentId, page]);

  useEffect(() => {
    setView(null);
    setSelected(null);
    setRefusal(null);
    void loadView().then((v) => {
      if (!v) return;
      const sorted = ordered(v.candidates);
      const wanted = selectWhenLoaded ? sorted.find((c) => c.candidate_id === selectWhenLoaded) : undefined;
      selectWhenLoaded = null;
      const first = wanted ?? (selectFirstPending.current ? sorted.find((c) => c.status === "pending") : sorted[0]);
      selectFirstPending.current = false;
      setSelected(first?.candidate_id ?? null);
      void pages.reload(); // the page is now seen
    });
  }, [loadView]);

  // The next page's image is fetched ahead when it has been rendered before.
  useEffect(() => {
    const next = pageList.find((p) => p.page_number === page + 1);
    if (next?.render_path) new Image().src = renderUrlFor(jobId, next.render_path);
  }, [pageList, page]);

  const candidates = useMemo(() => (view ? ordered(view.candidates) : []), [view]);
  const current = candidates.find((c) => c.candidate_id === selected) ?? null;

  // The next or previous document of the Matter, at its first page, in the
  // Documents view's order and filter; the edge of the list says so
  // instead of doing nothing.
  const goDocument = async (step: number) => {
    const view = storedListView(jobId);
    const summary =
      view.filter === "to_confirm" || view.sort === "to_confirm" || view.category
        ? await api.redactionSummary(jobId).catch(() => null)
        : null;
    const facts = new Map((summary?.documents ?? []).map((d) => [d.document_id, d]));
    const all = documents.data?.documents ?? [];
    const list = listed(all, view, {
      unconfirmed: (id) => facts.get(id)?.unconfirmed ?? 0,
      categories: (id) => facts.get(id)?.categories ?? [],
    }).filter(
      (d) => !d.excluded_at || d.document_id === documentId,
    );
    const at = list.findIndex((d) => d.document_id === documentId);
    let next: (typeof list)[number] | undefined;
    if (at >= 0) {
      next = list[at + step];
    } else {
      // A document the filter leaves out: move from where it stands by name.
      const after = list.findIndex((d) => d.filename.localeCompare(doc?.filename ?? "") > 0);
      const place = after < 0 ? list.length : after;
      next = step > 0 ? list[place] : list[place - 1];
    }
    if (!next) {
      setNotice(step > 0 ? "This is the last document of the Matter." : "This is the first document of the Matter.");
      return;
    }
    go({ screen: "review", jobId, documentId: next.document_id, page: 1 });
  };

  const goPage = (n: number, firstPending = false) => {
    if (n < 1 || (pageCount && n > pageCount)) return;
    selectFirstPending.current = firstPending;
    go({ screen: "review", jobId, documentId, page: n }, true);
  };

  // ---- decisions ----
  // Shows `change` at once, sends `send`, and on a refusal restores the view.
  const decide = async (candidateId: string | undefined, change: (v: PageReview) => PageReview, send: () => Promise<unknown>) => {
    if (!view) return;
    const before = view;
    setView(change(view));
    setRefusal(null);
    pageAction.clear();
    try {
      await send();
      const after = await loadView();
      // A decision that changed a done page reopens it: say so beside the box.
      if (after && PAGE_DONE.has(before.review_status) && !PAGE_DONE.has(after.review_status)) {
        setNotice(`Page ${after.page_number} reopened: complete it again once you have checked it.`);
      }
      void pages.reload();
    } catch (e) {
      setView(before);
      setRefusal({ candidateId, message: e instanceof ApiError ? e.message : String(e) });
    }
  };

  const withStatus = (id: string, status: string) => (v: PageReview) => ({
    ...v,
    // Acting on a box confirms it, whatever the verdict.
    candidates: v.candidates.map((c) => (c.candidate_id === id ? { ...c, status, confirmed: true } : c)),
  });

  const verb = (action: "accept" | "reject" | "reset" | "dismiss", c: Candidate | null = current) => {
    if (!c) return;
    if (action === "dismiss" && c.label !== MANUAL_LABEL) {
      setRefusal({ candidateId: c.candidate_id, message: "Only a box you drew can be removed; reject a detected one to keep its text." });
      return;
    }
    const optimistic =
      action === "accept"
        ? withStatus(c.candidate_id, "accepted")
        : action === "reject"
          ? withStatus(c.candidate_id, "rejected")
          : action === "reset"
            ? withStatus(c.candidate_id, "pending")
            : (v: PageReview) => ({ ...v, candidates: v.candidates.filter((x) => x.candidate_id !== c.candidate_id) });
    void decide(c.candidate_id, optimistic, () => api.reviewAction(jobId, { action_type: action, candidate_id: c.candidate_id }));
  };

  const relabel = (c: Candidate, category: string) =>
    decide(
      c.candidate_id,
      (v) => ({ ...v, candidates: v.candidates.map((x) => (x.candidate_id === c.candidate_id ? { ...x, category } : x)) }),
      () => api.reviewAction(jobId, { action_type: "relabel", candidate_id: c.candidate_id, new_category: category }),
    );

  const recordReason = (c: Candidate, reason: string, tags: string[]) =>
    decide(
      c.candidate_id,
      (v) => v,
      () => api.reviewAction(jobId, { action_type: "record_reason", candidate_id: c.candidate_id, reason, tags }),
    );

  const resize = (id: string, r: PageRect) =>
    decide(
      id,
      (v) => ({
        ...v,
        candidates: v.candidates.map((x) =>
          x.candidate_id === id
            ? { ...x, bbox_px: r, normalised_bbox: normalise(r, v) }
            : x,
        ),
      }),
      () => api.reviewAction(jobId, { action_type: "resize", candidate_id: id, ...r }),
    );

  const addBox = async (r: PageRect) => {
    if (!view) return;
    setRefusal(null);
    pageAction.clear();
    try {
      const answer = await api.reviewAction(jobId, {
        action_type: "add_candidate",
        page_id: view.page_id,
        ...r,
        category: drawCategory,
      });
      const v = await loadView();
      const made = (answer.result as { candidate_id?: string } | null)?.candidate_id;
      if (v && made) setSelected(made);
      void pages.reload();
    } catch (e) {
      setRefusal({ message: e instanceof ApiError ? e.message : String(e) });
    }
  };

  const pageVerb = async (run: () => Promise<unknown>, after?: () => void) => {
    setRefusal(null);
    const done = await pageAction.run(async () => {
      await run();
      return true;
    });
    if (done) {
      await loadView();
      await pages.reload();
      await docs.reload();
      after?.();
    }
  };

  const completePage = () => {
    // Only the page whose view is shown: just after a page change the last
    // page's view is still on screen until the new one arrives.
    if (!view || view.page_number !== page) return;
    const anyBoxes = view.candidates.length > 0;
    void pageVerb(
      () => (anyBoxes ? api.completePage(jobId, view.page_id) : api.confirmClear(jobId, view.page_id)),
      () => {
        if (page < pageCount) goPage(page + 1);
      },
    );
  };

  const openCover = async () => {
    const preview = await pageAction.run(() => api.coverEveryPagePreview(jobId, documentId));
    if (preview) setCover(preview);
  };

  const openSweep = async () => {
    const preview = await pageAction.run(() => api.completeDocumentPreview(jobId, documentId));
    if (preview) setSweep(preview);
  };

  const openSimilar = (c: Candidate | null = current) => {
    if (c) setSimilarFor(c);
    else setNotice("Select a box first: Select similar looks for the text under it.");
  };

  // The group a box belongs to, as the page view names it.
  const groupOf = (c: Candidate): { id: string; entry: GroupEntry } | null => {
    const id = c.propagation_group_id;
    const entry = id ? view?.propagation_groups?.[id] : undefined;
    return id && entry ? { id, entry } : null;
  };

  // ---- navigation between candidates ----
  const step = (delta: 1 | -1) => {
    if (candidates.length === 0 || !current) {
      if (candidates.length) setSelected(candidates[delta === 1 ? 0 : candidates.length - 1].candidate_id);
      else if (delta === 1) goPage(page + 1);
      else goPage(page - 1);
      return;
    }
    const i = candidates.findIndex((c) => c.candidate_id === current.candidate_id);
    const next = i + delta;
    if (next >= 0 && next < candidates.length) setSelected(candidates[next].candidate_id);
    else goPage(page + delta);
  };

  // The next box whose verdict the operator has not confirmed: on this
  // page after the selected one, else on a later page or document.
  const nextUnconfirmed = async () => {
    const i = current ? candidates.findIndex((c) => c.candidate_id === current.candidate_id) : -1;
    const after = candidates.slice(i + 1).find((c) => c.confirmed === false);
    if (after) return setSelected(after.candidate_id);
    try {
      const found = await api.nextUnconfirmed(jobId, documentId, page);
      if (!found) return setNotice("Every detector's verdict in this Matter is confirmed.");
      selectWhenLoaded = found.candidate_id;
      go({ screen: "review", jobId, documentId: found.document_id, page: found.page_number });
    } catch (e) {
      setNotice(e instanceof ApiError ? e.message : String(e));
    }
  };

  // ---- keys ----
  const keys = useRef<(e: KeyboardEvent) => void>(() => {});
  keys.current = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement | null;
    if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.tagName === "SELECT")) {
      // A form control keeps its own keys; Esc hands the keys back to the page.
      if (e.key === "Escape") target.blur();
      return;
    }
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (finding) return;  // the find dialog holds the keys until it closes
    if (goto !== null) {
      if (/^[0-9]$/.test(e.key)) setGoto(goto + e.key);
      else if (e.key === "Enter") {
        goPage(Number.parseInt(goto, 10));
        setGoto(null);
      } else if (e.key === "Escape" || e.key === "g") setGoto(null);
      e.preventDefault();
      return;
    }
    setNotice(null);
    if (e.key === "Escape") {
      setDrawing(false);
      setHelp(false);
      setDragNow(null);
      return;
    }
    const zoomIn = () => setZoom(ZOOMS.find((z) => z > zoom) ?? zoom);
    // One key, one verb: the table the help overlay shows.
    const actions: Record<string, () => void> = {
      j: () => (pageCount && page >= pageCount ? setNotice("Last page of this document: ] opens the next document.") : goPage(page + 1)),
      "]": () => goDocument(1),
      "[": () => goDocument(-1),
      l: () => setLabels(!labels),
      v: toggleDelivered,
      k: () => goPage(page - 1),
      n: () => step(1),
      p: () => step(-1),
      N: () => void nextUnconfirmed(),
      a: () => verb("accept"),
      r: () => verb("reject"),
      u: () => verb("reset"),
      x: () => verb("dismiss"),
      d: () => setDrawing(!drawing),
      s: () => (similarOn ? openSimilar() : undefined),
      c: completePage,
      "+": zoomIn,
      "=": zoomIn,
      "-": () => setZoom([...ZOOMS].reverse().find((z) => z < zoom) ?? zoom),
      "0": () => setZoom(1),
      g: () => setGoto(""),
      "?": () => setHelp(!help),
      "/": () => setFinding(true),
      // The selected box's grounds, one key away; Enter records, Esc returns.
      t: () => document.querySelector<HTMLInputElement>(".candidate.selected input[name=grounds]")?.focus(),
    };
    const action = actions[e.key];
    if (!action) return;
    e.preventDefault();
    action();
  };
  useEffect(() => {
    const listener = (e: KeyboardEvent) => keys.current(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);

  // ---- mouse: draw and resize ----
  const toPagePx = (e: MouseEvent): { x: number; y: number } | null => {
    const el = overlay.current;
    if (!el || !view) return null;
    const r = el.getBoundingClientRect();
    const sx = view.render_width_px / r.width;
    const sy = view.render_height_px / r.height;
    return {
      x: Math.max(0, Math.min(view.render_width_px, (e.clientX - r.left) * sx)),
      y: Math.max(0, Math.min(view.render_height_px, (e.clientY - r.top) * sy)),
    };
  };

  // The drag in progress is kept in a ref as well, so the window's handlers
  // act on the latest rectangle. They are attached at mouse-down itself: a
  // quick drag must not end before an effect would have attached them.
  const dragRef = useRef<Drag | null>(null);
  const setDragNow = (d: Drag | null) => {
    dragRef.current = d;
    setDrag(d);
  };

  const beginDrag = (d: Drag) => {
    setDragNow(d);
    const move = (e: MouseEvent) => {
      const p = toPagePx(e);
      const cur = dragRef.current;
      if (!p || !cur) return;
      if (cur.kind === "draw") setDragNow({ ...cur, x1: p.x, y1: p.y });
      else setDragNow({ ...cur, now: resized(cur.start, cur.handle, p.x - cur.px, p.y - cur.py) });
    };
    const up = () => {
      window.removeEventListener("mousemove", move);
      const done = dragRef.current;
      setDragNow(null);
      if (done?.kind === "draw") {
        const r = rectOf(done);
        if (r.width >= MIN_BOX_PX && r.height >= MIN_BOX_PX) void addBox(r);
      } else if (done?.kind === "resize") {
        const r = roundRect(done.now);
        if (r.width >= MIN_BOX_PX && r.height >= MIN_BOX_PX && !sameRect(r, done.start)) void resize(done.id, r);
      }
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up, { once: true });
  };

  const onOverlayDown = (e: MouseEvent) => {
    if (!drawing || e.button !== 0) return;
    const p = toPagePx(e);
    if (!p) return;
    e.preventDefault();
    beginDrag({ kind: "draw", x0: p.x, y0: p.y, x1: p.x, y1: p.y });
  };

  const onHandleDown = (e: MouseEvent, c: Candidate, handle: string) => {
    if (e.button !== 0) return;
    const p = toPagePx(e);
    if (!p) return;
    e.preventDefault();
    e.stopPropagation();
    const start = { ...c.bbox_px };
    setSelected(c.candidate_id);
    beginDrag({ kind: "resize", id: c.candidate_id, handle, start, now: start, px: p.x, py: p.y });
  };

  const onWheel = (e: WheelEvent) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    setZoom((z) => (e.deltaY < 0 ? (ZOOMS.find((x) => x > z) ?? z) : ([...ZOOMS].reverse().find((x) => x < z) ?? z)));
  };

  // ---- drawing ----
  const boxRect = (c: Candidate) => {
    if (drag?.kind === "resize" && drag.id === c.candidate_id && view) return normalise(drag.now, view);
    return c.normalised_bbox;
  };
  // The boxes' labels stand in a gutter beside the page, each on its box's
  // line, so that no label ever covers a word the reviewer must read.
  // Boxes whose tops are closer than a label's height share one row.
  const sheetHeight = overlay.current?.clientHeight || 1100;
  const labelRows = gutterRows(candidates.map((c) => ({ c, top: boxRect(c).y, left: boxRect(c).x })), 16 / sheetHeight);
  // Boxes of one line that would read alike share one label ("×2"), so a
  // crowded line keeps whole words rather than many cut ones.
  const labelWords = (c: Candidate) =>
    [pageLabelOf(c), shownStatus(c), c.confirmed === false, groupOf(c)?.entry.origin_candidate_id === c.candidate_id].join("|");
  const alike = (row: Candidate[]) => {
    const out: Candidate[][] = [];
    for (const c of row) {
      const same = out.find((g) => labelWords(g[0]) === labelWords(c) && !!groupOf(g[0]) === !!groupOf(c));
      if (same) same.push(c);
      else out.push([c]);
    }
    return out;
  };
  const labelOf = (members: Candidate[]) => {
    const c = members.find((m) => m.candidate_id === selected) ?? members[0];
    const st = shownStatus(c);
    return (
      <span
        key={c.candidate_id}
        class={`tag st-${st} ${members.some((m) => m.candidate_id === selected) ? "selected" : ""} ${isSubjects(c) ? "subject" : ""}`}
        data-tags-for={members.map((m) => m.candidate_id).join(" ")}
        style={{ "--cat": boxLookOf(c).colour, "--ink": boxLookOf(c).ink }}
        onMouseDown={(e) => {
          e.stopPropagation();
          setSelected(c.candidate_id);
        }}
      >
        {pageLabelOf(c)} <span class="mark">{STATUS_MARKS[st]?.mark ?? ""}</span>
        {members.length > 1 ? <span class="times">×{members.length}</span> : null}
        {c.confirmed === false ? (
          <span class="unconfirmed-mark" title="The detector's verdict: not confirmed yet">
            ?
          </span>
        ) : null}
        {groupOf(c) ? (
          <span class="linked" title="In a Select similar group">
            {" "}
            ≈{groupOf(c)!.entry.origin_candidate_id === c.candidate_id ? " origin" : ""}
          </span>
        ) : null}
      </span>
    );
  };

  return (
    <main class="screen review" data-page={page} data-view-page={view?.page_number}>
      <div class="toolbar">
        <a href={href({ screen: "documents", jobId })}>← Documents</a>
        <strong class="doc-name">{doc?.filename ?? ""}</strong>
        {doc?.excluded_at ? (
          <span class="warning" data-excluded>
            Excluded from the disclosure: include it again from Documents to review it.
          </span>
        ) : null}
        <span>
          Page {page} of {pageCount || "…"}
        </span>
        <span class="page-status" data-review-status={view?.review_status}>
          {view ? pageWords(view.review_status) : ""}
        </span>
        <div class="spacer" />
        {goto !== null ? <span class="goto">Go to page: {goto || "…"}</span> : null}
        <button type="button" class={drawing ? "toggle on" : "toggle"} aria-pressed={drawing} onClick={() => setDrawing(!drawing)}>
          Draw box (d)
        </button>
        {output ? (
          <button type="button" class={showDelivered ? "toggle on" : "toggle"} aria-pressed={showDelivered} onClick={toggleDelivered}>
            Delivered page (v)
          </button>
        ) : null}
        <span class="zoom">{Math.round(zoom * 100)}%</span>
        {doc && !doc.excluded_at ? (
          <button type="button" onClick={() => setExcluding(true)} data-exclude-open>
            Exclude…
          </button>
        ) : null}
        <button type="button" onClick={() => setFinding(true)} data-find-open>
          Find (/)
        </button>
        <button type="button" onClick={() => setHelp(true)} aria-label="Keyboard help">
          ?
        </button>
      </div>
      <div class="panes">
        <nav class="thumbs" aria-label="Pages" ref={rail}>
          {pageList.map((p) => (
            <a
              key={p.page_id}
              href={href({ screen: "review", jobId, documentId, page: p.page_number })}
              class={`thumb ${pageState(p)} ${p.page_number === page ? "current" : ""}`}
              data-page-state={pageState(p)}
              aria-current={p.page_number === page ? "page" : undefined}
              title={`Page ${p.page_number}: ${pageWordsOf(p)}`}
            >
              <img
                class="mini"
                src={thumbnailUrl(jobId, documentId, p.page_number)}
                alt=""
                loading="lazy"
                draggable={false}
              />
              <span class="n">{p.page_number}</span>
              {p.unconfirmed ? (
                <span class="unconf" data-unconfirmed={p.unconfirmed} title={`${p.unconfirmed} detector verdict${p.unconfirmed === 1 ? "" : "s"} to confirm`}>
                  ?{p.unconfirmed}
                </span>
              ) : null}
              <span class="state" aria-hidden="true">
                {pageState(p) === "done" ? "✓" : pageState(p) === "unseen" ? "·" : p.candidate_count}
              </span>
            </a>
          ))}
        </nav>
        <section class="canvas" onWheel={onWheel}>
          <ErrorLine error={loadError} onRetry={loadView} />
          {view && showDelivered ? (
            <p class="delivered-note" role="status">
              The page as the last Redact delivered it (v for the source). Decisions made since show after the next Redact.
            </p>
          ) : null}
          {view ? (
            <div
              class={`sheet${labels && !showDelivered ? " with-labels" : ""}${showDelivered ? " delivered" : ""}`}
              style={{ width: `calc(${zoom * 100}% - var(--gutter))` }}
            >
              {showDelivered && output ? (
                <>
                  <img
                    src={outputPageUrl(output.output_id, jobId, page)}
                    alt={`Page ${page} as delivered`}
                    draggable={false}
                    data-delivered
                  />
                </>
              ) : (
                <img src={view.render_url} alt={`Page ${page}`} draggable={false} />
              )}
              {showDelivered ? null : (
              <div
                class={`overlay${drawing ? " drawing" : ""}${labels ? "" : " no-labels"}`}
                ref={overlay}
                onMouseDown={onOverlayDown}
                data-covered={view.covered_by_page_box}
              >
                {view.covered_by_page_box ? <div class="hatch" aria-label="The whole page is redacted" /> : null}
                {showHidden && view.hidden_text
                  ? view.hidden_text.lines.map((l, i) => (
                      <div
                        key={`hidden-${i}`}
                        class="hidden-line"
                        data-hidden-line={l.reason}
                        title={`Hidden (${HIDDEN_REASONS[l.reason] ?? l.reason}): ${l.text}`}
                        style={{ left: `${l.x * 100}%`, top: `${l.y * 100}%`, width: `${l.w * 100}%`, height: `${l.h * 100}%` }}
                      >
                        <span>{l.text}</span>
                      </div>
                    ))
                  : null}
                {candidates.map((c) => {
                  const r = boxRect(c);
                  const look = boxLookOf(c);
                  const st = shownStatus(c);
                  const sel = c.candidate_id === selected;
                  return (
                    <div
                      key={c.candidate_id}
                      class={`box st-${st} ${sel ? "selected" : ""} ${view.covered_by_page_box && c.category !== "section_redaction" ? "under" : ""} ${isSubjects(c) ? "subject" : ""} ${c.confirmed === false ? "unconfirmed" : ""}`}
                      data-candidate={c.candidate_id}
                      data-status={c.status}
                      style={{
                        left: `${r.x * 100}%`,
                        top: `${r.y * 100}%`,
                        width: `${r.w * 100}%`,
                        height: `${r.h * 100}%`,
                        "--cat": look.colour,
                        "--ink": look.ink,
                      }}
                      onMouseDown={(e) => {
                        if (drawing) return;
                        e.stopPropagation();
                        setSelected(c.candidate_id);
                      }}
                    >
                      {sel && !drawing
                        ? ["nw", "ne", "sw", "se"].map((h) => (
                            <span
                              key={h}
                              class={`handle ${h}`}
                              data-handle={h}
                              onMouseDown={(e) => onHandleDown(e as MouseEvent, c, h)}
                            />
                          ))
                        : null}
                      {refusal?.candidateId === c.candidate_id ? (
                        <span class="refusal" role="alert">
                          {refusal.message}
                        </span>
                      ) : null}
                    </div>
                  );
                })}
                {drag?.kind === "draw" && view ? <DrawPreview r={normalise(rectOf(drag), view)} /> : null}
              </div>
              )}
              {labels && !showDelivered ? (
                <div class="gutter" aria-label="Box labels">
                  {labelRows.map((row) => {
                    const groups = alike(row.items);
                    const rest = groups.slice(GUTTER_LABELS).reduce((n, g) => n + g.length, 0);
                    return (
                      <div key={row.items[0].candidate_id} class="gutter-row" style={{ top: `${row.top * 100}%` }}>
                        {groups.slice(0, GUTTER_LABELS).map(labelOf)}
                        {rest ? (
                          <span class="more" title="The rest are listed beside the page">
                            +{rest}
                          </span>
                        ) : null}
                      </div>
                    );
                  })}
                </div>
              ) : null}
            </div>
          ) : loadError ? null : (
            <p class="muted">Loading page {page}…</p>
          )}
        </section>
        <aside class="side">
          {refusal && !refusal.candidateId ? (
            <p class="error" role="alert">
              {refusal.message}
            </p>
          ) : null}
          {refusal?.candidateId ? (
            <p class="error" role="alert" data-refusal>
              {refusal.message}
            </p>
          ) : null}
          {notice ? <p class="notice">{notice}</p> : null}
          {view?.hidden_text ? (
            <div class="notice warning" data-hidden-text>
              <p>{view.hidden_text.message}</p>
              <p class="muted">
                {view.hidden_text.kind === "scan_layer"
                  ? "It is the scan's own searchable layer; it is kept only if it says what the scan shows, otherwise the page is delivered as an image."
                  : "Nobody can see it on the page, so the page will be delivered as an image of what is shown, without that text."}
              </p>
              <button type="button" onClick={() => setShowHidden(!showHidden)} aria-pressed={showHidden}>
                {showHidden ? "Hide the hidden text" : "Show the hidden text"}
              </button>
            </div>
          ) : null}
          {view?.render_note ? (
            <p class="notice warning" data-render-note>
              {view.render_note}
            </p>
          ) : null}
          <h2>On this page ({candidates.length})</h2>
          {candidates.length === 0 ? <p class="muted">Nothing proposed on this page. Draw a box with d, or confirm it clear with c.</p> : null}
          <ul class="candidates">
            {candidates.map((c) => (
              <CandidateItem
                key={c.candidate_id}
                c={c}
                selected={c.candidate_id === selected}
                onSelect={() => setSelected(c.candidate_id)}
                onVerb={(a) => verb(a, c)}
                onRelabel={(cat) => relabel(c, cat)}
                onReason={(reason, tags) => recordReason(c, reason, tags)}
                onSimilar={similarOn ? () => openSimilar(c) : undefined}
                group={
                  groupOf(c) ? (
                    <GroupPanel
                      jobId={jobId}
                      c={c}
                      groupId={groupOf(c)!.id}
                      entry={groupOf(c)!.entry}
                      onChanged={async () => {
                        await loadView();
                        await pages.reload();
                      }}
                      onGoToOrigin={(n) => goPage(n)}
                    />
                  ) : null
                }
              />
            ))}
          </ul>
          {drawing ? (
            <label class="draw-category">
              New boxes are
              <CategorySelect value={drawCategory} onChange={setDrawCategory} />
            </label>
          ) : null}
          <h2>Page</h2>
          <div class="verbs">
            <button type="button" onClick={() => view && pageVerb(() => api.reviewAction(jobId, { action_type: "accept_all_page", page_id: view.page_id }))} disabled={pageAction.busy || !view}>
              Redact all
            </button>
            <button type="button" onClick={() => view && pageVerb(() => api.reviewAction(jobId, { action_type: "reject_all_page", page_id: view.page_id }))} disabled={pageAction.busy || !view}>
              Keep all
            </button>
            <button type="button" onClick={() => view && pageVerb(() => api.reviewAction(jobId, { action_type: "reset_page", page_id: view.page_id }))} disabled={pageAction.busy || !view}>
              Reset page
            </button>
            <button type="button" onClick={() => view && pageVerb(() => api.coverPage(jobId, view.page_id))} disabled={pageAction.busy || !view}>
              Redact whole page
            </button>
            <button type="button" onClick={() => view && pageVerb(() => api.redetectPage(jobId, view.page_id))} disabled={pageAction.busy || !view}>
              Detect this page again
            </button>
          </div>
          <h2>Document</h2>
          <div class="verbs">
            <button type="button" onClick={openCover} disabled={pageAction.busy}>
              Redact every page…
            </button>
          </div>
          {/* The two assertions a review ends on stay in view however long the list. */}
          <div class="side-footer">
            <ErrorLine error={pageAction.error} />
            <div class="verbs">
              <button type="button" class="primary" onClick={completePage} disabled={pageAction.busy || !view}>
                {view && view.candidates.length === 0 ? "Confirm clear (c)" : "Complete page (c)"}
              </button>
              <button type="button" onClick={openSweep} disabled={pageAction.busy}>
                Complete document…
              </button>
            </div>
          </div>
        </aside>
      </div>
      {help ? <KeyHelp similar={similarOn} onClose={() => setHelp(false)} /> : null}
      {finding ? (
        <FindDialog
          jobId={jobId}
          onClose={() => setFinding(false)}
          onOpen={(hit) => {
            setFinding(false);
            go({ screen: "review", jobId, documentId: hit.document_id, page: hit.page_number });
          }}
          onRedacted={() => {
            void loadView();
            void pages.reload();
          }}
        />
      ) : null}
      {excluding && doc ? (
        <ExclusionDialog
          jobId={jobId}
          doc={doc}
          onClose={() => setExcluding(false)}
          onDone={() => {
            setExcluding(false);
            void docs.reload();
          }}
        />
      ) : null}
      {similarFor ? (
        <SimilarDialog
          jobId={jobId}
          documentId={documentId}
          origin={similarFor}
          onClose={() => setSimilarFor(null)}
          onDone={(result) => {
            setSimilarFor(null);
            setNotice(
              `Boxed ${result.count} more place${result.count === 1 ? "" : "s"} with “${result.origin_string}”. They follow this box's decision.`,
            );
            void loadView();
            void pages.reload();
          }}
        />
      ) : null}
      {cover ? (
        <Dialog title="Redact every page" onClose={() => setCover(null)}>
          <p>
            Each of the <strong>{cover.pages}</strong> pages will be covered with one page-sized box
            {cover.already_covered ? ` (${cover.already_covered} already are)` : ""}. Nothing of the document will be
            readable in the redacted copy.
          </p>
          {cover.pending_to_redact ? <p>{cover.pending_to_redact} undecided boxes will be redacted with it.</p> : null}
          {cover.kept_to_redact ? <p class="warning">{cover.kept_to_redact} boxes you chose to keep will be covered too.</p> : null}
          {cover.unviewed_page_numbers.length ? (
            <p class="warning">Pages never opened: {cover.unviewed_page_numbers.join(", ")}.</p>
          ) : null}
          <ErrorLine error={pageAction.error} />
          <div class="buttons">
            <button type="button" onClick={() => setCover(null)}>
              Cancel
            </button>
            <button
              type="button"
              class="danger"
              disabled={pageAction.busy}
              onClick={() => pageVerb(() => api.coverEveryPage(jobId, documentId), () => setCover(null))}
            >
              Redact every page
            </button>
          </div>
        </Dialog>
      ) : null}
      {sweep ? (
        <SweepDialog
          preview={sweep}
          onClose={() => setSweep(null)}
          onConfirm={() =>
            pageVerb(
              () => api.completeDocument(jobId, documentId),
              () => setSweep(null),
            )
          }
          busy={pageAction.busy}
          error={pageAction.error}
        />
      ) : null}
    </main>
  );
}

// The categories an operator may choose; a box's own category, when it is
// not one of them, stays on the list under its label.
function CategorySelect({ value, onChange }: { value: string; onChange: (category: string) => void }) {
  return (
    <select
      value={value}
      onChange={(e) => {
        // The choice made, the keys go back to the page: a later "a" accepts
        // the box instead of choosing "Address" in this list.
        const list = e.currentTarget;
        onChange(list.value);
        list.blur();
      }}
    >
      {CATEGORY_CHOICES.some((o) => o.value === value) ? null : <option value={value}>{lookOf(value).label}</option>}
      {CATEGORY_CHOICES.map((o) => (
        <option key={o.value} value={o.value}>
          {o.text}
        </option>
      ))}
    </select>
  );
}

function DrawPreview({ r }: { r: { x: number; y: number; w: number; h: number } }) {
  return (
    <div
      class="box st-manual drawing-now"
      style={{ left: `${r.x * 100}%`, top: `${r.y * 100}%`, width: `${r.w * 100}%`, height: `${r.h * 100}%`, "--cat": "#000" }}
    />
  );
}

function CandidateItem({
  c,
  selected,
  onSelect,
  onVerb,
  onRelabel,
  onReason,
  onSimilar,
  group,
}: {
  c: Candidate;
  selected: boolean;
  onSelect: () => void;
  onVerb: (a: "accept" | "reject" | "reset" | "dismiss") => void;
  onRelabel: (category: string) => void;
  onReason: (reason: string, tags: string[]) => void;
  onSimilar?: () => void; // absent: Select similar is switched off
  group: ComponentChildren;
}) {
  const look = boxLookOf(c);
  const st = shownStatus(c);
  // Only the signature model gives a score; the patterns' 100% says nothing.
  const source = [c.detector, c.category === "signature" ? `confidence ${Math.round(c.confidence * 100)}%` : null]
    .filter(Boolean)
    .join(", ");
  const ref = useRef<HTMLLIElement>(null);
  const [reason, setReason] = useState(c.operator_reason ?? "");
  const [tags, setTags] = useState(c.tags.join(", "));
  useEffect(() => {
    if (selected) ref.current?.scrollIntoView({ block: "nearest" });
  }, [selected]);
  useEffect(() => {
    setReason(c.operator_reason ?? "");
    setTags(c.tags.join(", "));
  }, [c.operator_reason, c.tags.join(",")]);
  return (
    <li ref={ref} class={selected ? "candidate selected" : "candidate"} data-candidate-item={c.candidate_id}>
      <button type="button" class="candidate-head" onClick={onSelect} aria-expanded={selected}>
        <span class="swatch" style={{ background: look.colour, color: look.ink }}>
          {look.label}
        </span>
        <span class="label">
          {c.label === MANUAL_LABEL ? (c.covered_text ?? <span class="muted">a drawn box over no words</span>) : c.label}
        </span>
        {c.hidden_text ? (
          <span class="hidden-mark" data-hidden-candidate title="This text cannot be seen on the page">
            hidden text
          </span>
        ) : null}
        <span class={`status st-${st}`}>
          {STATUS_MARKS[st]?.words ?? c.status}
          {c.confirmed === false ? (
            <span class="unconfirmed-words" title="The detector's verdict, not confirmed by you yet">
              {" "}
              ?
            </span>
          ) : null}
        </span>
      </button>
      {selected ? (
        <div class="candidate-body">
          {c.context ? <p class="context">…{c.label === MANUAL_LABEL ? c.context : marked(c.context, c.label)}…</p> : null}
          {c.cue ? (
            <p class="cue" data-candidate-cue>
              Why proposed: {c.cue}
            </p>
          ) : null}
          {source ? <p class="muted">{source}</p> : null}
          <div class="verbs">
            <button type="button" onClick={() => onVerb("accept")}>
              Redact (a)
            </button>
            <button type="button" onClick={() => onVerb("reject")}>
              Keep (r)
            </button>
            <button type="button" onClick={() => onVerb("reset")}>
              Undecide (u)
            </button>
            {c.label === MANUAL_LABEL ? (
              <button type="button" onClick={() => onVerb("dismiss")}>
                Remove (x)
              </button>
            ) : null}
            {onSimilar ? (
              <button type="button" onClick={onSimilar} data-select-similar>
                Select similar (s)
              </button>
            ) : null}
          </div>
          {group}
          <label>
            Category
            <CategorySelect value={c.category} onChange={onRelabel} />
          </label>
          <form
            class="reason"
            onSubmit={(e) => {
              e.preventDefault();
              onReason(
                reason.trim(),
                tags
                  .split(",")
                  .map((t) => t.trim())
                  .filter(Boolean),
              );
            }}
          >
            <label>
              Grounds (comma-separated; t)
              <input name="grounds" value={tags} onInput={(e) => setTags(e.currentTarget.value)} />
            </label>
            <label>
              Reason
              <input value={reason} onInput={(e) => setReason(e.currentTarget.value)} />
            </label>
            <button type="submit">Record reason</button>
          </form>
        </div>
      ) : null}
    </li>
  );
}

function SweepDialog({
  preview,
  onClose,
  onConfirm,
  busy,
  error,
}: {
  preview: CompletePreview;
  onClose: () => void;
  onConfirm: () => void;
  busy: boolean;
  error?: ApiError;
}) {
  return (
    <Dialog title="Complete document" onClose={onClose}>
      {preview.pages_to_sweep > 0 ? (
        <p>
          <strong>{preview.pages_to_sweep}</strong> page{preview.pages_to_sweep === 1 ? "" : "s"} will be marked done.
        </p>
      ) : (
        <p data-sweep-none>
          No page can be marked done yet: every page is done already, or waits for what is said below.
        </p>
      )}
      {preview.pages_blocked_pending ? (
        <p class="warning">
          Pages with undecided boxes are left as they are: {preview.blocked_page_numbers.join(", ")}.
        </p>
      ) : null}
      {preview.pages_unviewed ? (
        <p class="warning">Pages never opened are left as they are: {preview.unviewed_page_numbers.join(", ")}.</p>
      ) : null}
      {preview.pages_changed_elsewhere ? (
        <p class="warning">
          Pages changed from elsewhere since they were done: {preview.changed_elsewhere_page_numbers.join(", ")}.
        </p>
      ) : null}
      <ErrorLine error={error} />
      <div class="buttons">
        <button type="button" class={preview.pages_to_sweep > 0 ? "" : "primary"} onClick={onClose}>
          {preview.pages_to_sweep > 0 ? "Cancel" : "Close"}
        </button>
        {preview.pages_to_sweep > 0 ? (
          <button type="button" class="primary" onClick={onConfirm} disabled={busy}>
            Complete
          </button>
        ) : null}
      </div>
    </Dialog>
  );
}

const KEYS: [string, string][] = [
  ["j / k", "next / previous page"],
  ["] / [", "next / previous document"],
  ["l", "hide or show the boxes' labels"],
  ["v", "the page as delivered by the last Redact, or the source"],
  ["/", "find a word, phrase or pattern across the Matter, then redact all or selected"],
  ["t", "type the selected box's grounds (Enter records them, Esc returns to the page)"],
  ["n / p", "next / previous box (then the next page's)"],
  ["N", "next box whose detector's verdict is not confirmed yet, in the Matter"],
  ["a / r / u", "redact / keep / undecide the selected box"],
  ["x", "remove a box you drew"],
  ["d", "draw mode (drag a box; Esc leaves)"],
  ["s", "select similar: box the other places with the same text"],
  ["c", "complete the page (or confirm it clear)"],
  ["+ / - / 0", "zoom in / out / fit width"],
  ["g, a number, Enter", "go to page"],
  ["?", "this help"],
];

function KeyHelp({ similar, onClose }: { similar: boolean; onClose: () => void }) {
  return (
    <Dialog title="Keys" onClose={onClose}>
      <table class="keys">
        <tbody>
          {KEYS.filter(([k]) => similar || k !== "s").map(([k, what]) => (
            <tr key={k}>
              <th>
                <kbd>{k}</kbd>
              </th>
              <td>{what}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Dialog>
  );
}

// ---- geometry ----

// Top to bottom, then left to right: the order n and p walk.
export function ordered(list: Candidate[]): Candidate[] {
  return [...list].sort((a, b) => a.normalised_bbox.y - b.normalised_bbox.y || a.normalised_bbox.x - b.normalised_bbox.x);
}

function normalise(r: PageRect, v: PageReview) {
  return { x: r.x / v.render_width_px, y: r.y / v.render_height_px, w: r.width / v.render_width_px, h: r.height / v.render_height_px };
}

function rectOf(d: { x0: number; y0: number; x1: number; y1: number }): PageRect {
  return roundRect({
    x: Math.min(d.x0, d.x1),
    y: Math.min(d.y0, d.y1),
    width: Math.abs(d.x1 - d.x0),
    height: Math.abs(d.y1 - d.y0),
  });
}

function roundRect(r: PageRect): PageRect {
  return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
}

function sameRect(a: PageRect, b: PageRect): boolean {
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

// The rectangle after dragging `handle` by (dx, dy); the opposite corner stays.
export function resized(start: PageRect, handle: string, dx: number, dy: number): PageRect {
  let x0 = start.x,
    y0 = start.y,
    x1 = start.x + start.width,
    y1 = start.y + start.height;
  if (handle.includes("w")) x0 += dx;
  if (handle.includes("e")) x1 += dx;
  if (handle.includes("n")) y0 += dy;
  if (handle.includes("s")) y1 += dy;
  return { x: Math.min(x0, x1), y: Math.min(y0, y1), width: Math.abs(x1 - x0), height: Math.abs(y1 - y0) };
}

function pageWords(status: string): string {
  switch (status) {
    case "completed":
      return "Done";
    case "confirmed_clear":
      return "Done — nothing to redact";
    case "in_progress":
      return "In review";
    default:
      return "Not done";
  }
}

function pageWordsOf(p: PageSummary): string {
  const s = pageState(p);
  return s === "done" ? "done" : s === "unseen" ? "not opened yet" : `${p.candidate_count} boxes, not done`;
}
