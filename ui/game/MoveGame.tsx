import styles from "../styles/MoveGame.module.css";
import { isMoveBusy, startMove, useMoveStatus, type PendingMove } from "./moveState";
import { isVerifyBusy, useVerifyStatus } from "./verifyState";

export interface MoveGameProps {
  /** The move the player is asked about, once Save found one; else null. */
  pending: PendingMove | null;
  /** A download runs: the game cannot move meanwhile (nor while files are verified). */
  downloadRunning: boolean;
  /** "Keep it where it is": the new folder is saved without the game. */
  onKeep: () => void;
  /** The player chose to move; the question goes. */
  onMoveStarted: () => void;
}

// Under the install folder in the settings panel: the question whether to
// move the installed game to the folder just saved, then the move's
// progress line and bar, then its outcome.
export default function MoveGame({
  pending,
  downloadRunning,
  onKeep,
  onMoveStarted,
}: MoveGameProps) {
  const status = useMoveStatus();
  const verifying = isVerifyBusy(useVerifyStatus());
  const blocked = downloadRunning || verifying;
  const moving = isMoveBusy(status);
  if (!moving && pending === null && status.kind === "idle") return null;

  const move = () => {
    if (pending === null) return;
    onMoveStarted();
    void startMove(pending);
  };

  return (
    <div className={styles.move}>
      {!moving && pending !== null && (
        <div role="group" aria-label="Move the game">
          <p className={styles.question}>Move the game to the new folder?</p>
          <div className={styles.answers}>
            <button type="button" className={styles.moveButton} disabled={blocked} onClick={move}>
              Move
            </button>
            <button type="button" className={styles.keepButton} onClick={onKeep}>
              Keep it where it is
            </button>
          </div>
          {blocked && (
            <p className={styles.moveHint}>
              The game can move once the download or the check of its files has ended.
            </p>
          )}
        </div>
      )}
      {status.kind === "moving" && <MoveProgress {...status} />}
      {status.kind === "moved" && (
        <p className={styles.moveOutcome} role="status">
          The game was moved to {status.to}.
        </p>
      )}
      {status.kind === "failed" && (
        <p className={styles.moveError} role="status">
          {status.message}
        </p>
      )}
    </div>
  );
}

function MoveProgress({
  progress,
  total,
  message,
}: {
  progress: number;
  total: number;
  message: string;
}) {
  const percent = total > 0 ? Math.min(100, Math.floor((progress * 100) / total)) : 0;
  return (
    <div className={styles.moveProgress}>
      <span className={styles.moveLabel}>{message}</span>
      <div
        className={styles.moveTrack}
        role="progressbar"
        aria-label={message}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className={styles.moveFill} style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
