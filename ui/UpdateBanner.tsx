import { applyLauncherUpdate, type LauncherUpdate } from "./launcherUpdate";

// The banner across the top of the window once a launcher update is ready.
export default function UpdateBanner({ update }: { update: LauncherUpdate }) {
  return (
    <div className="update-banner">
      A launcher update is ready —{" "}
      <button type="button" onClick={() => void applyLauncherUpdate(update).catch(() => {})}>
        Restart to apply
      </button>
    </div>
  );
}
