// Player parameters: read from the page's query string or its form, checked, and turned into
// the server's HLS request URLs. Pure functions without the DOM, so that node tests them too;
// a classic script (not a module) because browsers refuse module scripts on file:// pages.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MvPlayerUrl = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // Content numbers: live channels below 100000000, VOD titles up to 999999999, then PVR
  // recordings up to 1999999999; the server keeps them in 32 bits.
  const VOD_FIRST = 100000000;
  const PVR_FIRST = 1000000000;
  const CONTENT_LAST = 1999999999;
  // The server refuses a START/END span of more than 24 hours.
  const MAX_SPAN_SECONDS = 86400;

  // Names of the parameters the page understands, in the query string and as form fields.
  const FIELDS = ['mode', 'server', 'channel', 'bitrate', 'start', 'end', 'token', 'autoplay', 'muted'];

  function kindOf(channel) {
    if (channel >= PVR_FIRST) return 'pvr';
    if (channel >= VOD_FIRST) return 'vod';
    return 'live';
  }

  // A time as the server reads it: "YYYY-MM-DD-HH-MM-SS", the server's local time. Forms an
  // operator is likely to type or paste are accepted too: "YYYY-MM-DD HH:MM:SS",
  // "YYYY-MM-DDTHH:MM[:SS]" (what a datetime-local field gives). Returns the canonical text, or
  // null when the text is not a valid time.
  function parseTime(text) {
    const m = /^\s*(\d{4})-(\d{1,2})-(\d{1,2})[-T ](\d{1,2})[-:](\d{1,2})(?:[-:](\d{1,2}))?\s*$/.exec(text);
    if (!m) return null;
    const f = m.slice(1, 7).map((v) => (v === undefined ? 0 : Number(v)));
    const [y, mo, d, h, mi, s] = f;
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return null;
    const daysInMonth = new Date(Date.UTC(y, mo, 0)).getUTCDate();
    if (d > daysInMonth) return null;
    const p2 = (v) => String(v).padStart(2, '0');
    return `${String(y).padStart(4, '0')}-${p2(mo)}-${p2(d)}-${p2(h)}-${p2(mi)}-${p2(s)}`;
  }

  // Seconds between two canonical times, both read in one (arbitrary) zone: the difference is
  // what the server computes from its local times, daylight-saving jumps aside.
  function secondsBetween(a, b) {
    const t = (x) => {
      const f = x.split('-').map(Number);
      return Date.UTC(f[0], f[1] - 1, f[2], f[3], f[4], f[5]) / 1000;
    };
    return t(b) - t(a);
  }

  // "host:port", "http://host:port" or "https://host:port/" -> "http://host:port" (no path).
  function parseServer(text) {
    const raw = String(text || '').trim();
    if (!raw) return null;
    const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(raw) ? raw : 'http://' + raw;
    let u;
    try {
      u = new URL(withScheme);
    } catch (e) {
      return null;
    }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
    if (!u.hostname || (u.pathname !== '/' && u.pathname !== '') || u.search || u.hash) return null;
    if (u.username || u.password) return null;
    return u.protocol + '//' + u.host;
  }

  function flag(value, fallback) {
    if (value === undefined || value === null || value === '') return fallback;
    return !/^(0|false|no|off)$/i.test(String(value));
  }

  // Checks raw parameters (strings, as from URLSearchParams or the form) and returns
  // { ok: true, params } or { ok: false, errors: [text, ...] }. `modes` lists the playback modes
  // the page has; the first is the default.
  function checkParams(raw, modes) {
    const get = (k) => (raw[k] === undefined || raw[k] === null ? '' : String(raw[k]).trim());
    const errors = [];
    const known = modes && modes.length ? modes : ['hls'];
    const mode = get('mode') || known[0];
    if (!known.includes(mode)) errors.push(`Unknown mode "${mode}" (this page has: ${known.join(', ')}).`);

    const server = parseServer(get('server'));
    if (!get('server')) errors.push('Enter the server address, for example 127.0.0.1:8080.');
    else if (!server) errors.push(`"${get('server')}" is not a server address (host:port or http://host:port).`);

    let channel = null;
    const ch = get('channel');
    if (!ch) errors.push('Enter a channel number (live) or a VOD title number.');
    else if (!/^\d{1,10}$/.test(ch) || Number(ch) < 1 || Number(ch) > CONTENT_LAST)
      errors.push(`"${ch}" is not a channel or title number (1 to ${CONTENT_LAST}).`);
    else channel = Number(ch);

    let bitrate = null;
    const br = get('bitrate');
    if (br !== '') {
      if (!/^\d{1,3}$/.test(br) || Number(br) > 255) errors.push(`"${br}" is not a sub-stream index (0 to 255).`);
      else bitrate = Number(br);
    }

    const startText = get('start');
    const endText = get('end');
    const start = startText ? parseTime(startText) : null;
    const end = endText ? parseTime(endText) : null;
    if (startText && !start) errors.push(`START "${startText}" is not a time (YYYY-MM-DD-HH-MM-SS).`);
    if (endText && !end) errors.push(`END "${endText}" is not a time (YYYY-MM-DD-HH-MM-SS).`);
    if (endText && !startText) errors.push('END needs a START.');
    if (start && end) {
      const span = secondsBetween(start, end);
      if (span < 0) errors.push('END lies before START.');
      else if (span > MAX_SPAN_SECONDS) errors.push('START to END spans more than 24 hours; the server refuses that.');
    }

    // The server reads the token up to the first of "?&/; ", so nothing else may be in it.
    const token = get('token');
    if (token && !/^[A-Za-z0-9._~!$'()*+,=:@-]+$/.test(token))
      errors.push('The token may not hold blanks or any of ? & / ; % # (the server ends it there).');

    if (errors.length) return { ok: false, errors };
    return {
      ok: true,
      params: {
        mode,
        server,
        channel,
        kind: kindOf(channel),
        bitrate,
        start,
        end,
        token: token || null,
        autoplay: flag(raw.autoplay, false),
        muted: flag(raw.muted, false),
      },
    };
  }

  // The first URL a player asks for. Every path element sits before the playlist's name, so the
  // relative URIs the server writes into its playlists (BITRATE<i>/playlist.m3u8, then
  // GOPSTART<s>/GOPEND<e>/data.ts) resolve below it and carry the channel, the token and the
  // time span along to every later request.
  //   <server>/CHANNEL<c>[/MVTOKEN=<token>][/START<t>[/END<t>]][/BITRATE<i>]/{bitrates|playlist}.m3u8
  // Without a sub-stream index the master playlist (every sub-stream) is asked for.
  function hlsUrl(p) {
    let path = '/CHANNEL' + p.channel;
    if (p.token) path += '/MVTOKEN=' + p.token;
    if (p.start) path += '/START' + p.start;
    if (p.start && p.end) path += '/END' + p.end;
    if (p.bitrate !== null && p.bitrate !== undefined) path += '/BITRATE' + p.bitrate + '/playlist.m3u8';
    else path += '/bitrates.m3u8';
    return p.server + path;
  }

  // The page's own query string for checked parameters (for a link that replays the same).
  function queryString(p) {
    const q = new URLSearchParams();
    q.set('mode', p.mode);
    q.set('server', p.server.replace(/^http:\/\//, ''));
    q.set('channel', String(p.channel));
    if (p.bitrate !== null && p.bitrate !== undefined) q.set('bitrate', String(p.bitrate));
    if (p.start) q.set('start', p.start);
    if (p.end) q.set('end', p.end);
    if (p.token) q.set('token', p.token);
    if (p.autoplay) q.set('autoplay', '1');
    if (p.muted) q.set('muted', '1');
    return '?' + q.toString();
  }

  // A plain explanation of an HTTP status the server answers with.
  function explainStatus(code) {
    switch (code) {
      case 0:
        return 'No answer from the server: check the address and that its HLS listener is on.';
      case 403:
        return 'The server refused the token (403 Forbidden).';
      case 404:
        return 'Not found (404): this address does not look like the HLS listener.';
      case 406:
        return 'The server refused the request (406 Not Acceptable): unknown channel or title, ' +
          'a time span that is not recorded, or the client refused by the origin list or IP filter.';
      default:
        return `The server answered HTTP ${code}.`;
    }
  }

  // A plain explanation of a playlist without anything to play.
  function explainEmpty(master, detail) {
    return (master
      ? 'The server lists no sub-stream for this content: the channel or title is unknown, or nothing of it is recorded yet.'
      : 'The playlist lists no segment: nothing of this content is recorded in the requested span yet.') +
      (detail ? ` (${detail})` : '');
  }

  return { FIELDS, MAX_SPAN_SECONDS, kindOf, parseTime, parseServer, checkParams, hlsUrl, queryString, explainStatus, explainEmpty };
});
