// When a request's answer is due: one calendar month after the day it was
// received — the same day of the next month, or that month's last day when
// it has no such day (received 31 January, due 28 or 29 February).

// "YYYY-MM-DD" to its parts; null for anything else.
function parts(day: string): [number, number, number] | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

const pad = (n: number) => String(n).padStart(2, "0");

export function dueDate(received: string): string | null {
  const p = parts(received);
  if (!p) return null;
  const [y, m, d] = p;
  const ny = m === 12 ? y + 1 : y;
  const nm = m === 12 ? 1 : m + 1;
  const last = new Date(Date.UTC(ny, nm, 0)).getUTCDate(); // day 0 of the month after: the last day of nm
  return `${ny}-${pad(nm)}-${pad(Math.min(d, last))}`;
}

// Whole days from `today` to `due` (negative once it has passed).
export function daysLeft(due: string, today: string): number | null {
  const a = parts(today);
  const b = parts(due);
  if (!a || !b) return null;
  const ms = Date.UTC(b[0], b[1] - 1, b[2]) - Date.UTC(a[0], a[1] - 1, a[2]);
  return Math.round(ms / 86_400_000);
}

// Today on the operator's calendar, as YYYY-MM-DD.
export function localToday(now = new Date()): string {
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export function dueWords(received: string | null | undefined, today = localToday()): string | null {
  if (!received) return null;
  const due = dueDate(received);
  if (!due) return null;
  const left = daysLeft(due, today);
  if (left === null) return `due ${due}`;
  if (left < 0) return `due ${due}, ${-left} day${left === -1 ? "" : "s"} overdue`;
  if (left === 0) return `due ${due}, today`;
  return `due ${due}, ${left} day${left === 1 ? "" : "s"} left`;
}
