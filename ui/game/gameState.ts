// The game state of one game panel: what the panel knows about the installed
// game and a running download, and what its action button and status line
// show for it. Every change goes through gameReducer, so each one applies to
// the state current at that moment.
import type { ProgressPayload, VersionCheckResult } from "../bridge";

export type GamePhase =
  | "checking"
  | "not_installed"
  | "update_available"
  | "up_to_date"
  | "downloading"
  | "extracting"
  | "error";

export interface GameState {
  phase: GamePhase;
  /** The phase when the running or last download started. */
  priorPhase: GamePhase | null;
  localVersion: string;
  latestVersion: string;
  progress: number;
  total: number;
  message: string;
}

export const initialGameState: GameState = {
  phase: "checking",
  priorPhase: null,
  localVersion: "",
  latestVersion: "",
  progress: 0,
  total: 0,
  message: "",
};

export type GameAction =
  | { type: "checked"; result: VersionCheckResult }
  | { type: "checkFailed" }
  | { type: "progress"; payloads: ProgressPayload[] }
  | { type: "downloadStarted" }
  | { type: "downloadJoined"; priorPhase: GamePhase }
  | { type: "downloadFailed"; message: string }
  | { type: "rechecking" };

export function gameReducer(state: GameState, action: GameAction): GameState {
  switch (action.type) {
    case "checked":
      // A panel that joined a run at its creation checks all the same; the
      // run's progress stays on screen until the run's end.
      if (isRunning(state.phase)) {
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
      };
    case "checkFailed":
      // Not an error for the player: the game counts as current.
      return isRunning(state.phase) ? state : { ...state, phase: "up_to_date" };
    case "progress":
      return action.payloads.reduce(applyProgress, state);
    case "downloadStarted":
      return {
        ...state,
        priorPhase: state.phase,
        phase: "downloading",
        progress: 0,
        total: 0,
        message: "Starting…",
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
      };
    case "downloadFailed":
      return { ...state, phase: "error", message: action.message };
    case "rechecking":
      // A run has ended: what is installed now is what the next check says
      // (a first install, say, stops at the base the catalogue names).
      return { ...state, phase: "checking" };
  }
}

function applyProgress(state: GameState, payload: ProgressPayload): GameState {
  const { phase, progress, total, message } = payload;
  if (phase === "done") {
    // Late, behind the run's own end: the check under way says what is installed.
    if (state.phase === "checking") return state;
    return {
      ...state,
      phase: "up_to_date",
      localVersion: state.latestVersion,
      progress: 0,
      total: 0,
      message: "",
    };
  }
  return { ...state, phase, progress, total, message };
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

function isRunning(phase: GamePhase): boolean {
  return phase === "downloading" || phase === "extracting";
}

/** The action button's label. */
export function actionLabel(state: GameState): string {
  const reference =
    isRunning(state.phase) || state.phase === "error" ? state.priorPhase : state.phase;
  const running = isRunning(state.phase);
  if (reference === "not_installed") return running ? "Downloading…" : "Download";
  if (reference === "update_available") return running ? "Updating…" : "Update";
  return "Play";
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
  | { kind: "progress"; label: string; percent: number };

export function statusView(state: GameState, launchError: string | null): StatusView {
  const shown: GameState =
    launchError === null ? state : { ...state, phase: "error", message: launchError };
  switch (shown.phase) {
    case "checking":
      return { kind: "text", text: "Checking for updates…" };
    case "downloading":
    case "extracting":
      return {
        kind: "progress",
        label: shown.message,
        percent: percentage(shown.progress, shown.total),
      };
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
