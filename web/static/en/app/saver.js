// Saving as the user edits. Each field has a visible state (saving, saved,
// could not save with the server's text and a retry) and its outcome is
// announced. A failed save keeps the value in the field, and a retry sends it
// again; a value typed meanwhile wins over the failed one.
import { h } from './h.js';
import { announce } from './announce.js';
import { SessionEndedError } from './api.js';

// The visible state next to a field. `key` makes the test ids:
// save-state-<key> and retry-<key>.
export function saveState({ t, key, field, failedText = 'saveFailed' }) {
  const text = h('span', { class: 'save-text' });
  const el = h('span', { class: 'save-state', 'data-testid': `save-state-${key}`, 'data-state': 'idle' }, text);
  let retryButton = null;

  function set(state, message) {
    el.dataset.state = state;
    text.textContent = message;
    retryButton?.remove();
    retryButton = null;
  }
  return {
    el,
    idle: () => set('idle', ''),
    // The value is back to what is stored: a complaint about it goes, a
    // "saved" stays.
    unchanged: () => {
      if (el.dataset.state === 'invalid') set('idle', '');
    },
    saving: () => set('saving', t('saving')),
    saved() {
      set('saved', t('saved'));
      announce(t('announceSaved', { field: field() }));
    },
    // A problem with the value itself (not sent): shown, not announced as a failure of the service.
    invalid: (message) => {
      set('invalid', message);
      announce(message);
    },
    failed(err, retry) {
      const detail = errorText(t, err);
      set('failed', `${t(failedText)} (${detail})`);
      retryButton = h('button', { type: 'button', class: 'link-button', 'data-testid': `retry-${key}`, onclick: retry },
        t('retry'));
      el.append(' ', retryButton);
      announce(`${t(failedText)}: ${field()} (${detail})`, { urgentNow: true });
    },
  };
}

export function errorText(t, err) {
  if (err?.status === 0) return t('noConnection');
  return err?.serverText || String(err?.message ?? err);
}

// Sends the latest value after `delay` ms of quiet, at once on flush(), one
// request at a time. `same(a, b)` tells an unchanged value, which is not sent.
export function autoSave({ state, save, initial, delay = 800, same = (a, b) => a === b, onSaved = () => {} }) {
  let lastSaved = initial;
  let pending; // undefined: nothing waiting
  let timer = null;
  let busy = false;
  let failedValue;

  async function run() {
    clearTimeout(timer);
    timer = null;
    if (busy || pending === undefined) return;
    const value = pending;
    pending = undefined;
    if (same(value, lastSaved) && failedValue === undefined) {
      state.unchanged();
      return;
    }
    busy = true;
    state.saving();
    try {
      const answer = await save(value);
      lastSaved = value;
      failedValue = undefined;
      onSaved(value, answer);
      if (pending === undefined) state.saved();
    } catch (err) {
      if (err instanceof SessionEndedError) return;
      failedValue = value;
      state.failed(err, () => {
        if (pending === undefined) pending = failedValue;
        run();
      });
    } finally {
      busy = false;
    }
    if (pending !== undefined) run();
  }

  return {
    schedule(value) {
      pending = value;
      clearTimeout(timer);
      timer = setTimeout(run, delay);
    },
    now(value) {
      pending = value;
      run();
    },
    flush() {
      if (timer) run();
    },
    // Forget a waiting value (e.g. the field became invalid before it was sent).
    cancel() {
      clearTimeout(timer);
      timer = null;
      pending = undefined;
    },
    get saved() {
      return lastSaved;
    },
  };
}
