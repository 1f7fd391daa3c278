// Hash routes: the server answers index.html for every path, and a hash
// keeps the routes working from a file-less reload as well.
import { useEffect, useState } from "preact/hooks";

export type Route =
  | { screen: "matters" }
  | { screen: "new" }
  | { screen: "handoff"; bundle?: string }
  | { screen: "restore" }
  | { screen: "settings" }
  | { screen: "documents"; jobId: string }
  | { screen: "review"; jobId: string; documentId: string; page: number }
  | { screen: "pack"; jobId: string }
  | { screen: "events" };

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/").filter(Boolean).map(decodeURIComponent);
  if (parts[0] === "new") return { screen: "new" };
  if (parts[0] === "handoff") return parts[1] ? { screen: "handoff", bundle: parts.slice(1).join("/") } : { screen: "handoff" };
  if (parts[0] === "events") return { screen: "events" };
  if (parts[0] === "restore") return { screen: "restore" };
  if (parts[0] === "settings") return { screen: "settings" };
  if (parts[0] === "matters" && parts[1]) {
    if (parts[2] === "pack") return { screen: "pack", jobId: parts[1] };
    if (parts[2] === "review" && parts[3]) {
      const page = Number.parseInt(parts[4] ?? "1", 10);
      return { screen: "review", jobId: parts[1], documentId: parts[3], page: page > 0 ? page : 1 };
    }
    return { screen: "documents", jobId: parts[1] };
  }
  return { screen: "matters" };
}

export function href(route: Route): string {
  switch (route.screen) {
    case "matters":
      return "#/";
    case "new":
      return "#/new";
    case "handoff":
      return route.bundle ? `#/handoff/${encodeURIComponent(route.bundle)}` : "#/handoff";
    case "events":
      return "#/events";
    case "restore":
      return "#/restore";
    case "settings":
      return "#/settings";
    case "documents":
      return `#/matters/${route.jobId}`;
    case "pack":
      return `#/matters/${route.jobId}/pack`;
    case "review":
      return `#/matters/${route.jobId}/review/${route.documentId}/${route.page}`;
  }
}

export function go(route: Route, replace = false): void {
  const target = href(route);
  if (replace) history.replaceState(null, "", target);
  else location.hash = target;
  if (replace) window.dispatchEvent(new HashChangeEvent("hashchange"));
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  useEffect(() => {
    // A fragment typed or pasted into the address bar may arrive as either
    // event, depending on how the browser navigated: listen to both.
    const onChange = () => setRoute(parseRoute(location.hash));
    window.addEventListener("hashchange", onChange);
    window.addEventListener("popstate", onChange);
    onChange(); // a change between the first render and now has no event left to catch
    return () => {
      window.removeEventListener("hashchange", onChange);
      window.removeEventListener("popstate", onChange);
    };
  }, []);
  return route;
}
