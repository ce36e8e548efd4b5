// The launcher's own update, as the page drives it: one check per start, a
// silent download, then install and restart from the banner.
import { invokeHost } from "./bridge";

/** A downloaded and verified launcher update, held by the root view. */
export interface LauncherUpdate {
  /** The host's handle for the update. */
  rid: number;
  version: string;
}

/** What the host's updater check resolves with when a newer launcher is published. */
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

/**
 * Asks for a newer launcher and downloads it silently. Resolves with the
 * ready update, or with null when there is none or anything failed.
 */
export async function findLauncherUpdate(): Promise<LauncherUpdate | null> {
  let handle: UpdateHandle | null;
  try {
    handle = (await invokeHost("plugin:updater|check")) as UpdateHandle | null;
  } catch {
    return null;
  }
  if (handle === null) return null;
  try {
    await invokeHost("plugin:updater|download", { rid: handle.rid });
  } catch {
    // Nothing usable was kept; let the host drop the handle.
    invokeHost("plugin:resources|close", { rid: handle.rid }).catch(() => {});
    return null;
  }
  return { rid: handle.rid, version: handle.version };
}

/** Installs a ready update and restarts into it; rejects when the install failed. */
export async function applyLauncherUpdate(update: LauncherUpdate): Promise<void> {
  await invokeHost("plugin:updater|install", { rid: update.rid });
  await invokeHost("plugin:process|restart");
}
