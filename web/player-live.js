// The player page's live helpers: the server's contents list (/contents.json) read into plain
// records, UTC times turned into the server's START text, the DVR bar's geometry and the
// latency to live. Pure functions without the DOM, so that node tests them too; a classic
// script for the same reason as player-url.js.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MvPlayerLive = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // Contents numbers the page knows how to ask for (as player-url.js checks them).
  const CONTENT_LAST = 1999999999;
  // The server's local-time offset is whole minutes within a day either side of UTC.
  const MAX_OFFSET_SECONDS = 24 * 3600;

  // The contents list's address on the HLS listener; the token travels in the request line as
  // it does for playlists.
  function contentsUrl(server, token) {
    return server + '/contents.json' + (token ? '?MVTOKEN=' + encodeURIComponent(token) : '');
  }

  // "2026-12-13T18:50:01.250Z" -> milliseconds since 1970, or null for null, a missing member or
  // anything that is not such a time.
  function parseUtc(text) {
    if (typeof text !== 'string') return null;
    if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z$/.test(text)) return null;
    const ms = Date.parse(text);
    return Number.isFinite(ms) ? ms : null;
  }

  // Reads a contents list reply into { serverOffsetMs, utcOffsetSeconds, items: [{ content, kind,
  // first, last, bandwidths }] } (times in UTC milliseconds, null when nothing is recorded yet).
  // `sentMs` and `receivedMs` are the page's clock around the request: the server's clock is
  // taken to have read serverTime half-way. Members the page does not know are ignored; an item
  // without a valid content number is left out; a reply that is not a contents list gives null.
  function parseContents(json, sentMs, receivedMs) {
    if (!json || typeof json !== 'object' || !Array.isArray(json.contents)) return null;
    const serverTime = parseUtc(json.serverTime);
    const offset = Number(json.utcOffsetSeconds);
    const out = {
      serverOffsetMs: serverTime === null ? 0 : serverTime - (sentMs + receivedMs) / 2,
      utcOffsetSeconds: Number.isInteger(offset) && Math.abs(offset) <= MAX_OFFSET_SECONDS ? offset : 0,
      items: [],
    };
    for (const c of json.contents) {
      if (!c || typeof c !== 'object') continue;
      const n = c.content;
      if (!Number.isInteger(n) || n < 1 || n > CONTENT_LAST) continue;
      let first = parseUtc(c.first);
      let last = parseUtc(c.last);
      if (first === null || last === null || last < first) first = last = null;
      const subs = Array.isArray(c.substreams) ? c.substreams : [];
      out.items.push({
        content: n,
        kind: typeof c.kind === 'string' ? c.kind : 'channel',
        first,
        last,
        bandwidths: subs.filter((s) => s && Number.isFinite(s.bandwidth)).map((s) => s.bandwidth),
      });
    }
    out.items.sort((a, b) => a.content - b.content);
    return out;
  }

  // A UTC time as the server reads START and END: its local time, "YYYY-MM-DD-HH-MM-SS".
  function serverLocalText(utcMs, utcOffsetSeconds) {
    const d = new Date(Math.floor(utcMs / 1000) * 1000 + utcOffsetSeconds * 1000);
    const p2 = (v) => String(v).padStart(2, '0');
    return `${String(d.getUTCFullYear()).padStart(4, '0')}-${p2(d.getUTCMonth() + 1)}-${p2(d.getUTCDate())}-` +
      `${p2(d.getUTCHours())}-${p2(d.getUTCMinutes())}-${p2(d.getUTCSeconds())}`;
  }

  // The reverse: a canonical START text (server local time) -> UTC milliseconds.
  function serverLocalToUtc(text, utcOffsetSeconds) {
    const f = String(text).split('-').map(Number);
    if (f.length !== 6 || f.some((v) => !Number.isFinite(v))) return null;
    return Date.UTC(f[0], f[1] - 1, f[2], f[3], f[4], f[5]) - utcOffsetSeconds * 1000;
  }

  // Where a time sits on the DVR bar over the recorded span [first, last]: 0 to 1, clamped.
  function barFraction(first, last, t) {
    if (first === null || last === null || t === null || !(last > first)) return 1;
    return Math.min(1, Math.max(0, (t - first) / (last - first)));
  }

  // The time a click at `fraction` of the bar asks for, in whole seconds within the span.
  function barTime(first, last, fraction) {
    const f = Math.min(1, Math.max(0, Number(fraction) || 0));
    const t = Math.round((first + f * (last - first)) / 1000) * 1000;
    return Math.min(Math.max(t, Math.ceil(first / 1000) * 1000), Math.floor(last / 1000) * 1000);
  }

  // Seconds the picture is behind live. With the picture's own time (the playlist's
  // #EXT-X-PROGRAM-DATE-TIME carried to the position) that is the server's clock now minus it;
  // without, the distance from the position to the playlist's (estimated) live edge.
  // Returns { seconds, method } or null when neither is known.
  function latency(o) {
    if (Number.isFinite(o.pictureMs) && o.pictureMs > 0) {
      return { seconds: (o.nowMs + (o.serverOffsetMs || 0) - o.pictureMs) / 1000, method: 'program-date-time' };
    }
    if (Number.isFinite(o.edgeSeconds) && Number.isFinite(o.currentTime) && o.live) {
      return { seconds: Math.max(0, o.edgeSeconds - o.currentTime), method: 'playlist-edge' };
    }
    return null;
  }

  return { contentsUrl, parseUtc, parseContents, serverLocalText, serverLocalToUtc, barFraction, barTime, latency };
});
