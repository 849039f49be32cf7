import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { dayNumber, dayOfTime, timeOfDay, isoWeek, mondayOf, isZeroTime, isDay } from '../static/en/app/dates.js';
import { formatDay, formatDaySpan, formatMoment, formatHours, parseHours, hoursFieldText, weekParams } from '../static/en/app/format.js';

test('a planning day is the first ten characters of the stored time, never shifted', () => {
  const cases = [
    ['2024-09-09T00:00:00Z', '2024-09-09'],
    // A time that is not midnight UTC still names the day the calendar reads.
    ['2024-09-08T22:00:00Z', '2024-09-08'],
    ['2024-09-09T00:00:00+02:00', '2024-09-09'],
    ['2024-02-30T00:00:00Z', ''],
    ['', ''],
    [undefined, ''],
  ];
  for (const [text, day] of cases) assert.equal(dayOfTime(text), day, String(text));
});

test('a day is stored as that day at 00:00:00Z', () => {
  assert.equal(timeOfDay('2024-09-09'), '2024-09-09T00:00:00Z');
  assert.equal(timeOfDay('2024-12-31'), '2024-12-31T00:00:00Z');
  assert.equal(timeOfDay(''), null);
  assert.equal(timeOfDay('2024-9-9'), null);
  assert.equal(timeOfDay('2023-02-29'), null);
  assert.equal(timeOfDay('2024-02-29'), '2024-02-29T00:00:00Z');
});

test('day numbers and validity', () => {
  assert.equal(dayNumber('1970-01-01'), 0);
  assert.equal(dayNumber('1970-01-02'), 1);
  assert.equal(dayNumber('2024-03-01') - dayNumber('2024-02-28'), 2);
  assert.ok(!isDay('2024-13-01'));
  assert.ok(!isDay('not a day'));
});

test('ISO weeks, across year ends', () => {
  const cases = [
    ['2024-09-09', 2024, 37],
    ['2024-09-15', 2024, 37], // Sunday belongs to the week of the Monday before
    ['2024-12-30', 2025, 1], // Monday of the week that holds 2 Jan 2025
    ['2021-01-03', 2020, 53], // Sunday at the end of ISO year 2020's week 53
    ['2021-01-04', 2021, 1],
    ['2026-12-31', 2026, 53],
    ['2027-01-01', 2026, 53],
  ];
  for (const [day, year, week] of cases) assert.deepEqual(isoWeek(day), { year, week }, day);
});

test('the Monday of a week', () => {
  assert.equal(mondayOf('2024-09-09'), '2024-09-09');
  assert.equal(mondayOf('2024-09-15'), '2024-09-09');
  assert.equal(mondayOf('2025-01-01'), '2024-12-30');
});

test('the zero time means never', () => {
  assert.ok(isZeroTime('0001-01-01T00:00:00Z'));
  assert.ok(isZeroTime(undefined));
  assert.ok(!isZeroTime('2024-09-09T12:00:00Z'));
});

// British English abbreviates September 'Sep' or 'Sept' depending on the
// ICU data the runtime carries; either is the language's own form.
const webDir = fileURLToPath(new URL('..', import.meta.url));

const SEP = '(Sep|Sept)';

test('days and moments in each language', () => {
  assert.equal(formatDay('2024-09-09', 'sv'), '9 sep. 2024');
  assert.match(formatDay('2024-09-09', 'en'), new RegExp(`^9 ${SEP} 2024$`));
  assert.equal(formatDay('2024-03-01', 'en'), '1 Mar 2024');
  assert.match(formatDaySpan('2024-09-09', '2024-09-13', 'en'), new RegExp(`^9 ${SEP} 2024 – 13 ${SEP} 2024$`));
  assert.equal(formatDaySpan('2024-09-09', '2024-09-09', 'sv'), '9 sep. 2024');
  assert.match(formatMoment('2024-09-09T12:05:00Z', 'en', 'UTC'), new RegExp(`^9 ${SEP} 2024, 12:05$`));
  assert.equal(formatMoment('2024-09-09T12:05:00Z', 'sv', 'Europe/Stockholm'), '9 sep. 2024 14:05');
  assert.equal(formatMoment('0001-01-01T00:00:00Z', 'sv'), '');
  assert.deepEqual(weekParams('2024-09-09', 'sv'), { day: '9 sep.', week: 37 });
  assert.deepEqual(weekParams('2024-03-04', 'en'), { day: '4 Mar', week: 10 });
});

test('a day is shown as itself whatever the reader\'s time zone', () => {
  // A fresh process west of Greenwich, where local midnight of the 1st is
  // still the last day of February in UTC terms and the other way round.
  const code = `
    import { formatDay } from './static/en/app/format.js';
    import { dayOfTime } from './static/en/app/dates.js';
    console.log(JSON.stringify([
      new Date(2024, 2, 1).getTimezoneOffset(),
      formatDay(dayOfTime('2024-03-01T00:00:00Z'), 'en'),
      formatDay(dayOfTime('2024-03-01T00:00:00Z'), 'sv'),
    ]));`;
  for (const tz of ['America/Los_Angeles', 'Pacific/Kiritimati']) {
    const out = execFileSync(process.execPath, ['--input-type=module', '-e', code], {
      cwd: webDir,
      env: { ...process.env, TZ: tz },
    });
    const [offset, en, sv] = JSON.parse(out);
    assert.notEqual(offset, 0, tz); // the zone really applied
    assert.equal(en, '1 Mar 2024', tz);
    assert.equal(sv, '1 mars 2024', tz);
  }
});

test('hours are read as typed in either language', () => {
  const cases = [
    ['1.5', { value: 1.5 }],
    ['1,5', { value: 1.5 }],
    [' 2 ', { value: 2 }],
    ['0', { value: 0 }],
    ['', { value: null }],
    ['   ', { value: null }],
    ['.5', { value: 0.5 }],
    ['-1', { error: true }],
    ['abc', { error: true }],
    ['1.2.3', { error: true }],
    ['1e3', { error: true }],
    ['99999', { error: true }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseHours(text), want, JSON.stringify(text));
});

test('hours are written with the language\'s decimal sign', () => {
  assert.equal(formatHours(1.5, 'sv'), '1,5');
  assert.equal(formatHours(1.5, 'en'), '1.5');
  assert.equal(formatHours(2.04, 'en'), '2');
  assert.equal(hoursFieldText(0.1, 'sv'), '0,1');
  assert.equal(hoursFieldText(null, 'en'), '');
  // A 32-bit float read back from the API is shown as it was typed.
  assert.equal(hoursFieldText(Math.fround(0.1), 'en'), '0.1');
});
