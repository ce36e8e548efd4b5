// The move of the installed game to another folder, for the life of the
// page: one status value and its reducer, held outside any view so that the
// settings panel may close and open again while a move goes on, and the
// game panel can hold downloads, verifications and repairs back meanwhile.
import { useSyncExternalStore } from "react";
import { invoke, listen, MOVE_PROGRESS, type MoveProgressPayload } from "../bridge";
import { INSTALL_DIR_KEY } from "./settings";

/** A move the player is asked about: the folders, and the setting as typed. */
export interface PendingMove {
  from: string;
  to: string;
  typed: string;
}

export type MoveStatus =
  | { kind: "idle" }
  | { kind: "moving"; to: string; progress: number; total: number; message: string }
  | { kind: "moved"; to: string }
  | { kind: "failed"; message: string };

export type MoveAction =
  | { type: "started"; to: string }
  | { type: "progress"; payload: MoveProgressPayload }
  | { type: "moved" }
  | { type: "failed"; message: string };

export const initialMoveStatus: MoveStatus = { kind: "idle" };

export function moveReducer(state: MoveStatus, action: MoveAction): MoveStatus {
  switch (action.type) {
    case "started":
      return { kind: "moving", to: action.to, progress: 0, total: 0, message: "Moving the game…" };
    case "progress": {
      // "done" is left to the command's answer.
      if (state.kind !== "moving" || action.payload.phase === "done") return state;
      const { progress, total, message } = action.payload;
      return { ...state, progress, total, message };
    }
    case "moved":
      return state.kind === "moving" ? { kind: "moved", to: state.to } : state;
    case "failed":
      return { kind: "failed", message: action.message };
  }
}

export function isMoveBusy(status: MoveStatus): boolean {
  return status.kind === "moving";
}

let status: MoveStatus = initialMoveStatus;
const subscribers = new Set<() => void>();

function dispatch(action: MoveAction) {
  const next = moveReducer(status, action);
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

export function currentMoveStatus(): MoveStatus {
  return status;
}

/** The status, re-rendering the view on every change. */
export function useMoveStatus(): MoveStatus {
  return useSyncExternalStore(subscribe, currentMoveStatus);
}

/**
 * Moves the game, following move_progress until the command answers. Only
 * a move that succeeded changes the stored install folder (to the setting
 * as typed); a failed one leaves the old folder as the setting.
 */
export async function startMove(move: PendingMove): Promise<void> {
  if (isMoveBusy(status)) return;
  dispatch({ type: "started", to: move.to });
  let unlisten: (() => Promise<void>) | null = null;
  try {
    unlisten = await listen<MoveProgressPayload>(MOVE_PROGRESS, (record) =>
      dispatch({ type: "progress", payload: record.payload }),
    );
  } catch {
    // Without progress the move still goes on; only the bar stays still.
  }
  try {
    await invoke("move_install", { from: move.from, to: move.to });
    localStorage.setItem(INSTALL_DIR_KEY, move.typed);
    dispatch({ type: "moved" });
  } catch (error) {
    dispatch({ type: "failed", message: String(error) });
  } finally {
    void unlisten?.().catch(() => {});
  }
}

/** Back to idle, as a fresh page starts; for tests, which share one page. */
export function resetMoveStatus(): void {
  status = initialMoveStatus;
  for (const notify of subscribers) notify();
}

function sameFolder(a: string, b: string): boolean {
  const bare = (path: string) => (path.length > 1 ? path.replace(/\/+$/, "") : path);
  return bare(a) === bare(b);
}

/**
 * The move to ask about when the player saves `typed` as the install folder
 * over `stored` (each "" for the launcher's default): none when the folder
 * stays the same or no game is installed in the old one.
 */
export async function moveToAskAbout(
  stored: string,
  typed: string,
  gameInstalled: boolean,
): Promise<PendingMove | null> {
  if (!gameInstalled || stored === typed) return null;
  const folder = async (setting: string) =>
    setting !== "" ? setting : invoke("get_default_install_dir");
  const [from, to] = await Promise.all([folder(stored), folder(typed)]);
  return sameFolder(from, to) ? null : { from, to, typed };
}
