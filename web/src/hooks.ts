import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { api, ApiError } from "./api";

// Long work is watched by polling at most twice a second.
export const POLL_MS = 500;

export interface Loaded<T> {
  data: T | undefined;
  error: ApiError | undefined;
  loading: boolean;
  reload: () => Promise<void>;
}

// Loads `fetcher` when `key` changes; with `pollWhile`, keeps reloading
// every POLL_MS while it holds for the latest answer. A stale answer (for
// an older key) never replaces a newer one.
export function useLoad<T>(fetcher: () => Promise<T>, key: string, pollWhile?: (data: T) => boolean): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<ApiError | undefined>(undefined);
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const fetcherRef = useRef(fetcher);
  fetcherRef.current = fetcher;
  const pollRef = useRef(pollWhile);
  pollRef.current = pollWhile;
  const timer = useRef<number | undefined>(undefined);

  const reload = useCallback(async () => {
    const mine = ++generation.current;
    window.clearTimeout(timer.current);
    try {
      const answer = await fetcherRef.current();
      if (mine !== generation.current) return;
      setData(answer);
      setError(undefined);
      if (pollRef.current?.(answer)) timer.current = window.setTimeout(reload, POLL_MS);
    } catch (e) {
      if (mine !== generation.current) return;
      setError(e instanceof ApiError ? e : new ApiError(0, String(e)));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    setLoading(true);
    setData(undefined);
    void reload();
    return () => {
      generation.current++;
      window.clearTimeout(timer.current);
    };
  }, [key]);

  return { data, error, loading, reload };
}

// Runs one action at a time and keeps its error for the screen.
export function useAction(): {
  busy: boolean;
  error: ApiError | undefined;
  run: <T>(action: () => Promise<T>) => Promise<T | undefined>;
  clear: () => void;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ApiError | undefined>(undefined);
  const run = useCallback(async <T,>(action: () => Promise<T>) => {
    setBusy(true);
    setError(undefined);
    try {
      return await action();
    } catch (e) {
      setError(e instanceof ApiError ? e : new ApiError(0, String(e)));
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, run, clear: () => setError(undefined) };
}

// A value the operator typed before (a folder, their name), kept in the
// browser; "" when nothing was kept or the browser keeps nothing.
export function remembered(key: string): string {
  try {
    return localStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

export function remember(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // a browser that keeps nothing still works; the field is just empty next time
  }
}

// Whether Select similar is switched on, asked once per page load (the
// switch is read from the server's environment, which a running server
// keeps). Undefined until known; the feature is offered meanwhile.
let similarAnswer: Promise<boolean> | null = null;
export function useSimilarAvailable(): boolean | undefined {
  const [available, setAvailable] = useState<boolean | undefined>(undefined);
  useEffect(() => {
    similarAnswer ??= api.similarAvailable();
    void similarAnswer.then(setAvailable);
  }, []);
  return available;
}
