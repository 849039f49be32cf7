import { test } from 'node:test';
import assert from 'node:assert/strict';
import { en, sv, placeholders, translator } from '../static/en/app/texts.js';

test('both languages have the same keys', () => {
  assert.deepEqual(Object.keys(sv).sort(), Object.keys(en).sort());
});

test('each text has content and the same placeholders in both languages', () => {
  const sample = { day: '9 Sep', week: 37 };
  for (const key of Object.keys(en)) {
    assert.equal(typeof sv[key], typeof en[key], key);
    if (typeof en[key] === 'function') {
      for (const dict of [en, sv]) assert.ok(dict[key](sample).length > 0, key);
      continue;
    }
    assert.ok(en[key].trim() && sv[key].trim(), key);
    assert.deepEqual(placeholders(sv[key]), placeholders(en[key]), key);
  }
});

test('the words Canvas\'s Swedish interface uses', () => {
  const cases = [
    ['modulesHeading', 'Moduler'],
    ['planningSwitch', 'Studenterna kan se planeringen'],
    ['visible', 'Synlig för studenter'],
    ['estimated', 'Uppskattad tid (timmar)'],
    ['myEstimate', 'Min uppskattning'],
    ['addToCalendar', 'Lägg till i min kalender'],
    ['workloadHeading', 'Arbetsbelastning per vecka'],
    ['saved', 'Sparat'],
    ['saveFailed', 'Kunde inte spara'],
    ['sessionEnded', 'Din session har gått ut. Öppna verktyget igen från kursen i Canvas.'],
  ];
  for (const [key, text] of cases) assert.equal(sv[key], text, key);
});

test('placeholders are filled and week texts differ by language', () => {
  assert.equal(translator('sv')('addedAt', { time: '9 sep. 2024 14:05' }), 'Tillagd 9 sep. 2024 14:05');
  assert.equal(translator('en')('weekHeader', { day: '9 Sep', week: 37 }), 'Week of 9 Sep');
  assert.equal(translator('sv')('weekShort', { day: '9 sep.', week: 37 }), 'v. 37');
  assert.equal(translator('en')('no such key'), 'no such key');
});
