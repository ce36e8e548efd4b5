import {
  useCallback,
  useEffect,
  useMemo,
  useReducer,
  useRef,
  useState,
  type ComponentType,
} from "react";
import {
  invoke,
  listen,
  UPDATE_PROGRESS,
  type ProgressPayload,
  type SessionResult,
} from "../bridge";
import styles from "../styles/GamePanel.module.css";
import {
  actionLabel,
  gameReducer,
  initialGameState,
  isBusy,
  queueProgress,
  statusView,
} from "./gameState";
import { GearIcon } from "./icons";
import { runningDownload, startRunningDownload } from "./runningDownload";
import SettingsPanel from "./SettingsPanel";
import { currentVerifyStatus, isVerifyBusy, useVerifyStatus } from "./verifyState";
import { currentMoveStatus, isMoveBusy, useMoveStatus } from "./moveState";
import { autoUpdateOn, lookupInstallDir } from "./settings";
import StatusLine from "./StatusLine";

/** The views of the body, handed in by the root view (features do not import each other). */
export interface NewsViews {
  NewsFeed: ComponentType<{ onOpenArticle: (slug: string) => void }>;
  ArticleView: ComponentType<{ slug: string; onBack: () => void }>;
}

export interface GamePanelProps {
  session: SessionResult;
  onSignOut: () => void;
  news: NewsViews;
}

// The screen of a signed-in player: the news in the body, and a footer with
// the action button, the status line, settings and sign-out. Each panel
// starts afresh with a version check.
export default function GamePanel({ session, onSignOut, news }: GamePanelProps) {
  const { NewsFeed, ArticleView } = news;
  const [game, dispatch] = useReducer(gameReducer, initialGameState);
  const [article, setArticle] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [launchError, setLaunchError] = useState<string | null>(null);
  const gearRef = useRef<HTMLButtonElement>(null);
  // A verification or repair holds the download back until it ends.
  const verifyBusy = isVerifyBusy(useVerifyStatus());
  // So does a move of the game, after which the new folder is checked.
  const moveStatus = useMoveStatus();
  const moveBusy = isMoveBusy(moveStatus);
  // Cleared when the panel is discarded: a lookup still under way then
  // starts no download and no game for a session that has ended.
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Progress of downloads, for the whole life of the panel. The panel may be
  // discarded before the host has confirmed the subscription; it is then
  // released as soon as the confirmation arrives.
  // The host hands over events in batches; a batch becomes one update of
  // the game state once it has been handed over.
  useEffect(() => {
    let discarded = false;
    let release: (() => Promise<void>) | null = null;
    let waiting: ProgressPayload[] = [];
    const applyWaiting = () => {
      const payloads = waiting;
      waiting = [];
      if (!discarded) dispatch({ type: "progress", payloads });
    };
    listen<ProgressPayload>(UPDATE_PROGRESS, (record) => {
      if (discarded) return;
      if (waiting.length === 0) queueMicrotask(applyWaiting);
      queueProgress(waiting, record.payload);
    }).then(
      (unlisten) => {
        if (discarded) void unlisten().catch(() => {});
        else release = unlisten;
      },
      () => {},
    );
    return () => {
      discarded = true;
      void release?.().catch(() => {});
    };
  }, []);

  // The check, and a download that an earlier panel left running: this
  // panel follows it to its end like its own.
  const check = useCallback(
    () =>
      lookupInstallDir()
        .then((installDir) => invoke("check_version", { installDir }))
        .then(
          (result) => {
            if (alive.current) dispatch({ type: "checked", result });
          },
          () => {
            if (alive.current) dispatch({ type: "checkFailed" });
          },
        ),
    [],
  );
  // Once a run has settled: a failure is shown, a success is checked again
  // and the panel shows what the check reports.
  const follow = useCallback(
    (run: Promise<void>) =>
      run.then(
        () => {
          if (!alive.current) return;
          dispatch({ type: "rechecking" });
          void check();
        },
        (error: unknown) => dispatch({ type: "downloadFailed", message: String(error) }),
      ),
    [check],
  );
  useEffect(() => {
    const run = runningDownload();
    if (run !== null) {
      dispatch({ type: "downloadJoined", priorPhase: run.startedFrom });
      void follow(run.done);
    }
    void check();
  }, [check, follow]);

  const moved = moveStatus.kind === "moved" ? moveStatus : null;
  useEffect(() => {
    if (moved === null) return;
    dispatch({ type: "rechecking" });
    void check();
  }, [moved, check]);

  // The phase a download started now starts from.
  const phase = useRef(game.phase);
  useEffect(() => {
    phase.current = game.phase;
  }, [game.phase]);

  // Set while a click's work is under way (the install-directory lookup
  // before a download, a launch until it fails), so that a double click
  // starts one download or one game.
  const pending = useRef(false);

  const startDownload = useCallback(async () => {
    if (
      pending.current ||
      runningDownload() !== null ||
      isVerifyBusy(currentVerifyStatus()) ||
      isMoveBusy(currentMoveStatus())
    )
      return;
    pending.current = true;
    let installDir: string;
    try {
      installDir = await lookupInstallDir();
    } finally {
      pending.current = false;
    }
    if (!alive.current) return;
    dispatch({ type: "downloadStarted" });
    await follow(startRunningDownload(installDir, phase.current));
  }, [follow]);

  useEffect(() => {
    if (game.phase === "update_available" && autoUpdateOn()) void startDownload();
  }, [game.phase, startDownload]);

  const onAction = () => {
    if (pending.current) return;
    setLaunchError(null);
    if (game.phase === "not_installed" || game.phase === "update_available") {
      void startDownload();
    } else if (game.phase === "up_to_date") {
      // A launch that succeeds ends the launcher: it stays pending.
      pending.current = true;
      lookupInstallDir()
        .then((installDir) => {
          if (alive.current)
            return invoke("launch_game", { installDir, sessionToken: session.token });
        })
        .catch((error: unknown) => {
          pending.current = false;
          setLaunchError(String(error));
        });
    }
  };

  const closeSettings = useCallback(() => {
    setSettingsOpen(false);
    // Keyboard users carry on where they opened the panel.
    gearRef.current?.focus();
  }, []);

  const bodyClass = article === null ? styles.body : `${styles.body} ${styles.articleMode}`;
  // The same element while the article stays, so that progress, which
  // redraws the footer, leaves the news as drawn.
  const body = useMemo(
    () =>
      article === null ? (
        <NewsFeed onOpenArticle={setArticle} />
      ) : (
        <ArticleView slug={article} onBack={() => setArticle(null)} />
      ),
    [article, NewsFeed, ArticleView],
  );
  return (
    <div className={styles.container}>
      <main className={bodyClass}>{body}</main>
      <footer className={styles.footer}>
        <div className={styles.left}>
          <button
            type="button"
            className={styles.playButton}
            disabled={isBusy(game.phase) || verifyBusy || moveBusy}
            onClick={onAction}
          >
            {actionLabel(game)}
          </button>
          <StatusLine view={statusView(game, launchError)} />
        </div>
        <div className={styles.right}>
          <button
            ref={gearRef}
            type="button"
            className={styles.iconButton}
            title="Settings"
            aria-label="Settings"
            aria-haspopup="dialog"
            onClick={() => setSettingsOpen(true)}
          >
            <GearIcon />
          </button>
          <button type="button" className={styles.signOut} onClick={onSignOut}>
            Sign Out
          </button>
        </div>
      </footer>
      {settingsOpen && (
        <SettingsPanel
          username={session.username}
          onClose={closeSettings}
          downloadRunning={game.phase === "downloading" || game.phase === "extracting"}
          gameInstalled={game.localVersion !== ""}
        />
      )}
    </div>
  );
}
