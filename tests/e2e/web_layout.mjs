// The touchpad page's layout on two phone sizes, upright and turned, dark and light: every control at
// least 48 px, every text at a contrast of at least 4.5:1, every control's outline or fill at 3:1
// against what lies around it, no serious or critical finding of axe-core, the settings sheet never
// over the bar and its buttons always in view, the touch highlight without a repainting transition,
// and the manifest with its icons. Photographs each state for the documentation (Q_WEB_SHOTS, or
// web-shots in the build folder).
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import {
  launchBrowser, openPhone, serveWeb, connectTo, check, runTest, sentMessages, setCheck, sourceDir
} from './web_common.mjs';

const axeSource = fs.readFileSync(path.join(sourceDir, 'tests', 'node', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// axe-core's serious and critical findings on the page as it stands, one line each. axe waits on the
// page's timers, which run only as the hand-driven clock is moved on.
async function axeFindings(page) {
  if (!await page.evaluate(() => !!window.axe)) await page.addScriptTag({ content: axeSource });
  await page.evaluate(() => {
    window.__axe = null;
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (r) => { window.__axe = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`); },
      (e) => { window.__axe = ['axe failed: ' + e]; });
  });
  for (let i = 0; i < 2000; i++) {
    const found = await page.evaluate(() => window.__axe);
    if (found) return found;
    await page.clock.runFor(5);
  }
  return ['axe did not finish'];
}

let browser;
const shotsDir = process.env.Q_WEB_SHOTS ||
  path.join(process.env.Q_BINARY_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'q-web-')), 'web-shots');

const PHONES = [
  { name: '', width: 390, height: 844 },          // a common large phone
  { name: 'small-', width: 360, height: 640 }     // a small one
];

// Inside the page: what falls short. Controls under 48 px; texts under 4.5:1 against what lies under them.
function audit() {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.display === 'none' || cs.visibility === 'hidden') return false;
    }
    return true;
  };
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat([1]);
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const under = (el) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement) chain.unshift(e);
    let bg = [255, 255, 255, 1];
    for (const e of chain) bg = over(parse(getComputedStyle(e).backgroundColor), bg);
    return bg;
  };
  const opacity = (el) => { let o = 1; for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; };

  // A control's edge (its border, or its fill where it has no border of its own colour) against what
  // lies around it: 3:1 at least. Controls marked unavailable are left out, as the rule leaves them.
  const weak = [];
  const edged = document.querySelectorAll('button, input[type="text"], .segmented, .pad');
  for (const el of edged) {
    if (!visible(el) || el.getAttribute('aria-disabled') === 'true' || el.disabled) continue;
    const cs = getComputedStyle(el);
    const around = el.parentElement ? under(el.parentElement) : [255, 255, 255, 1];
    const fill = over(parse(cs.backgroundColor), around);
    const border = parseFloat(cs.borderTopWidth) >= 1 && cs.borderTopStyle !== 'none'
      ? ratio(over(parse(cs.borderTopColor), around), around) : 0;
    const best = Math.max(border, ratio(fill, around));
    if (best < 3) weak.push(`${el.id || el.className || el.tagName} ${best.toFixed(2)}`);
  }

  const small = [];
  const controls = document.querySelectorAll('button, input[type="text"], input[type="range"], .segmented span, label.check, a');
  for (const el of controls) {
    if (!visible(el)) continue;
    const r = el.getBoundingClientRect();
    if (r.height < 47.5 || r.width < 47.5) small.push(`${el.id || el.className || el.tagName} ${r.width.toFixed(1)}x${r.height.toFixed(1)}`);
  }
  const faint = [];
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own || !visible(el)) continue;
    const bg = under(el);
    const fg = parse(getComputedStyle(el).color);
    fg[3] *= opacity(el);
    const c = ratio(over(fg, bg), bg);
    if (c < 4.5) faint.push(`${el.id || el.className || el.tagName} "${el.textContent.trim().slice(0, 20)}" ${c.toFixed(2)}`);
  }
  return { small, faint, weak };
}

// The element is inside the viewport and inside every scrolling box around it: nothing of it is cut.
async function inView(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) return false;
    for (let e = el.parentElement; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (!/(auto|scroll|hidden)/.test(cs.overflowY + cs.overflowX)) continue;
      const b = e.getBoundingClientRect();
      if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5 || r.left < b.left - 0.5 || r.right > b.right + 0.5) return false;
    }
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return !!hit && el.contains(hit);
  }, selector);
}

function overlap(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The element at the centre of a box is the one meant (or inside it): nothing lies over it.
async function reachable(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return !!hit && el.contains(hit);
  }, selector);
}

async function main() {
  const web = await serveWeb();
  browser = await launchBrowser();
  fs.mkdirSync(shotsDir, { recursive: true });

  for (const phone of PHONES) {
    const p = await openPhone(browser, null, { width: phone.width, height: phone.height });
    const { page, touch } = p;
    // The desktop, as the photographs show it, is answered inside the browser: nothing leaves it.
    await page.routeWebSocket(/192\.168\.1\.20/, (ws) => { ws.onMessage(() => ws.send('OK\r\n')); });
    await page.goto(web.url);
    // The small phone over wss://, so that its bar has the longest text to show.
    const secure = !!phone.name;
    check(await connectTo(page, '192.168.1.20', { secure }), `${phone.width}x${phone.height}: connected${secure ? ' over wss://' : ''}`);
    // A little use, so that the bar counts some acknowledgements.
    const pad = await touch.origin();
    await touch.drag([{ x: pad.x + pad.w / 2 - 50, y: pad.y + pad.h / 2 }], 100, 20, { steps: 12 });
    await touch.pass(400);
    await sentMessages(page);
    // The gestures' hint went with that use; the pictures show it as a first visit does.
    await setCheck(page, 'show-hint', true);

    for (const [turn, w, h] of [['portrait', phone.width, phone.height], ['landscape', phone.height, phone.width]]) {
      await page.setViewportSize({ width: w, height: h });
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.clock.runFor(100);
        const label = `${w}x${h} ${scheme}`;
        let a = await page.evaluate(audit);
        check(a.small.length === 0, `${label}: every control is at least 48 px`, a.small);
        check(a.faint.length === 0, `${label}: every text has a contrast of at least 4.5:1`, a.faint);
        check(a.weak.length === 0, `${label}: every control's edge has a contrast of at least 3:1`, a.weak);
        let found = await axeFindings(page);
        check(found.length === 0, `${label}: axe-core finds nothing serious or critical`, found);
        const barLook = await page.evaluate(() => {
          const box = (id) => document.getElementById(id).getBoundingClientRect();
          const pill = document.getElementById('status-button').getBoundingClientRect();
          const host = document.getElementById('target-host');
          return { tls: box('target-tls').right <= box('target').right + 0.5 && box('target').right <= pill.right,
            status: box('status').right <= pill.right - 12, hostCut: host.scrollWidth > host.clientWidth };
        });
        check(barLook.tls && barLook.status && !barLook.hostCut, `${label}: the bar shows the address${secure ? ' and "(TLS)"' : ''} whole, the state with room around it`, barLook);
        if (scheme === 'dark') await page.screenshot({ path: path.join(shotsDir, `touchpad-${phone.name}${turn}.png`) });
        if (scheme === 'light' && turn === 'portrait') await page.screenshot({ path: path.join(shotsDir, `touchpad-${phone.name}light.png`) });

        await page.click('#settings-button');
        await page.clock.runFor(100);
        a = await page.evaluate(audit);
        const sheet = await page.locator('#settings').boundingBox();
        const bar = await page.locator('.bar').boundingBox();
        check(!overlap(sheet, bar) && await reachable(page, '#status-button') && await reachable(page, '#settings-button'),
          `${label}: the open sheet leaves the status and the settings button free`, { sheet, bar });
        check(a.small.length === 0 && a.faint.length === 0 && a.weak.length === 0,
          `${label}: in the open sheet too, controls of 48 px, texts of 4.5:1, edges of 3:1`, a);
        found = await axeFindings(page);
        check(found.length === 0, `${label}: with the settings open, axe-core finds nothing serious or critical`, found);
        const inSight = [await inView(page, '#connect'), await inView(page, '#close-settings'), await inView(page, '#disconnect')];
        check(inSight.every(Boolean), `${label}: Connect, Disconnect and Done are in view, whole`, inSight);
        if (scheme === 'dark') {
          await page.screenshot({ path: path.join(shotsDir, `touchpad-${phone.name}settings${turn === 'portrait' ? '' : '-landscape'}.png`) });
        }
        await page.click('#settings-button');
      }
    }
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.setViewportSize({ width: phone.width, height: phone.height });

    {
      // A failure said on the pad, with its countdown: readable in both themes.
      await page.click('#settings-button');
      await page.fill('#address', '127.0.0.1:1');
      await page.check('#scheme-ws', { force: true });
      await page.click('#connect');
      const said = await page.waitForFunction(() => /Nothing answers/.test(document.getElementById('notice').textContent),
        null, { timeout: 10000, polling: 50 }).then(() => true, () => false);
      for (const [w, h] of [[phone.width, phone.height], [phone.height, phone.width]]) {
        await page.setViewportSize({ width: w, height: h });
        for (const scheme of ['dark', 'light']) {
          await page.emulateMedia({ colorScheme: scheme });
          const a = await page.evaluate(audit);
          check(said && a.faint.length === 0 && a.small.length === 0 && a.weak.length === 0,
            `${w}x${h} ${scheme}: the failure on the pad is readable`, a);
          const found = await axeFindings(page);
          check(found.length === 0, `${w}x${h} ${scheme}: in the failure state axe-core finds nothing serious or critical`, found);
        }
      }
      await page.setViewportSize({ width: phone.width, height: phone.height });
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.screenshot({ path: path.join(shotsDir, `touchpad-${phone.name}error.png`) });
      check(await connectTo(page, '192.168.1.20', { secure }), 'and the page connects again');
    }

    if (!phone.name) {

      // The touch highlight changes only the opacity of a layer of its own: no transition, and the
      // pad's own border and shadow stay as they are.
      const look = () => page.evaluate(() => {
        const pad = document.getElementById('pad');
        const cs = getComputedStyle(pad);
        return { transition: cs.transitionDuration, border: cs.borderColor, shadow: cs.boxShadow,
          layer: getComputedStyle(pad, '::after').opacity };
      });
      const idle = await look();
      await touch.start({ 1: { x: pad.x + 50, y: pad.y + 50 } });
      const touched = await look();
      await touch.end();
      check(idle.transition === '0s' && touched.border === idle.border && touched.shadow === idle.shadow &&
            idle.layer === '0' && touched.layer === '1',
        'a finger on the pad shows its highlight layer, with no border or shadow transition', [idle, touched]);
      await touch.pass(400);

      // The manifest names the page and its icons, which are there at their sizes.
      const manifest = await page.evaluate(async () => {
        const link = document.querySelector('link[rel="manifest"]');
        const m = await (await fetch(link.href)).json();
        const icons = [];
        for (const icon of m.icons) {
          const img = new Image();
          img.src = new URL(icon.src, link.href).href;
          await img.decode();
          icons.push([icon.sizes, icon.purpose, img.naturalWidth, img.naturalHeight]);
        }
        return { name: m.name, display: m.display, start: m.start_url, icons };
      });
      const sized = manifest.icons.filter(([sizes]) => sizes !== 'any');
      check(manifest.display === 'standalone' && manifest.start && sized.length >= 2 &&
            sized.every(([sizes, , w, h]) => sizes === `${w}x${h}`) && sized.some(([, purpose]) => purpose === 'maskable') &&
            sized.some(([sizes]) => sizes === '512x512') && sized.some(([sizes]) => sizes === '192x192'),
        'the web app manifest lists icons of 192 and 512 px (one maskable) that load at their sizes', manifest);

      // Full screen, where the browser offers it.
      if (await page.evaluate(() => document.fullscreenEnabled)) {
        await page.click('#fullscreen-button');
        // A busy machine may take seconds to enter full screen; the limit only stops a hang.
        const on = await page.waitForFunction(
          () => !!document.fullscreenElement &&
                document.getElementById('fullscreen-button').getAttribute('aria-pressed') === 'true',
          null, { timeout: 60000, polling: 50 }).then(() => true, () => false);
        check(on, 'the full-screen button makes the page fill the screen');
        await page.click('#fullscreen-button');
        const off = await page.waitForFunction(() => !document.fullscreenElement, null, { timeout: 60000, polling: 50 }).then(() => true, () => false);
        check(off, 'and brings it back');
      } else {
        check(await page.locator('#fullscreen-button').isHidden(), 'without full screen in the browser, its button is hidden');
      }
    }
    await p.context.close();
  }
  console.log('screenshots in ' + shotsDir);
}

runTest(main, 200000, async () => {
  if (browser) await browser.close();
  browser = null;
});
