// The verification and repair of the installed game, for the life of the
// page: one status value and its reducer, held outside any view so that the
// settings panel may close and open again while a run goes on, and the game
// panel can hold its download back meanwhile.
import { useSyncExternalStore } from "react";
import {
  invoke,
  listen,
  VERIFY_PROGRESS,
  type RepairResult,
  type VerifyProgressPayload,
  type VerifyResult,
} from "../bridge";

export type VerifyStatus =
  | { kind: "idle" }
  | { kind: "verifying"; progress: number; total: number; message: string }
  | { kind: "repairing"; progress: number; total: number; message: string }
  | { kind: "verified"; checked: number; damaged: string[] }
  | { kind: "unrecorded" }
  | { kind: "repaired"; count: number }
  | { kind: "reinstalled" }
  | { kind: "failed"; message: string };

export type VerifyAction =
  | { type: "verifyStarted" }
  | { type: "repairStarted" }
  | { type: "progress"; payload: VerifyProgressPayload }
  | { type: "verified"; result: VerifyResult }
  | { type: "repaired"; result: RepairResult }
  | { type: "failed"; message: string };

export const initialVerifyStatus: VerifyStatus = { kind: "idle" };

export function verifyReducer(state: VerifyStatus, action: VerifyAction): VerifyStatus {
  switch (action.type) {
    case "verifyStarted":
      return { kind: "verifying", progress: 0, total: 0, message: "Checking files…" };
    case "repairStarted":
      return { kind: "repairing", progress: 0, total: 0, message: "Repairing files…" };
    case "progress": {
      // Only a run under way moves; "done" is left to the command's answer.
      if (state.kind !== "verifying" && state.kind !== "repairing") return state;
      const { phase, progress, total, message } = action.payload;
      if (phase === "done") return state;
      return { ...state, progress, total, message };
    }
    case "verified":
      if (action.result.recorded === false) return { kind: "unrecorded" };
      return { kind: "verified", checked: action.result.checked, damaged: action.result.damaged };
    case "repaired":
      if (action.result.reinstalled === true) return { kind: "reinstalled" };
      return { kind: "repaired", count: action.result.repaired.length };
    case "failed":
      return { kind: "failed", message: action.message };
  }
}

export function isVerifyBusy(status: VerifyStatus): boolean {
  return status.kind === "verifying" || status.kind === "repairing";
}

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** The line the settings panel shows for a settled status; null while idle or running. */
export function verifyOutcomeText(status: VerifyStatus): string | null {
  switch (status.kind) {
    case "verified":
      return status.damaged.length === 0
        ? `All ${plural(status.checked, "file is", "files are")} intact.`
        : `${plural(status.damaged.length, "file is", "files are")} damaged.`;
    case "unrecorded":
      return "This game was installed before the launcher kept a record of its files. Reinstall it to make sure every file is right.";
    case "repaired":
      return `Repaired ${plural(status.count, "file", "files")}.`;
    case "reinstalled":
      return "The game was reinstalled.";
    case "failed":
      return status.message;
    default:
      return null;
  }
}

let status: VerifyStatus = initialVerifyStatus;
const subscribers = new Set<() => void>();

function dispatch(action: VerifyAction) {
  const next = verifyReducer(status, action);
  if (next === status) return;
  status = next;
  for (const notify of subscribers) notify();
}

function subscribe(notify: () => void) {
  subscribers.add(notify);
  return () => {
    subscribers.delete(notify);
  };
}

export function currentVerifyStatus(): VerifyStatus {
  return status;
}

/** The status, re-rendering the view on every change. */
export function useVerifyStatus(): VerifyStatus {
  return useSyncExternalStore(subscribe, currentVerifyStatus);
}

// Follows verify_progress while one command runs, then settles by its answer.
async function run<T>(
  start: VerifyAction,
  call: () => Promise<T>,
  settle: (result: T) => VerifyAction,
): Promise<void> {
  if (isVerifyBusy(status)) return;
  dispatch(start);
  let unlisten: (() => Promise<void>) | null = null;
  try {
    unlisten = await listen<VerifyProgressPayload>(VERIFY_PROGRESS, (record) =>
      dispatch({ type: "progress", payload: record.payload }),
    );
  } catch {
    // Without progress the run still goes on; only the bar stays still.
  }
  try {
    dispatch(settle(await call()));
  } catch (error) {
    dispatch({ type: "failed", message: String(error) });
  } finally {
    void unlisten?.().catch(() => {});
  }
}

export function startVerify(installDir: string): Promise<void> {
  return run(
    { type: "verifyStarted" },
    () => invoke("verify_install", { installDir }),
    (result) => ({ type: "verified", result }),
  );
}

export function startRepair(installDir: string): Promise<void> {
  return run(
    { type: "repairStarted" },
    () => invoke("repair_install", { installDir }),
    (result) => ({ type: "repaired", result }),
  );
}

/** Back to idle, as a fresh page starts; for tests, which share one page. */
export function resetVerifyStatus(): void {
  status = initialVerifyStatus;
  for (const notify of subscribers) notify();
}
