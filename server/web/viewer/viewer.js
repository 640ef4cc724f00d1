// The public viewer of a project: the lamp layout and its frames, drawn the way the program's
// preview draws them. The page reads the preview's packed form where the work has one (the lamps
// once, then each frame page's colours as bytes), the program's JSON preview otherwise.
// Drawing goes through a pixel map of lamp numbers made once per view: each frame is then one
// upload of its colours and one pass over the canvas (WebGL on a graphics card), or a loop over
// the pixels (2D: without WebGL, or where the processor draws WebGL), in a worker of its own where
// the browser can hand it the canvas, so the page's thread stays free.
'use strict';

(function () {
  const root = document.getElementById('viewer');
  if (!root || root.dataset.state !== 'ready' || root.dataset.kind !== 'project') return;

  const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
  const FRAMES_URL = /^\/api\/v1\/assets\/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\/frames\/$/;
  const LAMP_LIMIT = 2000000;
  const FRAME_LIMIT = 100000;
  const PAGE_SIZE_LIMIT = 256;
  // Once the link proves slower than play, colours held ahead: a whole short work, so that it
  // loops without waiting again.
  const FILL_BYTES = 128 << 20;
  const LOADING_AT_ONCE = 4; // pages asked for ahead at once: the nearest come first
  const MARGIN = 40;    // as the program's preview: 20 pixels on each side

  const t = (name) => root.getAttribute('data-t-' + name) || '';
  // Counts as the page's language writes them ("100,000").
  const numbers = new Intl.NumberFormat(document.documentElement.lang || undefined);
  const count = (value) => numbers.format(value);
  const assetId = root.dataset.asset;
  const versionId = root.dataset.version;
  const packed = root.dataset.packed === '1';
  // The preview and the first effect's first frame page are asked for before anything is set up:
  // over a visitor's link they travel while the page makes its drawing.
  const files = '/api/v1/assets/' + assetId;
  const askedPreview = fetch(files + (packed ? '/packed/layout/' : '/files/preview/') + '?version='
                             + encodeURIComponent(versionId), { credentials: 'omit' });
  let askedFirstPage = packed
    ? fetch(files + '/packed/frames/?preview_version=' + encodeURIComponent(versionId) + '&pattern=0&page=0',
            { credentials: 'omit' }).catch(() => null)
    : null;
  let canvas = document.getElementById('canvas');
  const stage = document.getElementById('stage');
  const playButton = document.getElementById('play');
  const slider = document.getElementById('slider');
  const loopBox = document.getElementById('loop');
  const patternBox = document.getElementById('pattern');
  const status = document.getElementById('status');

  const view = { zoom: 1, panX: 0, panY: 0 };
  // Lamps in drawing order. In the packed form the last `count - background` are the slots, in
  // slot order; from the JSON preview, `slot` says which frame colour each lamp takes (-1: none).
  const lamps = { count: 0, background: 0, x: null, y: null, r: null, base: null, slot: null, ids: null,
                  minX: 0, minY: 0, maxX: 0, maxY: 0 };
  let documentRoot = null;
  let patterns = [];
  let paged = false;
  let framesUrl = '';
  let sharedSlotIds = null;
  const pattern = { index: -1, fps: 30, count: 0, perPage: 0, inline: null, slots: 0 };
  const pages = new Map(); // page number -> {first, count, durations, frame(k)}
  const loading = new Set();
  let current = 0;
  let frameBytes = null;
  let playing = false;
  let nextDue = 0;
  let timer = 0;
  let generation = 0; // bumps when the pattern changes: late pages of another are dropped
  let filling = false;   // the link was found slower than play: pages are held ahead up to FILL_BYTES
  let buffering = false; // play waits, saying so, while pages fill ahead
  const arrivals = { since: 0, playMs: 0 }; // the play time of the pages come since filling began

  // What the page measures of itself, for people and for tests.
  const stats = { framesAdvanced: 0, framesDrawn: 0, playStart: 0, playedMs: 0, maxPagesHeld: 0,
                  pagesFetched: 0, buffersReused: 0, lastDrawMs: 0, firstFrameMs: 0, waits: 0, waitedMs: 0,
                  waitStart: 0 };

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
    root.dataset.firstFrameMs = stats.firstFrameMs.toFixed(1);
    root.dataset.buffering = buffering ? '1' : '0';
    root.dataset.waits = String(stats.waits);
    root.dataset.waitedMs = String(Math.round(stats.waitedMs + (stats.waitStart ? now - stats.waitStart : 0)));
    root.dataset.renderer = renderer ? renderer.kind : '';
    root.dataset.drawing = renderer ? (renderer.inWorker ? 'worker' : 'page') : '';
    root.dataset.softwareGl = softwareGl ? '1' : '0';
    const rect = canvas.getBoundingClientRect();
    root.dataset.canvas = Math.round(rect.left + window.scrollX) + ',' + Math.round(rect.top + window.scrollY) + ','
      + size.width + ',' + size.height;
    root.dataset.pageWidth = String(document.documentElement.scrollWidth);
    root.dataset.windowWidth = String(window.innerWidth);
    published = now;
  }

  // While playing, the figures and texts a frame changes are written a few times a second: each
  // write lays the page out again, which at every frame costs more than the frame's drawing.
  const TEXT_EVERY_MS = 250;
  let published = 0;
  function publishSoon() {
    if (!playing || performance.now() - published >= TEXT_EVERY_MS) publish();
  }

  function showStatus() {
    if (buffering) { say(t('buffering')); return; } // until play goes on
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
    if (typeof text !== 'string') return null;
    if (Uint8Array.fromBase64) { // the browser's own decoder, where it has one
      try { return Uint8Array.fromBase64(text); } catch (e) { return null; }
    }
    let binary;
    try { binary = atob(text); } catch (e) { return null; }
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // ---- the renderers -------------------------------------------------------------------------

  // A canvas keeps the kind of context it first gave: the 2D drawing gets a fresh one.
  function freshCanvas() {
    const fresh = canvas.cloneNode(false);
    canvas.replaceWith(fresh);
    canvas = fresh;
  }

  // WebGL drawn by the processor, not a graphics card: each frame is then drawn and copied back
  // for the page by the processor, and the 2D drawing shows more frames for less (most of all on
  // a machine busy with other work).
  const SOFTWARE_GL = /SwiftShader|llvmpipe|softpipe|Software Rasterizer|Basic Render Driver/i;
  function drawnBySoftware(gl) {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    return SOFTWARE_GL.test(String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || ''));
  }
  let softwareGl = false;

  // WebGL 2: the lamp numbers as an integer texture, the colours of every lamp as a texture of
  // COLOUR_WIDTH texels a row; a frame replaces the slots' texels and draws one triangle.
  const COLOUR_WIDTH = 4096;
  function webglRenderer() {
    const gl = canvas.getContext('webgl2', { alpha: false, antialias: false, depth: false, stencil: false,
                                             premultipliedAlpha: false, preserveDrawingBuffer: false });
    if (!gl) return null;
    if (drawnBySoftware(gl)) {
      softwareGl = true;
      const lose = gl.getExtension('WEBGL_lose_context');
      if (lose) lose.loseContext(); // its memory back now, not when collected
      freshCanvas();
      return null;
    }
    const vertexSource = '#version 300 es\n'
      + 'void main() { vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));'
      + ' gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0); }';
    const fragmentSource = '#version 300 es\n'
      + 'precision highp float; precision highp int; precision highp usampler2D;\n'
      + 'uniform usampler2D lampsAt; uniform highp sampler2D colours; uniform int height;\n'
      + 'out vec4 colour;\n'
      + 'void main() {\n'
      + '  ivec2 at = ivec2(gl_FragCoord.xy);\n'
      + '  uint lamp = texelFetch(lampsAt, ivec2(at.x, height - 1 - at.y), 0).r;\n'
      + '  if (lamp == 0u) { colour = vec4(0.0, 0.0, 0.0, 1.0); return; }\n'
      + '  int i = int(lamp) - 1;\n'
      + '  colour = vec4(texelFetch(colours, ivec2(i % ' + COLOUR_WIDTH + ', i / ' + COLOUR_WIDTH + '), 0).rgb, 1.0);\n'
      + '}';
    let program = null, lampTexture = null, colourTexture = null, heightAt = null;
    let width = 0, height = 0, colourRows = 0;
    function shader(type, source) {
      const made = gl.createShader(type);
      gl.shaderSource(made, source);
      gl.compileShader(made);
      return made;
    }
    function setUp() {
      program = gl.createProgram();
      gl.attachShader(program, shader(gl.VERTEX_SHADER, vertexSource));
      gl.attachShader(program, shader(gl.FRAGMENT_SHADER, fragmentSource));
      gl.linkProgram(program);
      if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return false;
      gl.useProgram(program);
      gl.uniform1i(gl.getUniformLocation(program, 'lampsAt'), 0);
      gl.uniform1i(gl.getUniformLocation(program, 'colours'), 1);
      heightAt = gl.getUniformLocation(program, 'height');
      gl.bindVertexArray(gl.createVertexArray());
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
      lampTexture = colourTexture = null;
      width = height = colourRows = 0;
      return true;
    }
    function texture(unit) {
      const made = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, made);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
      return made;
    }
    if (!setUp()) {
      freshCanvas();
      return null;
    }
    return {
      kind: 'webgl',
      lost: () => gl.isContextLost(),
      waiting: () => false,
      restore: setUp,
      lamps(count) {
        const rows = Math.max(1, Math.ceil(count / COLOUR_WIDTH));
        if (colourTexture && rows === colourRows) return;
        if (colourTexture) gl.deleteTexture(colourTexture);
        colourTexture = texture(1);
        colourRows = rows;
        gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGB8, COLOUR_WIDTH, rows);
      },
      numbers(map, w, h) {
        if (!lampTexture || w !== width || h !== height) {
          if (lampTexture) gl.deleteTexture(lampTexture);
          lampTexture = texture(0);
          width = w; height = h;
          gl.texStorage2D(gl.TEXTURE_2D, 1, gl.R32UI, w, h);
        }
        gl.activeTexture(gl.TEXTURE0);
        gl.bindTexture(gl.TEXTURE_2D, lampTexture);
        gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, gl.RED_INTEGER, gl.UNSIGNED_INT, map);
        gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
      },
      // The colours of lamps first, first + 1, ... (three bytes each).
      colours(bytes, first) {
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D, colourTexture);
        let lamp = first, at = 0, left = Math.floor(bytes.length / 3);
        while (left > 0) {
          const x = lamp % COLOUR_WIDTH, y = Math.floor(lamp / COLOUR_WIDTH);
          const rows = x === 0 ? Math.floor(left / COLOUR_WIDTH) : 0;
          const w = rows > 0 ? COLOUR_WIDTH : Math.min(COLOUR_WIDTH - x, left);
          const h = Math.max(rows, 1);
          gl.texSubImage2D(gl.TEXTURE_2D, 0, x, y, w, h, gl.RGB, gl.UNSIGNED_BYTE, bytes, at);
          lamp += w * h; at += 3 * w * h; left -= w * h;
        }
      },
      draw() {
        gl.viewport(0, 0, width, height);
        gl.uniform1i(heightAt, height);
        gl.activeTexture(gl.TEXTURE0);
        gl.bindTexture(gl.TEXTURE_2D, lampTexture);
        gl.activeTexture(gl.TEXTURE1);
        gl.bindTexture(gl.TEXTURE_2D, colourTexture);
        gl.drawArrays(gl.TRIANGLES, 0, 3);
        return true;
      },
      // The canvas's pixels, top row first, four bytes each.
      read() {
        this.draw();
        const out = new Uint8Array(4 * width * height);
        gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, out);
        const rows = new Uint8Array(out.length);
        for (let y = 0; y < height; ++y) rows.set(out.subarray(4 * width * (height - 1 - y), 4 * width * (height - y)), 4 * width * y);
        return rows;
      },
    };
  }

  // Without WebGL: the same map, each pixel looked up in a table of the lamps' colours.
  function pixelRenderer() {
    const context = canvas.getContext('2d', { alpha: false });
    let table = new Uint32Array(1), map = null, image = null, width = 0, height = 0;
    return {
      kind: '2d',
      lost: () => false,
      waiting: () => false,
      restore: () => true,
      lamps(count) { if (table.length !== count + 1) { table = new Uint32Array(count + 1); table[0] = 0xff000000; } },
      numbers(lampsAt, w, h) {
        map = lampsAt;
        if (w !== width || h !== height || !image) { image = context.createImageData(w, h); width = w; height = h; }
      },
      colours(bytes, first) {
        const n = Math.floor(bytes.length / 3);
        for (let i = 0, at = 0; i < n; ++i, at += 3) // little-endian RGBA
          table[first + i + 1] = 0xff000000 | (bytes[at + 2] << 16) | (bytes[at + 1] << 8) | bytes[at];
      },
      draw() {
        const pixels = new Uint32Array(image.data.buffer);
        for (let p = 0; p < pixels.length; ++p) pixels[p] = table[map[p]];
        context.putImageData(image, 0, 0);
        return true;
      },
      read() {
        this.draw();
        return context.getImageData(0, 0, width, height).data;
      },
    };
  }

  // The page's worker (viewer-draw.js) once it has started; null where the browser has no workers
  // or it does not start.
  function startWorker() {
    if (typeof Worker !== 'function') return Promise.resolve(null);
    let worker;
    try { worker = new Worker('/view/static/viewer-draw.js'); } catch (e) { return Promise.resolve(null); }
    return new Promise((done) => {
      const giveUp = () => { clearTimeout(late); worker.terminate(); done(null); };
      const late = setTimeout(giveUp, 5000);
      worker.onerror = giveUp;
      worker.onmessage = (event) => {
        if (event.data.kind !== 'ready') return;
        clearTimeout(late);
        worker.onerror = worker.onmessage = null;
        done(worker);
      };
    });
  }

  // The same 2D drawing in the worker, given the canvas once it has started; null where the browser
  // cannot hand a canvas over or has no worker.
  function workerRenderer() {
    if (typeof OffscreenCanvas !== 'function' || typeof canvas.transferControlToOffscreen !== 'function') {
      return Promise.resolve(null);
    }
    return startWorker().then((worker) => {
      if (!worker) return null;
      resize(); // the canvas's size first: it has none of its own once handed over
      let offscreen;
      try { offscreen = canvas.transferControlToOffscreen(); } catch (e) { worker.terminate(); return null; }
      worker.postMessage({ kind: 'canvas', canvas: offscreen }, [offscreen]);
      return drawingWorker(worker);
    });
  }

  // The page's side of the drawing worker. A packed page's answer goes to the worker as a blob, whose
  // bytes the browser keeps: the worker reads them and sends back the page's head, checked here (only
  // its durations stay here), and a frame is named by its page. A frame shown while the worker still
  // draws the one before waits, and only the latest is drawn when it is done.
  function drawingWorker(worker) {
    let busy = false, again = false, pageKeys = 0, reads = 0;
    const reading = new Map(), heads = new Map();
    worker.onmessage = (event) => {
      const m = event.data;
      if (m.kind === 'drawn') {
        busy = false;
        frameDrawn(m.ms);
        publishSoon();
        if (again) { again = false; requestDraw(); }
      } else if (m.kind === 'head' && heads.has(m.key)) {
        heads.get(m.key)(m);
        heads.delete(m.key);
      } else if (m.kind === 'read' && reading.has(m.id)) {
        reading.get(m.id)(m.data);
        reading.delete(m.id);
      }
    };
    return {
      kind: '2d',
      inWorker: true,
      lost: () => false,
      restore: () => true,
      waiting() { if (busy) again = true; return busy; },
      lamps(count) { worker.postMessage({ kind: 'lamps', count }); },
      numbers(map, w, h) { worker.postMessage({ kind: 'numbers', map, width: w, height: h }, [map.buffer]); },
      colours(bytes, first) {
        if (bytes.key !== undefined) {
          worker.postMessage({ kind: 'frame', key: bytes.key, at: bytes.at, length: bytes.length, first });
          return;
        }
        const copy = bytes.slice();
        worker.postMessage({ kind: 'colours', buffer: copy.buffer, first }, [copy.buffer]);
      },
      draw() { busy = true; worker.postMessage({ kind: 'draw' }); return false; },
      read() {
        const id = ++reads;
        worker.postMessage({ kind: 'read', id });
        return new Promise((done) => reading.set(id, done));
      },
      receive(answer, page) {
        return answer.blob().then((blob) => {
          const key = ++pageKeys;
          worker.postMessage({ kind: 'blob', key, blob });
          return new Promise((done) => heads.set(key, done));
        }).then(({ key, head, length }) => {
          const read = head && readPackedHead(head, length, page);
          if (!read) { worker.postMessage({ kind: 'release', key }); return null; }
          const { at, size } = read;
          return { first: read.first, count: read.count, durations: read.durations, key,
                   frame: (k) => ({ key, at: at + k * size, length: size }) };
        });
      },
      release(key) { worker.postMessage({ kind: 'release', key }); },
      forget() { worker.postMessage({ kind: 'forget', upTo: pageKeys }); },
    };
  }

  // Where the page draws on its own thread (WebGL), a worker still reads its packed pages: each
  // answer goes to it as a blob and the bytes come back moved, not copied; null without workers.
  function readingWorker() {
    return startWorker().then((worker) => {
      if (!worker) return null;
      let keys = 0;
      const waiting = new Map();
      worker.onmessage = (event) => {
        const m = event.data;
        if (m.kind === 'bytes' && waiting.has(m.key)) { waiting.get(m.key)(m.buffer); waiting.delete(m.key); }
      };
      return (answer) => answer.blob().then((blob) => {
        const key = ++keys;
        worker.postMessage({ kind: 'blob', key, blob, back: true });
        return new Promise((got) => waiting.set(key, got));
      });
    });
  }
  let readByWorker = null;

  let renderer = webglRenderer();
  if (!renderer && !softwareGl) {
    const note = document.createElement('p');
    note.className = 'status note';
    note.id = 'drawing-note';
    note.textContent = t('no-webgl');
    status.after(note);
  }
  const drawingReady = renderer ? (packed ? readingWorker().then((read) => { readByWorker = read; }) : Promise.resolve())
    : workerRenderer().then((made) => { renderer = made || pixelRenderer(); });
  canvas.addEventListener('webglcontextlost', (event) => event.preventDefault());
  canvas.addEventListener('webglcontextrestored', () => {
    if (!renderer.restore()) return;
    renderer.lamps(lamps.count);
    mapStale = coloursStale = true;
    baseShown = false;
    requestDraw();
  });

  window.orvaneViewer = {
    stats,
    state: () => ({ frame: current, shown, playing, count: pattern.count, fps: pattern.fps, lamps: lamps.count,
                    pagesHeld: pages.size, renderer: renderer ? renderer.kind : '' }),
    // The colours drawn at these pixels of the canvas ([x, y] from its top left), as [r, g, b]
    // (a promise: the worker's canvas is read by the worker).
    pixels: (points) => {
      prepare();
      const width = size.width;
      return Promise.resolve(renderer.read()).then((data) => points.map(([x, y]) =>
        Array.from(data.subarray(4 * (y * width + x), 4 * (y * width + x) + 3))));
    },
  };

  // ---- the layout ----------------------------------------------------------------------------

  function isWhole(value) { return typeof value === 'number' && Number.isFinite(value) && Math.floor(value) === value; }

  function bound() {
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    const xs = lamps.x, ys = lamps.y, rs = lamps.r;
    for (let i = 0; i < lamps.count; ++i) {
      const x = xs[i], y = ys[i], r = rs[i];
      if (!(r > 0) || !Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(r)) continue;
      if (x - r < minX) minX = x - r;
      if (x + r > maxX) maxX = x + r;
      if (y - r < minY) minY = y - r;
      if (y + r > maxY) maxY = y + r;
    }
    if (minX > maxX) minX = maxX = minY = maxY = 0;
    Object.assign(lamps, { minX, minY, maxX, maxY });
  }

  // The JSON preview's lamps.
  function readLamps(list) {
    if (!Array.isArray(list) || list.length < 1 || list.length > LAMP_LIMIT) return false;
    const n = list.length;
    lamps.count = n;
    lamps.background = n;
    lamps.x = new Float64Array(n); lamps.y = new Float64Array(n); lamps.r = new Float64Array(n);
    lamps.base = new Uint8Array(3 * n); lamps.slot = new Int32Array(n).fill(-1); lamps.ids = new Array(n);
    for (let i = 0; i < n; ++i) {
      const lamp = list[i];
      if (!lamp || typeof lamp !== 'object') return false;
      const x = typeof lamp.x === 'number' ? lamp.x : 0;
      const y = typeof lamp.y === 'number' ? lamp.y : 0;
      const r = typeof lamp.radius === 'number' ? lamp.radius : 0;
      const rgb = lamp.rgb;
      if (typeof lamp.id !== 'string' || !lamp.id || !Array.isArray(rgb) || rgb.length !== 3 || !(r > 0)
          || !Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(r)) return false;
      for (let c = 0; c < 3; ++c) {
        if (!isWhole(rgb[c]) || rgb[c] < 0 || rgb[c] > 255) return false;
        lamps.base[3 * i + c] = rgb[c];
      }
      lamps.x[i] = x; lamps.y[i] = y; lamps.r[i] = r; lamps.ids[i] = lamp.id;
    }
    bound();
    return true;
  }

  // The packed layout: views on the answer's own bytes, nothing copied.
  function readPackedLayout(buffer) {
    if (buffer.byteLength < 20) return null;
    const head = new DataView(buffer);
    const magic = String.fromCharCode(head.getUint8(0), head.getUint8(1), head.getUint8(2), head.getUint8(3));
    const background = head.getUint32(8, true), slots = head.getUint32(12, true), length = head.getUint32(16, true);
    const n = background + slots;
    if (magic !== 'OVPL' || head.getUint32(4, true) !== 1 || n < 1 || n > LAMP_LIMIT || 20 + length > buffer.byteLength) {
      return null;
    }
    let header;
    try { header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 20, length))); } catch (e) { return null; }
    const at = Math.ceil((20 + length) / 4) * 4;
    if (!header || header.version_id !== versionId || !Array.isArray(header.patterns)
        || buffer.byteLength !== at + 15 * n) return null;
    lamps.count = n;
    lamps.background = background;
    lamps.x = new Float32Array(buffer, at, n);
    lamps.y = new Float32Array(buffer, at + 4 * n, n);
    lamps.r = new Float32Array(buffer, at + 8 * n, n);
    lamps.base = new Uint8Array(buffer, at + 12 * n, 3 * n);
    lamps.slot = null;
    bound();
    return { slots, patterns: header.patterns };
  }

  // ---- drawing -------------------------------------------------------------------------------

  let mapStale = true;     // the view or the canvas changed: the pixel map is made again
  let coloursStale = true; // another frame is shown
  let baseShown = false;   // every lamp's own colour was given to the renderer
  let drawPending = false;
  let lampMap = null;
  let gathered = null;     // JSON preview: every lamp's colour in the frame shown
  const size = { width: 0, height: 0 }; // the canvas's pixels

  function resize() {
    const ratio = Math.min(window.devicePixelRatio || 1, 2);
    const width = Math.max(1, Math.round(stage.clientWidth * ratio));
    const height = Math.max(1, Math.round(stage.clientHeight * ratio));
    if (size.width !== width || size.height !== height) {
      size.width = width; size.height = height;
      if (!renderer || !renderer.inWorker) { canvas.width = width; canvas.height = height; } // else the worker's
      mapStale = true;
    }
  }

  // Which lamp each pixel shows (its index + 1; 0 for none): discs filled pixel by pixel in
  // drawing order, later lamps over earlier ones.
  function makeMap() {
    const width = size.width, height = size.height;
    if (!lampMap || lampMap.length !== width * height) lampMap = new Uint32Array(width * height);
    else lampMap.fill(0);
    const fit = Math.min(Math.max(width - MARGIN, 1) / Math.max(lamps.maxX - lamps.minX, 0.001),
                         Math.max(height - MARGIN, 1) / Math.max(lamps.maxY - lamps.minY, 0.001));
    const scale = fit * view.zoom;
    const centreX = (lamps.minX + lamps.maxX) / 2, centreY = (lamps.minY + lamps.maxY) / 2;
    const originX = width / 2 + view.panX, originY = height / 2 + view.panY;
    const xs = lamps.x, ys = lamps.y, rs = lamps.r, map = lampMap;
    for (let i = 0; i < lamps.count; ++i) {
      if (!(rs[i] > 0)) continue;
      const radius = Math.max(rs[i] * scale, 1.5);
      const cx = (xs[i] - centreX) * scale + originX;
      const cy = (ys[i] - centreY) * scale + originY;
      if (!(cx + radius >= 0 && cy + radius >= 0 && cx - radius <= width && cy - radius <= height)) continue;
      const top = Math.max(0, Math.ceil(cy - radius - 0.5));
      const bottom = Math.min(height - 1, Math.floor(cy + radius - 0.5));
      const square = radius * radius;
      for (let py = top; py <= bottom; ++py) {
        const dy = py + 0.5 - cy;
        const span = Math.sqrt(square - dy * dy);
        const left = Math.max(0, Math.ceil(cx - span - 0.5));
        const right = Math.min(width - 1, Math.floor(cx + span - 0.5));
        if (right >= left) map.fill(i + 1, py * width + left, py * width + right + 1);
      }
    }
    renderer.numbers(map, width, height);
  }

  function giveColours() {
    if (!baseShown || !frameBytes) { renderer.colours(lamps.base, 0); baseShown = true; }
    if (!frameBytes) return;
    if (!lamps.slot) { renderer.colours(frameBytes, lamps.background); return; } // the slots, in slot order
    if (!gathered) gathered = lamps.base.slice();
    const slots = lamps.slot, bytes = frameBytes, limit = bytes.length;
    for (let i = 0; i < lamps.count; ++i) {
      const slot = slots[i];
      if (slot >= 0 && 3 * slot + 2 < limit) {
        gathered[3 * i] = bytes[3 * slot]; gathered[3 * i + 1] = bytes[3 * slot + 1]; gathered[3 * i + 2] = bytes[3 * slot + 2];
      }
    }
    renderer.colours(gathered, 0);
  }

  // The renderer given what changed: the canvas's size, the map, the colours.
  function prepare() {
    resize();
    if (mapStale) { makeMap(); mapStale = false; }
    if (coloursStale) { giveColours(); coloursStale = false; }
  }

  function drawNow() {
    if (!renderer || !lamps.count || renderer.lost() || renderer.waiting()) return;
    const started = performance.now();
    prepare();
    if (renderer.draw()) frameDrawn(performance.now() - started);
  }

  function frameDrawn(ms) {
    stats.framesDrawn += 1;
    stats.lastDrawMs = ms;
    if (!stats.firstFrameMs && (frameBytes || !pattern.count)) stats.firstFrameMs = performance.now();
    root.dataset.loaded = '1';
  }

  // Drawn when the browser paints next: frames shown faster than it paints are drawn once.
  function requestDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => { drawPending = false; drawNow(); publishSoon(); });
  }

  function viewChanged() { mapStale = true; requestDraw(); }

  // ---- frames --------------------------------------------------------------------------------

  function pageOf(frame) { return Math.floor(frame / pattern.perPage); }

  function pageAfter(page) { return page + 1 > pageOf(Math.max(0, pattern.count - 1)) ? 0 : page + 1; }

  // The pages worth holding after `page`: two, and more while they hold less than half a second of
  // play (a large work's page may be a single frame), within 64 MB of colours; once filling, as
  // many as FILL_BYTES holds.
  function pagesAfter(page) {
    const pageMs = pattern.perPage * 1000 / pattern.fps;
    const pageBytes = Math.max(1, 3 * pattern.slots * pattern.perPage);
    const most = filling ? Math.max(2, Math.floor(FILL_BYTES / pageBytes))
                         : Math.max(2, Math.min(16, Math.floor((64 << 20) / pageBytes)));
    const after = [];
    for (let next = pageAfter(page);
         next !== page && after.length < most && (after.length < 2 || filling || after.length * pageMs < 500);
         next = pageAfter(next)) {
      if (after.includes(next)) break;
      after.push(next);
    }
    return after;
  }

  // The page shown and those after it: playing never waits for a page, and no more are held.
  function keepPagesNear(page) {
    const wanted = new Set([page].concat(pagesAfter(page)));
    for (const [number, held] of Array.from(pages)) {
      if (!wanted.has(number)) { pages.delete(number); giveBack(held); }
    }
  }

  function validDurations(durations) {
    for (let k = 0; k < durations.length; ++k) if (!isWhole(durations[k]) || durations[k] < 1 || durations[k] > 60000) return false;
    return true;
  }

  // A JSON frame page of the program's; its frames decoded as they are shown.
  function readJsonPage(body, page) {
    const frames = body.frames_rgb_base64, durations = body.durations_ms, first = body.first_frame;
    const valid = body.version_id === versionId && isWhole(first) && first === page * pattern.perPage
      && Array.isArray(frames) && frames.length > 0 && frames.length <= pattern.perPage
      && first + frames.length <= pattern.count && Array.isArray(durations) && durations.length === frames.length
      && validDurations(durations);
    return valid ? { first, count: frames.length, durations, frame: (k) => decode(frames[k]) } : null;
  }

  // A packed frame page: its frames are views on the answer's bytes.
  function readPackedPage(buffer, page) {
    const read = buffer && readPackedHead(buffer, buffer.byteLength, page);
    if (!read) return null;
    const { at, size } = read;
    return Object.assign(read, { buffer, frame: (k) => new Uint8Array(buffer, at + k * size, size) });
  }

  // A packed page's head (`bytes`: its first bytes at least) checked against the page's `length`:
  // its frames' place and durations; null when it is not the page asked for.
  function readPackedHead(bytes, length, page) {
    if (bytes.byteLength < 56) return null;
    const head = new DataView(bytes);
    let magic = '', version = '';
    for (let i = 0; i < 4; ++i) magic += String.fromCharCode(head.getUint8(i));
    for (let i = 8; i < 44; ++i) version += String.fromCharCode(head.getUint8(i));
    const first = head.getUint32(44, true), frames = head.getUint32(48, true), slots = head.getUint32(52, true);
    const size = 3 * slots, at = 56 + 4 * frames;
    if (magic !== 'OVPF' || head.getUint32(4, true) !== 1 || version !== versionId || first !== page * pattern.perPage
        || frames < 1 || frames > pattern.perPage || first + frames > pattern.count || slots !== pattern.slots
        || length !== at + frames * size || bytes.byteLength < at) return null;
    const durations = new Uint32Array(bytes, 56, frames);
    if (!validDurations(durations)) return null;
    return { first, count: frames, durations, at, size };
  }

  // The bytes of a packed page: 56 of head, then four and the colours for each of its frames.
  function packedPageSize(page) {
    const frames = Math.min(pattern.perPage, pattern.count - page * pattern.perPage);
    return 56 + frames * (4 + 3 * pattern.slots);
  }

  // Memory of pages no longer held, read into again: the browser would otherwise gather each
  // answer in fresh, growing copies, which at a million lamps costs more than drawing it.
  const spareBuffers = [];
  function takeBuffer(size) {
    const at = spareBuffers.findIndex((buffer) => buffer.byteLength === size);
    if (at < 0) return new ArrayBuffer(size);
    stats.buffersReused += 1;
    return spareBuffers.splice(at, 1)[0];
  }
  function giveBack(page) {
    if (page.key !== undefined) { // held by the drawing worker
      if (coloursStale && frameBytes && frameBytes.key === page.key) { giveColours(); coloursStale = false; }
      renderer.release(page.key);
      return;
    }
    if (!page.buffer || (frameBytes && frameBytes.buffer === page.buffer)) return; // still drawn from
    keepSpare(page.buffer);
  }
  function keepSpare(buffer) {
    spareBuffers.push(buffer);
    if (spareBuffers.length > 4) spareBuffers.shift();
  }

  // An answer's body of exactly `size` bytes; null when it has another length.
  async function readExactly(answer, size) {
    let reader;
    try { reader = answer.body.getReader({ mode: 'byob' }); } catch (e) { return answer.arrayBuffer(); }
    let buffer = takeBuffer(size), at = 0;
    while (at < size) {
      const { value, done } = await reader.read(new Uint8Array(buffer, at, size - at));
      if (done) return null;
      buffer = value.buffer; // the read moved the memory to a new holder
      at += value.byteLength;
    }
    const { done } = await reader.read(new Uint8Array(1));
    if (!done) { reader.cancel(); return null; }
    return buffer;
  }

  // A packed page's answer, read here or, by the drawing worker, never passing through this thread.
  function readPacked(answer, page) {
    if (renderer.receive) return renderer.receive(answer, page);
    if (readByWorker) return readByWorker(answer).then((buffer) => readPackedPage(buffer, page));
    return readExactly(answer, packedPageSize(page)).then((buffer) => readPackedPage(buffer, page));
  }

  // The pages after the one shown, nearest first, a few at once.
  function fillAhead() {
    for (const next of pagesAfter(pageOf(current))) {
      if (loading.size >= LOADING_AT_ONCE) break;
      requestPage(next);
    }
  }

  function requestPage(page) {
    if (pages.has(page) || loading.has(page) || page < 0 || page > pageOf(pattern.count - 1)) return;
    loading.add(page);
    const mine = generation;
    const url = framesUrl + '?preview_version=' + encodeURIComponent(versionId) + '&pattern=' + pattern.index
      + '&page=' + page;
    let asked;
    if (askedFirstPage && pattern.index === 0 && page === 0) {
      asked = askedFirstPage.then((answer) => answer || Promise.reject(new Error('network')));
      askedFirstPage = null;
    } else {
      asked = fetch(url, { credentials: 'omit' });
    }
    asked
      .then((answer) => (answer.ok ? (packed ? readPacked(answer, page) : answer.json())
                                   : Promise.reject(new Error(String(answer.status)))))
      .then((body) => {
        if (mine !== generation) { if (body && body.key !== undefined) renderer.release(body.key); return; }
        loading.delete(page);
        const read = packed ? body : readJsonPage(body, page);
        if (!read) { fail(t('bad-page')); return; }
        stats.pagesFetched += 1;
        pages.set(page, read);
        keepPagesNear(pageOf(current));
        stats.maxPagesHeld = Math.max(stats.maxPagesHeld, pages.size);
        if (filling) {
          for (let k = 0; k < read.count; ++k) arrivals.playMs += read.durations[k];
          fillAhead();
        }
        if (buffering) { resumeWhenFilled(); return; }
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
    if (!page) { requestPage(pageOf(frame)); fillAhead(); return null; } // the next ones meanwhile
    // Stream ahead: the pages after it are asked for while this one plays.
    fillAhead();
    return { bytes: page.frame(frame - page.first), ms: page.durations[frame - page.first] };
  }

  // The slider and the status text at the frame shown.
  let statusShown = 0;
  function showPlace() {
    slider.value = String(current);
    showStatus();
    statusShown = performance.now();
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
    coloursStale = true;
    currentMs = found.ms;
    if (paged) keepPagesNear(pageOf(frame));
    requestDraw();
    if (!playing || performance.now() - statusShown >= TEXT_EVERY_MS) showPlace();
    publishSoon();
    return true;
  }

  // ---- playback ------------------------------------------------------------------------------

  function schedule(delay) {
    clearTimeout(timer);
    timer = setTimeout(tick, Math.max(0, delay));
  }

  function tick() {
    if (!playing || waitingFor >= 0 || buffering) return; // a page on its way restarts the clock when it comes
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
        startBuffering();
        break;
      }
      frame = following;
      advanced += 1;
      nextDue += paged ? page.durations[frame - page.first] : 1000 / pattern.fps;
      if (now - nextDue > 1000) nextDue = now; // after a long stall, start the clock again
    }
    stats.framesAdvanced += advanced;
    if (advanced === 0) { publishSoon(); return; }
    if (!showFrame(frame)) return;
    if (waitingFor < 0) schedule(nextDue - performance.now());
  }

  // Play waited for a page: the link is slower than play. Pages are held ahead from now on, and play
  // goes on once what is held lasts while the rest comes, as fast as it has been coming.
  function startBuffering() {
    if (!filling) { filling = true; arrivals.since = performance.now(); arrivals.playMs = 0; }
    buffering = true;
    stats.waits += 1;
    stats.lastWait = { frame: current, at: Math.round(performance.now()), loading: Array.from(loading) }; // for people
    stats.waitStart = performance.now();
    say(t('buffering'));
    fillAhead();
    publish();
  }

  function endBuffering() {
    if (!buffering) return;
    buffering = false;
    stats.waitedMs += performance.now() - stats.waitStart;
    stats.waitStart = 0;
  }

  // The play time held from the frame shown on, page after page; whole when every page to the end
  // (or, looping, every page) is held.
  function heldAhead() {
    const first = pageOf(current), last = pageOf(pattern.count - 1);
    let ms = 0, page = first;
    while (pages.has(page)) {
      const held = pages.get(page);
      for (let k = Math.max(0, current + 1 - held.first); k < held.count; ++k) ms += held.durations[k];
      if (page === last && !loopBox.checked) return { ms, whole: true };
      page = pageAfter(page);
      if (page === first) return { ms, whole: true };
    }
    return { ms, whole: false };
  }

  // Play goes on when what is held lasts until the rest of what may be held has come at the rate
  // pages have been coming (with half again to spare), or when nothing more may be held.
  function resumeWhenFilled() {
    const held = heldAhead();
    const now = performance.now();
    const rate = arrivals.playMs / Math.max(1, now - arrivals.since); // play ms come a ms
    const after = pagesAfter(pageOf(current));
    const windowMs = (after.length + 1) * pattern.perPage * 1000 / pattern.fps;
    const missing = Math.max(0, windowMs - held.ms);
    // The rate is trusted once pages have come for a second: before, a burst of small ones misleads.
    const lasts = now - arrivals.since >= 1000 && rate > 0
      && held.ms >= 1.5 * missing * Math.max(0, 1 - rate) / rate && held.ms >= Math.min(1000, windowMs);
    if (!held.whole && !lasts && !after.every((page) => pages.has(page))) {
      publish();
      return;
    }
    endBuffering();
    waitingFor = -1;
    nextDue = now;
    schedule(0);
    showStatus();
    publish();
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
    const was = playing;
    if (playing) stats.playedMs += performance.now() - stats.playStart;
    if (buffering) { endBuffering(); waitingFor = -1; } // play asks again for what it lacks
    playing = false;
    if (was && pattern.count) showPlace(); // where play stopped, not where the text last was
    clearTimeout(timer);
    playButton.textContent = t('play');
    publish();
  }

  // A preview cut to fit its budget says how much of the effect it shows.
  function showCut(chosen) {
    let note = document.getElementById('cut-note');
    const whole = isWhole(chosen.work_frame_count) ? chosen.work_frame_count : 0;
    if (!(whole > pattern.count)) { if (note) note.hidden = true; return; }
    if (!note) {
      note = document.createElement('p');
      note.className = 'status note';
      note.id = 'cut-note';
      status.after(note);
    }
    note.hidden = false;
    note.textContent = t('cut').replace('%1', count(pattern.count)).replace('%2', count(whole));
  }

  function selectPattern(index) {
    stop();
    generation += 1;
    pages.clear();
    if (renderer.forget) renderer.forget();
    loading.clear();
    waitingFor = -1;
    shown = -1;
    frameBytes = null;
    coloursStale = true;
    filling = false;
    const chosen = patterns[index];
    const fps = chosen && typeof chosen.fps === 'number' ? chosen.fps : 30;
    if (!chosen || !(fps >= 1 && fps <= 120)) { fail(t('bad-preview')); return; }
    if (!packed) {
      const slotIds = paged ? sharedSlotIds : chosen.lamp_ids_by_slot;
      if (!Array.isArray(slotIds) || slotIds.length > LAMP_LIMIT) { fail(t('bad-preview')); return; }
      const slotOf = new Map();
      for (let i = 0; i < slotIds.length; ++i) {
        if (typeof slotIds[i] !== 'string') { fail(t('bad-preview')); return; }
        slotOf.set(slotIds[i], i);
      }
      for (let i = 0; i < lamps.count; ++i) {
        const slot = slotOf.get(lamps.ids[i]);
        lamps.slot[i] = slot === undefined ? -1 : slot;
      }
      pattern.slots = slotIds.length;
      gathered = null;
    }
    pattern.index = index;
    pattern.fps = fps;
    pattern.inline = paged ? null : (Array.isArray(chosen.frames_rgb_base64) ? chosen.frames_rgb_base64 : []);
    pattern.count = paged ? chosen.frame_count : pattern.inline.length;
    pattern.perPage = paged ? chosen.frames_per_page : 0;
    if (!isWhole(pattern.count) || pattern.count < 0 || pattern.count > FRAME_LIMIT
        || (paged && !(isWhole(pattern.perPage) && pattern.perPage >= 1 && pattern.perPage <= PAGE_SIZE_LIMIT))) {
      fail(t('bad-preview'));
      return;
    }
    currentMs = 1000 / fps;
    showCut(chosen);
    slider.max = String(Math.max(0, pattern.count - 1));
    slider.disabled = pattern.count < 2;
    playButton.disabled = pattern.count < 2;
    current = 0;
    if (pattern.count > 0) showFrame(0); else { requestDraw(); showStatus(); publish(); }
  }

  // ---- start ---------------------------------------------------------------------------------

  function hashValue(name) {
    const match = new RegExp('(?:^|[#&])' + name + '=([0-9]+)').exec(location.hash);
    return match ? Number(match[1]) : null;
  }

  // The effects are listed and the first one shown (and played, unless the address says otherwise).
  function begin() {
    patterns.forEach((p, i) => {
      const option = document.createElement('option');
      option.dir = 'auto'; // an effect's name in its own direction
      option.value = String(i);
      option.textContent = p && typeof p.name === 'string' ? p.name : String(i + 1);
      patternBox.appendChild(option);
    });
    patternBox.hidden = patterns.length < 2;
    renderer.lamps(lamps.count);
    if (!patterns.length) { requestDraw(); showStatus(); publish(); return; }
    selectPattern(0);
    const frame = hashValue('frame');
    if (frame !== null && frame < pattern.count) {
      showFrame(frame);
      return; // a chosen frame stays still
    }
    if (hashValue('play') !== 0) play();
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
    begin();
  }

  function startPacked(buffer) {
    const layout = UUID.test(versionId) ? readPackedLayout(buffer) : null;
    if (!layout) { fail(t('bad-preview')); return; }
    paged = true;
    framesUrl = '/api/v1/assets/' + assetId + '/packed/frames/';
    pattern.slots = layout.slots;
    patterns = layout.patterns.slice(0, 128);
    begin();
  }

  playButton.addEventListener('click', () => (playing ? stop() : play()));
  slider.addEventListener('input', () => { const frame = Number(slider.value); stop(); showFrame(frame); });
  patternBox.addEventListener('change', () => selectPattern(Number(patternBox.value)));
  document.getElementById('fit').addEventListener('click', () => { view.zoom = 1; view.panX = view.panY = 0; viewChanged(); });
  const zoomBy = (factor) => {
    view.zoom = Math.min(64, Math.max(0.125, view.zoom * factor));
    view.panX *= factor; view.panY *= factor;
    viewChanged();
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
    const ratio = size.width / Math.max(1, stage.clientWidth);
    view.panX += (event.clientX - drag.x) * ratio; view.panY += (event.clientY - drag.y) * ratio;
    drag = { x: event.clientX, y: event.clientY };
    viewChanged();
  });
  window.addEventListener('resize', () => requestDraw());

  say(t('loading'));
  askedPreview
    .then((answer) => (answer.ok ? (packed ? answer.arrayBuffer() : answer.json())
                                 : Promise.reject(new Error(String(answer.status)))))
    .then((body) => drawingReady.then(() => (packed ? startPacked : start)(body)))
    .catch(() => fail(t('read-failed')));
})();
