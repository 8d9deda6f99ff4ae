// The player page's live helpers: contents list, server-local times, DVR bar, latency (node's
// test runner; no packages needed).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const L = require('../player-live.js');

const T0 = Date.UTC(2026, 11, 13, 17, 50, 0);

test('the contents list is read into records; what is not a list or not a content is left out', () => {
  const reply = {
    serverTime: '2026-12-13T18:50:01.250Z',
    utcOffsetSeconds: 3600,
    future: { anything: true }, // members a reader does not know are ignored
    contents: [
      { content: 100000001, kind: 'vod', url: '/CHANNEL100000001/bitrates.m3u8', first: '2026-12-13T17:00:00.000Z',
        last: '2026-12-13T17:30:00.000Z', substreams: [{ index: 0, bandwidth: 5000000 }] },
      { content: 101, kind: 'channel', first: '2026-12-13T17:50:00.000Z', last: '2026-12-13T18:50:00.960Z',
        substreams: [{ index: 0, bandwidth: 1500000 }, { index: 1, bandwidth: 'fast' }] },
      { content: 103, kind: 'channel', first: null, last: null, substreams: [] }, // young
      { content: 104, kind: 'channel', first: '2026-12-13T18:00:00.000Z', last: '2026-12-13T17:00:00.000Z' }, // reversed
      { content: 105, kind: 'channel', first: 'yesterday', last: '2026-12-13T17:00:00.000Z' },
      { content: 0, kind: 'channel' },
      { content: '106', kind: 'channel' },
      { content: 2000000000, kind: 'pvr' },
      null,
    ],
  };
  const sent = Date.parse('2026-12-13T18:50:01.000Z');
  const got = L.parseContents(reply, sent, sent + 200);
  assert.strictEqual(got.serverOffsetMs, 150); // the server read its clock half-way
  assert.strictEqual(got.utcOffsetSeconds, 3600);
  assert.deepStrictEqual(got.items.map((i) => [i.content, i.kind, i.first, i.last]), [
    [101, 'channel', T0, Date.parse('2026-12-13T18:50:00.960Z')],
    [103, 'channel', null, null],
    [104, 'channel', null, null],
    [105, 'channel', null, null],
    [100000001, 'vod', Date.parse('2026-12-13T17:00:00.000Z'), Date.parse('2026-12-13T17:30:00.000Z')],
  ]);
  assert.deepStrictEqual(got.items[0].bandwidths, [1500000]);
  for (const bad of [null, 'text', {}, { contents: 'x' }, []]) assert.strictEqual(L.parseContents(bad, 0, 0), null);
  // A nonsense offset is taken as none rather than sending START a day off.
  assert.strictEqual(L.parseContents({ contents: [], utcOffsetSeconds: 99999999 }, 0, 0).utcOffsetSeconds, 0);
  assert.strictEqual(L.parseContents({ contents: [], utcOffsetSeconds: 1.5 }, 0, 0).utcOffsetSeconds, 0);
});

test('UTC times become the server\'s local START text and back', () => {
  const cases = [
    [T0, 0, '2026-12-13-17-50-00'],
    [T0 + 999, 3600, '2026-12-13-18-50-00'], // milliseconds are cut, not rounded up
    [Date.UTC(2026, 11, 31, 23, 30, 5), 3600, '2027-01-01-00-30-05'], // across the year
    [Date.UTC(2026, 0, 1, 0, 10, 0), -5 * 3600, '2025-12-31-19-10-00'],
    [Date.UTC(2024, 1, 28, 22, 0, 0), 7200, '2024-02-29-00-00-00'],
  ];
  for (const [ms, off, text] of cases) {
    assert.strictEqual(L.serverLocalText(ms, off), text);
    assert.strictEqual(L.serverLocalToUtc(text, off), Math.floor(ms / 1000) * 1000);
  }
  assert.strictEqual(L.serverLocalToUtc('2026-12-13', 0), null);
});

test('the DVR bar: fraction of a time, and the whole second a click asks for', () => {
  const first = T0 + 400;
  const last = T0 + 3600 * 1000 + 400;
  const frac = [
    [first, 0],
    [last, 1],
    [first + (last - first) / 4, 0.25],
    [first - 60000, 0], // before the span (trimmed by retention meanwhile): its start
    [last + 60000, 1],
    [null, 1], // position unknown: at the live end
  ];
  for (const [t, want] of frac) assert.strictEqual(L.barFraction(first, last, t), want, String(t));
  assert.strictEqual(L.barFraction(first, first, first), 1); // a span of one GOP
  const time = [
    [0, T0 + 1000], // whole seconds within the span: the first second after its start
    [1, T0 + 3600 * 1000],
    [0.5, T0 + 1800 * 1000],
    [-3, T0 + 1000],
    [7, T0 + 3600 * 1000],
    ['x', T0 + 1000],
  ];
  for (const [f, want] of time) assert.strictEqual(L.barTime(first, last, f), want, String(f));
});

test('latency: picture time against the server clock first, else the playlist edge', () => {
  const now = T0 + 10000;
  const cases = [
    [{ nowMs: now, serverOffsetMs: 0, pictureMs: T0 + 4000, live: true, edgeSeconds: 50, currentTime: 45 }, 6, 'program-date-time'],
    // The server's clock runs 500 ms ahead of the page's.
    [{ nowMs: now, serverOffsetMs: 500, pictureMs: T0 + 4000, live: true }, 6.5, 'program-date-time'],
    [{ nowMs: now, pictureMs: null, live: true, edgeSeconds: 50, currentTime: 45.5 }, 4.5, 'playlist-edge'],
    [{ nowMs: now, pictureMs: null, live: true, edgeSeconds: 40, currentTime: 45 }, 0, 'playlist-edge'],
  ];
  for (const [o, seconds, method] of cases) assert.deepStrictEqual(L.latency(o), { seconds, method }, JSON.stringify(o));
  // A closed playlist without program times has no live to be behind.
  assert.strictEqual(L.latency({ nowMs: now, pictureMs: null, live: false, edgeSeconds: 50, currentTime: 4 }), null);
  assert.strictEqual(L.latency({ nowMs: now, live: true, edgeSeconds: null, currentTime: 4 }), null);
});

test('the contents list URL carries the token as playlists do', () => {
  assert.strictEqual(L.contentsUrl('http://127.0.0.1:8080', null), 'http://127.0.0.1:8080/contents.json');
  assert.strictEqual(L.contentsUrl('http://edge.example', 's3cr.et-1'), 'http://edge.example/contents.json?MVTOKEN=s3cr.et-1');
});
