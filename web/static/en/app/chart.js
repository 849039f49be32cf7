// The workload chart: hours per week as bars, the teacher's estimate and,
// where the user gave own estimates, the user's beside it. The SVG is a
// picture with a one-line summary as its name; the figures themselves are
// in a table underneath for anyone who cannot see the bars.
import { h, s, uid } from './h.js';
import { formatHours, weekParams } from './format.js';

const AXIS = 44; // room for the hour labels
const TOP = 12;
const PLOT = 180;
const BOTTOM = 40;

// 1, 2 or 5 times a power of ten, so that about four lines cover `max`.
export function niceStep(max) {
  if (!(max > 0)) return 1;
  const raw = max / 4;
  const p = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

export function renderWorkload({ t, lang, workload, width }) {
  const { weeks, hasOwn, truncated } = workload;
  const section = h('section', { class: 'panel workload', 'aria-labelledby': 'workload-heading', 'data-testid': 'workload' },
    h('h2', { id: 'workload-heading' }, t('workloadHeading')));
  if (weeks.length === 0) {
    section.append(h('p', { class: 'muted', 'data-testid': 'workload-empty' }, t('workloadEmpty')));
    return section;
  }

  const label = (w) => t('weekShort', weekParams(w.monday, lang));
  const long = (w) => t('weekLong', weekParams(w.monday, lang));
  const hrs = (n) => t('hours', { n: formatHours(n, lang) });

  // Summary: the busiest week and the total, by the series the user reads.
  const valueOf = (w) => (hasOwn ? w.mine : w.teacher);
  const busiest = weeks.reduce((a, b) => (valueOf(b) > valueOf(a) ? b : a));
  const total = weeks.reduce((sum, w) => sum + valueOf(w), 0);
  const summaryId = uid('workload-summary');
  const summary = h('p', { id: summaryId, class: 'workload-summary', 'data-testid': 'workload-summary' },
    t('workloadSummary', { week: long(busiest), hours: formatHours(valueOf(busiest), lang), total: formatHours(total, lang), count: weeks.length }));

  const max = Math.max(...weeks.map((w) => Math.max(w.teacher, w.mine ?? 0)));
  const step = niceStep(max);
  const top = Math.max(step, Math.ceil(max / step) * step);
  const available = Math.max(280, (width || 600) - 2);
  const group = Math.min(160, Math.max(hasOwn ? 34 : 26, (available - AXIS) / weeks.length));
  const chartWidth = Math.round(AXIS + group * weeks.length + 8);
  const y = (v) => TOP + PLOT - (v / top) * PLOT;
  const labelEvery = Math.ceil((lang === 'sv' ? 40 : 46) / group);

  const grid = [];
  for (let v = 0; v <= top + 1e-9; v += step) {
    grid.push(
      s('line', { x1: AXIS, x2: chartWidth, y1: y(v), y2: y(v), class: v === 0 ? 'axis' : 'grid' }),
      s('text', { x: AXIS - 6, y: y(v) + 4, 'text-anchor': 'end', class: 'tick' }, formatHours(v, lang)),
    );
  }
  const bars = weeks.map((w, i) => {
    const x0 = AXIS + i * group;
    const inner = Math.min(group - 8, hasOwn ? 72 : 44);
    const barW = hasOwn ? inner / 2 : inner;
    const left = x0 + (group - inner) / 2 - 4;
    const parts = [
      s('rect', { x: left + 4, y: y(w.teacher), width: barW, height: Math.max(0, y(0) - y(w.teacher)), class: 'bar-teacher' },
        s('title', {}, `${long(w)}: ${t('workloadTeacherSeries')} ${hrs(w.teacher)}`)),
    ];
    if (hasOwn) {
      parts.push(s('rect', { x: left + 4 + barW, y: y(w.mine), width: barW, height: Math.max(0, y(0) - y(w.mine)), class: 'bar-own' },
        s('title', {}, `${long(w)}: ${t('workloadOwnSeries')} ${hrs(w.mine)}`)));
    }
    if (i % labelEvery === 0) {
      parts.push(s('text', { x: x0 + group / 2, y: TOP + PLOT + 18, 'text-anchor': 'middle', class: 'tick' }, label(w)));
    }
    return s('g', {}, parts);
  });
  const svg = s('svg', {
    class: 'chart', role: 'img', 'aria-labelledby': summaryId, width: chartWidth, height: TOP + PLOT + BOTTOM,
    viewBox: `0 0 ${chartWidth} ${TOP + PLOT + BOTTOM}`, 'data-testid': 'workload-chart',
  }, grid, bars);

  const legend = h('ul', { class: 'legend' },
    h('li', {}, h('span', { class: 'swatch swatch-teacher', 'aria-hidden': 'true' }), t('workloadTeacherSeries')),
    hasOwn && h('li', {}, h('span', { class: 'swatch swatch-own', 'aria-hidden': 'true' }), t('workloadOwnSeries')));

  const table = h('table', { class: 'workload-table', 'data-testid': 'workload-table' },
    h('thead', {}, h('tr', {},
      h('th', { scope: 'col' }, t('weekColumn')),
      h('th', { scope: 'col', class: 'num' }, `${t('workloadTeacherSeries')} (${t('workloadHoursAxis').toLowerCase()})`),
      hasOwn && h('th', { scope: 'col', class: 'num' }, `${t('workloadOwnSeries')} (${t('workloadHoursAxis').toLowerCase()})`))),
    h('tbody', {}, weeks.map((w) => h('tr', {},
      h('th', { scope: 'row' }, t('weekHeader', weekParams(w.monday, lang))),
      h('td', { class: 'num' }, formatHours(w.teacher, lang)),
      hasOwn && h('td', { class: 'num' }, formatHours(w.mine, lang))))));

  section.append(...[
    summary,
    legend,
    h('div', { class: 'chart-scroll', tabindex: 0, 'aria-labelledby': 'workload-heading', role: 'group' }, h('p', { class: 'axis-label', 'aria-hidden': 'true' }, t('workloadHoursAxis')), svg),
    hasOwn && h('p', { class: 'muted small' }, t('workloadOwnNote')),
    truncated && h('p', { class: 'muted small' }, t('workloadTruncated', { count: weeks.length })),
    h('details', { class: 'workload-details' }, h('summary', {}, t('workloadTable')), h('div', { class: 'table-scroll' }, table)),
  ].filter(Boolean));
  return section;
}
