// Small pieces every screen uses: errors in words, progress, dialogs,
// status badges.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { ApiError } from "./api";

export function ErrorLine({ error, onRetry }: { error?: ApiError; onRetry?: () => void }) {
  if (!error) return null;
  return (
    <p class="error" role="alert">
      {error.message}
      {error.offline && onRetry ? (
        <button type="button" class="link" onClick={onRetry}>
          Retry
        </button>
      ) : null}
    </p>
  );
}

export function Progress({ current, total, label }: { current: number; total: number; label: string }) {
  const pct = total > 0 ? Math.min(100, Math.round((current / total) * 100)) : 0;
  return (
    <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={total} aria-valuenow={current}>
      <div class="progress-bar">
        <div class="progress-fill" style={{ width: `${total > 0 ? pct : 100}%` }} data-indeterminate={total === 0} />
      </div>
      <span class="progress-label">
        {label}
        {total > 0 ? ` — ${current} of ${total}` : ""}
      </span>
    </div>
  );
}

// A modal dialog: Escape or the close button dismisses it; focus moves into
// it on opening.
export function Dialog({
  title,
  onClose,
  children,
  wide,
}: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const first = ref.current?.querySelector<HTMLElement>("input, textarea, select, button.primary, button");
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return (
    <div class="backdrop">
      <div class={wide ? "dialog wide" : "dialog"} role="dialog" aria-modal="true" aria-label={title} ref={ref}>
        <header>
          <h2>{title}</h2>
          <button type="button" class="close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}

const STATUS_ICONS: Record<string, string> = {
  created: "○",
  indexing: "⟳",
  detecting: "⟳",
  review: "✎",
  redacting: "⟳",
  completed: "✓",
  failed: "!",
  cancelled: "⊘",
  indexed: "○",
  detected: "✎",
  reviewing: "✎",
  reviewed: "✓",
  redacted: "■",
};

const STATUS_WORDS: Record<string, string> = {
  created: "Ready for detection",
  indexing: "Importing",
  detecting: "Detecting",
  review: "In review",
  redacting: "Redacting",
  completed: "Completed",
  failed: "Failed",
  cancelled: "Cancelled",
  indexed: "Not detected yet",
  detected: "To review",
  reviewing: "Reviewing",
  reviewed: "Reviewed",
  redacted: "Redacted",
};

// A checkbox with its words, in one line.
export function Check({
  name,
  checked,
  onChange,
  children,
}: {
  name?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  children: ComponentChildren;
}) {
  return (
    <label class="inline">
      <input type="checkbox" name={name} checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />{" "}
      {children}
    </label>
  );
}

export function StatusBadge({ status }: { status: string }) {
  return (
    <span class={`badge status-${status}`} data-status={status}>
      <span aria-hidden="true">{STATUS_ICONS[status] ?? "•"}</span> {STATUS_WORDS[status] ?? status}
    </span>
  );
}

export function when(iso: string | null | undefined): string {
  if (!iso) return "—";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}
