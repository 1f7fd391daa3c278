// The native window's desktop bridge. Inside the Velloran window the page
// finds `window.velloranDesktop`; in an ordinary browser it is absent, and
// every screen that would use it offers a typed path instead.
export interface Desktop {
  pick_folder(): Promise<string | null>;
  pick_handoff_zip(): Promise<string | null>;
  pick_pdf(): Promise<string | null>;
  pick_backup_zip(): Promise<string | null>;
  open_path(path: string): Promise<boolean>;
  reveal_path(path: string): Promise<boolean>;
}

export type Picker = "pick_folder" | "pick_handoff_zip" | "pick_pdf" | "pick_backup_zip";

export function desktop(): Desktop | null {
  return (window as unknown as { velloranDesktop?: Desktop }).velloranDesktop ?? null;
}

// What a screen says where a file dialog would be, when there is none.
export const NO_DIALOGS = "File dialogs open only in the Velloran window; in a browser, type the full path.";
