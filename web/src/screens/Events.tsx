// The local event log: what Velloran recorded on this machine, newest
// first, filtered by kind. Nothing here leaves the machine.
import { useState } from "preact/hooks";
import { api } from "../api";
import { useLoad } from "../hooks";
import { ErrorLine, when } from "../ui";

export function Events() {
  const [kind, setKind] = useState("");
  const events = useLoad(() => api.telemetryEvents(kind), `events-${kind}`);
  const kinds = Array.from(new Set((events.data?.events ?? []).map((e) => e.event_type))).sort();
  return (
    <main class="screen events">
      <div class="toolbar">
        <h1>Event log</h1>
        <div class="spacer" />
        <label class="inline">
          Kind{" "}
          <input list="event-kinds" value={kind} onChange={(e) => setKind(e.currentTarget.value.trim())} placeholder="all" />
          <datalist id="event-kinds">
            {kinds.map((k) => (
              <option key={k} value={k} />
            ))}
          </datalist>
        </label>
      </div>
      <ErrorLine error={events.error} onRetry={events.reload} />
      <table class="list compact">
        <thead>
          <tr>
            <th>When</th>
            <th>Kind</th>
            <th>Details</th>
          </tr>
        </thead>
        <tbody>
          {(events.data?.events ?? []).map((e, i) => (
            <tr key={String(e.event_id ?? i)}>
              <td>{when(e.created_at)}</td>
              <td>{e.event_type}</td>
              <td>
                <code class="payload">{JSON.stringify(e.payload ?? {})}</code>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {events.data && events.data.events.length === 0 ? <p class="empty">No events recorded.</p> : null}
    </main>
  );
}
