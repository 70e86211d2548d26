// Runs ui/ in Debian's chromium behind the window shell's content security policy,
// with a stand-in for the shell's command-call function that answers from a table.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src 'self'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.ttf': 'font/ttf', '.png': 'image/png' };
const EVIL = '/home/u/<img src=x onerror="window.__pwned=1">.exe';

let server;
let base;
let browser;
let page;
let problems;

before(async () => {
  server = http.createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = path.join(UI, rel);
    if (!file.startsWith(UI + path.sep)) file = path.join(UI, 'index.html');
    let body;
    try {
      body = await fs.readFile(file);
    } catch {
      file = path.join(UI, 'index.html');
      body = await fs.readFile(file);
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Content-Security-Policy': CSP });
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
});

after(async () => {
  await browser?.close();
  await new Promise((ok) => server.close(ok));
});

// Answers the page gets unless a test says otherwise.
function answers() {
  return {
    overview: {
      version: '0.1.7', os: 'linux', home: '/home/u/.quorlith',
      load: { state: 'ready', lines: [], index: 'not used', seconds: 1.5, warnings: [] },
      signatures: [{ file: 'main.cvd', version: 62, built: '16 Sep 2021 08:32 -0400' },
        { file: 'daily.cld', version: 27500, built: '14 Dec 2026 09:10 +0000' }],
      db_dir: '/home/u/.quorlith/db/clamav', last_update: null,
      engine: { path: '/usr/sbin/clamd', source: 'system path' }, updater: null,
      vault_items: 1234, watch: { running: true, folders: ['/a', '/b'] }, updating: false, scanning: false,
    },
    scan_plan: { roots: ['/home/u/Downloads'], skip: ['/home/u/.cache'], notes: ['a note'] },
    scan_status: { running: false, report: null },
    ai_status: { busy: null, done: 0, total: 0, error: null, explained: {}, model: null, runtime_found: false },
    schedule_status: { schedule: null, next_unix: null, due_slot: null, waiting: null, runs: [], zone: 'Europe/Berlin' },
    scan_start: null,
    scan_cancel: null,
  };
}

function report(extra) {
  return {
    results: [
      { path: EVIL, sha256: 'ab'.repeat(32), detections: [{ name: 'Eicar-Test-Signature', engine: 'clamav', detail: null }], error: null, quarantined: null },
      { path: '/home/u/r.bin', sha256: 'cd'.repeat(32),
        detections: [{ name: 'SUSP_rule', engine: 'yara', detail: 'SUSP_rule · author: Jo · license: DRL 1.1 https://example.org/l' }],
        error: null, quarantined: '0123abcd' },
      { path: '/home/u/locked', sha256: null, detections: [], error: 'Permission denied', quarantined: null },
    ],
    cancelled: false, scheduled_slot: null, files_scanned: 1234, bytes_scanned: 99999999, seconds: 2.25,
    started_unix: 1800000000, files_skipped: 0, unreadable_folders: 1, cloud_only: 0, unreadable_samples: ['/root'],
    engines: ['hash list', 'file signatures'],
    ...extra,
  };
}

// Opens the page with the given answers; a function value answers from the arguments,
// an { error } value rejects with that text. Calls of a held command wait until it is released.
async function open(overrides = {}) {
  const table = { ...answers(), ...overrides };
  await page.addInitScript((initial) => {
    window.__answers = initial;
    window.__calls = [];
    window.__held = {};
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    const answer = (name) => {
      if (!(name in window.__answers)) return Promise.reject(`unknown command ${name}`);
      const a = window.__answers[name];
      if (a && typeof a === 'object' && 'error' in a && Object.keys(a).length === 1) return Promise.reject(a.error);
      return Promise.resolve(JSON.parse(JSON.stringify(a)));
    };
    window.__QUORLITH__ = {
      invoke(name, args) {
        window.__calls.push({ name, args, at: performance.now() });
        const held = window.__held[name];
        if (held) return new Promise((ok, no) => held.push(() => answer(name).then(ok, no)));
        return answer(name);
      },
    };
  }, table);
  await page.goto(base);
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'schedule_status'));
}

// Holds a poller: its next call waits (and so arms no further tick) until `release`, which
// answers it with the answer set by then and marks the moment in the call list.
async function hold(name) {
  await page.evaluate((n) => { window.__held[n] = []; }, name);
  await page.waitForFunction((n) => window.__held[n].length > 0, name);
}
const release = (name) => page.evaluate((n) => {
  const waiting = window.__held[n];
  delete window.__held[n];
  window.__calls.push({ name: `released ${n}` });
  for (const go of waiting) go();
}, name);
// The name of the first call after the last `mark`.
const callAfter = (mark) => page.evaluate((m) => {
  const c = window.__calls;
  const i = c.findLastIndex((x) => x.name === m);
  return i >= 0 && c[i + 1] ? c[i + 1].name : null;
}, mark);
const setAnswer = (name, value) => page.evaluate(([n, v]) => { window.__answers[n] = v; }, [name, value]);
const calls = (name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
// Rendered text, blank lines between blocks folded.
const text = async (sel) => (await page.locator(sel).innerText()).replace(/\n{2,}/g, '\n');
const onView = () => page.evaluate(() => document.querySelector('.view.on').id);

beforeEach(async () => {
  page = await browser.newPage();
  problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
});

afterEach(async () => {
  const violations = await page.evaluate(() => window.__violations || []);
  await page.close();
  assert.deepEqual(violations, [], 'the page broke the security policy');
  assert.deepEqual(problems, [], 'the page logged errors');
});

test('start-up asks the host and draws the rail, the pills and the status bar', async () => {
  await open();
  await page.waitForFunction(() => document.getElementById('status').textContent.includes('data'));
  assert.deepEqual(await calls('scan_plan'), [{ kind: 'quick', folder: null }]);
  for (const name of ['overview', 'scan_status', 'ai_status', 'schedule_status']) assert.ok((await calls(name)).length >= 1, name);
  assert.equal(await text('#railfoot'),
    'signatures loaded\ndaily 27500 · built 14 Dec 2026\nwatch on · vault 1,234\nengine system');
  assert.equal(await page.locator('#status').textContent(),
    'quorlith 0.1.7signatures loaded · index notdaily.cvd 27500watch on · 2 foldersdata /home/u/.quorlith');
  assert.equal(await text('#nav-watch'), 'ON');
  assert.equal(await text('#nav-vault'), '1,234');
  assert.equal(await page.locator('#nav-sigs').isVisible(), false, 'an empty pill takes no room');
  assert.equal(await text('#plan'), 'covers\n/home/u/Downloads\nleft out\n/home/u/.cache\na note');
  assert.equal(await page.locator('#scan-go').isEnabled(), true);
  assert.equal(await page.locator('#need-sigs').isVisible(), false);
  // The display face loads from the embedded font file.
  assert.equal(await page.evaluate(async () => (await document.fonts.load('800 20px "Big Shoulders"')).length), 1);
  assert.equal(await page.evaluate(() => document.querySelector('.mark').naturalWidth), 256);
});

test('screens switch by click and by key, but not from fields or with modifiers', async () => {
  await open({ watch_status: { running: false, folders: [] }, vault_list: [], update_status: { running: false }, models: {} });
  await page.click('nav button[data-go="watch"]');
  assert.equal(await onView(), 'v-watch');
  assert.equal(await page.locator('nav button.on').getAttribute('data-go'), 'watch');
  await page.keyboard.press('3');
  assert.equal(await onView(), 'v-vault');
  await page.keyboard.press('Control+1');
  assert.equal(await onView(), 'v-vault');
  await page.keyboard.press('Meta+1');
  assert.equal(await onView(), 'v-vault');
  await page.keyboard.press('1');
  assert.equal(await onView(), 'v-scan');
  const before = (await calls('scan_plan')).length;
  await page.keyboard.press('1');
  await page.waitForFunction((n) => window.__calls.filter((c) => c.name === 'scan_plan').length > n, before);
  await page.click('#sched summary');
  await page.focus('#s-time');
  await page.keyboard.press('2');
  assert.equal(await onView(), 'v-scan');
});

test('a signature load that is missing disables START SCAN and explains why', async () => {
  const ov = answers().overview;
  await open({ overview: { ...ov, load: { state: 'no-signatures' }, updating: true } });
  await page.waitForFunction(() => !document.getElementById('need-sigs').hidden);
  assert.equal(await page.locator('#scan-go').isDisabled(), true);
  assert.match(await text('#need-sigs'), /^Getting signatures: about 115 MB/);
  assert.equal(await text('#nav-sigs'), 'GET');
  assert.equal(await text('#railfoot').then((t) => t.split('\n')[0]), 'no signatures yet');
  // While they load, START SCAN waits and the note stays hidden.
  await setAnswer('overview', { ...ov, load: { state: 'loading' } });
  await page.waitForFunction(() => document.getElementById('need-sigs').hidden);
  assert.equal(await page.locator('#scan-go').isDisabled(), true);
});

test('host texts show as text: a hostile file name cannot become markup', async () => {
  await open({ scan_status: { running: false, report: report() } });
  await page.waitForSelector('.verdict');
  assert.equal(await text('.verdict .tag'), '2 FOUND');
  assert.match(await text('.verdict p'), /^1,234 files, 100\.0 MB in 2\.3 s · /);
  assert.equal(await page.locator('#result code').first().textContent(), EVIL);
  assert.equal(await page.locator('#result img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator(`#result button[data-q="${EVIL.replace(/"/g, '\\"')}"]`).count(), 1);
  // The rule's author and licence show, the licence without its web address.
  assert.equal(await page.locator('#result tbody tr').nth(1).locator('td').nth(1).innerText(),
    'SUSP_rule\nrule · by Jo · DRL 1.1');
  assert.match(await page.locator('#result tbody tr').nth(1).innerText(), /in vault\s+0123abcd/);
  assert.equal(await page.locator('#result details summary').first().textContent(),
    '1 folder could not be opened, so its files were not scanned');
  assert.equal(await page.locator('#result button', { hasText: 'EXPLAIN' }).count(), 0, 'no runtime, no EXPLAIN');
});

test('a scan starts, is followed while it runs, stops by Escape and draws its report', async () => {
  await open();
  await page.waitForFunction(() => !document.getElementById('scan-go').disabled);
  await page.click('#opt-q');
  await setAnswer('scan_status', { running: true, kind: 'quick', scheduled_slot: null, roots: ['/home/u'], phase: 'file scan',
    listing: false, found: 200, done: 50, bytes: 100000000, infected: 2, current: EVIL, seconds: 4.6, report: null });
  await page.click('#scan-go');
  assert.deepEqual(await calls('scan_start'), [{ kind: 'quick', folder: null, quarantine: true, official: false }]);
  await page.waitForFunction(() => !document.getElementById('run').hidden);
  assert.equal(await page.locator('#scan-stop').isVisible(), true);
  assert.equal(await page.locator('#scan-go').isDisabled(), true);
  assert.equal(await page.evaluate(() => document.getElementById('bar').style.width), '25%'); // the browser drops the .0
  assert.equal(await text('#stats'), 'file scan\n50\nSCANNED\n200\nFILES\n100 MB\nREAD\n2\nDETECTIONS\n5 s\nTIME');
  assert.equal(await page.locator('.stat.hot').count(), 1);
  assert.equal(await text('#current'), EVIL);
  // The poll keeps running while the scan does.
  const n = (await calls('scan_status')).length;
  await page.waitForFunction((k) => window.__calls.filter((c) => c.name === 'scan_status').length > k + 1, n);
  await page.keyboard.press('Escape');
  assert.equal((await calls('scan_cancel')).length, 1);
  await setAnswer('scan_status', { running: false, kind: 'quick', report: report({ cancelled: true }) });
  await page.waitForSelector('.verdict.stopped');
  assert.equal(await page.locator('#run').isHidden(), true);
  assert.match(await text('.verdict p'), /Stopped before every file was scanned\./);
  assert.equal(await page.locator('#result button', { hasText: 'MOVE TO VAULT' }).count(), 1);
});

test('Enter starts a scan; a refusal shows the host text in an error toast and changes nothing else', async () => {
  await open({ scan_start: { error: 'a scan is already running' } });
  await page.waitForFunction(() => !document.getElementById('scan-go').disabled);
  await page.focus('#opt-q');
  await page.keyboard.press('Enter');
  assert.deepEqual(await calls('scan_start'), [], 'Enter in a field starts nothing');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast.bad');
  assert.equal((await calls('scan_start')).length, 1);
  assert.equal(await text('.toast.bad'), 'a scan is already running');
  assert.equal(await page.locator('#run').isHidden(), true);
  assert.equal((await calls('ai_status')).length, 1, 'nothing after the failed call runs');
});

test('cancelling the folder picker keeps the kind; a picked folder shows and is sent', async () => {
  await open({ pick_folder: null });
  await page.click('.kind[data-kind="folder"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'pick_folder'));
  assert.equal(await page.locator('.kind.on').getAttribute('data-kind'), 'quick');
  assert.equal(await page.locator('#opt-o').isDisabled(), true);
  await setAnswer('pick_folder', EVIL);
  await page.click('.kind[data-kind="folder"]');
  await page.waitForFunction(() => document.querySelector('.kind.on').dataset.kind === 'folder');
  assert.equal(await text('#folder-label'), EVIL);
  assert.equal(await page.locator('#opt-o').isEnabled(), true);
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'scan_plan').length === 2);
  assert.deepEqual((await calls('scan_plan'))[1], { kind: 'folder', folder: EVIL });
});

test('the test-file link writes its note from the answer', async () => {
  await open({ eicar_folder: { dir: '/tmp/Quorlith test file', eicar: false, eicar_error: null } });
  await page.click('#eicar');
  await page.waitForSelector('#eicar-note:not([hidden])');
  assert.equal(await text('#eicar-note'),
    'Wrote quorlith-test-file.txt to /tmp/Quorlith test file; a quick scan covers that folder. '
    + 'The Quorlith test file is our own: a signature built into Quorlith flags it, and no other antivirus is meant to. '
    + 'eicar.com could not be written (refused): another antivirus stopped it, which is that antivirus working.');
});

test('an explanation job that ends before the first status poll still gets its end handling', async () => {
  const status = answers().ai_status;
  await open({ scan_status: { running: false, report: report() }, ai_status: { ...status, runtime_found: true }, ai_explain: null });
  await page.waitForSelector('#result button:has-text("EXPLAIN")');
  await setAnswer('ai_status', { ...status, runtime_found: true, error: 'the model runtime stopped' });
  await page.locator('#result button:has-text("EXPLAIN")').first().click();
  await page.waitForSelector('.toast.bad');
  assert.equal(await text('.toast.bad'), 'the model runtime stopped');
  assert.deepEqual(await calls('ai_explain'), [{ path: EVIL }]);
});

test('a refused explanation naming MODELS switches to that screen', async () => {
  await open({ scan_status: { running: false, report: report() }, models: {},
    ai_status: { ...answers().ai_status, runtime_found: true },
    ai_explain: { error: 'No local model yet: get one on the MODELS screen' } });
  await page.locator('#result button:has-text("EXPLAIN")').first().click();
  await page.waitForFunction(() => document.querySelector('.view.on').id === 'v-models');
  assert.equal(await text('.toast.bad'), 'No local model yet: get one on the MODELS screen');
});

test('the schedule panel draws the default, saves changes and lists runs', async () => {
  const slot = 1800000000;
  await open();
  await page.click('#sched summary');
  await page.waitForFunction(() => document.getElementById('s-zone').textContent !== '');
  assert.equal(await text('#s-sum'), 'OFF');
  assert.equal(await page.locator('#s-day').isHidden(), true);
  assert.equal(await page.locator('#s-day').inputValue(), '6');
  assert.equal(await text('#s-zone'), "Times are this computer's: Europe/Berlin.");
  assert.equal(await text('#s-runs'), 'No scheduled scans have run yet.');
  const stored = { on: true, every: 'week', weekday: 0, hour: 7, minute: 5, kind: 'full', quarantine: false, catch_up: true };
  const saved = { schedule: stored, next_unix: slot, due_slot: null, waiting: null, zone: 'UTC',
    runs: [{ slot_unix: slot, started_unix: slot + 601, kind: 'quick', state: 'done', cancelled: false, files: 1000,
      found: 0, in_vault: 0, unreadable_folders: 1, skipped: 0, cloud_only: 0, errors: 2 }] };
  await setAnswer('schedule_set', saved);
  await page.selectOption('#s-every', 'week');
  assert.equal(await page.locator('#s-day').isVisible(), true);
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'schedule_set'));
  assert.deepEqual(await calls('schedule_set'), [{ schedule: { on: false, every: 'week', weekday: 6, hour: 3, minute: 0,
    kind: 'quick', quarantine: false, catch_up: true } }]);
  // From now on the host's polls answer what it stored, as a real host's would.
  await setAnswer('schedule_status', saved);
  await page.waitForFunction(() => document.getElementById('s-sum').textContent.startsWith('EVERY MONDAY'));
  assert.match(await text('#s-sum'), /^EVERY MONDAY AT 07:05 · FULL · NEXT /);
  assert.equal(await page.locator('#s-switch').getAttribute('aria-pressed'), 'true');
  const row = await page.locator('#s-runs tbody tr').innerText();
  assert.match(row, /ran /);
  assert.match(row, /1,000\s+0\s+1 folder unreadable · 2 errors/);
});

test('WATCH polls while shown, draws states, folders and caught files, and acts through the host', async () => {
  const status = { on: true, running: false, quarantine: false, folders: [EVIL], scanned: 0, since_unix: 0, error: 'disk gone', events: [] };
  await open({ watch_status: status, pick_folder: null });
  await page.keyboard.press('2');
  await page.waitForFunction(() => document.getElementById('w-state').textContent === 'STARTING');
  assert.equal(await page.locator('#w-state').getAttribute('class'), 'big');
  assert.equal(await text('#w-count'), '');
  assert.equal(await page.locator('#w-folders code').textContent(), EVIL);
  assert.equal(await text('#w-events'), 'disk gone\nNothing caught.');
  const n = (await calls('watch_status')).length;
  await page.waitForFunction((k) => window.__calls.filter((c) => c.name === 'watch_status').length > k, n);
  await page.click('#w-add');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'pick_folder'));
  assert.deepEqual(await calls('watch_add_folder'), [], 'a cancelled picker calls nothing more');
  const caught = { ...status, running: true, scanned: 12345, since_unix: 1800000000, error: null, folders: [], events: [
    { unix: 1800000000, result: { path: '/w/a', detections: [{ name: 'X', engine: 'yara', detail: 'X · ref: r' }], quarantined: null, error: 'busy' } },
    { unix: 1800000001, result: { path: '/w/b', detections: [{ name: 'Y', engine: 'clamav', detail: null }], quarantined: null, error: null } }] };
  // The poller redraws the folder list every second: it waits while the button is clicked.
  await hold('watch_status');
  await setAnswer('watch_remove_folder', caught);
  await setAnswer('watch_status', caught); // the held poll, answered after the click, draws the same
  await page.click('#w-folders button.x');
  await page.waitForFunction(() => document.getElementById('w-state').textContent === 'ON');
  await release('watch_status');
  assert.deepEqual(await calls('watch_remove_folder'), [{ folder: EVIL }]);
  assert.equal(await text('#w-folders'), 'No folders.');
  assert.match(await text('#w-count'), /^12,345 files scanned since /);
  const rows = page.locator('#w-events tbody tr');
  assert.match(await rows.nth(0).innerText(), /\/w\/a\s+X\s+busy$/);
  assert.equal(await rows.nth(0).locator('.eng').textContent(), '', 'a rule with no author or licence leaves an empty line');
  assert.match(await rows.nth(1).innerText(), /left in place$/);
  await setAnswer('watch_set', { error: 'add a folder first' });
  await page.click('#w-switch');
  await page.waitForSelector('.toast.bad');
  assert.equal(await text('.toast.bad'), 'add a folder first');
  assert.deepEqual(await calls('watch_set'), [{ on: false, quarantine: false }]);
});

test('VAULT lists newest first and asks in the modal before restoring or deleting', async () => {
  const items = [
    { id: 'old1', original_path: '/x/old', size: 1234567, detections: [{ name: 'Old', engine: 'clamav' }], quarantined_unix: 1700000000 },
    { id: 'old2', original_path: '/x/old2', detections: [], quarantined_unix: 1700000000 },
    { id: 'new1', original_path: EVIL, size: 5, detections: [{ name: 'New', engine: 'clamav' }], quarantined_unix: 1800000000 }];
  // The page's time stands still, so the first toast is still there when the second comes.
  await page.clock.install({ time: 1800000000000 });
  await page.clock.pauseAt(1800000060000);
  await open({ vault_list: { dir: '/home/u/.quorlith/vault', items }, vault_delete: null, vault_restore: { error: 'a file is there now' } });
  await page.click('nav button[data-go="vault"]');
  await page.waitForSelector('#vault tbody tr');
  assert.match(await page.locator('#vault tbody tr').nth(0).innerText(), /^\/home\/u\/<img/);
  assert.match(await page.locator('#vault tbody tr').nth(1).innerText(), /1,234,567 B/);
  assert.match(await page.locator('#vault tbody tr').nth(2).innerText(), /^\/x\/old2\s+old2\s+0 B\s/, 'same time: the host\'s order');
  assert.equal(await page.locator('#vault p.dim').innerText(), 'Vault folder: /home/u/.quorlith/vault');

  await page.locator('#vault button[data-d="new1"]').click();
  assert.equal(await page.locator('#modal').isVisible(), true);
  assert.equal(await text('#m-title'), 'DELETE FOR GOOD');
  assert.equal(await page.locator('#m-body').textContent(), `Delete ${EVIL} from the vault? This cannot be undone.`);
  assert.equal(await text('#m-ok'), 'DELETE');
  await page.keyboard.press('1');
  await page.keyboard.press('a');
  assert.equal(await onView(), 'v-vault', 'no key acts under the modal');
  assert.equal(await page.locator('#modal').isVisible(), true, 'keys other than the box\'s own leave it open');
  await page.click('#m-cancel');
  assert.equal(await page.locator('#modal').isHidden(), true);
  assert.deepEqual(await calls('vault_delete'), []);

  await page.locator('#vault button[data-d="new1"]').click();
  await page.click('#m-ok');
  await page.waitForSelector('.toast:not(.bad)');
  assert.equal(await text('.toast'), 'Deleted for good');
  assert.deepEqual(await calls('vault_delete'), [{ id: 'new1' }]);
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'vault_list').length === 2);

  await page.locator('#vault button[data-r="old1"]').click();
  assert.equal(await text('#m-title'), 'RESTORE FILE');
  await page.click('#m-ok');
  await page.waitForSelector('.toast.bad');
  assert.equal(await text('.toast.bad'), 'a file is there now');
  assert.equal(await page.locator('.toast').count(), 2, 'toasts lie on top of each other');

  await setAnswer('vault_list', { dir: '/v', items: [] });
  await page.keyboard.press('3');
  await page.waitForSelector('#vault .empty');
  assert.equal(await text('#vault'), 'EMPTY\nNothing is in the vault.\nVault folder: /v');
});

test('the report words counts, sizes and times at their edges', async () => {
  const errors = Array.from({ length: 31 }, (_, i) => ({ path: `/e/${i}`, sha256: null, detections: [], error: 'unreadable', quarantined: null }));
  await open({ scan_status: { running: false, report: report({ results: errors, files_scanned: 0, bytes_scanned: 1e10, seconds: 0,
    started_unix: 0, files_skipped: 1, unreadable_folders: 2, cloud_only: 1, unreadable_samples: [] }) } });
  await page.waitForSelector('.verdict');
  assert.equal(await text('.verdict'), 'CLEAN\n0 files, 10.0 GB in 0.0 s · never');
  assert.equal(await page.locator('#result details summary').first().textContent(),
    '1 file skipped (too large or unreadable) · 2 folders could not be opened, so their files were not scanned'
    + ' · 1 file is kept only in the cloud and not downloaded or scanned');
  assert.equal(await page.locator('#result details').first().locator('li').count(), 30, 'the first 30 errors');
  assert.equal(await page.locator('#result details').first().locator('li').last().textContent(), '/e/29: unreadable');

  // A missing count is 0; just below 10 GB is still MB; one error and nothing else to say.
  const r = report({ results: errors.slice(0, 1), bytes_scanned: 9999999999, unreadable_folders: 0, unreadable_samples: [] });
  delete r.files_scanned;
  await setAnswer('scan_status', { running: false, report: r });
  await page.keyboard.press('1');
  await page.waitForFunction(() => document.querySelector('.verdict p').textContent.startsWith('0 files, 10000 MB'));
  assert.equal(await page.locator('#result details summary').first().textContent(), '1 error');
});

test('the schedule panel: two-digit times, the "ran" line only past 10 minutes, 03:00 for an empty time, and a newer scheduled report', async () => {
  const slot = 1800000000;
  const stored = { on: true, every: 'day', weekday: 2, hour: 10, minute: 0, kind: 'quick', quarantine: false, catch_up: true };
  const run = (start) => ({ slot_unix: slot, started_unix: start, kind: 'quick', state: 'done', cancelled: false, files: 1,
    found: 0, in_vault: 0, unreadable_folders: 0, skipped: 0, cloud_only: 0, errors: 0 });
  const status = { schedule: stored, next_unix: null, due_slot: null, waiting: null, zone: 'UTC', runs: [run(slot + 600)] };
  await open({ schedule_status: status, scan_status: { running: false, report: report({ started_unix: slot + 700 }) } });
  await page.waitForSelector('.verdict');
  await page.click('#sched summary');
  await page.waitForFunction(() => document.querySelector('#s-runs tbody tr'));
  assert.equal(await text('#s-sum'), 'EVERY DAY AT 10:00 · QUICK');
  assert.equal(await page.locator('#s-time').inputValue(), '10:00');
  assert.doesNotMatch(await page.locator('#s-runs tbody tr').innerText(), /ran /, 'started exactly 10 minutes late');
  assert.equal((await calls('scan_status')).length, 1, 'no newer scheduled run, no new look at the scan');

  // The host answers a save with a scheduled run newer than the report shown: its report is fetched.
  await setAnswer('scan_status', { running: false, report: report({ started_unix: slot + 900, scheduled_slot: slot }) });
  await setAnswer('schedule_set', { ...status, runs: [run(slot + 900)] });
  await page.evaluate(() => {
    const t = document.getElementById('s-time');
    t.value = '';
    t.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => document.querySelector('.verdict p').textContent.startsWith('Scheduled '));
  assert.deepEqual((await calls('schedule_set'))[0].schedule, { ...stored, hour: 3, minute: 0 });

  // The weekday field follows the form while the user is in it, even when the host still says daily.
  await page.focus('#s-every');
  await page.selectOption('#s-every', 'week');
  // The save's answer is drawn in the same turn as its call.
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'schedule_set').length === 2);
  assert.equal(await page.locator('#s-day').isVisible(), true);
});

test('a scan that starts elsewhere is picked up by the overview; the bar stops at 100 %; an empty vault has no pill', async () => {
  const ov = answers().overview;
  await open({ overview: { ...ov, vault_items: 0 } });
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'overview'));
  assert.equal(await page.locator('#nav-vault').textContent(), '');
  await setAnswer('scan_status', { running: true, kind: 'quick', scheduled_slot: 1800000000, roots: [], phase: 'file scan',
    listing: false, found: 10, done: 12, bytes: 0, infected: 0, current: '/a', seconds: 1, report: null });
  await setAnswer('overview', { ...ov, vault_items: 0, scanning: true });
  await page.waitForFunction(() => !document.getElementById('run').hidden);
  assert.equal(await page.evaluate(() => document.getElementById('bar').style.width), '100%');
});

test('a plain toast goes after 3.5 s, an error toast under it stays', async () => {
  await page.clock.install({ time: 1800000000000 });
  await page.clock.pauseAt(1800000060000);
  await open({ scan_status: { running: false, report: report() }, quarantine_file: 'id-1', eicar_folder: { error: 'no' } });
  await page.waitForSelector('#result button[data-q]');
  await page.click('#eicar');
  await page.waitForSelector('.toast.bad');
  await page.click('#result button[data-q]');
  await page.waitForSelector('.toast:not(.bad)');
  assert.equal(await text('.toast:not(.bad)'), 'Moved to the vault as id-1');
  await page.clock.runFor(3400);
  assert.equal(await page.locator('.toast').count(), 2);
  await page.clock.runFor(200);
  assert.deepEqual(await page.locator('.toast').allTextContents(), ['no']);
});

test('the macOS waiting hint shows only when the host runs on macOS', async () => {
  const listing = { running: true, kind: 'quick', scheduled_slot: 1800000000, roots: [], phase: 'listing', listing: true,
    found: 0, done: 0, bytes: 0, infected: 0, current: null, seconds: 3.5, report: null };
  for (const os of ['linux', 'macos']) {
    if (os === 'macos') { await page.close(); page = await browser.newPage(); }
    await open({ overview: { ...answers().overview, os }, scan_status: os === 'macos' ? { ...listing, seconds: 3 } : listing });
    await page.waitForFunction(() => !document.getElementById('run').hidden && window.__calls.filter((c) => c.name === 'overview').length > 0);
    await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'scan_status').length > 2);
    if (os === 'macos') {
      assert.equal(await text('#current'), '', 'not before 3 s');
      await setAnswer('scan_status', listing);
      // A poll asked after the new answer was set has drawn it.
      const n = (await calls('scan_status')).length;
      await page.waitForFunction((k) => window.__calls.filter((c) => c.name === 'scan_status').length > k, n);
    }
    assert.equal(await text('#current'), os === 'macos'
      ? 'Waiting on macOS: if it asks whether Quorlith may open a folder, answer the prompt and the scan carries on.' : '');
    assert.equal(await page.evaluate(() => document.querySelector('#run .bar').className), 'bar listing');
    assert.match(await text('#stats'), /^listing\nSCHEDULED\n/);
  }
});

test('SIGNATURES draws databases, rules, load and updater, and polls fast while an update runs', async () => {
  const status = {
    running: false, lines: [], last: { finished_unix: 1800000000, outcome: 'up-to-date', summary: 'line one\nline two' },
    signatures: [{ file: 'daily.cld', version: 27500, signatures: 2075000, built: '14 Dec 2026 09:10 +0000' }],
    rules: { release: '20261201', checked_unix: 1800000000, rules_kept: 4000, rules_in_package: 5000, dropped_no_license: 12,
      kept_by_license: { 'DRL 1.1': 3000, MIT: 1000 } },
    load: { state: 'ready', lines: ['clamav: 2,075,000 signatures'], index: 'built', seconds: 1.5, warnings: ['odd rule skipped'] },
    updater: { path: '/usr/bin/freshclam', source: 'system package' },
  };
  await open({ update_status: status, update_start: null });
  await page.keyboard.press('4');
  await page.waitForSelector('#sigs tbody tr');
  assert.equal(await page.locator('#sigs tbody tr').innerText(), 'daily.cld\t27500\t2,075,000\t14 Dec 2026 09:10 +0000');
  assert.match(await text('#rules'), /4,000 of 5,000: only rules/);
  assert.match(await text('#rules'), /licences\nDRL 1\.1 3,000 · MIT 1,000/);
  assert.equal(await text('#loaded'), 'clamav: 2,075,000 signatures\nindex: built\nloaded in 1.50 s\nodd rule skipped');
  assert.equal(await page.locator('#updater .flag').first().textContent(), 'UP TO DATE');
  assert.equal(await page.locator('#updater .flag').first().getAttribute('class'), 'flag ok');
  assert.equal(await page.locator('#updater .said').innerText(), 'line one\nline two');
  // The system's ClamAV package is the normal source: no warning colour.
  assert.equal(await text('#updater code:not(.said)'), '/usr/bin/freshclam');
  assert.equal(await page.locator('#updater .flag').nth(1).textContent(), 'SYSTEM PACKAGE');
  assert.equal(await page.locator('#updater .flag').nth(1).getAttribute('class'), 'flag');
  assert.equal(await page.locator('#updater .flag').nth(1).evaluate((e) => getComputedStyle(e).color === getComputedStyle(e.parentElement).color), true);
  assert.equal(await page.locator('#u-log').isHidden(), true);

  // The poller waits while UPDATE NOW is clicked, so no poll shows the update running first.
  await hold('update_status');
  await setAnswer('update_status', { ...status, running: true, lines: ['fetching daily'], signatures: [], rules: null, last: null,
    load: { state: 'failed', error: 'bad database' }, updater: null });
  await page.click('#u-go');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'update_start'));
  await release('update_status');
  await page.waitForFunction(() => document.getElementById('u-go').disabled);
  assert.equal(await text('#u-go'), 'UPDATING…');
  assert.equal(await text('#u-log'), 'fetching daily');
  assert.equal(await text('#sigs'), 'NO SIGNATURES YET\nGetting them now: about 115 MB the first time, then small daily updates.');
  assert.equal(await text('#rules'), "NO RULES YET\nQuorlith gets YARA Forge's rules with the signatures, a small download.");
  assert.equal(await text('#loaded'), 'signatures failed to load: bad database');
  assert.match(await text('#updater'), /^last run\nnever\nupdater\nnot found\n/);
  // Leaving the screen keeps the fast poll; the end of the update asks for the overview at once.
  await page.keyboard.press('1');
  await hold('update_status'); // a poll comes off the screen too
  await setAnswer('update_status', { ...status, lines: [], updater: { path: '/opt/fc', source: 'QUORLITH_FRESHCLAM' } });
  await release('update_status');
  await page.waitForFunction(() => document.getElementById('u-go').textContent === 'UPDATE NOW');
  assert.equal(await callAfter('released update_status'), 'overview', 'the poll that saw the end asked for the overview at once');
  // A tool named by a variable is flagged.
  assert.equal(await page.locator('#updater .flag').nth(1).getAttribute('class'), 'flag bad');
  const settled = (await calls('update_status')).length;
  await page.waitForTimeout(1200);
  assert.equal((await calls('update_status')).length, settled, 'the poller rests off the screen once the update ended');
});

test('MODELS draws hardware, catalogue and runtime, and gets models after confirming', async () => {
  const GB = 1e9;
  const models = {
    hardware: { cpu: null, cores: 8, ram_bytes: 16 * GB, apple_silicon: false,
      gpus: [{ name: 'GeForce', vram_bytes: 8 * GB, unified: false }, { name: 'iGPU', vram_bytes: null, unified: true }] },
    gpu_budget: 8 * GB, cpu_budget: 9.6 * GB, pick: 'small:3b',
    models: [
      { name: 'small:3b', download_bytes: 2 * GB, need_bytes: 3.4 * GB, fit: 'gpu', license: 'Apache-2.0', permissive: true },
      { name: 'mine:7b', download_bytes: 4 * GB, need_bytes: 5.8 * GB, fit: 'cpu', license: 'MIT', permissive: true },
      { name: 'huge:70b', download_bytes: 40 * GB, need_bytes: 49 * GB, fit: 'too-big', license: 'MIT', permissive: true },
      { name: 'odd:8b', download_bytes: 5 * GB, need_bytes: 7 * GB, fit: 'gpu', license: 'Own licence', permissive: false }],
    installed: [], in_your_ollama: ['mine:7b'],
    runtime: { binary: '/opt/q/ollama', binary_source: 'bundled', running: false, url: 'http://127.0.0.1:11500', models_dir: '/home/u/.quorlith/models' },
    busy: null, done: 0, total: 0, error: null,
  };
  await open({ models, ai_get_model: null, ai_start: null });
  await page.keyboard.press('5');
  await page.waitForSelector('#models tbody tr');
  assert.equal(await text('#hw'), 'this machine\nprocessor name not reported · 8 cores · 16.0 GB memory\n'
    + 'graphics\nGeForce 8.0 GB, iGPU (shares memory)\nbudget\n8.0 GB on the GPU · 9.6 GB on the processor');
  const rows = page.locator('#models tbody tr');
  assert.match(await rows.nth(0).innerText(), /^▸ small:3b\nour pick for this machine\n\t2\.0 GB\t3\.4 GB\tGPU\tApache-2\.0\tGET$/);
  assert.match(await rows.nth(1).innerText(), /processor, slow\tMIT\tCOPY FROM YOUR OLLAMA$/);
  assert.match(await rows.nth(2).innerText(), /too big\tMIT\tno$/);
  assert.match(await rows.nth(3).innerText(), /own terms, never the default\n\tno$/);
  assert.match(await text('#rt'), /explains with\nno model yet: GET or COPY one above/);
  assert.equal(await text('#rt-toggle'), 'START');

  await page.click('button[data-get-model="small:3b"]');
  assert.equal(await page.locator('#m-body').textContent(),
    "Download small:3b (2.0 GB) from Ollama's model library into Quorlith's own folder?");
  await page.click('#m-cancel');
  assert.deepEqual(await calls('ai_get_model'), []);
  await setAnswer('ai_status', { busy: 'downloading small:3b', done: 0.5 * GB, total: 2 * GB, error: null, explained: {}, model: null, runtime_found: true });
  await page.click('button[data-get-model="small:3b"]');
  await page.click('#m-ok');
  await page.waitForFunction(() => !document.getElementById('ai-progress').hidden);
  assert.deepEqual(await calls('ai_get_model'), [{ model: 'small:3b', copy: false }]);
  assert.equal(await text('#ai-progress span'), 'downloading small:3b · 0.5 GB of 2.0 GB');
  assert.equal(await page.evaluate(() => document.querySelector('#ai-progress i').style.width), '25%');
  // The job ends: the screen reloads and the explaining model shows.
  const loads = (await calls('models')).length;
  await setAnswer('models', { ...models, installed: ['small:3b'] });
  await setAnswer('ai_status', { busy: null, done: 0, total: 0, error: null, explained: {}, model: 'small:3b', runtime_found: true });
  await page.waitForFunction((k) => window.__calls.filter((c) => c.name === 'models').length > k, loads);
  await page.waitForFunction(() => document.querySelector('#models tbody tr').innerText.endsWith('installed'));
  assert.match(await text('#rt'), /explains with\nsmall:3b/);
  // COPY and START each ask for the job's status at once and once more 0.7 s later, though it
  // is idle, and no more.
  const twoPolls = async (act) => {
    const polls = (await calls('ai_status')).length;
    await act();
    await page.waitForFunction((k) => window.__calls.filter((c) => c.name === 'ai_status').length >= k + 2, polls);
    await page.waitForTimeout(1000);
    assert.equal((await calls('ai_status')).length - polls, 2);
  };
  await twoPolls(() => page.click('button[data-copy-model="mine:7b"]'));
  assert.deepEqual((await calls('ai_get_model'))[1], { model: 'mine:7b', copy: true });
  await twoPolls(() => page.click('#rt-toggle'));
  assert.deepEqual(await calls('ai_start'), [{}]);
});

test('the confirmation box opens on CANCEL, holds the keyboard and gives the focus back when it closes', async () => {
  // The page's time stands still, so toasts stay until they are read.
  await page.clock.install({ time: 1800000000000 });
  await page.clock.pauseAt(1800000060000);
  const items = [{ id: 'v1', original_path: '/x/a', size: 1, detections: [], quarantined_unix: 1800000000 }];
  await open({ vault_list: { dir: '/v', items }, vault_restore: '/x/a' });
  await page.keyboard.press('3');
  await page.waitForSelector('#vault button[data-r="v1"]');
  // What reaches the page behind the box, and the focused element with its outline.
  await page.evaluate(() => {
    window.__behind = [];
    for (const type of ['keydown', 'keypress', 'keyup']) document.addEventListener(type, (e) => window.__behind.push(`${type} ${e.key}`));
  });
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    return `${e.id} ${getComputedStyle(e).outlineStyle}`;
  });
  const openBox = async () => {
    await page.click('#vault button[data-r="v1"]');
    assert.equal(await page.locator('#modal').isVisible(), true);
    await page.evaluate(() => { window.__behind = []; });
  };

  // Opened by mouse, the box starts on CANCEL with a visible ring; other keys do nothing.
  await openBox();
  assert.equal(await focused(), 'm-cancel solid');
  for (const key of ['1', 'a', 'ArrowLeft', 'Backspace', 'Control+a']) await page.keyboard.press(key);
  assert.equal(await onView(), 'v-vault');
  assert.equal(await page.locator('#modal').isVisible(), true);
  assert.equal(await focused(), 'm-cancel solid');
  // A click beside the buttons leaves the focus on them.
  await page.mouse.click(5, 5);
  await page.click('#m-body');
  assert.equal(await focused(), 'm-cancel solid');
  assert.deepEqual(await page.evaluate(() => window.__behind), [], 'no key reaches the page behind the box');
  // Enter on a fresh box presses CANCEL; the focus goes back to RESTORE.
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#modal').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.r), 'v1');

  // Tab and Shift+Tab move between the two buttons, each with its ring; Escape is CANCEL
  // wherever the focus is.
  await openBox();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'm-ok solid');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'm-cancel solid');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'm-ok solid');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').isHidden(), true);
  // Space presses the focused one: CANCEL first.
  await openBox();
  await page.keyboard.press('Space');
  assert.equal(await page.locator('#modal').isHidden(), true);
  await page.waitForTimeout(200);
  assert.deepEqual(await calls('vault_restore'), [], 'CANCEL by key restores nothing');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.r), 'v1', 'the focus is back on RESTORE');

  // Enter on the focused RESTORE opens the box again; Tab, then Space: one restore.
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#modal').isVisible(), true);
  assert.equal(await focused(), 'm-cancel solid');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Space');
  await page.waitForSelector('.toast:not(.bad)');
  await page.waitForTimeout(200);
  assert.deepEqual(await calls('vault_restore'), [{ id: 'v1' }], 'one confirmation, one restore');
  assert.equal(await text('.toast'), 'Restored to /x/a');
  // With Tab then Enter: one more, and the box is gone.
  await openBox();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'vault_restore').length === 2);
  await page.waitForTimeout(200);
  assert.equal((await calls('vault_restore')).length, 2);
  assert.equal(await page.locator('#modal').isHidden(), true);
});

test('Enter starts a scan after a scan kind or screen was clicked, and does not reopen the picker', async () => {
  await open({ pick_folder: '/home/u/picked' });
  await page.waitForFunction(() => !document.getElementById('scan-go').disabled);
  await page.click('.kind[data-kind="folder"]');
  await page.waitForFunction(() => document.querySelector('.kind.on').dataset.kind === 'folder');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.kind), 'folder', 'a clicked button keeps the focus here');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'scan_start'));
  assert.deepEqual(await calls('scan_start'), [{ kind: 'folder', folder: '/home/u/picked', quarantine: false, official: false }]);
  assert.equal((await calls('pick_folder')).length, 1);
  await page.click('nav button[data-go="scan"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'scan_start').length === 2);
  // A button that is not one of those keeps Enter for itself.
  await page.focus('#eicar');
  await setAnswer('eicar_folder', { dir: '/tmp/q', eicar: true, eicar_error: null });
  await page.keyboard.press('Enter');
  await page.waitForSelector('#eicar-note:not([hidden])');
  assert.equal((await calls('scan_start')).length, 2);
});

test('the display face has its own lower case', async () => {
  await open();
  // Drawn in the display face, "a" and "A" differ; a face without lower case draws them alike.
  const same = await page.evaluate(async () => {
    await document.fonts.load('800 48px "Big Shoulders"');
    const draw = (ch) => {
      const c = document.createElement('canvas');
      c.width = 64; c.height = 64;
      const g = c.getContext('2d');
      g.font = '800 48px "Big Shoulders"';
      g.fillText(ch, 8, 52);
      return Array.from(g.getImageData(0, 0, 64, 64).data).join();
    };
    return { lower: draw('a') === draw('A'), fallback: draw('a') === (() => {
      const c = document.createElement('canvas'); c.width = 64; c.height = 64;
      const g = c.getContext('2d'); g.font = '800 48px sans-serif'; g.fillText('a', 8, 52);
      return Array.from(g.getImageData(0, 0, 64, 64).data).join();
    })() };
  });
  assert.equal(same.lower, false, '"a" is drawn like "A"');
  assert.equal(same.fallback, false, 'the face did not load');
});

test('pollers ask at their intervals, and an error toast stays 7 s', async () => {
  // The page's time moves only when the test moves it.
  await page.clock.install({ time: 1800000000000 });
  await page.clock.pauseAt(1800000060000);
  const running = { running: true, kind: 'quick', scheduled_slot: null, roots: [], phase: 'file scan', listing: false,
    found: 10, done: 1, bytes: 0, infected: 0, current: '/a', seconds: 1, report: null };
  await open({ scan_status: running, watch_status: { on: false, running: false, folders: [], events: [] },
    update_status: { running: false, lines: [] }, scan_cancel: { error: 'no' } });
  const count = async (name) => (await calls(name)).length;
  const during = async (ms, names) => {
    const before = {};
    for (const n of names) before[n] = await count(n);
    await page.clock.runFor(ms);
    const out = {};
    for (const n of names) out[n] = (await count(n)) - before[n];
    return out;
  };
  // On SCAN: overview every 2.5 s, a running scan every 0.4 s, the schedule every 5 s.
  assert.deepEqual(await during(10000, ['overview', 'scan_status', 'schedule_status', 'ai_status']),
    { overview: 4, scan_status: 25, schedule_status: 2, ai_status: 0 });
  // Elsewhere: the running scan every 1.5 s, the schedule every 30 s, WATCH every second.
  await page.keyboard.press('2');
  await page.clock.runFor(5000); // the schedule timer armed on SCAN runs out
  assert.deepEqual(await during(30000, ['scan_status', 'schedule_status', 'watch_status']),
    { scan_status: 20, schedule_status: 1, watch_status: 30 });
  await page.keyboard.press('4');
  await page.clock.runFor(1000); // the watch timer armed on WATCH runs out
  assert.deepEqual(await during(10000, ['update_status', 'watch_status']), { update_status: 4, watch_status: 0 });

  await page.keyboard.press('1');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.toast.bad');
  assert.equal(await text('.toast.bad'), 'no');
  const sigsPolls = await count('update_status');
  await page.clock.runFor(6900);
  assert.equal(await page.locator('.toast').count(), 1, 'the error toast is still there after 6.9 s');
  await page.clock.runFor(200);
  assert.equal(await page.locator('.toast').count(), 0);
  // Off SIGNATURES with no update running, only the tick armed there runs, and the poller rests.
  assert.equal(await count('update_status') - sigsPolls, 1);
});

test('a button reached by Tab takes Enter for itself: FULL is selected, WATCH is shown, no scan starts', async () => {
  await open({ watch_status: { on: false, running: false, folders: [], events: [] } });
  await page.waitForFunction(() => !document.getElementById('scan-go').disabled);
  const tabTo = async (sel) => {
    await page.evaluate(() => document.activeElement.blur());
    for (let i = 0; i < 30 && !await page.evaluate((s) => document.activeElement === document.querySelector(s), sel); i++) {
      await page.keyboard.press('Tab');
    }
    return page.evaluate((s) => document.activeElement === document.querySelector(s)
      && document.activeElement.matches(':focus-visible'), sel);
  };
  assert.equal(await tabTo('.kind[data-kind="full"]'), true, 'FULL has the focus with its ring');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.kind.on').getAttribute('data-kind'), 'full');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'scan_plan' && c.args.kind === 'full'));
  assert.equal(await tabTo('nav button[data-go="watch"]'), true, 'WATCH has the focus with its ring');
  await page.keyboard.press('Enter');
  assert.equal(await onView(), 'v-watch');
  assert.deepEqual(await calls('scan_start'), []);
  // A click leaves the focus on the button without its ring: Enter then starts the scan.
  await page.keyboard.press('1');
  await page.click('.kind[data-kind="quick"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'scan_start'));
  assert.deepEqual(await calls('scan_start'), [{ kind: 'quick', folder: null, quarantine: false, official: false }]);
});

test('in the box, Shift+Tab as WebKitGTK gives it (key "Unidentified", code "Tab") moves the focus back', async () => {
  const items = [{ id: 'v1', original_path: '/x/a', size: 1, detections: [], quarantined_unix: 1800000000 }];
  await open({ vault_list: { dir: '/v', items }, vault_restore: '/x/a' });
  await page.keyboard.press('3');
  await page.click('#vault button[data-r="v1"]');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'm-ok');
  // The browser's own input path, with the key X sends for Shift+Tab.
  const cdp = await page.context().newCDPSession(page);
  for (const type of ['rawKeyDown', 'keyUp']) {
    await cdp.send('Input.dispatchKeyEvent', { type, modifiers: 8, key: 'Unidentified', code: 'Tab', windowsVirtualKeyCode: 0 });
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'm-cancel');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modal').isHidden(), true);
  assert.deepEqual(await calls('vault_restore'), []);
});

test('digits typed into the schedule time make that time: 1147 is 11:47, 930 is 09:30, 20 Tab 5 is 20:05', async () => {
  await open({ schedule_set: answers().schedule_status });
  await page.click('#sched summary');
  await page.click('#s-time');
  await page.keyboard.type('1147');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'schedule_set'));
  assert.equal(await page.locator('#s-time').inputValue(), '11:47');
  assert.deepEqual(await calls('schedule_set'), [{ schedule: { on: false, every: 'day', weekday: 6, hour: 11, minute: 47,
    kind: 'quick', quarantine: false, catch_up: true } }]);
  await page.keyboard.type('930');
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'schedule_set').length === 2);
  assert.equal((await calls('schedule_set'))[1].schedule.hour * 60 + (await calls('schedule_set'))[1].schedule.minute, 9 * 60 + 30);
  // Tab after the hour goes on to the minute; a time typed in part saves when the field loses
  // the focus.
  await page.keyboard.type('20');
  await page.keyboard.press('Tab');
  await page.keyboard.type('5');
  assert.equal((await calls('schedule_set')).length, 2);
  await page.click('#s-zone');
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'schedule_set').length === 3);
  assert.deepEqual([(await calls('schedule_set'))[2].schedule.hour, (await calls('schedule_set'))[2].schedule.minute], [20, 5]);
});

test('a restore and a delete show the new vault count at once, not at the next overview tick', async () => {
  // The overview's own timer stands still.
  await page.clock.install({ time: 1800000000000 });
  await page.clock.pauseAt(1800000060000);
  const items = [{ id: 'v1', original_path: '/x/a', size: 1, detections: [], quarantined_unix: 1800000000 },
    { id: 'v2', original_path: '/x/b', size: 1, detections: [], quarantined_unix: 1800000000 }];
  await open({ vault_list: { dir: '/v', items }, vault_restore: '/x/a', vault_delete: null });
  await page.keyboard.press('3');
  await page.waitForSelector('#vault button[data-r="v1"]');
  assert.equal(await text('#nav-vault'), '1,234');
  for (const [button, left] of [['data-r="v1"', 1233], ['data-d="v2"', 1232]]) {
    await setAnswer('overview', { ...answers().overview, vault_items: left });
    await page.click(`#vault button[${button}]`);
    await page.click('#m-ok');
    await page.waitForFunction((n) => document.getElementById('nav-vault').textContent === n, left.toLocaleString('en-US'));
  }
});

test('a rule licence loses a web address at its end, and only there', async () => {
  const licences = [
    ['DRL 1.1 https://example.org/l', 'DRL 1.1'],
    ['MIT http://opensource.org/licenses/MIT', 'MIT'],
    ['GPL-2.0 http://example.org/a and more', 'GPL-2.0 http://example.org/a and more'],
    ['https://example.org/only', 'https://example.org/only'],
    ['CC-BY-4.0 ftp://example.org/l', 'CC-BY-4.0 ftp://example.org/l'],
  ];
  const results = licences.map(([licence], i) => ({ path: `/r/${i}`, sha256: null, error: null, quarantined: null,
    detections: [{ name: `R${i}`, engine: 'yara', detail: `R${i} · author: Jo · license: ${licence}` }] }));
  await open({ scan_status: { running: false, report: report({ results }) } });
  await page.waitForSelector('#result tbody tr');
  assert.deepEqual(await page.locator('#result tbody td:nth-child(2) .eng').allTextContents(),
    licences.map(([, shown]) => `rule · by Jo · ${shown}`));
});
