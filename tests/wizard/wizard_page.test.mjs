// The rule wizard page in a real browser (the system's headless Chromium,
// driven by playwright-core): for every kind the fields are filled, the
// section the page shows is downloaded, written to a fresh Settings.ini, and
// the real Orvane checks it, signs it and loads the rule with every byte as
// typed. Input a setting cannot hold gives a message in the page instead.
//
// Environment: ORVANE (the program), RULE_DUMP (tests/helpers/rule_dump),
// WIZARD_PAGE (wizard.html), WIZARD_NODE_MODULES (where npm installed the
// driver). With WIZARD_SHOTS set, screenshots of two kinds at 100 % and
// 200 % are written there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return null;
}

const chromiumPath = onPath('chromium');
if (!chromiumPath) {
  console.log('SKIP: no chromium on PATH (scripts/bootstrap installs it); the wizard page was not tested');
  process.exit(77);
}
const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
};
const ORVANE = need('ORVANE');
const RULE_DUMP = need('RULE_DUMP');
const PAGE = need('WIZARD_PAGE');
const { chromium } = createRequire(path.join(need('WIZARD_NODE_MODULES'), 'node_modules', '/'))('playwright-core');

const PID = '4242';
const pageUrl = (query) => pathToFileURL(PAGE).href + '?' + encodeURIComponent(query);

let browser, scratch, context;
const outside = [];  // addresses the page asked for beyond the file system
before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-wizard-'));
  browser = await chromium.launch({
    executablePath: chromiumPath,
    // Playwright gives every launch a fresh profile directory of its own and
    // adds --no-sandbox itself where the sandbox cannot work (as root).
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  context = await browser.newContext({ acceptDownloads: true });
  context.setDefaultTimeout(10000);
  // Nothing but the page itself may load: no network, no server.
  context.on('request', (r) => { if (!/^(file|blob|data):/.test(r.url())) outside.push(r.url()); });
  await context.route(/^(?!file:)/, (route) => route.abort());
});
after(async () => {
  await browser?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// A private tree of XDG directories, as the program's other tests use.
function makeTree(name) {
  const root = fs.mkdtempSync(path.join(scratch, name + '-'));
  for (const d of ['config/Orvane', 'etc/Orvane', 'run', 'home']) fs.mkdirSync(path.join(root, d), { recursive: true, mode: 0o700 });
  const env = { ...process.env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) delete env[k];
  Object.assign(env, {
    XDG_CONFIG_HOME: path.join(root, 'config'), XDG_CONFIG_DIRS: path.join(root, 'etc'),
    XDG_RUNTIME_DIR: path.join(root, 'run'), HOME: path.join(root, 'home'),
  });
  return { root, env, ini: path.join(root, 'config/Orvane/Settings.ini') };
}
function run(tree, program, args) {
  const r = spawnSync(program, args, { env: tree.env, encoding: 'utf8', timeout: 30000 });
  assert.equal(r.error, undefined, `${program} ${args.join(' ')}: ${r.error}`);
  return { status: r.status, out: r.stdout + r.stderr };
}
const hex = (s) => 'x' + Buffer.from(s, 'utf8').toString('hex');

async function openPage() {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(pageUrl(`orvane -nf ${PID}`));
  return { page, errors };
}

// Steps: ['kind', value] | ['fill', selector, text] | ['check', selector]
// | ['wait', index] (the wait list).
async function apply(page, steps) {
  for (const [what, a, b] of steps) {
    if (what === 'kind') await page.selectOption('#kind', String(a));
    else if (what === 'fill') await page.fill(a, b);
    else if (what === 'check') await page.check(a);
    else if (what === 'wait') await page.selectOption('#wait', { index: a });
    else throw new Error('unknown step ' + what);
  }
}

async function downloadSection(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const file = await download.path();
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(file) };
}

// Writes the downloaded section as the user's settings file and has the real
// program check it, sign it, check it again and load it.
function checkWithOrvane(name, bytes, expected) {
  const tree = makeTree(name);
  fs.writeFileSync(tree.ini, bytes);
  const first = run(tree, ORVANE, ['-check']);
  assert.equal(first.status, 1, 'an unsigned file is reported\n' + first.out);
  assert.match(first.out, /not signed yet: run "Orvane -sign"/, first.out);
  assert.doesNotMatch(first.out, /: problem: /, first.out);
  assert.equal(run(tree, ORVANE, ['-sign']).status, 0);
  const second = run(tree, ORVANE, ['-check']);
  assert.equal(second.status, 0, second.out);
  assert.ok(second.out.includes('signature: valid'), second.out);
  assert.ok(second.out.includes(`[${expected.section}] 1 rule loaded`), second.out);
  const shown = expected.fields.find((f) => f !== '') ?? '';
  assert.ok(second.out.includes(`rule 1 (line `) && second.out.includes(`"${shown}" -> ${expected.command}\n`), second.out);

  const dump = run(tree, RULE_DUMP, [tree.ini]);
  assert.equal(dump.status, 0, dump.out);
  const f = expected.fields;
  const want = [expected.section, 1, expected.option, expected.type, expected.count,
                ...[0, 1, 2, 3, 4].map((i) => hex(f[i] ?? '')), hex(expected.command), hex(expected.spare)].join(' ');
  assert.equal(dump.out.trim(), want, 'the rule as Orvane loads it');
}

// Each case: what is typed, and the rule Orvane must load from the result.
const folderDir = () => {
  const dir = path.join(scratch, 'Fotos und Bilder ä');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};
const loaded = [
  { name: 'process_end_count', steps: [['kind', 1], ['wait', 1], ['fill', '#name', 'firefox-esr'],
      ['fill', '#command', '/usr/bin/notify-send Ended %NAME%'], ['fill', '#count', '2']],
    rule: { section: 'PROCESS', option: 0, type: 1, count: 2, fields: ['firefox-esr'],
            command: '/usr/bin/notify-send Ended %NAME%', spare: '' } },
  { name: 'process_blanks_and_quotes', steps: [['kind', 1], ['fill', '#name', '  my "app" '],
      ['fill', '#command', '"/opt/my app/run" "%NAME%"']],
    rule: { section: 'PROCESS', option: 0, type: 0, count: 1, fields: ['  my "app" '],
            command: '"/opt/my app/run" "%NAME%"', spare: '' } },
  { name: 'process_cpu_single_quotes', steps: [['kind', 1], ['wait', 3], ['fill', '#name', "'quoted'"],
      ['fill', '#command', "'/bin/echo' 'hot'"]],
    rule: { section: 'PROCESS', option: 0, type: 3, count: 1, fields: ["'quoted'"],
            command: "'/bin/echo' 'hot'", spare: '' } },
  { name: 'service_regex_stop', steps: [['kind', 5], ['wait', 1], ['fill', '#name', 'cr.n'], ['check', '#regex'],
      ['fill', '#command', '/bin/sh -c \'echo "$ORVANE_NAME" stopped\'']],
    rule: { section: 'SERVICE', option: 0x1000, type: 1, count: 1, fields: ['cr.n'],
            command: '/bin/sh -c \'echo "$ORVANE_NAME" stopped\'', spare: '' } },
  { name: 'usb_by_id_removed', steps: [['kind', 2], ['wait', 1], ['fill', '#name', 'USB\\\\VID_0781&PID_5567\\\\SERIAL'],
      ['check', '#byid'], ['fill', '#command', '/usr/bin/logger %DEVICEID% gone']],
    rule: { section: 'USBDEVICE', option: 0x800, type: 1, count: 1, fields: ['USB\\\\VID_0781&PID_5567\\\\SERIAL'],
            command: '/usr/bin/logger %DEVICEID% gone', spare: '' } },
  { name: 'wlan_non_ascii_and_percent', steps: [['kind', 0], ['wait', 1], ['fill', '#name', 'Café ☕ 100% 5G'],
      ['fill', '#command', '/bin/echo 100% %NAME% 😀'], ['fill', '#count', '12']],
    rule: { section: 'WLAN', option: 0, type: 1, count: 12, fields: ['Café ☕ 100% 5G'],
            command: '/bin/echo 100% %NAME% 😀', spare: '' } },
  { name: 'wlan_command_with_blanks_at_ends', steps: [['kind', 0], ['fill', '#name', 'home'],
      ['fill', '#command', '\t/bin/true %NAME%  ']],
    rule: { section: 'WLAN', option: 0, type: 0, count: 1, fields: ['home'], command: '\t/bin/true %NAME%  ', spare: '' } },
  { name: 'folder_every_option', steps: () => [['kind', 3], ['fill', '#folder-name', folderDir()],
      ['fill', '#filter', '*.txt;*.ini'], ['check', '#exclude'], ['check', '#subfolders'], ['check', '#op-add'],
      ['check', '#op-modify'], ['check', '#op-rename'], ['check', '#op-delete'], ['check', '#op-metadata'],
      ['check', '#delay'], ['check', '#samba'], ['fill', '#command', '/bin/cp "%FILE1%" /tmp/backup']],
    rule: () => ({ section: 'FOLDER', option: 0x1ff, type: 0, count: 1, fields: [folderDir(), '*.txt;*.ini'],
                   command: '/bin/cp "%FILE1%" /tmp/backup', spare: '0' }) },
  { name: 'folder_modify_only', steps: () => [['kind', 3], ['fill', '#folder-name', folderDir()], ['check', '#op-modify'],
      ['fill', '#command', '/bin/true']],
    rule: () => ({ section: 'FOLDER', option: 0x8, type: 0, count: 1, fields: [folderDir(), ''],
                   command: '/bin/true', spare: '0' }) },
  { name: 'eventlog_every_filter', steps: [['kind', 4], ['fill', '#logfile', 'System'], ['fill', '#source', 'sshd'],
      ['fill', '#evtype', 'Error'], ['fill', '#eventid', '27'], ['fill', '#description', 'fail.*'],
      ['fill', '#command', "/usr/bin/logger 'seen %MESSAGE%'"], ['fill', '#count', '3']],
    rule: { section: 'EVENTLOG', option: 0x8000, type: 0, count: 3, fields: ['System', 'sshd', 'Error', 'fail.*', '27'],
            command: "/usr/bin/logger 'seen %MESSAGE%'", spare: '' } },
  { name: 'eventlog_no_filter', steps: [['kind', 4], ['fill', '#source', ' "quoted source" '],
      ['fill', '#command', '/bin/true']],
    rule: { section: 'EVENTLOG', option: 0x8000, type: 0, count: 1, fields: ['', ' "quoted source" ', '', '', ''],
            command: '/bin/true', spare: '' } },
];

for (const c of loaded) {
  test(`loaded: ${c.name}`, async () => {
    const { page, errors } = await openPage();
    await apply(page, typeof c.steps === 'function' ? c.steps() : c.steps);
    const rule = typeof c.rule === 'function' ? c.rule() : c.rule;
    assert.equal(await page.textContent('#problems'), '');
    const shown = await page.textContent('#section');
    assert.ok(shown.includes(`[${rule.section}]\n`), shown);
    const { name, bytes } = await downloadSection(page);
    assert.equal(name, `Orvane-${rule.section}.ini`);
    assert.equal(bytes.toString('utf8'), shown, 'the download is the section shown');
    checkWithOrvane(c.name, bytes, rule);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('a rule number past a gap is written as asked and -check reports the gap', async () => {
  const { page } = await openPage();
  await apply(page, [['kind', 1], ['fill', '#name', 'gedit'], ['fill', '#command', '/bin/true'], ['fill', '#number', '3']]);
  const shown = await page.textContent('#section');
  assert.ok(shown.includes('Name3="gedit"\nEnterCommand3=/bin/true\n'), shown);
  const tree = makeTree('gap');
  fs.writeFileSync(tree.ini, shown);
  assert.equal(run(tree, ORVANE, ['-sign']).status, 0);
  const r = run(tree, ORVANE, ['-check']);
  assert.equal(r.status, 1, r.out);
  assert.match(r.out, /\[PROCESS\] 0 rules loaded/, r.out);
  assert.match(r.out, /problem: .*gap/, r.out);
  await page.close();
});

// Input a setting cannot hold: the page says why and offers no section.
const refused = [
  { name: 'empty name', steps: [['kind', 5], ['fill', '#command', '/bin/true']], message: 'Please enter the name to trigger on.' },
  { name: 'empty command', steps: [['kind', 1], ['fill', '#name', 'x']], message: 'Please enter the command to run.' },
  { name: 'empty folder', steps: [['kind', 3], ['check', '#op-add'], ['fill', '#command', '/bin/true']],
    message: 'Please enter the folder to watch.' },
  { name: 'no file operation', steps: [['kind', 3], ['fill', '#folder-name', '/tmp'], ['fill', '#command', '/bin/true']],
    message: 'Tick at least one of the file operations' },
  { name: 'control character', steps: [['kind', 1], ['fill', '#name', 'a\u0007b'], ['fill', '#command', '/bin/true']],
    message: 'The name holds a control character' },
  { name: 'too long', steps: [['kind', 0], ['fill', '#name', 'é'.repeat(512)], ['fill', '#command', '/bin/true']],
    message: 'The name is too long: a setting holds at most 1023 bytes.' },
  { name: 'event id not digits', steps: [['kind', 4], ['fill', '#eventid', '12a'], ['fill', '#command', '/bin/true']],
    message: 'The event id takes digits only.' },
  { name: 'count zero', steps: [['kind', 1], ['fill', '#name', 'x'], ['fill', '#command', 'y'], ['fill', '#count', '0']],
    message: 'The count is a whole number from 1 to 2147483647.' },
  { name: 'count blank', steps: [['kind', 1], ['fill', '#name', 'x'], ['fill', '#command', 'y'], ['fill', '#count', ' ']],
    message: 'The count is a whole number' },
  { name: 'rule number not a number', steps: [['kind', 1], ['fill', '#name', 'x'], ['fill', '#command', 'y'],
      ['fill', '#number', '1e2']], message: 'The rule number is a whole number from 1 to 99999.' },
];
for (const c of refused) {
  test(`refused: ${c.name}`, async () => {
    const { page, errors } = await openPage();
    await apply(page, c.steps);
    assert.ok((await page.textContent('#problems')).includes(c.message), await page.textContent('#problems'));
    assert.doesNotMatch(await page.textContent('#section'), /\[/);
    assert.equal(await page.isDisabled('#copy'), true);
    assert.equal(await page.isDisabled('#download'), true);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test('pasted text with line breaks is refused with a message and the field keeps its text', async () => {
  const { page } = await openPage();
  await apply(page, [['kind', 1], ['fill', '#name', 'keep'], ['fill', '#command', '/bin/true']]);
  const prevented = await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', 'two\nlines');
    const e = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
    return !document.getElementById('name').dispatchEvent(e);
  });
  assert.equal(prevented, true);
  assert.match(await page.textContent('#problems'), /A setting is one line/);
  assert.equal(await page.inputValue('#name'), 'keep');
  await page.close();
});

test('start-up: the title carries the pid from the query, which is shown as given', async () => {
  for (const [query, title] of [[`orvane -nf ${PID}`, `Kelmora Orvane Script wizard ${PID}`],
                                [`/usr/lib/orvane/orvane -nf "a b" 977`, 'Kelmora Orvane Script wizard 977'],
                                ['', 'Kelmora Orvane Script wizard']]) {
    const page = await context.newPage();
    await page.goto(pageUrl(query));
    assert.equal(await page.title(), title);
    assert.equal(await page.textContent('#args'), query || '(none)');
    await page.close();
  }
  const page = await context.newPage();
  await page.goto(pathToFileURL(PAGE).href + '?orvane%20-nf%ZZ%2012');  // a broken escape
  assert.equal(await page.title(), 'Kelmora Orvane Script wizard 12');
  await page.close();
});

test('keyboard only: a rule is chosen, typed, copied and downloaded without the mouse', async () => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const { page } = await openPage();
  const kb = page.keyboard;
  await kb.press('Tab');  // the kind list is the first control
  assert.equal(await page.evaluate(() => document.activeElement.id), 'kind');
  await kb.press('ArrowDown');  // Process
  await kb.press('Tab');
  await kb.press('ArrowDown');  // the wait list: End
  await kb.press('Tab');
  await kb.type('gedit');
  await kb.press('Tab');
  await kb.press('Space');  // Regular expression
  await kb.press('Tab');
  await kb.type('/bin/true %PID%');
  await kb.press('Tab');
  await kb.press('Backspace');
  await kb.type('5');
  const expected = '[PROCESS]\nName1="gedit"\nEnterCommand1=/bin/true %PID%\nunused1=\nOption1=4096\nType1=1\nTriggerCount1=5\n';
  assert.equal(await page.textContent('#section'), expected);
  assert.equal(await page.isVisible('#regex-note'), true, 'the page says it does not check the expression');

  await page.focus('#allusers');  // from the last field of the form on
  await kb.press('Tab');
  if (await page.evaluate(() => document.activeElement.id) === 'section') await kb.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'copy');
  await kb.press('Enter');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Copied.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
  await kb.press('Tab');
  const [download] = await Promise.all([page.waitForEvent('download'), kb.press('Enter')]);
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), expected);
  await page.close();
});

test('the page asked for nothing beyond the file system', () => {
  assert.deepEqual(outside, []);
});

test('screenshots of two kinds at 100 % and 200 %', { skip: !process.env.WIZARD_SHOTS }, async () => {
  for (const scale of [1, 2]) {
    const ctx = await browser.newContext({ deviceScaleFactor: scale, viewport: { width: 900, height: 1100 } });
    const page = await ctx.newPage();
    await page.goto(pageUrl(`orvane -nf ${PID}`));
    await apply(page, [['kind', 1], ['wait', 0], ['fill', '#name', 'firefox-esr'],
                       ['fill', '#command', '/usr/bin/notify-send "Started" "%NAME% as %PID%"']]);
    await page.screenshot({ path: path.join(process.env.WIZARD_SHOTS, `wizard-process-${scale * 100}.png`), fullPage: true });
    await apply(page, [['kind', 3], ['fill', '#folder-name', '/home/me/Inbox'], ['fill', '#filter', '*.pdf'],
                       ['check', '#op-add'], ['check', '#subfolders'], ['fill', '#command', '/usr/bin/lp "%FILE1%"']]);
    await page.screenshot({ path: path.join(process.env.WIZARD_SHOTS, `wizard-folder-${scale * 100}.png`), fullPage: true });
    await ctx.close();
  }
});
