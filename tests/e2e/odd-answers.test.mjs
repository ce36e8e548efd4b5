// SPDX-License-Identifier: MIT
// The real window against a service of the test's own on loopback that
// answers oddly: a very long sign-in error, a game download that breaks off
// while the player signs out and in again, and news far larger than news
// should be. The window keeps its layout, learns how the download ended, and
// keeps answering.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeProfile, startSession } from './session.mjs';
import { saveScreen, startDemoServices, startKeyring } from './services.mjs';

const LONG_ERROR = 'E'.repeat(600);
const ARCHIVE_BYTES = 50 * 1024 * 1024;

function listItem(n, origin) {
  return {
    id: n,
    slug: n === 0 ? 'big-article' : `n${n}`,
    title: n === 0 ? 'A very long article' : `News ${n}`,
    excerpt: `Excerpt ${n}`,
    image_url: `${origin}/pictures/${n}.png`,
    category: 'event',
    published_at: '2025-01-02T12:00:00Z',
  };
}

// Account, news and content host in one HTTPS server, with the demo
// services' certificate for localhost (the launcher trusts it).
async function startOddService(stateDir) {
  const state = { news: [], article: null, archive: null };
  const server = https.createServer(
    {
      key: fs.readFileSync(path.join(stateDir, 'server.key')),
      cert: fs.readFileSync(path.join(stateDir, 'server.pem')),
    },
    (request, response) => {
      const json = (value, status = 200) => {
        const body = typeof value === 'string' ? value : JSON.stringify(value);
        response.writeHead(status, {
          'Content-Type': 'application/json',
          'Access-Control-Allow-Origin': '*',
          'Cache-Control': 'no-store',
        });
        response.end(body);
      };
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        const url = request.url;
        if (url === '/auth/sign-in') {
          const { password } = JSON.parse(body);
          return password === 'right' ? json({ token: 'tok-odd' }) : json({ error: LONG_ERROR }, 401);
        }
        if (url === '/auth/validate-session') return json({ valid: true });
        if (url === '/auth/sign-out') return json({});
        if (url === '/api/news') return json(state.news);
        if (url === '/api/news/big-article' && state.article) return json(state.article);
        if (url === '/version-history.json') {
          return json({
            latestVersion: '9.0.0',
            currentBase: '9.0.0',
            versions: [{ version: '9.0.0', type: 'base' }],
          });
        }
        if (url === '/mac/9.0.0.base.zip') {
          // A start, then nothing until the test breaks the connection off.
          response.writeHead(200, {
            'Content-Type': 'application/zip',
            'Content-Length': String(ARCHIVE_BYTES),
          });
          response.write(Buffer.alloc(ARCHIVE_BYTES / 8));
          state.archive = response;
          return;
        }
        json({ error: 'Not found.' }, 404);
      });
    },
  );
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `https://localhost:${server.address().port}`;
  return {
    origin,
    state,
    breakArchive() {
      state.archive?.socket.destroy();
      state.archive = null;
    },
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

async function footer(driver) {
  return driver.executeScript(`
    const footer = document.querySelector('footer');
    if (!footer) return null;
    const button = footer.querySelector('button');
    return { label: button.textContent, disabled: button.disabled,
             status: button.nextElementSibling.textContent };`);
}

async function waitForFooter(driver, want, timeoutMs = 20000) {
  let last = null;
  await driver
    .wait(async () => {
      last = await footer(driver);
      return last !== null && Object.entries(want).every(([k, v]) => last[k] === v);
    }, timeoutMs)
    .catch((error) => {
      throw new Error(`footer stayed ${JSON.stringify(last)}, wanted ${JSON.stringify(want)}`, {
        cause: error,
      });
    });
  return last;
}

async function signIn(driver, password) {
  await driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
  // Select-all and delete first: the fields keep what the last try typed.
  const retype = async (css, ...keys) =>
    driver.findElement({ css }).sendKeys('\uE009a', '\uE009', '\uE003', ...keys);
  await retype('#email', 'player@tolmo.example');
  await retype('#password', password, '\uE007');
}

const byText = (tag, text) => ({ xpath: `//${tag}[normalize-space(.)=${JSON.stringify(text)}]` });

// Counts, in the page, the longest time between two animation frames.
// Starting again forgets the frame under way (a screenshot holds one up).
const WATCH_FRAMES = `
  let last = performance.now();
  window.__longestFrameGap = 0;
  window.__watchFramesAfresh = () => {
    last = performance.now();
    window.__longestFrameGap = 0;
  };
  const tick = (now) => {
    window.__longestFrameGap = Math.max(window.__longestFrameGap, now - last);
    last = now;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

// Runs `check` in the page until it returns something truthy, timing every
// WebDriver round trip on the way; gives the result and the slowest trip.
async function waitAnswering(driver, check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let slowest = 0;
  for (;;) {
    const started = Date.now();
    const result = await driver.executeScript(check);
    slowest = Math.max(slowest, Date.now() - started);
    if (result) return { result, slowest };
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await driver.sleep(50);
  }
}

describe('the window against odd answers', () => {
  const profile = makeProfile();
  let demo;
  let odd;
  let keyring;
  let session;

  before(async () => {
    demo = await startDemoServices();
    odd = await startOddService(demo.stateDir);
    keyring = await startKeyring();
    const args = [...demo.launcherArgs];
    args[args.indexOf('--account-url') + 1] = odd.origin;
    args[args.indexOf('--content-url') + 1] = odd.origin;
    // The odd service publishes an unsigned catalogue.
    args.push('--content-pubkey', '');
    session = await startSession(profile, { args, env: keyring.env });
    await session.driver.wait(
      async () => (await session.driver.findElements({ css: '#email' })).length === 1,
      15000,
    );
    await session.driver.executeScript(
      'localStorage.setItem("installDir", arguments[0])',
      path.join(profile.dir, 'games', 'Tolmo'),
    );
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await odd?.stop();
    await demo?.stop();
  });

  test('a long unbroken sign-in error stays inside the card, whole in its tooltip', async () => {
    const { driver } = session;
    await signIn(driver, 'wrong');
    const alert = await driver.wait(async () => {
      const [found] = await driver.findElements({ css: '[role=alert]' });
      return found ?? false;
    }, 15000);
    const look = await driver.executeScript(
      `const error = arguments[0];
       const card = error.closest('form').parentElement;
       const button = card.querySelector('button[type=submit]');
       const e = error.getBoundingClientRect(), c = card.getBoundingClientRect();
       return { inside: e.left >= c.left && e.right <= c.right && e.bottom <= c.bottom,
                overflowing: error.scrollWidth > error.clientWidth,
                cardWidth: c.width, buttonBottom: button.getBoundingClientRect().bottom,
                windowHeight: window.innerHeight, title: error.title };`,
      alert,
    );
    await saveScreen(driver, 'sign-in-long-error');
    assert.deepEqual(
      { ...look, title: look.title.length },
      {
        inside: true,
        overflowing: false,
        cardWidth: 340,
        buttonBottom: look.buttonBottom,
        windowHeight: look.windowHeight,
        title: LONG_ERROR.length,
      },
    );
    assert.ok(look.buttonBottom < look.windowHeight, 'the Sign In button stays in the window');
  });

  test('10,000 news items and an article of 200,000 paragraphs: the window keeps answering', async (t) => {
    const { driver } = session;
    // 1.8 MB of list, 1.2 MB of article text.
    odd.state.news = Array.from({ length: 10_000 }, (_, n) => listItem(n, odd.origin));
    odd.state.article = {
      ...listItem(0, odd.origin),
      content: Array.from({ length: 200_000 }, (_, n) => `p${n % 1000}`).join('\n\n'),
    };
    // The page's first news read comes with this sign-in.
    await driver.executeScript(WATCH_FRAMES);
    await signIn(driver, 'right');

    const feed = await waitAnswering(
      driver,
      `const h3 = document.querySelector('h3');
       return h3 && { featured: h3.textContent, cards: document.querySelectorAll('h4').length };`,
      'the feed',
    );
    assert.deepEqual(feed.result, { featured: 'A very long article', cards: 49 });
    await driver.sleep(500);
    const feedGap = await driver.executeScript('return window.__longestFrameGap');
    await saveScreen(driver, 'news-feed-large-answer');

    await driver.executeScript('window.__watchFramesAfresh()');
    await driver.findElement(byText('h3', 'A very long article')).click();
    const article = await waitAnswering(
      driver,
      `const h1 = document.querySelector('h1');
       const note = [...document.querySelectorAll('p')].find((p) =>
         p.textContent === 'This article is too long to show in full here.');
       return h1 && note && { paragraphs: note.previousElementSibling.children.length };`,
      'the article',
    );
    assert.equal(article.result.paragraphs, 300);
    await driver.sleep(500);
    const articleGap = await driver.executeScript('return window.__longestFrameGap');
    await saveScreen(driver, 'news-article-large-answer');

    await driver.findElement(byText('button', 'Back')).click();
    await waitAnswering(driver, 'return document.querySelector("h3")', 'the feed again');
    // How long the window was held is for the benchmarks to measure; here
    // it only has to keep answering (the unbounded page held it for 5 to
    // 120 s). The figures are reported.
    for (const [what, ms] of [
      ['slowest WebDriver call, feed', feed.slowest],
      ['slowest WebDriver call, article', article.slowest],
      ['longest frame gap, feed', feedGap],
      ['longest frame gap, article', articleGap],
    ]) {
      t.diagnostic(`${what}: ${Math.round(ms)} ms`);
    }
    assert.ok(Math.max(feed.slowest, article.slowest) < 10_000, 'the window kept answering');
  });

  test('a panel created while a download runs learns that it failed', async () => {
    const { driver } = session;
    await waitForFooter(driver, { label: 'Download', status: 'Not installed', disabled: false });
    await driver.findElement(byText('button', 'Download')).click();
    await driver.wait(async () => odd.state.archive !== null, 10000);
    await waitForFooter(driver, { label: 'Downloading…', disabled: true });

    await driver.findElement(byText('button', 'Sign Out')).click();
    await signIn(driver, 'right');
    await waitForFooter(driver, { label: 'Downloading…', disabled: true });
    await driver.wait(
      async () => /\d+%$/.test((await footer(driver)).status),
      10000,
      'the new panel shows the run under way',
    );

    odd.breakArchive();
    const ended = await driver.wait(async () => {
      const now = await footer(driver);
      return now.label === 'Download' && !now.disabled && now;
    }, 20000);
    assert.ok(ended.status.length > 0, 'the status line shows why the download stopped');
    assert.equal(
      await driver.executeScript(
        'return document.querySelector("footer [class^=_statusError_]") !== null',
      ),
      true,
    );
    await saveScreen(driver, 'game-panel-followed-download-failed');
  });

});
