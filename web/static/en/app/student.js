// The student's page: a friendly word until the plan is published, then the
// workload and the shared items with dates, estimates, categories and the
// module's instruction; the student's own estimate and the calendar import.
import { h, uid } from './h.js';
import { saveState } from './saver.js';
import { hoursField } from './controls.js';
import { dayOfTime } from './dates.js';
import { formatDaySpan, formatHours, formatMoment } from './format.js';
import { itemTitle } from './teacher.js';
import { icon } from './icons.js';
import { announce } from './announce.js';
import { SessionEndedError } from './api.js';

export function studentPage(app) {
  const { t } = app;
  if (!app.planning.activated) {
    return [h('section', { class: 'panel notice', 'data-testid': 'student-not-yet' }, h('p', {}, t('studentNotYet')))];
  }
  const modules = app.modules.filter((m) => (m.items ?? []).length > 0);
  if (modules.length === 0) {
    return [h('section', { class: 'panel notice', 'data-testid': 'student-nothing' }, h('p', {}, t('studentNothingVisible')))];
  }
  return [
    app.chartSlot,
    h('section', { class: 'modules', 'aria-labelledby': 'modules-heading' },
      h('h2', { id: 'modules-heading', class: 'section-heading' }, t('modulesHeading')),
      modules.map((m) => studentModule(app, m))),
  ];
}

function studentModule(app, module) {
  const { t } = app;
  const headingId = uid('module');
  return h('section', { class: 'module', 'aria-labelledby': headingId, 'data-testid': `module-${module.id}` },
    h('div', { class: 'module-head' }, h('h3', { id: headingId }, module.name)),
    module.instruction && h('div', { class: 'instruction-text', 'data-testid': `instruction-${module.id}` },
      h('span', { class: 'visually-hidden' }, `${t('instruction')}: `), module.instruction),
    h('ul', { class: 'items' }, module.items.map((item) => studentItem(app, module, item))));
}

function studentItem(app, module, item) {
  const { t, lang, api } = app;
  const indent = Math.min(Number(item.indent) || 0, 5);
  if (item.type === 'SubHeader') {
    return h('li', { class: 'item subheader', style: { '--indent': indent }, 'data-testid': `item-${item.id}` }, h('h4', {}, item.title ?? ''));
  }
  const a = (item.activity ??= {});
  const u = (item.activity_user ??= {});
  const start = dayOfTime(a.startdate);
  const stop = dayOfTime(a.stopdate);
  const name = item.title ?? '';

  const facts = h('dl', { class: 'facts' },
    h('div', {}, h('dt', {}, t('when')), h('dd', { 'data-testid': `dates-${item.id}` }, start || stop ? formatDaySpan(start, stop, lang) : t('noDates'))),
    typeof a.estimated === 'number' && h('div', {}, h('dt', {}, t('teacherEstimate')),
      h('dd', { 'data-testid': `teacher-estimate-${item.id}` }, t('hours', { n: formatHours(a.estimated, lang) }))),
    (a.categories ?? []).length > 0 && h('div', {}, h('dt', {}, t('categories')),
      h('dd', {}, h('ul', { class: 'chips', 'data-testid': `categories-${item.id}` }, a.categories.map((c) => h('li', { class: 'chip' }, c.name))))));

  const own = hoursField({
    t, lang, label: t('myEstimateHours'), value: u.estimated, testid: `own-estimate-${item.id}`,
    stateKey: `own-estimate-${item.id}`, field: () => t('fieldOf', { field: t('myEstimate'), item: name }),
    save: (v) => api.setOwnEstimate(item.id, v),
    onSaved: (v) => {
      u.estimated = v ?? undefined;
      app.refreshChart();
    },
  });

  return h('li', { class: 'item', style: { '--indent': indent }, 'data-testid': `item-${item.id}` },
    h('div', { class: 'item-head' }, itemTitle(t, item)),
    h('div', { class: 'item-plan student-plan', role: 'group', 'aria-labelledby': `item-title-${item.id}` },
      facts,
      own,
      (start || stop) && calendarButton(app, module, item, start || stop, stop || start)));
}

function calendarButton(app, module, item, start, stop) {
  const { t, lang, api } = app;
  const u = item.activity_user;
  const state = saveState({ t, key: `calendar-${item.id}`, field: () => item.title ?? '', failedText: 'calendarFailed' });
  const added = h('span', { class: 'added muted small', 'data-testid': `calendar-added-${item.id}` });
  const showAdded = () => {
    const time = formatMoment(u.imported, lang);
    added.textContent = time ? t('addedAt', { time }) : '';
  };
  showAdded();
  const label = h('span', {}, t('addToCalendar'));
  const button = h('button', { type: 'button', class: 'button secondary', 'data-testid': `calendar-add-${item.id}` },
    icon('calendar'), label);
  const send = async () => {
    if (button.disabled) return;
    button.disabled = true;
    label.textContent = t('addingToCalendar');
    state.idle();
    try {
      const imported = await api.addToCalendar(item.id, {
        title: item.title ?? '',
        description: t('calendarDescription', { module: module.name ?? '', course: app.info.course_name ?? '', url: item.url ?? '' }).trim(),
        startdate: `${start}T00:00:00Z`,
        stopdate: `${stop}T00:00:00Z`,
      });
      // The events exist once the answer is 200, even when the time could not be read back.
      u.imported = imported ?? new Date().toISOString();
      showAdded();
      state.idle();
      announce(t('announceAdded', { item: item.title ?? '' }));
    } catch (err) {
      if (err instanceof SessionEndedError) return;
      state.failed(err, send);
    } finally {
      button.disabled = false;
      label.textContent = t('addToCalendar');
    }
  };
  button.addEventListener('click', send);
  return h('div', { class: 'calendar' }, button, added, state.el);
}

