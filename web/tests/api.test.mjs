import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createApi, ApiError, SessionEndedError } from '../static/en/app/api.js';

// A fetch that records each call and answers from a list.
function stubFetch(answers) {
  const calls = [];
  const fetchImpl = async (url, init) => {
    calls.push({ url, init });
    const a = answers.shift();
    if (a instanceof Error) throw a;
    return {
      status: a.status,
      ok: a.status >= 200 && a.status < 300,
      statusText: a.statusText ?? '',
      text: async () => a.body ?? '',
    };
  };
  return { calls, fetchImpl };
}

const SESSION = '0123456789abcdef0123456789abcdef';

test('every request carries the session and JSON bodies carry exactly application/json', async () => {
  const { calls, fetchImpl } = stubFetch([
    { status: 200, body: '{\n  "course_code": "MA101",\n  "course_name": "Maths",\n  "is_instructor": true\n}' },
    { status: 204 },
    { status: 204 },
  ]);
  const api = createApi({ session: SESSION, fetchImpl });
  assert.deepEqual(await api.ltiInfo(), { course_code: 'MA101', course_name: 'Maths', is_instructor: true });
  assert.equal(await api.setStartStop(42, '2024-09-09T00:00:00Z', null), null);
  assert.equal(await api.removeCategory(42, 3), null);

  assert.equal(calls[0].url, '/api/ltiinfo');
  assert.equal(calls[0].init.method, 'GET');
  assert.equal(calls[0].init.headers.Authorization, `KS ${SESSION}`);
  assert.equal(calls[0].init.headers['Content-Type'], undefined);

  assert.equal(calls[1].url, '/api/moduleitem/42/activity/startstop');
  assert.equal(calls[1].init.method, 'PUT');
  assert.equal(calls[1].init.headers['Content-Type'], 'application/json');
  assert.deepEqual(JSON.parse(calls[1].init.body), { start: '2024-09-09T00:00:00Z', stop: null });

  assert.equal(calls[2].url, '/api/moduleitem/42/activity/category/3');
  assert.equal(calls[2].init.method, 'DELETE');
  assert.equal(calls[2].init.body, undefined);
});

test('echoed single values are read: a time, null, a text', async () => {
  const { fetchImpl } = stubFetch([
    { status: 200, body: '"2024-09-09T12:00:00Z"\n' },
    { status: 200, body: 'null\n' },
    { status: 200, body: '"Läs kapitel 1 \\u0026 2"\n' },
  ]);
  const api = createApi({ session: SESSION, fetchImpl });
  assert.equal(await api.setPlanningActive(true), '2024-09-09T12:00:00Z');
  assert.equal(await api.setPlanningActive(false), null);
  assert.equal(await api.setInstruction(7, 'Läs kapitel 1 & 2'), 'Läs kapitel 1 & 2');
});

test('a 401 ends the session once and refuses every later request without sending it', async () => {
  const { calls, fetchImpl } = stubFetch([{ status: 401, body: 'invalid session\n' }]);
  let ended = 0;
  const api = createApi({ session: SESSION, fetchImpl, onSessionEnded: () => ended++ });
  await assert.rejects(api.modules(), SessionEndedError);
  await assert.rejects(api.planning(), SessionEndedError);
  assert.equal(ended, 1);
  assert.equal(calls.length, 1);
});

test('a 401 on an edit ends the session too', async () => {
  const { fetchImpl } = stubFetch([{ status: 401, body: 'Unauthorized\n' }]);
  let ended = 0;
  const api = createApi({ session: SESSION, fetchImpl, onSessionEnded: () => ended++ });
  await assert.rejects(api.setVisible(5, true), SessionEndedError);
  assert.equal(ended, 1);
});

test('without a session nothing is sent and the session counts as ended', async () => {
  const { calls, fetchImpl } = stubFetch([]);
  let ended = 0;
  const api = createApi({ session: null, fetchImpl, onSessionEnded: () => ended++ });
  await assert.rejects(api.ltiInfo(), SessionEndedError);
  assert.equal(ended, 1);
  assert.equal(calls.length, 0);
});

test('other failures keep the server\'s text, and a lost connection is status 0', async () => {
  const { fetchImpl } = stubFetch([
    { status: 500, body: 'failed to update activity\n' },
    { status: 404, statusText: 'Not Found', body: '' },
    new TypeError('Failed to fetch'),
  ]);
  let ended = 0;
  const api = createApi({ session: SESSION, fetchImpl, onSessionEnded: () => ended++ });
  await assert.rejects(api.setEstimated(1, 2), (err) => {
    assert.ok(err instanceof ApiError);
    assert.equal(err.status, 500);
    assert.equal(err.serverText, 'failed to update activity');
    return true;
  });
  await assert.rejects(api.categories(), (err) => err.status === 404 && err.serverText === '404 Not Found');
  await assert.rejects(api.modules(), (err) => err.status === 0 && err.serverText === 'Failed to fetch');
  assert.equal(ended, 0);
});
