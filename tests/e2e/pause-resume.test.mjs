// SPDX-License-Identifier: MIT
// Pausing and resuming a download in the real window against a paced
// content host: the status line while bytes flow, and a pause that a new
// launcher finds and resumes to the end. The screens of the first launcher
// are saved as PNGs under the build directory.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeProfile, startSession, waitForExitStatus } from './session.mjs';
import { saveScreen, startDemoServices, startKeyring } from './services.mjs';

const byText = (tag, text) => ({ xpath: `//${tag}[normalize-space(.)=${JSON.stringify(text)}]` });
const ENTER = '\uE007';

// The action button and the status line (or the cancel question in its place).
const FOOTER = `
  const footer = document.querySelector('footer');
  if (!footer) return null;
  const button = footer.querySelector('button');
  return { label: button.textContent, disabled: button.disabled,
           status: button.nextElementSibling.textContent };`;

async function waitForFooter(driver, matches, what, timeoutMs = 30000) {
  let last = null;
  await driver
    .wait(async () => {
      last = await driver.executeScript(FOOTER);
      return last !== null && matches(last);
    }, timeoutMs)
    .catch(() => {
      throw new Error(`footer stayed ${JSON.stringify(last)}, wanted ${what}`);
    });
  return last;
}

// A screenshot with the pointer off the footer, so that no tooltip holds it up.
async function shot(driver, name) {
  await driver.actions().move({ x: 300, y: 300 }).perform();
  await driver.sleep(1000);
  return saveScreen(driver, name);
}

const BYTES = String.raw`\d+(\.\d)? (B|kB|MB|GB)`;
// "412 kB of 1.1 MB · 150 kB/s · 5 s left"
const FLOWING = new RegExp(`^${BYTES} of ${BYTES} · ${BYTES}/s`);
const PAUSED = new RegExp(`^Paused — ${BYTES} of ${BYTES}$`);

// The archives in the staging folder (what a download keeps between runs).
const kept = (installDir) => {
  const staging = path.join(installDir, '.patch_tmp');
  return fs.existsSync(staging) ? fs.readdirSync(staging).filter((n) => n.endsWith('.zip')) : [];
};

describe('pausing and resuming a download in the real window', () => {
  let services;
  let keyring;
  let session;

  before(async () => {
    // About 7 s for the base archive: time to watch it, pause and cancel.
    services = await startDemoServices({ rate: 150_000 });
    keyring = await startKeyring();
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await services?.stop();
  });

  const start = async (profile) => {
    await session?.end();
    session = await startSession(profile, { args: services.launcherArgs, env: keyring.env });
    return session.driver;
  };
  const closeWindow = async (profile) => {
    await session.driver.close();
    assert.equal(await waitForExitStatus(profile), 0);
    await session.end();
    session = null;
  };

  // Signs in and points the launcher at `installDir`; the panel offers Download.
  const signInTo = async (driver, installDir) => {
    await driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
    await driver.findElement({ css: '#email' }).sendKeys('demo@tolmo.example');
    await driver.findElement({ css: '#password' }).sendKeys('tolmo-demo', ENTER);
    await waitForFooter(driver, (f) => f.label === 'Download', 'Download');
    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    const field = await driver.findElement({ css: '[role=dialog] input' });
    await field.clear();
    await field.sendKeys(installDir);
    await driver.findElement(byText('button', 'Save')).click();
    await waitForFooter(driver, (f) => f.label === 'Download' && f.status === 'Not installed',
      'Download / Not installed');
  };

  const startFlowing = async (driver) => {
    await driver.findElement(byText('button', 'Download')).click();
    return waitForFooter(driver, (f) => FLOWING.test(f.status), 'received of total with a speed');
  };

  test('a paused download is found paused by a new launcher and resumes to the end', async () => {
    const profile = makeProfile();
    const installDir = path.join(profile.dir, 'games', 'Tolmo');
    let driver = await start(profile);
    await signInTo(driver, installDir);

    await startFlowing(driver);
    await shot(driver, 'download-flowing');

    await driver.findElement({ css: 'button[aria-label="Pause download"]' }).click();
    const paused = await waitForFooter(driver, (f) => f.label === 'Resume' && PAUSED.test(f.status),
      'Resume / Paused — … of …');
    assert.equal(paused.disabled, false);
    assert.ok(kept(installDir).length > 0, 'the bytes so far are kept');
    await shot(driver, 'download-paused');

    // A new launcher on the same data and folder, signed in from the key ring.
    await closeWindow(profile);
    driver = await start(profile);
    const found = await waitForFooter(driver, (f) => f.label === 'Resume',
      'Resume after the restart', 45000);
    assert.match(found.status, PAUSED);
    assert.equal(found.status, paused.status, 'the same bytes are kept across the restart');
    // No screenshot in the second session: WebKitWebDriver's snapshot there
    // has hung now and then, holding the journey up for good.

    await driver.findElement(byText('button', 'Resume')).click();
    await waitForFooter(driver, (f) => f.label === 'Play' && f.status.startsWith('Up to date — v'),
      'Play / Up to date', 90000);
    assert.ok(fs.existsSync(path.join(installDir, 'version.txt')));
    await session.end();
    session = null;
  });
});
