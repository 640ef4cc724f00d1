// The public viewer of a project: the lamp layout from the preview document, played from the
// frame pages the program's own preview reads, drawn the way that preview draws it.
'use strict';

(function () {
  const root = document.getElementById('viewer');
  if (!root || root.dataset.state !== 'ready' || root.dataset.kind !== 'project') return;

  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  const FRAMES_URL = /^\/api\/v1\/assets\/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\/frames\/$/;
  const LAMP_LIMIT = 2000000;
  const FRAME_LIMIT = 100000;
  const PAGE_SIZE_LIMIT = 256;
    const MARGIN = 40;    // as the program's preview: 20 pixels on each side

  const t = (name) => root.getAttribute('data-t-' + name) || '';
  // Counts as the page's language writes them ("100,000").
  const numbers = new Intl.NumberFormat(document.documentElement.lang || undefined);
  const count = (value) => numbers.format(value);
  const assetId = root.dataset.asset;
  const versionId = root.dataset.version;
  const canvas = document.getElementById('canvas');
  const stage = document.getElementById('stage');
  const playButton = document.getElementById('play');
  const slider = document.getElementById('slider');
  const loopBox = document.getElementById('loop');
  const patternBox = document.getElementById('pattern');
  const status = document.getElementById('status');
  const context = canvas.getContext('2d', { alpha: false });

  const view = { zoom: 1, panX: 0, panY: 0 };
  const lamps = { count: 0, x: null, y: null, r: null, base: null, slot: null, ids: null,
                  minX: 0, minY: 0, maxX: 0, maxY: 0 };
  let documentRoot = null;
  let patterns = [];
  let paged = false;
  let framesUrl = '';
  let sharedSlotIds = null;
  const pattern = { index: -1, fps: 30, count: 0, perPage: 0, inline: null, slots: 0 };
  const pages = new Map(); // page number -> {first, frames, durations}
  const loading = new Set();
  let current = 0;
  let frameBytes = null;
  let playing = false;
  let nextDue = 0;
  let timer = 0;
  let image = null;
  let generation = 0; // bumps when the pattern changes: late pages of another are dropped

  // What the page measures of itself, for people and for tests.
  const stats = { framesAdvanced: 0, framesDrawn: 0, playStart: 0, playedMs: 0, maxPagesHeld: 0,
                  pagesFetched: 0, lastDrawMs: 0 };
  window.orvaneViewer = { stats, state: () => ({ frame: current, playing, count: pattern.count, fps: pattern.fps,
                                                 lamps: lamps.count, pagesHeld: pages.size }) };

  function say(text) { status.textContent = text; }

  function publish() {
    const now = performance.now();
    const playedMs = stats.playedMs + (playing ? now - stats.playStart : 0);
    root.dataset.frame = String(current);
    root.dataset.playing = playing ? '1' : '0';
    root.dataset.lamps = String(lamps.count);
    root.dataset.fps = String(pattern.fps);
    root.dataset.framesAdvanced = String(stats.framesAdvanced);
    root.dataset.framesDrawn = String(stats.framesDrawn);
    root.dataset.playedMs = String(Math.round(playedMs));
    root.dataset.measuredFps = playedMs > 0 ? (stats.framesAdvanced * 1000 / playedMs).toFixed(2) : '0';
    root.dataset.drawnFps = playedMs > 0 ? (stats.framesDrawn * 1000 / playedMs).toFixed(2) : '0';
    root.dataset.pagesHeld = String(pages.size);
    root.dataset.maxPagesHeld = String(stats.maxPagesHeld);
    root.dataset.drawMs = stats.lastDrawMs.toFixed(2);
    const rect = canvas.getBoundingClientRect();
    root.dataset.canvas = Math.round(rect.left + window.scrollX) + ',' + Math.round(rect.top + window.scrollY) + ','
      + canvas.width + ',' + canvas.height;
    root.dataset.pageWidth = String(document.documentElement.scrollWidth);
    root.dataset.windowWidth = String(window.innerWidth);
  }

  function showStatus() {
    if (!pattern.count) { say(count(lamps.count) + ' ' + t('lamps') + ' · ' + t('static')); return; }
    say(count(lamps.count) + ' ' + t('lamps') + ' · ' + t('frame') + ' ' + count(current) + ' / '
        + count(Math.max(0, pattern.count - 1)) + ' · ' + (+pattern.fps.toFixed(3)) + ' FPS');
  }

  function fail(text) {
    stop();
    root.dataset.error = text;
    say(text);
    playButton.disabled = true;
    slider.disabled = true;
    publish();
  }

  function decode(text) {
    let binary;
    try { binary = atob(text); } catch (e) { return null; }
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // ---- the layout ----------------------------------------------------------------------------

  function isWhole(value) { return typeof value === 'number' && Number.isFinite(value) && Math.floor(value) === value; }

  function readLamps(list) {
    if (!Array.isArray(list) || list.length < 1 || list.length > LAMP_LIMIT) return false;
    const n = list.length;
    lamps.count = n;
    lamps.x = new Float64Array(n); lamps.y = new Float64Array(n); lamps.r = new Float64Array(n);
    lamps.base = new Uint32Array(n); lamps.slot = new Int32Array(n).fill(-1); lamps.ids = new Array(n);
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    for (let i = 0; i < n; ++i) {
      const lamp = list[i];
      if (!lamp || typeof lamp !== 'object') return false;
      const x = typeof lamp.x === 'number' ? lamp.x : 0;
      const y = typeof lamp.y === 'number' ? lamp.y : 0;
      const r = typeof lamp.radius === 'number' ? lamp.radius : 0;
      const rgb = lamp.rgb;
      if (typeof lamp.id !== 'string' || !lamp.id || !Array.isArray(rgb) || rgb.length !== 3 || !(r > 0)
          || !Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(r)) return false;
      for (let c = 0; c < 3; ++c) if (!isWhole(rgb[c]) || rgb[c] < 0 || rgb[c] > 255) return false;
      lamps.x[i] = x; lamps.y[i] = y; lamps.r[i] = r; lamps.ids[i] = lamp.id;
      lamps.base[i] = 0xff000000 | (rgb[2] << 16) | (rgb[1] << 8) | rgb[0]; // little-endian RGBA
      minX = Math.min(minX, x - r); maxX = Math.max(maxX, x + r);
      minY = Math.min(minY, y - r); maxY = Math.max(maxY, y + r);
    }
    Object.assign(lamps, { minX, minY, maxX, maxY });
    return true;
  }

  // ---- drawing -------------------------------------------------------------------------------

  function resize() {
    const ratio = Math.min(window.devicePixelRatio || 1, 2);
    const width = Math.max(1, Math.round(stage.clientWidth * ratio));
    const height = Math.max(1, Math.round(stage.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width; canvas.height = height;
      image = null;
    }
  }

  // Discs filled pixel by pixel: cheap for many small lamps, the same on every browser.
  function draw() {
    if (!lamps.count) return;
    const started = performance.now();
    resize();
    const width = canvas.width, height = canvas.height;
    if (!image) image = context.createImageData(width, height);
    const pixels = new Uint32Array(image.data.buffer);
    pixels.fill(0xff000000);
    const fit = Math.min(Math.max(width - MARGIN, 1) / Math.max(lamps.maxX - lamps.minX, 0.001),
                         Math.max(height - MARGIN, 1) / Math.max(lamps.maxY - lamps.minY, 0.001));
    const scale = fit * view.zoom;
    const centreX = (lamps.minX + lamps.maxX) / 2, centreY = (lamps.minY + lamps.maxY) / 2;
    const originX = width / 2 + view.panX, originY = height / 2 + view.panY;
    const bytes = frameBytes, limit = bytes ? bytes.length : 0;
    const xs = lamps.x, ys = lamps.y, rs = lamps.r, base = lamps.base, slots = lamps.slot;
    for (let i = 0; i < lamps.count; ++i) {
      const radius = Math.max(rs[i] * scale, 1.5);
      const cx = (xs[i] - centreX) * scale + originX;
      const cy = (ys[i] - centreY) * scale + originY;
      if (cx + radius < 0 || cy + radius < 0 || cx - radius > width || cy - radius > height) continue;
      let colour = base[i];
      const slot = slots[i];
      if (slot >= 0 && 3 * slot + 2 < limit) {
        const at = 3 * slot;
        colour = 0xff000000 | (bytes[at + 2] << 16) | (bytes[at + 1] << 8) | bytes[at];
      }
      const top = Math.max(0, Math.ceil(cy - radius - 0.5));
      const bottom = Math.min(height - 1, Math.floor(cy + radius - 0.5));
      const square = radius * radius;
      for (let py = top; py <= bottom; ++py) {
        const dy = py + 0.5 - cy;
        const span = Math.sqrt(square - dy * dy);
        const left = Math.max(0, Math.ceil(cx - span - 0.5));
        const right = Math.min(width - 1, Math.floor(cx + span - 0.5));
        if (right >= left) pixels.fill(colour, py * width + left, py * width + right + 1);
      }
    }
    context.putImageData(image, 0, 0);
    stats.framesDrawn += 1;
    stats.lastDrawMs = performance.now() - started;
    root.dataset.loaded = '1';
  }

  // ---- frames --------------------------------------------------------------------------------

  function pageOf(frame) { return Math.floor(frame / pattern.perPage); }

  function pageAfter(page) { return page + 1 > pageOf(Math.max(0, pattern.count - 1)) ? 0 : page + 1; }

  // The page shown and the two after it: playing never waits for a page, and no more are held.
  function keepPagesNear(page) {
    const wanted = new Set([page, pageAfter(page), pageAfter(pageAfter(page))]);
    for (const held of Array.from(pages.keys())) if (!wanted.has(held)) pages.delete(held);
  }

  function requestPage(page) {
    if (pages.has(page) || loading.has(page) || page < 0 || page > pageOf(pattern.count - 1)) return;
    loading.add(page);
    const mine = generation;
    const url = framesUrl + '?preview_version=' + encodeURIComponent(versionId) + '&pattern=' + pattern.index
      + '&page=' + page;
    fetch(url, { credentials: 'omit' })
      .then((answer) => (answer.ok ? answer.json() : Promise.reject(new Error(String(answer.status)))))
      .then((body) => {
        if (mine !== generation) return;
        loading.delete(page);
        const frames = body.frames_rgb_base64, durations = body.durations_ms, first = body.first_frame;
        const valid = body.version_id === versionId && isWhole(first) && first === page * pattern.perPage
          && Array.isArray(frames) && frames.length > 0 && frames.length <= pattern.perPage
          && first + frames.length <= pattern.count && Array.isArray(durations) && durations.length === frames.length
          && durations.every((ms) => isWhole(ms) && ms >= 1 && ms <= 60000);
        if (!valid) { fail(t('bad-page')); return; }
        stats.pagesFetched += 1;
        pages.set(page, { first, frames, durations });
        keepPagesNear(pageOf(current));
        stats.maxPagesHeld = Math.max(stats.maxPagesHeld, pages.size);
        if (waitingFor === page) {
          waitingFor = -1;
          if (shown !== current) showFrame(current);
          if (playing) { nextDue = Math.max(nextDue, performance.now()); schedule(0); }
        }
      })
      .catch(() => { if (mine === generation) { loading.delete(page); fail(t('bad-page')); } });
  }
  let waitingFor = -1;

  // The frame's bytes and duration; null while its page is on its way.
  function frameAt(frame) {
    if (!paged) {
      const text = pattern.inline[frame];
      return text === undefined ? null : { bytes: decode(text), ms: 1000 / pattern.fps };
    }
    const page = pages.get(pageOf(frame));
    if (!page) { requestPage(pageOf(frame)); return null; }
    // Stream ahead: the next two pages are asked for while this one plays.
    requestPage(pageAfter(pageOf(frame)));
    requestPage(pageAfter(pageAfter(pageOf(frame))));
    return { bytes: decode(page.frames[frame - page.first]), ms: page.durations[frame - page.first] };
  }

  let currentMs = 33;
  let shown = -1; // the frame last drawn
  function showFrame(frame) {
    const found = frameAt(frame);
    if (!found) { waitingFor = pageOf(frame); say(t('loading')); current = frame; publish(); return false; }
    if (!found.bytes || found.bytes.length !== 3 * pattern.slots) { fail(t('bad-page')); return false; }
    current = frame;
    shown = frame;
    frameBytes = found.bytes;
    currentMs = found.ms;
    if (paged) keepPagesNear(pageOf(frame));
    slider.value = String(frame);
    draw();
    showStatus();
    publish();
    return true;
  }

  // ---- playback ------------------------------------------------------------------------------

  function schedule(delay) {
    clearTimeout(timer);
    timer = setTimeout(tick, Math.max(0, delay));
  }

  function tick() {
    if (!playing || waitingFor >= 0) return; // a page on its way restarts the clock when it comes
    const now = performance.now();
    if (now < nextDue) { schedule(nextDue - now); return; } // an early timer: nothing new to draw
    let frame = current;
    let advanced = 0;
    // Behind time, frames are passed over rather than the clock slowed: the rate stays the work's.
    while (now >= nextDue) {
      let following = frame + 1;
      if (following >= pattern.count) {
        if (!loopBox.checked) { stop(); return; }
        following = 0;
      }
      const page = paged ? pages.get(pageOf(following)) : true;
      if (!page) {
        waitingFor = pageOf(following);
        requestPage(waitingFor);
        break;
      }
      frame = following;
      advanced += 1;
      nextDue += paged ? page.durations[frame - page.first] : 1000 / pattern.fps;
      if (now - nextDue > 1000) nextDue = now; // after a long stall, start the clock again
    }
    stats.framesAdvanced += advanced;
    if (advanced === 0) { say(t('loading')); publish(); return; }
    if (!showFrame(frame)) return;
    if (waitingFor < 0) schedule(nextDue - performance.now());
  }

  function play() {
    if (playing || pattern.count < 2) return;
    playing = true;
    stats.playStart = performance.now();
    nextDue = stats.playStart + currentMs;
    playButton.textContent = t('pause');
    schedule(currentMs);
    publish();
  }

  function stop() {
    if (playing) stats.playedMs += performance.now() - stats.playStart;
    playing = false;
    clearTimeout(timer);
    playButton.textContent = t('play');
    publish();
  }

  function selectPattern(index) {
    stop();
    generation += 1;
    pages.clear();
    loading.clear();
    waitingFor = -1;
    shown = -1;
    frameBytes = null;
    const chosen = patterns[index];
    const slotIds = paged ? sharedSlotIds : chosen && chosen.lamp_ids_by_slot;
    const fps = chosen && typeof chosen.fps === 'number' ? chosen.fps : 30;
    if (!chosen || !Array.isArray(slotIds) || slotIds.length > LAMP_LIMIT || !(fps >= 1 && fps <= 120)) {
      fail(t('bad-preview'));
      return;
    }
    const slotOf = new Map();
    for (let i = 0; i < slotIds.length; ++i) {
      if (typeof slotIds[i] !== 'string') { fail(t('bad-preview')); return; }
      slotOf.set(slotIds[i], i);
    }
    for (let i = 0; i < lamps.count; ++i) {
      const slot = slotOf.get(lamps.ids[i]);
      lamps.slot[i] = slot === undefined ? -1 : slot;
    }
    pattern.index = index;
    pattern.fps = fps;
    pattern.slots = slotIds.length;
    pattern.inline = paged ? null : (Array.isArray(chosen.frames_rgb_base64) ? chosen.frames_rgb_base64 : []);
    pattern.count = paged ? chosen.frame_count : pattern.inline.length;
    pattern.perPage = paged ? chosen.frames_per_page : 0;
    if (!isWhole(pattern.count) || pattern.count < 0 || pattern.count > FRAME_LIMIT
        || (paged && !(isWhole(pattern.perPage) && pattern.perPage >= 1 && pattern.perPage <= PAGE_SIZE_LIMIT))) {
      fail(t('bad-preview'));
      return;
    }
    currentMs = 1000 / fps;
    slider.max = String(Math.max(0, pattern.count - 1));
    slider.disabled = pattern.count < 2;
    playButton.disabled = pattern.count < 2;
    current = 0;
    if (pattern.count > 0) showFrame(0); else { draw(); showStatus(); publish(); }
  }

  // ---- start ---------------------------------------------------------------------------------

  function hashValue(name) {
    const match = new RegExp('(?:^|[#&])' + name + '=([0-9]+)').exec(location.hash);
    return match ? Number(match[1]) : null;
  }

  function start(body) {
    documentRoot = body;
    const schema = body && body.preview_schema;
    paged = schema === 2;
    framesUrl = paged ? body.frames_url : '';
    const schemaOk = schema === 1 || (paged && typeof framesUrl === 'string' && FRAMES_URL.test(framesUrl)
      && framesUrl.indexOf(assetId) > 0 && body.version_id === versionId && UUID.test(versionId));
    patterns = Array.isArray(body && body.patterns) ? body.patterns.slice(0, 128) : [];
    sharedSlotIds = paged ? body.lamp_ids_by_slot : null;
    if (!schemaOk || !readLamps(body.lamps)) { fail(t('bad-preview')); return; }
    documentRoot.lamps = null; // the typed arrays hold them now
    patterns.forEach((p, i) => {
      const option = document.createElement('option');
      option.dir = 'auto'; // an effect's name in its own direction
      option.value = String(i);
      option.textContent = p && typeof p.name === 'string' ? p.name : String(i + 1);
      patternBox.appendChild(option);
    });
    patternBox.hidden = patterns.length < 2;
    if (!patterns.length) { draw(); showStatus(); publish(); return; }
    selectPattern(0);
    const frame = hashValue('frame');
    if (frame !== null && frame < pattern.count) {
      showFrame(frame);
      return; // a chosen frame stays still
    }
    if (hashValue('play') !== 0) play();
  }

  playButton.addEventListener('click', () => (playing ? stop() : play()));
  slider.addEventListener('input', () => { stop(); showFrame(Number(slider.value)); });
  patternBox.addEventListener('change', () => selectPattern(Number(patternBox.value)));
  document.getElementById('fit').addEventListener('click', () => { view.zoom = 1; view.panX = view.panY = 0; draw(); });
  const zoomBy = (factor) => {
    view.zoom = Math.min(64, Math.max(0.125, view.zoom * factor));
    view.panX *= factor; view.panY *= factor;
    draw();
  };
  document.getElementById('zoom-in').addEventListener('click', () => zoomBy(1.25));
  document.getElementById('zoom-out').addEventListener('click', () => zoomBy(0.8));
  stage.addEventListener('wheel', (event) => { event.preventDefault(); zoomBy(event.deltaY < 0 ? 1.1 : 1 / 1.1); },
                         { passive: false });
  let drag = null;
  stage.addEventListener('pointerdown', (event) => { drag = { x: event.clientX, y: event.clientY }; });
  window.addEventListener('pointerup', () => { drag = null; });
  window.addEventListener('pointermove', (event) => {
    if (!drag) return;
    const ratio = canvas.width / Math.max(1, stage.clientWidth);
    view.panX += (event.clientX - drag.x) * ratio; view.panY += (event.clientY - drag.y) * ratio;
    drag = { x: event.clientX, y: event.clientY };
    draw();
  });
  window.addEventListener('resize', () => draw());

  say(t('loading'));
  fetch('/api/v1/assets/' + assetId + '/files/preview/?version=' + encodeURIComponent(versionId),
        { credentials: 'omit' })
    .then((answer) => (answer.ok ? answer.json() : Promise.reject(new Error(String(answer.status)))))
    .then(start)
    .catch(() => fail(t('read-failed')));
})();
