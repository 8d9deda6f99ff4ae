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
// setPlaylist({ live, segments, duration, first }) }. A mode
// throws from start() to refuse parameters it cannot play; the page shows the message.
(function () {
  'use strict';
  const U = window.MvPlayerUrl;

  const status = {
    mode: null,
    url: null,
    state: 'idle', // idle, loading, playing, waiting, paused, ended, stopped, error
    message: '',
    errors: [], // every error reported, fatal or not: {time, fatal, type, details, code, url, text}
    fatal: [], // the fatal ones only
    levels: [], // sub-streams the player found: {index, bandwidth, width, height}
    playlist: null, // the media playlist last loaded: {live, segments, duration, first}
    startupMs: null, // from the start of playing to the first picture shown, in milliseconds
    level: -1,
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
    ui.playlist.textContent = pl
      ? `${pl.live ? 'live window' : 'closed (plays to its end)'}: ${pl.segments} segments, ` +
        `${pl.duration.toFixed(1)} s, media sequence ${pl.first}`
      : '-';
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
  }

  function stop(why) {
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
    const mode = modes[p.mode];
    status.mode = p.mode;
    status.url = mode.url ? mode.url(p) : null;
    ui.url.textContent = status.url || '-';
    ui.url.href = status.url || '#';
    ui.video.muted = p.muted;
    setState('loading', `${p.kind === 'live' ? (p.start ? 'time-shift' : 'live') : p.kind.toUpperCase()} ` +
      `content ${p.channel}, ${p.mode.toUpperCase()}`);
    const ctx = {
      video: ui.video,
      params: p,
      setState,
      reportError,
      setLevels,
      setPlaylist,
    };
    const startedAt = performance.now();
    const generation = ++playCount;
    const firstPicture = () => {
      if (generation !== playCount || current === null || status.startupMs !== null) return;
      status.startupMs = Math.round(performance.now() - startedAt);
      ui.startup.textContent = `first picture ${status.startupMs} ms after Play`;
    };
    if (ui.video.requestVideoFrameCallback) ui.video.requestVideoFrameCallback(firstPicture);
    else ui.video.addEventListener('playing', firstPicture, { once: true });
    try {
      current = mode.start(ctx);
    } catch (e) {
      reportError({ fatal: true, type: 'page', details: 'start', text: String(e && e.message ? e.message : e) });
      current = null;
      return false;
    }
    if (p.autoplay) {
      const pr = ui.video.play();
      if (pr && pr.catch) {
        pr.catch((e) => {
          // Browsers refuse autoplay with sound until the user interacts: say so plainly.
          if (e && e.name === 'NotAllowedError') setState('paused', 'The browser blocked autoplay with sound: press play, or tick "muted".');
        });
      }
    }
    return true;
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
    setInterval(showFigures, 500);

    const q = new URLSearchParams(location.search);
    const raw = {};
    for (const k of U.FIELDS) if (q.has(k)) raw[k] = q.get(k);
    fillForm(raw);
    const missing = [];
    for (const name of modeOrder) if (modes[name].available && !modes[name].available()) missing.push(modes[name].missing);
    if (missing.length) for (const text of missing) reportError({ fatal: false, type: 'page', details: 'library', text });
    if (q.has('channel') && q.has('server')) play(raw);
    else setState('idle', 'Enter the server address and a channel, then press Play.');
  }

  // The HLS mode: hls.js on Media Source Extensions, or the browser's own HLS where it has one.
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
      const hls = new Hls({ enableWorker: true, lowLatencyMode: false });
      let mediaRecoveries = 0;
      hls.on(Hls.Events.MANIFEST_PARSED, (ev, data) => {
        ctx.setLevels(data.levels.map((l, i) => ({ index: i, bandwidth: l.bitrate, width: l.width, height: l.height })));
      });
      hls.on(Hls.Events.LEVEL_SWITCHED, (ev, data) => ctx.setLevels(undefined, data.level));
      hls.on(Hls.Events.LEVEL_LOADED, (ev, data) => {
        const d = data.details;
        ctx.setPlaylist({ live: d.live, segments: d.fragments.length, duration: d.totalduration, first: d.startSN });
      });
      hls.on(Hls.Events.ERROR, (ev, data) => {
        const code = data.response && typeof data.response.code === 'number' ? data.response.code : null;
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
      return {
        stop() {
          hls.destroy();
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
