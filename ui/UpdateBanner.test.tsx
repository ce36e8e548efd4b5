import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HostIpc } from "./bridge";
import { findLauncherUpdate } from "./launcherUpdate";
import UpdateBanner from "./UpdateBanner";

// An in-memory host: answers updater calls from a table (a value, or a
// function that may throw the host's rejection text) and records every call.
type Answer = unknown | ((args: unknown) => unknown);
let calls: { cmd: string; args: unknown }[];
let answers: Map<string, Answer>;

function installHost() {
  calls = [];
  answers = new Map();
  const ipc: Pick<HostIpc, "invoke"> = {
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (!answers.has(cmd)) throw `Command ${cmd} not found`;
      const answer = answers.get(cmd);
      return typeof answer === "function" ? (answer as (a: unknown) => unknown)(args) : answer;
    },
  };
  Object.defineProperty(window, "__TOLMO_IPC__", { value: ipc, configurable: true });
}

const handle = {
  rid: 3,
  currentVersion: "0.1.9",
  version: "0.2.0",
  date: null,
  body: null,
};
const fail = (text: string) => () => {
  throw text;
};

beforeEach(installHost);
afterEach(() => {
  Reflect.deleteProperty(window, "__TOLMO_IPC__");
});

describe("finding a launcher update", () => {
  it("checks, downloads silently and offers the downloaded handle", async () => {
    answers.set("plugin:updater|check", handle);
    answers.set("plugin:updater|download", null);
    await expect(findLauncherUpdate()).resolves.toEqual({ rid: 3, version: "0.2.0" });
    expect(calls).toEqual([
      { cmd: "plugin:updater|check", args: {} },
      { cmd: "plugin:updater|download", args: { rid: 3 } },
    ]);
  });

  it.each([
    { name: "nothing newer", check: null as Answer, download: null as Answer, closed: false },
    { name: "the check fails", check: fail("HTTP 500 fetching …"), download: null, closed: false },
    {
      name: "the signature does not verify",
      check: handle,
      download: fail("the update signature does not verify"),
      closed: true,
    },
  ])("offers nothing when $name", async ({ check, download, closed }) => {
    answers.set("plugin:updater|check", check);
    answers.set("plugin:updater|download", download);
    answers.set("plugin:resources|close", null);
    await expect(findLauncherUpdate()).resolves.toBeNull();
    expect(calls.some((c) => c.cmd === "plugin:resources|close")).toBe(closed);
  });
});

describe("the banner", () => {
  it("reads as the launcher's own text", () => {
    const { container } = render(<UpdateBanner update={{ rid: 3, version: "0.2.0" }} />);
    expect(container.firstElementChild).toHaveClass("update-banner", { exact: true });
    expect(container.firstElementChild).toHaveTextContent(
      "A launcher update is ready — Restart to apply",
    );
  });

  it("installs then restarts; after a failed install it stays and installs again", async () => {
    let installs = 0;
    answers.set("plugin:updater|install", () => {
      installs += 1;
      if (installs === 1) throw "cannot prepare the update beside …";
      return null;
    });
    answers.set("plugin:process|restart", null);
    render(<UpdateBanner update={{ rid: 3, version: "0.2.0" }} />);
    const button = screen.getByRole("button", { name: "Restart to apply" });

    await userEvent.click(button);
    await waitFor(() => expect(installs).toBe(1));
    expect(calls.map((c) => c.cmd)).toEqual(["plugin:updater|install"]);
    expect(screen.getByRole("button", { name: "Restart to apply" })).toBeInTheDocument();

    await userEvent.click(button);
    await waitFor(() =>
      expect(calls).toEqual([
        { cmd: "plugin:updater|install", args: { rid: 3 } },
        { cmd: "plugin:updater|install", args: { rid: 3 } },
        { cmd: "plugin:process|restart", args: {} },
      ]),
    );
  });
});
