// The player page's controller: reads the parameters (query string or form), starts the chosen
// playback mode on the page's video element and shows its state, figures and errors.
// window.mvPlayer exposes the state for operators' consoles and for the browser test.
//
// A playback mode is registered with MvPlayer.registerMode(name, mode) from a script loaded after
// this one and before the page has loaded (this file brings "hls"); the form's Mode list and the
// `mode` parameter offer every registered mode. A mode is
//   { label, available() -> bool, missing: text shown when not available,
//     url(params) -> text shown as the source, start(ctx) -> { stop() } }
// and start() gets ctx = { video, params (checked, see player-url.js), setState(state, message),
// reportError({ fatal, type, details, code, url, text }), setLevels(levels, index),
// setPlaylist({ live, type, segments, duration, first }), listed() -> the content's entry in the
// server's contents list (undefined when the list does not name it, null when the server has
// no list), wait(text): stop and start again a little later, quietly (a young channel) }. A mode
// throws from start() to refuse parameters it cannot play; the page shows the message. The
// handle start() returns may have clock() -> { live, currentTime, pictureMs, edgeSeconds }: the
// page shows the latency to live and the DVR bar's position from it.
//
// The contents list (/contents.json of the HLS listener, see docs/hls.md) fills the channel
// list, gives the DVR bar its recorded span, and tells a young channel (listed, nothing
// recorded yet) from an unknown one: the page waits for the first one quietly.
(function () {
  'use strict';
  const U = window.MvPlayerUrl;
  const L = window.MvPlayerLive;
  // A young channel is asked for again after this long; the contents list is refreshed as often
  // while a server is known.
  const WAIT_RETRY_MS = 2000;
  const CONTENTS_REFRESH_MS = 3000;
  const CONTENTS_TIMEOUT_MS = 3000;

  const status = {
    mode: null,
    url: null,
    state: 'idle', // idle, loading, playing, waiting, paused, ended, stopped, error
    message: '',
    errors: [], // every error reported, fatal or not: {time, fatal, type, details, code, url, text}
    fatal: [], // the fatal ones only
    levels: [], // sub-streams the player found: {index, bandwidth, width, height}
    playlist: null, // the media playlist last loaded: {live, type, segments, duration, first}
    startupMs: null, // from the start of playing to the first picture shown, in milliseconds
    level: -1,
    contents: null, // the server's contents list: {server, serverOffsetMs, utcOffsetSeconds, items, at}
    latency: null, // {seconds, method}: how far the picture is behind live
    dvr: null, // {first, last, position}: the recorded span and the picture's time, UTC ms
    waits: 0, // times the page waited quietly for a young channel's first segments
    recoveries: 0, // stalls the player's watchdog ended by a seek
  };

  const modes = {};
  const modeOrder = [];
  function registerMode(name, mode) {
    if (!modes[name]) modeOrder.push(name);
    modes[name] = mode;
  }

  let current = null; // the running mode's handle
  let playCount = 0; // tells a late callback of an earlier playback from the running one
  let ui = null;
  let lastRaw = null; // the raw parameters of the running playback (for go-live, start-over)
  let lastParams = null;
  let waitTimer = null;

  function $(id) {
    return document.getElementById(id);
  }

  function setState(state, message) {
    status.state = state;
    if (message !== undefined) status.message = message;
    if (!ui) return;
    ui.state.textContent = state;
    ui.state.className = 'state state-' + state;
    ui.message.textContent = status.message;
  }

  function reportError(e) {
    const entry = {
      time: new Date().toISOString().slice(11, 23),
      fatal: !!e.fatal,
      type: e.type || '',
      details: e.details || '',
      code: e.code === undefined ? null : e.code,
      url: e.url || '',
      text: e.text || '',
    };
    status.errors.push(entry);
    if (status.errors.length > 200) status.errors.shift();
    if (entry.fatal) {
      status.fatal.push(entry);
      setState('error', entry.text || `${entry.type}: ${entry.details}`);
    }
    if (!ui) return;
    const li = document.createElement('li');
    li.className = entry.fatal ? 'fatal' : 'warning';
    li.textContent = `${entry.time} ${entry.fatal ? 'FATAL' : 'warning'} ${entry.type} ${entry.details}` +
      (entry.code !== null ? ` (HTTP ${entry.code})` : '') + (entry.text ? ` - ${entry.text}` : '') +
      (entry.url ? ` [${entry.url}]` : '');
    ui.errors.prepend(li);
    while (ui.errors.childNodes.length > 50) ui.errors.removeChild(ui.errors.lastChild);
  }

  function setLevels(levels, level) {
    if (levels) status.levels = levels;
    if (level !== undefined) status.level = level;
    if (!ui) return;
    const l = status.levels.find((x) => x.index === status.level);
    ui.level.textContent = l
      ? `sub-stream ${l.index} of ${status.levels.length}: ${Math.round(l.bandwidth / 1000)} kbit/s` +
        (l.width ? `, ${l.width}x${l.height}` : '')
      : status.levels.length ? `${status.levels.length} sub-streams` : '-';
  }

  function setPlaylist(pl) {
    status.playlist = pl;
    if (!ui) return;
    const kind = !pl ? '' : pl.type === 'EVENT' ? (pl.live ? 'start-over (grows until it closes)' : 'start-over, closed')
      : pl.live ? 'live window' : 'closed (plays to its end)';
    ui.playlist.textContent = pl
      ? `${kind}: ${pl.segments} segments, ${pl.duration.toFixed(1)} s, media sequence ${pl.first}`
      : '-';
  }

  // The server's contents list, asked for with a bounded wait; null when it has none (an older
  // server answers 406) or does not answer. Kept in status.contents for the server asked.
  async function refreshContents(server, token) {
    if (!L || typeof fetch === 'undefined') return null;
    const abort = typeof AbortController !== 'undefined' ? new AbortController() : null;
    const timer = abort ? setTimeout(() => abort.abort(), CONTENTS_TIMEOUT_MS) : null;
    const sent = Date.now();
    let list = null;
    try {
      const r = await fetch(L.contentsUrl(server, token), { cache: 'no-store', signal: abort ? abort.signal : undefined });
      if (r.ok) list = L.parseContents(await r.json(), sent, Date.now());
    } catch (e) {
      list = null; // no answer, not JSON: the page works without the list
    } finally {
      if (timer) clearTimeout(timer);
    }
    if (list) {
      list.server = server;
      list.at = Date.now();
    }
    status.contents = list;
    showChannels();
    return list;
  }

  // The entry of the content being played: undefined when the list does not name it, null when
  // there is no list.
  function listed(p) {
    const c = status.contents;
    if (!c || !p || c.server !== p.server) return null;
    return c.items.find((x) => x.content === p.channel);
  }

  function timeOfDay(ms) {
    return ms === null ? '-' : new Date(ms).toISOString().slice(11, 19) + 'Z';
  }

  function showChannels() {
    if (!ui) return;
    const c = status.contents;
    ui.channels.textContent = '';
    if (!c) {
      ui.channels.textContent = 'The server gives no contents list.';
      return;
    }
    for (const item of c.items) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'channel';
      b.dataset.content = String(item.content);
      b.textContent = `${item.content} (${item.kind}) ` +
        (item.first === null ? 'waiting for its first segments' : `${timeOfDay(item.first)} to ${timeOfDay(item.last)}`);
      b.addEventListener('click', () => {
        const raw = readForm();
        // The list comes from the HLS listener: its contents play over HLS from there.
        Object.assign(raw, { mode: 'hls', server: c.server.replace(/^http:\/\//, ''), channel: String(item.content), start: '', end: '', autoplay: '1' });
        fillForm(raw);
        play(raw);
      });
      ui.channels.appendChild(b);
    }
  }

  // Figures of the video element, shown twice a second and read by the browser test.
  function figures() {
    const v = ui ? ui.video : document.querySelector('video');
    const q = v && v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
    let ahead = 0;
    if (v) {
      for (let i = 0; i < v.buffered.length; i++) {
        if (v.buffered.start(i) <= v.currentTime && v.currentTime <= v.buffered.end(i)) ahead = v.buffered.end(i) - v.currentTime;
      }
    }
    return {
      currentTime: v ? v.currentTime : 0,
      ahead,
      paused: v ? v.paused : true,
      ended: v ? v.ended : false,
      totalVideoFrames: q ? q.totalVideoFrames : 0,
      droppedVideoFrames: q ? q.droppedVideoFrames : 0,
      width: v ? v.videoWidth : 0,
      height: v ? v.videoHeight : 0,
    };
  }

  function showFigures() {
    if (!ui) return;
    const f = figures();
    ui.time.textContent = f.currentTime.toFixed(2) + ' s';
    ui.ahead.textContent = f.ahead.toFixed(1) + ' s';
    ui.frames.textContent = `${f.totalVideoFrames} decoded, ${f.droppedVideoFrames} dropped`;
    ui.size.textContent = f.width ? `${f.width}x${f.height}` : '-';
    showClock();
  }

  // Latency to live and the DVR bar, from the running mode's clock and the contents list.
  function showClock() {
    if (!L) return;
    const clock = current && current.clock ? current.clock() : null;
    const c = status.contents;
    const offsetMs = c ? c.serverOffsetMs : 0;
    const now = Date.now();
    status.latency = clock && f0(clock.currentTime) ? L.latency(Object.assign({ nowMs: now, serverOffsetMs: offsetMs }, clock)) : null;
    ui.latency.textContent = status.latency
      ? `${status.latency.seconds.toFixed(1)} s behind live (` +
        (status.latency.method === 'program-date-time' ? 'picture time against the server clock' : 'playlist edge minus position') + ')'
      : '-';
    const item = listed(lastParams);
    if (!item || item.kind !== 'channel' || item.first === null || !lastParams) {
      status.dvr = null;
      ui.dvr.hidden = true;
      return;
    }
    // The span keeps growing while the channel records: its end moves with the clock between
    // two refreshes of the list.
    const last = item.last + Math.max(0, now - c.at);
    let position = null;
    if (clock && clock.pictureMs > 0) position = clock.pictureMs;
    else if (status.latency && !lastParams.start) position = now + offsetMs - status.latency.seconds * 1000;
    else if (clock && lastParams.start) position = L.serverLocalToUtc(lastParams.start, c.utcOffsetSeconds) + clock.currentTime * 1000;
    status.dvr = { first: item.first, last, position };
    ui.dvr.hidden = false;
    ui.dvrFirst.textContent = timeOfDay(item.first);
    ui.dvrLast.textContent = timeOfDay(last);
    ui.dvrPos.style.left = (100 * L.barFraction(item.first, last, position)).toFixed(2) + '%';
    ui.golive.disabled = !lastParams.start;
  }

  function f0(v) {
    return Number.isFinite(v);
  }

  // Start-over from a recorded time (UTC ms): a START-only request, which the server answers
  // with a playlist that grows up to the live window.
  function startOver(utcMs) {
    const c = status.contents;
    if (!lastRaw || !c) return false;
    const raw = Object.assign({}, lastRaw, { start: L.serverLocalText(utcMs, c.utcOffsetSeconds), end: '', autoplay: '1' });
    fillForm(raw);
    return play(raw);
  }

  function goLive() {
    if (!lastRaw) return false;
    const raw = Object.assign({}, lastRaw, { start: '', end: '', autoplay: '1' });
    fillForm(raw);
    return play(raw);
  }

  function stop(why) {
    clearTimeout(waitTimer);
    waitTimer = null;
    if (current) {
      try {
        current.stop();
      } catch (e) {
        // A mode that fails to stop leaves nothing the page could do better than forget it.
      }
      current = null;
    }
    const v = ui.video;
    v.removeAttribute('src');
    v.load();
    if (why !== 'restart') setState('stopped', why || '');
  }

  function readForm() {
    const raw = {};
    for (const k of U.FIELDS) {
      const el = $('f-' + k);
      if (!el) continue;
      raw[k] = el.type === 'checkbox' ? (el.checked ? '1' : '0') : el.value;
    }
    return raw;
  }

  function fillForm(raw) {
    for (const k of U.FIELDS) {
      const el = $('f-' + k);
      if (!el || raw[k] === undefined || raw[k] === null) continue;
      if (el.type === 'checkbox') el.checked = !/^(0|false|no|off|)$/i.test(String(raw[k]));
      else el.value = raw[k];
    }
  }

  function play(raw) {
    stop('restart');
    status.errors = [];
    status.fatal = [];
    status.levels = [];
    status.level = -1;
    ui.errors.textContent = '';
    setLevels();
    setPlaylist(null);
    status.startupMs = null;
    ui.startup.textContent = '-';
    const checked = U.checkParams(raw, modeOrder);
    if (!checked.ok) {
      status.mode = null;
      status.url = null;
      ui.url.textContent = '-';
      for (const text of checked.errors) reportError({ fatal: true, type: 'input', details: 'parameter', text });
      setState('error', checked.errors.join(' '));
      return false;
    }
    const p = checked.params;
    if (window.history && window.history.replaceState && location.protocol !== 'file:') {
      window.history.replaceState(null, '', U.queryString(p));
    }
    lastRaw = Object.assign({}, raw);
    lastParams = p;
    const mode = modes[p.mode];
    status.mode = p.mode;
    status.url = mode.url ? mode.url(p) : null;
    status.waits = 0;
    status.recoveries = 0;
    ui.url.textContent = status.url || '-';
    ui.url.href = status.url || '#';
    ui.video.muted = p.muted;
    const what = `${p.kind === 'live' ? (p.start ? (p.end ? 'time-shift' : 'start-over') : 'live') : p.kind.toUpperCase()} ` +
      `content ${p.channel}, ${p.mode.toUpperCase()}`;
    setState('loading', what);
    const generation = ++playCount;
    const ctx = {
      video: ui.video,
      params: p,
      setState,
      reportError,
      setLevels,
      setPlaylist,
      listed: () => listed(p),
      wait: (text) => waitAndRetry(generation, ctx, text),
      what,
    };
    const startedAt = performance.now();
    const firstPicture = () => {
      if (generation !== playCount || current === null || status.startupMs !== null) return;
      status.startupMs = Math.round(performance.now() - startedAt);
      ui.startup.textContent = `first picture ${status.startupMs} ms after Play`;
    };
    if (ui.video.requestVideoFrameCallback) ui.video.requestVideoFrameCallback(firstPicture);
    else ui.video.addEventListener('playing', firstPicture, { once: true });
    // The contents list first (bounded): it tells a young channel, which is waited for, from
    // one the server does not have, which fails as the player reports it. It is the HLS
    // listener's: the WebSocket mode's address is another listener, which waits by itself.
    const list = p.mode === 'hls' ? refreshContents(p.server, p.token) : Promise.resolve((status.contents = null));
    list.then(() => {
      if (generation === playCount) startMode(generation, ctx);
    });
    return true;
  }

  const WAITING_TEXT = 'Waiting for the first segments: the channel is listed but nothing of it is recorded yet.';

  function youngChannel(p) {
    const item = listed(p);
    return !!item && item.kind === 'channel' && item.first === null && !p.start;
  }

  function startMode(generation, ctx) {
    const p = ctx.params;
    if (youngChannel(p)) {
      waitAndRetry(generation, ctx, WAITING_TEXT);
      return;
    }
    try {
      current = modes[p.mode].start(ctx);
    } catch (e) {
      reportError({ fatal: true, type: 'page', details: 'start', text: String(e && e.message ? e.message : e) });
      current = null;
      return;
    }
    if (status.state === 'waiting') setState('loading', ctx.what);
    if (p.autoplay) {
      const pr = ui.video.play();
      if (pr && pr.catch) {
        pr.catch((e) => {
          // Browsers refuse autoplay with sound until the user interacts: say so plainly.
          if (e && e.name === 'NotAllowedError') setState('paused', 'The browser blocked autoplay with sound: press play, or tick "muted".');
        });
      }
    }
  }

  // A young channel: the running mode stops, the page says it waits, and starts it again a
  // little later (after reading the contents list again). Nothing is reported as an error.
  function waitAndRetry(generation, ctx, text) {
    if (generation !== playCount) return;
    if (current) {
      try {
        current.stop();
      } catch (e) {
        // Forgotten, as in stop().
      }
      current = null;
    }
    status.waits++;
    setState('waiting', text || WAITING_TEXT);
    clearTimeout(waitTimer);
    waitTimer = setTimeout(() => {
      if (generation !== playCount) return;
      refreshContents(ctx.params.server, ctx.params.token).then(() => {
        if (generation === playCount && !current) startMode(generation, ctx);
      });
    }, WAIT_RETRY_MS);
  }

  function attachVideoEvents(v) {
    v.addEventListener('playing', () => setState('playing', status.message));
    v.addEventListener('waiting', () => { if (status.state !== 'error') setState('waiting', status.message); });
    v.addEventListener('pause', () => { if (status.state === 'playing') setState('paused', status.message); });
    v.addEventListener('ended', () => setState('ended', 'End of the content.'));
    v.addEventListener('error', () => {
      const err = v.error;
      // An error while no source is attached is the page's own reset, not a playback fault.
      if (!err || !current) return;
      reportError({ fatal: true, type: 'mediaElement', details: 'code ' + err.code, text: err.message || 'The browser could not decode the media.' });
    });
  }

  function init() {
    ui = {
      video: $('video'),
      state: $('state'),
      message: $('message'),
      url: $('url'),
      time: $('time'),
      ahead: $('ahead'),
      frames: $('frames'),
      size: $('size'),
      level: $('level'),
      playlist: $('playlist'),
      startup: $('startup'),
      errors: $('errors'),
      latency: $('latency'),
      channels: $('channels'),
      dvr: $('dvr'),
      dvrBar: $('dvr-bar'),
      dvrPos: $('dvr-pos'),
      dvrFirst: $('dvr-first'),
      dvrLast: $('dvr-last'),
      golive: $('golive'),
    };
    const sel = $('f-mode');
    for (const name of modeOrder) {
      const o = document.createElement('option');
      o.value = name;
      o.textContent = modes[name].label || name;
      sel.appendChild(o);
    }
    attachVideoEvents(ui.video);
    $('form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const raw = readForm();
      raw.autoplay = '1'; // pressing Play means play
      play(raw);
    });
    $('stop').addEventListener('click', () => stop('Stopped by the operator.'));
    $('list').addEventListener('click', () => {
      const server = U.parseServer($('f-server').value);
      if (server) refreshContents(server, $('f-token').value.trim() || null);
    });
    // A click on the bar starts over from that time; the button goes back to live.
    ui.dvrBar.addEventListener('click', (ev) => {
      const d = status.dvr;
      if (!d) return;
      const r = ui.dvrBar.getBoundingClientRect();
      startOver(L.barTime(d.first, d.last, (ev.clientX - r.left) / r.width));
    });
    ui.golive.addEventListener('click', () => goLive());
    setInterval(showFigures, 500);
    // The contents list stays fresh while a server is known (the DVR bar's span moves on).
    setInterval(() => {
      const server = lastParams && lastParams.mode === 'hls' ? lastParams.server : null;
      if (server && document.visibilityState !== 'hidden') refreshContents(server, lastParams.token);
    }, CONTENTS_REFRESH_MS);

    const q = new URLSearchParams(location.search);
    const raw = {};
    for (const k of U.FIELDS) if (q.has(k)) raw[k] = q.get(k);
    fillForm(raw);
    const missing = [];
    for (const name of modeOrder) if (modes[name].available && !modes[name].available()) missing.push(modes[name].missing);
    if (missing.length) for (const text of missing) reportError({ fatal: false, type: 'page', details: 'library', text });
    if (q.has('channel') && q.has('server')) play(raw);
    else {
      setState('idle', 'Enter the server address and a channel, then press Play, or pick one from the list.');
      const server = U.parseServer(raw.server || '');
      if (server) refreshContents(server, raw.token || null);
    }
  }

  // The HLS mode: hls.js on Media Source Extensions, or the browser's own HLS where it has one.
  // Live: segments behind the playlist's end where playing starts, and the most it may fall
  // behind before hls.js jumps forward; no progress for STALL_MS lets the watchdog act.
  const LIVE_SYNC_SEGMENTS = 2;
  const LIVE_MAX_SEGMENTS = 5;
  const LIVE_CATCH_UP_RATE = 1.1;
  const STALL_MS = 1500;
  const HOLE_MAX_S = 5;
  registerMode('hls', {
    label: 'HLS',
    missing: 'hls.js is not loaded: install the page\'s packages (scripts/setup.sh, or npm ci in web/) ' +
      'and open the page from the web/ folder.',
    available() {
      return typeof window.Hls !== 'undefined';
    },
    url: U.hlsUrl,
    start(ctx) {
      const url = U.hlsUrl(ctx.params);
      const v = ctx.video;
      // Without hls.js the page says so rather than trying the browser's own HLS, which some
      // browsers claim and then cannot play a transport stream with.
      if (typeof window.Hls === 'undefined') throw new Error(this.missing);
      if (!window.Hls.isSupported()) {
        // A browser without Media Source Extensions (older iPhones) plays HLS itself.
        if (v.canPlayType('application/vnd.apple.mpegurl')) {
          v.src = url;
          return { stop() {} };
        }
        throw new Error('This browser has no Media Source Extensions, which hls.js needs, and no HLS of its own.');
      }
      const Hls = window.Hls;
      const p = ctx.params;
      const startOver = !!p.start && !p.end;
      const config = { enableWorker: true, lowLatencyMode: false };
      if (startOver) {
        // A start-over playlist grows at the live end: play it from its start, not its end.
        config.startPosition = 0;
      } else if (!p.start) {
        // Live: start two segments behind the playlist's end (the window already ends one
        // segment behind the recording), and jump forward rather than drift further behind
        // than five segments. Between the two, play up to 10 % faster until two segments
        // behind again (hls.js adapts the rate only in its low-latency mode, which changes
        // nothing else for playlists without parts): a player that started at the beginning
        // of a young channel's short window catches up with live.
        config.liveSyncDurationCount = LIVE_SYNC_SEGMENTS;
        config.liveMaxLatencyDurationCount = LIVE_MAX_SEGMENTS;
        config.lowLatencyMode = true;
        config.maxLiveSyncPlaybackRate = LIVE_CATCH_UP_RATE;
      }
      const hls = new Hls(config);
      let mediaRecoveries = 0;
      let fragments = 0; // fragments buffered: once one played, the channel is not young
      hls.on(Hls.Events.FRAG_BUFFERED, () => fragments++);
      hls.on(Hls.Events.MANIFEST_PARSED, (ev, data) => {
        ctx.setLevels(data.levels.map((l, i) => ({ index: i, bandwidth: l.bitrate, width: l.width, height: l.height })));
      });
      hls.on(Hls.Events.LEVEL_SWITCHED, (ev, data) => ctx.setLevels(undefined, data.level));
      hls.on(Hls.Events.LEVEL_LOADED, (ev, data) => {
        const d = data.details;
        ctx.setPlaylist({ live: d.live, type: d.type || null, segments: d.fragments.length, duration: d.totalduration, first: d.startSN });
      });
      hls.on(Hls.Events.ERROR, (ev, data) => {
        const code = data.response && typeof data.response.code === 'number' ? data.response.code : null;
        // A young live channel, waited for: an empty window (the master playlist listed the
        // sub-stream, so it is recording), or, for a channel the contents list names, an empty
        // master playlist or a refusal before its first GOP.
        const young = data.details === Hls.ErrorDetails.LEVEL_EMPTY_ERROR ||
          (ctx.listed() && (data.details === Hls.ErrorDetails.MANIFEST_PARSING_ERROR ||
            (code === 406 && (data.details === Hls.ErrorDetails.MANIFEST_LOAD_ERROR || data.details === Hls.ErrorDetails.LEVEL_LOAD_ERROR))));
        if (young && !p.start && fragments === 0) {
          ctx.wait();
          return;
        }
        const url = data.url || (data.context && data.context.url) || (data.frag && data.frag.url) || '';
        let text = data.reason || (data.error && data.error.message ? data.error.message : '');
        if (data.type === Hls.ErrorTypes.NETWORK_ERROR && code !== null && (code < 200 || code > 299)) {
          text = U.explainStatus(code);
        } else if (data.details === Hls.ErrorDetails.MANIFEST_PARSING_ERROR || data.details === Hls.ErrorDetails.LEVEL_EMPTY_ERROR) {
          // The server answers a content it has no records of with a master playlist without
          // entries, and a live content younger than one segment with an empty window.
          text = U.explainEmpty(data.details === Hls.ErrorDetails.MANIFEST_PARSING_ERROR, text);
        }
        ctx.reportError({ fatal: data.fatal, type: data.type, details: data.details, code, url, text });
        if (!data.fatal) return;
        // A fatal decode error is worth one recovery attempt (hls.js re-creates its buffers);
        // anything else stops the mode: the page says why and does not hammer the server.
        if (data.type === Hls.ErrorTypes.MEDIA_ERROR && mediaRecoveries < 1) {
          mediaRecoveries++;
          hls.recoverMediaError();
          return;
        }
        hls.destroy();
      });
      hls.loadSource(url);
      hls.attachMedia(v);
      // The stall watchdog: playback that has not moved for a while although it should is
      // moved on, into buffered data ahead (a hole the player did not skip) or, live, to the
      // player's live-sync position (the edge left behind while the buffer ran dry).
      let lastTime = -1;
      let stillSince = performance.now();
      const watchdog = setInterval(() => {
        const now = performance.now();
        if (v.paused || v.ended || v.seeking || v.currentTime !== lastTime) {
          lastTime = v.currentTime;
          stillSince = now;
          return;
        }
        if (now - stillSince < STALL_MS) return;
        let target = null;
        for (let i = 0; i < v.buffered.length; i++) {
          const s = v.buffered.start(i);
          if (s > v.currentTime && s - v.currentTime < HOLE_MAX_S) {
            target = s + 0.05;
            break;
          }
        }
        const edge = hls.liveSyncPosition;
        if (target === null && !p.start && Number.isFinite(edge) && edge > v.currentTime + 0.5) target = edge;
        if (target === null) return;
        status.recoveries++;
        ctx.reportError({ fatal: false, type: 'page', details: 'stallRecovered', text: `No progress for ${((now - stillSince) / 1000).toFixed(1)} s at ${v.currentTime.toFixed(2)} s: moved to ${target.toFixed(2)} s.` });
        v.currentTime = target;
        stillSince = now;
      }, 250);
      return {
        stop() {
          clearInterval(watchdog);
          hls.destroy();
        },
        clock() {
          const d = hls.latestLevelDetails;
          const date = hls.playingDate;
          return {
            live: !!(d && d.live),
            currentTime: v.currentTime,
            pictureMs: date ? date.getTime() : null,
            edgeSeconds: d && d.live ? d.edge + d.age : null,
          };
        },
      };
    },
  });

  window.MvPlayer = { registerMode, modes, play: (raw) => play(raw), stop: (why) => stop(why) };
  window.mvPlayer = {
    status,
    figures,
    snapshot() {
      return Object.assign({}, JSON.parse(JSON.stringify(status)), { figures: figures() });
    },
  };
  // Modes in later scripts register before this runs: the page starts when it is loaded.
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
