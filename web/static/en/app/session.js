// The session identifier: given once in the entry page's query (?session=),
// kept for the tab in sessionStorage so a reload or a switch of language
// finds it again, and then taken out of the address bar.

export const SESSION_KEY = 'modulon.session';

// Returns { id, kept }: the identifier (or null), and whether the tab's
// storage holds it (a browser that refuses storage in a frame does not).
export function takeSession({ location, storage, history }) {
  const url = new URL(location.href);
  const fromQuery = url.searchParams.get('session');
  let kept = false;
  if (fromQuery) {
    try {
      storage.setItem(SESSION_KEY, fromQuery);
      kept = storage.getItem(SESSION_KEY) === fromQuery;
    } catch {
      kept = false;
    }
    // Only a kept identifier leaves the address: where the browser refuses
    // storage (a third-party frame, often), the address is all a reload has.
    if (kept) {
      url.searchParams.delete('session');
      try {
        history.replaceState(history.state, '', url.pathname + url.search + url.hash);
      } catch {
        // An address that cannot be rewritten keeps the query; nothing else depends on it.
      }
    }
    return { id: fromQuery, kept };
  }
  try {
    const stored = storage.getItem(SESSION_KEY);
    return { id: stored || null, kept: Boolean(stored) };
  } catch {
    return { id: null, kept: false };
  }
}

// The address of the same page in the other language. Without storage the
// identifier has to travel in the address.
export function otherLanguageHref(lang, session, kept) {
  const base = lang === 'sv' ? '/en/' : '/sv/';
  return !kept && session ? `${base}?session=${encodeURIComponent(session)}` : base;
}
