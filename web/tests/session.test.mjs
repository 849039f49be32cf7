import { test } from 'node:test';
import assert from 'node:assert/strict';
import { takeSession, otherLanguageHref, SESSION_KEY } from '../static/en/app/session.js';

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v)), data };
}
function recordingHistory() {
  const urls = [];
  return { state: null, replaceState: (_s, _t, url) => urls.push(url), urls };
}
const ID = 'a1b2c3d4e5f60718293a4b5c6d7e8f90';

test('the session in the query is kept for the tab and taken out of the address', () => {
  const storage = memoryStorage();
  const history = recordingHistory();
  const got = takeSession({ location: { href: `https://tool.example/?session=${ID}&x=1#top` }, storage, history });
  assert.deepEqual(got, { id: ID, kept: true });
  assert.equal(storage.data.get(SESSION_KEY), ID);
  assert.deepEqual(history.urls, ['/?x=1#top']);
});

test('a reload finds the kept session', () => {
  const storage = memoryStorage({ [SESSION_KEY]: ID });
  const history = recordingHistory();
  assert.deepEqual(takeSession({ location: { href: 'https://tool.example/sv/' }, storage, history }), { id: ID, kept: true });
  assert.deepEqual(history.urls, []);
});

test('a new launch replaces the kept session', () => {
  const storage = memoryStorage({ [SESSION_KEY]: 'old' });
  takeSession({ location: { href: `https://tool.example/?session=${ID}` }, storage, history: recordingHistory() });
  assert.equal(storage.data.get(SESSION_KEY), ID);
});

test('refused storage still gives the session, carried in the language link instead', () => {
  const storage = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
  const history = recordingHistory();
  const got = takeSession({ location: { href: `https://tool.example/?session=${ID}` }, storage, history });
  assert.deepEqual(got, { id: ID, kept: false });
  assert.deepEqual(history.urls, [], 'the address keeps the session, so that a reload finds it');
  assert.equal(otherLanguageHref('en', ID, false), `/sv/?session=${ID}`);
  assert.equal(otherLanguageHref('sv', ID, true), '/en/');
  assert.deepEqual(takeSession({ location: { href: 'https://tool.example/' }, storage, history: recordingHistory() }), { id: null, kept: false });
});
