// SPDX-License-Identifier: MIT
// The news in the real window, read over HTTPS from the demo services: the
// feed with its pictures, an article and back, a failing news service, and
// remote markup shown as text.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { buildDir, makeProfile, startSession } from './session.mjs';
import { saveScreen, startKeyring } from './services.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

const MARKUP = '<b>Bold</b> <script>window.__ran = 1</script><img src="x" onerror="window.__ran = 2">';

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

// The demo services on free ports with a state directory of their own and
// one extra news item full of markup; the flags that point a launcher at
// them and make it trust them, and every request line they log.
async function startNewsServices() {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmo-news-e2e-'));
  const accountPort = await freePort();
  const account = `https://localhost:${accountPort}`;
  const extra = path.join(state, 'extra-news.json');
  fs.writeFileSync(
    extra,
    JSON.stringify([
      {
        id: 'markup',
        slug: 'markup-test',
        title: MARKUP,
        excerpt: MARKUP,
        content: `${MARKUP}\n\n<i>second</i>`,
        // Tries to end the url() early and set a colour of its own.
        image_url: `${account}/news/pictures/2.png?x=") ; color: red; background: url("https://localhost:1/x.png`,
        category: 'patch',
        published_at: '2025-01-02T12:00:00Z',
      },
    ]),
  );
  const child = spawn(
    path.join(root, 'tools/devserver/tolmo-devserver'),
    [
      '--state-dir', state,
      '--port-account', String(accountPort),
      '--port-content', '0',
      '--port-update', '0',
      '--content-signing-key', path.join(buildDir, 'content-key', 'development.key'),
      '--news-extra', extra,
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  // The request log, one "LISTENER METHOD PATH STATUS" per request; lines
  // from parallel requests can run into each other, so it is searched as text.
  let log = '';
  child.stderr.setEncoding('utf8').on('data', (text) => {
    log += text;
  });
  const requests = (method, target, status) =>
    log.split(`account ${method} ${target} ${status}`).length - 1;
  const ready = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`tolmo-devserver exited with ${code}`)));
  });
  const ca = fs.readFileSync(ready.ca);
  // The CA for the back end, the server's own certificate for the web view.
  const bundle = path.join(state, 'trust.pem');
  fs.writeFileSync(bundle, Buffer.concat([ca, fs.readFileSync(ready.cert)]));
  const url = (name) => `https://localhost:${ready.ports[name]}`;
  return {
    account,
    requests,
    log: () => log,
    launcherArgs: [
      '--account-url', account,
      '--content-url', url('content'),
      '--update-url', url('update'),
      '--ca-file', bundle,
    ],
    setNewsMode(mode) {
      return new Promise((resolve, reject) => {
        const request = https.request(
          `${account}/demo/news-mode`,
          { method: 'POST', ca, headers: { 'Content-Type': 'application/json' } },
          (response) => {
            response.resume();
            response.on('end', () =>
              response.statusCode === 200 ? resolve() : reject(new Error(`news mode: ${response.statusCode}`)),
            );
          },
        );
        request.on('error', reject);
        request.end(JSON.stringify({ mode }));
      });
    },
    stop() {
      return new Promise((resolve) => {
        child.once('exit', () => {
          fs.rmSync(state, { recursive: true, force: true });
          resolve();
        });
        child.kill('SIGTERM');
      });
    },
  };
}

// Runs a function in the page until it returns something truthy.
async function waitInPage(driver, script, what, timeoutMs = 10000) {
  let last;
  await driver
    .wait(async () => {
      last = await driver.executeScript(script);
      return Boolean(last);
    }, timeoutMs)
    .catch(() => {
      throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    });
  return last;
}

// Signs in with the demo account from the sign-in screen.
async function signIn(driver) {
  await waitInPage(driver, 'return document.getElementById("email")', 'the sign-in screen', 15000);
  await driver.findElement({ id: 'email' }).sendKeys('demo@tolmo.example');
  await driver.findElement({ id: 'password' }).sendKeys('tolmo-demo');
  await driver.findElement({ xpath: '//button[normalize-space()="Sign In"]' }).click();
}

async function clickButton(driver, label) {
  await driver.findElement({ xpath: `//button[normalize-space()="${label}"]` }).click();
}

// The address at which the page asks the launcher for a news picture.
const launcherPicture = (address) => `url("tolmo://localhost/news-picture?url=${encodeURIComponent(address)}")`;

const FEED = `return (() => {
  const featured = document.querySelector('h3');
  if (!featured) return null;
  const picture = (heading) => {
    let block = heading;
    while (block && !block.getAttribute('role')) block = block.parentElement;
    const area = block && [...block.querySelectorAll('*')].find((el) => el.style.backgroundImage);
    return area ? { style: area.getAttribute('style'), computed: getComputedStyle(area).backgroundImage,
                    colour: getComputedStyle(area).color } : null;
  };
  return {
    featured: featured.textContent,
    cards: [...document.querySelectorAll('h4')].map((h) => h.textContent),
    pictures: [featured, ...document.querySelectorAll('h4')].map(picture),
    ran: window.__ran ?? null,
    markupElements: document.querySelectorAll('#root b, #root script, #root img, #root i').length,
  };
})()`;

describe('news in the game panel', () => {
  const profile = makeProfile();
  let services;
  let keyring;
  let session;

  before(async () => {
    services = await startNewsServices();
    keyring = await startKeyring();
    await services.setNewsMode('fail');
    session = await startSession(profile, { args: services.launcherArgs, env: keyring.env });
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await services?.stop();
  });

  test('a failing news service shows the skeleton through the retries, then "Could not load news."', async () => {
    const { driver } = session;
    await signIn(driver);
    const started = Date.now();
    await waitInPage(driver, 'return document.querySelector("[aria-label=\'Loading news\']")', 'the skeleton');
    await waitInPage(
      driver,
      'return [...document.querySelectorAll("p")].some((p) => p.textContent === "Could not load news.")',
      'the error line',
      20000,
    );
    const waited = Date.now() - started;
    assert.ok(waited > 6000, `the error line came after ${waited} ms, before the retries were over`);
    assert.equal(services.requests('GET', '/api/news', 500), 4);
  });

  test('with the service back, the next panel draws the feed with its pictures', async () => {
    const { driver } = session;
    await services.setNewsMode('ok');
    await clickButton(driver, 'Sign Out');
    await signIn(driver);
    const feed = await waitInPage(driver, FEED, 'the feed');
    assert.equal(feed.featured, 'The Season of Embers begins');
    assert.deepEqual(feed.cards, [
      'Patch notes 1.0.2',
      'Harvest Festival weekend',
      'New region: the Glass Marshes',
      'Hotfix 1.0.1',
      'Community spotlight: fan art',
      MARKUP,
    ]);
    for (const [index, picture] of feed.pictures.slice(0, 6).entries()) {
      assert.equal(picture.computed, launcherPicture(`${services.account}/news/pictures/${index + 1}.png`));
    }
    // The launcher fetched every picture from the demo service.
    const fetched = (n) => services.requests('GET', `/news/pictures/${n}.png`, 200) > 0;
    const deadline = Date.now() + 10000;
    while (![1, 2, 3, 4, 5, 6].every(fetched) && Date.now() < deadline) await sleep(100);
    for (let n = 1; n <= 6; n++) {
      assert.ok(fetched(n), `picture ${n} was not fetched:\n${services.log()}`);
    }
    await saveScreen(driver, 'news-feed');
  });

  test('markup in remote content is shown as text and runs nothing; a crafted picture address stays one url()', async () => {
    const { driver } = session;
    const feed = await waitInPage(driver, FEED, 'the feed');
    assert.equal(feed.cards.at(-1), MARKUP);
    assert.equal(feed.markupElements, 0);
    assert.equal(feed.ran, null);
    const crafted = feed.pictures.at(-1);
    assert.match(crafted.style, /^background-image: url\(".*"\);?$/);
    assert.match(
      decodeURIComponent(crafted.computed),
      /^url\("tolmo:\/\/localhost\/news-picture\?url=https:\/\/localhost:\d+\/news\/pictures\/2\.png\?x=.*"\)$/,
    );
    assert.notEqual(crafted.colour, 'rgb(255, 0, 0)');

    await driver.findElement({ xpath: '//h4[starts-with(., "<b>Bold</b>")]' }).click();
    const article = await waitInPage(
      driver,
      `const h1 = document.querySelector('h1');
       return h1 && { title: h1.textContent,
                      text: [...document.querySelectorAll('#root p')].map((p) => p.textContent),
                      markupElements: document.querySelectorAll('#root b, #root script, #root img, #root i').length,
                      ran: window.__ran ?? null, title2: document.title }`,
      'the article',
    );
    assert.equal(article.title, MARKUP);
    assert.ok(article.text.includes(MARKUP) && article.text.includes('<i>second</i>'));
    assert.equal(article.markupElements, 0);
    assert.equal(article.ran, null);
    await clickButton(driver, 'Back');
  });

  test('an article opens with its picture and text, scrolls, and Back returns to the feed', async () => {
    const { driver } = session;
    await waitInPage(driver, FEED, 'the feed');
    await driver.findElement({ xpath: '//h4[normalize-space()="New region: the Glass Marshes"]' }).click();
    const article = await waitInPage(
      driver,
      `const h1 = document.querySelector('h1');
       if (!h1) return null;
       let hero = h1;
       while (hero && !hero.style.backgroundImage) hero = hero.parentElement;
       let scroller = hero;
       while (scroller && getComputedStyle(scroller).overflowY !== 'auto') scroller = scroller.parentElement;
       return { title: h1.textContent, hero: hero && getComputedStyle(hero).backgroundImage,
                paragraphs: [...scroller.querySelectorAll('p')].length,
                scrolls: scroller.scrollHeight > scroller.clientHeight,
                back: [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Back') }`,
      'the article',
    );
    assert.deepEqual(article, {
      title: 'New region: the Glass Marshes',
      hero: launcherPicture(`${services.account}/news/pictures/4.png`),
      paragraphs: 8,
      scrolls: true,
      back: true,
    });
    assert.equal(services.requests('GET', '/api/news/glass-marshes', 200), 1);
    await saveScreen(driver, 'news-article');

    await clickButton(driver, 'Back');
    const feed = await waitInPage(driver, FEED, 'the feed again');
    assert.equal(feed.featured, 'The Season of Embers begins');
    assert.equal(await driver.executeScript('return document.querySelector("h1")'), null);
  });
});
