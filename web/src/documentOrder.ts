// Which of a Matter's documents the Documents view lists, in which order:
// a search of file names, a filter and a sort, kept per Matter for the
// session so that the review's next / previous document keys follow the
// same list the operator is looking at.
import type { ConversionWarning, DocumentView } from "./api";

export type DocumentFilter = "all" | "to_review" | "to_confirm" | "warnings" | "failed" | "excluded" | "redacted";
export type DocumentSort = "name" | "status" | "pages" | "to_confirm";

export interface DocumentListView {
  search: string;
  filter: DocumentFilter;
  sort: DocumentSort;
  category: string; // "" for any; else documents holding boxes of it
}

export const DEFAULT_LIST_VIEW: DocumentListView = { search: "", filter: "all", sort: "name", category: "" };

// What the list knows of each document beyond its row.
export interface DocumentFacts {
  unconfirmed: (id: string) => number;
  categories: (id: string) => string[];
}

export const FILTER_LABELS: Record<DocumentFilter, string> = {
  all: "All documents",
  to_review: "To review",
  to_confirm: "With verdicts to confirm",
  warnings: "With conversion warnings",
  failed: "Failed",
  excluded: "Excluded",
  redacted: "Redacted",
};

export const SORT_LABELS: Record<DocumentSort, string> = {
  name: "File name",
  status: "Status",
  pages: "Most pages first",
  to_confirm: "Most to confirm first",
};

// The order a review moves through: failures first to be seen, done last.
const STATUS_ORDER = ["failed", "indexed", "detecting", "detected", "reviewing", "reviewed", "redacting", "redacted"];

const DONE = new Set(["reviewed", "redacted"]);

export function warningsOf(doc: DocumentView): ConversionWarning[] {
  const raw = doc.conversion_warnings_json;
  if (!raw) return [];
  if (Array.isArray(raw)) return raw;
  try {
    const parsed = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

export function listed(docs: DocumentView[], view: DocumentListView, facts: DocumentFacts): DocumentView[] {
  const { unconfirmed } = facts;
  const needle = view.search.trim().toLocaleLowerCase();
  const keep = (d: DocumentView): boolean => {
    if (needle && !d.filename.toLocaleLowerCase().includes(needle)) return false;
    if (view.category && !facts.categories(d.document_id).includes(view.category)) return false;
    switch (view.filter) {
      case "all":
        return true;
      case "to_review":
        return !d.excluded_at && !DONE.has(d.status) && d.status !== "failed";
      case "to_confirm":
        return !d.excluded_at && unconfirmed(d.document_id) > 0;
      case "warnings":
        return warningsOf(d).length > 0;
      case "failed":
        return d.status === "failed";
      case "excluded":
        return !!d.excluded_at;
      case "redacted":
        return d.status === "redacted";
    }
  };
  const byName = (a: DocumentView, b: DocumentView) => a.filename.localeCompare(b.filename) || a.document_id.localeCompare(b.document_id);
  const order: Record<DocumentSort, (a: DocumentView, b: DocumentView) => number> = {
    name: byName,
    status: (a, b) => STATUS_ORDER.indexOf(a.status) - STATUS_ORDER.indexOf(b.status) || byName(a, b),
    pages: (a, b) => b.page_count - a.page_count || byName(a, b),
    to_confirm: (a, b) => unconfirmed(b.document_id) - unconfirmed(a.document_id) || byName(a, b),
  };
  return docs.filter(keep).sort(order[view.sort]);
}

const key = (jobId: string) => `velloran.documents-view.${jobId}`;

export function storedListView(jobId: string): DocumentListView {
  try {
    const raw = sessionStorage.getItem(key(jobId));
    if (!raw) return DEFAULT_LIST_VIEW;
    const v = JSON.parse(raw);
    return {
      search: typeof v.search === "string" ? v.search : "",
      filter: v.filter in FILTER_LABELS ? v.filter : "all",
      sort: v.sort in SORT_LABELS ? v.sort : "name",
      category: typeof v.category === "string" ? v.category : "",
    };
  } catch {
    return DEFAULT_LIST_VIEW;
  }
}

export function storeListView(jobId: string, view: DocumentListView): void {
  try {
    sessionStorage.setItem(key(jobId), JSON.stringify(view));
  } catch {
    // a browser that keeps nothing: the list simply starts afresh
  }
}
