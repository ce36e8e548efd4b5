// SPDX-License-Identifier: MIT
// The game panel in the real window against the demo services: the keyboard
// through settings and articles, what verification says of a folder without
// a game, results that belong to their folder, damage shown in the footer
// and repaired from there, and Play held back while a run holds the folder.
// Each screen is saved as a PNG under the build directory.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { makeProfile, startSession, waitForExitStatus } from './session.mjs';
import { saveScreen, startDemoServices, startKeyring } from './services.mjs';

// WebDriver's codes of the keys pressed here.
const Key = { ENTER: '\uE007', ESCAPE: '\uE00C' };

const byText = (tag, text) => ({ xpath: `//${tag}[normalize-space(.)=${JSON.stringify(text)}]` });
const inDialog = (tag, text) => ({
  xpath: `//*[@role="dialog"]//${tag}[normalize-space(.)=${JSON.stringify(text)}]`,
});

async function textAppears(driver, text, timeoutMs = 30000) {
  await driver.wait(async () => (await driver.findElements(byText('*', text))).length > 0, timeoutMs,
    `"${text}" did not appear`);
}

// The action button and the status line, as the player reads them.
const FOOTER = `
  const footer = document.querySelector('footer');
  const button = footer.querySelector('button');
  return { label: button.textContent, disabled: button.disabled,
           status: button.nextElementSibling.textContent };`;

async function waitForFooter(driver, want, timeoutMs = 30000) {
  let last = null;
  await driver
    .wait(async () => {
      last = await driver.executeScript(FOOTER);
      return Object.entries(want).every(([k, v]) => last[k] === v);
    }, timeoutMs)
    .catch(() => {
      throw new Error(`footer stayed ${JSON.stringify(last)}, wanted ${JSON.stringify(want)}`);
    });
}

// What has the keyboard focus, by its role and text.
const focused = (driver) =>
  driver.executeScript(`const el = document.activeElement;
    return { tag: el.tagName.toLowerCase(), role: el.getAttribute('role'),
             label: el.getAttribute('aria-label'), text: el.textContent.trim().slice(0, 80) };`);

const press = (driver, key) => driver.actions().sendKeys(key).perform();

// Closed by keyboard, so that the pointer is not left over the footer.
async function closeSettings(driver) {
  await press(driver, Key.ESCAPE);
  await driver.wait(async () => (await driver.findElements({ css: '[role=dialog]' })).length === 0, 5000);
}

async function saveFolder(driver, folder) {
  await driver.findElement({ css: 'button[title="Settings"]' }).click();
  const field = await driver.wait(async () => (await driver.findElements({ css: '[role=dialog] input' }))[0], 5000,
    'no settings dialog');
  await field.clear();
  await field.sendKeys(folder);
  await driver.findElement(inDialog('button', 'Save')).click();
  // With a game installed, the panel asks whether it moves too: it stays.
  const keep = await driver.wait(async () => {
    const asked = await driver.findElements(inDialog('button', 'Keep it where it is'));
    if (asked.length > 0) return asked[0];
    return (await driver.findElements({ css: '[role=dialog]' })).length === 0 ? 'closed' : false;
  }, 5000, 'the settings neither closed nor asked about the move');
  if (keep !== 'closed') await keep.click();
}

// A screenshot with the pointer moved off the footer first: a tooltip the
// window shows under the pointer holds the snapshot up until it is gone.
async function shot(driver, name) {
  await driver.actions().move({ x: 300, y: 300 }).perform();
  await driver.sleep(1000);
  return saveScreen(driver, name);
}

const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

describe('the game panel in the real window', () => {
  const profile = makeProfile();
  const installDir = path.join(profile.dir, 'games', 'Tolmo');
  const emptyDir = path.join(profile.dir, 'games', 'Empty');
  let services;
  let keyring;
  let session;
  let driver;
  let version;

  before(async () => {
    services = await startDemoServices();
    keyring = await startKeyring();
    session = await startSession(profile, { args: services.launcherArgs, env: keyring.env });
    driver = session.driver;
    await driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
    await driver.findElement({ css: '#email' }).sendKeys('demo@tolmo.example');
    await driver.findElement({ css: '#password' }).sendKeys('tolmo-demo', Key.ENTER);
    await driver.wait(async () => (await driver.findElements(byText('button', 'Download'))).length === 1, 30000);
    await saveFolder(driver, installDir);
    // The new folder is checked first.
    await waitForFooter(driver, { label: 'Download', status: 'Not installed' });
    // The base, then (auto-update) its patches: current once version.txt
    // names what the panel shows beside Play.
    await driver.findElement(byText('button', 'Download')).click();
    await driver.wait(async () => {
      const footer = await driver.executeScript(FOOTER);
      if (footer.label !== 'Play' || !footer.status.startsWith('Up to date — v')) return false;
      const file = path.join(installDir, 'version.txt');
      version = footer.status.replace('Up to date — v', '');
      return fs.existsSync(file) && fs.readFileSync(file, 'utf8') === version;
    }, 60000);
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await services?.stop();
  });

  test('Escape closes settings; an article is entered and left by keyboard', async () => {
    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    await driver.findElement({ css: '[role=dialog]' });
    await press(driver, Key.ESCAPE);
    await driver.wait(async () => (await driver.findElements({ css: '[role=dialog]' })).length === 0, 5000,
      'Escape did not close the settings');
    assert.equal((await focused(driver)).label, 'Settings');

    await driver.wait(async () => (await driver.findElements({ css: 'main [role=link]' })).length >= 2, 15000);
    const card = (await driver.findElements({ css: 'main [role=link]' }))[1];
    const title = await card.findElement({ css: 'h4' }).getText();
    await driver.executeScript('arguments[0].focus()', card);
    await press(driver, Key.ENTER);
    await driver.wait(async () => (await focused(driver)).text === 'Back', 10000,
      'the focus did not move to the article');
    await shot(driver, 'article-opened-by-keyboard');
    await press(driver, Key.ESCAPE);
    await driver.wait(async () => (await driver.findElements({ css: 'main [role=link]' })).length >= 2, 10000,
      'Escape did not leave the article');
    const back = await focused(driver);
    assert.equal(back.role, 'link');
    assert.ok(back.text.includes(title), `the focus is on ${JSON.stringify(back)}, not "${title}"`);
  });

  test('a folder without a game is not installed, and verification offers nothing there', async () => {
    for (const folder of [emptyDir, path.join(profile.dir, 'games', 'Nowhere')]) {
      if (folder === emptyDir) fs.mkdirSync(emptyDir, { recursive: true });
      await saveFolder(driver, folder);
      await waitForFooter(driver, { label: 'Download', status: 'Not installed' });
      await driver.findElement({ css: 'button[title="Settings"]' }).click();
      await driver.findElement(inDialog('button', 'Verify game files')).click();
      await textAppears(driver, 'The game is not installed.');
      assert.equal((await driver.findElements(inDialog('button', 'Reinstall'))).length, 0);
      if (folder === emptyDir) await shot(driver, 'settings-verified-not-installed');
      await closeSettings(driver);
    }
    await saveFolder(driver, installDir);
    await waitForFooter(driver, { label: 'Play', status: `Up to date — v${version}`, disabled: false });
  });

  test('damage shows in the footer, stays with its folder, and is repaired from the footer', async () => {
    const dataDir = path.join(installDir, 'data');
    const name = fs.readdirSync(dataDir).find((n) => fs.statSync(path.join(dataDir, n)).isFile());
    const file = path.join(dataDir, name);
    const intact = digest(file);
    fs.truncateSync(file, 3);

    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    await driver.findElement(inDialog('button', 'Verify game files')).click();
    await textAppears(driver, '1 file is damaged.');
    await closeSettings(driver);
    await waitForFooter(driver, {
      label: 'Repair',
      status: '1 game file is damaged.',
      disabled: false,
    });
    await shot(driver, 'game-panel-damaged');

    // Another folder: the result was not about it, and goes.
    await saveFolder(driver, emptyDir);
    await waitForFooter(driver, { label: 'Download', status: 'Not installed' });
    await saveFolder(driver, installDir);
    await waitForFooter(driver, { label: 'Play', status: `Up to date — v${version}` });
    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    assert.equal((await driver.findElements(byText('*', '1 file is damaged.'))).length, 0);
    assert.equal((await driver.findElements(inDialog('button', 'Repair'))).length, 0);

    // Verified again, it is repaired from the footer.
    await driver.findElement(inDialog('button', 'Verify game files')).click();
    await textAppears(driver, '1 file is damaged.');
    await closeSettings(driver);
    await waitForFooter(driver, { label: 'Repair', disabled: false });
    await driver.findElement({ xpath: '//footer//button[1]' }).click();
    await waitForFooter(driver, { label: 'Play', status: `Up to date — v${version}`, disabled: false });
    assert.equal(digest(file), intact);
  });

  test('Play is refused while another launcher holds the folder, and starts once it is free', async () => {
    // Another launcher's run, as it stands once it has named itself: the
    // lock on the install folder and the locked side file naming the run.
    const holder = spawn('/usr/bin/python3', ['-c',
      'import fcntl,os,sys\n' +
      'fd=os.open(sys.argv[1],os.O_RDONLY)\n' +
      'fcntl.flock(fd,fcntl.LOCK_EX)\n' +
      "os.makedirs(sys.argv[1]+'/.patch_tmp',exist_ok=True)\n" +
      "run=os.open(sys.argv[1]+'/.patch_tmp/.tolmo-run',os.O_RDWR|os.O_CREAT,0o600)\n" +
      "os.write(run,b'download')\n" +
      'fcntl.flock(run,fcntl.LOCK_EX)\n' +
      "print('locked',flush=True)\n" +
      'sys.stdin.read()\n', installDir], { stdio: ['pipe', 'pipe', 'ignore'] });
    await new Promise((resolve) => readline.createInterface({ input: holder.stdout }).once('line', resolve));
    const exited = new Promise((resolve) => holder.once('exit', resolve));
    try {
      await driver.findElement(byText('button', 'Play')).click();
      // Refused: the footer says so, or follows the run that holds the folder.
      await driver.wait(async () => {
        const footer = await driver.executeScript(FOOTER);
        return footer.status.startsWith('The game cannot start') || footer.label !== 'Play' || footer.disabled;
      }, 10000, 'Play was not refused');
      assert.deepEqual(services.gameRuns(), []);
    } finally {
      holder.stdin.end();
      await exited;
    }
    await waitForFooter(driver, { label: 'Play', disabled: false });
    await driver.findElement(byText('button', 'Play')).click();
    assert.equal(await waitForExitStatus(profile, 15000), 0);
    await session.end();
    session = null;
  });
});
