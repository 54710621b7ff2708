// End-to-end run of the dashboard in headless Chromium against a running gateway.
// Environment: ZZ_E2E_BASE (http://host:port), ZZ_E2E_PASSWORD, ZZ_E2E_TOKEN (for checks behind
// the page's back), ZZ_E2E_SESSION_MAC (a running session), ZZ_E2E_CLIENT_NS, ZZ_E2E_CLIENT_MAC
// and ZZ_E2E_PORTAL (a client device: its namespace, its MAC and the portal address it
// reaches), ZZ_E2E_ARTIFACTS (screenshots, the downloaded backup, timings).
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const env = (k, d) => process.env[k] ?? d;
const BASE = env('ZZ_E2E_BASE', 'http://127.0.0.1:3000');
const PASSWORD = env('ZZ_E2E_PASSWORD', '');
const TOKEN = env('ZZ_E2E_TOKEN', '');
const SESSION_MAC = env('ZZ_E2E_SESSION_MAC', '');
const CLIENT_NS = env('ZZ_E2E_CLIENT_NS', '');
const CLIENT_MAC = env('ZZ_E2E_CLIENT_MAC', '');
const PORTAL = env('ZZ_E2E_PORTAL', '');
const OUT = env('ZZ_E2E_ARTIFACTS', 'e2e-artifacts');
const BROWSER = env('ZZ_E2E_CHROMIUM', '/usr/bin/chromium');
mkdirSync(OUT, { recursive: true });

let passed = 0;
let current = null;
const pageErrors = [];

async function api(method, path, body) {
  const res = await fetch(BASE + path, {
    method,
    headers: { Authorization: `Bearer ${TOKEN}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

function assert(cond, what) {
  if (!cond) throw new Error(`assertion failed: ${what}`);
}

async function shot(page, name) {
  await page.screenshot({ path: join(OUT, `${name}.png`), fullPage: true });
}

async function step(name, page, fn) {
  current = name;
  try {
    await fn();
    passed++;
    console.log(`ok ${passed} - ${name}`);
  } catch (e) {
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).split('\n').join('\n  ')}`);
    if (page) await shot(page, `failure-${name.replace(/\W+/g, '-')}`).catch(() => {});
    throw e;
  }
}

function clientSays(text) {
  // The client device writes from its portal page; it is identified by its MAC on the LAN.
  execFileSync('ip', ['netns', 'exec', CLIENT_NS, 'curl', '-sS', '--fail', '--max-time', '10', '-X', 'POST',
    '-H', 'Content-Type: application/json', '--data-binary', JSON.stringify({ message: text }), `${PORTAL}/api/portal/chat`]);
}

const secondsOf = (t) => t.split(/[d ]+/).filter(Boolean).reduce((acc, part, i, all) => {
  if (part.includes(':')) return acc + part.split(':').reduce((a, x) => a * 60 + Number(x), 0);
  return acc + Number(part) * 86400;
}, 0);

async function login(page, password) {
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

async function openPage(page, label) {
  const menu = page.getByRole('button', { name: 'Menu' });
  if (await menu.isVisible()) await menu.click();
  await page.locator('nav.side').getByRole('link', { name: label }).click();
  await page.getByRole('heading', { level: 1, name: label }).waitFor();
}

const browser = await chromium.launch({
  executablePath: BROWSER,
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
});
let exitCode = 0;
try {
  const desktop = await browser.newContext({ viewport: { width: 1280, height: 860 }, acceptDownloads: true });
  const page = await desktop.newPage();
  page.on('pageerror', (e) => pageErrors.push(`${current}: ${e.message}`));

  await step('first screen on a cold cache', page, async () => {
    await page.goto(`${BASE}/admin/`);
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    const timing = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      const res = performance.getEntriesByType('resource').map((r) => ({ name: r.name.replace(location.origin, ''), bytes: r.transferSize, ms: Math.round(r.duration) }));
      return {
        responseEndMs: Math.round(nav.responseEnd),
        domContentLoadedMs: Math.round(nav.domContentLoadedEventEnd),
        loadMs: Math.round(nav.loadEventEnd),
        firstContentfulPaintMs: fcp ? Math.round(fcp.startTime) : null,
        resources: res,
      };
    });
    writeFileSync(join(OUT, 'first-screen.json'), JSON.stringify(timing, null, 2));
    console.log(`# first screen: ${JSON.stringify({ ...timing, resources: undefined })}`);
    assert(page.url().endsWith('/admin/login'), `redirected to login, at ${page.url()}`);
  });

  await step('a wrong password is shown as an error', page, async () => {
    await login(page, 'not-the-password');
    await page.locator('.field-error', { hasText: 'invalid password' }).waitFor();
    await shot(page, 'login-error');
  });

  await step('log in and receive live updates', page, async () => {
    await login(page, PASSWORD);
    await page.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
    await page.locator('[data-testid=live-status][data-status=open]').waitFor({ timeout: 15000 });
    const stored = await page.evaluate(() => sessionStorage.getItem('zz.adminToken'));
    assert(stored && stored.split('.').length === 3, 'token kept in sessionStorage');
    await page.locator('[data-testid=live-count]', { hasText: /^[1-9]/ }).waitFor();
    await page.locator('svg.chart').waitFor();
    await shot(page, 'overview');
  });

  await step('a seeded session ticks down live and is kicked', page, async () => {
    await openPage(page, 'Sessions');
    const row = page.locator(`li[data-mac="${SESSION_MAC}"]`);
    const countdown = row.locator('.countdown');
    await countdown.waitFor();
    // The listing's figure may be some seconds old; measure from the first change a live tick makes.
    const listed = secondsOf(await countdown.textContent());
    let first = listed;
    for (let i = 0; i < 50 && first === listed; i++) {
      await page.waitForTimeout(100);
      first = secondsOf(await countdown.textContent());
    }
    await page.waitForTimeout(3000);
    const later = secondsOf(await countdown.textContent());
    assert(first - later >= 2 && first - later <= 4, `countdown went from ${first} to ${later}`);
    await shot(page, 'sessions');
    await row.getByRole('button', { name: 'Kick' }).click();
    await row.waitFor({ state: 'detached', timeout: 10000 });
    const list = await api('GET', '/api/admin/sessions');
    assert(!list.body.some((s) => s.mac === SESSION_MAC), 'session gone on the gateway');
  });

  await step('create a subscriber; server text stays text', page, async () => {
    // A value that would be markup if it were ever inserted as HTML.
    const planned = await api('POST', '/api/admin/subscribers', {
      username: 'e2e-markup', password: 'secret9', planName: '<img src=x onerror="window.__pwned=1"><b>bold</b>',
      speedDownKbps: 2048, speedUpKbps: 1024, expiresAt: '2030-01-01T00:00:00Z', vlanId: 0,
    });
    assert(planned.status === 201, `seed subscriber: ${planned.status}`);
    await openPage(page, 'Subscribers');
    await page.getByRole('button', { name: 'New subscriber' }).click();
    const form = page.getByRole('form', { name: 'New subscriber' });
    await form.getByLabel('Username').fill('e2e-alice');
    await form.getByLabel('Password').fill('secret1');
    await form.getByLabel('Plan').fill('Home 10M');
    await form.getByRole('button', { name: 'Create subscriber' }).click();
    await page.locator('li[data-username="e2e-alice"]').waitFor();
    const markup = page.locator('li[data-username="e2e-markup"]');
    await markup.getByText('<img src=x onerror="window.__pwned=1"><b>bold</b>').waitFor();
    assert((await markup.locator('b, img').count()) === 0, 'no element made of a server value');
    assert(!(await page.evaluate(() => window.__pwned)), 'no script ran');
    const subs = await api('GET', '/api/admin/subscribers');
    const alice = subs.body.find((s) => s.username === 'e2e-alice');
    assert(alice && alice.planName === 'Home 10M' && alice.isActive, 'subscriber stored');
    await shot(page, 'subscribers');
  });

  await step('a VLAN refused at its field, then created', page, async () => {
    await openPage(page, 'VLANs');
    await page.getByRole('button', { name: 'New VLAN' }).click();
    const form = page.getByRole('form', { name: 'New VLAN' });
    await form.getByLabel('VLAN tag').fill('1');
    await form.getByLabel('Name').fill('shop');
    await form.getByRole('button', { name: 'Create VLAN' }).click();
    const tagField = form.locator('label.field', { has: page.locator('input[name=vlanId]') });
    await tagField.locator('.field-error', { hasText: 'VLAN ID must be between 2 and 4094' }).waitFor();
    await shot(page, 'vlan-error');
    await form.getByLabel('VLAN tag').fill('10');
    await form.getByRole('button', { name: 'Create VLAN' }).click();
    await page.locator('li[data-vlan="10"]').waitFor();
    const vlans = await api('GET', '/api/admin/vlans');
    assert(vlans.body.some((v) => v.vlanId === 10 && v.name === 'shop'), 'VLAN stored');
    await shot(page, 'vlans');
  });

  await step('chat with a client, live both ways', page, async () => {
    await openPage(page, 'Overview');
    clientSays('hello from the client');
    await page.locator('[data-testid=unread-badge]').waitFor({ timeout: 10000 });
    await openPage(page, 'Chat');
    await page.locator(`button.device[data-mac="${CLIENT_MAC}"]`, { hasText: 'new' }).click();
    const convo = page.locator('[data-testid=conversation]');
    await convo.locator('.msg.client', { hasText: 'hello from the client' }).waitFor();
    await page.locator('[data-testid=unread-badge]').waitFor({ state: 'detached', timeout: 10000 });
    await convo.getByLabel('Message').fill('hello from the operator');
    await convo.getByRole('button', { name: 'Send' }).click();
    await convo.locator('.msg.operator', { hasText: 'hello from the operator' }).waitFor();
    clientSays('and a second one');
    await convo.locator('.msg.client', { hasText: 'and a second one' }).waitFor({ timeout: 10000 });
    await shot(page, 'chat');
  });

  await step('download a backup', page, async () => {
    await openPage(page, 'System');
    await page.getByText('Version').first().waitFor();
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 60000 }),
      page.getByRole('button', { name: 'Download backup' }).click(),
    ]);
    assert(download.suggestedFilename().endsWith('.tar.gz'), `file name ${download.suggestedFilename()}`);
    const path = join(OUT, 'backup.tar.gz');
    await download.saveAs(path);
    const bytes = readFileSync(path);
    assert(bytes.length > 100 && bytes[0] === 0x1f && bytes[1] === 0x8b, `gzip archive of ${bytes.length} bytes`);
    await shot(page, 'system');
  });

  await step('reboot asks first', page, async () => {
    await page.getByRole('button', { name: 'Reboot…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Reboot' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const mobile = await phone.newPage();
  mobile.on('pageerror', (e) => pageErrors.push(`${current}: ${e.message}`));
  await step('phone width: every screen fits 390 px', mobile, async () => {
    await mobile.goto(`${BASE}/admin/`);
    await login(mobile, PASSWORD);
    await mobile.getByRole('heading', { level: 1, name: 'Overview' }).waitFor();
    const pages = ['', 'sessions', 'clients', 'subscribers', 'vlans', 'chat', 'services', 'network', 'firewall', 'maintenance', 'system', 'accounts'];
    const wide = [];
    for (const p of pages) {
      await mobile.goto(`${BASE}/admin/${p}`);
      await mobile.locator('main.content h1').waitFor();
      await mobile.waitForLoadState('networkidle').catch(() => {});
      const w = await mobile.evaluate(() => Math.max(document.documentElement.scrollWidth, document.body.scrollWidth));
      if (w > 390) wide.push(`${p || 'overview'}: ${w}px`);
      if (['', 'sessions', 'subscribers', 'vlans', 'chat', 'system'].includes(p)) await shot(mobile, `phone-${p || 'overview'}`);
    }
    await mobile.getByRole('button', { name: 'Menu' }).click();
    await shot(mobile, 'phone-menu');
    assert(wide.length === 0, `sideways scrolling on ${wide.join(', ')}`);
  });

  await step('no script errors in the pages', null, async () => {
    assert(pageErrors.length === 0, pageErrors.join('; '));
  });
} catch (e) {
  exitCode = 1;
} finally {
  await browser.close();
}
console.log(exitCode === 0 ? `${passed} passed, 0 failed` : `${passed} passed, 1 failed`);
process.exit(exitCode);
