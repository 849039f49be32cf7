// Planning days and ISO weeks.
//
// A planning day is a calendar day, written 'YYYY-MM-DD' inside the page. The
// API stores it as that day at 00:00:00Z, and the calendar endpoint reads the
// first ten characters of the text as the day, so the day is always taken from
// those characters and never converted to or from the browser's time zone.

const DAY_MS = 86400000;
const DAY_RE = /^(\d{4})-(\d{2})-(\d{2})$/;

// Days since 1970-01-01 for a valid 'YYYY-MM-DD', else NaN.
export function dayNumber(day) {
  const m = DAY_RE.exec(day ?? '');
  if (!m) return NaN;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const ms = Date.UTC(y, mo - 1, d);
  const back = new Date(ms);
  // Date.UTC rolls 2024-02-30 over to March; such a text is no day.
  // Years below 100 are taken by Date.UTC as 1900 + year, so set them again.
  if (y < 100) back.setUTCFullYear(y);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d) return NaN;
  return Math.round(back.getTime() / DAY_MS);
}

export function isDay(day) {
  return !Number.isNaN(dayNumber(day));
}

export function dayFromNumber(n) {
  return new Date(n * DAY_MS).toISOString().slice(0, 10);
}

// The planning day of an API time text ('2024-09-09T00:00:00Z' -> '2024-09-09'),
// or '' for no time.
export function dayOfTime(text) {
  if (typeof text !== 'string') return '';
  const day = text.slice(0, 10);
  return isDay(day) ? day : '';
}

// The API time text that stores a planning day, or null for no day.
export function timeOfDay(day) {
  return isDay(day) ? `${day}T00:00:00Z` : null;
}

// The API writes the zero time (year 1) for "never", e.g. an item whose
// planning was never changed.
export function isZeroTime(text) {
  return typeof text !== 'string' || text === '' || text.startsWith('0001-01-01');
}

export function addDays(day, n) {
  return dayFromNumber(dayNumber(day) + n);
}

// 1 = Monday ... 7 = Sunday.
export function weekday(day) {
  const wd = new Date(dayNumber(day) * DAY_MS).getUTCDay();
  return wd === 0 ? 7 : wd;
}

export function mondayOf(day) {
  return addDays(day, 1 - weekday(day));
}

// ISO 8601 week: weeks start on Monday, and week 1 is the week that holds the
// year's first Thursday; the week's year is the year of its Thursday.
export function isoWeek(day) {
  const thursday = addDays(day, 4 - weekday(day));
  const year = Number(thursday.slice(0, 4));
  const jan1 = dayNumber(`${thursday.slice(0, 4)}-01-01`);
  const week = Math.floor((dayNumber(thursday) - jan1) / 7) + 1;
  return { year, week };
}
