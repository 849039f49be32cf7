import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workloadEntries, weeklyWorkload, MAX_WEEKS } from '../static/en/app/workload.js';

const item = (id, start, stop, estimated, own) => ({
  id,
  title: `item ${id}`,
  type: 'Assignment',
  activity: {
    ...(start ? { startdate: `${start}T00:00:00Z` } : {}),
    ...(stop ? { stopdate: `${stop}T00:00:00Z` } : {}),
    ...(estimated != null ? { estimated } : {}),
    updated: '2024-08-01T10:00:00Z',
  },
  activity_user: own != null ? { estimated: own } : {},
});

test('an estimate is spread evenly over its days, the end day included', () => {
  // Thursday to the next Wednesday: 4 days in week 37, 3 in week 38.
  const { weeks } = weeklyWorkload(workloadEntries([{ items: [item(1, '2024-09-12', '2024-09-18', 7)] }]));
  assert.deepEqual(weeks, [
    { monday: '2024-09-09', teacher: 4, mine: null },
    { monday: '2024-09-16', teacher: 3, mine: null },
  ]);
});

test('one day, the same start and stop, is a whole week\'s share', () => {
  const { weeks } = weeklyWorkload(workloadEntries([{ items: [item(1, '2024-09-15', '2024-09-15', 2.5)] }]));
  assert.deepEqual(weeks, [{ monday: '2024-09-09', teacher: 2.5, mine: null }]);
});

test('weeks between planned items are kept, empty', () => {
  const modules = [
    { items: [item(1, '2024-09-02', '2024-09-06', 5)] },
    { items: [item(2, '2024-09-23', '2024-09-23', 1)] },
  ];
  const { weeks } = weeklyWorkload(workloadEntries(modules));
  assert.deepEqual(weeks.map((w) => [w.monday, w.teacher]), [
    ['2024-09-02', 5],
    ['2024-09-09', 0],
    ['2024-09-16', 0],
    ['2024-09-23', 1],
  ]);
});

test('items are summed per week, across the year end', () => {
  const modules = [{ items: [item(1, '2024-12-23', '2025-01-05', 14), item(2, '2024-12-30', '2024-12-31', 3)] }];
  const { weeks } = weeklyWorkload(workloadEntries(modules));
  assert.deepEqual(weeks.map((w) => [w.monday, w.teacher]), [
    ['2024-12-23', 7],
    ['2024-12-30', 10],
  ]);
});

test('which items carry a workload', () => {
  const modules = [
    {
      items: [
        item(1, '2024-09-09', '2024-09-13', 5), // counted
        item(2, null, null, 5), // no days
        item(3, '2024-09-09', '2024-09-13', null), // no estimate at all
        item(4, '2024-09-10', null, 2), // start only: that day
        item(5, null, '2024-09-11', 1), // stop only: that day
        item(6, '2024-09-20', '2024-09-16', 4), // swapped days are read in order
        { id: 7, type: 'SubHeader', title: 'Week 1', activity: { startdate: '2024-09-09T00:00:00Z', estimated: 9 } },
        item(8, '2024-09-09', '2024-09-09', null, 3), // own estimate only
      ],
    },
  ];
  const entries = workloadEntries(modules);
  assert.deepEqual(
    entries.map((e) => [e.id, e.start, e.stop, e.teacher, e.own]),
    [
      [1, '2024-09-09', '2024-09-13', 5, null],
      [4, '2024-09-10', '2024-09-10', 2, null],
      [5, '2024-09-11', '2024-09-11', 1, null],
      [6, '2024-09-16', '2024-09-20', 4, null],
      [8, '2024-09-09', '2024-09-09', null, 3],
    ],
  );
});

test('own estimates replace the teacher\'s in the user\'s series only', () => {
  const modules = [{ items: [item(1, '2024-09-09', '2024-09-10', 4, 6), item(2, '2024-09-11', '2024-09-11', 2)] }];
  const { weeks, hasOwn } = weeklyWorkload(workloadEntries(modules));
  assert.equal(hasOwn, true);
  assert.deepEqual(weeks, [{ monday: '2024-09-09', teacher: 6, mine: 8 }]);
});

test('no planned items give no weeks', () => {
  assert.deepEqual(weeklyWorkload([]), { weeks: [], hasOwn: false, truncated: false });
});

test('a mistyped far-away year is cut off instead of building endless weeks', () => {
  const modules = [{ items: [item(1, '2024-09-09', '2024-09-09', 1), item(2, '2204-09-09', '2204-09-09', 1)] }];
  const { weeks, truncated } = weeklyWorkload(workloadEntries(modules));
  assert.equal(weeks.length, MAX_WEEKS);
  assert.equal(truncated, true);
});
