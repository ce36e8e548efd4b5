// An in-memory launcher host for the page's tests: it stands where the real
// host injects window.__TOLMO_IPC__, answers calls from a table, records
// them, and delivers events to registered listeners as the host does.
import type { HostIpc } from "../bridge";

export interface Call {
  cmd: string;
  args: unknown;
}

type Answer = (args: unknown) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** An answer that rejects with the given value. */
export function rejectWith(reason: unknown): Answer {
  return () => Promise.reject(reason);
}

export class FakeHost implements HostIpc {
  calls: Call[] = [];
  answers = new Map<string, Answer>();
  private callbacks = new Map<number, (record: unknown) => void>();
  private listeners = new Map<number, { event: string; handler: number }>();
  private nextId = 1;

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
    this.answers.set("plugin:app|version", () => "0.1.9");
  }

  /** Sets how a name is answered: a value, or a function of the arguments. */
  answer(cmd: string, value: unknown): this {
    this.answers.set(cmd, typeof value === "function" ? (value as Answer) : () => value);
    return this;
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

  /** How many listeners of an event are registered and still reachable. */
  listenerCount(event: string): number {
    return [...this.listeners.values()].filter(
      (l) => l.event === event && this.callbacks.has(l.handler),
    ).length;
  }

  /** The arguments of each call of one name, in order. */
  argsOf(cmd: string): unknown[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  install(): this {
    Object.defineProperty(window, "__TOLMO_IPC__", { value: this, configurable: true });
    return this;
  }
}

export function uninstallHost() {
  Reflect.deleteProperty(window, "__TOLMO_IPC__");
}
