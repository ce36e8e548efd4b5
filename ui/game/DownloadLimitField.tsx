import { useId } from "react";
import styles from "../styles/DownloadLimitField.module.css";

export interface DownloadLimitFieldProps {
  value: string;
  onChange: (value: string) => void;
  /** Shown under the field when the text is not a limit. */
  error: string | null;
}

// "Download limit" in the settings panel: a number of MB/s, empty for none.
export default function DownloadLimitField({ value, onChange, error }: DownloadLimitFieldProps) {
  const id = useId();
  return (
    <div className={styles.limit}>
      <label htmlFor={`${id}-limit`}>Download limit</label>
      <div className={styles.limitRow}>
        <input
          id={`${id}-limit`}
          type="text"
          inputMode="decimal"
          className={styles.limitInput}
          placeholder="No limit"
          value={value}
          spellCheck={false}
          aria-invalid={error !== null}
          aria-describedby={`${id}-limit-hint`}
          onChange={(event) => onChange(event.target.value)}
        />
        <span className={styles.unit}>MB/s</span>
      </div>
      <p id={`${id}-limit-hint`} className={error === null ? styles.hint : styles.error}>
        {error ??
          "For game downloads, repairs and launcher updates together. Empty or 0: no limit."}
      </p>
    </div>
  );
}
