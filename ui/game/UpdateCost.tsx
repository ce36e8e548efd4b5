import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import styles from "../styles/GamePanel.module.css";
import type { GamePhase } from "./gameState";
import { formatBytes } from "./transfer";

// What an offered install or update will fetch, under the action button:
// "312 MB to download". Asked of the back end for the folder that was checked;
// nothing is shown while it is unknown, when the plan fails, or when
// there is nothing to fetch.
export default function UpdateCost({
  phase,
  installDir,
}: {
  phase: GamePhase;
  installDir: string;
}) {
  const offered = phase === "not_installed" || phase === "update_available";
  const [bytes, setBytes] = useState<number | null>(null);
  useEffect(() => {
    setBytes(null);
    if (!offered) return;
    let current = true;
    invoke("plan_update", { installDir }).then(
      (plan) => {
        if (current && Number.isFinite(plan.download)) setBytes(plan.download);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [offered, installDir]);
  if (!offered || bytes === null || bytes <= 0) return null;
  return <span className={styles.cost}>{formatBytes(bytes)} to download</span>;
}
