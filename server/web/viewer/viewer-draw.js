// The viewer page's 2D drawing, off the page's own thread: the page hands over its canvas, the
// pixel map of lamp numbers and the frame pages it receives (as blobs: their heads are read and
// sent back for the page to check, the rest only when a frame of the page is drawn, so frames
// passed over cost nothing); each frame is then a table of the lamps' colours and one loop over
// the pixels, here, and the page's thread stays free for the visitor. Where the page draws with
// WebGL on its own thread, it has the worker only read its pages and give their bytes back.
'use strict';

let context = null, image = null, pixels = null, map = null;
let table = new Uint32Array(1);
table[0] = 0xff000000;
const pages = new Map(); // the page's key -> { blob, bytes once read }
let forgotten = 0;       // pages up to this key belong to an effect no longer shown

function colours(bytes, first) {
  const n = Math.floor(bytes.length / 3);
  if (first + n + 1 > table.length) return;
  for (let i = 0, at = 0; i < n; ++i, at += 3) // little-endian RGBA
    table[first + i + 1] = 0xff000000 | (bytes[at + 2] << 16) | (bytes[at + 1] << 8) | bytes[at];
}

function draw() {
  if (!context || !map || map.length !== pixels.length) return;
  for (let p = 0; p < pixels.length; ++p) pixels[p] = table[map[p]];
  context.putImageData(image, 0, 0);
}

// One message after another: a frame whose page is being read holds back the drawing after it.
let queue = Promise.resolve();
self.onmessage = (event) => { queue = queue.then(() => handle(event.data)).catch(() => {}); };

function handle(m) {
  switch (m.kind) {
    case 'canvas':
      context = m.canvas.getContext('2d', { alpha: false });
      break;
    case 'lamps':
      if (table.length !== m.count + 1) { table = new Uint32Array(m.count + 1); table[0] = 0xff000000; }
      break;
    case 'numbers': {
      const canvas = context.canvas;
      if (canvas.width !== m.width || canvas.height !== m.height) { canvas.width = m.width; canvas.height = m.height; }
      if (!image || image.width !== m.width || image.height !== m.height) {
        image = context.createImageData(m.width, m.height);
        pixels = new Uint32Array(image.data.buffer);
      }
      map = m.map;
      break;
    }
    case 'colours': // bytes of the page's own, copied for here
      colours(new Uint8Array(m.buffer), m.first);
      break;
    case 'blob':
      if (m.back) { // only read, for a page that draws on its own thread
        m.blob.arrayBuffer().then((buffer) => self.postMessage({ kind: 'bytes', key: m.key, buffer }, [buffer]),
                                  () => self.postMessage({ kind: 'bytes', key: m.key, buffer: null }));
        break;
      }
      if (m.key > forgotten) pages.set(m.key, { blob: m.blob, bytes: null });
      m.blob.slice(0, 56 + 4 * 256).arrayBuffer() // as many durations as a page holds
        .then((head) => self.postMessage({ kind: 'head', key: m.key, head, length: m.blob.size }, [head]),
              () => self.postMessage({ kind: 'head', key: m.key, head: null, length: 0 }));
      break;
    case 'frame': { // a frame of a page held here
      const page = pages.get(m.key);
      if (!page) break;
      if (page.bytes) { colours(new Uint8Array(page.bytes, m.at, m.length), m.first); break; }
      return page.blob.arrayBuffer().then((bytes) => {
        page.bytes = bytes;
        colours(new Uint8Array(bytes, m.at, m.length), m.first);
      });
    }
    case 'release':
      pages.delete(m.key);
      break;
    case 'forget':
      pages.clear();
      forgotten = m.upTo;
      break;
    case 'draw': {
      const started = performance.now();
      draw();
      self.postMessage({ kind: 'drawn', ms: performance.now() - started });
      break;
    }
    case 'read': {
      draw();
      const data = context.getImageData(0, 0, context.canvas.width, context.canvas.height).data;
      self.postMessage({ kind: 'read', id: m.id, data }, [data.buffer]);
      break;
    }
  }
  return undefined;
}

self.postMessage({ kind: 'ready' });
