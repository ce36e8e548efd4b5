// The page's only way to the launcher back end.
//
// The host injects a frozen `window.__TOLMO_IPC__` before any page script
// runs. Every call, event subscription and host operation goes through this
// module; views import the functions below and never touch the global.
// Failures come through exactly as the host gives them: every application
// command rejects with one human-readable string, which views show as is.

/** The session record held by the page while signed in. Key order: token, username. */
export interface SessionResult {
  token: string;
  username: string;
}

/** The `args` argument of `login`. */
export interface LoginArgs {
  email: string;
  password: string;
}

export type VersionStatus = "up_to_date" | "update_available" | "not_installed";

export interface VersionCheckResult {
  status: VersionStatus;
  local_version: string;
  latest_version: string;
}

export type ProgressPhase = "downloading" | "extracting" | "done";

/** Payload of the `update_progress` event. */
export interface ProgressPayload {
  phase: ProgressPhase;
  progress: number;
  total: number;
  message: string;
}

export type VerifyPhase = "verifying" | "repairing" | "done";

/** Payload of the `verify_progress` event: files checked, or bytes fetched for a repair. */
export interface VerifyProgressPayload {
  phase: VerifyPhase;
  progress: number;
  total: number;
  message: string;
}

/**
 * What `verify_install` found: damaged paths relative to the install folder,
 * "/"-separated and sorted. `recorded: false` for a game installed without a
 * record of its files, which only a reinstall can vouch for.
 */
export interface VerifyResult {
  checked: number;
  damaged: string[];
  recorded?: false;
}

/** What `repair_install` brought back; `reinstalled` when it reinstalled the game instead. */
export interface RepairResult {
  repaired: string[];
  reinstalled?: true;
}

export type MovePhase = "copying" | "verifying" | "done";

/** Payload of the `move_progress` event: bytes copied, then bytes read back. */
export interface MoveProgressPayload {
  phase: MovePhase;
  progress: number;
  total: number;
  message: string;
}

/** What holds an install folder while a run is under way. */
export type RunKind = "download" | "repair" | "verify";

/**
 * The download state of an install folder, kept by the back end across
 * page loads and launcher starts. `version` is the archive under way ("" when
 * idle or not known), `received` and `total` its bytes (`total` 0 when not
 * known); `run` is given while running.
 */
export interface DownloadStatus {
  state: "running" | "paused" | "interrupted" | "idle";
  version: string;
  received: number;
  total: number;
  run?: RunKind;
}

/** What a run would cost: bytes fetched, bytes written, archives touched. */
export interface UpdatePlan {
  download: number;
  write: number;
  archives: number;
}

type NoArgs = Record<string, never>;

/** Each application command with the argument object it reads and what it resolves with. */
export interface Commands {
  login: { args: { args: LoginArgs }; result: SessionResult };
  logout: { args: { token: string }; result: null };
  validate_session: { args: { token: string }; result: null };
  store_token: { args: { token: string; username: string }; result: null };
  load_token: { args: NoArgs; result: SessionResult | null };
  delete_token: { args: NoArgs; result: null };
  get_default_install_dir: { args: NoArgs; result: string };
  check_version: { args: { installDir: string }; result: VersionCheckResult };
  download_update: { args: { installDir: string }; result: null };
  verify_install: { args: { installDir: string }; result: VerifyResult };
  repair_install: { args: { installDir: string }; result: RepairResult };
  move_install: { args: { from: string; to: string }; result: null };
  launch_game: { args: { installDir: string; sessionToken: string }; result: null };
  download_status: { args: { installDir: string }; result: DownloadStatus };
  pause_download: { args: { installDir: string }; result: null };
  cancel_download: { args: { installDir: string }; result: null };
  set_download_limit: { args: { bytesPerSecond: number }; result: null };
  plan_update: { args: { installDir: string }; result: UpdatePlan };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandResult<C extends CommandName> = Commands[C]["result"];

/** Events the back end sends, with their payloads. */
export interface Events {
  update_progress: ProgressPayload;
  verify_progress: VerifyProgressPayload;
  move_progress: MoveProgressPayload;
}

export const UPDATE_PROGRESS = "update_progress" satisfies keyof Events;
export const VERIFY_PROGRESS = "verify_progress" satisfies keyof Events;
export const MOVE_PROGRESS = "move_progress" satisfies keyof Events;

/** What a listener receives for each emitted event. */
export interface EventRecord<T> {
  event: string;
  /** The number of the listener registration. */
  id: number;
  payload: T;
}

export type EventHandler<T> = (record: EventRecord<T>) => void;
export type UnlistenFn = () => Promise<void>;

/** The object the host injects. */
export interface HostIpc {
  invoke(cmd: string, args?: object | ArrayBuffer | ArrayBufferView): Promise<unknown>;
  transformCallback(fn: (record: never) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    readonly __TOLMO_IPC__?: HostIpc;
  }
}

const HOST_MISSING = "The launcher host is not available";

// Looked up on every call rather than once at import, so that a page opened
// outside the launcher (the dev server in a plain browser) still loads and
// only its calls fail.
function host(): HostIpc {
  const ipc = window.__TOLMO_IPC__;
  if (ipc === undefined) throw HOST_MISSING;
  return ipc;
}

// Commands without arguments may be called with none; the rest need theirs.
type ArgsParam<C extends CommandName> =
  NoArgs extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

/** Calls an application command. Rejects with the command's error string. */
export function invoke<C extends CommandName>(
  name: C,
  ...[args]: ArgsParam<C>
): Promise<CommandResult<C>> {
  return invokeHost(name, args ?? {}) as Promise<CommandResult<C>>;
}

/**
 * Calls any name the host accepts, typically a host operation
 * ("plugin:" + service + "|" + operation). The result is untyped; wrap it
 * in a typed helper below when a view needs it.
 */
export async function invokeHost(
  name: string,
  args: object | ArrayBuffer | ArrayBufferView = {},
): Promise<unknown> {
  return host().invoke(name, args);
}

/**
 * Subscribes to an event. The handler gets one record per emitted event, in
 * emission order. Resolves with a function that ends the subscription.
 */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const ipc = host();
  const handlerId = ipc.transformCallback(handler);
  let eventId: unknown;
  try {
    eventId = await ipc.invoke("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: handlerId,
    });
  } catch (error) {
    // Nothing was registered, so nothing will ever call the handler.
    ipc.unregisterCallback(handlerId);
    throw error;
  }
  return async () => {
    ipc.unregisterCallback(handlerId);
    await ipc.invoke("plugin:event|unlisten", { event, eventId });
  };
}

/** The launcher's own version, as compiled into it. */
export async function appVersion(): Promise<string> {
  return (await invokeHost("plugin:app|version")) as string;
}
