// SPDX-License-Identifier: MIT
// A player's journeys through the real window against the demo services:
// signing in, installing, patching, settings, playing, signing out, across
// restarts. Each screen is saved as a PNG under the build directory.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeProfile, startSession, waitForExitStatus } from './session.mjs';
import { saveScreen, startDemoServices, startKeyring } from './services.mjs';

const byText = (tag, text) => ({ xpath: `//${tag}[normalize-space(.)=${JSON.stringify(text)}]` });

// The action button and the status line, as the player reads them.
async function footer(driver) {
  return driver.executeScript(`
    const footer = document.querySelector('footer');
    if (!footer) return null;
    const button = footer.querySelector('button');
    const status = button.nextElementSibling;
    return { label: button.textContent, disabled: button.disabled, status: status.textContent };
  `);
}

async function waitForFooter(driver, want, timeoutMs = 30000) {
  let last = null;
  try {
    await driver.wait(async () => {
      last = await footer(driver);
      return last !== null && Object.entries(want).every(([k, v]) => last[k] === v);
    }, timeoutMs);
  } catch (error) {
    throw new Error(`footer stayed ${JSON.stringify(last)}, wanted ${JSON.stringify(want)}`, {
      cause: error,
    });
  }
  return last;
}

async function signInScreen(driver) {
  return driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
}

// Records, inside the page, every percentage the progress bar shows.
async function watchProgress(driver) {
  await driver.executeScript(`
    window.__seenPercent = [];
    const note = () => {
      const bar = document.querySelector('[role=progressbar]');
      if (bar) window.__seenPercent.push(Number(bar.getAttribute('aria-valuenow')));
    };
    new MutationObserver(note).observe(document.body, {
      subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow'],
    });`);
}

async function openSettings(driver) {
  await driver.findElement({ css: 'button[title="Settings"]' }).click();
  return driver.findElement({ css: '[role=dialog]' });
}

describe('a player in the real window', () => {
  const profile = makeProfile();
  const installDir = path.join(profile.dir, 'games', 'Tolmo');
  const tmpDir = path.join(profile.dir, 'tmp');
  fs.mkdirSync(tmpDir);
  let services;
  let keyring;
  let session;
  const start = async () => {
    session = await startSession(profile, {
      args: services.launcherArgs,
      env: { ...keyring.env, TMPDIR: tmpDir },
    });
    return session.driver;
  };
  const closeWindow = async () => {
    await session.driver.close();
    assert.equal(await waitForExitStatus(profile), 0);
    await session.end();
    session = null;
  };

  before(async () => {
    // About 2.5 s for the base archive: long enough to watch the bar move.
    services = await startDemoServices({ rate: 400_000 });
    keyring = await startKeyring();
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await services?.stop();
  });

  test('signs in: a wrong password shows the service text, the demo account the panel', async () => {
    const driver = await start();
    await signInScreen(driver);
    assert.equal(
      await driver.executeScript('return document.activeElement.id'),
      'email',
      'the email field has the focus',
    );
    await saveScreen(driver, 'sign-in');

    await driver.findElement({ css: '#email' }).sendKeys('demo@tolmo.example');
    await driver.findElement({ css: '#password' }).sendKeys('not-the-password');
    await driver.findElement(byText('button', 'Sign In')).click();
    const error = await driver.wait(async () => {
      const found = await driver.findElements({ css: '[role=alert]' });
      return found[0] ?? false;
    }, 15000);
    assert.equal(await error.getText(), 'Invalid email or password.');
    await saveScreen(driver, 'sign-in-error');

    const password = driver.findElement({ css: '#password' });
    await password.clear();
    await password.sendKeys('tolmo-demo', '\uE007'); // Enter
    // The default directory is the build's; this player installs elsewhere.
    await waitForFooter(driver, { label: 'Download', status: 'Not installed', disabled: false });
    await saveScreen(driver, 'game-panel-not-installed');

    await openSettings(driver);
    await driver.findElement({ css: '[role=dialog] input' }).sendKeys(installDir);
    await saveScreen(driver, 'settings');
    await driver.findElement(byText('button', 'Save')).click();
    assert.equal((await driver.findElements({ css: '[role=dialog]' })).length, 0);
    await closeWindow();
  });

  test('a restart goes straight to the panel; Download moves the bar and installs the base', async () => {
    const driver = await start();
    await waitForFooter(driver, { label: 'Download', status: 'Not installed' });
    assert.equal((await driver.findElements({ css: '#email' })).length, 0);
    // Only for this run: what the base install leaves is on screen, not patched at once.
    await driver.executeScript("localStorage.setItem('autoUpdate', 'false')");

    await watchProgress(driver);
    await driver.findElement(byText('button', 'Download')).click();
    await waitForFooter(driver, { label: 'Downloading…', disabled: true }, 5000);
    await driver.wait(
      async () => (await driver.executeScript('return window.__seenPercent.at(-1) ?? 0')) >= 20,
      20000,
    );
    await saveScreen(driver, 'game-panel-downloading');
    // A fresh install is the base; the check after the run says what is installed.
    await waitForFooter(driver, {
      label: 'Update',
      status: 'Update available — v1.0.2',
      disabled: false,
    });
    await saveScreen(driver, 'game-panel-base-installed');

    const seen = await driver.executeScript('return window.__seenPercent');
    const distinct = new Set(seen.filter((p) => p > 0 && p < 100));
    assert.ok(distinct.size >= 3, `the bar moved through ${[...distinct]}`);
    assert.equal(fs.readFileSync(path.join(installDir, 'version.txt'), 'utf8').trim(), '1.0.0');
    await driver.executeScript("localStorage.removeItem('autoUpdate')");
    await closeWindow();
  });

  test('with auto-update on, a restart patches an older install without a click', async () => {
    const driver = await start();
    // Nothing is clicked: the check finds 1.0.0 installed and the panel patches it.
    await waitForFooter(driver, { label: 'Play', status: 'Up to date — v1.0.2' });
    assert.equal(fs.readFileSync(path.join(installDir, 'version.txt'), 'utf8').trim(), '1.0.2');
    await closeWindow();
  });

  test('settings survive a restart; with auto-update off an update waits for Update', async () => {
    let driver = await start();
    await waitForFooter(driver, { label: 'Play', status: 'Up to date — v1.0.2' });
    await openSettings(driver);
    const toggle = driver.findElement({ css: '[role=switch]' });
    assert.equal(await toggle.getAttribute('aria-checked'), 'true');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    await driver.findElement(byText('button', 'Save')).click();
    await closeWindow();

    fs.writeFileSync(path.join(installDir, 'version.txt'), '1.0.1');
    driver = await start();
    await waitForFooter(driver, {
      label: 'Update',
      status: 'Update available — v1.0.2',
      disabled: false,
    });
    await driver.sleep(500);
    assert.equal((await footer(driver)).label, 'Update', 'no download started by itself');
    await saveScreen(driver, 'game-panel-update-available');

    await openSettings(driver);
    assert.equal(
      await driver.findElement({ css: '[role=dialog] input' }).getAttribute('value'),
      installDir,
    );
    assert.equal(
      await driver.findElement({ css: '[role=switch]' }).getAttribute('aria-checked'),
      'false',
    );
    await driver.findElement(byText('button', 'Cancel')).click();

    await driver.findElement(byText('button', 'Update')).click();
    await waitForFooter(driver, { label: 'Play', status: 'Up to date — v1.0.2' });
    await closeWindow();
  });

  test('Play starts the demo game, the launcher exits 0 and the game redeemed its token', async () => {
    const driver = await start();
    await waitForFooter(driver, { label: 'Play', status: 'Up to date — v1.0.2', disabled: false });
    await driver.findElement(byText('button', 'Play')).click();
    assert.equal(await waitForExitStatus(profile, 15000), 0);
    await session.end();
    session = null;

    const deadline = Date.now() + 15000;
    while (services.gameRuns().length === 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(services.gameRuns(), [
      { version: '1.0.2', signedInAs: 'demo@tolmo.example' },
    ]);
    assert.deepEqual(services.redemptions(), [{ email: 'demo@tolmo.example', redeemed: true }]);
    assert.equal(fs.existsSync(path.join(tmpDir, 'tolmo_launch.token')), false);
  });

  test('Sign Out returns to the sign-in screen, and the next start shows it too', async () => {
    let driver = await start();
    await waitForFooter(driver, { label: 'Play' });
    await saveScreen(driver, 'game-panel');
    await driver.findElement(byText('button', 'Sign Out')).click();
    await signInScreen(driver);
    await closeWindow();

    driver = await start();
    await signInScreen(driver);
    assert.equal((await driver.findElements({ css: 'footer' })).length, 0);
    await closeWindow();
  });

  test('the demo account redeems a launcher token once and refuses it after', async () => {
    const ca = fs.readFileSync(path.join(services.stateDir, 'ca.pem'));
    const post = (route, body, bearer) =>
      new Promise((resolve, reject) => {
        const request = https.request(
          services.urls.account + route,
          {
            method: 'POST',
            ca,
            headers: {
              'Content-Type': 'application/json',
              ...(bearer ? { Authorization: `Bearer ${bearer}` } : {}),
            },
          },
          (response) => {
            let text = '';
            response.on('data', (chunk) => (text += chunk));
            response.on('end', () => resolve(JSON.parse(text)));
          },
        );
        request.on('error', reject);
        request.end(JSON.stringify(body));
      });
    const { token: sessionToken } = await post('/auth/sign-in', {
      email: 'demo@tolmo.example',
      password: 'tolmo-demo',
    });
    const { token } = await post('/auth/launcher-token', {}, sessionToken);
    assert.deepEqual(await post('/auth/redeem-launcher-token', { token }), {
      email: 'demo@tolmo.example',
    });
    assert.deepEqual(await post('/auth/redeem-launcher-token', { token }), {
      error: 'Launcher token invalid, expired or already used.',
    });
  });
});
