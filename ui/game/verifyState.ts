// The verification and repair of the installed game, for the life of the
// page: one status value and its reducer, held outside any view so that the
// settings panel may close and open again while a run goes on, and the game
// panel can hold its download back meanwhile. A status belongs to the
// install folder it was made for: a change of folder clears it.
import { useSyncExternalStore } from "react";
import {
  invoke,
  listen,
  VERIFY_PROGRESS,
  type RepairResult,
  type VerifyProgressPayload,
  type VerifyResult,
} from "../bridge";
import { BUSY_TEXT, fetchDownloadStatus, waitWhileRunning } from "./downloadStatus";
import { joinRunningDownload } from "./runningDownload";
import { onInstallDirChanged } from "./settings";

export type VerifyStatus =
  | { kind: "idle" }
  | { kind: "verifying"; progress: number; total: number; message: string }
  | { kind: "repairing"; progress: number; total: number; message: string }
  | { kind: "verified"; checked: number; damaged: string[] }
  | { kind: "unrecorded" }
  | { kind: "notInstalled" }
  | { kind: "repaired"; count: number }
  | { kind: "reinstalled" }
  | { kind: "failed"; message: string; during: "verify" | "repair" };

export type VerifyAction =
  | { type: "verifyStarted" }
  | { type: "repairStarted" }
  | { type: "progress"; payload: VerifyProgressPayload }
  | { type: "verified"; result: VerifyResult; installed: boolean }
  | { type: "repaired"; result: RepairResult }
  | { type: "failed"; message: string; during: "verify" | "repair" }
  /** Back to nothing to show: a run seen from outside ended, or the folder changed. */
  | { type: "cleared" };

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
      if (action.result.recorded === false)
        return action.installed ? { kind: "unrecorded" } : { kind: "notInstalled" };
      return { kind: "verified", checked: action.result.checked, damaged: action.result.damaged };
    case "repaired":
      if (action.result.reinstalled === true) return { kind: "reinstalled" };
      return { kind: "repaired", count: action.result.repaired.length };
    case "failed":
      return { kind: "failed", message: action.message, during: action.during };
    case "cleared":
      return initialVerifyStatus;
  }
}

export function isVerifyBusy(status: VerifyStatus): boolean {
  return status.kind === "verifying" || status.kind === "repairing";
}

/** Files are known to be damaged: a verification found some, or a repair did not finish. */
export function hasDamage(status: VerifyStatus): boolean {
  return (
    (status.kind === "verified" && status.damaged.length > 0) ||
    (status.kind === "failed" && status.during === "repair")
  );
}

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** What a repair that did not finish tells the player, before the client's own text. */
export const REPAIR_FAILED_TEXT =
  "The repair did not finish, so some game files are still damaged. Check your connection and try again.";

/** The line the settings panel shows for a settled status; null while idle or running. */
export function verifyOutcomeText(status: VerifyStatus): string | null {
  switch (status.kind) {
    case "verified":
      return status.damaged.length === 0
        ? `All ${plural(status.checked, "file is", "files are")} intact.`
        : `${plural(status.damaged.length, "file is", "files are")} damaged.`;
    case "unrecorded":
      return "This game was installed before the launcher kept a record of its files. Reinstall it to make sure every file is right.";
    case "notInstalled":
      return "The game is not installed.";
    case "repaired":
      return `Repaired ${plural(status.count, "file", "files")}.`;
    case "reinstalled":
      return "The game was reinstalled.";
    case "failed":
      return status.during === "repair" ? REPAIR_FAILED_TEXT : status.message;
    default:
      return null;
  }
}

let status: VerifyStatus = initialVerifyStatus;
/** The folder the status is about; "" while idle. */
let folder = "";
/** Set when the folder changed under a run: its answer is then not shown. */
let outdated = false;
const subscribers = new Set<() => void>();

function dispatch(action: VerifyAction) {
  const next = verifyReducer(status, action);
  if (next === status) return;
  status = next;
  if (status.kind === "idle") folder = "";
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

/** The install folder that the status was made for (the one a repair acts on). */
export function verifiedFolder(): string {
  return folder;
}

/** The status, re-rendering the view on every change. */
export function useVerifyStatus(): VerifyStatus {
  return useSyncExternalStore(subscribe, currentVerifyStatus);
}

// A result is for the folder it was made for: once the player chose another,
// a settled one goes, and one still under way is not shown when it comes.
onInstallDirChanged(() => {
  if (isVerifyBusy(status)) outdated = true;
  else dispatch({ type: "cleared" });
});

async function followProgress(): Promise<(() => Promise<void>) | null> {
  try {
    return await listen<VerifyProgressPayload>(VERIFY_PROGRESS, (record) =>
      dispatch({ type: "progress", payload: record.payload }),
    );
  } catch {
    // Without progress the run still goes on; only the bar stays still.
    return null;
  }
}

// Follows verify_progress while one command runs, then settles by its
// answer. Refused because another run holds the folder, it follows that
// run instead: a download in the game panel, a verification or repair here.
async function run<T>(
  installDir: string,
  during: "verify" | "repair",
  call: () => Promise<T>,
  settle: (result: T) => Promise<VerifyAction>,
): Promise<void> {
  if (isVerifyBusy(status)) return;
  folder = installDir;
  outdated = false;
  dispatch({ type: during === "verify" ? "verifyStarted" : "repairStarted" });
  const unlisten = await followProgress();
  try {
    let outcome: VerifyAction;
    try {
      outcome = await settle(await call());
    } catch (error) {
      const message = String(error);
      const holder = message === BUSY_TEXT ? await fetchDownloadStatus(installDir) : null;
      if (holder?.state === "running") {
        if (holder.run === "download") {
          joinRunningDownload(installDir);
          outcome = { type: "cleared" };
        } else {
          if ((holder.run === "repair") !== (during === "repair"))
            dispatch({ type: holder.run === "repair" ? "repairStarted" : "verifyStarted" });
          await waitWhileRunning(installDir);
          outcome = { type: "cleared" };
        }
      } else {
        outcome = { type: "failed", message, during };
      }
    }
    dispatch(outdated ? { type: "cleared" } : outcome);
  } finally {
    void unlisten?.().catch(() => {});
  }
}

export function startVerify(installDir: string): Promise<void> {
  return run(
    installDir,
    "verify",
    () => invoke("verify_install", { installDir }),
    async (result) => {
      // Without a record, a folder without a game is simply not installed.
      let installed = true;
      if (result.recorded === false) {
        installed = await invoke("check_version", { installDir }).then(
          (check) => check.status !== "not_installed",
          () => true,
        );
      }
      return { type: "verified", result, installed };
    },
  );
}

export function startRepair(installDir: string): Promise<void> {
  return run(
    installDir,
    "repair",
    () => invoke("repair_install", { installDir }),
    async (result) => ({ type: "repaired", result }),
  );
}

/**
 * Follows a verification or repair that holds `installDir` without this
 * page's call (one found at start, after a reload); it ends in nothing shown.
 */
export async function joinVerifyRun(installDir: string, kind: "verify" | "repair"): Promise<void> {
  if (isVerifyBusy(status)) return;
  folder = installDir;
  outdated = false;
  dispatch({ type: kind === "verify" ? "verifyStarted" : "repairStarted" });
  const unlisten = await followProgress();
  try {
    await waitWhileRunning(installDir);
    dispatch({ type: "cleared" });
  } finally {
    void unlisten?.().catch(() => {});
  }
}

/** Back to idle, as a fresh page starts; for tests, which share one page. */
export function resetVerifyStatus(): void {
  status = initialVerifyStatus;
  folder = "";
  outdated = false;
  for (const notify of subscribers) notify();
}
