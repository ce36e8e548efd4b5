// The game download under way in the back end, if any, for the life of the
// page. A panel is discarded on sign-out while its download goes on; the
// panel created next finds the run here, so that it neither starts a second
// download into the same directory nor waits for ever on a run that failed.
import { invoke } from "../bridge";

let running: Promise<void> | null = null;

/** Starts `download_update` and records it until it settles. */
export function startRunningDownload(installDir: string): Promise<void> {
  const run = invoke("download_update", { installDir }).then(() => {});
  running = run;
  const forget = () => {
    if (running === run) running = null;
  };
  run.then(forget, forget);
  return run;
}

/** The run under way, or null. It settles as `download_update` does. */
export function runningDownload(): Promise<void> | null {
  return running;
}

/** Forgets the run, as a fresh page starts; for tests, which share one page. */
export function forgetRunningDownload(): void {
  running = null;
}
