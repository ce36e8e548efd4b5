// The game download under way in the back end, if any, for the life of the
// page. A panel is discarded on sign-out while its download goes on; the
// panel created next finds the run here, so that it neither starts a second
// download into the same directory nor waits for ever on a run that failed,
// and labels its button as the panel that started it did.
import { invoke } from "../bridge";
import type { GamePhase } from "./gameState";

export interface RunningDownload {
  /** Settles as `download_update` does. */
  done: Promise<void>;
  /** The phase of the panel that started it (the button's reference). */
  startedFrom: GamePhase;
}

let running: RunningDownload | null = null;

/** Starts `download_update` and records it until it settles. */
export function startRunningDownload(installDir: string, startedFrom: GamePhase): Promise<void> {
  const done = invoke("download_update", { installDir }).then(() => {});
  const run = { done, startedFrom };
  running = run;
  const forget = () => {
    if (running === run) running = null;
  };
  done.then(forget, forget);
  return done;
}

/** The run under way, or null. */
export function runningDownload(): RunningDownload | null {
  return running;
}

/** Forgets the run, as a fresh page starts; for tests, which share one page. */
export function forgetRunningDownload(): void {
  running = null;
}
