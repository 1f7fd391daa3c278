import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { api, type TermsStatus } from "./api";
import { go, href, type Route, useRoute } from "./router";
import { Restore } from "./screens/Backup";
import { Documents } from "./screens/Documents";
import { Events } from "./screens/Events";
import { Handoff } from "./screens/Handoff";
import { Matters } from "./screens/Matters";
import { NewMatter } from "./screens/NewMatter";
import { Pack } from "./screens/Pack";
import { Review } from "./screens/Review";
import { FirstRun, Settings } from "./screens/Settings";
import "./styles.css";

// Dispatched on the document by the native window when a bundle arrives.
const HANDOFF_PENDING_EVENT = "velloran-handoff-pending";

function App() {
  const route = useRoute();
  // Nothing else is shown until the current terms are accepted.
  // undefined while asking; null when the answer could not be had (the
  // screens then say what is wrong themselves).
  const [terms, setTerms] = useState<TermsStatus | null | undefined>(undefined);
  useEffect(() => {
    api
      .terms()
      .then(setTerms)
      .catch(() => setTerms(null));
  }, []);
  const firstRun = !!terms && !terms.accepted;
  // A bundle handed over when Velloran started (its URL link, or the command
  // line) opens the intake screen by itself, once; so does one handed to
  // the running window later, which announces it with an event. The server
  // hands each bundle out once, however the two reads interleave.
  useEffect(() => {
    const readHandoff = () =>
      api
        .startupHandoff()
        .then((h) => {
          if (h.bundle_path) go({ screen: "handoff", bundle: h.bundle_path });
        })
        .catch(() => undefined);
    void readHandoff();
    document.addEventListener(HANDOFF_PENDING_EVENT, readHandoff);
    return () => document.removeEventListener(HANDOFF_PENDING_EVENT, readHandoff);
  }, []);
  return (
    <>
      <nav class="topbar" aria-label="Velloran">
        <a class="brand" href={href({ screen: "matters" })}>
          Velloran
        </a>
        <a href={href({ screen: "matters" })}>Matters</a>
        <a href={href({ screen: "events" })}>Event log</a>
        <a href={href({ screen: "settings" })}>Settings</a>
      </nav>
      {terms && firstRun ? <FirstRun terms={terms} onDone={() => setTerms({ ...terms, accepted: true })} /> : null}
      {terms === undefined || firstRun ? null : <Screen route={route} />}
    </>
  );
}

function Screen({ route }: { route: Route }) {
  return (
    <>
      {route.screen === "matters" ? <Matters /> : null}
      {route.screen === "new" ? <NewMatter /> : null}
      {route.screen === "handoff" ? <Handoff key={route.bundle ?? ""} bundle={route.bundle} /> : null}
      {route.screen === "documents" ? <Documents key={route.jobId} jobId={route.jobId} /> : null}
      {route.screen === "review" ? (
        <Review key={`${route.jobId}-${route.documentId}`} jobId={route.jobId} documentId={route.documentId} page={route.page} />
      ) : null}
      {route.screen === "pack" ? <Pack key={route.jobId} jobId={route.jobId} /> : null}
      {route.screen === "events" ? <Events /> : null}
      {route.screen === "restore" ? <Restore /> : null}
      {route.screen === "settings" ? <Settings /> : null}
    </>
  );
}

render(<App />, document.getElementById("app")!);
