// SPDX-License-Identifier: MIT
// A player whose game files were damaged verifies them from the settings
// panel of the real window and repairs them, against the demo services.
// Each screen is saved as a PNG under the build directory.
import assert from 'node:assert/strict';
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

const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Every regular file under `dir` but the launcher's own, with its digest.
function gameFiles(dir) {
  const files = {};
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(dir, relative), { withFileTypes: true })) {
      const name = path.posix.join(relative, entry.name);
      if (entry.isDirectory()) walk(name);
      else if (entry.isFile() && !entry.name.startsWith('.tolmo')) files[name] = digest(path.join(dir, name));
    }
  };
  walk('');
  return files;
}

describe('verifying and repairing the game in the real window', () => {
  const profile = makeProfile();
  const installDir = path.join(profile.dir, 'games', 'Tolmo');
  let services;
  let keyring;
  let session;

  before(async () => {
    services = await startDemoServices();
    keyring = await startKeyring();
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await services?.stop();
  });

  test('a damaged file is found, repaired, and found intact again', async () => {
    session = await startSession(profile, { args: services.launcherArgs, env: keyring.env });
    const driver = session.driver;
    await driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
    await driver.findElement({ css: '#email' }).sendKeys('demo@tolmo.example');
    await driver.findElement({ css: '#password' }).sendKeys('tolmo-demo', '\uE007');
    await driver.wait(async () => (await driver.findElements(byText('button', 'Download'))).length === 1, 30000);
    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    await driver.findElement({ css: '[role=dialog] input' }).sendKeys(installDir);
    await driver.findElement(byText('button', 'Save')).click();
    // The panel checks the new folder before it offers anything for it.
    await driver.wait(async () => (await driver.findElements(byText('button', 'Download'))).length === 1, 30000);

    // Installed up to date: the base, then (auto-update) its patches. The
    // panel says "Up to date" for a moment as the base's run ends, before
    // its check finds the patches: up to date is when version.txt names the
    // version the panel shows beside Play.
    await driver.findElement(byText('button', 'Download')).click();
    await driver.wait(async () => {
      if ((await driver.findElements(byText('button', 'Play'))).length !== 1) return false;
      const shown = await driver.findElements({ xpath: '//footer//*[starts-with(normalize-space(.), "Up to date — v")]' });
      if (shown.length === 0) return false;
      const version = (await shown[shown.length - 1].getText()).trim().replace('Up to date — v', '');
      const file = path.join(installDir, 'version.txt');
      return fs.existsSync(file) && fs.readFileSync(file, 'utf8') === version;
    }, 60000);
    const intact = gameFiles(installDir);
    const names = Object.keys(intact).filter((n) => n.startsWith('data/'));
    assert.ok(names.length > 0, 'the demo game has data files');

    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    await driver.findElement(byText('button', 'Verify game files')).click();
    // version.txt is the launcher's own; every other file came from an archive.
    const count = Object.keys(intact).filter((n) => n !== 'version.txt').length;
    await textAppears(driver, `All ${count} files are intact.`);
    await saveScreen(driver, 'settings-verified-intact');

    // One file cut short, one with a byte changed.
    const [cut, changed] = [names[0], names[names.length - 1]];
    fs.truncateSync(path.join(installDir, cut), 10);
    const bytes = fs.readFileSync(path.join(installDir, changed));
    bytes[0] ^= 0xff;
    fs.writeFileSync(path.join(installDir, changed), bytes);
    const damaged = cut === changed ? 1 : 2;

    await driver.findElement(byText('button', 'Verify game files')).click();
    await textAppears(driver, `${damaged} ${damaged === 1 ? 'file is' : 'files are'} damaged.`);
    assert.equal(
      await driver.findElement({ xpath: '//footer//button[1]' }).isEnabled(),
      true,
      'the game panel is free again once verification ends',
    );
    await saveScreen(driver, 'settings-verified-damaged');

    // The dialog's, over the footer's own.
    await driver.findElement({ xpath: '//*[@role="dialog"]//button[normalize-space(.)="Repair"]' }).click();
    await textAppears(driver, `Repaired ${damaged} ${damaged === 1 ? 'file' : 'files'}.`);
    await saveScreen(driver, 'settings-repaired');
    assert.deepEqual(gameFiles(installDir), intact);

    await driver.findElement(byText('button', 'Verify game files')).click();
    await textAppears(driver, `All ${count} files are intact.`);
    await driver.findElement(byText('button', 'Cancel')).click();
    await session.driver.close();
    assert.equal(await waitForExitStatus(profile), 0);
    await session.end();
    session = null;
  });
});
