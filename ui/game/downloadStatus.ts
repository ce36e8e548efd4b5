// What the back end says about an install folder's download, which outlives
// any page: a run under way (here or in another launcher), bytes kept by a
// pause or a run that broke off, or nothing. A back end without the query
// answers as one with nothing to tell.
import { invoke, type DownloadStatus } from "../bridge";

/** The texts a stopped `download_update` rejects with. */
export const PAUSED_TEXT = "Download paused";
export const CANCELLED_TEXT = "Download cancelled";
/** The text of a command refused because a run holds the install folder. */
export const BUSY_TEXT = "Another download is already running for this install directory";

/** How often a run that this page did not start is asked after. */
export const POLL_MS = 1000;

export const IDLE: DownloadStatus = { state: "idle", version: "", received: 0, total: 0 };

let answered = false;

/** Whether the back end has answered the query: it then also pauses and cancels. */
export function backendControlsDownloads(): boolean {
  return answered;
}

const STATES = new Set(["running", "paused", "interrupted", "idle"]);

export async function fetchDownloadStatus(installDir: string): Promise<DownloadStatus> {
  let status: DownloadStatus;
  try {
    status = await invoke("download_status", { installDir });
  } catch {
    return IDLE;
  }
  if (typeof status !== "object" || status === null || !STATES.has(status.state)) return IDLE;
  answered = true;
  return {
    state: status.state,
    version: typeof status.version === "string" ? status.version : "",
    received: Number.isFinite(status.received) ? status.received : 0,
    total: Number.isFinite(status.total) ? status.total : 0,
    ...(status.state === "running" ? { run: status.run ?? "download" } : {}),
  };
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Asks every second until no run holds the folder; resolves with the status then. */
export async function waitWhileRunning(installDir: string): Promise<DownloadStatus> {
  for (;;) {
    await sleep(POLL_MS);
    const status = await fetchDownloadStatus(installDir);
    if (status.state !== "running") return status;
  }
}

/** Forgets what the back end answered, as a fresh page starts; for tests. */
export function forgetDownloadStatus(): void {
  answered = false;
}
