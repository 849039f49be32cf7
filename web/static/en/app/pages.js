// The frame of the page (header with course, role and language switch) and
// the pages that replace the plan: loading, the ended session, a failed load.
import { h, replaceChildren } from './h.js';
import { errorText } from './saver.js';

export function header({ t, lang, info, languageHref }) {
  const other = lang === 'sv' ? 'en' : 'sv';
  return h('header', { class: 'top' },
    h('div', { class: 'course' },
      info && h('p', { class: 'course-code', 'data-testid': 'course-code' }, info.course_code),
      info && h('h1', { class: 'course-name', 'data-testid': 'course-name' }, info.course_name || info.course_code),
      !info && h('h1', { class: 'course-name' }, 'modulon')),
    h('div', { class: 'top-side' },
      info && h('span', { class: 'role', 'data-testid': 'role' }, info.is_instructor ? t('roleTeacher') : t('roleStudent')),
      h('a', { class: 'lang-switch', href: languageHref, hreflang: other, lang: other, 'data-testid': 'language-switch',
        'aria-label': t('otherLanguageLabel') }, t('otherLanguage'))));
}

export function loadingPage(t) {
  return h('p', { class: 'loading', role: 'status', 'data-testid': 'loading' }, t('loading'));
}

export function endedPage(t) {
  return h('section', { class: 'panel notice', 'data-testid': 'session-ended', role: 'alert' },
    h('p', { class: 'ended' }, t('sessionEnded')),
    h('p', { class: 'muted' }, t('sessionEndedHow')));
}

export function loadErrorPage(t, err, retry) {
  const button = h('button', { type: 'button', class: 'button', 'data-testid': 'load-retry', onclick: retry }, t('retry'));
  return h('section', { class: 'panel notice error-notice', 'data-testid': 'load-error', role: 'alert' },
    h('p', {}, t('errorDetail', { what: t('loadFailed'), detail: errorText(t, err) })),
    button);
}

export { replaceChildren };
