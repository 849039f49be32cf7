// Controls shared by the teacher's and the student's pages. Each builds its
// own element, saves through the API as the user edits, and reports to the
// page model with onSaved so the chart and the "changed" time follow.
import { h, uid } from './h.js';
import { autoSave, saveState } from './saver.js';
import { parseHours, hoursFieldText } from './format.js';
import { dayOfTime, timeOfDay } from './dates.js';

// A switch (button with role switch). `onToggle(next)` decides what happens;
// the returned setter shows a state.
export function switchButton({ label, checked, testid, t, onToggle }) {
  const state = h('span', { class: 'switch-state', 'aria-hidden': 'true' });
  const button = h('button', { type: 'button', role: 'switch', class: 'switch', 'data-testid': testid,
    onclick: () => onToggle(button.getAttribute('aria-checked') !== 'true') },
  h('span', { class: 'switch-track', 'aria-hidden': 'true' }, h('span', { class: 'switch-knob' })),
  h('span', { class: 'switch-label' }, label), state);
  const set = (on) => {
    button.setAttribute('aria-checked', on ? 'true' : 'false');
    state.textContent = on ? t('on') : t('off');
  };
  set(checked);
  return { el: button, set };
}

// Hours in a text field that takes either decimal sign. An unreadable value
// is shown as such and not sent; an empty field clears the estimate.
export function hoursField({ t, lang, label, hint, value, testid, stateKey, field, save, onSaved }) {
  const id = uid('hours');
  const hintId = hint ? uid('hint') : null;
  const state = saveState({ t, key: stateKey, field });
  const input = h('input', { id, type: 'text', inputmode: 'decimal', autocomplete: 'off', class: 'hours-input',
    value: hoursFieldText(value, lang), 'data-testid': testid, 'aria-describedby': hintId ?? undefined });
  const saver = autoSave({ state, initial: value ?? null, delay: 900, save, onSaved });
  const read = () => {
    const parsed = parseHours(input.value);
    input.toggleAttribute('aria-invalid', Boolean(parsed.error));
    if (parsed.error) {
      saver.cancel();
      state.invalid(t('hoursInvalid'));
      return undefined;
    }
    state.unchanged();
    return parsed.value;
  };
  input.addEventListener('input', () => {
    const v = read();
    if (v !== undefined) saver.schedule(v);
  });
  input.addEventListener('blur', () => {
    const v = read();
    if (v !== undefined) saver.now(v);
  });
  return h('div', { class: 'field field-hours' },
    h('label', { for: id }, label),
    input,
    hint && h('span', { id: hintId, class: 'hint' }, hint),
    state.el);
}

// Start and end day, saved together: the API clears a day that is not sent.
export function dateFields({ t, itemId, activity, field, save, onSaved }) {
  const state = saveState({ t, key: `dates-${itemId}`, field });
  const startId = uid('start');
  const stopId = uid('stop');
  const start = h('input', { id: startId, type: 'date', value: dayOfTime(activity.startdate), 'data-testid': `start-${itemId}` });
  const stop = h('input', { id: stopId, type: 'date', value: dayOfTime(activity.stopdate), 'data-testid': `stop-${itemId}` });
  const initial = { start: dayOfTime(activity.startdate), stop: dayOfTime(activity.stopdate) };
  const saver = autoSave({
    state, initial, delay: 900,
    same: (a, b) => a.start === b.start && a.stop === b.stop,
    save: (v) => save(timeOfDay(v.start), timeOfDay(v.stop)),
    onSaved,
  });
  const read = () => {
    for (const input of [start, stop]) input.removeAttribute('aria-invalid');
    // A date still being typed reads as empty; sending it would clear the day.
    const partial = [start, stop].find((input) => input.validity.badInput);
    if (partial) {
      partial.setAttribute('aria-invalid', 'true');
      saver.cancel();
      state.invalid(t('dateIncomplete'));
      return undefined;
    }
    const v = { start: start.value, stop: stop.value };
    if (v.start && v.stop && v.stop < v.start) {
      stop.setAttribute('aria-invalid', 'true');
      saver.cancel();
      state.invalid(t('endBeforeStart'));
      return undefined;
    }
    state.unchanged();
    return v;
  };
  for (const input of [start, stop]) {
    input.addEventListener('input', () => {
      const v = read();
      if (v) saver.schedule(v);
    });
    input.addEventListener('change', () => {
      const v = read();
      if (v) saver.schedule(v);
    });
    input.addEventListener('blur', () => {
      const v = read();
      if (v) saver.now(v);
    });
  }
  return h('div', { class: 'field-dates' },
    h('div', { class: 'field' }, h('label', { for: startId }, t('start')), start),
    h('div', { class: 'field' }, h('label', { for: stopId }, t('end')), stop),
    h('div', { class: 'dates-state' }, state.el));
}
