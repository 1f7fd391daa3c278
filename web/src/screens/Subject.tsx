// Whose request the Matter answers: the data subject's names and contact
// details, entered when the Matter is made and edited from its documents.
// Detection keeps what is theirs (shown as "subject") and redacts what is
// other people's.
import { useEffect, useState } from "preact/hooks";
import { api, type DataSubject } from "../api";
import { useAction, useLoad } from "../hooks";
import { ErrorLine } from "../ui";

// The form's text: lists one entry per line.
export interface SubjectText {
  name: string;
  other_names: string;
  email_addresses: string;
  phone_numbers: string;
  addresses: string;
  date_of_birth: string;
  references: string;
}

export const EMPTY_SUBJECT: SubjectText = {
  name: "",
  other_names: "",
  email_addresses: "",
  phone_numbers: "",
  addresses: "",
  date_of_birth: "",
  references: "",
};

const lines = (text: string) =>
  text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l.length > 0);

export function subjectOf(t: SubjectText): DataSubject {
  return {
    name: t.name.trim(),
    other_names: lines(t.other_names),
    email_addresses: lines(t.email_addresses),
    phone_numbers: lines(t.phone_numbers),
    addresses: lines(t.addresses),
    date_of_birth: t.date_of_birth.trim() || null,
    references: lines(t.references),
  };
}

export function textOf(s: DataSubject | null): SubjectText {
  if (!s) return EMPTY_SUBJECT;
  return {
    name: s.name,
    other_names: s.other_names.join("\n"),
    email_addresses: s.email_addresses.join("\n"),
    phone_numbers: s.phone_numbers.join("\n"),
    addresses: s.addresses.join("\n"),
    date_of_birth: s.date_of_birth ?? "",
    references: s.references.join("\n"),
  };
}

export function isEmpty(s: DataSubject): boolean {
  return (
    !s.name &&
    !s.date_of_birth &&
    [s.other_names, s.email_addresses, s.phone_numbers, s.addresses, s.references].every((l) => l.length === 0)
  );
}

export function SubjectFields({ value, onChange }: { value: SubjectText; onChange: (v: SubjectText) => void }) {
  const field = (key: keyof SubjectText, label: string, rows = 0, hint?: string) => (
    <label>
      {label}
      {rows > 0 ? (
        <textarea
          name={`subject_${key}`}
          rows={rows}
          value={value[key]}
          onInput={(e) => onChange({ ...value, [key]: e.currentTarget.value })}
        />
      ) : (
        <input
          name={`subject_${key}`}
          value={value[key]}
          onInput={(e) => onChange({ ...value, [key]: e.currentTarget.value })}
        />
      )}
      {hint && <span class="hint">{hint}</span>}
    </label>
  );
  return (
    <div class="subject-fields">
      {field("name", "Full name")}
      {field("other_names", "Other names", 2, "Maiden name, known-as, initials: one per line.")}
      {field("email_addresses", "E-mail addresses", 2, "One per line.")}
      {field("phone_numbers", "Phone numbers", 2, "One per line.")}
      {field("addresses", "Postal addresses", 3, "Current and previous, one per line.")}
      <label>
        Date of birth
        <input
          type="date"
          name="subject_date_of_birth"
          value={value.date_of_birth}
          onInput={(e) => onChange({ ...value, date_of_birth: e.currentTarget.value })}
        />
      </label>
      {field("references", "Reference numbers", 2, "Customer, NHS, National Insurance or case numbers: one per line.")}
    </div>
  );
}

// The Documents view's panel: the subject as recorded, and its editor.
export function SubjectPanel({ jobId }: { jobId: string }) {
  const loaded = useLoad(() => api.subject(jobId), `subject-${jobId}`);
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState<SubjectText>(EMPTY_SUBJECT);
  const [saved, setSaved] = useState(false);
  const save = useAction();
  useEffect(() => {
    if (loaded.data !== undefined) setText(textOf(loaded.data));
  }, [loaded.data]);
  const subject = loaded.data ?? null;
  const submit = async (e: Event) => {
    e.preventDefault();
    const done = await save.run(() => api.setSubject(jobId, subjectOf(text)));
    if (done) {
      setEditing(false);
      setSaved(true);
      loaded.reload();
    }
  };
  return (
    <section class="subject-panel" aria-label="Data subject">
      <h2>Data subject</h2>
      {!editing && (
        <p>
          {subject && !isEmpty(subject) ? (
            <>
              <strong>{subject.name || "(no name)"}</strong>
              {subject.email_addresses.length > 0 && <> · {subject.email_addresses.join(", ")}</>}
              {subject.date_of_birth && <> · born {subject.date_of_birth}</>}
            </>
          ) : (
            "No data subject recorded: detection cannot tell the requester's own data from other people's."
          )}{" "}
          <button type="button" onClick={() => setEditing(true)}>
            {subject ? "Edit" : "Record the subject"}
          </button>
        </p>
      )}
      {saved && !editing && (
        <p class="note" role="status">
          Saved. Press Detect to re-mark the boxes you have not decided yourself.
        </p>
      )}
      {editing && (
        <form class="form" onSubmit={submit}>
          <SubjectFields value={text} onChange={setText} />
          <ErrorLine error={save.error} />
          <div class="buttons">
            <button type="button" onClick={() => setEditing(false)}>
              Cancel
            </button>
            <button type="submit" class="primary" disabled={save.busy}>
              Save subject
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
