// The launcher's own update, as the page drives it: one check per start, a
// silent download, then install and restart from the banner.

/** A downloaded and verified launcher update, held by the root view. */
export interface LauncherUpdate {
  /** The host's handle for the update. */
  rid: number;
  version: string;
}

/**
 * Asks for a newer launcher and downloads it silently. Resolves with the
 * ready update, or with null when there is none or anything failed.
 */
export function findLauncherUpdate(): Promise<LauncherUpdate | null> {
  return Promise.resolve(null);
}

/** Installs a ready update and restarts into it; rejects when the install failed. */
export function applyLauncherUpdate(update: LauncherUpdate): Promise<void> {
  void update;
  return Promise.reject(new Error("no launcher update service"));
}
