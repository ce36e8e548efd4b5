// SPDX-License-Identifier: MIT
// The launcher updating itself in the real window: the demo update host
// offers the newer demo build that a development build publishes (its
// version raised, signed with the build's own key), the banner comes up
// over the sign-in screen, and "Restart to apply" swaps a copy of the
// bundle and restarts into the new build.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { buildDir, makeProfile, startSession } from './session.mjs';
import { saveScreen, startDemoServices } from './services.mjs';

const byText = (tag, text) => ({ xpath: `//${tag}[normalize-space(.)=${JSON.stringify(text)}]` });
const updateDir = path.join(buildDir, 'update');
const newerLauncher = path.join(updateDir, 'next/Tolmo Launcher.app/Contents/MacOS/Launcher');

async function signInScreen(driver) {
  return driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
}

async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await check()) return;
    await sleep(100);
  }
  throw new Error(`timed out waiting until ${what}`);
}

const inode = (file) => {
  try {
    return fs.statSync(file).ino;
  } catch {
    return null;
  }
};

describe('the launcher updating itself', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmo-selfupdate-'));
  const bundle = path.join(work, 'apps', 'Tolmo Launcher.app');
  const launcher = path.join(bundle, 'Contents/MacOS/Launcher');
  let offering;
  let nothingNewer;

  // Each run drives a copy of the build's bundle, which the update replaces.
  const startCopy = (services) => {
    const profile = makeProfile();
    const tmp = path.join(profile.dir, 'tmp');
    fs.mkdirSync(tmp);
    return startSession(profile, {
      args: services.launcherArgs,
      env: { TOLMO_LAUNCHER: launcher, TMPDIR: tmp },
    });
  };

  before(async () => {
    assert.ok(fs.existsSync(path.join(updateDir, 'update.json')), 'the build publishes its update');
    fs.cpSync(path.join(buildDir, 'Tolmo Launcher.app'), bundle, {
      recursive: true,
      verbatimSymlinks: true,
    });
    offering = await startDemoServices({ args: ['--offer-launcher-update', updateDir] });
    nothingNewer = await startDemoServices();
  });

  after(async () => {
    await offering?.stop();
    await nothingNewer?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('shows no banner when nothing newer is published', async () => {
    const session = await startCopy(nothingNewer);
    try {
      await signInScreen(session.driver);
      // The check is one request to a local host; give it ample time.
      await sleep(3000);
      assert.equal((await session.driver.findElements({ css: '.update-banner' })).length, 0);
    } finally {
      await session.end();
    }
  });

  test('offers the newer build over the sign-in screen and restarts into it', async () => {
    const session = await startCopy(offering);
    const { driver } = session;
    let pid = null;
    try {
      await signInScreen(driver);
      await driver.wait(
        async () => (await driver.findElements({ css: '.update-banner' })).length === 1,
        20000,
      );
      const banner = await driver.findElement({ css: '.update-banner' });
      assert.equal(await banner.getText(), 'A launcher update is ready — Restart to apply');
      const look = await driver.executeScript(`
        const b = document.querySelector('.update-banner').getBoundingClientRect();
        return { top: b.top, width: b.width, signIn: document.querySelectorAll('#email').length };`);
      assert.deepEqual(look, { top: 0, width: 900, signIn: 1 });
      await saveScreen(driver, 'update-banner');

      pid = Number(execFileSync('pgrep', ['-f', '-n', launcher], { encoding: 'utf8' }).trim());
      const before = inode(`/proc/${pid}/exe`);
      assert.equal(before, inode(launcher));
      await driver.findElement(byText('button', 'Restart to apply')).click();

      // The bundle's path now holds the newer build, whole, and the same
      // process has started again from it.
      await until('the bundle holds the newer build', () =>
        fs.readFileSync(launcher).equals(fs.readFileSync(newerLauncher)),
      );
      await until('the launcher runs the newer build', () => {
        const now = inode(`/proc/${pid}/exe`);
        return now !== null && now !== before && now === inode(launcher);
      });
      assert.deepEqual(
        fs.readdirSync(path.dirname(bundle)).filter((name) => name.startsWith('.')),
        [],
      );
      await until('its window is up', () => {
        try {
          execFileSync('xprop', ['-name', 'Tolmo', 'WM_NAME'], { stdio: 'ignore' });
          return true;
        } catch {
          return false;
        }
      });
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

    // Started again, the new build shows its version and, being as new as
    // what the host publishes, no banner.
    const again = await startCopy(offering);
    try {
      await signInScreen(again.driver);
      await again.driver.findElement({ css: '#email' }).sendKeys('demo@tolmo.example');
      await again.driver.findElement({ css: '#password' }).sendKeys('tolmo-demo');
      await again.driver.findElement(byText('button', 'Sign In')).click();
      await again.driver.wait(
        async () => (await again.driver.findElements({ css: 'button[title="Settings"]' })).length,
        15000,
      );
      await again.driver.findElement({ css: 'button[title="Settings"]' }).click();
      const dialog = await again.driver.findElement({ css: '[role=dialog]' });
      await again.driver.wait(async () => (await dialog.getText()).includes('v0.2.0'), 10000);
      assert.equal((await again.driver.findElements({ css: '.update-banner' })).length, 0);
      await saveScreen(again.driver, 'updated-settings');
    } finally {
      await again.end();
    }
  });
});
