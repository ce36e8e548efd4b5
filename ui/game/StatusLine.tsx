import styles from "../styles/StatusLine.module.css";
import type { StatusView } from "./gameState";

// The line beside the action button: a text, an error, or the progress group.
export default function StatusLine({ view }: { view: StatusView }) {
  if (view.kind === "error") {
    return (
      <span className={styles.statusError} title={view.text}>
        {view.text}
      </span>
    );
  }
  if (view.kind === "text") return <span className={styles.status}>{view.text}</span>;
  return (
    <div className={styles.progressWrapper}>
      <span className={styles.progressLabel} title={view.label}>
        {view.label}
      </span>
      <div
        className={styles.progressTrack}
        role="progressbar"
        aria-label={view.title !== "" ? view.title : view.label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={view.percent}
      >
        <div className={styles.progressFill} style={{ width: `${Math.min(view.percent, 100)}%` }} />
      </div>
      <span className={styles.progressPct}>{view.percent}%</span>
    </div>
  );
}
