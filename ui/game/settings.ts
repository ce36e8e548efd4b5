// The settings the player chooses, kept in the page's local storage, and
// the install-directory lookup that every game command starts with.
import { invoke } from "../bridge";

export const INSTALL_DIR_KEY = "installDir";
export const AUTO_UPDATE_KEY = "autoUpdate";
/** Bytes per second as decimal text; absent, empty or "0" for no limit. */
export const DOWNLOAD_LIMIT_KEY = "downloadLimit";

const dirListeners = new Set<() => void>();

/** Calls `listener` after every save that changed the install directory. */
export function onInstallDirChanged(listener: () => void): () => void {
  dirListeners.add(listener);
  return () => {
    dirListeners.delete(listener);
  };
}

/** The stored install directory exactly as typed; "" when none is stored. */
export function storedInstallDir(): string {
  return localStorage.getItem(INSTALL_DIR_KEY) ?? "";
}

/** Automatic updating is on unless it was switched off. */
export function autoUpdateOn(): boolean {
  return localStorage.getItem(AUTO_UPDATE_KEY) !== "false";
}

export function saveSettings(installDir: string, autoUpdate: boolean): void {
  const changed = storedInstallDir() !== installDir;
  localStorage.setItem(INSTALL_DIR_KEY, installDir);
  localStorage.setItem(AUTO_UPDATE_KEY, autoUpdate ? "true" : "false");
  if (changed) for (const listener of [...dirListeners]) listener();
}

/** The stored download limit in bytes per second; 0 for none (or an unreadable value). */
export function storedDownloadLimit(): number {
  const text = localStorage.getItem(DOWNLOAD_LIMIT_KEY) ?? "";
  if (!/^\d+$/.test(text)) return 0;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : 0;
}

/** Tells the back end the stored limit; a back end without limits is left alone. */
export function applyDownloadLimit(): Promise<void> {
  return invoke("set_download_limit", { bytesPerSecond: storedDownloadLimit() }).then(
    () => {},
    () => {},
  );
}

export function saveDownloadLimit(bytesPerSecond: number): Promise<void> {
  localStorage.setItem(DOWNLOAD_LIMIT_KEY, String(bytesPerSecond));
  return applyDownloadLimit();
}

/** The limit as the field shows it: MB/s, "" for none. */
export function limitFieldText(bytesPerSecond: number): string {
  return bytesPerSecond > 0 ? String(bytesPerSecond / 1e6) : "";
}

/**
 * The field's text as bytes per second: empty or 0 for none, else a
 * positive number of MB/s (decimal megabytes, "2.5" allowed); null when it
 * is not such a number.
 */
export function parseLimitField(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return 0;
  if (!/^\d*[.,]?\d*$/.test(trimmed) || !/\d/.test(trimmed)) return null;
  const megabytes = Number(trimmed.replace(",", "."));
  if (!Number.isFinite(megabytes)) return null;
  const bytes = Math.round(megabytes * 1e6);
  if (!Number.isSafeInteger(bytes)) return null;
  // A limit too small to count in bytes is the smallest one, not none.
  return megabytes > 0 ? Math.max(1, bytes) : 0;
}

/**
 * The install directory for the next command: the stored one when it is not
 * empty (used unchanged, spaces and all), else the launcher's default.
 * Looked up afresh each time, so a change in settings applies at once.
 */
export async function lookupInstallDir(): Promise<string> {
  const stored = storedInstallDir();
  return stored !== "" ? stored : invoke("get_default_install_dir");
}
