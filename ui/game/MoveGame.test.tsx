import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deferred, FakeHost, rejectWith, uninstallHost } from "../testing/fakeHost";
import GamePanel, { type NewsViews } from "./GamePanel";
import { resetMoveStatus } from "./moveState";
import { forgetRunningDownload } from "./runningDownload";
import { resetVerifyStatus } from "./verifyState";

const news: NewsViews = { NewsFeed: () => null, ArticleView: () => null };
const installed = { status: "up_to_date", local_version: "1.0", latest_version: "1.0" };
let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("installDir", "/games/Tolmo");
  host = new FakeHost()
    .answer("get_default_install_dir", "/launcher/Tolmo")
    .answer("check_version", installed)
    .install();
});

afterEach(() => {
  uninstallHost();
  resetVerifyStatus();
  resetMoveStatus();
  forgetRunningDownload();
});

// The player opens the settings, types another folder and saves.
async function saveFolder(typed: string) {
  render(
    <GamePanel
      session={{ token: "t", username: "player@tolmo.example" }}
      onSignOut={() => {}}
      news={news}
    />,
  );
  await waitFor(() => expect(playButton()).toBeEnabled());
  await userEvent.click(screen.getByRole("button", { name: "Settings" }));
  const field = screen.getByRole("textbox", { name: "Install directory" });
  await userEvent.clear(field);
  if (typed !== "") await userEvent.type(field, typed);
  await userEvent.click(screen.getByRole("button", { name: "Save" }));
}

const playButton = () => screen.getByRole("button", { name: /^(Play|Download|Update)$/ });
const question = () => screen.queryByText("Move the game to the new folder?");
const moveButton = () => screen.getByRole("button", { name: "Move" });

describe("moving the game with the install folder", () => {
  it("asks when the folder changes under an installed game; keeping it only saves", async () => {
    await saveFolder("/mnt/big/Tolmo");
    expect(question()).toBeInTheDocument();
    expect(localStorage.getItem("installDir")).toBe("/games/Tolmo");
    await userEvent.click(screen.getByRole("button", { name: "Keep it where it is" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem("installDir")).toBe("/mnt/big/Tolmo");
    expect(host.argsOf("move_install")).toEqual([]);
  });

  it.each([
    ["the same folder", "/games/Tolmo", installed],
    ["the same folder as the default", "", installed],
    [
      "no game installed",
      "/mnt/big/Tolmo",
      { ...installed, status: "not_installed", local_version: "" },
    ],
  ])("saves at once for %s", async (_, typed, check) => {
    if (typed === "") localStorage.setItem("installDir", "/launcher/Tolmo/");
    host.answer("check_version", check);
    await saveFolder(typed);
    expect(question()).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem("installDir")).toBe(typed);
  });

  it("moves with a progress line and bar, then stores and checks the new folder", async () => {
    const answer = deferred<null>();
    host.answer("move_install", () => answer.promise);
    await saveFolder("");
    await userEvent.click(moveButton());
    expect(host.argsOf("move_install")).toEqual([{ from: "/games/Tolmo", to: "/launcher/Tolmo" }]);
    expect(question()).toBeNull();
    await waitFor(() => expect(host.listenerCount("move_progress")).toBe(1));
    host.emit("move_progress", {
      phase: "copying",
      progress: 250,
      total: 1000,
      message: "Copying the game… 250 bytes of 1.0 kB",
    });
    const bar = await screen.findByRole("progressbar", {
      name: "Copying the game… 250 bytes of 1.0 kB",
    });
    expect(bar).toHaveAttribute("aria-valuenow", "25");
    // Nothing else touches the game meanwhile, and the setting waits.
    expect(screen.getByRole("button", { name: "Verify game files" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    expect(playButton()).toBeDisabled();
    expect(localStorage.getItem("installDir")).toBe("/games/Tolmo");

    answer.resolve(null);
    expect(await screen.findByText("The game was moved to /launcher/Tolmo.")).toBeInTheDocument();
    expect(localStorage.getItem("installDir")).toBe("");
    await waitFor(() =>
      expect(host.argsOf("check_version").at(-1)).toEqual({ installDir: "/launcher/Tolmo" }),
    );
    expect(screen.getByRole("button", { name: "Verify game files" })).toBeEnabled();
    expect(host.listenerCount("move_progress")).toBe(0);
  });

  it("shows the command's text and keeps the old folder when the move fails", async () => {
    const text = "Not enough disk space to move the game: 2.1 GB needed, 0.8 GB free in /mnt/big";
    host.answer("move_install", rejectWith(text));
    await saveFolder("/mnt/big/Tolmo");
    await userEvent.click(screen.getByRole("switch", { name: "Auto-update" }));
    await userEvent.click(moveButton());
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(localStorage.getItem("installDir")).toBe("/games/Tolmo");
    expect(localStorage.getItem("autoUpdate")).toBe("false");
  });

  it("cannot move while the game's files are being verified", async () => {
    host.answer("verify_install", () => deferred().promise);
    await saveFolder("/mnt/big/Tolmo");
    await userEvent.click(screen.getByRole("button", { name: "Verify game files" }));
    expect(moveButton()).toBeDisabled();
    expect(
      screen.getByText("The game can move once the download or the check of its files has ended."),
    ).toBeInTheDocument();
  });
});
