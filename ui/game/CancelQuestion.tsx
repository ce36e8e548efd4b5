import { useEffect, useId, useRef, type KeyboardEvent } from "react";
import styles from "../styles/GamePanel.module.css";
import { formatBytes } from "./transfer";

export interface CancelQuestionProps {
  /** Bytes of the archive under way that a cancel deletes. */
  received: number;
  /** The download is running (rather than paused or broken off). */
  running: boolean;
  onKeep: () => void;
  onCancel: () => void;
}

// The question before a download's kept bytes are thrown away, in the
// footer where the status line was. The safe answer has the focus; Escape
// gives it too.
export default function CancelQuestion({
  received,
  running,
  onKeep,
  onCancel,
}: CancelQuestionProps) {
  const keepRef = useRef<HTMLButtonElement>(null);
  const id = useId();
  useEffect(() => keepRef.current?.focus(), []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    onKeep();
  };
  const text =
    received > 0
      ? `Cancel the download? The ${formatBytes(received)} downloaded so far will be deleted.`
      : "Cancel the download?";
  return (
    <div
      className={styles.question}
      role="group"
      aria-labelledby={`${id}-question`}
      onKeyDown={onKeyDown}
    >
      <span id={`${id}-question`} className={styles.questionText}>
        {text}
      </span>
      <button ref={keepRef} type="button" className={styles.questionKeep} onClick={onKeep}>
        {running ? "Keep downloading" : "Keep the download"}
      </button>
      <button type="button" className={styles.questionCancel} onClick={onCancel}>
        Cancel download
      </button>
    </div>
  );
}
