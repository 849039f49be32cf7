import { test } from 'node:test';
import assert from 'node:assert/strict';
import { autoSave } from '../static/en/app/saver.js';
import { ApiError, SessionEndedError } from '../static/en/app/api.js';

// A state that records what the field would show, and a save whose answers
// the test releases one by one.
function harness({ initial = null, delay = 5 } = {}) {
  const shown = [];
  let retry = null;
  const state = {
    saving: () => shown.push('saving'),
    saved: () => shown.push('saved'),
    idle: () => shown.push('idle'),
    unchanged: () => shown.push('unchanged'),
    failed: (err, again) => {
      shown.push(`failed:${err.serverText}`);
      retry = again;
    },
  };
  const sent = [];
  const gates = [];
  const save = (value) => {
    sent.push(value);
    return new Promise((resolve, reject) => gates.push({ resolve, reject }));
  };
  const saver = autoSave({ state, save, initial, delay });
  return { saver, shown, sent, gates, retry: () => retry() };
}
const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

test('typing sends only the last value after the pause', async () => {
  const { saver, sent, gates, shown } = harness();
  saver.schedule(1);
  saver.schedule(1.5);
  saver.schedule(2);
  assert.deepEqual(sent, []);
  await tick(20);
  assert.deepEqual(sent, [2]);
  gates[0].resolve(null);
  await tick();
  assert.deepEqual(shown, ['saving', 'saved']);
});

test('leaving the field sends at once, and an unchanged value is not sent', async () => {
  const { saver, sent } = harness({ initial: 4 });
  saver.now(4);
  await tick();
  assert.deepEqual(sent, []);
  saver.schedule(5);
  saver.flush();
  assert.deepEqual(sent, [5]);
});

test('one request at a time: a value typed during a save follows it', async () => {
  const { saver, sent, gates, shown } = harness();
  saver.now(1);
  saver.now(2);
  saver.now(3);
  assert.deepEqual(sent, [1]);
  gates[0].resolve(null);
  await tick();
  assert.deepEqual(sent, [1, 3]);
  // No "saved" for the first value while a newer one waits.
  assert.deepEqual(shown, ['saving', 'saving']);
  gates[1].resolve(null);
  await tick();
  assert.equal(shown.at(-1), 'saved');
  assert.equal(saver.saved, 3);
});

test('a failed save keeps its value and the retry sends it again', async () => {
  const { saver, sent, gates, shown, retry } = harness({ initial: 1 });
  saver.now(2);
  gates[0].reject(new ApiError(500, 'failed to update activity'));
  await tick();
  assert.equal(shown.at(-1), 'failed:failed to update activity');
  assert.equal(saver.saved, 1);
  retry();
  assert.deepEqual(sent, [2, 2]);
  gates[1].resolve(null);
  await tick();
  assert.equal(shown.at(-1), 'saved');
  assert.equal(saver.saved, 2);
});

test('after a failure, going back to the stored value still sends it', async () => {
  // The server may hold a half-done state; the user's latest word is sent.
  const { saver, sent, gates } = harness({ initial: 1 });
  saver.now(2);
  gates[0].reject(new ApiError(500, 'failed to update activity'));
  await tick();
  saver.now(1);
  assert.deepEqual(sent, [2, 1]);
});

test('a newer value typed after a failure wins over the retry', async () => {
  const { saver, sent, gates, retry } = harness();
  saver.now('a');
  gates[0].reject(new ApiError(0, 'Failed to fetch'));
  await tick();
  saver.schedule('b');
  retry();
  assert.deepEqual(sent, ['a', 'b']);
});

test('an ended session shows no failure on the field', async () => {
  const { saver, gates, shown } = harness();
  saver.now(1);
  gates[0].reject(new SessionEndedError());
  await tick();
  assert.deepEqual(shown, ['saving']);
});
