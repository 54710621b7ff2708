#!/usr/bin/env node
// The dashboard's session list with 1,000 sessions ticking once a second, in headless Chromium:
// the built application (build/admin-wisp/dist) is served from memory, the API and the admin
// websocket are stand-ins that send one session:tick per session per second, as the gateway
// does. Prints frame intervals, long tasks and DOM changes per second, at full CPU speed and
// with the CPU slowed 4x (a phone).
import { createRequire } from 'node:module';
import { readFileSync, existsSync } from 'node:fs';
import { join, dirname, extname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'dashboard', 'package.json'));
const { chromium } = require('playwright-core');
const dist = process.env.ZZ_DASHBOARD_DIST ?? join(here, '..', 'build', 'admin-wisp', 'dist');
const COUNT = Number(process.env.ZZ_BENCH_SESSIONS ?? 1000);
const SECONDS = Number(process.env.ZZ_BENCH_SECONDS ?? 10);
if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no built dashboard in ${dist}: scripts/build -- dashboard`);
  process.exit(1);
}

const macs = Array.from({ length: COUNT }, (_, i) => `02:00:00:00:${(i >> 8).toString(16).padStart(2, '0')}:${(i & 255).toString(16).padStart(2, '0')}`.toUpperCase());
const rows = macs.map((mac, i) => ({
  id: i + 1, mac, ipAddress: `10.0.${4 + Math.floor(i / 250)}.${(i % 250) + 1}`, type: 'coin', remainingSecs: 3600,
  isPaused: false, dataUsedBytes: 0, dataLimitBytes: 0, speedUpKbps: 0, speedDownKbps: 0,
}));
const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html' };

async function run(browser, throttle) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(({ macs }) => {
    sessionStorage.setItem('zz.adminToken', 'bench.token.x');
    // The gateway's burst: one frame per session, each its own task.
    class BenchSocket {
      constructor() {
        this.protocol = 'access_token';
        setTimeout(() => {
          this.onopen?.({});
          let second = 0;
          const port = new MessageChannel();
          port.port1.onmessage = (e) => this.onmessage?.({ data: e.data });
          this.timer = setInterval(() => {
            second++;
            for (const mac of macs)
              port.port2.postMessage(JSON.stringify({ event: 'session:tick', data: { mac, remainingSecs: 3600 - second, dataUsed: second * 1000, dataLimit: 0 } }));
          }, 1000);
        }, 100);
      }
      close() { clearInterval(this.timer); }
      send() {}
    }
    window.WebSocket = BenchSocket;
  }, { macs });
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const p = url.pathname;
    if (p === '/api/admin/sessions') return route.fulfill({ json: rows });
    if (p === '/api/admin/chat/unread') return route.fulfill({ json: { unreadCount: 0 } });
    if (p.startsWith('/api/')) return route.fulfill({ json: {} });
    let file = p.replace(/^\/admin\/?/, '') || 'index.html';
    if (!existsSync(join(dist, file))) file = 'index.html';
    return route.fulfill({ body: readFileSync(join(dist, file)), contentType: types[extname(file)] ?? 'application/octet-stream' });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: throttle });
  await page.goto('http://gateway.bench/admin/sessions');
  await page.locator('li.session').nth(COUNT - 1).waitFor({ timeout: 60000 });
  await page.waitForTimeout(2500);
  const m = await page.evaluate(async (seconds) => {
    const frames = [];
    const longTasks = [];
    let textChanges = 0;
    let nodesAdded = 0;
    const po = new PerformanceObserver((l) => l.getEntries().forEach((e) => longTasks.push(e.duration)));
    po.observe({ type: 'longtask', buffered: false });
    const mo = new MutationObserver((list) => {
      for (const r of list) {
        if (r.type === 'characterData') textChanges++;
        else nodesAdded += r.addedNodes.length;
      }
    });
    mo.observe(document.querySelector('[data-testid=sessions]'), { subtree: true, childList: true, characterData: true });
    let last = performance.now();
    const end = last + seconds * 1000;
    await new Promise((done) => {
      const f = (t) => {
        frames.push(t - last);
        last = t;
        if (t < end) requestAnimationFrame(f);
        else done();
      };
      requestAnimationFrame(f);
    });
    po.disconnect();
    mo.disconnect();
    frames.sort((a, b) => a - b);
    const q = (p) => frames[Math.min(frames.length - 1, Math.floor(frames.length * p))];
    return {
      fps: Math.round(frames.length / seconds),
      frameP50: +q(0.5).toFixed(1),
      frameP95: +q(0.95).toFixed(1),
      frameMax: +frames[frames.length - 1].toFixed(1),
      longTasksPerSec: +(longTasks.length / seconds).toFixed(1),
      blockingMsPerSec: Math.round(longTasks.reduce((a, d) => a + Math.max(0, d - 50), 0) / seconds),
      textChangesPerSec: Math.round(textChanges / seconds),
      rowsAddedPerSec: +(nodesAdded / seconds).toFixed(1),
      heapMB: performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) : null,
    };
  }, SECONDS);
  await context.close();
  return m;
}

const browser = await chromium.launch({ executablePath: process.env.ZZ_E2E_CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--disable-dev-shm-usage', '--enable-precise-memory-info'] });
try {
  for (const throttle of [1, 4]) {
    const m = await run(browser, throttle);
    console.log(`${COUNT} sessions, 1 tick/s each, CPU x${throttle} slower: ${JSON.stringify(m)}`);
  }
} finally {
  await browser.close();
}
