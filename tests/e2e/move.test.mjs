// SPDX-License-Identifier: MIT
// A player moves the installed demo game to another folder from the settings
// panel of the real window, and plays it from there. The new folder is on a
// tmpfs mounted for the test where this process may mount one (so the game
// is copied, proven and deleted), else beside the old one (one rename).
// Each screen is saved as a PNG under the build directory.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeProfile, startSession, waitForExitStatus } from './session.mjs';
import { saveScreen, startDemoServices, startKeyring } from './services.mjs';

const byText = (tag, text) => ({ xpath: `//${tag}[normalize-space(.)=${JSON.stringify(text)}]` });

async function textAppears(driver, text, timeoutMs = 30000) {
  await driver.wait(async () => (await driver.findElements(byText('*', text))).length > 0, timeoutMs,
    `"${text}" did not appear`);
}

// Every file and link under `dir`, with its digest or target.
function tree(dir) {
  const entries = {};
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(dir, relative), { withFileTypes: true })) {
      const name = path.posix.join(relative, entry.name);
      const full = path.join(dir, name);
      if (entry.isDirectory()) walk(name);
      else if (entry.isSymbolicLink()) entries[name] = `-> ${fs.readlinkSync(full)}`;
      else entries[name] = crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex');
    }
  };
  walk('');
  return entries;
}

function mountTmpfs(dir) {
  fs.mkdirSync(dir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256m', 'tmpfs', dir], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

describe('moving the game to another folder in the real window', () => {
  const profile = makeProfile();
  const oldDir = path.join(profile.dir, 'games', 'Tolmo');
  const disk = path.join(profile.dir, 'other-disk');
  const newDir = path.join(disk, 'Games', 'Tolmo');
  const tmpDir = path.join(profile.dir, 'tmp');
  fs.mkdirSync(tmpDir);
  let services;
  let keyring;
  let session;
  let mounted = false;

  before(async () => {
    services = await startDemoServices();
    keyring = await startKeyring();
    mounted = mountTmpfs(disk);
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await services?.stop();
    if (mounted) execFileSync('umount', ['-l', disk]);
  });

  test('the installed game moves with the player\'s files and plays from the new folder', async () => {
    session = await startSession(profile, {
      args: services.launcherArgs,
      env: { ...keyring.env, TMPDIR: tmpDir },
    });
    const driver = session.driver;
    await driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
    await driver.findElement({ css: '#email' }).sendKeys('demo@tolmo.example');
    await driver.findElement({ css: '#password' }).sendKeys('tolmo-demo', '\uE007');
    await driver.wait(async () => (await driver.findElements(byText('button', 'Download'))).length === 1, 30000);
    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    const first = await driver.wait(async () => (await driver.findElements({ css: '[role=dialog] input' }))[0],
      5000, 'no settings dialog');
    await first.sendKeys(oldDir);
    await driver.findElement(byText('button', 'Save')).click();

    // Installed up to date (the base, then its patches), as the footer and
    // version.txt agree; the new folder is checked first.
    const download = await driver.wait(async () => (await driver.findElements(byText('button', 'Download')))[0],
      15000, 'no Download for the new folder');
    await driver.wait(async () => download.isEnabled(), 15000);
    await download.click();
    await driver.wait(async () => {
      if ((await driver.findElements(byText('button', 'Play'))).length !== 1) return false;
      const shown = await driver.findElements({ xpath: '//footer//*[starts-with(normalize-space(.), "Up to date — v")]' });
      if (shown.length === 0) return false;
      const version = (await shown[shown.length - 1].getText()).trim().replace('Up to date — v', '');
      const file = path.join(oldDir, 'version.txt');
      return fs.existsSync(file) && fs.readFileSync(file, 'utf8') === version;
    }, 60000);
    // The player keeps a save beside the game.
    fs.mkdirSync(path.join(oldDir, 'saves'));
    fs.writeFileSync(path.join(oldDir, 'saves', 'slot1.sav'), 'level 12, 300 gold');
    const before = tree(oldDir);

    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    const field = await driver.wait(async () => (await driver.findElements({ css: '[role=dialog] input' }))[0],
      5000, 'no settings dialog');
    await field.clear();
    await field.sendKeys(newDir);
    assert.equal(await field.getAttribute('value'), newDir);
    await driver.findElement(byText('button', 'Save')).click();
    await textAppears(driver, 'Move the game to the new folder?');
    await saveScreen(driver, 'settings-move-question');

    await driver.findElement(byText('button', 'Move')).click();
    await textAppears(driver, `The game was moved to ${newDir}.`);
    await saveScreen(driver, 'settings-moved');
    assert.deepEqual(tree(newDir), before);
    assert.equal(fs.existsSync(oldDir), false, 'nothing is left in the old folder');
    assert.equal(
      await driver.executeScript('return localStorage.getItem("installDir")'),
      newDir,
      'the new folder is the setting',
    );

    // The panel checked the new folder: the game is there, up to date.
    await driver.findElement(byText('button', 'Cancel')).click();
    await driver.wait(async () => {
      const play = await driver.findElements(byText('button', 'Play'));
      return play.length === 1 && (await play[0].isEnabled());
    }, 30000);
    await saveScreen(driver, 'game-panel-after-move');
    await driver.findElement(byText('button', 'Play')).click();
    assert.equal(await waitForExitStatus(profile, 15000), 0);
    await session.end();
    session = null;
    const deadline = Date.now() + 15000;
    while (services.gameRuns().length === 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(services.gameRuns().length, 1, 'the game ran, from the only folder that holds it');
  });
});
