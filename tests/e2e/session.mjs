// SPDX-License-Identifier: MIT
// Drives the real launcher window through WebKitWebDriver.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { Builder } = require('selenium-webdriver');

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const build = path.resolve(root, process.env.TOLMO_BUILD ?? 'build/debug');
export const buildDir = build;
export const launcherPath = path.join(build, 'Tolmo Launcher.app/Contents/MacOS/Launcher');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.end();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await sleep(50);
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

// A fresh per-user profile (data and cache directories) for one test.
// Its bin/ holds a stand-in for xdg-open that records each address it is
// asked to open in opened.txt.
export function makeProfile() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmo-e2e-'));
  const bin = path.join(dir, 'bin');
  const openedFile = path.join(dir, 'opened.txt');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`, {
    mode: 0o755,
  });
  return { dir, bin, openedFile, exitFile: path.join(dir, 'exit-status') };
}

export function openedAddresses(profile) {
  return fs.existsSync(profile.openedFile)
    ? fs.readFileSync(profile.openedFile, 'utf8').split('\n').filter(Boolean)
    : [];
}

// Starts WebKitWebDriver and one session whose browser is the launcher,
// with extra launcher arguments and environment when given.
export async function startSession(profile, { args = [], env = {} } = {}) {
  const port = await freePort();
  fs.rmSync(profile.exitFile, { force: true });
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(profile.dir, 'data'),
      XDG_CACHE_HOME: path.join(profile.dir, 'cache'),
      TOLMO_LAUNCHER: launcherPath,
      TOLMO_EXIT_FILE: profile.exitFile,
      PATH: `${profile.bin}:${process.env.PATH}`,
      ...env,
    },
    stdio: 'ignore',
  });
  await waitForPort(port, 10000);
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'tolmo-launcher',
      'webkitgtk:browserOptions': {
        binary: path.join(here, 'launcher-wrapper.sh'),
        args: ['--automation', ...args],
      },
    })
    .build();
  await driver.wait(
    async () => (await driver.executeScript('return document.readyState')) === 'complete',
    10000,
  );
  return {
    driver,
    // The WebKitWebDriver of this session; the launcher runs below it.
    driverPid: driverProcess.pid,
    async end() {
      await driver.quit().catch(() => {});
      driverProcess.kill();
    },
  };
}

// Calls the back end the way the page does; settles with {ok} or {error}.
export async function invoke(driver, name, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__TOLMO_IPC__.invoke(arguments[0], arguments[1]).then(
       (ok) => done({ ok }), (error) => done({ error }));`,
    name,
    args,
  );
}

export async function waitForExitStatus(profile, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (fs.existsSync(profile.exitFile)) {
      const text = fs.readFileSync(profile.exitFile, 'utf8').trim();
      if (text !== '') return Number(text);
    }
    await sleep(50);
  }
  return null;
}

// The size hints the window gives the window manager (min = max when fixed).
export function windowSizeHints(title) {
  return execFileSync('xprop', ['-name', title, 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
}
