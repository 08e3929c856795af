// The touchpad page's keyboard against a recording stand-in server: what is typed into the phone's
// keyboard (Playwright's keyboard, and composition as predictive and CJK keyboards make it) must give
// exactly the "text" and "key" messages, the special keys their names, and the pad must stay in use
// while the keyboard is open.
import {
  launchBrowser, openPhone, serveWeb, connectTo, sentMessages, records, sumPairs, check, freePort, runTest,
  setSensitivity, setCheck
} from './web_common.mjs';
import { startStandin } from './web_standin.mjs';

let standin;
let browser;
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

async function main() {
  const port = await freePort();
  standin = await startStandin(port);
  const web = await serveWeb();
  browser = await launchBrowser();
  const { page, cdp, touch } = await openPhone(browser, web.url);
  const sent = () => sentMessages(page);
  check(await connectTo(page, '127.0.0.1:' + port), 'the page connects');
  if (await page.locator('#settings').isVisible()) await page.click('#close-settings');
  // Motion as the finger moves, for the pad's check.
  await setSensitivity(page, 1);
  await setCheck(page, 'acceleration', false);
  await page.clock.runFor(16);
  await sent();

  // The button opens the field, focused, with the phone's corrections off.
  check(await page.locator('#keyboard').isHidden(), 'the keyboard starts closed');
  await page.click('#keyboard-button');
  const field = await page.evaluate(() => {
    const e = document.activeElement;
    return [e.id, e.getAttribute('autocorrect'), e.getAttribute('autocapitalize'), e.getAttribute('autocomplete'),
      e.spellcheck, document.getElementById('keyboard-button').getAttribute('aria-pressed')];
  });
  check(same(field, ['keyboard-input', 'off', 'off', 'off', false, 'true']),
    'the keyboard button focuses the field, autocorrect and autocapitalise off', field);

  // Typed keys: one text message per character, named keys by their names.
  await page.keyboard.type('Hi, Свят✓');
  let msgs = await sent();
  check(same(msgs, ['text H', 'text i', 'text ,', 'text  ', 'text С', 'text в', 'text я', 'text т', 'text ✓']),
    'typing sends each character as text, as it stands', msgs);
  for (const [press, want] of [['Backspace', 'key backspace'], ['Enter', 'key enter'], ['Tab', 'key tab'],
    ['ArrowLeft', 'key left'], ['ArrowUp', 'key up'], ['Escape', 'key escape'], ['Delete', 'key delete'],
    ['Backspace', 'key backspace']]) {
    await page.keyboard.press(press);
    msgs = await sent();
    check(same(msgs, [want]), press + ' sends "' + want + '"', msgs);
  }
  check(await page.evaluate(() => document.activeElement.id) === 'keyboard-input', 'Tab leaves the focus in the field');

  // Composition, as a predictive or a CJK keyboard makes it: nothing while it runs, the result once.
  await cdp.send('Input.imeSetComposition', { text: 'に', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
  await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
  check(same(await sent(), []), 'nothing is sent while a composition runs');
  await cdp.send('Input.insertText', { text: '日本' });
  msgs = await sent();
  check(same(msgs, ['text 日本']), 'the composed text goes out once its composition ends', msgs);
  await cdp.send('Input.imeSetComposition', { text: 'helo', selectionStart: 4, selectionEnd: 4 });
  await cdp.send('Input.imeSetComposition', { text: 'hello', selectionStart: 5, selectionEnd: 5 });
  await cdp.send('Input.insertText', { text: 'hello ' });
  msgs = await sent();
  check(same(msgs, ['text hello ']), 'a predicted word goes out as its final text', msgs);
  await page.keyboard.press('Backspace');
  msgs = await sent();
  check(same(msgs, ['key backspace']), 'Backspace after a composition is a key', msgs);

  // A long paste goes out in several text messages, cut between characters.
  const long = '😀'.repeat(150) + 'x'.repeat(150);
  await page.keyboard.insertText(long);
  msgs = await sent();
  check(msgs.length === 2 && msgs.every((m) => m.startsWith('text ')) && msgs.map((m) => m.slice(5)).join('') === long,
    'a long paste goes out whole, 200 characters a message', msgs.map((m) => m.length));

  // The special keys send their names and keep the field (and the phone's keyboard) open.
  const keys = await page.$$eval('#keyboard .key[data-key]', (bs) => bs.map((b) => b.dataset.key));
  check(same(keys, ['escape', 'tab', 'left', 'up', 'down', 'right', 'enter', 'volumedown', 'volumeup', 'playpause']),
    'the special keys: Esc, Tab, arrows, Enter, volume and play', keys);
  for (const key of keys) {
    await page.tap('#keyboard .key[data-key="' + key + '"]');
    msgs = await sent();
    check(same(msgs, ['key ' + key]), 'the ' + key + ' key sends "key ' + key + '"', msgs);
  }
  check(await page.evaluate(() => document.activeElement.id) === 'keyboard-input',
    'the field keeps the focus after the special keys');

  // The pad stays in use with the keyboard open.
  const pad = await touch.origin();
  await touch.drag([{ x: pad.x + 60, y: pad.y + 60 }], 50, 30, { steps: 10, gapMs: 16 });
  await touch.pass(400);
  const sum = sumPairs(records(await sent()), 'touchmove');
  check(sum.x === 50 && sum.y === 30, 'a drag on the pad moves the pointer with the keyboard open', sum);

  // The panel covers the button that opened it: its own Hide closes it, and the button is in view again.
  await page.click('#keyboard-close');
  check(await page.locator('#keyboard').isHidden() &&
    await page.evaluate(() => document.activeElement.id) !== 'keyboard-input', 'Hide closes the keyboard');
  await page.click('#keyboard-button', { timeout: 5000 });
  check(await page.locator('#keyboard').isVisible(), 'the button opens it again');
}

runTest(main, 240000, async () => {
  if (browser) await browser.close();
  if (standin) await standin.close();
});
