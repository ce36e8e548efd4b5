// SPDX-License-Identifier: MIT
// The page's look as the real web view computes it: the palette, the base
// rules, the action button, the status line's error ellipsis, the settings
// overlay and its switch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeProfile, startSession } from './session.mjs';
import { saveScreen, startDemoServices, startKeyring } from './services.mjs';

const style = (driver, css, props, pseudo = null) =>
  driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const cs = getComputedStyle(el, arguments[2]);
     return arguments[1].map((p) => cs.getPropertyValue(p).trim());`,
    css,
    props,
    pseudo,
  );

describe('the look of the page', () => {
  const profile = makeProfile();
  let services;
  let keyring;
  let session;

  before(async () => {
    services = await startDemoServices();
    keyring = await startKeyring();
    const args = [...services.launcherArgs];
    // A catalogue that cannot be read: the panel offers Play, and with no
    // game installed Play fails with a launch error for the status line.
    args[args.indexOf('--content-url') + 1] = services.urls.account;
    session = await startSession(profile, {
      args,
      env: { ...keyring.env, TMPDIR: fs.mkdtempSync(path.join(profile.dir, 'tmp-')) },
    });
    const { driver } = session;
    await driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
    await driver.executeScript(
      'localStorage.setItem("installDir", arguments[0])',
      path.join(profile.dir, 'no-game-here'),
    );
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await services?.stop();
  });

  test('palette and base rules', async () => {
    const { driver } = session;
    const palette = await style(driver, ':root', [
      '--bg', '--bg-card', '--bg-elevated', '--border', '--text', '--text-muted',
      '--accent', '--accent-hover', '--danger', '--radius',
    ]);
    assert.deepEqual(palette.slice(0, -1), [
      '#0e0f11', '#16181c', '#1e2126', '#2a2d34', '#e8eaed', '#7a7f8a', '#c8a96e', '#d9bc87',
      '#e05c5c',
    ]);
    assert.equal(parseFloat(palette.at(-1)), 0.375);
    const body = await style(driver, 'body', [
      'background-color', 'color', 'font-size', 'line-height', 'overflow', '-webkit-user-select',
    ]);
    assert.deepEqual(body, ['rgb(14, 15, 17)', 'rgb(232, 234, 237)', '14px', '21px', 'hidden', 'none']);
    const card = await driver.executeScript(`
      const title = document.querySelector('h1');
      const card = title.parentElement;
      return { width: card.getBoundingClientRect().width, title: getComputedStyle(title).color,
               cls: card.className };`);
    assert.equal(card.width, 340);
    assert.equal(card.title, 'rgb(200, 169, 110)');
    assert.match(card.cls, /^_card_[\w-]+$/);
  });

  test('the action button and a launch error cut at 280 px', async () => {
    const { driver } = session;
    await driver.findElement({ css: '#email' }).sendKeys('demo@tolmo.example');
    await driver.findElement({ css: '#password' }).sendKeys('tolmo-demo', '\uE007');
    const play = await driver.wait(async () => {
      const [button] = await driver.findElements({ css: 'footer button' });
      return button && (await button.getText()) === 'PLAY' && (await button.isEnabled()) && button;
    }, 20000);
    assert.match(await play.getAttribute('class'), /^_playButton_[\w-]+$/);
    assert.deepEqual(
      await style(driver, 'footer button', [
        'background-color', 'color', 'font-weight', 'font-size', 'padding', 'letter-spacing',
        'text-transform', 'border-radius',
      ]),
      ['rgb(200, 169, 110)', 'rgb(14, 15, 17)', '700', '15px', '10px 44px', '0.9px', 'uppercase', '6px'],
    );
    assert.equal(await driver.executeScript('return document.querySelector("footer button").textContent'), 'Play');

    await play.click();
    const error = await driver.wait(async () => {
      const [found] = await driver.findElements({ css: 'footer [class^=_statusError_]' });
      return found ?? false;
    }, 15000);
    const text = await driver.executeScript('return arguments[0].textContent', error);
    assert.match(text, /^Failed to launch game: /, text);
    const cut = await driver.executeScript(
      `const el = arguments[0]; const cs = getComputedStyle(el);
       return { color: cs.color, maxWidth: cs.maxWidth, overflow: cs.textOverflow,
                whiteSpace: cs.whiteSpace, width: el.getBoundingClientRect().width,
                scrollWidth: el.scrollWidth };`,
      error,
    );
    assert.equal(cut.color, 'rgb(224, 92, 92)');
    assert.equal(cut.maxWidth, '280px');
    assert.equal(cut.overflow, 'ellipsis');
    assert.equal(cut.whiteSpace, 'nowrap');
    assert.equal(cut.width, 280);
    assert.ok(cut.scrollWidth > 280, `the text is longer than the line (${cut.scrollWidth})`);
    await saveScreen(driver, 'game-panel-launch-error');
  });

  test('the settings overlay, its panel and its switch', async () => {
    const { driver } = session;
    await driver.findElement({ css: 'button[title="Settings"]' }).click();
    const look = await driver.executeScript(`
      const dialog = document.querySelector('[role=dialog]');
      const overlay = dialog.parentElement;
      const track = dialog.querySelector('[role=switch]');
      const thumb = track.firstElementChild;
      const t = track.getBoundingClientRect(), h = thumb.getBoundingClientRect();
      const o = getComputedStyle(overlay);
      return {
        overlay: [o.position, o.zIndex, o.backgroundColor],
        panel: dialog.getBoundingClientRect().width,
        track: [t.width, t.height, getComputedStyle(track).backgroundColor],
        thumb: [h.left - t.left, h.top - t.top, h.width, getComputedStyle(thumb).backgroundColor],
      };`);
    assert.deepEqual(look.overlay, ['fixed', '100', 'rgba(0, 0, 0, 0.6)']);
    assert.equal(look.panel, 420);
    assert.deepEqual(look.track, [40, 22, 'rgb(200, 169, 110)']);
    // On: 3 px from the top, moved 18 px right of its 3 px start.
    assert.deepEqual(look.thumb.slice(1), [3, 16, 'rgb(255, 255, 255)']);
    assert.ok(Math.abs(look.thumb[0] - 21) < 0.5, `thumb at ${look.thumb[0]}`);
  });
});
