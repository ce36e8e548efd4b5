// SPDX-License-Identifier: MIT
// Real services for the window's journeys: the demo services on free ports
// with a state directory of their own, and a key ring (gnome-keyring's
// Secret Service) on a private D-Bus session bus.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { buildDir } from './session.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Saves what the window shows as build/.../e2e-screens/NAME.png.
export async function saveScreen(driver, name) {
  const dir = path.join(buildDir, 'e2e-screens');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  // The snapshot is of the last composited frame: let the newest one land.
  await driver.executeAsyncScript(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
  await driver.sleep(400);
  fs.writeFileSync(file, await driver.takeScreenshot(), 'base64');
  return file;
}

// The first line of a child's output that parses as a JSON object.
function firstJsonLine(child, what, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), timeoutMs);
    lines.on('line', (line) => {
      try {
        const value = JSON.parse(line);
        if (value !== null && typeof value === 'object') {
          clearTimeout(timer);
          resolve(value);
        }
      } catch {
        // not the report line
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended early (status ${code})`));
    });
  });
}

function stopper(child) {
  return () =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    });
}

// The demo services (account, content, update) on free ports. `rate` paces
// the game archives (bytes per second) so that a download takes a while.
// Gives the flags that point a launcher at them, a bundle that it trusts
// (the CA for the back end, the server's own certificate for the web view),
// and the files where the demo game and the account service record what
// happened. `args` are further flags of tolmo-devserver.
export async function startDemoServices({ rate = 0, args = [] } = {}) {
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmo-demo-'));
  const child = spawn(
    path.join(root, 'tools/devserver/tolmo-devserver'),
    [
      '--state-dir', stateDir,
      '--port-account', '0', '--port-content', '0', '--port-update', '0',
      '--content-rate', String(rate),
      // Signed with the key the development build trusts.
      '--content-signing-key', path.join(buildDir, 'content-key', 'development.key'),
      ...args,
    ],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  );
  const ready = await firstJsonLine(child, 'the demo services');
  const bundle = path.join(stateDir, 'trust.pem');
  fs.writeFileSync(bundle, fs.readFileSync(ready.ca, 'utf8') + fs.readFileSync(ready.cert, 'utf8'));
  const url = (name) => `https://localhost:${ready.ports[name]}`;
  const readLines = (file) =>
    fs.existsSync(file)
      ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      : [];
  return {
    stateDir,
    urls: { account: url('account'), content: url('content'), update: url('update') },
    launcherArgs: [
      '--account-url', url('account'),
      '--content-url', url('content'),
      '--update-url', url('update'),
      '--ca-file', bundle,
    ],
    gameRuns: () => readLines(path.join(stateDir, 'demo-game-runs.jsonl')),
    redemptions: () => readLines(path.join(stateDir, 'launcher-token-redemptions.jsonl')),
    stop: stopper(child),
  };
}

const keyringScript = `
printf %s "e2e-keyring-password" |
  gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null 2>&1 &
ready=false
for _ in $(seq 400); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \\
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
     grep -q 'boolean true'; then
    ready=true
    break
  fi
  sleep 0.05
done
printf '{"ready":%s,"bus":"%s"}\\n' "$ready" "$DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null
`;

// A private session bus with an unlocked key ring on it, its files in a
// directory of its own. `env` is what a launcher needs to use it.
export async function startKeyring() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmo-keyring-'));
  const env = {};
  for (const [name, sub] of [
    ['HOME', 'home'],
    ['XDG_RUNTIME_DIR', 'runtime'],
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
  ]) {
    fs.mkdirSync(path.join(dir, sub), { mode: 0o700 });
    env[name] = path.join(dir, sub);
  }
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', keyringScript], {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'ignore'],
    detached: true,
  });
  const report = await firstJsonLine(child, 'the key ring');
  if (!report.ready) throw new Error('the Secret Service did not appear on the bus');
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: report.bus },
    // Closing its input ends the session script; the group takes the daemon along.
    stop: () =>
      new Promise((resolve) => {
        child.once('exit', () => resolve());
        child.stdin.end();
        try {
          process.kill(-child.pid, 'SIGTERM');
        } catch {
          resolve();
        }
      }),
  };
}
