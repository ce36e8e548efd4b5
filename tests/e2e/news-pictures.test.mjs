// SPDX-License-Identifier: MIT
// News pictures from a hostile news service in the real window: nothing the
// page does leaves over plain http (pictures, redirects, its own requests),
// pictures too large in pixels or bytes are refused before the web view
// decodes them, pictures within the bounds reach it as still pictures of
// the size drawn, and the demo's own pictures still show.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import { makeProfile, startSession } from './session.mjs';
import { saveScreen, startDemoServices, startKeyring } from './services.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// A CA and a server certificate for localhost in `dir`, made as the demo
// services make theirs: gives the paths of ca.pem, server.pem, server.key.
function makeCertificates(dir) {
  execFileSync(
    'python3',
    ['-c', 'import sys; from tolmo_devserver import certs; certs.ensure_certificates(sys.argv[1])', dir],
    { env: { ...process.env, PYTHONPATH: path.join(root, 'tools/devserver') } },
  );
  return ['ca.pem', 'server.pem', 'server.key'].map((name) => path.join(dir, name));
}

function pngChunk(kind, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(kind, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A real grey PNG of width x height; at 16,000 x 16,000 a few hundred KiB
// that a decoder would spread over a gigabyte.
async function greyPng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 0, 0, 0, 0], 8);
  const deflate = zlib.createDeflate({ level: 9 });
  const parts = [];
  deflate.on('data', (part) => parts.push(part));
  const row = Buffer.alloc(width + 1, 0x80);
  row[0] = 0;
  for (let y = 0; y < height; y++) {
    if (!deflate.write(row)) await new Promise((resolve) => deflate.once('drain', resolve));
  }
  // All of the compressed data is in once the readable side ends.
  await new Promise((resolve) => {
    deflate.once('end', resolve);
    deflate.end();
  });
  return Buffer.concat([
    Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'),
    pngChunk('IHDR', header),
    pngChunk('IDAT', Buffer.concat(parts)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// A looping GIF of width x height with one full frame per colour ([r, g, b]),
// 100 ms each. Its LZW codes are left uncompressed: 9 bits a pixel, with a
// clear code before every 254 pixels so that the codes never grow.
function animatedGif(width, height, colours) {
  const le16 = (v) => [v & 0xff, v >> 8];
  const parts = [Buffer.from('GIF89a', 'latin1'), Buffer.from([...le16(width), ...le16(height), 0, 0, 0]),
    Buffer.from('\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00', 'latin1')];
  for (const colour of colours) {
    parts.push(Buffer.from([0x21, 0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00]));
    parts.push(Buffer.from([0x2c, ...le16(0), ...le16(0), ...le16(width), ...le16(height), 0x87]));
    const table = Buffer.alloc(768);
    table.set(colour);
    parts.push(table);
    const codes = [];
    let bits = 0;
    let held = 0;
    const emit = (code) => {
      bits |= code << held;
      held += 9;
      while (held >= 8) {
        codes.push(bits & 0xff);
        bits >>>= 8;
        held -= 8;
      }
    };
    for (let pixel = 0; pixel < width * height; pixel++) {
      if (pixel % 254 === 0) emit(256);
      emit(0);
    }
    emit(257);
    if (held > 0) codes.push(bits & 0xff);
    const blocks = [8];
    for (let at = 0; at < codes.length; at += 255) {
      const block = codes.slice(at, at + 255);
      blocks.push(block.length, ...block);
    }
    blocks.push(0);
    parts.push(Buffer.from(blocks));
  }
  parts.push(Buffer.from(';', 'latin1'));
  return Buffer.concat(parts);
}

// A server that records every request it gets and answers from `routes`.
function recordingServer(create, routes) {
  const seen = [];
  const server = create((request, response) => {
    seen.push(request.url);
    const route = routes[request.url.split('?')[0]];
    if (route === undefined) {
      response.writeHead(404).end();
    } else {
      route(response);
    }
  });
  return { server, seen };
}

const listen = (server) =>
  new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });

// What the page learns of each picture area of the feed: the address it asks
// for, and whether that address gives a picture (width), an error, or none.
const PICTURES = `
  const done = arguments[arguments.length - 1];
  const areas = [...document.querySelectorAll('[role=link]')].map((block) => {
    const title = block.querySelector('h3, h4').textContent;
    const area = [...block.querySelectorAll('*')].find((el) => el.style.backgroundImage) ?? null;
    const address = area ? /^url\\("(.*)"\\)$/.exec(getComputedStyle(area).backgroundImage)[1] : null;
    return { title, address };
  });
  Promise.all(areas.map(({ title, address }) => address === null
    ? { title, shown: 'none' }
    : new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve({ title, address, shown: img.naturalWidth });
        img.onerror = () => resolve({ title, address, shown: 'refused' });
        img.src = address;
      }))).then(done);`;

// Requests the page itself tries past the picture path: each must be
// refused by the page's policy before it leaves.
const PROBES = `
  const [plain, hostile] = arguments;
  const done = arguments[arguments.length - 1];
  const violations = [];
  document.addEventListener('securitypolicyviolation', (event) =>
    violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI,
                      policy: event.originalPolicy }));
  const image = (src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve('loaded');
    img.onerror = () => resolve('refused');
    img.src = src;
  });
  const probe = document.createElement('div');
  document.body.appendChild(probe);
  probe.style.cssText = 'width:10px;height:10px;background-image:url("' + plain + '/css.png")';
  getComputedStyle(probe).backgroundImage;
  Promise.all([
    fetch(plain + '/fetch').then(() => 'answered', () => 'refused'),
    image(plain + '/img.png'),
    image(hostile + '/direct.png'),
  ]).then(async (results) => {
    await new Promise((resolve) => setTimeout(resolve, 500));
    probe.remove();
    done({ results, violations });
  });`;

// What a picture the launcher passed on looks like: its size, and the
// colour at its centre when it is drawn, and again 400 ms later (a frame of
// an animation lasts 100 ms).
const LOOK = `
  const [address] = arguments;
  const done = arguments[arguments.length - 1];
  const img = new Image();
  const centre = () => {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    return [...context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data.slice(0, 3)];
  };
  img.onload = () => {
    const first = centre();
    setTimeout(() => done({ width: img.naturalWidth, height: img.naturalHeight, first, later: centre() }), 400);
  };
  img.onerror = () => done('refused');
  img.src = address;`;

describe('news pictures from a hostile news service', () => {
  const profile = makeProfile();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmo-pictures-e2e-'));
  let plain;
  let hostile;
  let services;
  let keyring;
  let session;
  let plainUrl;
  let hostileUrl;
  let launcherArgs;

  before(async () => {
    plain = recordingServer(http.createServer, {});
    plainUrl = `http://127.0.0.1:${await listen(plain.server)}`;
    const [ca, cert, key] = makeCertificates(path.join(work, 'certs'));
    const huge = await greyPng(16000, 16000);
    // Within the pixel bound, beyond the byte bound: a small picture and 5 MiB of chunk.
    const small = await greyPng(64, 64);
    // Within the bounds: a large still picture, and an animation (red, then blue).
    const large = await greyPng(2048, 2048);
    const animated = animatedGif(1000, 600, [[250, 0, 0], [0, 0, 250]]);
    const fat = Buffer.concat([small.subarray(0, 33), pngChunk('zzZz', Buffer.alloc(5 << 20)), small.subarray(33)]);
    hostile = recordingServer(
      (handler) => https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handler),
      {
        '/huge.png': (response) => response.writeHead(200, { 'Content-Type': 'image/png' }).end(huge),
        '/fat.png': (response) => response.writeHead(200, { 'Content-Type': 'image/png' }).end(fat),
        '/redirect.png': (response) =>
          response.writeHead(302, { Location: `${plainUrl}/redirected.png` }).end(),
        '/direct.png': (response) => response.writeHead(200, { 'Content-Type': 'image/png' }).end(small),
        '/large.png': (response) => response.writeHead(200, { 'Content-Type': 'image/png' }).end(large),
        '/animated.gif': (response) => response.writeHead(200, { 'Content-Type': 'image/gif' }).end(animated),
      },
    );
    hostileUrl = `https://localhost:${await listen(hostile.server)}`;
    const item = (slug, imageUrl) => ({
      id: slug, slug, title: `Hostile ${slug}`, excerpt: 'A picture that must not cost much.',
      content: 'Nothing here.', image_url: imageUrl, category: 'event',
      published_at: '2025-01-02T12:00:00Z',
    });
    const extra = path.join(work, 'extra-news.json');
    fs.writeFileSync(extra, JSON.stringify([
      item('huge', `${hostileUrl}/huge.png`),
      item('fat', `${hostileUrl}/fat.png`),
      item('redirect', `${hostileUrl}/redirect.png`),
      item('plain', `${plainUrl}/plain.png`),
      item('large', `${hostileUrl}/large.png`),
      item('animated', `${hostileUrl}/animated.gif`),
    ]));
    services = await startDemoServices({ args: ['--news-extra', extra] });
    // The launcher trusts the hostile service as it trusts the demo ones.
    const args = [...services.launcherArgs];
    const caFlag = args.indexOf('--ca-file') + 1;
    const bundle = path.join(work, 'trust.pem');
    fs.writeFileSync(bundle, [args[caFlag], ca, cert].map((f) => fs.readFileSync(f, 'utf8')).join(''));
    args[caFlag] = bundle;
    launcherArgs = args;
    keyring = await startKeyring();
    session = await startSession(profile, { args: launcherArgs, env: keyring.env });
  });
  after(async () => {
    await session?.end();
    await keyring?.stop();
    await services?.stop();
    hostile?.server.close();
    plain?.server.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('pictures come through the launcher within bounds; none leaves over plain http', async () => {
    const { driver } = session;
    await driver.wait(async () => (await driver.findElements({ css: '#email' })).length === 1, 15000);
    await driver.findElement({ id: 'email' }).sendKeys('demo@tolmo.example');
    await driver.findElement({ id: 'password' }).sendKeys('tolmo-demo');
    await driver.findElement({ xpath: '//button[normalize-space()="Sign In"]' }).click();
    await driver.wait(
      async () => (await driver.findElements({ xpath: '//h4[normalize-space()="Hostile plain"]' })).length === 1,
      15000,
    );
    // The launcher asked the hostile service for each of its pictures.
    const deadline = Date.now() + 15000;
    const wanted = ['/huge.png', '/fat.png', '/redirect.png'];
    while (!wanted.every((p) => hostile.seen.includes(p)) && Date.now() < deadline) await sleep(100);
    assert.deepEqual(wanted.filter((p) => !hostile.seen.includes(p)), []);

    const pictures = Object.fromEntries(
      (await driver.executeAsyncScript(PICTURES)).map(({ title, ...rest }) => [title, rest]),
    );
    const viaLauncher = (address) => `tolmo://localhost/news-picture?url=${encodeURIComponent(address)}`;
    assert.deepEqual(pictures['The Season of Embers begins'], {
      address: viaLauncher(`${services.urls.account}/news/pictures/1.png`),
      shown: 480,
    });
    for (const slug of ['huge', 'fat', 'redirect']) {
      assert.deepEqual(pictures[`Hostile ${slug}`], {
        address: viaLauncher(`${hostileUrl}/${slug}.png`),
        shown: 'refused',
      }, slug);
    }
    assert.deepEqual(pictures['Hostile plain'], { shown: 'none' });
    // Scaled to cover the widest area (the view's width, 900) or, coming
    // late in the page's requests, a card's (300 x 110), and cropped to what
    // an area shows (two fifths as high as wide); an animation's first frame
    // alone, still.
    for (const slug of ['large', 'animated']) {
      const look = await driver.executeAsyncScript(LOOK, pictures[`Hostile ${slug}`].address);
      assert.ok([900, 300].includes(look.width) && look.height === (look.width * 2) / 5,
        `${slug}: ${JSON.stringify(look)}`);
      const colour = slug === 'large' ? [128, 128, 128] : [250, 0, 0];
      for (const seen of [look.first, look.later]) {
        assert.ok(seen.every((c, i) => Math.abs(c - colour[i]) <= 8), `${slug}: ${seen}`);
      }
    }

    const { results, violations } = await driver.executeAsyncScript(PROBES, plainUrl, hostileUrl);
    assert.deepEqual(results, ['refused', 'refused', 'refused']);
    const blocked = violations.map((v) => `${v.directive} ${v.blocked}`).sort();
    assert.deepEqual(blocked, [
      `connect-src ${plainUrl}/fetch`,
      `img-src ${plainUrl}/css.png`,
      `img-src ${plainUrl}/img.png`,
      `img-src ${hostileUrl}/direct.png`,
    ]);
    assert.match(violations[0].policy, /^default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self';/);
    // The hostile items at the foot of the feed, drawn without their pictures.
    await driver.executeScript(
      `[...document.querySelectorAll('h4')].find((h) => h.textContent === 'Hostile huge').scrollIntoView()`,
    );
    await saveScreen(driver, 'news-hostile-pictures');

    // Nothing ever reached the plain-http server, and the page never asked
    // the hostile service for a picture itself.
    assert.deepEqual(plain.seen, []);
    assert.equal(hostile.seen.includes('/direct.png'), false);
  });
});
