// The boxes' visual language: one colour and short label per category
// (a colour-blind-safe palette), and a line style and mark per status, so
// colour is never the only signal.

export interface CategoryLook {
  label: string;
  colour: string;
  ink: string; // the label's text colour on `colour`, chosen for contrast
}

const LOOKS: Record<string, CategoryLook> = {
  email: { label: "EMAIL", colour: "#0072B2", ink: "#ffffff" },
  phone: { label: "PHONE", colour: "#009E73", ink: "#000000" },
  person_name: { label: "NAME", colour: "#D55E00", ink: "#000000" },
  address: { label: "ADDRESS", colour: "#CC79A7", ink: "#000000" },
  dob: { label: "BIRTH DATE", colour: "#E69F00", ink: "#000000" },
  credential: { label: "CREDENTIAL", colour: "#56B4E9", ink: "#000000" },
  signature: { label: "SIGNATURE", colour: "#7A6A00", ink: "#ffffff" },
  section_redaction: { label: "WHOLE PAGE", colour: "#000000", ink: "#ffffff" },
};
const OTHER: CategoryLook = { label: "OTHER", colour: "#5A5A5A", ink: "#ffffff" };

export function lookOf(category: string): CategoryLook {
  return LOOKS[category] ?? { ...OTHER, label: category ? category.replace(/_/g, " ").toUpperCase() : OTHER.label };
}

// A box answered as the data subject's own (by detection or the operator):
// kept for them to see, drawn in its own colour with the word "SUBJECT".
const SUBJECT_TAG = "pii_personal";
const SUBJECT_COLOUR = { colour: "#1B5E20", ink: "#ffffff" };

export const isSubjects = (c: { tags: string[] }) => c.tags.includes(SUBJECT_TAG);

export function boxLookOf(c: { category: string; tags: string[] }): CategoryLook {
  const look = lookOf(c.category);
  return isSubjects(c) ? { ...SUBJECT_COLOUR, label: `SUBJECT ${look.label}` } : look;
}

// The label drawn on the page, over the words: as short as it can be. A
// subject's box says only whose it is; the list beside names its category.
export function pageLabelOf(c: { category: string; tags: string[] }): string {
  return isSubjects(c) ? "SUBJECT" : lookOf(c.category).label;
}

// The categories an operator may give a box, in the order offered.
export const CATEGORY_CHOICES: { value: string; text: string }[] = [
  { value: "person_name", text: "Name" },
  { value: "email", text: "E-mail address" },
  { value: "phone", text: "Phone number" },
  { value: "address", text: "Address" },
  { value: "dob", text: "Date of birth" },
  { value: "credential", text: "Credential" },
  { value: "signature", text: "Signature" },
  { value: "national_id", text: "National identifier" },
  { value: "financial_account", text: "Financial account" },
  { value: "unknown_other", text: "Other" },
];

export const MANUAL_LABEL = "[MANUAL]";

// The status a box shows: a drawn box reads "manual" while it redacts.
export function shownStatus(c: { status: string; label: string }): string {
  if (c.label === MANUAL_LABEL && (c.status === "accepted" || c.status === "resized")) return "manual";
  return c.status;
}

export const STATUS_MARKS: Record<string, { mark: string; words: string }> = {
  pending: { mark: "?", words: "Undecided" },
  accepted: { mark: "■", words: "Redact" },
  resized: { mark: "■", words: "Redact (resized)" },
  rejected: { mark: "kept", words: "Keep" },
  manual: { mark: "✎", words: "Redact (drawn)" },
};

export const PAGE_DONE = new Set(["completed", "confirmed_clear"]);

// A page's state in the thumbnail strip.
export function pageState(p: { review_status: string; first_viewed_at: string | null }): string {
  if (PAGE_DONE.has(p.review_status)) return "done";
  if (!p.first_viewed_at) return "unseen";
  return "pending";
}
