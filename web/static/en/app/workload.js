// Estimated hours per calendar week. Each item's estimate is spread evenly
// over its planning days (the end day included) and summed per ISO week.
import { dayNumber, dayFromNumber, dayOfTime, mondayOf } from './dates.js';

// More weeks than this (three years) are cut off: the chart stays readable and
// a mistyped year cannot make it build thousands of bars.
export const MAX_WEEKS = 156;

// The items that carry a workload: { id, title, start, stop, teacher, own }.
// An item with one day only lasts that day; an item without days, or without
// any estimate, is left out.
export function workloadEntries(modules) {
  const out = [];
  for (const module of modules ?? []) {
    for (const item of module.items ?? []) {
      if (item.type === 'SubHeader') continue;
      const a = item.activity ?? {};
      let start = dayOfTime(a.startdate);
      let stop = dayOfTime(a.stopdate);
      if (!start && !stop) continue;
      start ||= stop;
      stop ||= start;
      if (start > stop) [start, stop] = [stop, start];
      const teacher = typeof a.estimated === 'number' ? a.estimated : null;
      const own = typeof item.activity_user?.estimated === 'number' ? item.activity_user.estimated : null;
      if (teacher == null && own == null) continue;
      out.push({ id: item.id, title: item.title ?? '', start, stop, teacher, own });
    }
  }
  return out;
}

// Adds `hours` spread over the days start..stop (inclusive) into `weeks`,
// a Map from the Monday's day number to hours.
function spreadInto(weeks, start, stop, hours) {
  const first = dayNumber(start);
  const last = dayNumber(stop);
  const perDay = hours / (last - first + 1);
  let day = first;
  while (day <= last) {
    const monday = dayNumber(mondayOf(dayFromNumber(day)));
    const sunday = monday + 6;
    const until = Math.min(sunday, last);
    weeks.set(monday, (weeks.get(monday) ?? 0) + perDay * (until - day + 1));
    day = until + 1;
  }
}

// The weeks from the first planned day to the last, empty weeks included:
// { weeks: [{ monday, teacher, mine }], hasOwn, truncated }.
// `teacher` sums the teacher's estimates. `mine` (only when the user gave an
// own estimate anywhere) sums the user's own estimate where there is one and
// the teacher's elsewhere, which is the workload the user expects.
export function weeklyWorkload(entries) {
  const teacher = new Map();
  const mine = new Map();
  const hasOwn = entries.some((e) => e.own != null);
  let first = Infinity;
  let last = -Infinity;
  for (const e of entries) {
    first = Math.min(first, dayNumber(mondayOf(e.start)));
    last = Math.max(last, dayNumber(mondayOf(e.stop)));
    if (e.teacher != null) spreadInto(teacher, e.start, e.stop, e.teacher);
    const m = e.own ?? e.teacher;
    if (hasOwn && m != null) spreadInto(mine, e.start, e.stop, m);
  }
  const weeks = [];
  let truncated = false;
  for (let monday = first; monday <= last; monday += 7) {
    if (weeks.length === MAX_WEEKS) {
      truncated = true;
      break;
    }
    weeks.push({
      monday: dayFromNumber(monday),
      teacher: teacher.get(monday) ?? 0,
      mine: hasOwn ? mine.get(monday) ?? 0 : null,
    });
  }
  return { weeks, hasOwn, truncated };
}
