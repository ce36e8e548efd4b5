import { QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import { forgetRunningDownload } from "./game/runningDownload";
import * as launcherUpdate from "./launcherUpdate";
import { createQueryClient } from "./queryClient";
import { deferred, FakeHost, rejectWith, uninstallHost } from "./testing/fakeHost";

const saved = { token: "tok-1", username: "player@tolmo.example" };

let host: FakeHost;
let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.clear();
  host = new FakeHost()
    .answer("get_default_install_dir", "/games/Tolmo")
    .answer("check_version", {
      status: "up_to_date",
      local_version: "1.0.2",
      latest_version: "1.0.2",
    })
    .answer("store_token", null)
    .answer("delete_token", null)
    .answer("logout", null)
    .install();
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  uninstallHost();
  forgetRunningDownload();
});

function renderApp() {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <App />
    </QueryClientProvider>,
  );
}

const signInShown = () => screen.findByRole("button", { name: "Sign In" });
const panelShown = () => screen.findByRole("button", { name: "Sign Out" });

describe("the download limit", () => {
  it.each([
    ["stored", "4000000", 4000000],
    ["none stored", null, 0],
    ["an unreadable value", "fast", 0],
  ])("is sent at start with %s, before anyone signs in", async (_, stored, sent) => {
    if (stored !== null) localStorage.setItem("downloadLimit", stored);
    host.answer("load_token", null).answer("set_download_limit", null);
    renderApp();
    await signInShown();
    expect(host.argsOf("set_download_limit")).toEqual([{ bytesPerSecond: sent }]);
  });
});

describe("start-up restore", () => {
  it.each([
    {
      name: "no saved session",
      load: null as unknown,
      validate: null as unknown,
      screen: "sign-in",
      console: [] as unknown[][],
      deleted: false,
    },
    {
      name: "the key chain fails",
      load: rejectWith("No keychain available"),
      validate: null,
      screen: "sign-in",
      console: [["[auth] load_token failed:", "No keychain available"]],
      deleted: false,
    },
    {
      name: "the service refuses the session",
      load: saved,
      validate: rejectWith("Session invalid or expired."),
      screen: "sign-in",
      console: [["[auth] validate_session failed:", "Session invalid or expired."]],
      deleted: true,
    },
    {
      name: "the session is accepted",
      load: saved,
      validate: { valid: true },
      screen: "panel",
      console: [],
      deleted: false,
    },
  ])("$name", async ({ load, validate, screen: expected, console: lines, deleted }) => {
    host.answer("load_token", load).answer("validate_session", validate);
    renderApp();
    await (expected === "panel" ? panelShown() : signInShown());
    expect(consoleError.mock.calls).toEqual(lines);
    expect(host.argsOf("delete_token")).toHaveLength(deleted ? 1 : 0);
    expect(host.argsOf("validate_session")).toEqual(load === saved ? [{ token: "tok-1" }] : []);
  });

  it("shows the stored name in settings after a restore", async () => {
    host.answer("load_token", saved).answer("validate_session", "ignored");
    renderApp();
    await userEvent.click(await screen.findByRole("button", { name: "Settings" }));
    expect(screen.getByText("player@tolmo.example")).toBeInTheDocument();
  });

  it("ignores a failing delete after a refused session", async () => {
    host
      .answer("load_token", saved)
      .answer("validate_session", rejectWith("Session invalid or expired."))
      .answer("delete_token", rejectWith("No keychain available"));
    renderApp();
    await signInShown();
    expect(consoleError).toHaveBeenCalledTimes(1);
  });

  it("draws only the splash until the restore is over, then the ready update's banner", async () => {
    const load = deferred();
    host.answer("load_token", () => load.promise);
    vi.spyOn(launcherUpdate, "findLauncherUpdate").mockResolvedValue({ rid: 7, version: "0.2.0" });
    const { container } = renderApp();
    await act(async () => {}); // the update is found while the splash is up

    expect(container.children).toHaveLength(1);
    expect(container.firstElementChild).toHaveClass("splash", { exact: true });
    expect(container.firstElementChild).toBeEmptyDOMElement();

    load.resolve(null);
    await signInShown();
    const banner = container.querySelector(".update-banner");
    expect(banner).toHaveTextContent("A launcher update is ready — Restart to apply");
  });

  it("waits on a restore the page started before the first render", async () => {
    const started = deferred<typeof saved | null>();
    render(
      <QueryClientProvider client={createQueryClient()}>
        <App restored={started.promise} />
      </QueryClientProvider>,
    );
    await act(async () => {});
    expect(document.querySelector(".splash")).not.toBeNull();
    started.resolve(saved);
    await panelShown();
    expect(host.argsOf("load_token")).toEqual([]); // not asked a second time
  });
});

describe("sign-in", () => {
  beforeEach(() => {
    host.answer("load_token", null);
  });

  async function fillIn(email: string, password: string) {
    await signInShown();
    if (email) await userEvent.type(screen.getByLabelText("Email"), email);
    if (password) await userEvent.type(screen.getByLabelText("Password"), password);
  }

  it("draws the card with its texts, hints and focus", async () => {
    renderApp();
    await signInShown();
    expect(screen.getByRole("heading", { name: "Tolmo" })).toBeInTheDocument();
    expect(screen.getByText("Sign in to continue")).toBeInTheDocument();
    const email = screen.getByLabelText("Email");
    expect(email).toHaveFocus();
    expect(email).toHaveAttribute("id", "email");
    expect(email).toHaveAttribute("type", "email");
    expect(email).toHaveAttribute("autocomplete", "email");
    const password = screen.getByLabelText("Password");
    expect(password).toHaveAttribute("id", "password");
    expect(password).toHaveAttribute("type", "password");
    expect(password).toHaveAttribute("autocomplete", "current-password");
    expect(screen.getByText(/Don't have an account\?/)).toHaveTextContent(
      "Don't have an account? Register on our website",
    );
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it.each([
    ["the service's text, verbatim", "Invalid email or password.", "Invalid email or password."],
    ["a network failure", "Network error: connection refused", "Network error: connection refused"],
    ["a rejection that is not text", new Error("boom"), "Sign in failed."],
  ])("shows %s and keeps the fields", async (_, reason, shown) => {
    const login = deferred();
    host.answer("login", () => login.promise);
    renderApp();
    await fillIn("demo@tolmo.example", "wrong");
    await userEvent.click(screen.getByRole("button", { name: "Sign In" }));

    const busy = screen.getByRole("button", { name: "Signing in…" });
    expect(busy).toBeDisabled();
    expect(screen.getByLabelText("Email")).toBeDisabled();
    expect(screen.getByLabelText("Password")).toBeDisabled();

    login.reject(reason);
    const alert = await screen.findByRole("alert");
    expect(alert).toHaveTextContent(shown);
    // The card may cut a long text; its tooltip holds all of it.
    expect(alert).toHaveAttribute("title", shown);
    expect(screen.getByRole("button", { name: "Sign In" })).toBeEnabled();
    expect(screen.getByLabelText("Email")).toHaveValue("demo@tolmo.example");
    expect(screen.getByLabelText("Password")).toHaveValue("wrong");
    expect(screen.getByLabelText("Password")).toHaveFocus();
  });

  it("clears the last error when submitting again", async () => {
    const second = deferred();
    host.answer("login", rejectWith("Invalid email or password."));
    renderApp();
    await fillIn("a@b.example", "x");
    await userEvent.click(screen.getByRole("button", { name: "Sign In" }));
    await screen.findByRole("alert");
    host.answer("login", () => second.promise);
    await userEvent.click(screen.getByRole("button", { name: "Sign In" }));
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("submits on Enter with the fields exactly as typed and opens the panel", async () => {
    const store = deferred();
    host
      .answer("login", { token: "tok-2", username: "demo@tolmo.example" })
      .answer("store_token", () => store.promise);
    renderApp();
    // (An email field's value loses outer spaces in the browser itself.)
    await fillIn("Demo@Tolmo.example", " pw ");
    await userEvent.type(screen.getByLabelText("Password"), "{Enter}");

    // The panel comes up without waiting for the key chain.
    await panelShown();
    expect(host.argsOf("login")).toEqual([
      { args: { email: "Demo@Tolmo.example", password: " pw " } },
    ]);
    expect(host.argsOf("store_token")).toEqual([
      { token: "tok-2", username: "demo@tolmo.example" },
    ]);
    store.reject("Could not store the session");
    await waitFor(() =>
      expect(consoleError).toHaveBeenCalledWith(
        "[auth] store_token failed:",
        "Could not store the session",
      ),
    );
    expect(screen.getByRole("button", { name: "Sign Out" })).toBeInTheDocument();
  });

  it("sends empty fields to the service, which answers for them", async () => {
    host.answer("login", rejectWith("Email and password are required."));
    renderApp();
    await signInShown();
    await userEvent.click(screen.getByRole("button", { name: "Sign In" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Email and password are required.");
    expect(host.argsOf("login")).toEqual([{ args: { email: "", password: "" } }]);
  });

  it("does nothing when the register link is clicked", async () => {
    renderApp();
    await signInShown();
    const link = screen.getByRole("link", { name: "Register on our website" });
    expect(link).toHaveAttribute("href", "#");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(screen.getByRole("button", { name: "Sign In" })).toBeInTheDocument();
  });
});

describe("sign-out", () => {
  it("returns to the sign-in screen at once and discards the panel", async () => {
    const logout = deferred();
    const download = deferred();
    host
      .answer("load_token", saved)
      .answer("validate_session", null)
      .answer("check_version", {
        status: "update_available",
        local_version: "1.0.0",
        latest_version: "1.0.2",
      })
      .answer("download_update", () => download.promise)
      .answer("logout", () => logout.promise)
      .answer("delete_token", rejectWith("No keychain available"));
    renderApp();
    await screen.findByRole("button", { name: "Updating…" });
    expect(host.listenerCount("update_progress")).toBe(1);

    await userEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    expect(screen.getByRole("button", { name: "Sign In" })).toBeInTheDocument();
    expect(host.argsOf("logout")).toEqual([{ token: "tok-1" }]);
    expect(host.argsOf("delete_token")).toHaveLength(1);
    await waitFor(() => expect(host.listenerCount("update_progress")).toBe(0));

    // The download goes on in the back end; its outcome reaches no panel.
    download.reject("late failure");
    logout.reject("Network error: offline");
    host.emit("update_progress", { phase: "done", progress: 0, total: 0, message: "" });
    await act(async () => {});
    expect(screen.queryByText("late failure")).not.toBeInTheDocument();
    expect(consoleError).not.toHaveBeenCalled();
  });

  it("lets the next panel follow a download still running to its failure", async () => {
    const download = deferred();
    host
      .answer("load_token", saved)
      .answer("validate_session", null)
      .answer("login", { token: "tok-3", username: "demo@tolmo.example" })
      .answer("check_version", {
        status: "not_installed",
        local_version: "",
        latest_version: "9.0.0",
      })
      .answer("download_update", () => download.promise);
    renderApp();
    await userEvent.click(await screen.findByRole("button", { name: "Download" }));
    await userEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await userEvent.type(screen.getByLabelText("Email"), "demo@tolmo.example");
    await userEvent.type(screen.getByLabelText("Password"), "tolmo-demo{Enter}");
    expect(await screen.findByRole("button", { name: "Downloading…" })).toBeDisabled();
    await act(async () =>
      host.emit("update_progress", {
        phase: "downloading",
        progress: 14,
        total: 100,
        message: "Downloading v9.0.0…",
      }),
    );
    expect(screen.getByText("14%")).toBeInTheDocument();

    await act(async () => download.reject("Recv failure: Connection reset by peer"));
    expect(screen.getByText("Recv failure: Connection reset by peer")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Download" })).toBeEnabled();
    expect(host.argsOf("download_update")).toHaveLength(1);
  });

  it("starts the next panel afresh with a new check", async () => {
    host
      .answer("load_token", saved)
      .answer("validate_session", null)
      .answer("login", { token: "tok-3", username: "demo@tolmo.example" });
    renderApp();
    await panelShown();
    await userEvent.click(screen.getByRole("button", { name: "Sign Out" }));
    await userEvent.type(screen.getByLabelText("Email"), "demo@tolmo.example");
    await userEvent.type(screen.getByLabelText("Password"), "tolmo-demo{Enter}");
    await panelShown();
    await screen.findByText("Up to date — v1.0.2");
    expect(host.argsOf("check_version")).toHaveLength(2);
  });
});
