// The game download under way in the back end, if any, for the life of the
// page. A panel is discarded on sign-out while its download goes on; the
// panel created next finds the run here, so that it neither starts a second
// download into the same directory nor waits for ever on a run that failed,
// and labels its button as the panel that started it did. A run that this
// page did not start (one found after a reload, or another launcher's) is
// followed by asking the back end until the folder is free.
import { invoke } from "../bridge";
import { waitWhileRunning } from "./downloadStatus";
import type { GamePhase } from "./gameState";

/** How a run ended: `error` is its rejection, null for a run followed from outside. */
export type RunEnd = { ok: true } | { ok: false; error: string | null };

export interface RunningDownload {
  /** Settles once the run has ended; never rejects. */
  done: Promise<RunEnd>;
  /** The phase of the panel that started it (the button's reference), if known. */
  startedFrom: GamePhase | null;
  installDir: string;
}

let running: RunningDownload | null = null;
const subscribers = new Set<() => void>();

function track(run: RunningDownload): RunningDownload {
  running = run;
  const forget = () => {
    if (running !== run) return;
    running = null;
    for (const notify of subscribers) notify();
  };
  void run.done.then(forget);
  for (const notify of subscribers) notify();
  return run;
}

/** Starts `download_update` and records it until it settles. */
export function startRunningDownload(installDir: string, startedFrom: GamePhase): RunningDownload {
  const done = invoke("download_update", { installDir }).then(
    (): RunEnd => ({ ok: true }),
    (error: unknown): RunEnd => ({ ok: false, error: String(error) }),
  );
  return track({ done, startedFrom, installDir });
}

/** Follows a download that holds `installDir` without this page's call; the one under way if any. */
export function joinRunningDownload(installDir: string): RunningDownload {
  if (running !== null) return running;
  const done = waitWhileRunning(installDir).then((): RunEnd => ({ ok: false, error: null }));
  return track({ done, startedFrom: null, installDir });
}

/** The run under way, or null. */
export function runningDownload(): RunningDownload | null {
  return running;
}

/** Calls `notify` whenever a run starts or ends; returns the unsubscription. */
export function subscribeRunningDownload(notify: () => void): () => void {
  subscribers.add(notify);
  return () => {
    subscribers.delete(notify);
  };
}

/** Forgets the run, as a fresh page starts; for tests, which share one page. */
export function forgetRunningDownload(): void {
  running = null;
}
