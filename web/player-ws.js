// The player page's WebSocket mode: speaks "movrel-ws" to the server's WS (or WSS) listener,
// acknowledges its messages, takes the transport-stream packets out of each message's 1344-byte
// records (28-byte head, then seven 188-byte packets), transmuxes them to fragmented MP4 with
// mux.js and plays them through Media Source Extensions. See docs/websocket.md.
(function () {
  'use strict';

  const RECORD = 1344;
  const RECORD_HEAD = 28;
  const PACKET = 188;
  const AHEAD_MAX = 30; // seconds buffered ahead before acknowledgements are held back
  const KEEP_BEHIND = 30; // seconds kept behind the playback position
  const NOGOP_RETRY_MS = 500;

  // ws:// or wss:// of the page's server address (http:// or https://).
  function wsUrl(p) {
    return p.server.replace(/^http:/, 'ws:').replace(/^https:/, 'wss:') + '/';
  }

  // The 16-digit time the server reads ("YYYYMMDDhhmmsscc") from the page's canonical
  // "YYYY-MM-DD-HH-MM-SS".
  function serverTime(text) {
    return text.split('-').join('') + '00';
  }

  // Splits a server message into its JSON header and the TS packets of its records.
  function splitMessage(buf) {
    const view = new DataView(buf);
    if (buf.byteLength < 4) throw new Error('message shorter than its length field');
    const h = view.getUint32(0, true);
    if (h < 1 || 4 + h > buf.byteLength) throw new Error('bad header length ' + h);
    const text = new TextDecoder().decode(new Uint8Array(buf, 4, h - 1));
    const header = JSON.parse(text);
    const body = new Uint8Array(buf, 4 + h);
    return { header, body };
  }

  // The TS packets of whole records (a fragment of a GOP starts on a record boundary only for
  // the first connection; this mode uses one connection).
  function packetsOf(body) {
    const records = Math.floor(body.length / RECORD);
    const out = new Uint8Array(records * (RECORD - RECORD_HEAD));
    for (let r = 0; r < records; r++) {
      out.set(body.subarray(r * RECORD + RECORD_HEAD, (r + 1) * RECORD), r * (RECORD - RECORD_HEAD));
    }
    return out;
  }

  function codecString(info) {
    // mux.js reports the H.264 profile and level of the stream it saw.
    const hex = (v) => (v | 0).toString(16).padStart(2, '0');
    const video = info && info.profileIdc
      ? 'avc1.' + hex(info.profileIdc) + hex(info.profileCompatibility) + hex(info.levelIdc)
      : 'avc1.64001f';
    return 'video/mp4; codecs="' + video + ',mp4a.40.2"';
  }

  const mode = {
    label: 'WebSocket',
    missing: 'mux.js is not loaded: install the page\'s packages (scripts/setup.sh, or npm ci in web/) ' +
      'and open the page from the web/ folder.',
    available() {
      return typeof window.muxjs !== 'undefined';
    },
    url: wsUrl,
    start(ctx) {
      if (typeof window.muxjs === 'undefined') throw new Error(this.missing);
      if (typeof window.MediaSource === 'undefined') throw new Error('This browser has no Media Source Extensions.');
      const p = ctx.params;
      const v = ctx.video;
      const ms = new MediaSource();
      const transmuxer = new window.muxjs.mp4.Transmuxer({ remux: true });
      const queue = [];
      let sb = null;
      let ws = null;
      let stopped = false;
      let ended = false; // eos received
      let pendingAcks = 0;
      let retry = null;
      let started = false;
      let initDone = false;
      const session = Math.floor(Math.random() * 1e9);
      const stats = { messages: 0, bytes: 0, nogop: 0 };
      ctx.wsStats = stats;
      window.mvPlayerWs = stats;

      function send(obj) {
        if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
      }

      function ahead() {
        for (let i = 0; i < v.buffered.length; i++) {
          if (v.buffered.start(i) <= v.currentTime + 0.5 && v.currentTime <= v.buffered.end(i)) {
            return v.buffered.end(i) - v.currentTime;
          }
        }
        return 0;
      }

      // One acknowledgement per message; held back while enough is buffered, so the server
      // never runs ahead of the player by more than AHEAD_MAX plus one window.
      function flushAcks() {
        while (pendingAcks > 0 && ahead() < AHEAD_MAX) {
          pendingAcks--;
          send({ cmd: 'ack' });
        }
      }

      function appendNext() {
        if (!sb || sb.updating || stopped) return;
        if (queue.length) {
          try {
            sb.appendBuffer(queue.shift());
          } catch (e) {
            if (e.name === 'QuotaExceededError') {
              trimBehind(true);
              return;
            }
            ctx.reportError({ fatal: true, type: 'mediaSource', details: 'appendBuffer', text: String(e.message || e) });
          }
          return;
        }
        if (ended && ms.readyState === 'open') {
          try {
            ms.endOfStream();
          } catch (e) {
            // Already ended.
          }
        }
      }

      function trimBehind(force) {
        if (!sb || sb.updating) return;
        const until = v.currentTime - KEEP_BEHIND;
        if (v.buffered.length && v.buffered.start(0) < until - (force ? 0 : 10)) {
          sb.remove(0, until);
        }
      }

      transmuxer.on('data', (segment) => {
        if (!sb) {
          if (ms.readyState !== 'open') return;
          const type = codecString(segment.info);
          try {
            sb = ms.addSourceBuffer(type);
          } catch (e) {
            ctx.reportError({ fatal: true, type: 'mediaSource', details: 'addSourceBuffer', text: type + ': ' + (e.message || e) });
            return;
          }
          sb.mode = 'segments';
          sb.addEventListener('updateend', () => {
            // Start (live: at the first buffered data) once something is buffered.
            if (!started && v.buffered.length) {
              started = true;
              if (v.currentTime < v.buffered.start(0)) v.currentTime = v.buffered.start(0);
              if (p.autoplay) {
                const pr = v.play();
                if (pr && pr.catch) pr.catch(() => {});
              }
            }
            appendNext();
            flushAcks();
          });
        }
        const parts = initDone ? [segment.data] : [segment.initSegment, segment.data];
        initDone = true;
        const total = parts.reduce((n, x) => n + x.byteLength, 0);
        const chunk = new Uint8Array(total);
        let off = 0;
        for (const x of parts) {
          chunk.set(x, off);
          off += x.byteLength;
        }
        queue.push(chunk);
        appendNext();
      });

      function onMessage(ev) {
        if (stopped) return;
        let m;
        try {
          m = splitMessage(ev.data);
        } catch (e) {
          ctx.reportError({ fatal: false, type: 'websocket', details: 'message', text: String(e.message || e) });
          return;
        }
        const h = m.header;
        if (h.type === 'nogop') {
          stats.nogop++;
          ctx.setState('waiting', 'Nothing recorded at this position yet; asking again.');
          clearTimeout(retry);
          retry = setTimeout(() => send({ cmd: 'getFragment' }), NOGOP_RETRY_MS);
          return;
        }
        stats.messages++;
        stats.bytes += m.body.length;
        if (h.meta && h.meta.streams) {
          ctx.setLevels(h.meta.streams.map((s, i) => ({ index: i, bandwidth: s.bitrate })), (h.meta.currStream || 1) - 1);
        }
        pendingAcks++;
        transmuxer.push(packetsOf(m.body));
        transmuxer.flush();
        if (h.type === 'eos') {
          ended = true;
          appendNext();
        }
        flushAcks();
      }

      ms.addEventListener('sourceopen', () => {
        ws = new WebSocket(wsUrl(p), 'movrel-ws');
        ws.binaryType = 'arraybuffer';
        ws.onopen = () => {
          const play = { cmd: 'play', contentId: String(p.channel), session, connect: 1, connects: 1, metaData: true };
          if (p.bitrate !== null && p.bitrate !== undefined) play.stream = p.bitrate + 1;
          if (p.start) play.time = serverTime(p.start);
          send(play);
        };
        ws.onmessage = onMessage;
        ws.onerror = () => {
          if (!stopped) ctx.reportError({ fatal: true, type: 'websocket', details: 'error', text: 'The WebSocket connection failed: check the address and that the WS listener is on.' });
        };
        ws.onclose = (ev) => {
          if (!stopped && !ended) ctx.reportError({ fatal: true, type: 'websocket', details: 'closed', code: ev.code, text: 'The server closed the connection.' });
        };
      });
      const tick = setInterval(() => {
        flushAcks();
        trimBehind(false);
      }, 500);
      v.src = URL.createObjectURL(ms);
      return {
        stop() {
          stopped = true;
          clearInterval(tick);
          clearTimeout(retry);
          if (ws) ws.close();
        },
      };
    },
  };

  if (window.MvPlayer) window.MvPlayer.registerMode('ws', mode);
})();
