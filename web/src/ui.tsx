// Small pieces every screen uses: errors in words, progress, dialogs,
// status badges.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { ApiError } from "./api";
import { desktop, NO_DIALOGS, type Picker } from "./desktop";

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

// A path typed or, inside the Velloran window, chosen in a file dialog.
// `children` are further buttons for the same row (a check, say).
export function PathField(props: {
  label: string;
  name: string;
  value: string;
  onInput: (value: string) => void;
  pick: Picker;
  placeholder?: string;
  required?: boolean;
  hint?: string;
  // Called with a path chosen in a dialog (a chosen file is checked at once).
  onPicked?: (path: string) => void;
  children?: ComponentChildren;
}) {
  const bridge = desktop();
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    setError(null);
    try {
      const chosen = await bridge?.[props.pick]();
      if (!chosen) return;
      props.onInput(chosen);
      props.onPicked?.(chosen);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  return (
    <label>
      {props.label}
      <div class="row">
        <input
          name={props.name}
          value={props.value}
          onInput={(e) => props.onInput(e.currentTarget.value)}
          placeholder={props.placeholder}
          required={props.required}
        />
        {bridge ? (
          <button type="button" onClick={choose} data-pick={props.pick}>
            Choose…
          </button>
        ) : null}
        {props.children}
      </div>
      {error ? (
        <span class="error" role="alert">
          {error}
        </span>
      ) : null}
      <span class="hint" data-path-hint>
        {[props.hint, bridge ? null : NO_DIALOGS].filter(Boolean).join(" ")}
      </span>
    </label>
  );
}

// Opens a file in the system's viewer, or shows it in its folder, when the
// page runs in the Velloran window; nothing in a browser.
export function FileAction({ path, reveal, children }: { path: string; reveal?: boolean; children: ComponentChildren }) {
  const bridge = desktop();
  const [failed, setFailed] = useState(false);
  if (!bridge) return null;
  const act = async () => {
    const started = await (reveal ? bridge.reveal_path(path) : bridge.open_path(path)).catch(() => false);
    setFailed(!started);
  };
  return (
    <>
      <button type="button" onClick={act} data-file-action={reveal ? "reveal" : "open"}>
        {children}
      </button>
      {failed ? (
        <span class="error" role="alert">
          {reveal ? "The folder could not be shown." : "The file could not be opened."} It may have been moved or
          deleted.
        </span>
      ) : null}
    </>
  );
}

// `context` with the first place it holds `words` (case aside) marked.
export function marked(context: string, words: string): ComponentChildren {
  const at = words ? context.toLocaleLowerCase().indexOf(words.toLocaleLowerCase()) : -1;
  if (at < 0) return context;
  return (
    <>
      {context.slice(0, at)}
      <mark>{context.slice(at, at + words.length)}</mark>
      {context.slice(at + words.length)}
    </>
  );
}
