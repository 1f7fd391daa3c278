import { render } from "preact";
import { useEffect } from "preact/hooks";
import { api } from "./api";
import { go, href, useRoute } from "./router";
import { Restore } from "./screens/Backup";
import { Documents } from "./screens/Documents";
import { Events } from "./screens/Events";
import { Handoff } from "./screens/Handoff";
import { Matters } from "./screens/Matters";
import { NewMatter } from "./screens/NewMatter";
import { Pack } from "./screens/Pack";
import { Review } from "./screens/Review";
import "./styles.css";

function App() {
  const route = useRoute();
  // A bundle handed over when Velloran started (its URL link, or the command
  // line) opens the intake screen by itself, once.
  useEffect(() => {
    api
      .startupHandoff()
      .then((h) => {
        if (h.bundle_path) go({ screen: "handoff", bundle: h.bundle_path });
      })
      .catch(() => undefined);
  }, []);
  return (
    <>
      <nav class="topbar" aria-label="Velloran">
        <a class="brand" href={href({ screen: "matters" })}>
          Velloran
        </a>
        <a href={href({ screen: "matters" })}>Matters</a>
        <a href={href({ screen: "events" })}>Event log</a>
      </nav>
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
    </>
  );
}

render(<App />, document.getElementById("app")!);
