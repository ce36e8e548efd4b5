// SPDX-License-Identifier: MIT
// The process service's restart while a download hangs on its connection:
// the new run (the same process id) and its new web-view helpers hold no
// descriptor of the old run, the abandoned connection closes, and no helper
// of the old run is left behind as a zombie.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launcherPath, makeProfile, startSession } from './session.mjs';

// Accepts connections and never answers, so a download waits on its socket.
function startSilentServer() {
  const connections = [];
  const server = net.createServer((socket) => {
    const connection = { closed: false };
    connections.push(connection);
    socket.on('error', () => {});
    socket.resume(); // reads on, so that the client's end is seen
    socket.on('close', () => {
      connection.closed = true;
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        connections,
        stop: () => server.close(),
      }),
    );
  });
}

function children(pid) {
  const found = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const listed = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
      found.push(...listed.split(' ').filter(Boolean).map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  return found;
}

// The one-letter state of a process ("Z" for a zombie), null when gone.
// The launcher process below a WebKitWebDriver (through the wrapper script).
function ownLauncher(driverPid) {
  const below = [driverPid];
  for (let i = 0; i < below.length; i++) {
    try {
      below.push(...children(below[i]));
    } catch {
      // ended meanwhile
    }
  }
  const found = below.find((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === launcherPath;
    } catch {
      return false;
    }
  });
  assert.ok(found, 'the session runs a launcher');
  return found;
}

function processState(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0];
  } catch {
    return null;
  }
}

// What each descriptor above 2 of a process is ("socket:[123]", a path, ...).
function descriptors(pid) {
  const held = new Map();
  let names = [];
  try {
    names = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    // the process is gone
  }
  for (const name of names) {
    if (Number(name) <= 2) continue;
    try {
      held.set(Number(name), fs.readlinkSync(`/proc/${pid}/fd/${name}`));
    } catch {
      // closed meanwhile
    }
  }
  return held;
}

// Sockets and pipes are new objects wherever they are made, so one seen in
// the new run is one it inherited (as is the file held for the test).
const isUnique = (target) => /^(socket|pipe):\[\d+\]$/.test(target);

function uniqueObjects(pids) {
  const objects = new Set();
  for (const pid of pids) {
    for (const target of descriptors(pid).values()) if (isUnique(target)) objects.add(target);
  }
  return objects;
}

describe('restarting in place', () => {
  let silent;
  before(async () => {
    silent = await startSilentServer();
  });
  after(() => silent?.stop());

  test('leaves the new run no descriptor and no zombie of the old one', async () => {
    const profile = makeProfile();
    // The launcher starts holding a file open on descriptor 7 without
    // close-on-exec, as a descriptor inherited or opened by a library may be.
    const held = path.join(profile.dir, 'held-across-restart');
    fs.writeFileSync(held, '');
    const holding = path.join(profile.bin, 'launcher-holding-a-file');
    fs.writeFileSync(holding, `#!/bin/sh\nexec 7<'${held}'\nexec '${launcherPath}' "$@"\n`, {
      mode: 0o755,
    });
    const session = await startSession(profile, {
      args: ['--content-url', `https://127.0.0.1:${silent.port}`],
      env: { TOLMO_LAUNCHER: holding },
    });
    const { driver } = session;
    let pid = null;
    try {
      // This session's launcher (journeys beside this one run launchers of their own).
      pid = ownLauncher(session.driverPid);
      await driver.executeScript(
        `window.__TOLMO_IPC__.invoke('download_update', { installDir: arguments[0] }).catch(() => {});`,
        path.join(profile.dir, 'game'),
      );
      const deadline = Date.now() + 10000;
      while (silent.connections.length === 0 && Date.now() < deadline) await sleep(50);
      assert.equal(silent.connections.length, 1, 'the download connects');

      const oldHelpers = children(pid);
      assert.ok(oldHelpers.length > 0, 'the web view runs helper processes');
      const oldObjects = uniqueObjects([pid, ...oldHelpers]);
      oldObjects.add(held);
      assert.equal(descriptors(pid).get(7), held);

      // Asked for once the script has returned, as the window goes with it.
      await driver.executeScript(
        "setTimeout(() => window.__TOLMO_IPC__.invoke('plugin:process|restart', {}), 100);",
      );

      // The new run is up once it has helpers of its own. The old helpers
      // end on their own once the exec has closed their connections, which
      // takes them a moment; the new run then reaps them.
      let settled = false;
      const until = Date.now() + 20000;
      while (!settled && Date.now() < until) {
        await sleep(200);
        const now = children(pid);
        settled =
          now.some((child) => !oldHelpers.includes(child) && processState(child) !== 'Z') &&
          now.every((child) => !oldHelpers.includes(child) && processState(child) !== 'Z') &&
          silent.connections.every((connection) => connection.closed);
      }
      const helpers = children(pid);
      assert.ok(
        helpers.some((child) => !oldHelpers.includes(child)),
        'the new run starts its own web view',
      );
      assert.ok(
        silent.connections.every((connection) => connection.closed),
        'the abandoned download still holds its connection',
      );
      for (const holder of [pid, ...helpers]) {
        const inherited = [...descriptors(holder)].filter(([, target]) => oldObjects.has(target));
        assert.deepEqual(inherited, [], `descriptors of the old run held by ${holder}`);
      }
      assert.deepEqual(
        helpers.filter((child) => processState(child) === 'Z'),
        [],
        'zombies left of the old run',
      );
      assert.deepEqual(
        helpers.filter((child) => oldHelpers.includes(child)),
        [],
        'helpers of the old run still children of the new one',
      );
    } finally {
      await session.end();
      if (pid !== null) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // already gone
        }
      }
    }
  });
});
