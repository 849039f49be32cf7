// The one client of the service's JSON API. Every request carries the
// session as `Authorization: KS <id>`; any 401 means the session is gone,
// which ends the page (onSessionEnded) and rejects with SessionEndedError.

export class SessionEndedError extends Error {
  constructor() {
    super('session ended');
    this.name = 'SessionEndedError';
  }
}

// A refused or failed request. `serverText` is the service's own message
// ('failed to update activity'); status 0 means the service was not reached.
export class ApiError extends Error {
  constructor(status, serverText) {
    super(serverText || `status ${status}`);
    this.name = 'ApiError';
    this.status = status;
    this.serverText = serverText;
  }
}

export function createApi({ session, fetchImpl = globalThis.fetch, onSessionEnded = () => {} }) {
  let ended = false;
  function end() {
    if (!ended) {
      ended = true;
      onSessionEnded();
    }
    return new SessionEndedError();
  }

  async function request(method, path, body) {
    if (!session || ended) throw end();
    const headers = { Authorization: `KS ${session}` };
    const init = { method, headers, cache: 'no-store' };
    if (body !== undefined) {
      // Exactly this type: the service's routes take no charset parameter.
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetchImpl(path, init);
    } catch (err) {
      throw new ApiError(0, String(err?.message ?? err));
    }
    if (res.status === 401) throw end();
    const text = await res.text().catch(() => '');
    if (!res.ok) throw new ApiError(res.status, text.trim() || `${res.status} ${res.statusText ?? ''}`.trim());
    if (res.status === 204 || text.trim() === '') return null;
    try {
      return JSON.parse(text);
    } catch {
      throw new ApiError(res.status, `unreadable answer: ${text.slice(0, 80)}`);
    }
  }

  const item = (id) => `/api/moduleitem/${encodeURIComponent(id)}`;
  return {
    request,
    ltiInfo: () => request('GET', '/api/ltiinfo'),
    modules: () => request('GET', '/api/modules'),
    planning: () => request('GET', '/api/planning'),
    categories: () => request('GET', '/api/categories'),
    // Answers the activation time, or null when switched off.
    setPlanningActive: (active) => request('PUT', '/api/planning/active', Boolean(active)),
    // Answers the stored text.
    setInstruction: (moduleId, text) =>
      request('PUT', `/api/module/${encodeURIComponent(moduleId)}/instruction`, { value: text }),
    setVisible: (itemId, visible) => request('PUT', `${item(itemId)}/activity/visible`, Boolean(visible)),
    // Both days are sent every time: a day left out is cleared.
    setStartStop: (itemId, start, stop) =>
      request('PUT', `${item(itemId)}/activity/startstop`, { start: start ?? null, stop: stop ?? null }),
    setEstimated: (itemId, hours) => request('PUT', `${item(itemId)}/activity/estimated`, { value: hours ?? null }),
    addCategory: (itemId, categoryId) => request('POST', `${item(itemId)}/activity/categories`, { id: categoryId }),
    removeCategory: (itemId, categoryId) =>
      request('DELETE', `${item(itemId)}/activity/category/${encodeURIComponent(categoryId)}`),
    setOwnEstimate: (itemId, hours) => request('PUT', `${item(itemId)}/activityUser/estimated`, { value: hours ?? null }),
    // Answers the time of this import, or null.
    addToCalendar: (itemId, event) => request('POST', `${item(itemId)}/calendarEvent`, event),
  };
}
