// A teacher and a student go through modulon as people would: opened from the
// local Canvas's course page in its frame, authorized at the consent page, then
// planning and reading the plan. Run by tests/browser/run, which starts the stack.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const canvas = process.env.DEVCANVAS_URL;
const shots = process.env.SCREENSHOT_DIR;
const course = 101;
const teacherName = 'Maria Svensson';
const studentName = 'Erik Lind';
const studentID = 202;
// Two items of "Week 1: Planning basics" (module 302) and one of "Week 2".
const lecture = 1012;
const assignment = 1016;
const hidden = 1015;
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    args: ['--ignore-certificate-errors', '--no-sandbox'],
  });
});
after(async () => browser?.close());

async function newPage(width = 1280) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width, height: 1000 } });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const problems = [];
  // Errors of modulon's pages; the local Canvas's own (its missing favicon) do not count.
  page.on('console', (m) => {
    if (m.type() === 'error' && m.location().url.startsWith('https://localhost/')) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  return { page, problems };
}

// Opens modulon as the person from the course page, the way Canvas does it (a
// signed launch into the page's frame), and grants the authorization the first time.
async function openAs(page, name, { authorize = true } = {}) {
  await page.goto(`${canvas}/courses/${course}`);
  await page.getByTitle(`Open modulon as ${name}`).click();
  const frame = page.frameLocator('iframe[name=tool]');
  if (authorize) await frame.getByRole('button', { name: 'Authorize' }).click();
  await frame.getByTestId('role').waitFor();
  return frame;
}

// The frame's own page, for what a locator cannot do (reload, evaluate).
function toolFrame(page) {
  const f = page.frames().find((x) => x.url().startsWith('https://localhost/'));
  assert.ok(f, 'modulon is in the frame');
  return f;
}

async function saved(frame, key) {
  await frame.locator(`[data-testid="save-state-${key}"][data-state="saved"]`).waitFor();
}

async function axe(frame, label) {
  const f = frame;
  await f.evaluate(axeSource);
  const result = await f.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const bad = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(
    bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`),
    [],
    `accessibility of the ${label}`,
  );
}

// Opens modulon in a tab of its own for screenshots: FILE-en.png, FILE-sv.png
// (whole pages), FILE-en-top.png, FILE-sv-top.png (the first screen) and
// FILE-en-item.png, FILE-sv-item.png (the planned assignment's row).
async function screenshot(page, name, file) {
  await page.goto(`${canvas}/courses/${course}`);
  const [tab] = await Promise.all([
    page.context().waitForEvent('page'),
    page.locator('.person', { hasText: name }).getByText('new tab').click(),
  ]);
  // The whole page, and what the first screen shows, in English, then in Swedish.
  for (const lang of ['en', 'sv']) {
    if (lang === 'sv') await tab.getByTestId('language-switch').click();
    await tab.locator(`html[lang="${lang}"]`).waitFor();
    await tab.getByTestId('role').waitFor();
    await tab.waitForLoadState('networkidle');
    const base = path.join(shots, `${file}-${lang}`);
    await tab.screenshot({ path: `${base}.png`, fullPage: true });
    await tab.screenshot({ path: `${base}-top.png` });
    await tab.getByTestId(`item-${assignment}`).screenshot({ path: `${base}-item.png` });
  }
  await tab.close();
}

test('a teacher plans two items', async () => {
  const { page, problems } = await newPage();
  const frame = await openAs(page, teacherName);
  assert.match(await frame.getByTestId('course-code').innerText(), /PLAN-101/);
  assert.match(await frame.getByTestId('role').innerText(), /Teacher/);

  await frame.getByTestId('planning-switch').click();
  await saved(frame, 'planning');
  for (const id of [lecture, assignment]) {
    await frame.getByTestId(`visible-${id}`).click();
    await saved(frame, `visible-${id}`);
  }
  await frame.getByTestId(`start-${assignment}`).fill('2027-01-11');
  await frame.getByTestId(`stop-${assignment}`).fill('2027-01-13');
  await frame.getByTestId(`stop-${assignment}`).press('Tab');
  await saved(frame, `dates-${assignment}`);
  await frame.getByTestId(`estimate-${assignment}`).fill('4.5');
  await frame.getByTestId(`estimate-${assignment}`).press('Tab');
  await saved(frame, `estimate-${assignment}`);
  await frame.getByTestId(`category-select-${assignment}`).selectOption({ label: 'Lab' });
  await frame.getByTestId(`category-add-${assignment}`).click();
  await saved(frame, `categories-${assignment}`);
  await frame.getByTestId('instruction-302').fill('Start with the lecture, then plan your week.');
  await frame.getByTestId('instruction-302').press('Tab');
  await saved(frame, 'instruction-302');

  // A reload keeps the session and shows what was saved.
  await toolFrame(page).evaluate(() => location.reload());
  await frame.getByTestId(`estimate-${assignment}`).waitFor();
  assert.equal(await frame.getByTestId(`estimate-${assignment}`).inputValue(), '4.5');
  assert.equal(await frame.getByTestId('instruction-302').inputValue(), 'Start with the lecture, then plan your week.');
  assert.match(await frame.getByTestId(`categories-${assignment}`).innerText(), /Lab/);

  await axe(toolFrame(page), "teacher's page");
  await screenshot(page, teacherName, 'teacher');
  assert.deepEqual(problems, []);
});

test('a student sees exactly the planned items and adds one to the calendar', async () => {
  const { page, problems } = await newPage();
  const frame = await openAs(page, studentName);
  assert.match(await frame.getByTestId('role').innerText(), /Student/);

  const items = await frame.locator('[data-testid^="item-"]').evaluateAll((els) =>
    els.map((e) => e.dataset.testid),
  );
  assert.deepEqual(items.sort(), [`item-${lecture}`, `item-${assignment}`]);
  assert.equal(await frame.getByTestId(`item-${hidden}`).count(), 0);
  assert.match(await frame.getByTestId(`dates-${assignment}`).innerText(), /11 Jan 2027/);
  assert.match(await frame.getByTestId(`dates-${assignment}`).innerText(), /13 Jan 2027/);
  assert.match(await frame.getByTestId(`teacher-estimate-${assignment}`).innerText(), /4\.5/);
  assert.match(await frame.getByTestId(`categories-${assignment}`).innerText(), /Lab/);
  assert.match(await frame.locator('body').innerText(), /Start with the lecture, then plan your week\./);
  await frame.getByTestId('workload-chart').waitFor();

  await frame.getByTestId(`own-estimate-${assignment}`).fill('6');
  await frame.getByTestId(`own-estimate-${assignment}`).press('Tab');
  await saved(frame, `own-estimate-${assignment}`);
  await frame.getByTestId(`calendar-add-${assignment}`).click();
  await frame.getByTestId(`calendar-added-${assignment}`).waitFor();

  await axe(toolFrame(page), "student's page");
  await screenshot(page, studentName, 'student');

  // The local Canvas lists one event per day of the item, in the student's calendar only.
  await page.goto(`${canvas}/calendar?user=${studentID}`);
  const calendar = await page.locator('body').innerText();
  assert.equal(calendar.split('Assignment 1: Your study plan').length - 1, 3, calendar);
  await page.goto(`${canvas}/calendar?user=203`);
  assert.doesNotMatch(await page.locator('body').innerText(), /Assignment 1: Your study plan/);
  assert.deepEqual(problems, []);
});

test('the Swedish page speaks Swedish and keeps the session', async () => {
  const { page, problems } = await newPage();
  const frame = await openAs(page, studentName, { authorize: false });
  await frame.getByTestId('language-switch').click();
  await frame.locator('html[lang="sv"]').waitFor();
  await frame.getByTestId(`own-estimate-${assignment}`).waitFor();
  const text = await frame.locator('body').innerText();
  for (const word of ['Min uppskattning', 'Arbetsbelastning per vecka', '11 jan. 2027']) {
    assert.ok(text.includes(word), `"${word}" on the Swedish page`);
  }
  assert.equal(await frame.getByTestId(`own-estimate-${assignment}`).inputValue(), '6');
  assert.deepEqual(problems, []);
});

test('an unknown session shows the ended-session page', async () => {
  const { page } = await newPage(360);
  await page.goto('https://localhost/?session=ffffffffffffffffffffffffffffffff');
  await page.getByTestId('session-ended').waitFor();
  assert.match(await page.locator('body').innerText(), /Open the tool again from the course in Canvas/);
  await page.screenshot({ path: path.join(shots, 'ended-en-phone.png'), fullPage: true });
});

test('the teacher\'s and the student\'s pages at a phone\'s width', async () => {
  for (const [name, file] of [[teacherName, 'teacher-phone'], [studentName, 'student-phone']]) {
    const { page, problems } = await newPage(360);
    await screenshot(page, name, file);
    assert.deepEqual(problems, []);
  }
});
