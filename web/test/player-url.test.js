// The player page's parameter checks and HLS URLs (node's test runner; no packages needed).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const U = require('../player-url.js');

const base = { server: '127.0.0.1:8080', channel: '101' };
const check = (extra) => U.checkParams(Object.assign({}, base, extra), ['hls']);

test('times in the forms operators type become the server\'s form', () => {
  const cases = [
    ['2026-12-13-07-05-09', '2026-12-13-07-05-09'],
    ['2026-12-13 07:05:09', '2026-12-13-07-05-09'],
    ['2026-12-13T07:05', '2026-12-13-07-05-00'], // a datetime-local field without seconds
    [' 2026-1-3-7-5-9 ', '2026-01-03-07-05-09'],
    ['2024-02-29-23-59-59', '2024-02-29-23-59-59'],
    ['2026-02-29-00-00-00', null],
    ['2026-13-01-00-00-00', null],
    ['2026-12-13-24-00-00', null],
    ['2026-12-13-07-60-00', null],
    ['2026-12-13', null],
    ['yesterday', null],
  ];
  for (const [text, want] of cases) assert.strictEqual(U.parseTime(text), want, text);
});

test('server addresses', () => {
  const cases = [
    ['127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['http://media.example:80/', 'http://media.example'],
    ['https://edge.example:8443', 'https://edge.example:8443'],
    ['127.0.0.1:8080/CHANNEL5', null], // a path belongs to the channel fields, not here
    ['ws://127.0.0.1:8080', null],
    ['', null],
    ['http://user:pw@127.0.0.1:8080', null],
  ];
  for (const [text, want] of cases) assert.strictEqual(U.parseServer(text), want, text);
});

test('bad parameters are refused with a message each', () => {
  const cases = [
    [{ server: '' }, /server address/],
    [{ channel: '' }, /channel number/],
    [{ channel: '0' }, /not a channel/],
    [{ channel: '2000000000' }, /not a channel/],
    [{ channel: '12a' }, /not a channel/],
    [{ bitrate: '256' }, /sub-stream index/],
    [{ end: '2026-12-13-07-00-00' }, /END needs a START/],
    [{ start: '2026-12-13-07-00-00', end: '2026-12-13-06-59-59' }, /END lies before START/],
    [{ start: '2020-01-01-10-00-00', end: '2020-01-02-10-00-01' }, /more than 24 hours/],
    [{ start: 'now' }, /START "now" is not a time/],
    [{ token: 'a/b' }, /token/],
    [{ token: 'a b' }, /token/],
    [{ mode: 'dash' }, /Unknown mode "dash"/],
  ];
  for (const [extra, re] of cases) {
    const r = check(extra);
    assert.strictEqual(r.ok, false, JSON.stringify(extra));
    assert.strictEqual(r.errors.length, 1, JSON.stringify(r.errors));
    assert.match(r.errors[0], re);
  }
});

test('a span of exactly 24 hours is accepted; flags and kinds', () => {
  const r = check({ start: '2020-01-01-10-00-00', end: '2020-01-02-10-00-00', autoplay: '1', muted: 'true' });
  assert.ok(r.ok, JSON.stringify(r));
  assert.strictEqual(r.params.autoplay, true);
  assert.strictEqual(r.params.muted, true);
  assert.strictEqual(r.params.kind, 'live');
  assert.strictEqual(check({ muted: '0' }).params.muted, false);
  assert.strictEqual(check({ channel: '100000001' }).params.kind, 'vod');
  assert.strictEqual(check({ channel: '1000000000' }).params.kind, 'pvr');
  assert.strictEqual(check({}).params.mode, 'hls');
});

test('HLS URLs follow the server grammar and carry channel, token and span to every later request', () => {
  const cases = [
    [{}, 'http://127.0.0.1:8080/CHANNEL101/bitrates.m3u8'],
    [{ bitrate: '1' }, 'http://127.0.0.1:8080/CHANNEL101/BITRATE1/playlist.m3u8'],
    [{ channel: '100000001', bitrate: '0' }, 'http://127.0.0.1:8080/CHANNEL100000001/BITRATE0/playlist.m3u8'],
    [{ start: '2026-12-13 07:00:00' }, 'http://127.0.0.1:8080/CHANNEL101/START2026-12-13-07-00-00/bitrates.m3u8'],
    [{ start: '2026-12-13-07-00-00', end: '2026-12-13-07-10-00', token: 'abc123' },
      'http://127.0.0.1:8080/CHANNEL101/MVTOKEN=abc123/START2026-12-13-07-00-00/END2026-12-13-07-10-00/bitrates.m3u8'],
  ];
  for (const [extra, want] of cases) {
    const r = check(extra);
    assert.ok(r.ok, JSON.stringify(r));
    assert.strictEqual(U.hlsUrl(r.params), want);
  }
  // What a player resolves from the URIs the server writes into its playlists.
  const master = U.hlsUrl(check({ start: '2026-12-13-07-00-00', end: '2026-12-13-07-10-00', token: 'abc123' }).params);
  const media = new URL('BITRATE0/playlist.m3u8', master).href;
  const data = new URL('GOPSTART1300/GOPEND1312/data.ts', media).href;
  assert.strictEqual(data,
    'http://127.0.0.1:8080/CHANNEL101/MVTOKEN=abc123/START2026-12-13-07-00-00/END2026-12-13-07-10-00/BITRATE0/GOPSTART1300/GOPEND1312/data.ts');
  // The server reads the token up to the first '/', and a path token never makes another
  // token of the grammar: "/GOPSTART" and "/GOPEND" contain neither "/START" nor "/END".
  assert.strictEqual(/MVTOKEN=([^?&/; ]+)/.exec(data)[1], 'abc123');
  assert.strictEqual(data.indexOf('/START'), data.indexOf('/START2026'));
  assert.strictEqual((data.match(/\/END/g) || []).length, 1);
});

test('the query string replays the same parameters', () => {
  const p = check({ bitrate: '0', start: '2026-12-13T07:00', token: 't', autoplay: '1', muted: '1' }).params;
  const raw = Object.fromEntries(new URLSearchParams(U.queryString(p)));
  assert.deepStrictEqual(U.checkParams(raw, ['hls']).params, p);
});
