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
  type DownloadStatus,
  type ProgressPayload,
  type SessionResult,
} from "../bridge";
import styles from "../styles/GamePanel.module.css";
import CancelQuestion from "./CancelQuestion";
import {
  backendControlsDownloads,
  BUSY_TEXT,
  CANCELLED_TEXT,
  fetchDownloadStatus,
  PAUSED_TEXT,
} from "./downloadStatus";
import {
  actionLabel,
  gameReducer,
  initialGameState,
  isBusy,
  isRunning,
  isStopped,
  queueProgress,
  statusView,
  type StatusView,
} from "./gameState";
import { CancelIcon, GearIcon, PauseIcon } from "./icons";
import {
  joinRunningDownload,
  runningDownload,
  startRunningDownload,
  subscribeRunningDownload,
  type RunningDownload,
} from "./runningDownload";
import SettingsPanel from "./SettingsPanel";
import {
  currentVerifyStatus,
  hasDamage,
  isVerifyBusy,
  joinVerifyRun,
  startRepair,
  useVerifyStatus,
  verifiedFolder,
  type VerifyStatus,
} from "./verifyState";
import { autoUpdateOn, lookupInstallDir, onInstallDirChanged } from "./settings";
import { currentMoveStatus, isMoveBusy, useMoveStatus } from "./moveState";
import StatusLine from "./StatusLine";
import UpdateCost from "./UpdateCost";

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

/** The page's clock for the speed and time left: steady, whatever the wall clock does. */
const now = () => performance.now();

// What the body's keyboard focus can land on, in document order.
const FOCUSABLE = 'button, a[href], input, [role="link"], [tabindex="0"]';

// The screen of a signed-in player: the news in the body, and a footer with
// the action button, the status line, settings and sign-out. Each panel
// starts by asking the back end what runs in the install folder, then
// checks the version.
export default function GamePanel({ session, onSignOut, news }: GamePanelProps) {
  const { NewsFeed, ArticleView } = news;
  const [game, dispatch] = useReducer(gameReducer, initialGameState);
  const [article, setArticle] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [launchError, setLaunchError] = useState<string | null>(null);
  // A pause or cancel asked of the back end, until the run ends.
  const [stopping, setStopping] = useState(false);
  const [asking, setAsking] = useState(false);
  const gearRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const actionRef = useRef<HTMLButtonElement>(null);
  const mainRef = useRef<HTMLElement>(null);
  const verifyStatus = useVerifyStatus();
  // A verification or repair holds the download back until it ends.
  const verifyBusy = isVerifyBusy(verifyStatus);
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

  // The phase a download started now starts from.
  const phase = useRef(game.phase);
  useEffect(() => {
    phase.current = game.phase;
  }, [game.phase]);

  const ops = useRunOperations(dispatch, alive, phase, setStopping, setLaunchError);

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
      if (discarded) return;
      dispatch({ type: "progress", payloads, at: now() });
      if (payloads.some((payload) => payload.phase === "done")) ops.runEndedOutside();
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
  }, [ops]);

  // At the start: a download that an earlier panel left running is followed
  // to its end like this panel's own; otherwise the back end tells what the
  // folder holds. A run started from elsewhere later (a verification
  // refused because a download holds the folder) is followed too.
  useEffect(() => {
    const run = runningDownload();
    if (run !== null) {
      ops.join(run);
      void ops.check();
    } else {
      void ops.refresh(true);
    }
    return subscribeRunningDownload(() => {
      const found = runningDownload();
      if (found !== null) ops.join(found);
    });
  }, [ops]);

  const moved = moveStatus.kind === "moved" ? moveStatus : null;
  useEffect(() => {
    if (moved === null) return;
    void ops.refresh(false);
  }, [moved, ops]);

  // Another folder: what was shown belonged to the one before.
  useEffect(
    () =>
      onInstallDirChanged(() => {
        if (runningDownload() === null) void ops.refresh(true);
      }),
    [ops],
  );

  // A verification or repair that ended may have changed what is installed.
  const wasVerifyBusy = useRef(verifyBusy);
  useEffect(() => {
    if (wasVerifyBusy.current && !verifyBusy && runningDownload() === null) void ops.refresh(false);
    wasVerifyBusy.current = verifyBusy;
  }, [verifyBusy, ops]);

  useEffect(() => {
    if (game.phase === "update_available" && autoUpdateOn()) void ops.startDownload();
  }, [game.phase, ops]);

  // The speed and time left move on between events, and "Stalled" comes
  // without any.
  const ticking = game.phase === "downloading" && game.transfer !== null;
  useEffect(() => {
    if (!ticking) return;
    const timer = setInterval(() => dispatch({ type: "tick", at: now() }), 1000);
    return () => clearInterval(timer);
  }, [ticking]);

  // Once a run has ended, nothing is being stopped and there is nothing to ask.
  const running = isRunning(game.phase);
  const stopped = isStopped(game.phase);
  useEffect(() => {
    if (!running) setStopping(false);
    if (!running && !stopped) setAsking(false);
  }, [running, stopped]);

  const damage = useMemo(() => damageView(verifyStatus), [verifyStatus]);
  const showsDamage =
    damage !== null && (game.phase === "up_to_date" || game.phase === "update_available");

  const onAction = () => {
    if (ops.pending.current) return;
    setLaunchError(null);
    if (showsDamage) {
      void startRepair(verifiedFolder());
    } else if (game.phase === "not_installed" || game.phase === "update_available" || stopped) {
      void ops.startDownload();
    } else if (game.phase === "up_to_date") {
      // A launch that succeeds ends the launcher: it stays pending.
      ops.pending.current = true;
      let installDir = "";
      lookupInstallDir()
        .then((dir) => {
          installDir = dir;
          if (alive.current)
            return invoke("launch_game", { installDir, sessionToken: session.token });
        })
        .catch(async (error: unknown) => {
          ops.pending.current = false;
          // Refused because a run holds the folder: the panel follows that run.
          const holder = installDir === "" ? null : await fetchDownloadStatus(installDir);
          if (holder?.state === "running") void ops.refresh(false);
          else setLaunchError(String(error));
        });
    }
  };

  const pause = () => {
    const run = runningDownload();
    if (run === null) return;
    setStopping(true);
    invoke("pause_download", { installDir: run.installDir }).catch((error: unknown) => {
      setStopping(false);
      setLaunchError(String(error));
    });
  };

  // Kept, the focus goes back to the cancel button, drawn again with the answer.
  const refocusCancel = useRef(false);
  const keep = () => {
    refocusCancel.current = true;
    setAsking(false);
  };
  useEffect(() => {
    if (asking || !refocusCancel.current) return;
    refocusCancel.current = false;
    cancelRef.current?.focus();
  }, [asking]);

  const cancel = () => {
    const run = runningDownload();
    const installDir = run?.installDir ?? ops.stoppedDir.current;
    setAsking(false);
    setStopping(true);
    actionRef.current?.focus();
    invoke("cancel_download", { installDir }).then(
      () => {
        // A running download ends by its own rejection; kept bytes are simply gone.
        if (run === null) {
          setStopping(false);
          void ops.refresh(false);
        }
      },
      (error: unknown) => {
        setStopping(false);
        setLaunchError(String(error));
      },
    );
  };

  const closeSettings = useCallback(() => {
    setSettingsOpen(false);
    // Keyboard users carry on where they opened the panel.
    gearRef.current?.focus();
  }, []);

  // An article is entered with the focus on its way back, and left with
  // the focus on the card it was opened from.
  const openedFrom = useRef<number | null>(null);
  const openArticle = useCallback((slug: string) => {
    const focusable = [...(mainRef.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
    const index = focusable.indexOf(document.activeElement as HTMLElement);
    openedFrom.current = index >= 0 ? index : null;
    setArticle(slug);
  }, []);
  const leaveArticle = useCallback(() => setArticle(null), []);
  useEffect(() => {
    const main = mainRef.current;
    if (main === null) return;
    if (article !== null) {
      main.querySelector<HTMLElement>("button")?.focus();
    } else if (openedFrom.current !== null) {
      main.querySelectorAll<HTMLElement>(FOCUSABLE)[openedFrom.current]?.focus();
      openedFrom.current = null;
    }
  }, [article]);
  useEffect(() => {
    if (article === null || settingsOpen) return;
    const backOnEscape = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      leaveArticle();
    };
    document.addEventListener("keydown", backOnEscape);
    return () => document.removeEventListener("keydown", backOnEscape);
  }, [article, settingsOpen, leaveArticle]);

  let view: StatusView = statusView(game, launchError);
  let label = actionLabel(game);
  if (launchError === null && !running) {
    if (verifyBusy) view = { kind: "text", text: verifyBusyText(verifyStatus) };
    else if (showsDamage) view = { kind: "error", text: damage.text };
  }
  if (showsDamage && !verifyBusy) label = damage.action;

  const controls = (running || stopped) && backendControlsDownloads();
  const received = stopped ? (game.kept?.received ?? 0) : (game.transfer?.received ?? 0);

  const bodyClass = article === null ? styles.body : `${styles.body} ${styles.articleMode}`;
  // The same element while the article stays, so that progress, which
  // redraws the footer, leaves the news as drawn.
  const body = useMemo(
    () =>
      article === null ? (
        <NewsFeed onOpenArticle={openArticle} />
      ) : (
        <ArticleView slug={article} onBack={leaveArticle} />
      ),
    [article, NewsFeed, ArticleView, openArticle, leaveArticle],
  );
  return (
    <div className={styles.container}>
      <main ref={mainRef} className={bodyClass}>
        {body}
      </main>
      <footer className={styles.footer}>
        <div className={styles.left}>
          <button
            ref={actionRef}
            type="button"
            className={styles.playButton}
            disabled={isBusy(game.phase) || verifyBusy || moveBusy || stopping}
            onClick={onAction}
          >
            {label}
          </button>
          {asking ? (
            <CancelQuestion received={received} running={running} onKeep={keep} onCancel={cancel} />
          ) : (
            <StatusLine view={view} />
          )}
          {controls && !asking && (
            <div className={styles.runControls}>
              {running && (
                <button
                  type="button"
                  className={styles.iconButton}
                  title="Pause download"
                  aria-label="Pause download"
                  disabled={stopping}
                  onClick={pause}
                >
                  <PauseIcon />
                </button>
              )}
              <button
                ref={cancelRef}
                type="button"
                className={styles.iconButton}
                title="Cancel download"
                aria-label="Cancel download"
                disabled={stopping}
                onClick={() => setAsking(true)}
              >
                <CancelIcon />
              </button>
            </div>
          )}
          {!showsDamage && <UpdateCost phase={game.phase} installDir={ops.checkedDir.current} />}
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
          downloadRunning={running || stopping}
          gameInstalled={game.localVersion !== ""}
        />
      )}
    </div>
  );
}

function verifyBusyText(status: VerifyStatus): string {
  return status.kind === "repairing" ? "Repairing game files…" : "Checking game files…";
}

/**
 * What the footer says of known damage (short: the line is cut at its
 * width), and what its button then does.
 */
function damageView(status: VerifyStatus): { text: string; action: string } | null {
  if (!hasDamage(status)) return null;
  if (status.kind === "verified") {
    const n = status.damaged.length;
    return {
      text: `${n} game ${n === 1 ? "file is" : "files are"} damaged.`,
      action: "Repair",
    };
  }
  return { text: "Game files are still damaged.", action: "Try again" };
}

type Dispatch = (action: Parameters<typeof gameReducer>[1]) => void;

// The panel's dealings with the back end's runs: the start-up question, the
// version check, starting, joining and following a download to its end.
// Made once per panel; everything they read is held in refs.
function useRunOperations(
  dispatch: Dispatch,
  alive: { current: boolean },
  phase: { current: ReturnType<typeof gameReducer>["phase"] },
  setStopping: (stopping: boolean) => void,
  setLaunchError: (error: string | null) => void,
) {
  // Set while a click's work is under way (the install-directory lookup
  // before a download, a launch until it fails), so that a double click
  // starts one download or one game.
  const pending = useRef(false);
  // Counts the runs started, joined and ended: a check that was asked
  // before one of those answers for a moment that has passed.
  const generation = useRef(0);
  // The run this panel follows.
  const followed = useRef<RunningDownload | null>(null);
  // The folder whose download is paused or interrupted.
  const stoppedDir = useRef("");
  // The folder of the newest version check, which the phase describes.
  const checkedDir = useRef("");

  return useMemo(() => {
    const check = async (folder?: string) => {
      const asked = generation.current;
      try {
        const installDir = folder ?? (await lookupInstallDir());
        const result = await invoke("check_version", { installDir });
        checkedDir.current = installDir;
        // One asked before a run started or ended says nothing of the phase now.
        if (alive.current)
          dispatch({ type: "checked", result, stale: asked !== generation.current });
      } catch {
        if (alive.current && asked === generation.current) dispatch({ type: "checkFailed" });
      }
    };

    const showStopped = (status: DownloadStatus, installDir: string) => {
      stoppedDir.current = installDir;
      dispatch({ type: "downloadStopped", status });
    };

    // What the folder holds, then the version: a run is joined, kept bytes
    // are offered for resuming (resumed at once when a run broke off and
    // auto-update is on), and an idle folder is as the check says.
    const refresh = async (autoResume: boolean) => {
      generation.current += 1;
      dispatch({ type: "rechecking" });
      let installDir: string;
      try {
        installDir = await lookupInstallDir();
      } catch {
        dispatch({ type: "checkFailed" });
        return;
      }
      const status = await fetchDownloadStatus(installDir);
      if (!alive.current) return;
      if (status.state === "running") {
        if (status.run === "repair" || status.run === "verify")
          void joinVerifyRun(installDir, status.run);
        else join(joinRunningDownload(installDir));
      } else if (status.state !== "idle") {
        showStopped(status, installDir);
        if (autoResume && status.state === "interrupted" && autoUpdateOn()) void startDownload();
      }
      await check(installDir);
    };

    // Once a run has ended: a success and a cancel are checked again; a
    // pause or a run that broke off shows its kept bytes; a refusal because
    // another run holds the folder follows that run; any other failure is
    // shown.
    const follow = async (run: RunningDownload) => {
      const end = await run.done;
      if (!alive.current || followed.current !== run) return;
      followed.current = null;
      setStopping(false);
      if (end.ok) {
        void refresh(false);
        return;
      }
      const status = await fetchDownloadStatus(run.installDir);
      if (!alive.current) return;
      const error = end.error;
      if (status.state === "running") {
        if (status.run === "download") join(joinRunningDownload(run.installDir));
        else void refresh(false);
      } else if (error === CANCELLED_TEXT || error === BUSY_TEXT) {
        void refresh(false);
      } else if (status.state === "paused" || status.state === "interrupted") {
        if (error === null || error === PAUSED_TEXT) showStopped(status, run.installDir);
        else dispatch({ type: "downloadFailed", message: error });
      } else if (error === null || error === PAUSED_TEXT) {
        void refresh(false);
      } else {
        dispatch({ type: "downloadFailed", message: error });
      }
    };

    const join = (run: RunningDownload) => {
      if (followed.current === run) return;
      followed.current = run;
      generation.current += 1;
      dispatch({ type: "downloadJoined", priorPhase: run.startedFrom });
      void follow(run);
    };

    let starting = false;
    const startDownload = async () => {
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
      if (!alive.current || runningDownload() !== null) return;
      setLaunchError(null);
      generation.current += 1;
      dispatch({ type: "downloadStarted" });
      starting = true;
      let run: RunningDownload;
      try {
        run = startRunningDownload(installDir, phase.current);
      } finally {
        starting = false;
      }
      followed.current = run;
      await follow(run);
    };

    return {
      pending,
      stoppedDir,
      checkedDir,
      check,
      refresh,
      startDownload,
      join: (run: RunningDownload) => {
        if (!starting) join(run);
      },
      // A "done" names no version: a check asked before it is out of date,
      // and without a run of ours to end and be checked, the panel checks
      // itself. Late, behind a run's own end, it changes nothing.
      runEndedOutside: () => {
        if (phase.current === "checking") return;
        generation.current += 1;
        if (runningDownload() === null) void refresh(false);
      },
    };
  }, [dispatch, alive, phase, setStopping, setLaunchError]);
}
