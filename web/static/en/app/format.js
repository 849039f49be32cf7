// Dates, times and numbers written the way each language writes them.
import { dayNumber, isoWeek, isZeroTime } from './dates.js';

const LOCALES = { en: 'en-GB', sv: 'sv-SE' };

export function localeOf(lang) {
  return LOCALES[lang] ?? LOCALES.en;
}

const cache = new Map();
function formatter(kind, lang, make) {
  const key = `${kind}:${lang}`;
  if (!cache.has(key)) cache.set(key, make(localeOf(lang)));
  return cache.get(key);
}

// A planning day: '9 Sep 2024' / '9 sep. 2024'. Read in UTC, the zone the day
// is stored in, so the browser's zone cannot move it.
export function formatDay(day, lang) {
  const n = dayNumber(day);
  if (Number.isNaN(n)) return '';
  const f = formatter('day', lang, (loc) =>
    new Intl.DateTimeFormat(loc, { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' }));
  return f.format(new Date(n * 86400000));
}

// A day without its year, for chart labels: '9 Sep' / '9 sep.'.
export function formatShortDay(day, lang) {
  const n = dayNumber(day);
  if (Number.isNaN(n)) return '';
  const f = formatter('short', lang, (loc) =>
    new Intl.DateTimeFormat(loc, { day: 'numeric', month: 'short', timeZone: 'UTC' }));
  return f.format(new Date(n * 86400000));
}

// A span of planning days, end inclusive.
export function formatDaySpan(start, stop, lang) {
  if (start && stop && start !== stop) return `${formatDay(start, lang)} – ${formatDay(stop, lang)}`;
  return formatDay(start || stop, lang);
}

// A moment (when something was changed, switched on, added), in the reader's
// own time zone unless one is given. '' for the zero time.
export function formatMoment(text, lang, timeZone) {
  if (isZeroTime(text)) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  const f = formatter(`moment:${timeZone ?? ''}`, lang, (loc) =>
    new Intl.DateTimeFormat(loc, { dateStyle: 'medium', timeStyle: 'short', ...(timeZone ? { timeZone } : {}) }));
  return f.format(date);
}

// What the week texts are built from: the Monday's short date ('9 Sep') and
// the ISO week number (37).
export function weekParams(monday, lang) {
  return { day: formatShortDay(monday, lang), week: isoWeek(monday).week };
}

export function formatHours(n, lang) {
  if (n == null || Number.isNaN(n)) return '';
  const f = formatter('hours', lang, (loc) => new Intl.NumberFormat(loc, { maximumFractionDigits: 1 }));
  return f.format(n);
}

// A number of hours as typed in either language: '1.5', '1,5', ' 2 '.
// Returns { value } (null for an empty field) or { error: true }.
export function parseHours(text) {
  const s = String(text ?? '').trim().replace(/\s+/g, '').replace(',', '.');
  if (s === '') return { value: null };
  if (!/^\d+(\.\d+)?$|^\.\d+$/.test(s)) return { error: true };
  const value = Number(s);
  // The API keeps estimates as 32-bit floats; keep them within a sane span.
  if (!Number.isFinite(value) || value > 10000) return { error: true };
  return { value };
}

// How an estimate appears in an input field, in the language's own decimal sign.
export function hoursFieldText(n, lang) {
  if (n == null) return '';
  const rounded = Math.round(n * 100) / 100;
  const s = String(rounded);
  return lang === 'sv' ? s.replace('.', ',') : s;
}
