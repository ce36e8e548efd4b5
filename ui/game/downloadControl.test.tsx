// The player's hand on a download in the game panel: what the back end says
// at the start, pause, resume, cancel with its question, the status line's
// speed and time left from events and the page's clock, and runs this page
// did not start (after a reload, or refused as busy).
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadStatus, ProgressPayload, VersionCheckResult } from "../bridge";
import { deferred, FakeHost, rejectWith, uninstallHost } from "../testing/fakeHost";
import { BUSY_TEXT, CANCELLED_TEXT, forgetDownloadStatus, PAUSED_TEXT } from "./downloadStatus";
import GamePanel, { type NewsViews } from "./GamePanel";
import { forgetRunningDownload } from "./runningDownload";
import { resetVerifyStatus } from "./verifyState";

const news: NewsViews = { NewsFeed: () => null, ArticleView: () => null };
const MB = 1_000_000;

const check = (
  status: VersionCheckResult["status"],
  local_version = "1.0.0",
  latest_version = "1.0.2",
): VersionCheckResult => ({ status, local_version, latest_version });

const status = (
  state: DownloadStatus["state"],
  received = 0,
  total = 0,
  run?: DownloadStatus["run"],
): DownloadStatus => ({ state, version: state === "idle" ? "" : "1.0.1", received, total, run });

const bytes = (received: number, total: number): ProgressPayload => ({
  phase: "downloading",
  progress: received,
  total,
  message: "Downloading v1.0.1…",
});

let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  host = new FakeHost()
    .answer("get_default_install_dir", "/games/Tolmo")
    .answer("check_version", check("update_available"))
    .answer("download_status", status("idle"))
    .answer("pause_download", null)
    .answer("cancel_download", null)
    .install();
});

afterEach(() => {
  vi.useRealTimers();
  uninstallHost();
  forgetRunningDownload();
  forgetDownloadStatus();
  resetVerifyStatus();
});

// The clock of the page under test: timers and performance.now() move only
// when the test moves them (and with real time, so that waiting works).
function fakeClock() {
  vi.useFakeTimers({
    shouldAdvanceTime: true,
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"],
  });
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function renderPanel() {
  return render(
    <GamePanel session={{ token: "tok", username: "p" }} onSignOut={() => {}} news={news} />,
  );
}

const footer = () => within(screen.getByRole("contentinfo"));
const actionButton = () => screen.getByRole("contentinfo").querySelector("button") as HTMLElement;
const emit = (payload: ProgressPayload) => act(async () => host.emit("update_progress", payload));

async function listening() {
  await waitFor(() => expect(host.listenerCount("update_progress")).toBe(1));
}

describe("what the back end says at the start", () => {
  it.each([
    ["paused", "Paused — 412 MB of 1.1 GB"],
    ["interrupted", "Interrupted — 412 MB of 1.1 GB"],
  ] as const)("%s: Resume and the kept bytes; Resume continues", async (state, text) => {
    localStorage.setItem("autoUpdate", "false");
    host.answer("download_status", status(state, 412 * MB, 1100 * MB));
    host.answer("download_update", () => new Promise(() => {}));
    renderPanel();
    expect(await footer().findByText(text)).toBeInTheDocument();
    expect(actionButton()).toHaveTextContent("Resume");
    expect(actionButton()).toBeEnabled();
    // The check answers meanwhile; the kept bytes stay what the panel offers.
    await waitFor(() => expect(host.argsOf("check_version")).toHaveLength(1));
    expect(footer().getByText(text)).toBeInTheDocument();
    expect(host.argsOf("download_status")).toEqual([{ installDir: "/games/Tolmo" }]);

    await userEvent.click(actionButton());
    expect(host.argsOf("download_update")).toEqual([{ installDir: "/games/Tolmo" }]);
    expect(actionButton()).toHaveTextContent("Updating…");
    expect(footer().getByRole("button", { name: "Pause download" })).toBeEnabled();
  });

  it.each([
    ["an interrupted download resumes by itself", "interrupted", 1],
    ["a paused one never does", "paused", 0],
  ] as const)("with auto-update on, %s", async (_, state, resumed) => {
    host.answer("download_status", status(state, 5 * MB, 10 * MB));
    host.answer("download_update", () => new Promise(() => {}));
    renderPanel();
    await waitFor(() => expect(host.argsOf("check_version").length + resumed).toBeGreaterThan(0));
    await waitFor(() => expect(host.argsOf("download_update")).toHaveLength(resumed));
    if (resumed) expect(actionButton()).toHaveTextContent("Updating…");
    else expect(actionButton()).toHaveTextContent("Resume");
  });

  it("joins a running download: the bar moves with its events, and its end is checked", async () => {
    fakeClock();
    host.answer("download_status", status("running", 3 * MB, 10 * MB, "download"));
    renderPanel();
    await waitFor(() => expect(actionButton()).toHaveTextContent("Updating…"));
    expect(actionButton()).toBeDisabled();
    expect(footer().getByRole("button", { name: "Pause download" })).toBeInTheDocument();
    await listening();
    await emit(bytes(4 * MB, 10 * MB));
    expect(footer().getByText("40%")).toBeInTheDocument();
    expect(host.argsOf("download_update")).toEqual([]);

    // A "done" claims nothing; when the folder is free, the panel checks.
    await emit({ phase: "done", progress: 0, total: 0, message: "v1.0.2 ready" });
    expect(footer().getByText("Checking for updates…")).toBeInTheDocument();
    host.answer("download_status", status("idle"));
    host.answer("check_version", check("up_to_date", "1.0.2"));
    await advance(1000);
    expect(await footer().findByText("Up to date — v1.0.2")).toBeInTheDocument();
    expect(actionButton()).toHaveTextContent("Play");
  });

  it("follows a joined download that breaks off without a word to its kept bytes", async () => {
    fakeClock();
    host.answer("download_status", status("running", 3 * MB, 10 * MB, "download"));
    renderPanel();
    await waitFor(() => expect(actionButton()).toHaveTextContent("Updating…"));
    host.answer("download_status", status("interrupted", 6 * MB, 10 * MB));
    await advance(1000);
    expect(await footer().findByText("Interrupted — 6.0 MB of 10.0 MB")).toBeInTheDocument();
    // Broken off while watched, it waits for the player.
    expect(actionButton()).toHaveTextContent("Resume");
    expect(host.argsOf("download_update")).toEqual([]);
  });

  it.each([
    ["repair", "Repairing game files…"],
    ["verify", "Checking game files…"],
  ] as const)("a %s holding the folder keeps Play back until it ends", async (run, text) => {
    fakeClock();
    host
      .answer("check_version", check("up_to_date", "1.0.2"))
      .answer("download_status", status("running", 0, 0, run));
    renderPanel();
    expect(await footer().findByText(text)).toBeInTheDocument();
    await waitFor(() => expect(host.argsOf("check_version")).toHaveLength(1));
    expect(actionButton()).toHaveTextContent("Play");
    expect(actionButton()).toBeDisabled();
    expect(footer().queryByRole("button", { name: "Pause download" })).toBeNull();

    host.answer("download_status", status("idle"));
    await advance(1000);
    expect(await footer().findByText("Up to date — v1.0.2")).toBeInTheDocument();
    expect(actionButton()).toBeEnabled();
    expect(host.argsOf("check_version")).toHaveLength(2);
  });

  it("treats a back end without the question as idle, and offers no pause or cancel", async () => {
    host.answers.delete("download_status");
    host.answer("download_update", () => new Promise(() => {}));
    renderPanel();
    await waitFor(() => expect(host.argsOf("download_update")).toHaveLength(1));
    expect(actionButton()).toHaveTextContent("Updating…");
    expect(footer().queryByRole("button", { name: "Pause download" })).toBeNull();
    expect(footer().queryByRole("button", { name: "Cancel download" })).toBeNull();
  });
});

describe("a command refused because a run holds the folder", () => {
  it("Update joins the running download instead of showing the refusal", async () => {
    fakeClock();
    localStorage.setItem("autoUpdate", "false");
    host.answer("download_update", rejectWith(BUSY_TEXT));
    renderPanel();
    const update = await footer().findByRole("button", { name: "Update" });
    host.answer("download_status", status("running", 1 * MB, 10 * MB, "download"));
    await userEvent.click(update);
    await waitFor(() => expect(actionButton()).toHaveTextContent("Updating…"));
    expect(footer().queryByText(BUSY_TEXT)).toBeNull();
    await listening();
    await emit(bytes(5 * MB, 10 * MB));
    expect(footer().getByText("50%")).toBeInTheDocument();

    host.answer("download_status", status("idle"));
    host.answer("check_version", check("up_to_date", "1.0.2"));
    await advance(1000);
    expect(await footer().findByText("Up to date — v1.0.2")).toBeInTheDocument();
    expect(host.argsOf("download_update")).toHaveLength(1);
  });

  it("Play joins the run that refused the launch, and shows other refusals", async () => {
    const text = "The game cannot start while its files are being installed";
    host
      .answer("check_version", check("up_to_date", "1.0.2"))
      .answer("launch_game", rejectWith(text));
    renderPanel();
    await userEvent.click(await footer().findByRole("button", { name: "Play" }));
    expect(await footer().findByText(text)).toBeInTheDocument();

    host.answer("download_status", status("running", 0, 0, "repair"));
    await userEvent.click(footer().getByRole("button", { name: "Play" }));
    expect(await footer().findByText("Repairing game files…")).toBeInTheDocument();
    expect(footer().queryByText(text)).toBeNull();
    expect(actionButton()).toBeDisabled();
  });
});

describe("pause and resume", () => {
  async function downloading() {
    localStorage.setItem("autoUpdate", "false");
    const download = deferred();
    host.answer("download_update", () => download.promise);
    renderPanel();
    await userEvent.click(await footer().findByRole("button", { name: "Update" }));
    await listening();
    await emit(bytes(412 * MB, 1100 * MB));
    return download;
  }

  it("pauses: the run ends as paused and the panel offers Resume with the kept bytes", async () => {
    const download = await downloading();
    const pause = footer().getByRole("button", { name: "Pause download" });
    await userEvent.click(pause);
    expect(host.argsOf("pause_download")).toEqual([{ installDir: "/games/Tolmo" }]);
    expect(pause).toBeDisabled();

    host.answer("download_status", status("paused", 412 * MB, 1100 * MB));
    await act(async () => download.reject(PAUSED_TEXT));
    expect(await footer().findByText("Paused — 412 MB of 1.1 GB")).toBeInTheDocument();
    expect(footer().queryByText(PAUSED_TEXT)).toBeNull();
    expect(actionButton()).toHaveTextContent("Resume");
    expect(footer().queryByRole("button", { name: "Pause download" })).toBeNull();

    host.answer("download_update", () => new Promise(() => {}));
    await userEvent.click(actionButton());
    expect(host.argsOf("download_update")).toHaveLength(2);
    expect(footer().getByRole("button", { name: "Pause download" })).toBeEnabled();
  });

  it("shows a refused pause and lets the download go on", async () => {
    await downloading();
    host.answer("pause_download", rejectWith("No download is running for this install directory"));
    await userEvent.click(footer().getByRole("button", { name: "Pause download" }));
    expect(
      await footer().findByText("No download is running for this install directory"),
    ).toBeInTheDocument();
    expect(footer().getByRole("button", { name: "Pause download" })).toBeEnabled();
  });

  it("is reachable by keyboard beside the bar", async () => {
    await downloading();
    const pause = footer().getByRole("button", { name: "Pause download" });
    pause.focus();
    await userEvent.keyboard("{Enter}");
    expect(host.argsOf("pause_download")).toHaveLength(1);
    expect(
      pause.closest("div")?.previousElementSibling?.querySelector('[role="progressbar"]'),
    ).not.toBeNull();
  });
});

describe("cancel", () => {
  it("asks first; Keep downloading leaves it running, Cancel download deletes and checks again", async () => {
    localStorage.setItem("autoUpdate", "false");
    const download = deferred();
    host.answer("download_update", () => download.promise);
    renderPanel();
    await userEvent.click(await footer().findByRole("button", { name: "Update" }));
    await listening();
    await emit(bytes(412 * MB, 1100 * MB));

    const cancel = footer().getByRole("button", { name: "Cancel download" });
    await userEvent.click(cancel);
    const question = footer().getByRole("group", {
      name: "Cancel the download? The 412 MB downloaded so far will be deleted.",
    });
    expect(within(question).getByRole("button", { name: "Keep downloading" })).toHaveFocus();
    await userEvent.click(within(question).getByRole("button", { name: "Keep downloading" }));
    expect(footer().queryByRole("group")).toBeNull();
    expect(footer().getByRole("button", { name: "Cancel download" })).toHaveFocus();
    expect(host.argsOf("cancel_download")).toEqual([]);

    // Escape keeps it too.
    await userEvent.click(footer().getByRole("button", { name: "Cancel download" }));
    await userEvent.keyboard("{Escape}");
    expect(footer().queryByRole("group")).toBeNull();

    await userEvent.click(footer().getByRole("button", { name: "Cancel download" }));
    await userEvent.click(
      within(footer().getByRole("group")).getByRole("button", { name: "Cancel download" }),
    );
    expect(host.argsOf("cancel_download")).toEqual([{ installDir: "/games/Tolmo" }]);
    await act(async () => download.reject(CANCELLED_TEXT));
    expect(await footer().findByText("Update available — v1.0.2")).toBeInTheDocument();
    expect(footer().queryByText(CANCELLED_TEXT)).toBeNull();
    expect(actionButton()).toHaveTextContent("Update");
    expect(host.argsOf("check_version")).toHaveLength(2);
  });

  it("deletes the kept bytes of a paused download and checks again", async () => {
    localStorage.setItem("autoUpdate", "false");
    host.answer("download_status", status("paused", 412 * MB, 1100 * MB));
    renderPanel();
    await footer().findByText("Paused — 412 MB of 1.1 GB");
    await userEvent.click(footer().getByRole("button", { name: "Cancel download" }));
    const question = footer().getByRole("group", {
      name: "Cancel the download? The 412 MB downloaded so far will be deleted.",
    });
    host.answer("download_status", status("idle"));
    await userEvent.click(within(question).getByRole("button", { name: "Cancel download" }));
    expect(await footer().findByText("Update available — v1.0.2")).toBeInTheDocument();
    expect(host.argsOf("cancel_download")).toEqual([{ installDir: "/games/Tolmo" }]);
    expect(actionButton()).toHaveTextContent("Update");
  });
});

describe("the status line while a download runs", () => {
  it("shows received of total, then speed and time left, then Stalled", async () => {
    fakeClock();
    localStorage.setItem("autoUpdate", "false");
    host.answer("download_update", () => new Promise(() => {}));
    renderPanel();
    await userEvent.click(await footer().findByRole("button", { name: "Update" }));
    await listening();
    await emit({
      phase: "downloading",
      progress: 0,
      total: 0,
      message: "Fetching update metadata…",
    });
    expect(footer().getByText("Fetching update metadata…")).toBeInTheDocument();

    // 10 MB/s, events every 100 ms.
    let received = 0;
    const send = async (ms: number) => {
      for (let t = 0; t < ms; t += 100) {
        await advance(100);
        received += 1 * MB;
        await emit(bytes(received, 100 * MB));
      }
    };
    await send(1500);
    expect(footer().getByText("15.0 MB of 100 MB")).toBeInTheDocument();
    await send(2000);
    // The clock also runs on in real time here: the speed may read a hair under.
    expect(
      footer().getByText(/^35\.0 MB of 100 MB · (9\.9|10\.0) MB\/s · 7 s left$/),
    ).toBeInTheDocument();

    // Nothing more arrives: the time left runs down on the clock, then it stalls.
    await advance(2000);
    expect(
      footer().getByText(/^35\.0 MB of 100 MB · (9\.9|10\.0) MB\/s · [56] s left$/),
    ).toBeInTheDocument();
    // Shown by a tick (one a second) once 5 s have passed without a byte.
    await advance(2900);
    expect(footer().queryByText(/Stalled/)).toBeNull();
    await advance(2000);
    expect(footer().getByText("35.0 MB of 100 MB · Stalled")).toBeInTheDocument();
    expect(footer().getByText("35%")).toBeInTheDocument();
  });

  it("counts the files while installing", async () => {
    localStorage.setItem("autoUpdate", "false");
    host.answer("download_update", () => new Promise(() => {}));
    renderPanel();
    await userEvent.click(await footer().findByRole("button", { name: "Update" }));
    await listening();
    await emit({
      phase: "extracting",
      progress: 5012,
      total: 20010,
      message: "Extracting files… (5012/20010)",
    });
    expect(footer().getByText("Installing files — 5,012 of 20,010")).toBeInTheDocument();
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "25");
  });
});
