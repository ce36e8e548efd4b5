import { useRef } from "react";
import { applyLauncherUpdate, type LauncherUpdate } from "./launcherUpdate";
import "./UpdateBanner.css";

// The banner across the top of the window once a launcher update is ready.
// It stays until the launcher restarts: a failed install leaves it in place,
// and pressing the button again installs again from the same download.
export default function UpdateBanner({ update }: { update: LauncherUpdate }) {
  const applying = useRef(false);
  const apply = () => {
    // One install at a time; the restart ends the page when it succeeds.
    if (applying.current) return;
    applying.current = true;
    applyLauncherUpdate(update)
      .catch(() => {})
      .finally(() => {
        applying.current = false;
      });
  };
  return (
    <div className="update-banner">
      A launcher update is ready —{" "}
      <button type="button" onClick={apply}>
        Restart to apply
      </button>
    </div>
  );
}
