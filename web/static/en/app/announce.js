// Two live regions for the whole page: saved states are announced politely,
// failures at once. Visible states sit next to each field (saver.js).
import { h } from './h.js';

let polite;
let urgent;

export function mountAnnouncer(parent) {
  polite = h('div', { class: 'visually-hidden', 'aria-live': 'polite', 'data-testid': 'announce-polite' });
  urgent = h('div', { class: 'visually-hidden', 'aria-live': 'assertive', 'data-testid': 'announce-urgent' });
  parent.append(polite, urgent);
}

export function announce(text, { urgentNow = false } = {}) {
  const region = urgentNow ? urgent : polite;
  if (!region) return;
  // Clearing first makes a repeated message be read again.
  region.textContent = '';
  setTimeout(() => {
    region.textContent = text;
  }, 50);
}
