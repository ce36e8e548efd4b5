// The two settings the player chooses, kept in the page's local storage, and
// the install-directory lookup that every game command starts with.
import { invoke } from "../bridge";

export const INSTALL_DIR_KEY = "installDir";
export const AUTO_UPDATE_KEY = "autoUpdate";

/** The stored install directory exactly as typed; "" when none is stored. */
export function storedInstallDir(): string {
  return localStorage.getItem(INSTALL_DIR_KEY) ?? "";
}

/** Automatic updating is on unless it was switched off. */
export function autoUpdateOn(): boolean {
  return localStorage.getItem(AUTO_UPDATE_KEY) !== "false";
}

export function saveSettings(installDir: string, autoUpdate: boolean): void {
  localStorage.setItem(INSTALL_DIR_KEY, installDir);
  localStorage.setItem(AUTO_UPDATE_KEY, autoUpdate ? "true" : "false");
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
