// The operator's settings, and the first run that asks for the two that
// cannot wait: the terms of use, and whether error reports may leave the
// machine (said in plain words: what a report holds and what it never does).
import { useEffect, useState } from "preact/hooks";
import { api, type PrivacyStatus, type TermsStatus } from "../api";
import { remember, remembered, useAction, useLoad, useSimilarAvailable } from "../hooks";
import { href } from "../router";
import { ErrorLine, when } from "../ui";

export const OPERATOR_KEY = "velloran.operatorName";

// The name the operator signs packs with: what they typed last, else the account's name.
export function useOperatorName(): [string, (name: string) => void] {
  const [name, setName] = useState(remembered(OPERATOR_KEY));
  useEffect(() => {
    if (remembered(OPERATOR_KEY)) return;
    api
      .operatorName()
      .then((answer) => setName((typed) => typed || answer.name))
      .catch(() => undefined);
  }, []);
  return [name, setName];
}

function ReportingChoice({ on, onChange }: { on: boolean; onChange: (on: boolean) => void }) {
  return (
    <fieldset class="choice" data-reporting>
      <legend>Error reports</legend>
      <p>
        Your documents, their text and anything found in them never leave this computer. The one thing that can is a
        short report when something goes wrong inside Velloran: the kind of error, where in Velloran's own code it
        happened, the version and the operating system. A report never holds document text, personal data, file
        names, folder paths or error messages.
      </p>
      <label class="inline">
        <input type="radio" name="reporting" data-choice="on" checked={on} onChange={() => onChange(true)} /> Send error
        reports, so faults can be found and fixed
      </label>
      <label class="inline">
        <input type="radio" name="reporting" data-choice="off" checked={!on} onChange={() => onChange(false)} /> Send
        nothing
      </label>
    </fieldset>
  );
}

function TermsText({ terms }: { terms: TermsStatus }) {
  return (
    <>
      <pre class="terms" data-terms-text tabIndex={0}>
        {terms.text}
      </pre>
      {terms.terms_url ? (
        <p class="hint">
          Also at <a href={terms.terms_url}>{terms.terms_url}</a>.
        </p>
      ) : null}
    </>
  );
}

// Shown instead of everything else until the current terms are accepted.
export function FirstRun({ terms, onDone }: { terms: TermsStatus; onDone: () => void }) {
  const privacy = useLoad(() => api.privacy(), "privacy");
  const [reporting, setReporting] = useState<boolean | null>(null);
  const [read, setRead] = useState(false);
  const action = useAction();
  const current = privacy.data?.error_reporting;
  const on = reporting ?? current?.error_reporting_enabled ?? true;
  const accept = async (e: Event) => {
    e.preventDefault();
    const done = await action.run(async () => {
      await api.setErrorReporting(on);
      return api.acceptTerms();
    });
    if (done?.accepted) onDone();
  };
  return (
    <main class="screen first-run" data-first-run>
      <h1>Welcome to Velloran</h1>
      <p>
        {terms.accepted_version
          ? `The terms of use have changed since you accepted version ${terms.accepted_version}. Please read version ${terms.current_version}.`
          : "Before you start, please read the terms of use and choose whether error reports may be sent."}
      </p>
      <form class="form" onSubmit={accept}>
        <TermsText terms={terms} />
        <ReportingChoice on={on} onChange={setReporting} />
        <label class="inline">
          <input type="checkbox" name="read_terms" checked={read} onChange={(e) => setRead(e.currentTarget.checked)} /> I
          have read the terms of use
        </label>
        <ErrorLine error={privacy.error ?? action.error} />
        <div class="buttons">
          <button type="submit" class="primary" disabled={!read || action.busy}>
            I accept
          </button>
        </div>
      </form>
    </main>
  );
}

export function Settings() {
  const terms = useLoad(() => api.terms(), "terms");
  const privacy = useLoad(() => api.privacy(), "privacy");
  const updates = useLoad(() => api.updates(), "updates");
  const similar = useSimilarAvailable();
  const [saved, setSaved] = useState<PrivacyStatus | null>(null);
  const [choosing, setChoosing] = useState<boolean | null>(null); // shown at once, then confirmed
  const [operator, setOperator] = useOperatorName();
  const action = useAction();
  const status = saved ?? privacy.data?.error_reporting;

  const choose = async (on: boolean) => {
    setChoosing(on);
    const answer = await action.run(() => api.setErrorReporting(on));
    if (answer) setSaved(answer);
    setChoosing(null); // a refusal puts back what is stored
  };

  return (
    <main class="screen settings">
      <div class="toolbar">
        <a href={href({ screen: "matters" })}>← Matters</a>
      </div>
      <h1>Settings</h1>
      <ErrorLine error={terms.error ?? privacy.error ?? updates.error ?? action.error} />
      <section>
        <h2>Privacy</h2>
        {status ? (
          <>
            <ReportingChoice on={choosing ?? status.error_reporting_enabled} onChange={(on) => void choose(on)} />
            <p class="hint" data-privacy-state>
              {status.error_reporting_enabled ? "Error reports are allowed" : "Nothing is sent"}
              {status.decided_at ? ` (chosen ${when(status.decided_at)})` : ""}. A change takes effect the next time
              Velloran starts.
            </p>
          </>
        ) : null}
        <p>
          Velloran also keeps a log of what it did (detection runs, decisions, redaction, backups) on this computer
          only: <a href={href({ screen: "events" })}>the event log</a>.
        </p>
      </section>
      <section>
        <h2>Operator</h2>
        <label>
          Your name, as packs are signed
          <input
            name="operator_name"
            value={operator}
            onInput={(e) => setOperator(e.currentTarget.value)}
            onBlur={() => remember(OPERATOR_KEY, operator.trim())}
          />
          <span class="hint">Pre-filled in the disclosure pack's form; kept in this browser.</span>
        </label>
      </section>
      <section>
        <h2>Terms of use</h2>
        {terms.data ? (
          <>
            <p data-terms-state>
              {terms.data.accepted
                ? `Version ${terms.data.current_version}, accepted ${when(terms.data.accepted_at)}.`
                : `Version ${terms.data.current_version}, not accepted yet.`}
            </p>
            <details>
              <summary>Read the terms</summary>
              <TermsText terms={terms.data} />
            </details>
          </>
        ) : null}
      </section>
      <section>
        <h2>Features</h2>
        {similar === undefined ? null : (
          <p data-similar-state={similar ? "on" : "off"}>
            {similar
              ? "Select similar is on: a box's other occurrences in its document can be boxed with it."
              : "Select similar is switched off on this machine (VELLORAN_SELECT_SIMILAR), and is not offered in review."}
          </p>
        )}
      </section>
      <section>
        <h2>Version</h2>
        {updates.data ? (
          <p data-version>
            Velloran {updates.data.current_version}.{" "}
            {updates.data.update_available
              ? "A newer version is available."
              : "Velloran does not update itself; new versions come as a package from whoever supplies yours."}
          </p>
        ) : null}
      </section>
    </main>
  );
}
