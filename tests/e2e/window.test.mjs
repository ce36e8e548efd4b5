// SPDX-License-Identifier: MIT
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  invoke,
  makeProfile,
  openedAddresses,
  startSession,
  waitForExitStatus,
  windowSizeHints,
} from './session.mjs';

describe('the launcher window', () => {
  const profile = makeProfile();
  let session;
  before(async () => {
    session = await startSession(profile);
  });
  after(async () => {
    await session?.end();
  });

  test('is titled Tolmo, 900 x 560 and not resizable', async () => {
    const { driver } = session;
    assert.equal(await driver.getTitle(), 'Tolmo');
    const [width, height] = await driver.executeScript(
      'return [window.innerWidth, window.innerHeight]',
    );
    assert.deepEqual([width, height], [900, 560]);
    const hints = windowSizeHints('Tolmo');
    assert.match(hints, /minimum size: 900 by 560/);
    assert.match(hints, /maximum size: 900 by 560/);
  });

  test('shows the page from the stored files', async () => {
    const { driver } = session;
    const page = await driver.executeScript(`return {
      url: location.href,
      lang: document.documentElement.lang,
      scripts: [...document.querySelectorAll('script')].map((s) => [s.type, s.getAttribute('src')]),
      styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
      drawn: document.querySelectorAll('#root > *').length,
    }`);
    assert.equal(page.url, 'tolmo://localhost/index.html');
    assert.equal(page.lang, 'en');
    assert.equal(page.scripts.length, 1);
    assert.equal(page.scripts[0][0], 'module');
    assert.match(page.scripts[0][1], /^\/assets\/index-.*\.js$/);
    assert.equal(page.styles.length, 1);
    assert.match(page.styles[0], /^\/assets\/index-.*\.css$/);
    assert.ok(page.drawn > 0, 'the page draws into #root');
  });

  test('answers commands and refuses bad calls with their texts', async () => {
    const { driver } = session;
    const dir = await invoke(driver, 'get_default_install_dir');
    assert.equal(typeof dir.ok, 'string');
    assert.match(dir.ok, /\/Tolmo$/); // the launcher runs from its bundle
    assert.deepEqual(await invoke(driver, 'Login'), { error: 'Command Login not found' });
    assert.deepEqual(await invoke(driver, 'plugin:process|exit'), {
      error: 'Command plugin:process|exit not allowed by ACL',
    });
    assert.deepEqual(await invoke(driver, 'plugin:app|version'), { ok: '0.1.9' });
    // The window is still there and still answering.
    assert.equal(await driver.getTitle(), 'Tolmo');
  });

  test('opens a _blank link once in the system handler and stays on the page', async () => {
    const { driver } = session;
    await driver.executeScript(`
      const a = document.createElement('a');
      a.id = 'outside';
      a.href = 'https://tolmo.example/news?a=1';
      a.target = '_blank';
      a.innerHTML = '<span>news</span>';
      a.style.cssText = 'position:fixed;top:0;left:0;z-index:9;display:block;width:80px;height:30px';
      document.body.append(a);`);
    await driver.findElement({ css: '#outside span' }).click();
    await driver.wait(async () => openedAddresses(profile).length > 0, 5000);
    await driver.sleep(300); // a second open would have arrived by now
    assert.deepEqual(openedAddresses(profile), ['https://tolmo.example/news?a=1']);
    assert.equal(await driver.executeScript('return location.href'), 'tolmo://localhost/index.html');
    await driver.executeScript("document.getElementById('outside').remove()");
  });

  test('never navigates away from the stored page', async () => {
    const { driver } = session;
    await driver.executeScript("location.href = 'https://example.invalid/'");
    await driver.sleep(300);
    assert.equal(await driver.executeScript('return location.href'), 'tolmo://localhost/index.html');
  });
});

describe('across restarts', () => {
  test('local storage survives and closing the window exits with status 0', async () => {
    const profile = makeProfile();
    const first = await startSession(profile);
    await first.driver.executeScript("localStorage.setItem('installDir', '/games/Tolmo e2e')");
    await first.driver.close();
    assert.equal(await waitForExitStatus(profile), 0);
    await first.end();

    const second = await startSession(profile);
    try {
      assert.equal(
        await second.driver.executeScript("return localStorage.getItem('installDir')"),
        '/games/Tolmo e2e',
      );
    } finally {
      await second.end();
    }
  });
});
