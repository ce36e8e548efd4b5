import { afterEach, beforeEach, describe, expect, expectTypeOf, it } from "vitest";
import {
  appVersion,
  invoke,
  invokeHost,
  listen,
  type EventRecord,
  type HostIpc,
  type ProgressPayload,
  type SessionResult,
} from "./bridge";

interface Call {
  cmd: string;
  args: unknown;
}

// An in-memory stand-in for the host: it records every call, answers from a
// table of handlers, and delivers events to registered callbacks the way the
// host does (by handle, in the order emitted).
class FakeHost implements HostIpc {
  calls: Call[] = [];
  callbacks = new Map<number, (record: unknown) => void>();
  answers = new Map<string, (args: unknown) => unknown>();
  private nextId = 1;
  listeners = new Map<number, { event: string; handler: number }>();

  constructor() {
    this.answers.set("plugin:event|listen", (args) => {
      const { event, handler } = args as { event: string; handler: number };
      const id = this.nextId++;
      this.listeners.set(id, { event, handler });
      return id;
    });
    this.answers.set("plugin:event|unlisten", (args) => {
      this.listeners.delete((args as { eventId: number }).eventId);
      return null;
    });
  }

  invoke = async (cmd: string, args?: object | ArrayBuffer | ArrayBufferView) => {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (answer === undefined) throw `Command ${cmd} not found`;
    return answer(args);
  };

  transformCallback = (fn: (record: never) => void) => {
    const id = this.nextId++;
    this.callbacks.set(id, fn as (record: unknown) => void);
    return id;
  };

  unregisterCallback = (id: number) => {
    this.callbacks.delete(id);
  };

  emit(event: string, payload: unknown) {
    for (const [id, listener] of this.listeners) {
      if (listener.event !== event) continue;
      this.callbacks.get(listener.handler)?.({ event, id, payload });
    }
  }
}

let host: FakeHost;

beforeEach(() => {
  host = new FakeHost();
  Object.defineProperty(window, "__TOLMO_IPC__", { value: host, configurable: true });
});

afterEach(() => {
  Reflect.deleteProperty(window, "__TOLMO_IPC__");
});

describe("invoke", () => {
  it.each([
    [
      "login",
      { args: { email: "a@b.c", password: " pw " } },
      { args: { email: "a@b.c", password: " pw " } },
    ],
    ["check_version", { installDir: "/games/Tolmo" }, { installDir: "/games/Tolmo" }],
    [
      "launch_game",
      { installDir: "/g", sessionToken: "t" },
      { installDir: "/g", sessionToken: "t" },
    ],
    ["load_token", undefined, {}],
  ] as const)("forwards %s with its arguments", async (name, args, sent) => {
    host.answers.set(name, () => "answer");
    // The table mixes commands, so the per-command argument type cannot be named here.
    await expect(invoke(name as "load_token", args as never)).resolves.toBe("answer");
    expect(host.calls).toEqual([{ cmd: name, args: sent }]);
  });

  it("resolves with the host's value unchanged, null included", async () => {
    const session: SessionResult = { token: "tok", username: "player@example.com" };
    host.answers.set("load_token", () => session);
    host.answers.set("delete_token", () => null);
    await expect(invoke("load_token")).resolves.toBe(session);
    await expect(invoke("delete_token")).resolves.toBeNull();
  });

  it.each([
    ["the command's own text", "logout", "Network error: connection refused"],
    [
      "an argument error",
      "check_version",
      "invalid args `installDir` for command `check_version`: command check_version missing required key installDir",
    ],
  ])("rejects with %s as the very same string", async (_, name, text) => {
    host.answers.set(name, () => {
      throw text;
    });
    const outcome = invokeHost(name, {}).catch((error: unknown) => error);
    await expect(outcome).resolves.toBe(text);
  });

  it("passes host operations and byte payloads through untouched", async () => {
    host.answers.set("plugin:app|version", () => "0.1.9");
    host.answers.set("plugin:test|bytes", (args) => args);
    const bytes = new Uint8Array([1, 2, 3]);

    await expect(appVersion()).resolves.toBe("0.1.9");
    await expect(invokeHost("plugin:test|bytes", bytes)).resolves.toBe(bytes);
    await expect(invokeHost("plugin:process|exit")).rejects.toBe(
      "Command plugin:process|exit not found",
    );
    expect(host.calls.map((c) => c.args)).toEqual([{}, bytes, {}]);
  });

  it("rejects with a string when the page runs outside the launcher", async () => {
    Reflect.deleteProperty(window, "__TOLMO_IPC__");
    await expect(invoke("get_default_install_dir")).rejects.toBeTypeOf("string");
    await expect(listen("update_progress", () => {})).rejects.toBeTypeOf("string");
  });

  // Checked by the compiler only (never called): wrong names and arguments
  // must not build.
  void (() => {
    expectTypeOf(invoke("check_version", { installDir: "/g" })).resolves.toHaveProperty("status");
    expectTypeOf(invoke("load_token")).resolves.toEqualTypeOf<SessionResult | null>();
    // @ts-expect-error command names are matched exactly
    void invoke("Login");
    // @ts-expect-error logout needs its token
    void invoke("logout");
    // @ts-expect-error argument keys are camel case
    void invoke("check_version", { install_dir: "/g" });
  });
});

describe("listen", () => {
  const progress = (progress: number): ProgressPayload => ({
    phase: "downloading",
    progress,
    total: 3,
    message: `part ${progress}`,
  });

  it("registers with the event service and delivers records in emission order", async () => {
    const seen: EventRecord<ProgressPayload>[] = [];
    const unlisten = await listen<ProgressPayload>("update_progress", (r) => seen.push(r));

    const [registration] = host.calls;
    expect(registration).toEqual({
      cmd: "plugin:event|listen",
      args: { event: "update_progress", target: { kind: "Any" }, handler: expect.any(Number) },
    });
    const handlerId = (registration?.args as { handler: number }).handler;
    expect(host.callbacks.has(handlerId)).toBe(true);

    host.emit("update_progress", progress(1));
    host.emit("other_event", progress(9));
    host.emit("update_progress", progress(2));
    host.emit("update_progress", progress(3));

    const [registrationId] = host.listeners.keys();
    expect(seen).toEqual(
      [1, 2, 3].map((n) => ({
        event: "update_progress",
        id: registrationId,
        payload: progress(n),
      })),
    );

    await unlisten();
    expect(host.callbacks.has(handlerId)).toBe(false);
    expect(host.calls.at(-1)).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "update_progress", eventId: registrationId },
    });
    host.emit("update_progress", progress(4));
    expect(seen).toHaveLength(3);
  });

  it("keeps two listeners of one event independent", async () => {
    const a: number[] = [];
    const b: number[] = [];
    const stopA = await listen<number>("tick", (r) => a.push(r.payload));
    await listen<number>("tick", (r) => b.push(r.payload));

    host.emit("tick", 1);
    await stopA();
    host.emit("tick", 2);

    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
  });

  it("rejects with the host's text and drops the callback when registration fails", async () => {
    host.answers.set("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(listen("update_progress", () => {})).rejects.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
    expect(host.callbacks.size).toBe(0);
  });
});
