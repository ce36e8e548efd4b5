// SPDX-License-Identifier: MIT
// What page script sends can never crash or wedge the launcher: hostile
// messages, reloads while events flow, navigation to other hosts of the
// program's scheme, and the remote inspector's environment variables.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { invoke, makeProfile, startSession } from './session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const build = path.resolve(root, process.env.TOLMO_BUILD ?? 'build/debug');

// Posts one raw message as page script can, past the bridge's own invoke;
// settles with the answer text, or with {rejected} when WebKit refuses it.
async function post(driver, message) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.tolmo.postMessage(arguments[0]).then(
       (reply) => done(reply), (error) => done({ rejected: String(error) }));`,
    message,
  );
}

// A message built in the page, so that huge ones need not cross WebDriver.
async function postBuilt(driver, build) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const message = (${build})();
     window.webkit.messageHandlers.tolmo.postMessage(message).then(
       (reply) => done(reply), (error) => done({ rejected: String(error) }));`,
  );
}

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

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.end();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

describe('hostile page messages', () => {
  const profile = makeProfile();
  let session;
  before(async () => {
    session = await startSession(profile);
  });
  after(async () => {
    await session?.end();
  });

  test('are answered with a text, never a crash', async () => {
    const { driver } = session;
    const cut = 'n'.repeat(200) + '...';
    const cases = [
      [
        '60,000 levels of nesting',
        `() => '{"cmd":"no_such_command","payload":{"a":' + '['.repeat(60000) + ']'.repeat(60000) + '}}'`,
        { error: 'malformed page call' },
      ],
      [
        'a 32 MB message',
        `() => '{"cmd":"get_default_install_dir","payload":{"p":"' + 'x'.repeat(32 << 20) + '"}}'`,
        { error: 'page call too large' },
      ],
      [
        'a long command name',
        `() => '{"cmd":"' + 'n'.repeat(500000) + '"}'`,
        { error: `Command ${cut} not found` },
      ],
      ['not a string', `() => 5`, { error: 'malformed page call' }],
    ];
    for (const [what, build, expected] of cases) {
      const reply = await postBuilt(driver, build);
      assert.equal(typeof reply, 'string', `${what}: ${JSON.stringify(reply)}`);
      assert.deepEqual(JSON.parse(reply), expected, what);
    }
    assert.deepEqual(JSON.parse(await post(driver, '{"cmd":"logout","bytes":true}')), {
      error:
        'invalid args `token` for command `logout`: command logout expected a value for key token but the IPC call used a bytes payload',
    });
    // Alive and answering at once.
    assert.deepEqual(await invoke(driver, 'plugin:app|version'), { ok: '0.1.9' });
  });

  test('navigation to another host of the scheme is refused', async () => {
    const { driver } = session;
    await driver.executeScript("localStorage.setItem('installDir', '/games/kept')");
    for (const address of [
      'tolmo://evil.example/index.html',
      'tolmo://localhost.evil.example/index.html',
      'tolmo://localhost:1/index.html',
    ]) {
      await driver.executeScript('location.href = arguments[0]', address);
      await driver.sleep(300);
      assert.equal(await driver.executeScript('return location.href'), 'tolmo://localhost/index.html');
    }
    assert.equal(await driver.executeScript("return localStorage.getItem('installDir')"), '/games/kept');
    assert.deepEqual(await invoke(driver, 'plugin:app|version'), { ok: '0.1.9' });
  });
});

// The content host of the development build, with a base archive that
// trickles in slowly enough to reload the page in the middle of it.
async function startSlowContentHost() {
  const certDir = path.join(build, 'devserver');
  execFileSync(
    'python3',
    ['-c', 'import sys; from tolmo_devserver import certs; certs.ensure_certificates(sys.argv[1])', certDir],
    { env: { ...process.env, PYTHONPATH: path.join(root, 'tools/devserver') } },
  );
  const timers = new Set();
  const server = https.createServer(
    {
      cert: fs.readFileSync(path.join(certDir, 'server.pem')),
      key: fs.readFileSync(path.join(certDir, 'server.key')),
    },
    (request, response) => {
      if (request.url === '/version-history.json') {
        response.setHeader('Content-Type', 'application/json');
        response.end(
          JSON.stringify({
            latestVersion: '1.0.0',
            currentBase: '1.0.0',
            versions: [{ version: '1.0.0', type: 'base' }],
          }),
        );
        return;
      }
      // 64 MB announced, 16 KB every 20 ms: minutes of progress events.
      response.writeHead(200, { 'Content-Length': String(64 << 20) });
      const timer = setInterval(() => response.write(Buffer.alloc(16384)), 20);
      timers.add(timer);
      response.on('close', () => {
        clearInterval(timer);
        timers.delete(timer);
      });
    },
  );
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(47802, '127.0.0.1', resolve);
  });
  return {
    close() {
      for (const timer of timers) clearInterval(timer);
      server.closeAllConnections();
      server.close();
    },
  };
}

describe('a page reload during a download', () => {
  test("delivers events only to the new page's listeners", async (t) => {
    let host;
    try {
      host = await startSlowContentHost();
    } catch (error) {
      t.skip(`the development content port is taken (${error.code})`);
      return;
    }
    const profile = makeProfile();
    // This host publishes no catalogue signature.
    const session = await startSession(profile, { args: ['--content-pubkey', ''] });
    const installDir = fs.mkdtempSync(path.join(profile.dir, 'game-'));
    try {
      const { driver } = session;
      const started = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const ipc = window.__TOLMO_IPC__;
         window.oldRecords = [];
         const handler = ipc.transformCallback((record) => window.oldRecords.push(record));
         ipc.invoke('plugin:event|listen',
                    { event: 'update_progress', target: { kind: 'Any' }, handler })
           .then(() => {
             ipc.invoke('download_update', { installDir: arguments[0] }).catch(() => {});
             done(handler);
           }, (error) => done({ error }));`,
        installDir,
      );
      assert.equal(started, 1);
      await driver.wait(async () => (await driver.executeScript('return window.oldRecords.length')) > 3, 10000);

      await driver.navigate().refresh();
      await driver.wait(
        async () => (await driver.executeScript('return document.readyState')) === 'complete',
        10000,
      );
      // The new page numbers its callbacks from 1 again: its handler 1
      // listens to another event, its handler 2 to the progress.
      const handlers = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const ipc = window.__TOLMO_IPC__;
         window.otherRecords = [];
         window.progressRecords = [];
         const other = ipc.transformCallback((record) => window.otherRecords.push(record));
         const progress = ipc.transformCallback((record) => window.progressRecords.push(record));
         Promise.all([
           ipc.invoke('plugin:event|listen', { event: 'news_ready', target: { kind: 'Any' }, handler: other }),
           ipc.invoke('plugin:event|listen', { event: 'update_progress', target: { kind: 'Any' }, handler: progress }),
         ]).then(() => done([other, progress]), (error) => done({ error }));`,
      );
      assert.deepEqual(handlers, [1, 2]);
      await driver.wait(
        async () => (await driver.executeScript('return window.progressRecords.length')) > 3,
        10000,
      );
      const seen = await driver.executeScript(
        'return { other: window.otherRecords, progress: window.progressRecords.slice(0, 3) }',
      );
      assert.deepEqual(seen.other, []);
      for (const record of seen.progress) {
        assert.equal(record.event, 'update_progress');
        assert.equal(record.payload.phase, 'downloading');
      }
    } finally {
      await session.end();
      host.close();
    }
  });
});

describe('the remote inspector', () => {
  test('does not listen where the environment says, off loopback', async () => {
    const port = await freePort();
    const profile = makeProfile();
    process.env.WEBKIT_INSPECTOR_HTTP_SERVER = `0.0.0.0:${port}`;
    let session;
    try {
      session = await startSession(profile);
      assert.deepEqual(await invoke(session.driver, 'plugin:app|version'), { ok: '0.1.9' });
      assert.equal(await portOpen(port), false);
    } finally {
      delete process.env.WEBKIT_INSPECTOR_HTTP_SERVER;
      await session?.end();
    }
  });
});
