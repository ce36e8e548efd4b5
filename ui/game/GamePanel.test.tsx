import { act, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler } from "react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ProgressPayload, VersionCheckResult } from "../bridge";
import { deferred, FakeHost, rejectWith, uninstallHost } from "../testing/fakeHost";
import GamePanel, { type NewsViews } from "./GamePanel";
import { percentage } from "./gameState";
import { forgetRunningDownload } from "./runningDownload";

const session = { token: "tok-1", username: "player@tolmo.example" };

// Stand-ins for the body's views, just enough to open and leave an article.
const news: NewsViews = {
  NewsFeed: ({ onOpenArticle }) => (
    <button type="button" onClick={() => onOpenArticle("patch-1-0-2")}>
      open article
    </button>
  ),
  ArticleView: ({ slug, onBack }) => (
    <button type="button" onClick={onBack}>
      back from {slug}
    </button>
  ),
};

const check = (
  status: VersionCheckResult["status"],
  local_version = "1.0.0",
  latest_version = "1.0.2",
): VersionCheckResult => ({ status, local_version, latest_version });

const progress = (
  phase: ProgressPayload["phase"],
  done: number,
  total: number,
  message = "Downloading 1.0.2",
): ProgressPayload => ({ phase, progress: done, total, message });

let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  host = new FakeHost()
    .answer("get_default_install_dir", "/games/Tolmo")
    .answer("check_version", check("up_to_date", "1.0.2"))
    .install();
});

afterEach(() => {
  uninstallHost();
  forgetRunningDownload();
});

function renderPanel() {
  return render(<GamePanel session={session} onSignOut={() => {}} news={news} />);
}

const actionButton = () => screen.getAllByRole("button")[1] as HTMLElement; // after the feed's
const footer = () => screen.getByRole("contentinfo");

async function emit(payload: ProgressPayload) {
  await act(async () => host.emit("update_progress", payload));
}

async function settled() {
  await waitFor(() => expect(host.listenerCount("update_progress")).toBe(1));
  await waitFor(() => expect(screen.queryByText("Checking for updates…")).toBeNull());
}

describe("the footer for each state", () => {
  it("shows the check as running first, with the button disabled", () => {
    host.answer("check_version", () => new Promise(() => {}));
    renderPanel();
    expect(within(footer()).getByText("Checking for updates…")).toBeInTheDocument();
    expect(actionButton()).toHaveTextContent("Play");
    expect(actionButton()).toBeDisabled();
  });

  it.each([
    ["not_installed", check("not_installed", ""), "Download", "Not installed"],
    ["update_available", check("update_available"), "Update", "Update available — v1.0.2"],
    ["up_to_date", check("up_to_date", "1.0.2"), "Play", "Up to date — v1.0.2"],
    [
      "a failed check",
      rejectWith("HTTP 503 fetching https://c/version-history.json"),
      "Play",
      "Up to date — v",
    ],
  ])("%s", async (_, answer, label, status) => {
    localStorage.setItem("autoUpdate", "false");
    host.answer("check_version", answer);
    renderPanel();
    await settled();
    expect(actionButton()).toHaveTextContent(label);
    expect(actionButton()).toBeEnabled();
    expect(within(footer()).getByText(status, { exact: true })).toBeInTheDocument();
    expect(host.argsOf("check_version")).toEqual([{ installDir: "/games/Tolmo" }]);
  });

  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [1, 2, 50],
    [2, 3, 67],
    [57, 200, 29], // 28.5, which floating point alone would round down
    [1, 8, 13],
    [3, 3, 100],
  ])("progress %i of %i shows %i%%", (done, total, shown) => {
    expect(percentage(done, total)).toBe(shown);
  });
});

describe("downloading", () => {
  it.each([
    ["not_installed", "Download", "Downloading…"],
    ["update_available", "Update", "Updating…"],
  ] as const)(
    "from %s: %s, progress, then Play once the check after the run says so",
    async (status, idle, running) => {
      localStorage.setItem("autoUpdate", "false");
      const download = deferred();
      host
        .answer("check_version", check(status, status === "not_installed" ? "" : "1.0.0"))
        .answer("download_update", () => download.promise);
      renderPanel();
      await settled();
      await userEvent.click(screen.getByRole("button", { name: idle }));

      expect(actionButton()).toHaveTextContent(running);
      expect(actionButton()).toBeDisabled();
      expect(within(footer()).getByText("Starting…")).toBeInTheDocument();
      expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "0");
      expect(host.argsOf("download_update")).toEqual([{ installDir: "/games/Tolmo" }]);

      await emit(progress("downloading", 0, 0, "Fetching update metadata…"));
      expect(within(footer()).getByText("Fetching update metadata…")).toBeInTheDocument();
      expect(within(footer()).getByText("0%")).toBeInTheDocument();
      await emit(progress("downloading", 1, 3));
      expect(within(footer()).getByText("33%")).toBeInTheDocument();
      await emit(progress("extracting", 1, 2, "Extracting manifest.txt"));
      expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "50");
      expect(actionButton()).toHaveTextContent(running);

      // The run's end claims nothing: the check after it says what is installed.
      await emit(progress("done", 9, 9, "Update complete"));
      expect(within(footer()).getByText("Checking for updates…")).toBeInTheDocument();
      expect(actionButton()).toBeDisabled();
      expect(screen.queryByText("Update complete")).toBeNull();
      host.answer("check_version", check("up_to_date", "1.0.2"));
      await act(async () => download.resolve(null));
      await within(footer()).findByText("Up to date — v1.0.2");
      expect(actionButton()).toHaveTextContent("Play");
      expect(actionButton()).toBeEnabled();
    },
  );

  it("shows what the check after the run reports, not the version the catalogue names", async () => {
    // A first install fetches the base and ends there; the patches come next.
    localStorage.setItem("autoUpdate", "false");
    const download = deferred();
    const recheck = deferred<VersionCheckResult>();
    host
      .answer("check_version", check("not_installed", "", "1.0.2"))
      .answer("download_update", () => download.promise);
    renderPanel();
    await settled();
    await userEvent.click(screen.getByRole("button", { name: "Download" }));
    await emit(progress("downloading", 5, 10, "Downloading v1.0.0…"));
    host.answer("check_version", () => recheck.promise);
    await act(async () => download.resolve(null));
    // Until the check answers, the panel claims nothing: a late "done" changes that not.
    await emit(progress("done", 0, 0, "v1.0.2 ready"));
    expect(within(footer()).getByText("Checking for updates…")).toBeInTheDocument();
    expect(actionButton()).toBeDisabled();

    await act(async () => recheck.resolve(check("update_available", "1.0.0", "1.0.2")));
    expect(within(footer()).getByText("Update available — v1.0.2")).toBeInTheDocument();
    expect(actionButton()).toHaveTextContent("Update");
    expect(actionButton()).toBeEnabled();
    expect(host.argsOf("check_version")).toEqual([
      { installDir: "/games/Tolmo" },
      { installDir: "/games/Tolmo" },
    ]);
  });

  it("after a run, updates on at once when the check finds patches and auto-update is on", async () => {
    const download = deferred();
    host
      .answer("check_version", check("not_installed", "", "1.0.2"))
      .answer("download_update", () => download.promise);
    renderPanel();
    await settled();
    await userEvent.click(screen.getByRole("button", { name: "Download" }));
    host
      .answer("check_version", check("update_available", "1.0.0", "1.0.2"))
      .answer("download_update", () => new Promise(() => {}));
    await emit(progress("done", 0, 0, "v1.0.2 ready"));
    await act(async () => download.resolve(null));
    expect(await screen.findByRole("button", { name: "Updating…" })).toBeDisabled();
    expect(host.argsOf("download_update")).toHaveLength(2);
  });

  it.each([
    ["absent", null, true],
    ["true", "true", true],
    ["anything but false", "no", true],
    ["false", "false", false],
  ])("auto-update with the setting %s", async (_, stored, automatic) => {
    if (stored !== null) localStorage.setItem("autoUpdate", stored);
    host
      .answer("check_version", check("update_available"))
      .answer("download_update", () => new Promise(() => {}));
    renderPanel();
    if (automatic) {
      expect(await screen.findByRole("button", { name: "Updating…" })).toBeDisabled();
      expect(within(footer()).getByText("Starting…")).toBeInTheDocument();
      expect(within(footer()).getByText("0%")).toBeInTheDocument();
    } else {
      expect(await screen.findByRole("button", { name: "Update" })).toBeEnabled();
    }
    expect(host.argsOf("download_update")).toHaveLength(automatic ? 1 : 0);
  });

  it("never downloads a missing game by itself", async () => {
    host.answer("check_version", check("not_installed", ""));
    renderPanel();
    await screen.findByRole("button", { name: "Download" });
    expect(host.argsOf("download_update")).toEqual([]);
  });

  it("shows a failed download in the error style; the button keeps its label and does nothing", async () => {
    const text = "HTTP 404 fetching https://content.example/mac/1.0.1.patch.zip";
    host
      .answer("check_version", check("update_available"))
      .answer("download_update", rejectWith(text));
    renderPanel();
    const status = await within(footer()).findByText(text);
    expect(status.className).toMatch(/statusError/);
    expect(actionButton()).toHaveTextContent("Update");
    expect(actionButton()).toBeEnabled();

    const before = host.calls.length;
    await userEvent.click(actionButton());
    expect(host.calls.length).toBe(before);
    expect(within(footer()).getByText(text)).toBeInTheDocument();
  });

  it("asks for the directory afresh: empty means default, spaces are kept, changes apply without a new check", async () => {
    localStorage.setItem("autoUpdate", "false");
    localStorage.setItem("installDir", "");
    host
      .answer("check_version", check("update_available"))
      .answer("download_update", rejectWith("stop"));
    renderPanel();
    await settled();
    expect(host.argsOf("get_default_install_dir")).toHaveLength(1);

    localStorage.setItem("installDir", "  ");
    await userEvent.click(screen.getByRole("button", { name: "Update" }));
    await within(footer()).findByText("stop");
    expect(host.argsOf("download_update")).toEqual([{ installDir: "  " }]);
    expect(host.argsOf("check_version")).toHaveLength(1);
  });

  it("applies every event to the newest state", async () => {
    localStorage.setItem("autoUpdate", "false");
    host.answer("check_version", check("not_installed", ""));
    host.answer("download_update", () => new Promise(() => {}));
    renderPanel();
    await settled();
    await userEvent.click(screen.getByRole("button", { name: "Download" }));
    await act(async () => {
      // Several events in one turn, as the host delivers a batch.
      host.emit("update_progress", progress("downloading", 1, 4));
      host.emit("update_progress", progress("downloading", 3, 4));
      host.emit("update_progress", progress("done", 0, 0, ""));
    });
    expect(within(footer()).getByText("Checking for updates…")).toBeInTheDocument();
  });

  it("draws a slice of events in one render and leaves the news as drawn", async () => {
    localStorage.setItem("autoUpdate", "false");
    host.answer("check_version", check("not_installed", ""));
    host.answer("download_update", () => new Promise(() => {}));
    let feedRenders = 0;
    const Feed = news.NewsFeed;
    const counted: NewsViews = {
      ...news,
      NewsFeed: (props) => {
        feedRenders += 1;
        return <Feed {...props} />;
      },
    };
    let commits = 0;
    render(
      <Profiler id="panel" onRender={() => (commits += 1)}>
        <GamePanel session={session} onSignOut={() => {}} news={counted} />
      </Profiler>,
    );
    await settled();
    await userEvent.click(screen.getByRole("button", { name: "Download" }));
    await within(footer()).findByText("Starting…");
    const [commitsBefore, feedBefore] = [commits, feedRenders];
    await act(async () => {
      // One slice as the host hands it over: many events in one task.
      for (let done = 1; done <= 500; done += 1) {
        host.emit("update_progress", progress("downloading", done, 1000));
      }
    });
    expect(commits - commitsBefore).toBe(1);
    expect(feedRenders).toBe(feedBefore);
    expect(within(footer()).getByText("50%")).toBeInTheDocument();
  });
});

describe("playing", () => {
  it("launches with the looked-up directory and the session token", async () => {
    localStorage.setItem("installDir", "/srv/Tolmo");
    host.answer("launch_game", null);
    renderPanel();
    await settled();
    await userEvent.click(screen.getByRole("button", { name: "Play" }));
    await waitFor(() =>
      expect(host.argsOf("launch_game")).toEqual([
        { installDir: "/srv/Tolmo", sessionToken: "tok-1" },
      ]),
    );
  });

  it("plays after a failed check, with the default directory", async () => {
    host.answer("check_version", rejectWith("offline")).answer("launch_game", null);
    renderPanel();
    await userEvent.click(await screen.findByRole("button", { name: "Play" }));
    await waitFor(() =>
      expect(host.argsOf("launch_game")).toEqual([
        { installDir: "/games/Tolmo", sessionToken: "tok-1" },
      ]),
    );
  });

  it("keeps a launch error until the next click, whatever the state does meanwhile", async () => {
    const text = "Failed to launch game: No such file or directory (os error 2)";
    host.answer("launch_game", rejectWith(text));
    renderPanel();
    await settled();
    await userEvent.click(screen.getByRole("button", { name: "Play" }));
    expect((await within(footer()).findByText(text)).className).toMatch(/statusError/);

    await emit(progress("done", 0, 0, ""));
    expect(within(footer()).getByText(text)).toBeInTheDocument();

    const second = deferred();
    host.answer("launch_game", () => second.promise);
    await userEvent.click(screen.getByRole("button", { name: "Play" }));
    expect(within(footer()).queryByText(text)).toBeNull();
    expect(within(footer()).getByText("Up to date — v1.0.2")).toBeInTheDocument();
  });
});

describe("double clicks", () => {
  it.each([
    ["Play", "up_to_date", "launch_game"],
    ["Download", "not_installed", "download_update"],
  ] as const)("%s starts once while the first click is under way", async (label, status, cmd) => {
    localStorage.setItem("autoUpdate", "false");
    const lookup = deferred<string>();
    host
      .answer("check_version", check(status, status === "not_installed" ? "" : "1.0.2"))
      .answer("launch_game", () => new Promise(() => {}))
      .answer("download_update", () => new Promise(() => {}));
    renderPanel();
    await settled();
    host.answer("get_default_install_dir", () => lookup.promise);
    const button = screen.getByRole("button", { name: label });
    await userEvent.dblClick(button);
    await userEvent.click(button);
    // The button looks as it did: enabled, same label.
    expect(button).toBeEnabled();
    expect(button).toHaveTextContent(label);
    await act(async () => lookup.resolve("/games/Tolmo"));
    await waitFor(() => expect(host.argsOf(cmd)).toHaveLength(1));
    expect(host.argsOf("get_default_install_dir")).toHaveLength(2); // the check's, the click's
  });

  it("lets Play try again once a launch has failed", async () => {
    host.answer("launch_game", rejectWith("Failed to launch game: gone"));
    renderPanel();
    await settled();
    await userEvent.click(actionButton());
    await within(footer()).findByText("Failed to launch game: gone");
    await userEvent.click(actionButton());
    await waitFor(() => expect(host.argsOf("launch_game")).toHaveLength(2));
  });
});

describe("a download that an earlier panel started", () => {
  async function leaveRunningDownload() {
    const download = deferred();
    localStorage.setItem("autoUpdate", "false");
    host
      .answer("check_version", check("not_installed", "", "9.0.0"))
      .answer("download_update", () => download.promise);
    const first = renderPanel();
    await settled();
    await userEvent.click(screen.getByRole("button", { name: "Download" }));
    first.unmount();
    return download;
  }

  it("is followed to its failure by the next panel, which starts no second one", async () => {
    const download = await leaveRunningDownload();
    renderPanel();
    await waitFor(() => expect(actionButton()).toHaveTextContent("Downloading…"));
    expect(actionButton()).toBeDisabled();
    await emit(progress("downloading", 14, 100, "Downloading v9.0.0…"));
    expect(within(footer()).getByText("14%")).toBeInTheDocument();

    await act(async () => download.reject("Failed to write Tolmo.app (os error 28)"));
    const status = within(footer()).getByText("Failed to write Tolmo.app (os error 28)");
    expect(status.className).toMatch(/statusError/);
    expect(actionButton()).toHaveTextContent("Download");
    expect(actionButton()).toBeEnabled();
    expect(host.argsOf("download_update")).toHaveLength(1);
  });

  it("is checked again by the next panel when it succeeds", async () => {
    const download = await leaveRunningDownload();
    renderPanel();
    await waitFor(() => expect(actionButton()).toHaveTextContent("Downloading…"));
    // Its last events went to the panel before.
    host.answer("check_version", check("up_to_date", "9.0.0", "9.0.0"));
    await act(async () => download.resolve(null));
    await within(footer()).findByText("Up to date — v9.0.0");
    expect(actionButton()).toHaveTextContent("Play");
    expect(host.argsOf("check_version")).toHaveLength(3);
  });

  it.each([
    ["not_installed", "Downloading…"],
    ["update_available", "Updating…"],
  ] as const)(
    "started from %s, is labelled %s from its first event, before the check answers",
    async (status, running) => {
      const download = deferred();
      localStorage.setItem("autoUpdate", "false");
      host
        .answer("check_version", check(status, status === "not_installed" ? "" : "1.0.0"))
        .answer("download_update", () => download.promise);
      const first = renderPanel();
      await settled();
      await userEvent.click(
        screen.getByRole("button", { name: status === "not_installed" ? "Download" : "Update" }),
      );
      first.unmount();

      host.answer("check_version", () => new Promise(() => {}));
      renderPanel();
      await waitFor(() => expect(host.listenerCount("update_progress")).toBe(1));
      await emit(progress("downloading", 3, 10, "Downloading v1.0.2…"));
      expect(actionButton()).toHaveTextContent(running);
      expect(actionButton()).toBeDisabled();
      expect(within(footer()).getByText("30%")).toBeInTheDocument();
      await emit(progress("extracting", 1, 4, "Extracting files… (1/4)"));
      expect(actionButton()).toHaveTextContent(running);
      expect(host.argsOf("download_update")).toHaveLength(1);
    },
  );

  it("keeps its progress when the next panel's check answers mid-run", async () => {
    const download = await leaveRunningDownload();
    const checked = deferred<VersionCheckResult>();
    host.answer("check_version", () => checked.promise);
    renderPanel();
    await waitFor(() => expect(host.listenerCount("update_progress")).toBe(1));
    await emit(progress("downloading", 40, 100, "Downloading v9.0.0…"));
    await act(async () => checked.resolve(check("update_available", "1.0.0", "9.0.0")));
    expect(within(footer()).getByText("40%")).toBeInTheDocument();
    expect(actionButton()).toHaveTextContent("Downloading…");
    expect(actionButton()).toBeDisabled();
    await act(async () => download.reject("stop"));
  });

  it("with auto-update on, is joined rather than started again", async () => {
    const download = await leaveRunningDownload();
    localStorage.removeItem("autoUpdate");
    host.answer("check_version", check("update_available", "1.0.0", "9.0.0"));
    renderPanel();
    // Named as the panel that started it named it.
    await waitFor(() => expect(actionButton()).toHaveTextContent("Downloading…"));
    await act(async () => download.reject("stop"));
    expect(within(footer()).getByText("stop")).toBeInTheDocument();
    expect(host.argsOf("download_update")).toHaveLength(1);
  });
});

describe("the panel's life", () => {
  it("releases the progress subscription when discarded before it was confirmed", async () => {
    const registration = deferred<number>();
    const listen = host.answers.get("plugin:event|listen")!;
    host.answer("plugin:event|listen", (args: unknown) =>
      registration.promise.then(() => listen(args)),
    );
    const { unmount } = renderPanel();
    unmount();
    registration.resolve(0);
    await waitFor(() => expect(host.argsOf("plugin:event|unlisten")).toHaveLength(1));
    expect(host.listenerCount("update_progress")).toBe(0);
  });

  it("releases the subscription when discarded, and starts nothing afterwards", async () => {
    localStorage.setItem("autoUpdate", "false");
    const lookup = deferred<string>();
    host.answer("check_version", check("update_available"));
    const { unmount } = renderPanel();
    await settled();
    host.answer("get_default_install_dir", () => lookup.promise);
    await userEvent.click(screen.getByRole("button", { name: "Update" }));
    unmount();
    lookup.resolve("/games/Tolmo");
    await waitFor(() => expect(host.listenerCount("update_progress")).toBe(0));
    expect(host.argsOf("download_update")).toEqual([]);
  });

  it("shows an article in article mode and returns to the feed", async () => {
    renderPanel();
    await settled();
    const body = screen.getByRole("main");
    expect(body.className).not.toMatch(/articleMode/);
    await userEvent.click(screen.getByRole("button", { name: "open article" }));
    expect(body.className).toMatch(/articleMode/);
    await userEvent.click(screen.getByRole("button", { name: "back from patch-1-0-2" }));
    expect(body.className).not.toMatch(/articleMode/);
    expect(screen.getByRole("button", { name: "open article" })).toBeInTheDocument();
  });

  it("enters an article with the focus on its way back; Escape or Back return to the card", async () => {
    // A feed of three cards, opened by Enter as the real feed's are.
    const cards: NewsViews = {
      NewsFeed: ({ onOpenArticle }) => (
        <div>
          {["a", "b", "c"].map((slug) => (
            <div
              key={slug}
              role="link"
              tabIndex={0}
              onKeyDown={(event) => {
                if (event.key !== "Enter") return;
                event.preventDefault(); // as the feed does: no click follows on the new focus
                onOpenArticle(slug);
              }}
            >
              card {slug}
            </div>
          ))}
        </div>
      ),
      ArticleView: news.ArticleView,
    };
    render(<GamePanel session={session} onSignOut={() => {}} news={cards} />);
    await settled();
    const leave = [
      () => userEvent.keyboard("{Escape}"),
      () => userEvent.keyboard("{Enter}"), // on the focused Back button
    ];
    for (const way of leave) {
      screen.getByRole("link", { name: "card b" }).focus();
      await userEvent.keyboard("{Enter}");
      expect(screen.getByRole("button", { name: "back from b" })).toHaveFocus();
      await way();
      expect(screen.getByRole("main").className).not.toMatch(/articleMode/);
      expect(screen.getByRole("link", { name: "card b" })).toHaveFocus();
    }
  });

  it("closes settings on Escape and leaves the article open behind them", async () => {
    renderPanel();
    await settled();
    await userEvent.click(screen.getByRole("button", { name: "open article" }));
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "back from patch-1-0-2" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Settings" })).toHaveFocus();
  });

  it("offers settings behind a gear and signs out", async () => {
    let signedOut = 0;
    render(<GamePanel session={session} onSignOut={() => signedOut++} news={news} />);
    await settled();
    const gear = screen.getByRole("button", { name: "Settings" });
    expect(gear).toHaveAttribute("title", "Settings");
    expect(gear.querySelector("svg")).not.toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    expect(signedOut).toBe(1);
  });
});
