// SPDX-License-Identifier: MIT
// The shipped form, end to end, on the release build: `make package` with a
// signing key, the archive installed by the launcher's own self-update into
// an older bundle, a per-user install into a fresh HOME, the launcher
// started from its desktop entry under the display, a self-update from the
// demo update host over the installed bundle, and the uninstall.
//
// Run after the release build (tools/run-tests.sh) under a display:
//   tools/with-display.sh env TOLMO_BUILD=build/debug node --test tests/package/
// The development build (TOLMO_BUILD) gives tolmo-invoke, which runs the
// self-update against loopback services, and the newer demo launcher.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { startDemoServices } from '../e2e/services.mjs';
import { buildDir } from '../e2e/session.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const config = JSON.parse(fs.readFileSync(path.join(root, 'config/app.json'), 'utf8'));
const version = config.version;
const archiveName = `Tolmo-Launcher-${version}-linux-x86_64.tar.gz`;
const bundleName = 'Tolmo Launcher.app';
const identifier = 'com.tolmo.launcher';
const invokeTool = path.join(buildDir, 'tools/tolmo-invoke');
const installScript = path.join(root, 'tools/install-user.sh');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmo-package-'));
const dist = path.join(work, 'dist');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  return result;
}

function mustRun(command, args, options = {}) {
  const result = run(command, args, options);
  assert.equal(
    result.status,
    0,
    `${command} ${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`,
  );
  return result;
}

// Every entry below `dir` (folders end in "/"), sorted.
function tree(dir) {
  const out = [];
  const walk = (sub) => {
    for (const entry of fs.readdirSync(path.join(dir, sub), { withFileTypes: true })) {
      const rel = path.join(sub, entry.name);
      if (entry.isDirectory()) {
        out.push(`${rel}/`);
        walk(rel);
      } else {
        out.push(rel);
      }
    }
  };
  if (fs.existsSync(dir)) walk('');
  return out.sort();
}

// Path, mode and bytes of every file: what two bundles must share to be one.
function contents(dir) {
  return tree(dir).map((rel) => {
    const file = path.join(dir, rel);
    const mode = (fs.lstatSync(file).mode & 0o7777).toString(8);
    return rel.endsWith('/')
      ? `${rel} ${mode}`
      : `${rel} ${mode} ${fs.readFileSync(file).toString('base64')}`;
  });
}

function setPlistVersion(bundle, newVersion) {
  mustRun('python3', [
    '-c',
    `import plistlib, sys
path = sys.argv[1] + "/Contents/Info.plist"
with open(path, "rb") as f: p = plistlib.load(f)
p["CFBundleShortVersionString"] = p["CFBundleVersion"] = sys.argv[2]
with open(path, "wb") as f: plistlib.dump(p, f)`,
    bundle,
    newVersion,
  ]);
}

function plistVersion(bundle) {
  return mustRun('python3', [
    '-c',
    'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb"))["CFBundleVersion"])',
    path.join(bundle, 'Contents/Info.plist'),
  ]).stdout.trim();
}

// `make package` into `into`, signed with `key` unless it is empty.
function makePackage(into, key) {
  mustRun(
    'make',
    ['--no-print-directory', 'package', `DIST=${into}`, `TOLMO_UPDATE_SIGNING_KEY=${key}`],
    {
      cwd: root,
      stdio: ['ignore', 'pipe', 'pipe'],
    },
  );
}

// Runs check, download and install of the self-update in one tolmo-invoke
// session against `services`, over `bundle`; gives the four answers.
function selfUpdate(services, bundle, flags) {
  const calls = [
    { cmd: 'plugin:updater|check' },
    { cmd: 'plugin:updater|download', args: { rid: 1 } },
    { cmd: 'plugin:updater|install', args: { rid: 1 } },
  ];
  const result = run(
    invokeTool,
    [...services.launcherArgs, '--keychain', 'memory', '--bundle', bundle, ...flags, '--session'],
    { input: calls.map((c) => JSON.stringify(c)).join('\n') + '\n', timeout: 120000 },
  );
  return result.stdout
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// The environment of a player whose home is `home`: no XDG overrides, and no
// way off this machine (the release launcher's own service addresses are not
// reachable from a test; its requests end at a closed loopback port).
function playerEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME']) {
    delete env[name];
  }
  const nowhere = 'http://127.0.0.1:9';
  Object.assign(env, { http_proxy: nowhere, https_proxy: nowhere, all_proxy: nowhere });
  Object.assign(env, { HTTP_PROXY: nowhere, HTTPS_PROXY: nowhere, ALL_PROXY: nowhere });
  return env;
}

async function until(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await sleep(200);
  }
  throw new Error(`timed out waiting until ${what}`);
}

describe('the release package', () => {
  const keyDir = path.join(work, 'key');
  const extracted = path.join(work, 'extracted');
  const archive = path.join(dist, archiveName);
  // One demo update host for the whole run; offer() chooses what it serves.
  const offered = path.join(work, 'offered');
  let updateHost;
  const offer = (from) => {
    const manifest = JSON.parse(fs.readFileSync(path.join(from, 'update.json'), 'utf8'));
    const file = decodeURIComponent(manifest.platforms['linux-x86_64'].url.split('/').pop());
    fs.rmSync(offered, { recursive: true, force: true });
    fs.mkdirSync(offered);
    for (const name of ['update.json', file]) {
      fs.copyFileSync(path.join(from, name), path.join(offered, name));
    }
    return { version: manifest.version, archive: path.join(offered, file) };
  };

  before(async () => {
    fs.mkdirSync(keyDir);
    mustRun('minisign', ['-G', '-W', '-p', 'test.pub', '-s', 'test.key'], { cwd: keyDir });
    makePackage(dist, path.join(keyDir, 'test.key'));
    fs.mkdirSync(extracted);
    mustRun('tar', ['-xzf', archive, '-C', extracted]);
    fs.mkdirSync(offered);
    updateHost = await startDemoServices({ args: ['--offer-launcher-update', offered] });
  });

  after(async () => {
    await updateHost?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('make package writes the archive of exactly the bundle, its signature and update.json', () => {
    assert.deepEqual(fs.readdirSync(dist).sort(), [
      archiveName,
      `${archiveName}.minisig`,
      'update.json',
    ]);

    // One folder, owned by 0:0, modes 0755 (folders, the executable) and 0644.
    const listing = mustRun('tar', ['--numeric-owner', '-tvzf', archive]).stdout.trim().split('\n');
    for (const line of listing) {
      const [modes, owner, , , , ...rest] = line.split(/\s+/);
      const name = rest.join(' ');
      assert.ok(name.startsWith(`${bundleName}/`), line);
      assert.equal(owner, '0/0', line);
      const expected =
        name.endsWith('/') || name.endsWith('/MacOS/Launcher') ? /^[d-]rwxr-xr-x$/ : /^-rw-r--r--$/;
      assert.match(modes, expected, line);
    }
    mustRun('python3', [
      path.join(root, 'tests/bundle/bundle_test.py'),
      path.join(extracted, bundleName),
      path.join(root, 'config/app.json'),
    ]);

    // The signature verifies, and its trusted comment names this version and file.
    const verified = mustRun('minisign', [
      '-V',
      '-p',
      path.join(keyDir, 'test.pub'),
      '-m',
      archive,
    ]);
    assert.match(
      verified.stdout,
      new RegExp(`Trusted comment: version:${version}\tfile:${archiveName}\n`),
    );
    const manifest = JSON.parse(fs.readFileSync(path.join(dist, 'update.json'), 'utf8'));
    assert.equal(manifest.version, version);
    assert.deepEqual(Object.keys(manifest.platforms), ['linux-x86_64']);
    assert.match(
      manifest.platforms['linux-x86_64'].url,
      new RegExp(`^https://[^/]+/${archiveName}$`),
    );
    assert.equal(
      manifest.platforms['linux-x86_64'].signature,
      fs.readFileSync(`${archive}.minisig`).toString('base64'),
    );
  });

  test('without a key, make package writes the archive alone', () => {
    const unsigned = path.join(work, 'unsigned');
    makePackage(unsigned, '');
    assert.deepEqual(fs.readdirSync(unsigned), [archiveName]);
  });

  test('the archive installs through the self-update into a copy of an older bundle', async () => {
    offer(dist);
    const older = path.join(work, 'apps', bundleName);
    fs.cpSync(path.join(extracted, bundleName), older, { recursive: true });
    setPlistVersion(older, '0.1.8');
    fs.writeFileSync(path.join(older, 'Contents/MacOS/Launcher'), '#!/bin/sh\necho older\n', {
      mode: 0o755,
    });
    fs.writeFileSync(path.join(older, 'Contents/Resources/gone-in-the-new-build.txt'), 'x');

    const pubkey = fs.readFileSync(path.join(keyDir, 'test.pub')).toString('base64');
    const answers = selfUpdate(updateHost, older, [
      '--app-version',
      '0.1.8',
      '--update-pubkey',
      pubkey,
    ]);
    assert.equal(answers.length, 3, JSON.stringify(answers));
    assert.equal(answers[0].ok?.version, version, JSON.stringify(answers[0]));
    assert.deepEqual(answers.slice(1), [{ ok: null }, { ok: null }]);
    assert.deepEqual(contents(older), contents(path.join(extracted, bundleName)));
    assert.deepEqual(fs.readdirSync(path.dirname(older)), [bundleName]);
  });

  describe('installed for one player', () => {
    const home = path.join(work, 'home');
    const data = path.join(home, '.local/share');
    const installed = path.join(data, 'tolmo-launcher', bundleName);
    const entry = path.join(data, 'applications', `${identifier}.desktop`);
    const hicolor = path.join(data, 'icons/hicolor');
    const icons = [32, 128, 256].map((n) => `icons/hicolor/${n}x${n}/apps/${identifier}.png`);
    // What the player had before: a game in the default folder beside the
    // bundle, the launcher's settings, another program's icon and an icon
    // cache.
    const game = path.join(data, 'tolmo-launcher/Tolmo');
    const settings = path.join(data, identifier);
    // This suite runs as root, which the script refuses from anyone but a test.
    const installScriptRun = (args, env = {}) =>
      run('bash', [installScript, ...args], {
        env: playerEnv(home, { TOLMO_INSTALL_AS_ROOT_FOR_TESTS: '1', ...env }),
      });
    const iconCacheHolds = () =>
      fs.readFileSync(path.join(hicolor, 'icon-theme.cache')).includes(identifier);
    let before;

    test('the install checks the libraries first and, with some missing, names packages and changes nothing', () => {
      fs.mkdirSync(game, { recursive: true });
      fs.writeFileSync(path.join(game, 'version.txt'), '1.4.2');
      fs.mkdirSync(settings, { recursive: true });
      fs.writeFileSync(path.join(settings, 'localstorage-planted'), 'installDir');
      fs.mkdirSync(path.join(hicolor, '48x48/apps'), { recursive: true });
      fs.copyFileSync(
        path.join(extracted, bundleName, 'Contents/Resources/icons/32x32.png'),
        path.join(hicolor, '48x48/apps/another-game.png'),
      );
      mustRun('gtk-update-icon-cache', ['-q', '-t', '-f', hicolor]);
      before = tree(home);

      const bin = path.join(work, 'fake-ldd');
      fs.mkdirSync(bin);
      fs.writeFileSync(
        path.join(bin, 'ldd'),
        '#!/bin/sh\nprintf "\\tlibwebkit2gtk-4.1.so.0 => not found\\n\\tlibtolmo-nowhere.so.3 => not found\\n' +
          '\\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f0000000000)\\n"\n',
        { mode: 0o755 },
      );
      const refused = installScriptRun([archive], { PATH: `${bin}:${process.env.PATH}` });
      assert.equal(refused.status, 1, refused.stderr);
      assert.match(refused.stderr, /sudo apt-get install libwebkit2gtk-4\.1-0\n/);
      assert.match(refused.stderr, /libtolmo-nowhere\.so\.3/);
      assert.match(refused.stderr, /Nothing was installed/);
      assert.deepEqual(tree(home), before);
    });

    test('every library the launcher links is in the check with the package that holds it here', () => {
      const script = fs.readFileSync(installScript, 'utf8');
      const table = Object.fromEntries(
        [...script.matchAll(/^\s+\[([^\]]+)\]=(\S+)$/gm)].map((m) => [m[1], m[2]]),
      );
      const launcher = path.join(extracted, bundleName, 'Contents/MacOS/Launcher');
      const needed = [
        ...mustRun('readelf', ['-d', launcher]).stdout.matchAll(/\(NEEDED\).*\[(.+)\]/g),
      ].map((m) => m[1]);
      const found = Object.fromEntries(
        [...mustRun('ldd', [launcher]).stdout.matchAll(/^\s+(\S+) => (\/\S+)/gm)].map((m) => [
          m[1],
          m[2],
        ]),
      );
      assert.ok(needed.length > 5, needed.join(' '));
      // Each library's file as the loader finds it, under both spellings of
      // the merged /usr (dpkg knows one of them); one dpkg call for all.
      const spellings = (file) => [file, file.startsWith('/usr/') ? file.slice(4) : `/usr${file}`];
      const owners = {};
      const search = run('dpkg', ['-S', ...needed.flatMap((soname) => spellings(found[soname]))]);
      for (const [, pkg, file] of search.stdout.matchAll(/^([^:,\s]+)(?::\S+)?: (\S+)$/gm)) {
        owners[file] = pkg;
      }
      for (const soname of needed) {
        const owner = spellings(found[soname])
          .map((file) => owners[file])
          .find(Boolean);
        assert.ok(owner, `no package holds ${found[soname]}: ${search.stderr}`);
        assert.equal(table[soname], owner, soname);
      }
    });

    test('the install writes the bundle, the entry and the icons, and again changes nothing more', () => {
      for (let round = 0; round < 2; round++) {
        const result = installScriptRun([archive]);
        assert.equal(result.status, 0, result.stderr);
      }
      const written = tree(home).filter((p) => !before.includes(p) && !p.endsWith('/'));
      const bundleFiles = tree(path.join(extracted, bundleName))
        .filter((p) => !p.endsWith('/'))
        .map((p) => path.join('.local/share/tolmo-launcher', bundleName, p));
      assert.deepEqual(
        written,
        [
          ...bundleFiles,
          '.local/share/applications/com.tolmo.launcher.desktop',
          ...icons.map((i) => `.local/share/${i}`),
        ].sort(),
      );
      assert.deepEqual(contents(installed), contents(path.join(extracted, bundleName)));
      assert.ok(iconCacheHolds(), 'the icon cache was refreshed with the icon');
      for (const [icon, size] of [
        [icons[0], '32x32'],
        [icons[1], '128x128'],
        [icons[2], '256x256'],
      ]) {
        assert.equal(mustRun('identify', ['-format', '%wx%h', path.join(data, icon)]).stdout, size);
      }

      const validation = run('desktop-file-validate', [entry]);
      assert.equal(validation.status, 0, validation.stdout + validation.stderr);
      assert.doesNotMatch(validation.stdout + validation.stderr, /error/i);
      const text = fs.readFileSync(entry, 'utf8');
      for (const line of [
        'Name=Tolmo Launcher',
        `Exec="${installed}/Contents/MacOS/Launcher"`,
        `Icon=${identifier}`,
        'Categories=Game;',
        `StartupWMClass=${identifier}`,
      ]) {
        assert.ok(text.split('\n').includes(line), `${line}\n---\n${text}`);
      }
    });

    test("started from its entry, the launcher shows its window under the entry's class", async () => {
      // No pipes: the launcher would hold them open, and this call wait for it.
      mustRun('gio', ['launch', entry], { env: playerEnv(home), stdio: 'ignore' });
      const window = await until('the window is up', () => {
        const found = run('xprop', ['-name', 'Tolmo', 'WM_CLASS', '_NET_WM_PID']);
        return found.status === 0 && /_NET_WM_PID\(CARDINAL\) = \d+/.test(found.stdout)
          ? found.stdout
          : null;
      });
      const pid = Number(/_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(window)[1]);
      try {
        assert.match(window, /WM_CLASS\(STRING\) = "com\.tolmo\.launcher", "com\.tolmo\.launcher"/);
        assert.equal(
          fs.readlinkSync(`/proc/${pid}/exe`),
          path.join(installed, 'Contents/MacOS/Launcher'),
        );
      } finally {
        process.kill(pid, 'SIGTERM');
        await until('the launcher has ended', () => !fs.existsSync(`/proc/${pid}`), 15000);
      }
    });

    test('the self-update from the demo update host replaces the installed bundle in place', async () => {
      // The demo update host offers the development build's newer demo launcher.
      const next = offer(path.join(buildDir, 'update'));
      const newer = path.join(work, 'newer');
      fs.mkdirSync(newer);
      mustRun('tar', ['-xzf', next.archive, '-C', newer]);

      const answers = selfUpdate(updateHost, installed, ['--app-version', version]);
      assert.equal(answers[0].ok?.version, next.version, JSON.stringify(answers));
      assert.deepEqual(answers.slice(1), [{ ok: null }, { ok: null }], JSON.stringify(answers));
      assert.notEqual(next.version, version);
      assert.equal(plistVersion(installed), next.version);
      assert.deepEqual(contents(installed), contents(path.join(newer, bundleName)));
      assert.deepEqual(fs.readdirSync(path.dirname(installed)).sort(), ['Tolmo', bundleName]);
      assert.equal(run('desktop-file-validate', [entry]).status, 0);
    });

    test('uninstall removes what the install wrote, twice over, and leaves the game and settings', () => {
      for (let round = 0; round < 2; round++) {
        const result = installScriptRun(['--uninstall']);
        assert.equal(result.status, 0, result.stderr);
      }
      const left = tree(home);
      const launcherLeft = left.filter(
        (p) =>
          p.includes(bundleName) ||
          p.includes(`${identifier}.desktop`) ||
          p.includes(`${identifier}.png`),
      );
      assert.deepEqual(launcherLeft, []);
      // The launcher's run wrote its web storage into the settings folder and
      // a cache; everything else left is what the player had before.
      const own = (p) => p.startsWith(`.local/share/${identifier}/`) || p.startsWith('.cache/');
      assert.deepEqual(
        left.filter((p) => !own(p)),
        before.filter((p) => !own(p)),
      );
      assert.equal(fs.readFileSync(path.join(game, 'version.txt'), 'utf8'), '1.4.2');
      assert.equal(
        fs.readFileSync(path.join(settings, 'localstorage-planted'), 'utf8'),
        'installDir',
      );
      assert.ok(!iconCacheHolds(), 'the icon cache was refreshed without the icon');
    });
  });
});
