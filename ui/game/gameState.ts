// The game state of one game panel: what the panel knows about the installed
// game and a running download, and what its action button and status line
// show for it. Every change goes through gameReducer, so each one applies to
// the state current at that moment.
import type { DownloadStatus, ProgressPayload, VersionCheckResult } from "../bridge";
import {
  formatReceived,
  observeTransfer,
  readTransfer,
  transferText,
  type Transfer,
} from "./transfer";

export type GamePhase =
  | "checking"
  | "not_installed"
  | "update_available"
  | "up_to_date"
  | "downloading"
  | "extracting"
  /** Stopped by the player, its bytes kept. */
  | "paused"
  /** Broken off (a failure, a kill, a closed launcher), its bytes kept. */
  | "interrupted"
  | "error";

/** The bytes a stopped download keeps. */
export interface KeptBytes {
  version: string;
  received: number;
  total: number;
}

export interface GameState {
  phase: GamePhase;
  /** The phase when the running or last download started. */
  priorPhase: GamePhase | null;
  localVersion: string;
  latestVersion: string;
  progress: number;
  total: number;
  message: string;
  /** The archive being fetched, while its bytes arrive. */
  transfer: Transfer | null;
  /** While paused or interrupted. */
  kept: KeptBytes | null;
}

export const initialGameState: GameState = {
  phase: "checking",
  priorPhase: null,
  localVersion: "",
  latestVersion: "",
  progress: 0,
  total: 0,
  message: "",
  transfer: null,
  kept: null,
};

export type GameAction =
  /** `stale`: asked before a run started or ended; only its versions are taken. */
  | { type: "checked"; result: VersionCheckResult; stale?: boolean }
  | { type: "checkFailed" }
  /** Events as the host handed them over at time `at` of the page's clock. */
  | { type: "progress"; payloads: ProgressPayload[]; at: number }
  /** The clock's tick while a download runs: the speed and time left move on without events. */
  | { type: "tick"; at: number }
  | { type: "downloadStarted" }
  | { type: "downloadJoined"; priorPhase: GamePhase | null }
  | { type: "downloadFailed"; message: string }
  | { type: "downloadStopped"; status: DownloadStatus }
  | { type: "rechecking" };

export function gameReducer(state: GameState, action: GameAction): GameState {
  switch (action.type) {
    case "checked":
      // A panel that joined a run at its creation checks all the same; the
      // run's progress stays on screen until the run's end, and kept bytes
      // until they are resumed or cancelled.
      if (action.stale === true || isRunning(state.phase) || isStopped(state.phase)) {
        return {
          ...state,
          localVersion: action.result.local_version,
          latestVersion: action.result.latest_version,
        };
      }
      return {
        phase: action.result.status,
        priorPhase: null,
        localVersion: action.result.local_version,
        latestVersion: action.result.latest_version,
        progress: 0,
        total: 0,
        message: "",
        transfer: null,
        kept: null,
      };
    case "checkFailed":
      // Not an error for the player: the game counts as current.
      return isRunning(state.phase) || isStopped(state.phase)
        ? state
        : { ...state, phase: "up_to_date" };
    case "progress":
      return action.payloads.reduce(
        (current, payload) => applyProgress(current, payload, action.at),
        state,
      );
    case "tick":
      if (state.phase !== "downloading" || state.transfer === null) return state;
      return { ...state, transfer: readTransfer(state.transfer, action.at) };
    case "downloadStarted":
      return {
        ...state,
        priorPhase: state.phase,
        phase: "downloading",
        progress: 0,
        total: 0,
        message: "Starting…",
        transfer: null,
        kept: null,
      };
    case "downloadJoined":
      // A run that an earlier panel started: its progress comes with its
      // next event, the phase of the panel that started it names the button.
      return {
        ...state,
        priorPhase: action.priorPhase,
        phase: "downloading",
        progress: 0,
        total: 0,
        message: "",
        transfer: null,
        kept: null,
      };
    case "downloadFailed":
      return { ...state, phase: "error", message: action.message, transfer: null };
    case "downloadStopped": {
      const { status } = action;
      return {
        ...state,
        // A pause is the player's; anything else that kept bytes broke off.
        phase: status.state === "paused" ? "paused" : "interrupted",
        priorPhase: isRunning(state.phase) ? state.priorPhase : state.phase,
        transfer: null,
        kept: { version: status.version, received: status.received, total: status.total },
      };
    }
    case "rechecking":
      // A run has ended: what is installed now is what the next check says
      // (a first install, say, stops at the base the catalogue names).
      return { ...state, phase: "checking", transfer: null, kept: null };
  }
}

function applyProgress(state: GameState, payload: ProgressPayload, at: number): GameState {
  const { phase, progress, total, message } = payload;
  if (phase === "done") {
    // The run's end says nothing of what is installed (a first install
    // stops at the base, a chain may end early): the check that follows
    // does. Late, behind the run's own end, it changes nothing.
    if (state.phase === "checking") return state;
    return { ...state, phase: "checking", progress: 0, total: 0, message: "", transfer: null };
  }
  // Bytes of an archive are under way once a count or a size comes; the
  // first event of a run has neither.
  const fetching = phase === "downloading" && (progress > 0 || total > 0);
  const transfer = fetching ? observeTransfer(state.transfer, progress, total, message, at) : null;
  return { ...state, phase, progress, total, message, transfer, kept: null };
}

/**
 * Adds an event to those waiting to be applied. A chunk event replaces the
 * chunk event just before it (it sets the very fields that one set), so a
 * burst of chunks costs one update, not one per chunk.
 */
export function queueProgress(queue: ProgressPayload[], payload: ProgressPayload): void {
  const last = queue[queue.length - 1];
  if (last !== undefined && last.phase !== "done" && payload.phase !== "done") {
    queue[queue.length - 1] = payload;
  } else {
    queue.push(payload);
  }
}

export function isBusy(phase: GamePhase): boolean {
  return phase === "checking" || phase === "downloading" || phase === "extracting";
}

export function isRunning(phase: GamePhase): boolean {
  return phase === "downloading" || phase === "extracting";
}

export function isStopped(phase: GamePhase): boolean {
  return phase === "paused" || phase === "interrupted";
}

/** The action button's label. */
export function actionLabel(state: GameState): string {
  if (isStopped(state.phase)) return "Resume";
  const running = isRunning(state.phase);
  const reference = running || state.phase === "error" ? state.priorPhase : state.phase;
  if (reference === "not_installed") return running ? "Downloading…" : "Download";
  if (reference === "update_available") return running ? "Updating…" : "Update";
  if (reference !== null && isStopped(reference)) return running ? runningLabel(state) : "Resume";
  // A run found under way: what is installed names it, once the check has said.
  if (running && reference === null) return runningLabel(state);
  return "Play";
}

function runningLabel(state: GameState): string {
  return state.localVersion === "" ? "Downloading…" : "Updating…";
}

/** progress / total as a whole percentage, halves rounded up; 0 without a size. */
export function percentage(progress: number, total: number): number {
  // Worked in whole numbers: (progress / total) * 100 in floating point can
  // land just under a half (57 of 200 gives 28.499…) and round the wrong way.
  return total > 0 ? Math.floor((progress * 200 + total) / (total * 2)) : 0;
}

/** What the status line shows. */
export type StatusView =
  | { kind: "text"; text: string }
  | { kind: "error"; text: string }
  | { kind: "progress"; label: string; title: string; percent: number };

const count = new Intl.NumberFormat("en-US");

export function statusView(state: GameState, launchError: string | null): StatusView {
  const shown: GameState =
    launchError === null ? state : { ...state, phase: "error", message: launchError };
  switch (shown.phase) {
    case "checking":
      return { kind: "text", text: "Checking for updates…" };
    case "downloading":
    case "extracting": {
      let label = shown.message;
      if (shown.transfer !== null) label = transferText(shown.transfer);
      else if (shown.phase === "extracting" && shown.total > 0)
        label = `Installing files — ${count.format(shown.progress)} of ${count.format(shown.total)}`;
      return {
        kind: "progress",
        label,
        title: shown.message,
        percent: percentage(shown.progress, shown.total),
      };
    }
    case "paused":
    case "interrupted": {
      const word = shown.phase === "paused" ? "Paused" : "Interrupted";
      const kept = shown.kept;
      if (kept === null || (kept.received === 0 && kept.total === 0))
        return { kind: "text", text: word };
      return { kind: "text", text: `${word} — ${formatReceived(kept.received, kept.total)}` };
    }
    case "update_available":
      return { kind: "text", text: `Update available — v${shown.latestVersion}` };
    case "not_installed":
      return { kind: "text", text: "Not installed" };
    case "error":
      return { kind: "error", text: shown.message };
    default:
      return { kind: "text", text: `Up to date — v${shown.localVersion}` };
  }
}
