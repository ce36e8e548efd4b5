import { render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { VersionCheckResult } from "../bridge";
import { FakeHost, rejectWith, uninstallHost } from "../testing/fakeHost";
import GamePanel, { type NewsViews } from "./GamePanel";
import { forgetRunningDownload } from "./runningDownload";

const news: NewsViews = { NewsFeed: () => null, ArticleView: () => null };

const check = (status: VersionCheckResult["status"]): VersionCheckResult => ({
  status,
  local_version: status === "not_installed" ? "" : "1.0.0",
  latest_version: "1.0.2",
});

let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  // An offered update waits for the button rather than starting at once.
  localStorage.setItem("autoUpdate", "false");
  host = new FakeHost().answer("get_default_install_dir", "/games/Tolmo").install();
});

afterEach(() => {
  uninstallHost();
  forgetRunningDownload();
});

async function panelFor(status: VersionCheckResult["status"], plan: unknown) {
  host.answer("check_version", check(status)).answer("plan_update", plan);
  render(<GamePanel session={{ token: "t", username: "u" }} onSignOut={() => {}} news={news} />);
  await waitFor(() => expect(screen.queryByText("Checking for updates…")).toBeNull());
  return within(screen.getByRole("contentinfo"));
}

const plan = (download: number) => ({ download, write: download * 2, archives: 1 });

describe("what the offered download costs", () => {
  it.each([
    ["not_installed", 312_400_000, "312 MB to download"],
    ["update_available", 54_210_000, "54.2 MB to download"],
    ["update_available", 1_100_000_000, "1.1 GB to download"],
  ] as const)("is shown under the button when %s (%d bytes)", async (status, bytes, text) => {
    const footer = await panelFor(status, plan(bytes));
    expect(await footer.findByText(text)).toBeInTheDocument();
    expect(host.calls).toContainEqual({ cmd: "plan_update", args: { installDir: "/games/Tolmo" } });
  });

  it.each([
    ["up_to_date", plan(312_000_000)],
    ["not_installed", rejectWith("Could not reach the content host.")],
    ["not_installed", plan(0)],
    ["update_available", { write: 10, archives: 1 }],
  ] as const)("is hidden when %s with plan %j", async (status, answer) => {
    const footer = await panelFor(status, answer);
    // The plan asked once the check has answered has answered too.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(footer.queryByText(/to download$/)).toBeNull();
  });
});
