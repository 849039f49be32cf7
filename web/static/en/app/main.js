// Start of the page: the language from the entry page, the session from the
// address or the tab's storage, then the launch info, the plan and the page
// for the user's role. Any 401 replaces everything with the ended page.
import { h, replaceChildren } from './h.js';
import { translator } from './texts.js';
import { createApi, SessionEndedError } from './api.js';
import { takeSession, otherLanguageHref } from './session.js';
import { mountAnnouncer } from './announce.js';
import { header, loadingPage, endedPage, loadErrorPage } from './pages.js';
import { teacherPage } from './teacher.js';
import { studentPage } from './student.js';
import { renderWorkload } from './chart.js';
import { workloadEntries, weeklyWorkload } from './workload.js';

const lang = document.documentElement.lang === 'sv' ? 'sv' : 'en';
const t = translator(lang);
const root = document.getElementById('app');
const { id: session, kept } = takeSession({ location: window.location, storage: safeStorage(), history: window.history });
const languageHref = otherLanguageHref(lang, session, kept);

const headerSlot = h('div', { class: 'header-slot' });
const main = h('main', { id: 'main', class: 'content', tabindex: -1 });
replaceChildren(root, headerSlot, main);
mountAnnouncer(document.body);
replaceChildren(headerSlot, header({ t, lang, info: null, languageHref }));

let ended = false;
const api = createApi({
  session,
  onSessionEnded: () => {
    ended = true;
    document.querySelector('dialog[open]')?.remove();
    replaceChildren(main, endedPage(t));
    document.title = t('sessionEndedTitle');
  },
});

function safeStorage() {
  try {
    return window.sessionStorage;
  } catch {
    return { getItem: () => null, setItem: () => { throw new Error('no storage'); } };
  }
}

async function load() {
  replaceChildren(main, loadingPage(t));
  try {
    const info = await api.ltiInfo();
    const [planning, modules, categories] = await Promise.all([
      api.planning(),
      api.modules(),
      info.is_instructor ? api.categories() : Promise.resolve(null),
    ]);
    if (ended) return;
    show({ info, planning: planning ?? {}, modules: modules ?? [], categories: categories ?? [] });
  } catch (err) {
    if (err instanceof SessionEndedError || ended) return;
    replaceChildren(main, loadErrorPage(t, err, load));
  }
}

function show(data) {
  const app = { t, lang, api, ...data, chartSlot: h('div', { class: 'chart-slot' }) };
  app.refreshChart = () => {
    const workload = weeklyWorkload(workloadEntries(app.modules));
    // Keep the table's open state and the scroll position across redraws.
    const open = app.chartSlot.querySelector('details')?.open;
    const scroll = app.chartSlot.querySelector('.chart-scroll')?.scrollLeft ?? 0;
    const draw = (width) => {
      replaceChildren(app.chartSlot, renderWorkload({ t, lang, workload, width }));
      return app.chartSlot.querySelector('.chart-scroll');
    };
    // The bars fit the room the chart's box leaves, known once it is drawn.
    let scroller = draw(app.chartSlot.clientWidth || main.clientWidth);
    if (scroller) scroller = draw(scroller.clientWidth - 8);
    if (open) app.chartSlot.querySelector('details').open = true;
    if (scroller) scroller.scrollLeft = scroll;
  };
  document.title = t('pageTitle', { course: data.info.course_code || data.info.course_name || 'modulon' });
  replaceChildren(headerSlot, header({ t, lang, info: data.info, languageHref }));
  replaceChildren(main, ...(data.info.is_instructor ? teacherPage(app) : studentPage(app)));
  app.refreshChart();
  let resizeTimer = null;
  let lastWidth = main.clientWidth;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (main.clientWidth !== lastWidth) {
        lastWidth = main.clientWidth;
        app.refreshChart();
      }
    }, 200);
  });
}

load();
