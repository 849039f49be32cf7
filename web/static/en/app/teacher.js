// The teacher's page: the planning switch, the workload, and every module
// with its instruction and its items' planning.
import { h, uid, replaceChildren } from './h.js';
import { autoSave, saveState } from './saver.js';
import { switchButton, hoursField, dateFields } from './controls.js';
import { formatMoment } from './format.js';
import { timeOfDay } from './dates.js';
import { icon, typeKey } from './icons.js';
import { SessionEndedError } from './api.js';

export function teacherPage(app) {
  const { t } = app;
  return [
    planningPanel(app),
    app.chartSlot,
    h('section', { class: 'modules', 'aria-labelledby': 'modules-heading' },
      h('h2', { id: 'modules-heading', class: 'section-heading' }, t('modulesHeading')),
      app.modules.map((m) => teacherModule(app, m))),
  ];
}

function planningPanel(app) {
  const { t, lang, api } = app;
  const state = saveState({ t, key: 'planning', field: () => t('planningSwitch') });
  const note = h('p', { class: 'muted', 'data-testid': 'planning-activated' });
  const showNote = () => {
    note.textContent = app.planning.activated
      ? t('planningOnSince', { time: formatMoment(app.planning.activated, lang) })
      : t('planningOffNote');
  };
  let busy = false;
  const send = async (on) => {
    if (busy) return;
    busy = true;
    toggle.set(on);
    state.saving();
    try {
      const activated = await api.setPlanningActive(on);
      app.planning = activated ? { activated } : {};
      toggle.set(Boolean(activated));
      showNote();
      state.saved();
    } catch (err) {
      if (err instanceof SessionEndedError) return;
      // The switch shows what the teacher asked for, with a retry.
      state.failed(err, () => send(on));
    } finally {
      busy = false;
    }
  };
  const toggle = switchButton({
    t, label: t('planningSwitch'), checked: Boolean(app.planning.activated), testid: 'planning-switch',
    onToggle: (next) => (next ? send(true) : confirmOff(t, toggle.el).then((yes) => yes && send(false))),
  });
  showNote();
  return h('section', { class: 'panel planning', 'aria-labelledby': 'planning-heading' },
    h('h2', { id: 'planning-heading' }, t('planningHeading')),
    h('div', { class: 'planning-row' }, toggle.el, state.el),
    note);
}

// Switching off hides everything from students: ask first.
function confirmOff(t, returnFocus) {
  return new Promise((resolve) => {
    const titleId = uid('confirm-title');
    const textId = uid('confirm-text');
    const dialog = h('dialog', { class: 'confirm', 'aria-labelledby': titleId, 'aria-describedby': textId, 'data-testid': 'planning-confirm' },
      h('h2', { id: titleId }, t('confirmOffTitle')),
      h('p', { id: textId }, t('confirmOffText')),
      h('div', { class: 'confirm-buttons' },
        h('button', { type: 'button', class: 'button danger', 'data-testid': 'planning-confirm-off', onclick: () => close(true) }, t('confirmOffYes')),
        h('button', { type: 'button', class: 'button secondary', 'data-testid': 'planning-confirm-cancel', autofocus: true, onclick: () => close(false) }, t('confirmOffNo'))));
    let answered = false;
    function close(answer) {
      if (answered) return;
      answered = true;
      dialog.close();
      dialog.remove();
      returnFocus.focus();
      resolve(answer);
    }
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      close(false);
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

function teacherModule(app, module) {
  const { t, api } = app;
  const headingId = uid('module');
  const items = module.items ?? [];
  return h('section', { class: 'module', 'aria-labelledby': headingId, 'data-testid': `module-${module.id}` },
    h('div', { class: 'module-head' },
      h('h3', { id: headingId }, module.name),
      !module.published && h('span', { class: 'badge', 'data-testid': `module-unpublished-${module.id}` }, t('unpublished'))),
    instructionField(app, module),
    items.length === 0
      ? h('p', { class: 'muted module-empty' }, t('noItems'))
      : h('ul', { class: 'items' }, items.map((item) => teacherItem(app, module, item))));
}

function instructionField(app, module) {
  const { t, api } = app;
  const id = uid('instruction');
  const hintId = uid('hint');
  const state = saveState({ t, key: `instruction-${module.id}`, field: () => t('fieldOf', { field: t('instruction'), item: module.name }) });
  const area = h('textarea', { id, rows: 3, 'data-testid': `instruction-${module.id}`, 'aria-describedby': hintId, value: module.instruction ?? '' });
  const saver = autoSave({
    state, initial: module.instruction ?? '', delay: 1200,
    save: (text) => api.setInstruction(module.id, text),
    onSaved: (_text, stored) => {
      module.instruction = stored ?? '';
    },
  });
  area.addEventListener('input', () => saver.schedule(area.value));
  area.addEventListener('blur', () => saver.now(area.value));
  return h('div', { class: 'field instruction' },
    h('label', { for: id }, t('instruction')),
    h('span', { id: hintId, class: 'hint' }, t('instructionHint')),
    area,
    state.el);
}

// The text with the icon bound to its last word, so a line never starts with the icon alone.
function withIcon(text, svg) {
  const cut = text.trimEnd().lastIndexOf(' ');
  return [text.slice(0, cut + 1), h('span', { class: 'nowrap' }, text.slice(cut + 1), svg)];
}

export function itemTitle(t, item) {
  const key = typeKey(item.type);
  const typeName = t(`type_${key}`);
  const titleId = `item-title-${item.id}`;
  const title = item.url
    ? h('a', { id: titleId, href: item.url, target: '_blank', rel: 'noopener', class: 'item-link' },
      ...withIcon(item.title ?? '', icon('external', 'icon icon-small')),
      h('span', { class: 'visually-hidden' }, ` ${t('opensNewTab')}`))
    : h('span', { id: titleId, class: 'item-link' }, item.title ?? '');
  return h('div', { class: 'item-title' },
    h('span', { class: 'item-type', title: typeName }, icon(key), h('span', { class: 'visually-hidden' }, `${typeName}: `)),
    title,
    h('span', { class: 'type-name', 'aria-hidden': 'true' }, typeName));
}

function teacherItem(app, module, item) {
  const { t, lang, api } = app;
  const indent = Math.min(Number(item.indent) || 0, 5);
  if (item.type === 'SubHeader') {
    return h('li', { class: 'item subheader', style: { '--indent': indent }, 'data-testid': `item-${item.id}` },
      h('h4', {}, item.title ?? ''));
  }
  const a = (item.activity ??= {});
  const u = (item.activity_user ??= {});
  const name = item.title ?? '';
  const field = (label) => () => t('fieldOf', { field: label, item: name });

  const changed = h('p', { class: 'changed muted small', 'data-testid': `changed-${item.id}` });
  const showChanged = () => {
    const time = formatMoment(a.updated, lang);
    changed.textContent = time ? t('changed', { time }) : t('neverChanged');
  };
  showChanged();
  const touched = () => {
    a.updated = new Date().toISOString();
    showChanged();
    app.refreshChart();
  };

  // Visible to students: saved at once.
  const visibleState = saveState({ t, key: `visible-${item.id}`, field: field(t('visible')) });
  const visibleSaver = autoSave({
    state: visibleState, initial: Boolean(a.visible),
    save: (v) => api.setVisible(item.id, v),
    onSaved: (v) => {
      a.visible = v;
      row.classList.toggle('hidden-from-students', !v);
    },
  });
  const visible = switchButton({
    t, label: t('visible'), checked: Boolean(a.visible), testid: `visible-${item.id}`,
    onToggle: (next) => {
      visible.set(next);
      visibleSaver.now(next);
    },
  });

  const dates = dateFields({
    t, itemId: item.id, activity: a, field: field(`${t('start')}/${t('end')}`),
    save: (start, stop) => api.setStartStop(item.id, start, stop),
    onSaved: (days) => {
      a.startdate = timeOfDay(days.start) ?? undefined;
      a.stopdate = timeOfDay(days.stop) ?? undefined;
      touched();
    },
  });

  const estimate = hoursField({
    t, lang, label: t('estimated'), value: a.estimated, testid: `estimate-${item.id}`, stateKey: `estimate-${item.id}`,
    field: field(t('estimated')),
    save: (v) => api.setEstimated(item.id, v),
    onSaved: (v) => {
      a.estimated = v ?? undefined;
      touched();
    },
  });

  const own = hoursField({
    t, lang, label: t('myEstimateHours'), hint: t('myEstimateHintTeacher'), value: u.estimated,
    testid: `own-estimate-${item.id}`, stateKey: `own-estimate-${item.id}`, field: field(t('myEstimate')),
    save: (v) => api.setOwnEstimate(item.id, v),
    onSaved: (v) => {
      u.estimated = v ?? undefined;
      app.refreshChart();
    },
  });

  const row = h('li', { class: `item${a.visible ? '' : ' hidden-from-students'}`, style: { '--indent': indent }, 'data-testid': `item-${item.id}` },
    h('div', { class: 'item-head' },
      itemTitle(t, item),
      !item.published && h('span', { class: 'badge', 'data-testid': `item-unpublished-${item.id}` }, t('unpublished'))),
    h('div', { class: 'item-plan', role: 'group', 'aria-labelledby': `item-title-${item.id}` },
      h('div', { class: 'plan-visible' }, visible.el, visibleState.el),
      dates,
      estimate,
      own,
      categoriesField(app, item),
      changed),
  );
  item.touched = touched;
  return row;
}

function categoriesField(app, item) {
  const { t, api } = app;
  const a = item.activity;
  const list = h('ul', { class: 'chips', 'data-testid': `categories-${item.id}` });
  const state = saveState({ t, key: `categories-${item.id}`, field: () => t('fieldOf', { field: t('categories'), item: item.title ?? '' }) });
  const selectId = uid('category');
  const select = h('select', { id: selectId, 'data-testid': `category-select-${item.id}` });
  const add = h('button', { type: 'button', class: 'button secondary small-button', 'data-testid': `category-add-${item.id}`,
    'aria-label': t('addCategoryLabel', { item: item.title ?? '' }) }, t('addCategory'));
  const all = app.categories ?? [];
  let busy = false;

  const render = () => {
    const attached = a.categories ?? [];
    replaceChildren(list, attached.length === 0
      ? h('li', { class: 'muted small' }, t('noCategories'))
      : attached.map((c) => h('li', { class: 'chip' },
        h('span', {}, c.name),
        h('button', { type: 'button', class: 'chip-remove', 'aria-label': t('removeCategory', { name: c.name }),
          'data-testid': `category-remove-${item.id}-${c.id}`, onclick: () => run(() => remove(c)) }, icon('close', 'icon icon-small')))));
    const chosen = select.value;
    const free = all.filter((c) => !attached.some((x) => x.id === c.id));
    replaceChildren(select, h('option', { value: '' }, t('chooseCategoryPrompt')),
      free.map((c) => h('option', { value: String(c.id) }, c.name)));
    if (free.some((c) => String(c.id) === chosen)) select.value = chosen;
    add.disabled = busy || free.length === 0;
    select.disabled = free.length === 0;
  };

  async function run(action) {
    if (busy) return;
    busy = true;
    render();
    state.saving();
    let focusAfter = null;
    try {
      focusAfter = await action();
      state.saved();
      item.touched?.();
    } catch (err) {
      if (err instanceof SessionEndedError) return;
      state.failed(err, () => run(action));
    } finally {
      busy = false;
      render();
    }
    focusAfter?.focus();
  }
  // The removed chip's button is gone: the category menu takes the focus.
  async function remove(c) {
    await api.removeCategory(item.id, c.id);
    a.categories = (a.categories ?? []).filter((x) => x.id !== c.id);
    return select;
  }
  add.addEventListener('click', () => {
    const id = Number(select.value);
    const c = all.find((x) => x.id === id);
    if (!c) {
      select.focus();
      return;
    }
    run(async () => {
      await api.addCategory(item.id, c.id);
      if (!(a.categories ?? []).some((x) => x.id === c.id)) a.categories = [...(a.categories ?? []), c];
      select.value = '';
    });
  });
  render();
  return h('div', { class: 'field field-categories' },
    h('span', { class: 'field-label', id: `${selectId}-label` }, t('categories')),
    list,
    all.length > 0 && h('div', { class: 'category-add' },
      h('label', { for: selectId, class: 'visually-hidden' }, t('chooseCategory')),
      select, add),
    state.el);
}

