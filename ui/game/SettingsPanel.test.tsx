import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deferred, FakeHost, rejectWith, uninstallHost } from "../testing/fakeHost";
import GamePanel, { type NewsViews } from "./GamePanel";
import { forgetRunningDownload } from "./runningDownload";
import { REPAIR_FAILED_TEXT, resetVerifyStatus } from "./verifyState";

const news: NewsViews = { NewsFeed: () => null, ArticleView: () => null };
let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  host = new FakeHost()
    .answer("get_default_install_dir", "/games/Tolmo")
    .answer("check_version", { status: "up_to_date", local_version: "1", latest_version: "1" })
    .install();
});

afterEach(() => {
  uninstallHost();
  resetVerifyStatus();
  forgetRunningDownload();
});

// The settings panel as the player reaches it: through the gear of a panel.
async function openSettings() {
  if (screen.queryByRole("button", { name: "Sign Out" }) === null) {
    render(
      <GamePanel
        session={{ token: "t", username: "player@tolmo.example" }}
        onSignOut={() => {}}
        news={news}
      />,
    );
  }
  await userEvent.click(screen.getByRole("button", { name: "Settings" }));
  return screen.getByRole("dialog", { name: "Settings" });
}

const dialog = () => screen.getByRole("dialog", { name: "Settings" });
const dirField = () => screen.getByRole("textbox", { name: "Install directory" });
const autoSwitch = () => screen.getByRole("switch", { name: "Auto-update" });
const stored = () => [localStorage.getItem("installDir"), localStorage.getItem("autoUpdate")];

describe("the settings panel", () => {
  it("opens on a fresh installation with an empty field, the switch on and the version", async () => {
    await openSettings();
    expect(screen.getByText("player@tolmo.example")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Account" })).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Game" })).toBeInTheDocument();
    expect(dirField()).toHaveValue("");
    expect(dirField()).toHaveAttribute("placeholder", "Default (alongside launcher)");
    expect(dirField()).toHaveFocus();
    expect(screen.getByText("Leave blank to install alongside the launcher.")).toBeInTheDocument();
    expect(
      screen.getByText("Automatically download and apply updates on launch."),
    ).toBeInTheDocument();
    expect(autoSwitch()).toHaveAttribute("aria-checked", "true");
    expect(await screen.findByText("v0.1.9")).toBeInTheDocument();
    expect(host.argsOf("plugin:app|version")).toHaveLength(1);
  });

  it("shows no badge when the version query fails", async () => {
    host.answer("plugin:app|version", rejectWith("not allowed"));
    await openSettings();
    await waitFor(() => expect(host.argsOf("plugin:app|version")).toHaveLength(1));
    expect(screen.queryByText(/^v/)).toBeNull();
  });

  it.each([
    ["an empty field and the switch off", "", true, ["", "false"]],
    ["spaces, exactly as typed", "   ", false, ["   ", "true"]],
    ["a path", "/srv/games/Tolmo", false, ["/srv/games/Tolmo", "true"]],
  ])("saves %s", async (_, typed, flip, expected) => {
    // No game installed: a new folder is saved at once (MoveGame.test.tsx asks with one).
    host.answer("check_version", {
      status: "not_installed",
      local_version: "",
      latest_version: "1",
    });
    await openSettings();
    if (typed) await userEvent.type(dirField(), typed);
    if (flip) await userEvent.click(autoSwitch());
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(stored()).toEqual(expected);

    await openSettings();
    expect(dirField()).toHaveValue(expected[0]);
    expect(autoSwitch()).toHaveAttribute("aria-checked", String(expected[1] !== "false"));
  });

  it.each([
    ["Cancel", () => userEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["✕", () => userEvent.click(screen.getByRole("button", { name: "Close" }))],
    [
      "a click outside the panel",
      () => userEvent.click(screen.getByRole("dialog").parentElement as HTMLElement),
    ],
    ["Escape", () => userEvent.keyboard("{Escape}")],
    [
      "Escape with the focus outside any field",
      async () => {
        (document.activeElement as HTMLElement).blur();
        await userEvent.keyboard("{Escape}");
      },
    ],
  ])("closes without writing on %s, and focus returns to the gear", async (_, close) => {
    localStorage.setItem("installDir", "/old");
    await openSettings();
    await userEvent.clear(dirField());
    await userEvent.type(dirField(), "/new");
    await userEvent.click(autoSwitch());
    expect(autoSwitch()).toHaveAttribute("aria-checked", "false");
    await close();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(stored()).toEqual(["/old", null]);
    expect(screen.getByRole("button", { name: "Settings" })).toHaveFocus();

    await openSettings();
    expect(dirField()).toHaveValue("/old");
    expect(autoSwitch()).toHaveAttribute("aria-checked", "true");
  });

  it("stays open on clicks inside and on Enter in the field", async () => {
    const dialog = await openSettings();
    await userEvent.click(dialog);
    await userEvent.click(screen.getByText("player@tolmo.example"));
    await userEvent.type(dirField(), "/x{Enter}");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(stored()).toEqual([null, null]);
  });

  it("flips the switch from the keyboard and keeps Tab inside the dialog", async () => {
    await openSettings();
    autoSwitch().focus();
    await userEvent.keyboard(" ");
    expect(autoSwitch()).toHaveAttribute("aria-checked", "false");
    await userEvent.keyboard("{Enter}");
    expect(autoSwitch()).toHaveAttribute("aria-checked", "true");

    screen.getByRole("button", { name: "Save" }).focus();
    await userEvent.tab();
    expect(screen.getByRole("button", { name: "Close" })).toHaveFocus();
    await userEvent.tab({ shift: true });
    expect(screen.getByRole("button", { name: "Save" })).toHaveFocus();
  });
});

describe("verifying game files", () => {
  const verifyButton = () => screen.getByRole("button", { name: "Verify game files" });
  const progress = (percent: number) =>
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", String(percent));

  it("shows progress while it runs, then how many files are intact", async () => {
    const answer = deferred();
    host.answer("verify_install", () => answer.promise);
    await openSettings();
    await userEvent.click(verifyButton());
    await waitFor(() =>
      expect(host.argsOf("verify_install")).toEqual([{ installDir: "/games/Tolmo" }]),
    );
    expect(verifyButton()).toBeDisabled();
    // The game panel holds its action back meanwhile.
    expect(screen.getByRole("button", { name: "Play" })).toBeDisabled();
    host.emit("verify_progress", {
      phase: "verifying",
      progress: 30,
      total: 120,
      message: "Checking files… (30/120)",
    });
    expect(await screen.findByText("Checking files… (30/120)")).toBeInTheDocument();
    await waitFor(() => progress(25));
    answer.resolve({ checked: 120, damaged: [] });
    expect(await screen.findByText("All 120 files are intact.")).toBeInTheDocument();
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.queryByRole("button", { name: "Repair" })).toBeNull();
    expect(verifyButton()).toBeEnabled();
    expect(screen.getByRole("button", { name: "Play" })).toBeEnabled();
    expect(host.listenerCount("verify_progress")).toBe(0);
  });

  it("offers a repair for damaged files and reports what it repaired", async () => {
    const repair = deferred();
    host
      .answer("verify_install", { checked: 120, damaged: ["data/a.bin", "data/b.bin"] })
      .answer("repair_install", () => repair.promise);
    await openSettings();
    await userEvent.click(verifyButton());
    expect(await screen.findByText("2 files are damaged.")).toBeInTheDocument();
    await userEvent.click(within(dialog()).getByRole("button", { name: "Repair" }));
    await waitFor(() => expect(host.argsOf("repair_install")).toHaveLength(1));
    host.emit("verify_progress", {
      phase: "repairing",
      progress: 500,
      total: 1000,
      message: "Repairing files…",
    });
    await waitFor(() => progress(50));
    expect(verifyButton()).toBeDisabled();
    repair.resolve({ repaired: ["data/a.bin", "data/b.bin"] });
    expect(await screen.findByText("Repaired 2 files.")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Repair" })).toBeNull();
    // The outcome outlives the panel: it is there when it opens again.
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    await openSettings();
    expect(screen.getByText("Repaired 2 files.")).toBeInTheDocument();
  });

  it("shows the repair's error text as it comes", async () => {
    const text =
      "Could not repair 1 file: data/a.bin (HTTP 404 Not Found fetching https://x/mac/1.0.base.zip)";
    host
      .answer("verify_install", { checked: 3, damaged: ["data/a.bin"] })
      .answer("repair_install", rejectWith(text));
    await openSettings();
    await userEvent.click(verifyButton());
    expect(await screen.findByText("1 file is damaged.")).toBeInTheDocument();
    await userEvent.click(within(dialog()).getByRole("button", { name: "Repair" }));
    // What the player can do first, the client's text after it.
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(within(dialog()).getByText(REPAIR_FAILED_TEXT)).toBeInTheDocument();
    host.answer("repair_install", { repaired: ["data/a.bin"] });
    await userEvent.click(within(dialog()).getByRole("button", { name: "Try again" }));
    expect(await screen.findByText("Repaired 1 file.")).toBeInTheDocument();
    expect(host.argsOf("repair_install")).toHaveLength(2);
  });

  it("offers a reinstall for a game installed without a record", async () => {
    host
      .answer("verify_install", { checked: 0, damaged: [], recorded: false })
      .answer("repair_install", { repaired: [], reinstalled: true });
    await openSettings();
    await userEvent.click(verifyButton());
    expect(
      await screen.findByText(/installed before the launcher kept a record/),
    ).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Reinstall" }));
    expect(await screen.findByText("The game was reinstalled.")).toBeInTheDocument();
    expect(host.argsOf("repair_install")).toEqual([{ installDir: "/games/Tolmo" }]);
  });

  it("cannot start while a download runs", async () => {
    host
      .answer("check_version", { status: "not_installed", local_version: "", latest_version: "1" })
      .answer("download_update", () => new Promise(() => {}));
    localStorage.setItem("autoUpdate", "false");
    render(<GamePanel session={{ token: "t", username: "p" }} onSignOut={() => {}} news={news} />);
    await userEvent.click(await screen.findByRole("button", { name: "Download" }));
    await openSettings();
    expect(verifyButton()).toBeDisabled();
    expect(host.argsOf("verify_install")).toEqual([]);
  });
});

describe("the download limit", () => {
  const limitField = () => screen.getByRole("textbox", { name: "Download limit" });

  it.each([
    ["whole MB/s", "4", "4000000"],
    ["a fraction", "2.5", "2500000"],
    ["a decimal comma", "0,5", "500000"],
    ["0", "0", "0"],
    ["nothing", "", "0"],
  ])("saves %s as bytes per second and sends it", async (_, typed, bytes) => {
    host.answer("set_download_limit", null);
    await openSettings();
    await waitFor(() => expect(host.argsOf("plugin:app|version")).toHaveLength(1));
    expect(limitField()).toHaveValue("");
    if (typed) await userEvent.type(limitField(), typed);
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(localStorage.getItem("downloadLimit")).toBe(bytes);
    expect(host.argsOf("set_download_limit")).toEqual([{ bytesPerSecond: Number(bytes) }]);
    await openSettings();
    expect(limitField()).toHaveValue(bytes === "0" ? "" : typed.replace(",", "."));
  });

  it.each(["fast", "-3", "1e3", "2..5"])("refuses %s and stays open", async (typed) => {
    localStorage.setItem("downloadLimit", "8000000");
    await openSettings();
    expect(limitField()).toHaveValue("8");
    await userEvent.clear(limitField());
    await userEvent.type(limitField(), typed);
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(limitField()).toHaveAttribute("aria-invalid", "true");
    expect(
      screen.getByText("Enter a number of MB/s, or leave it empty for no limit."),
    ).toBeInTheDocument();
    expect(localStorage.getItem("downloadLimit")).toBe("8000000");
    expect(host.argsOf("set_download_limit")).toEqual([]);
  });

  it("saves the other settings even where the back end knows no limit", async () => {
    await openSettings();
    await userEvent.type(limitField(), "3");
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem("downloadLimit")).toBe("3000000");
    expect(host.argsOf("set_download_limit")).toEqual([{ bytesPerSecond: 3000000 }]);
  });
});

describe("a result belongs to the folder it was made for", () => {
  const verifyButton = () => within(dialog()).getByRole("button", { name: "Verify game files" });
  const saveFolder = async (folder: string) => {
    await openSettings();
    await userEvent.clear(dirField());
    await userEvent.type(dirField(), folder);
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    // The game stays where it is: only the setting changes.
    await userEvent.click(await screen.findByRole("button", { name: "Keep it where it is" }));
  };

  it("says a folder without a game is not installed, and offers nothing", async () => {
    host
      .answer("verify_install", { checked: 0, damaged: [], recorded: false })
      .answer("check_version", { status: "not_installed", local_version: "", latest_version: "1" });
    await openSettings();
    await userEvent.click(verifyButton());
    expect(await screen.findByText("The game is not installed.")).toBeInTheDocument();
    expect(screen.queryByText(/kept a record/)).toBeNull();
    expect(within(dialog()).queryByRole("button", { name: "Reinstall" })).toBeNull();
  });

  it("shows damage in the footer, repairs from there, and offers Try again after a failed repair", async () => {
    host
      .answer("verify_install", { checked: 9, damaged: ["data/a.bin", "data/b.bin"] })
      .answer("repair_install", rejectWith("error sending request for url (https://c/x)"));
    await openSettings();
    await userEvent.click(verifyButton());
    await screen.findByText("2 files are damaged.");
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));

    const footer = within(screen.getByRole("contentinfo"));
    expect(footer.getByText("2 game files are damaged.")).toBeInTheDocument();
    expect(footer.queryByRole("button", { name: "Play" })).toBeNull();
    await userEvent.click(footer.getByRole("button", { name: "Repair" }));
    expect(await footer.findByText("Game files are still damaged.")).toBeInTheDocument();
    host.answer("repair_install", { repaired: ["data/a.bin", "data/b.bin"] });
    await userEvent.click(footer.getByRole("button", { name: "Try again" }));
    expect(await footer.findByRole("button", { name: "Play" })).toBeEnabled();
    expect(footer.getByText("Up to date — v1")).toBeInTheDocument();
    expect(host.argsOf("repair_install")).toEqual([
      { installDir: "/games/Tolmo" },
      { installDir: "/games/Tolmo" },
    ]);
  });

  it("is cleared by a change of folder, which is then checked", async () => {
    host.answer("verify_install", { checked: 9, damaged: ["data/a.bin"] });
    await openSettings();
    await userEvent.click(verifyButton());
    await screen.findByText("1 file is damaged.");
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    host.answer("check_version", {
      status: "not_installed",
      local_version: "",
      latest_version: "1",
    });
    await saveFolder("/srv/Other");
    const footer = within(screen.getByRole("contentinfo"));
    expect(await footer.findByText("Not installed")).toBeInTheDocument();
    expect(footer.getByRole("button", { name: "Download" })).toBeEnabled();
    expect(host.argsOf("check_version").at(-1)).toEqual({ installDir: "/srv/Other" });
    await openSettings();
    expect(screen.queryByText("1 file is damaged.")).toBeNull();
    expect(within(dialog()).queryByRole("button", { name: "Repair" })).toBeNull();
  });

  it("drops the answer of a verification whose folder changed while it ran, and repairs the verified folder", async () => {
    const answer = deferred();
    host.answer("verify_install", () => answer.promise);
    await openSettings();
    await userEvent.click(verifyButton());
    await userEvent.clear(dirField());
    await userEvent.type(dirField(), "/srv/Other");
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    await userEvent.click(await screen.findByRole("button", { name: "Keep it where it is" }));
    answer.resolve({ checked: 9, damaged: ["data/a.bin"] });
    await openSettings();
    await waitFor(() => expect(verifyButton()).toBeEnabled());
    expect(screen.queryByText("1 file is damaged.")).toBeNull();

    // Verified again in the new folder, the repair goes there, whatever the field says now.
    host
      .answer("verify_install", { checked: 9, damaged: ["data/a.bin"] })
      .answer("repair_install", { repaired: ["data/a.bin"] });
    await userEvent.click(verifyButton());
    await screen.findByText("1 file is damaged.");
    await userEvent.clear(dirField());
    await userEvent.type(dirField(), "/typed/not/saved");
    await userEvent.click(within(dialog()).getByRole("button", { name: "Repair" }));
    await screen.findByText("Repaired 1 file.");
    expect(host.argsOf("verify_install")).toEqual([
      { installDir: "/games/Tolmo" },
      { installDir: "/srv/Other" },
    ]);
    expect(host.argsOf("repair_install")).toEqual([{ installDir: "/srv/Other" }]);
  });
});
