import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { appVersion } from "../bridge";
import styles from "../styles/SettingsPanel.module.css";
import DownloadLimitField from "./DownloadLimitField";
import MoveGame from "./MoveGame";
import { isMoveBusy, moveToAskAbout, useMoveStatus, type PendingMove } from "./moveState";
import {
  autoUpdateOn,
  limitFieldText,
  parseLimitField,
  saveDownloadLimit,
  saveSettings,
  storedDownloadLimit,
  storedInstallDir,
} from "./settings";
import VerifyFiles from "./VerifyFiles";

export interface SettingsPanelProps {
  username: string;
  onClose: () => void;
  /** A game download is under way (verification waits for it to end). */
  downloadRunning?: boolean;
  /** A game is installed in the stored folder: saving another one asks to move it. */
  gameInstalled?: boolean;
}

// The settings overlay. It starts from what is stored every time it opens
// and writes only on Save.
export default function SettingsPanel({
  username,
  onClose,
  downloadRunning = false,
  gameInstalled = false,
}: SettingsPanelProps) {
  const [installDir, setInstallDir] = useState(storedInstallDir);
  const [autoUpdate, setAutoUpdate] = useState(autoUpdateOn);
  const [version, setVersion] = useState("");
  const [limit, setLimit] = useState(() => limitFieldText(storedDownloadLimit()));
  const [limitError, setLimitError] = useState<string | null>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const dirRef = useRef<HTMLInputElement>(null);
  const ids = useId();

  useEffect(() => {
    let open = true;
    appVersion().then(
      (v) => {
        if (open) setVersion(v);
      },
      () => {},
    );
    dirRef.current?.focus();
    return () => {
      open = false;
    };
  }, []);

  const save = () => {
    const bytesPerSecond = parseLimitField(limit);
    if (bytesPerSecond === null) {
      setLimitError("Enter a number of MB/s, or leave it empty for no limit.");
      return;
    }
    saveSettings(installDir, autoUpdate);
    void saveDownloadLimit(bytesPerSecond);
    onClose();
  };

  // Moving the installed game: asked about on Save when the folder changes.
  const [pendingMove, setPendingMove] = useState<PendingMove | null>(null);
  const moving = isMoveBusy(useMoveStatus());
  const saveOrAsk = () => {
    if (!gameInstalled || installDir === storedInstallDir() || parseLimitField(limit) === null)
      return save();
    moveToAskAbout(storedInstallDir(), installDir, gameInstalled).then(
      (move) => (move === null ? save() : setPendingMove(move)),
      save,
    );
  };
  const moveStarted = () => {
    setPendingMove(null);
    // The install folder is stored once the game is there.
    saveSettings(storedInstallDir(), autoUpdate);
    const bytesPerSecond = parseLimitField(limit);
    if (bytesPerSecond !== null) void saveDownloadLimit(bytesPerSecond);
  };

  // Escape closes it as Cancel does, wherever the focus is.
  useEffect(() => {
    const closeOnEscape = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      onClose();
    };
    document.addEventListener("keydown", closeOnEscape);
    return () => document.removeEventListener("keydown", closeOnEscape);
  }, [onClose]);

  // Tab and Shift+Tab stay inside the dialog while it covers the window.
  const keepFocusInside = (event: KeyboardEvent) => {
    if (event.key !== "Tab" || panelRef.current === null) return;
    const focusable = [...panelRef.current.querySelectorAll<HTMLElement>("button, input")].filter(
      (element) => !element.hasAttribute("disabled"),
    );
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (first === undefined || last === undefined) return;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      className={styles.overlay}
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        className={styles.panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${ids}-title`}
        onKeyDown={keepFocusInside}
      >
        <div className={styles.header}>
          <h2 id={`${ids}-title`} className={styles.title}>
            Settings
          </h2>
          <button type="button" className={styles.close} aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        <section className={styles.section} aria-labelledby={`${ids}-account`}>
          <h3 id={`${ids}-account`} className={styles.sectionTitle}>
            Account
          </h3>
          <div className={styles.accountName}>{username}</div>
        </section>
        <section className={styles.section} aria-labelledby={`${ids}-game`}>
          <h3 id={`${ids}-game`} className={styles.sectionTitle}>
            Game
          </h3>
          <div className={styles.field}>
            <label htmlFor={`${ids}-dir`}>Install directory</label>
            <div className={styles.dirRow}>
              <input
                ref={dirRef}
                id={`${ids}-dir`}
                type="text"
                className={styles.dirInput}
                placeholder="Default (alongside launcher)"
                value={installDir}
                spellCheck={false}
                aria-describedby={`${ids}-dir-hint`}
                onChange={(event) => setInstallDir(event.target.value)}
              />
            </div>
            <p id={`${ids}-dir-hint`} className={styles.hint}>
              Leave blank to install alongside the launcher.
            </p>
            <MoveGame
              pending={pendingMove}
              downloadRunning={downloadRunning}
              onKeep={save}
              onMoveStarted={moveStarted}
            />
            <VerifyFiles downloadRunning={downloadRunning} />
          </div>
          <div className={styles.field}>
            <div className={styles.toggleRow}>
              <div>
                <div className={styles.autoUpdateLabel}>
                  <label id={`${ids}-auto`} htmlFor={`${ids}-switch`}>
                    Auto-update
                  </label>
                  {version !== "" && <span className={styles.version}>v{version}</span>}
                </div>
                <p id={`${ids}-auto-hint`} className={styles.hint}>
                  Automatically download and apply updates on launch.
                </p>
              </div>
              <button
                id={`${ids}-switch`}
                type="button"
                role="switch"
                aria-checked={autoUpdate}
                aria-labelledby={`${ids}-auto`}
                aria-describedby={`${ids}-auto-hint`}
                className={autoUpdate ? `${styles.toggle} ${styles.toggleOn}` : styles.toggle}
                onClick={() => setAutoUpdate((on) => !on)}
              >
                <span className={styles.toggleThumb} />
              </button>
            </div>
          </div>
          <div className={styles.field}>
            <DownloadLimitField
              value={limit}
              error={limitError}
              onChange={(text) => {
                setLimit(text);
                setLimitError(null);
              }}
            />
          </div>
        </section>
        <div className={styles.actions}>
          <button type="button" className={styles.cancel} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={styles.save} disabled={moving} onClick={saveOrAsk}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}
