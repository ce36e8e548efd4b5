import { useEffect, useRef, useState } from "react";
import { invoke, type SessionResult } from "./bridge";
import GamePanel from "./game/GamePanel";
import { applyDownloadLimit } from "./game/settings";
import { findLauncherUpdate, type LauncherUpdate } from "./launcherUpdate";
import { ArticleView, NewsFeed } from "./news";
import SignIn from "./SignIn";
import UpdateBanner from "./UpdateBanner";

const newsViews = { NewsFeed, ArticleView };

/**
 * The session saved by an earlier run, if the account service still accepts
 * it. Nothing here reaches the screen: failures go to the console and end in
 * the sign-in screen.
 */
export async function restoreSession(): Promise<SessionResult | null> {
  let saved: SessionResult | null;
  try {
    saved = await invoke("load_token");
  } catch (error) {
    console.error("[auth] load_token failed:", error);
    return null;
  }
  if (saved === null) return null;
  try {
    await invoke("validate_session", { token: saved.token });
  } catch (error) {
    console.error("[auth] validate_session failed:", error);
    invoke("delete_token").catch(() => {});
    return null;
  }
  return saved;
}

export interface AppProps {
  /**
   * The start-up restore, when the page started it before the first render
   * (main.tsx does, so that its round trip overlaps drawing the splash);
   * otherwise the root view starts it once it is drawn.
   */
  restored?: Promise<SessionResult | null>;
}

// The root view: the splash while the saved session is restored, then the
// game panel for a session or the sign-in screen without one, and the
// launcher-update banner over either once an update is ready.
export default function App({ restored }: AppProps) {
  const [session, setSession] = useState<SessionResult | null>(null);
  const [restoring, setRestoring] = useState(true);
  const [readyUpdate, setReadyUpdate] = useState<LauncherUpdate | null>(null);
  const started = useRef(false);

  useEffect(() => {
    // Once per page load, even where effects run twice in development.
    if (started.current) return;
    started.current = true;
    // The player's limit holds for everything the launcher fetches, the
    // launcher's own update too, signed in or not.
    void applyDownloadLimit();
    void (restored ?? restoreSession()).then((found) => {
      setSession(found);
      setRestoring(false);
    });
    findLauncherUpdate().then(
      (update) => {
        if (update !== null) setReadyUpdate(update);
      },
      () => {},
    );
  }, [restored]);

  const onSignIn = (signedIn: SessionResult) => {
    invoke("store_token", { token: signedIn.token, username: signedIn.username }).catch(
      (error: unknown) => console.error("[auth] store_token failed:", error),
    );
    setSession(signedIn);
  };

  const onSignOut = () => {
    const token = session?.token ?? "";
    invoke("logout", { token }).catch(() => {});
    invoke("delete_token").catch(() => {});
    setSession(null);
  };

  if (restoring) return <div className="splash" />;
  return (
    <>
      {readyUpdate !== null && <UpdateBanner update={readyUpdate} />}
      {session !== null ? (
        <GamePanel session={session} onSignOut={onSignOut} news={newsViews} />
      ) : (
        <SignIn onSignIn={onSignIn} />
      )}
    </>
  );
}
