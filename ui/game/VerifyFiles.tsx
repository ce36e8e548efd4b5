import styles from "../styles/VerifyFiles.module.css";
import { isMoveBusy, useMoveStatus } from "./moveState";
import { lookupInstallDir } from "./settings";
import {
  isVerifyBusy,
  startRepair,
  startVerify,
  useVerifyStatus,
  verifiedFolder,
  verifyOutcomeText,
} from "./verifyState";

export interface VerifyFilesProps {
  /** A download is under way: nothing here may start meanwhile. */
  downloadRunning: boolean;
}

// "Verify game files" under the install folder: a progress line and bar
// while a verification or repair runs, then its outcome, with a Repair
// button when files are damaged (Reinstall for a game without a record,
// Try again after a repair that did not finish). A repair acts on the folder
// that was verified.
export default function VerifyFiles({ downloadRunning }: VerifyFilesProps) {
  const status = useVerifyStatus();
  // Nothing here starts while the game is being moved.
  const moving = isMoveBusy(useMoveStatus());
  const busy = isVerifyBusy(status) || moving;
  const outcome = verifyOutcomeText(status);
  const verify = () => void lookupInstallDir().then(startVerify, () => {});
  const repair = () => void startRepair(verifiedFolder());
  const repairFailed = status.kind === "failed" && status.during === "repair";
  const offersRepair =
    (status.kind === "verified" && status.damaged.length > 0) ||
    status.kind === "unrecorded" ||
    repairFailed;
  const repairLabel =
    status.kind === "unrecorded" ? "Reinstall" : repairFailed ? "Try again" : "Repair";

  return (
    <div className={styles.verify}>
      <div className={styles.verifyRow}>
        <button
          type="button"
          className={styles.verifyButton}
          disabled={busy || downloadRunning}
          onClick={verify}
        >
          Verify game files
        </button>
        {offersRepair && (
          <button
            type="button"
            className={styles.repairButton}
            disabled={downloadRunning || moving}
            onClick={repair}
          >
            {repairLabel}
          </button>
        )}
      </div>
      {(status.kind === "verifying" || status.kind === "repairing") && (
        <VerifyProgress {...status} />
      )}
      {outcome !== null && (
        <p
          className={status.kind === "failed" ? styles.verifyError : styles.verifyOutcome}
          role="status"
        >
          {outcome}
        </p>
      )}
      {repairFailed && <p className={styles.verifyDetail}>{status.message}</p>}
    </div>
  );
}

function VerifyProgress({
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
    <div className={styles.verifyProgress}>
      <span className={styles.verifyLabel}>{message}</span>
      <div
        className={styles.verifyTrack}
        role="progressbar"
        aria-label={message}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className={styles.verifyFill} style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
