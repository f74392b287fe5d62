// The dashboard's page: the readings from the stream and a chart of them
// (at most ~30 frames a second, thinned to one min/max pair per pixel column
// on screen, never in the data), the noise of the window as the program
// analyses it (/api/noise: statistics, histogram, spectral density, Allan
// deviation), and the controls, each sent to the API and answered with the
// module's state after it. Every chart is drawn through a painter, once on
// its canvas and, for a download, once more as SVG with the same axes.
'use strict';

const MAX_POINTS = 1 << 20;     // readings kept in the page (about 20 MB)
const FRAME_MS = 33;            // draw at most ~30 times a second
const NOISE_MS = 500;           // ask for the analysis at most twice a second
const RING_READINGS = 65536;    // what the program's ring holds, so what it can analyse
const DAC_RESET_VOLTS = 0.001;  // what a sign-on programs every DAC to
const MAX_NOTES = 200;

const data = {
  seq: new Float64Array(MAX_POINTS), t: new Float64Array(MAX_POINTS),
  volts: new Float64Array(MAX_POINTS), count: new Float64Array(MAX_POINTS),
  channel: new Int16Array(MAX_POINTS),
  start: 0, length: 0,           // a ring: index i is (start + i) % MAX_POINTS
  lastSeq: 0, received: 0, skipped: 0, latest: null,
};
// span/end: the time span and its end chosen by zoom and pan (null: the
// window selected, ending at the newest reading).
const view = { windowSeconds: 10, paused: false, pausedAt: 0, span: null, end: null,
               dirty: true, noiseDirty: true, lastDraw: 0 };
const link = { unreachable: false, clockOffset: 0 };
let moduleState = null;
let instance = null;
let stream = null;
const notes = [];

// What the tests read back: the figures the page shows, as numbers.
const kvDashboard = { histogram: null, spectrum: null, noise: null, window: null, shownFrom: 0, shownTo: 0,
                      axes: {}, segmentTimes: [], stateUpdates: 0, valueVolts: null };
window.kvDashboard = kvDashboard;
kvDashboard.latestChannel = () => (data.latest ? data.latest.channel : null);
// The readings in the window shown, oldest first, as [sequence, count].
kvDashboard.readingsShown = () => {
  const range = windowRange(), shown = [];
  for (let i = range.from; i < range.to; i++) shown.push([at(data.seq, i), at(data.count, i)]);
  return shown;
};
kvDashboard.windowChannels = () => {
  const range = windowRange(), channels = [];
  for (let i = range.from; i < range.to; i++) channels.push(at(data.channel, i));
  return channels;
};
kvDashboard.notes = notes;

function at(array, i) { return array[(data.start + i) % MAX_POINTS]; }

function addReading(r) {
  if (r.seq <= data.lastSeq) return;
  let index;
  if (data.length < MAX_POINTS) { index = (data.start + data.length) % MAX_POINTS; data.length++; }
  else { index = data.start; data.start = (data.start + 1) % MAX_POINTS; }
  data.seq[index] = r.seq; data.t[index] = r.t; data.volts[index] = r.volts; data.count[index] = r.count;
  data.channel[index] = r.channel;
  data.lastSeq = r.seq;
  data.received++;
  data.latest = r;
  view.dirty = true;
}

function clearReadings() {
  data.start = 0; data.length = 0; data.lastSeq = 0; data.latest = null;
  view.dirty = true; view.noiseDirty = true;
}

// The program's clock, as the readings carry it.
function serverNow() { return Date.now() / 1000 + link.clockOffset; }

// ---------------------------------------------------------------- units

const PREFIXES = new Map([[-15, 'f'], [-12, 'p'], [-9, 'n'], [-6, 'µ'], [-3, 'm'], [0, ''], [3, 'k']]);

function decade(x) { return Math.floor(Math.log10(x) + 1e-9); }

// The prefix for a value whose last digit shown is at 10^digit: the value's
// own thousand, but never so small that the digit falls left of the point.
function prefixFor(magnitude, digit, highest) {
  let prefix = magnitude > 0 ? 3 * Math.floor(decade(magnitude) / 3) : -Infinity;
  prefix = Math.max(prefix, 3 * Math.ceil(digit / 3));
  return Math.min(highest, Math.max(-15, prefix));
}

// value in unit with its last digit at 10^digit: "-3.21 µV", "499.770 mV".
function engineering(value, digit, unit, prefix, highest = 0) {
  if (!Number.isFinite(value)) return '–';
  const rounded = Math.round(value / Math.pow(10, digit)) * Math.pow(10, digit);
  const p = prefix === undefined ? prefixFor(Math.abs(rounded), digit, highest) : prefix;
  let text = (rounded / Math.pow(10, p)).toFixed(Math.max(0, Math.min(12, p - digit)));
  if (/^-0(\.0*)?$/.test(text)) text = text.slice(1);
  return text + ' ' + PREFIXES.get(p) + unit;
}

// The last digit a noisy reading supports: about a tenth of its σ, and no
// finer than the digit that tells two neighbouring counts apart.
function noiseDigit(sigma, resolution) {
  let step = 0;
  if (sigma > 0 && Number.isFinite(sigma)) step = sigma / 10;
  if (resolution > 0) step = Math.max(step, resolution);
  return step > 0 ? decade(step) : -6;
}

function volts(value, sigma, resolution) {
  return engineering(value, noiseDigit(sigma, resolution), 'V');
}

// Labels of a linear axis: one prefix and one number of decimals for all.
function axisLabels(ticks, step, unit) {
  const digit = decade(step * 1.0000001);
  const largest = Math.max(...ticks.map(Math.abs), Math.abs(step));
  const prefix = Math.min(0, Math.max(-15, 3 * Math.floor(decade(largest) / 3)));
  return ticks.map(v => engineering(v, digit, unit, prefix));
}

// A decade of a log axis: "100 nV/√Hz", "1 µV"; Hz and seconds without a prefix.
function decadeLabel(k, unit) {
  if (unit === 'Hz' || unit === 's') return engineering(Math.pow(10, k), k, unit, 0);
  return engineering(Math.pow(10, k), k, unit, Math.min(0, Math.max(-15, 3 * Math.floor(k / 3))));
}

function clockText(t, decimals = 0) {
  const d = new Date(t * 1000), two = n => String(n).padStart(2, '0');
  let text = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  if (decimals > 0) text += '.' + String(d.getMilliseconds()).padStart(3, '0').slice(0, decimals);
  return text;
}

// Volts per count under the settings of a reading: 10 V bipolar or 5 V
// unipolar over the word, divided by the gain.
function countVolts(r) {
  return (r.unipolar ? 5 : 10) / Math.pow(2, r.wordBits) / r.gain;
}

function formatHz(hz) {
  if (!Number.isFinite(hz)) return '–';
  return hz >= 100 ? hz.toFixed(1) + ' Hz' : hz >= 1 ? hz.toFixed(2) + ' Hz' : hz.toPrecision(2) + ' Hz';
}

// ---------------------------------------------------------------- painters

const FONT = 11;
const CHAR_WIDTH = 6.3;  // of an 11 px sans-serif digit: room for labels, alike on canvas and in SVG
function textWidth(text) { return text.length * CHAR_WIDTH; }

function canvasPainter(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const box = canvas.getBoundingClientRect();
  const w = Math.max(120, Math.round(box.width)), h = Math.max(80, Math.round(box.height));
  if (canvas.width !== Math.round(w * dpr)) canvas.width = Math.round(w * dpr);
  if (canvas.height !== Math.round(h * dpr)) canvas.height = Math.round(h * dpr);
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  return {
    w, h, dpr,
    path(segments, style) {
      g.save();
      g.strokeStyle = style.stroke || '#000'; g.lineWidth = style.width || 1;
      g.globalAlpha = style.opacity || 1; g.setLineDash(style.dash || []);
      g.beginPath();
      for (const s of segments) {
        if (s.length === 1) { g.moveTo(s[0][0] - 0.75, s[0][1]); g.lineTo(s[0][0] + 0.75, s[0][1]); continue; }
        s.forEach(([x, y], i) => (i === 0 ? g.moveTo(x, y) : g.lineTo(x, y)));
      }
      g.stroke(); g.restore();
    },
    rect(x, y, rw, rh, fill, opacity) {
      g.save(); g.globalAlpha = opacity || 1; g.fillStyle = fill; g.fillRect(x, y, rw, rh); g.restore();
    },
    text(text, x, y, o = {}) {
      g.save();
      g.font = `${o.weight || 'normal'} ${o.size || FONT}px sans-serif`;
      g.fillStyle = o.colour || '#556'; g.textAlign = o.align || 'left'; g.textBaseline = o.baseline || 'alphabetic';
      if (o.rotate) { g.translate(x, y); g.rotate(o.rotate * Math.PI / 180); g.fillText(text, 0, 0); }
      else g.fillText(text, x, y);
      g.restore();
    },
    clip(x, y, cw, ch) { g.save(); g.beginPath(); g.rect(x, y, cw, ch); g.clip(); },
    unclip() { g.restore(); },
  };
}

function escapeXml(text) {
  return String(text).replace(/[<>&"]/g, c => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;' }[c]));
}

function svgPainter(w, h) {
  const parts = [], n = v => (Math.round(v * 10) / 10).toString();
  let clips = 0, open = 0;
  return {
    w, h, dpr: 1,
    path(segments, style) {
      const d = segments.map(s => (s.length === 1
        ? `M${n(s[0][0] - 0.75)} ${n(s[0][1])}L${n(s[0][0] + 0.75)} ${n(s[0][1])}`
        : s.map(([x, y], i) => (i === 0 ? 'M' : 'L') + n(x) + ' ' + n(y)).join(''))).join('');
      if (!d) return;
      parts.push(`<path d="${d}" fill="none" stroke="${style.stroke || '#000'}" stroke-width="${style.width || 1}"` +
        (style.dash ? ` stroke-dasharray="${style.dash.join(' ')}"` : '') +
        (style.opacity ? ` stroke-opacity="${style.opacity}"` : '') + '/>');
    },
    rect(x, y, rw, rh, fill, opacity) {
      parts.push(`<rect x="${n(x)}" y="${n(y)}" width="${n(Math.max(0, rw))}" height="${n(Math.max(0, rh))}" fill="${fill}"` +
        (opacity ? ` fill-opacity="${opacity}"` : '') + '/>');
    },
    text(text, x, y, o = {}) {
      const anchor = { left: 'start', center: 'middle', right: 'end' }[o.align || 'left'];
      const baseline = o.baseline === 'middle' ? ' dominant-baseline="middle"' : o.baseline === 'top' ? ' dominant-baseline="hanging"' : '';
      const rotate = o.rotate ? ` transform="rotate(${o.rotate} ${n(x)} ${n(y)})"` : '';
      parts.push(`<text x="${n(x)}" y="${n(y)}" font-family="sans-serif" font-size="${o.size || FONT}"` +
        ` fill="${o.colour || '#556'}" text-anchor="${anchor}"${baseline}${rotate}` +
        (o.weight ? ` font-weight="${o.weight}"` : '') + `>${escapeXml(text)}</text>`);
    },
    clip(x, y, cw, ch) {
      const id = 'clip' + (++clips);
      parts.push(`<clipPath id="${id}"><rect x="${n(x)}" y="${n(y)}" width="${n(cw)}" height="${n(ch)}"/></clipPath><g clip-path="url(#${id})">`);
      open++;
    },
    unclip() { if (open > 0) { parts.push('</g>'); open--; } },
    toString() {
      return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
        `<rect width="100%" height="100%" fill="white"/>${parts.join('')}${'</g>'.repeat(open)}</svg>`;
    },
  };
}

// ---------------------------------------------------------------- axes

function niceStep(span, ticks) {
  const raw = span / Math.max(1, ticks), power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw * 0.999999) return m * power;
  return 10 * power;
}

function linearTicks(lo, hi, count) {
  const step = niceStep(hi - lo, count), ticks = [];
  for (let k = Math.ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k++) ticks.push(k * step);
  return { ticks, step };
}

const TIME_STEPS = [0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30,
                    60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400];

// Clock-time ticks, on whole steps of the local time.
function timeTicks(t0, t1, count) {
  const step = TIME_STEPS.find(s => s >= (t1 - t0) / Math.max(1, count)) || 86400;
  const zone = -new Date(t0 * 1000).getTimezoneOffset() * 60;
  const ticks = [];
  for (let k = Math.ceil((t0 + zone) / step); k * step - zone <= t1; k++) ticks.push(k * step - zone);
  const decimals = step >= 1 ? 0 : Math.ceil(-Math.log10(step) - 1e-9);
  return { ticks, step, labels: ticks.map(t => clockText(t, decimals)) };
}

// The decades between lo and hi, and the 2..9 between them.
function logTicks(lo, hi) {
  const major = [], minor = [];
  for (let k = Math.floor(Math.log10(lo)) - 1; k <= Math.ceil(Math.log10(hi)); k++) {
    const d = Math.pow(10, k);
    if (d >= lo * 0.999999 && d <= hi * 1.000001) major.push(k);
    for (let m = 2; m <= 9; m++) if (m * d > lo && m * d < hi) minor.push(m * d);
  }
  return { major, minor };
}

function decadeFloor(v) { return Math.pow(10, Math.floor(Math.log10(v) + 1e-9)); }
function decadeCeil(v) { return Math.pow(10, Math.ceil(Math.log10(v) - 1e-9)); }

// A log-log frame: decade grid, labelled decades, axis titles; its mapping.
function logFrame(p, box, xr, yr, xunit, yunit, titles, name) {
  const lx = Math.log10(xr[0]), hx = Math.log10(xr[1]), ly = Math.log10(yr[0]), hy = Math.log10(yr[1]);
  const x = v => box.left + (Math.log10(v) - lx) / (hx - lx) * box.w;
  const y = v => box.top + (hy - Math.log10(v)) / (hy - ly) * box.h;
  const xt = logTicks(xr[0], xr[1]), yt = logTicks(yr[0], yr[1]);
  const minorGrid = [], majorGrid = [];
  xt.minor.forEach(v => minorGrid.push([[x(v), box.top], [x(v), box.top + box.h]]));
  yt.minor.forEach(v => minorGrid.push([[box.left, y(v)], [box.left + box.w, y(v)]]));
  xt.major.forEach(k => majorGrid.push([[x(Math.pow(10, k)), box.top], [x(Math.pow(10, k)), box.top + box.h]]));
  yt.major.forEach(k => majorGrid.push([[box.left, y(Math.pow(10, k))], [box.left + box.w, y(Math.pow(10, k))]]));
  p.path(minorGrid, { stroke: '#eef0f4' });
  p.path(majorGrid, { stroke: '#c8ccd8' });
  p.path([[[box.left, box.top], [box.left, box.top + box.h], [box.left + box.w, box.top + box.h]]], { stroke: '#889' });
  let lastRight = -Infinity;
  const shown = { x: [], y: [] };
  xt.major.forEach(k => {
    const label = decadeLabel(k, xunit), px = x(Math.pow(10, k));
    if (px - textWidth(label) / 2 < lastRight + 4) return;
    p.text(label, px, box.top + box.h + 14, { align: 'center', colour: '#334' });
    shown.x.push(label);
    lastRight = px + textWidth(label) / 2;
  });
  yt.major.forEach(k => {
    const label = decadeLabel(k, yunit);
    p.text(label, box.left - 4, y(Math.pow(10, k)) + 4, { align: 'right', colour: '#334' });
    shown.y.push(label);
  });
  kvDashboard.axes[name] = shown;
  p.text(titles[0], box.left + box.w, box.top + box.h + 28, { align: 'right' });
  p.text(titles[1], box.left + 2, box.top - 6);
  return { x, y, xt, yt };
}

function plotBox(p, left, bottom = 34, top = 18, right = 12) {
  return { left, top, w: Math.max(10, p.w - left - right), h: Math.max(10, p.h - top - bottom) };
}

// ---------------------------------------------------------------- the window

function windowEnd() {
  if (view.end !== null) return view.end;
  if (view.paused) return view.pausedAt;
  if (data.length === 0) return 0;
  const newest = at(data.t, data.length - 1);
  // No readings coming: the time goes on, so the gap shows as it grows.
  return staleReason() ? Math.max(newest, serverNow()) : newest;
}

function windowSpan(end) {
  if (view.span !== null) return view.span;
  if (view.windowSeconds > 0) return view.windowSeconds;
  return data.length ? Math.max(end - at(data.t, 0), 1) : 10;
}

function firstAfter(t, strictly) {
  let lo = 0, hi = data.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1, v = at(data.t, mid);
    if (strictly ? v <= t : v < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// Indices [from, to) of the readings in the time window shown.
function windowRange() {
  if (data.length === 0) return { from: 0, to: 0, t0: 0, t1: 1 };
  const t1 = windowEnd(), t0 = t1 - Math.max(windowSpan(t1), 1e-3);
  return { from: firstAfter(t0, false), to: firstAfter(t1, true), t0, t1 };
}

// Longer than this between two readings is missing time: no line across it.
function gapSeconds(range) {
  const n = range.to - range.from;
  if (n < 3) return Infinity;
  const steps = [];
  for (let i = Math.max(range.from + 1, range.to - 201); i < range.to; i++) steps.push(at(data.t, i) - at(data.t, i - 1));
  steps.sort((a, b) => a - b);
  return Math.max(1.0, 5 * steps[steps.length >> 1]);
}

// ---------------------------------------------------------------- the live chart

const layouts = {};  // what each chart was last drawn with, for the pointer

function drawLive(p, range) {
  const n = range.to - range.from;
  let vmin = Infinity, vmax = -Infinity;
  for (let i = range.from; i < range.to; i++) { const v = at(data.volts, i); if (v < vmin) vmin = v; if (v > vmax) vmax = v; }
  if (!(vmax >= vmin)) { vmin = -1; vmax = 1; }
  const least = data.latest ? countVolts(data.latest) : 1e-6;
  if (vmax - vmin < 4 * least) { const mid = (vmax + vmin) / 2; vmin = mid - 2 * least; vmax = mid + 2 * least; }
  const pad = (vmax - vmin) * 0.06; vmin -= pad; vmax += pad;
  const vt = linearTicks(vmin, vmax, Math.max(3, Math.round(p.h / 45)));
  const labels = axisLabels(vt.ticks, vt.step, 'V');
  const box = plotBox(p, Math.max(...labels.map(textWidth), 30) + 10, 34, 30);
  const x = t => box.left + (t - range.t0) / (range.t1 - range.t0) * box.w;
  const y = v => box.top + (vmax - v) / (vmax - vmin) * box.h;
  layouts.live = { box, t0: range.t0, t1: range.t1 };

  const grid = vt.ticks.map(v => [[box.left, y(v)], [box.left + box.w, y(v)]]);
  const tt = timeTicks(range.t0, range.t1, Math.max(2, Math.floor(box.w / 90)));
  tt.ticks.forEach(t => grid.push([[x(t), box.top], [x(t), box.top + box.h]]));
  p.path(grid, { stroke: '#e4e6ee' });
  p.path([[[box.left, box.top], [box.left, box.top + box.h], [box.left + box.w, box.top + box.h]]], { stroke: '#889' });
  vt.ticks.forEach((v, i) => p.text(labels[i], box.left - 4, y(v) + 4, { align: 'right', colour: '#334' }));
  tt.ticks.forEach((t, i) => p.text(tt.labels[i], x(t), box.top + box.h + 14, { align: 'center', colour: '#334' }));
  p.text('local time', box.left + box.w, box.top + box.h + 28, { align: 'right' });
  p.text('volts', 4, 12);

  // Control actions and calibrations, where they happened.
  p.clip(box.left, 0, box.w, p.h);
  let row = 0;
  for (const note of notes) {
    if (note.t < range.t0 || note.t > range.t1) continue;
    const px = x(note.t);
    p.path([[[px, box.top], [px, box.top + box.h]]], { stroke: '#ef6c00', dash: [3, 3] });
    p.text(note.text, px + 3, box.top + 10 + 11 * (row++ % 3), { colour: '#b34700', size: 10 });
  }
  p.unclip();

  // One vertical min/max stroke per pixel column: the screen thins, the data
  // stays whole. A gap in time or a change of channel starts a new line.
  const gap = gapSeconds(range), segments = [], times = [];
  let segment = null, column = NaN, cmin = 0, cmax = 0;
  const columnOf = t => Math.round(x(t) * p.dpr) / p.dpr;
  const flush = () => {
    if (Number.isNaN(column)) return;
    segment.push([column, y(cmin)]);
    if (cmax !== cmin) segment.push([column, y(cmax)]);
    column = NaN;
  };
  for (let i = range.from; i < range.to; i++) {
    const t = at(data.t, i), v = at(data.volts, i);
    const broken = i > range.from && (t - at(data.t, i - 1) > gap || at(data.channel, i) !== at(data.channel, i - 1));
    if (broken || !segment) { flush(); segment = []; segments.push(segment); times.push([t, t]); }
    times[times.length - 1][1] = t;
    const px = columnOf(t);
    if (px !== column) { flush(); column = px; cmin = v; cmax = v; }
    else { if (v < cmin) cmin = v; if (v > cmax) cmax = v; }
  }
  flush();
  p.clip(box.left, box.top - 2, box.w + 2, box.h + 4);
  p.path(segments, { stroke: staleReason() ? '#8a8f99' : '#1565c0', width: 1.2 });
  p.unclip();
  if (view.select) {
    const a = Math.min(view.select.a, view.select.b), b = Math.max(view.select.a, view.select.b);
    p.rect(a, box.top, b - a, box.h, '#1565c0', 0.15);
  }
  if (view.paused || view.end !== null) p.text(view.paused ? 'paused' : 'panned: “zoom out” follows the newest again',
                                               box.left + 6, box.top - 8, { colour: '#c62828' });
  if (n === 0) p.text('no readings in this span', box.left + box.w / 2, box.top + box.h / 2, { align: 'center' });
  kvDashboard.liveTicks = { volts: labels, time: tt.labels };
  kvDashboard.segmentTimes = times;
}

function drawChart() {
  const range = windowRange();
  kvDashboard.window = range;
  if (range.to > range.from) {
    kvDashboard.shownFrom = at(data.seq, range.from);
    kvDashboard.shownTo = at(data.seq, range.to - 1);
  }
  drawLive(canvasPainter(document.getElementById('chart')), range);
  return range;
}

function chartSvg() {
  const canvas = document.getElementById('chart'), box = canvas.getBoundingClientRect();
  const p = svgPainter(Math.max(600, Math.round(box.width)), Math.max(300, Math.round(box.height)));
  drawLive(p, windowRange());
  return p.toString();
}

// ---------------------------------------------------------------- noise views

const noise = { answer: null, error: '', inFlight: false, lastQuery: '', lastAsked: 0, band: null };

// The readings after the window's last gap: a spectrum and a rate need
// evenly spaced readings, and the time a module was lost or asleep is none.
function contiguousStart(range) {
  const gap = gapSeconds(range);
  for (let i = range.to - 1; i > range.from; i--) if (at(data.t, i) - at(data.t, i - 1) > gap) return i;
  return range.from;
}

function noiseQuery(range) {
  if (range.to - range.from < 2) return null;
  const to = at(data.seq, range.to - 1);
  const from = Math.max(at(data.seq, contiguousStart(range)), to - RING_READINGS + 1, data.lastSeq - RING_READINGS + 1);
  if (from >= to) return null;
  let query = `from=${from}&to=${to}&channel=${at(data.channel, range.to - 1)}`;
  if (noise.band) query += `&band=${noise.band.lo}:${noise.band.hi}`;
  return query;
}

async function refreshNoise(range, now) {
  const query = noiseQuery(range);
  if (noise.inFlight || !query) return;
  if (query === noise.lastQuery && !view.noiseDirty) return;
  if (now - noise.lastAsked < NOISE_MS && !view.noiseDirty) return;
  noise.inFlight = true; noise.lastAsked = now; noise.lastQuery = query; view.noiseDirty = false;
  try {
    const response = await fetch('/api/noise?' + query);
    const answer = await response.json().catch(() => ({ error: 'unreadable answer' }));
    if (response.ok) { noise.answer = answer; noise.error = ''; }
    else noise.error = answer.error || `the analysis is not available (${response.status})`;
  } catch (error) {
    noise.error = 'the program does not answer';
  } finally {
    noise.inFlight = false;
  }
  drawNoise();
}

function readingResolution() { return data.latest ? countVolts(data.latest) : 0; }

function drawHistogramView(p, a) {
  const hist = a && a.histogram;
  if (!hist || !hist.counts || hist.counts.length === 0) {
    p.text(noise.error || 'waiting for readings', p.w / 2, p.h / 2, { align: 'center' }); return;
  }
  const edges = hist.edgesVolts, counts = hist.counts, s = a.stats;
  const lo = edges[0], hi = edges[edges.length - 1];
  const mean = s.meanVolts, sigma = s.sigmaVolts;
  const gauss = v => (sigma > 0 ? a.n * (hi - lo) / counts.length / (sigma * Math.sqrt(2 * Math.PI))
                                * Math.exp(-0.5 * ((v - mean) / sigma) ** 2) : 0);
  let top = Math.max(...counts, sigma > 0 ? gauss(mean) : 0, 1);
  const yt = linearTicks(0, top * 1.08, Math.max(3, Math.round(p.h / 50)));
  top = Math.max(top * 1.08, yt.ticks[yt.ticks.length - 1]);
  const ylabels = yt.ticks.map(v => String(Math.round(v)));
  const box = plotBox(p, Math.max(...ylabels.map(textWidth), 20) + 10, 34, 18);
  const xlo = Math.min(lo, mean - 3 * sigma), xhi = Math.max(hi, mean + 3 * sigma);
  const span = xhi > xlo ? xhi - xlo : 1e-6;
  const x = v => box.left + (v - xlo) / span * box.w;
  const y = c => box.top + box.h - c / top * box.h;
  const xt = linearTicks(xlo, xlo + span, Math.max(3, Math.floor(box.w / 70)));
  const xlabels = axisLabels(xt.ticks, xt.step, 'V');
  p.path(yt.ticks.map(c => [[box.left, y(c)], [box.left + box.w, y(c)]]).concat(
    xt.ticks.map(v => [[x(v), box.top], [x(v), box.top + box.h]])), { stroke: '#eceef3' });
  counts.forEach((c, i) => {
    const x0 = x(edges[i]), x1 = x(edges[i + 1]);
    p.rect(x0 + 0.5, y(c), Math.max(1, x1 - x0 - 1), box.top + box.h - y(c), '#7e57c2', 0.85);
  });
  if (sigma > 0) {
    const curve = [];
    for (let k = 0; k <= 120; k++) { const v = xlo + span * k / 120; curve.push([x(v), y(gauss(v))]); }
    p.path([curve], { stroke: '#d81b60', width: 1.5 });
  }
  p.path([[[x(mean), box.top], [x(mean), box.top + box.h]]], { stroke: '#1d2330', width: 1.5 });
  p.path([[[x(mean - sigma), box.top], [x(mean - sigma), box.top + box.h]],
          [[x(mean + sigma), box.top], [x(mean + sigma), box.top + box.h]]], { stroke: '#1d2330', dash: [4, 3] });
  p.text('mean', x(mean) + 3, box.top + 10, { colour: '#1d2330' });
  p.text('−σ', x(mean - sigma) - 3, box.top + 10, { align: 'right', colour: '#1d2330' });
  p.text('+σ', x(mean + sigma) + 3, box.top + 22, { colour: '#1d2330' });
  p.path([[[box.left, box.top], [box.left, box.top + box.h], [box.left + box.w, box.top + box.h]]], { stroke: '#889' });
  yt.ticks.forEach((c, i) => p.text(ylabels[i], box.left - 4, y(c) + 4, { align: 'right', colour: '#334' }));
  let lastRight = -Infinity;
  xt.ticks.forEach((v, i) => {
    const px = x(v), half = textWidth(xlabels[i]) / 2;
    if (px - half < lastRight + 6) return;
    p.text(xlabels[i], px, box.top + box.h + 14, { align: 'center', colour: '#334' });
    lastRight = px + half;
  });
  p.text('volts', box.left + box.w, box.top + box.h + 28, { align: 'right' });
  p.text('readings', box.left + 2, box.top - 6);
  kvDashboard.histogramTicks = xlabels;
}

function drawSpectrumView(p, a) {
  const asd = a && a.asd;
  if (!asd || !asd.hz || asd.hz.length < 3) {
    p.text(noise.error || 'waiting for readings', p.w / 2, p.h / 2, { align: 'center' }); return;
  }
  const points = [];
  asd.hz.forEach((f, i) => { if (f > 0 && asd.vPerRootHz[i] > 0) points.push([f, asd.vPerRootHz[i]]); });
  if (points.length < 2) { p.text('no spectrum', p.w / 2, p.h / 2, { align: 'center' }); return; }
  const nyquist = a.nyquistHz || points[points.length - 1][0];
  const xr = [decadeFloor(points[0][0]), Math.max(nyquist, points[points.length - 1][0])];
  let ymin = Math.min(...points.map(q => q[1])), ymax = Math.max(...points.map(q => q[1]));
  const yr = [decadeFloor(ymin), Math.max(decadeCeil(ymax), decadeFloor(ymin) * 10)];
  const box = plotBox(p, 78, 34, 18, 14);
  const f = logFrame(p, box, xr, yr, 'Hz', 'V/√Hz', ['frequency', 'V/√Hz'], 'spectrum');
  layouts.spectrum = { box, xr };
  if (a.aliased) {
    const from = Math.max(xr[0], a.foldedFromHz || xr[0]);
    p.rect(f.x(from), box.top, f.x(xr[1]) - f.x(from), box.h, '#e53935', 0.12);
    p.text('folded', f.x(xr[1]) - 4, box.top + box.h - 6, { align: 'right', colour: '#c62828' });
  }
  const band = noise.band && a.band;  // shaded once chosen: the whole band is the default
  if (band && band.hiHz > band.loHz) {
    const b0 = Math.max(band.loHz, xr[0]), b1 = Math.min(band.hiHz, xr[1]);
    if (b1 > b0) p.rect(f.x(b0), box.top, f.x(b1) - f.x(b0), box.h, '#00897b', 0.13);
  }
  if (view.bandSelect) {
    const s0 = Math.min(view.bandSelect.a, view.bandSelect.b), s1 = Math.max(view.bandSelect.a, view.bandSelect.b);
    p.rect(s0, box.top, s1 - s0, box.h, '#00897b', 0.2);
  }
  p.clip(box.left, box.top, box.w, box.h);
  p.path([points.map(([hz, v]) => [f.x(hz), f.y(v)])], { stroke: '#00838f', width: 1.2 });
  if (asd.floorVPerRootHz > 0) {
    const fy = f.y(asd.floorVPerRootHz);
    p.path([[[box.left, fy], [box.left + box.w, fy]]], { stroke: '#ef6c00', dash: [6, 4] });
    p.text(`floor ${floorText(asd)}`, box.left + 4, fy - 4, { colour: '#b34700' });
  }
  (a.peaks || []).slice(0, 8).forEach((peak, i) => {
    if (!(peak.hz > 0 && peak.vPerRootHz > 0)) return;
    const px = f.x(peak.hz), py = f.y(peak.vPerRootHz);
    p.path([[[px - 4, py - 10], [px, py - 3], [px + 4, py - 10], [px - 4, py - 10]]], { stroke: '#c62828', width: 1.5 });
    const label = peak.label || (peak.foldedFromHz ? `${formatHz(peak.hz)}, folded from ${formatHz(peak.foldedFromHz)}?`
                                                   : formatHz(peak.hz));
    p.text(label, Math.min(px + 5, box.left + box.w - textWidth(label)), Math.max(box.top + 10, py - 12 - 11 * (i % 2)),
           { colour: '#c62828', size: 10 });
  });
  p.unclip();
}

function floorText(asd) {
  const nv = asd.floorNvPerRootHz !== undefined ? asd.floorNvPerRootHz : asd.floorVPerRootHz * 1e9;
  const text = (nv >= 100 ? nv.toFixed(0) : nv >= 10 ? nv.toFixed(1) : nv.toFixed(2)) + ' nV/√Hz';
  return nv >= 10000 ? `${text} (${engineering(nv * 1e-9, decade(nv * 1e-9) - 2, 'V/√Hz')})` : text;
}

function drawAllanView(p, a) {
  const allan = a && a.allan;
  const points = [];
  if (allan && allan.tauSeconds) allan.tauSeconds.forEach((tau, i) => { if (tau > 0 && allan.adevVolts[i] > 0) points.push([tau, allan.adevVolts[i]]); });
  if (points.length < 2) {
    p.text(noise.error || (a ? 'too few readings for an Allan deviation' : 'waiting for readings'), p.w / 2, p.h / 2, { align: 'center' });
    return;
  }
  const xr = [decadeFloor(points[0][0]), decadeCeil(points[points.length - 1][0])];
  const ymin = Math.min(...points.map(q => q[1])), ymax = Math.max(...points.map(q => q[1]));
  const yr = [decadeFloor(ymin), Math.max(decadeCeil(ymax), decadeFloor(ymin) * 10)];
  const box = plotBox(p, 64, 34, 18, 14);
  const f = logFrame(p, box, xr, yr, 's', 'V', ['averaging time τ', 'Allan deviation'], 'allan');
  p.clip(box.left, box.top, box.w, box.h);
  // White noise alone falls as τ^-1/2 from the first point: drift is where the curve leaves it.
  const [tau0, dev0] = points[0];
  p.path([[[f.x(tau0), f.y(dev0)], [f.x(xr[1]), f.y(dev0 * Math.sqrt(tau0 / xr[1]))]]], { stroke: '#9aa0ac', dash: [5, 4] });
  p.path([points.map(([tau, dev]) => [f.x(tau), f.y(dev)])], { stroke: '#2e7d32', width: 1.5 });
  points.forEach(([tau, dev]) => p.rect(f.x(tau) - 1.5, f.y(dev) - 1.5, 3, 3, '#2e7d32'));
  p.unclip();
  p.text('white noise τ^-1/2', box.left + box.w - 4, box.top + 12, { align: 'right', colour: '#778' });
}

const NOISE_VIEWS = { histogram: drawHistogramView, spectrum: drawSpectrumView, allan: drawAllanView };

function noiseSvg(name) {
  const box = document.getElementById(name).getBoundingClientRect();
  const p = svgPainter(Math.max(480, Math.round(box.width)), Math.max(260, Math.round(box.height)));
  NOISE_VIEWS[name](p, noise.answer);
  return p.toString();
}

function setText(id, text) { const e = document.getElementById(id); if (e.textContent !== text) e.textContent = text; }

function drawNoise() {
  const a = noise.answer;
  for (const [name, draw] of Object.entries(NOISE_VIEWS)) draw(canvasPainter(document.getElementById(name)), a);
  kvDashboard.noise = a;
  if (!a || !a.stats) {
    setText('histogram-stats', noise.error || 'waiting for readings');
    setText('spectrum-stats', noise.error || 'waiting for readings');
    kvDashboard.histogram = null; kvDashboard.spectrum = null;
    showAliasing(null);
    return;
  }
  const s = a.stats, lsb = readingResolution(), sig = s.sigmaVolts;
  // A noise figure to three digits, or to a tenth of a count when that is coarser.
  const precise = v => volts(v, sig, lsb);
  const noiseFigure = v => engineering(v, v > 0 ? Math.max(decade(v) - 2, decade(lsb || v) - 1) : -9, 'V');
  setText('noise-mean', `${precise(s.meanVolts)}  (${s.meanCount.toFixed(1)} counts)`);
  setText('noise-rms', `${noiseFigure(s.sigmaVolts)}  (${s.sigmaCounts.toFixed(2)} counts)`);
  setText('noise-pp', `${noiseFigure(s.peakToPeakVolts)}  (${Math.round(s.peakToPeakCounts)} counts)`);
  setText('noise-effective', s.effectiveBits.toFixed(1) + ' bits');
  setText('noise-free', s.noiseFreeBits.toFixed(1) + ' bits');
  setText('noise-floor', a.asd && a.asd.floorVPerRootHz > 0 ? floorText(a.asd) : '–');
  setText('band-rms', a.band && a.band.hiHz > a.band.loHz
    ? `${noiseFigure(a.band.rmsVolts)} RMS from ${formatHz(a.band.loHz)} to ${formatHz(a.band.hiHz)}`
    : 'choose a band below the spectrum');
  const range = kvDashboard.window, cut = range && range.to > range.from && contiguousStart(range) > range.from;
  setText('noise-source', `${a.n} readings of channel ${a.channel}, sequence ${a.from} to ${a.to}` +
          (cut ? ', those since the last gap' : ''));
  setText('histogram-stats', `n ${a.n}  mean ${precise(s.meanVolts)}  σ ${noiseFigure(s.sigmaVolts)}  ` +
          `p-p ${noiseFigure(s.peakToPeakVolts)}`);
  const peaks = a.peaks || [];
  const strongest = peaks.length ? peaks.reduce((m, q) => (q.vPerRootHz > m.vPerRootHz ? q : m)) : null;
  setText('spectrum-stats', (strongest ? `peak ${formatHz(strongest.hz)}${strongest.label ? ' (' + strongest.label + ')' : ''}, ` +
            `${noiseFigure(strongest.amplitudeVolts)} amplitude; ` : 'no peak; ') +
          (a.asd ? `${a.asd.segments} ${a.asd.window === 'hann' ? 'Hann' : a.asd.window} segment(s) of ${a.asd.segmentLength}, ` : '') +
          `${formatHz(a.deliveredRateHz)} delivered, up to ${formatHz(a.nyquistHz)}`);
  const allan = a.allan && a.allan.tauSeconds || [];
  setText('allan-stats', allan.length ? `τ from ${allan[0].toPrecision(2)} s to ${allan[allan.length - 1].toPrecision(3)} s` : '–');
  kvDashboard.histogram = { n: a.n, mean: s.meanCount, sd: s.sigmaCounts, peakToPeak: s.peakToPeakCounts,
                            effectiveBits: s.effectiveBits, noiseFreeBits: s.noiseFreeBits,
                            meanVolts: s.meanVolts, sdVolts: s.sigmaVolts };
  const hz = a.asd ? a.asd.hz : [];
  kvDashboard.spectrum = { rate: a.deliveredRateHz, peakHz: strongest ? strongest.hz : NaN,
                           peakAsd: strongest ? strongest.vPerRootHz : NaN,
                           binHz: a.asd && a.asd.binHz ? a.asd.binHz : hz.length > 1 ? hz[1] - hz[0] : NaN, segments: a.asd && a.asd.segments };
  showAliasing(a);
}

// The histogram and the spectrum as the last answer left them (kept for
// the figures that time the page's drawing).
function drawHistogram() { drawHistogramView(canvasPainter(document.getElementById('histogram')), noise.answer); }
function drawSpectrum() { drawSpectrumView(canvasPainter(document.getElementById('spectrum')), noise.answer); }

function showAliasing(a) {
  const warning = document.getElementById('alias-warning');
  if (a && a.setRateHz) setText('rate', formatHz(a.setRateHz));
  if (a && a.deliveredRateHz) setText('reading-rate', a.deliveredRateHz.toFixed(1));
  if (!a || !a.aliased) { warning.hidden = true; return; }
  const baud = moduleState && moduleState.baud ? ` at ${moduleState.baud} baud` : '';
  warning.hidden = false;
  setText('alias-warning', `The line${baud} delivers ${a.deliveredRateHz.toFixed(1)} readings/s, fewer than the ` +
    `${a.setRateHz.toFixed(1)} Hz set. The spectrum is that of the readings delivered: it reaches ` +
    `${formatHz(a.nyquistHz)}, and anything above that folds back below it ` +
    (a.foldedFromHz > 0 ? `(the shaded part, from ${formatHz(a.foldedFromHz)})` : '(shaded: all of it)') +
    ', so a peak there may lie elsewhere. A lower sample rate or more averaging avoids it.');
}

// ---------------------------------------------------------------- figures

function staleReason() {
  if (!data.latest) return '';
  if (link.unreachable) return 'the program does not answer';
  if (moduleState && moduleState.connection !== 'signed on') return 'module lost';
  if (moduleState && moduleState.settings && moduleState.settings.asleep) return 'asleep';
  return '';
}

function drawFigures(range) {
  const r = data.latest;
  setText('reading-count', String(data.received));
  const reason = staleReason();
  document.body.classList.toggle('stale', reason !== '');
  const note = document.getElementById('stale-note');
  note.hidden = reason === '';
  if (reason) setText('stale-note', `last reading at ${clockText(r.t)} (${reason})`);
  if (!r) { setText('value', '–'); return; }
  const sigma = noise.answer && noise.answer.stats ? noise.answer.stats.sigmaVolts : 0;
  setText('value', volts(r.volts, sigma, countVolts(r)));
  kvDashboard.valueVolts = r.volts;
  setText('count', String(r.count));
  setText('channel', r.channel + ' (ext ' + r.ext + ')');
  if (!(noise.answer && noise.answer.setRateHz)) setText('rate', formatHz(r.sampleRateHz));
  setText('averaging-shown', String(r.averaging));
  if (!(noise.answer && noise.answer.deliveredRateHz) && range && range.to - range.from > 1) {
    const seconds = at(data.t, range.to - 1) - at(data.t, range.from);
    if (seconds > 0) setText('reading-rate', ((range.to - range.from - 1) / seconds).toFixed(1));
  }
}

function frame(now) {
  requestAnimationFrame(frame);
  // A stale chart keeps moving: the time goes on without readings.
  if (staleReason() && view.end === null && !view.paused && now - view.lastDraw > 1000) view.dirty = true;
  if (!view.dirty || now - view.lastDraw < FRAME_MS) return;
  view.lastDraw = now; view.dirty = false;
  const range = drawChart();
  refreshNoise(range, now);
  drawFigures(range);
  const csv = document.getElementById('download-csv');
  csv.href = `/api/readings.csv?from=${kvDashboard.shownFrom}&to=${kvDashboard.shownTo}`;
}

// ---------------------------------------------------------------- state

// An input the user has typed into is theirs until it is sent or cancelled:
// no state update writes over it, focused or not.
function edited(element) { return element.classList.contains('edited'); }
function markEdited(element, on) { element.classList.toggle('edited', on); }

function setValue(id, value) {
  const element = document.getElementById(id);
  if (edited(element) || document.activeElement === element) return;
  if (element.value !== String(value)) element.value = String(value);
}

function showState(state) {
  const previous = moduleState;
  moduleState = state;
  kvDashboard.stateUpdates++;
  if (instance !== null && state.instance !== instance) clearReadings();
  instance = state.instance;
  const badge = document.getElementById('connection');
  badge.textContent = state.connection === 'module lost' ? 'module lost, reconnecting' : state.connection;
  badge.className = 'connection ' + ({ 'signed on': 'signed-on', 'signing on': 'signing-on', 'module lost': 'lost' }[state.connection] || '');
  document.getElementById('connection-message').textContent = state.message || '';
  document.getElementById('port').textContent = `${state.port} ${state.device} ${state.baud} baud, version ${state.firmwareVersion}`;
  view.dirty = true;
  const s = state.settings;
  if (!s) return;
  setValue('set-channel', s.channel); setValue('set-ext', s.ext); setValue('set-gain', s.gain);
  setValue('set-wordBits', s.wordBits); setValue('set-polarity', s.polarity);
  setValue('set-averaging', s.averaging); setValue('set-filter', s.filter);
  const filter = document.getElementById('set-filter');
  (state.filters || []).forEach((label, i) => { if (filter.options[i]) filter.options[i].textContent = label; });
  setValue('set-sampleRateHz', Number(s.sampleRateHz.toFixed(3)));
  const standby = document.getElementById('set-standby');
  if (!edited(standby)) standby.checked = s.standby;
  document.getElementById('asleep').textContent = s.asleep ? 'asleep' : 'awake';
  const dacSelect = document.getElementById('dac-output');
  if (dacSelect.options.length !== state.dacs.length) {
    dacSelect.innerHTML = '';
    state.dacs.forEach(d => dacSelect.add(new Option(String(d.output), String(d.output))));
  }
  document.getElementById('dac-values').textContent =
    state.dacs.map(d => `DAC ${d.output}: ${d.volts.toFixed(3)} V`).join('  ');
  tellDacReset(previous, state);
  if (state.outputCode !== null) setValue('output-code', state.outputCode);
  if (state.digitalInputs !== null) {
    document.getElementById('digital-inputs').textContent =
      `${state.digitalInputs} (${state.digitalInputs.toString(2).padStart(8, '0')}, bits 7..0)`;
  }
  fillScanForm(state.scanConfiguration);
  if (state.scan) showScan(state.scan);
  if (state.noise) {
    const spread = state.noise.spreadVolts;
    document.getElementById('spread').textContent =
      spread === null ? '–' : engineering(spread, noiseDigit(0, readingResolution() || 1e-6), 'V');
    document.getElementById('resolution').textContent = state.noise.resolutionBits + ' bits';
  }
}

// Every sign-on programs the DACs to 0.001 V, a wake's too: say so when
// that undid values set before it.
const dacs = { wakePosted: false };
function tellDacReset(previous, state) {
  if (!previous || !previous.dacs || !state.dacs || state.dacs.length === 0) return;
  const atReset = d => Math.abs(d.volts - DAC_RESET_VOLTS) < 5e-4;
  const wasSet = previous.dacs.filter(d => !atReset(d));
  if (wasSet.length === 0 || !state.dacs.every(atReset)) return;
  const cause = dacs.wakePosted || (previous.settings && previous.settings.asleep) ? 'The wake' : 'Signing on again';
  const note = document.getElementById('dac-note');
  note.hidden = false;
  note.textContent = `${cause} reset the DACs to 0.001 V (they were ` +
    wasSet.map(d => `DAC ${d.output}: ${d.volts.toFixed(3)} V`).join(', ') + '). Set them again if they drive anything.';
  addNote('DACs reset to 0.001 V');
}

// ---------------------------------------------------------------- actions

function addNote(text) {
  const t = serverNow();
  notes.push({ t, text });
  if (notes.length > MAX_NOTES) notes.shift();
  const list = document.getElementById('notes');
  const item = document.createElement('li');
  item.textContent = `${clockText(t)}  ${text}`;
  list.prepend(item);
  while (list.children.length > MAX_NOTES) list.lastChild.remove();
  view.dirty = true;
}

const SETTING_NAMES = { channel: 'channel', ext: 'ext', gain: 'gain', wordBits: 'word length', polarity: 'polarity',
                        averaging: 'averaging', filter: 'filter', sampleRateHz: 'sample rate', standby: 'standby' };

function describeAction(action, body) {
  switch (action) {
    case 'settings': return Object.entries(body).map(([k, v]) =>
      `${SETTING_NAMES[k] || k} ${k === 'sampleRateHz' ? v + ' Hz' : k === 'standby' ? (v ? 'on' : 'off') : v}`).join(', ');
    case 'output': return `digital output ${body.code}`;
    case 'dac': return `DAC ${body.output} ${body.volts} V`;
    case 'calibrate': return `${body.kind} calibration`;
    case 'spread': return 'MAX-MIN reset';
    case 'sleep': return 'sleep';
    case 'wake': return 'wake';
    case 'scan': return 'scan started';
    case 'scanstop': return 'scan stopped';
    default: return '';
  }
}

async function post(action, body) {
  document.querySelectorAll('.refusal').forEach(e => { e.textContent = ''; });
  if (action === 'wake') dacs.wakePosted = true;
  let response;
  try {
    response = await fetch('/api/' + action, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}),
    });
  } catch (error) {
    document.getElementById('action-result').textContent = 'the program does not answer';
    dacs.wakePosted = false;
    return null;
  }
  const answer = await response.json().catch(() => ({ error: 'unreadable answer' }));
  if (!response.ok) {
    const next = answer.field && document.querySelector(`.refusal[data-for="${answer.field}"]`);
    (next || document.getElementById('action-result')).textContent = answer.error +
      (answer.advice && answer.advice.length ? ' (' + answer.advice.join(' ') + ')' : '');
    dacs.wakePosted = false;
    if (moduleState) showState(moduleState);
    return null;
  }
  const text = describeAction(action, body || {});
  if (text) addNote(text);
  if (action === 'dac') document.getElementById('dac-note').hidden = true;
  showState(answer);
  dacs.wakePosted = false;
  return answer;
}

function fillSelect(id, values, label) {
  const select = document.getElementById(id);
  values.forEach(v => select.add(new Option(label ? label(v) : String(v), String(v))));
}

// Sends what an input holds; it is the user's until the answer comes, and
// stays theirs (marked) when it is refused.
async function send(element, action, body) {
  markEdited(element, true);
  const answer = await post(action, body);
  if (answer) { markEdited(element, false); showState(answer); }
  return answer;
}

function trackEdits(element) {
  element.addEventListener('input', () => markEdited(element, true));
  element.addEventListener('change', () => { if (element.dataset.apply) markEdited(element, true); });
  element.addEventListener('keydown', e => {
    if (e.key === 'Enter' && element.dataset.apply) {
      e.preventDefault();
      document.getElementById(element.dataset.apply).click();
    } else if (e.key === 'Escape') {
      markEdited(element, false);
      element.blur();
      if (moduleState) showState(moduleState);
    }
  });
}

function setUpControls() {
  fillSelect('set-channel', [0, 1, 2, 3, 4, 5, 6, 7]);
  fillSelect('set-ext', Array.from({ length: 16 }, (_, i) => i));
  fillSelect('set-gain', [1, 2, 4, 8, 16, 32, 64, 128]);
  fillSelect('set-averaging', Array.from({ length: 16 }, (_, i) => 1 << i));
  fillSelect('set-filter', [0, 1, 2]);
  const numeric = new Set(['channel', 'ext', 'gain', 'wordBits', 'averaging', 'filter']);
  document.querySelectorAll('select[data-setting]').forEach(select => {
    select.addEventListener('change', async () => {
      const name = select.dataset.setting;
      if (!await send(select, 'settings', { [name]: numeric.has(name) ? Number(select.value) : select.value })) {
        markEdited(select, false);
        if (moduleState) showState(moduleState);
      }
    });
  });
  document.querySelectorAll('#controls input, #band-lo, #band-hi').forEach(trackEdits);
  const standby = document.getElementById('set-standby');
  standby.addEventListener('change', async () => {
    if (!await send(standby, 'settings', { standby: standby.checked })) { markEdited(standby, false); if (moduleState) showState(moduleState); }
  });
  const rate = document.getElementById('set-sampleRateHz');
  document.getElementById('apply-rate').addEventListener('click', () => send(rate, 'settings', { sampleRateHz: Number(rate.value) }));
  const output = document.getElementById('output-code');
  document.getElementById('apply-output').addEventListener('click', () => send(output, 'output', { code: Number(output.value) }));
  const dacVolts = document.getElementById('dac-volts');
  document.getElementById('apply-dac').addEventListener('click', () =>
    send(dacVolts, 'dac', { output: Number(document.getElementById('dac-output').value), volts: Number(dacVolts.value) }));
  document.getElementById('read-inputs').addEventListener('click', () => post('inputs'));
  document.getElementById('checksum').addEventListener('click', async () => {
    const answer = await post('checksum');
    document.getElementById('checksum-result').textContent = answer ? 'checksum ok' : '';
  });
  document.querySelectorAll('[data-calibrate]').forEach(button => button.addEventListener('click', async () => {
    const answer = await post('calibrate', { kind: button.dataset.calibrate });
    document.getElementById('calibration-result').textContent = answer ? button.dataset.calibrate + ' calibration done' : '';
  }));
  document.getElementById('reset-spread').addEventListener('click', () => post('spread'));
  document.getElementById('sleep').addEventListener('click', () => post('sleep'));
  document.getElementById('wake').addEventListener('click', () => post('wake'));
  setUpChartTools();
  setUpBand();
  document.getElementById('download-png').addEventListener('click', e => {
    e.currentTarget.href = document.getElementById('chart').toDataURL('image/png');
  });
  document.getElementById('download-svg').addEventListener('click', e => {
    e.currentTarget.href = URL.createObjectURL(new Blob([chartSvg()], { type: 'image/svg+xml' }));
  });
  document.querySelectorAll('[data-svg]').forEach(link => link.addEventListener('click', e => {
    e.currentTarget.href = URL.createObjectURL(new Blob([noiseSvg(link.dataset.svg)], { type: 'image/svg+xml' }));
  }));
  const redraw = () => { view.dirty = true; drawNoise(); if (scans.rows.length) drawScans(); };
  if (window.ResizeObserver) new ResizeObserver(redraw).observe(document.querySelector('main'));
  else window.addEventListener('resize', redraw);
  matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`).addEventListener('change', redraw);
}

// Pan by drag; zoom on a span chosen by shift-drag (or after "zoom to a
// span"), by the wheel around the pointer; "zoom out" follows the newest again.
function setUpChartTools() {
  const chart = document.getElementById('chart');
  const spanButton = document.getElementById('zoom-span');
  const followNewest = () => { view.span = null; view.end = null; view.dirty = true; view.noiseDirty = true; };
  document.getElementById('window').addEventListener('change', e => { view.windowSeconds = Number(e.target.value); followNewest(); });
  document.getElementById('pause').addEventListener('click', e => {
    view.paused = !view.paused;
    if (view.paused && data.length) view.pausedAt = at(data.t, data.length - 1);
    if (!view.paused) view.end = null;
    e.target.textContent = view.paused ? 'resume' : 'pause';
    view.dirty = true; view.noiseDirty = true;
  });
  document.getElementById('zoom-reset').addEventListener('click', followNewest);
  spanButton.addEventListener('click', () => spanButton.setAttribute('aria-pressed', spanButton.getAttribute('aria-pressed') === 'true' ? 'false' : 'true'));
  const timeAt = clientX => {
    const l = layouts.live, r = chart.getBoundingClientRect();
    return l.t0 + (clientX - r.left - l.box.left) / l.box.w * (l.t1 - l.t0);
  };
  let drag = null;
  chart.addEventListener('pointerdown', e => {
    if (!layouts.live || e.button !== 0) return;
    const r = chart.getBoundingClientRect();
    const selecting = e.shiftKey || spanButton.getAttribute('aria-pressed') === 'true';
    drag = { x: e.clientX, selecting, t0: layouts.live.t0, t1: layouts.live.t1, moved: false };
    if (selecting) view.select = { a: e.clientX - r.left, b: e.clientX - r.left };
    chart.setPointerCapture(e.pointerId);
  });
  chart.addEventListener('pointermove', e => {
    if (!drag) return;
    const r = chart.getBoundingClientRect();
    if (Math.abs(e.clientX - drag.x) > 3) drag.moved = true;
    if (drag.selecting) { view.select.b = e.clientX - r.left; view.dirty = true; return; }
    if (!drag.moved) return;
    const seconds = (e.clientX - drag.x) / layouts.live.box.w * (drag.t1 - drag.t0);
    view.span = drag.t1 - drag.t0;
    view.end = drag.t1 - seconds;
    const newest = data.length ? at(data.t, data.length - 1) : 0;
    if (view.end >= newest && !view.paused) view.end = null;
    view.dirty = true; view.noiseDirty = true;
  });
  const release = e => {
    if (!drag) return;
    if (drag.selecting && drag.moved) {
      const a = timeAt(Math.min(drag.x, e.clientX)), b = timeAt(Math.max(drag.x, e.clientX));
      if (b - a > 1e-3) { view.span = b - a; view.end = b; }
      spanButton.setAttribute('aria-pressed', 'false');
    }
    view.select = null; drag = null; view.dirty = true; view.noiseDirty = true;
  };
  chart.addEventListener('pointerup', release);
  chart.addEventListener('pointercancel', release);
  chart.addEventListener('wheel', e => {
    if (!layouts.live) return;
    e.preventDefault();
    const l = layouts.live, factor = e.deltaY < 0 ? 0.8 : 1.25, pivot = timeAt(e.clientX);
    const span = Math.max(1e-3, (l.t1 - l.t0) * factor);
    const end = pivot + (l.t1 - pivot) * factor;
    const newest = data.length ? at(data.t, data.length - 1) : 0;
    view.span = span;
    view.end = end >= newest && !view.paused ? null : end;
    view.dirty = true; view.noiseDirty = true;
  }, { passive: false });
}

// The band the RMS noise is integrated over: typed, or dragged on the spectrum.
function setUpBand() {
  const lo = document.getElementById('band-lo'), hi = document.getElementById('band-hi');
  const apply = (a, b) => {
    if (!(b > a) || !(a >= 0)) { document.getElementById('band-rms').textContent = 'the band needs a low edge below its high edge'; return; }
    noise.band = { lo: Number(a.toPrecision(4)), hi: Number(b.toPrecision(4)) };
    lo.value = noise.band.lo; hi.value = noise.band.hi;
    markEdited(lo, false); markEdited(hi, false);
    view.noiseDirty = true; view.dirty = true;
  };
  lo.dataset.apply = hi.dataset.apply = 'band-apply';
  document.getElementById('band-apply').addEventListener('click', () => apply(Number(lo.value), Number(hi.value)));
  document.getElementById('band-clear').addEventListener('click', () => {
    noise.band = null; lo.value = ''; hi.value = ''; markEdited(lo, false); markEdited(hi, false);
    view.noiseDirty = true; view.dirty = true;
  });
  const spectrum = document.getElementById('spectrum');
  const hzAt = px => {
    const l = layouts.spectrum, lx = Math.log10(l.xr[0]), hx = Math.log10(l.xr[1]);
    return Math.pow(10, lx + (px - l.box.left) / l.box.w * (hx - lx));
  };
  let drag = null;
  spectrum.addEventListener('pointerdown', e => {
    if (!layouts.spectrum || e.button !== 0) return;
    const x = e.clientX - spectrum.getBoundingClientRect().left;
    drag = { a: x, b: x }; view.bandSelect = drag;
    spectrum.setPointerCapture(e.pointerId);
  });
  spectrum.addEventListener('pointermove', e => {
    if (!drag) return;
    drag.b = e.clientX - spectrum.getBoundingClientRect().left;
    drawSpectrum();
  });
  const release = () => {
    if (!drag) return;
    const a = Math.min(drag.a, drag.b), b = Math.max(drag.a, drag.b);
    view.bandSelect = null; drag = null;
    if (b - a > 3) apply(hzAt(a), hzAt(b)); else drawSpectrum();
  };
  spectrum.addEventListener('pointerup', release);
  spectrum.addEventListener('pointercancel', release);
}

// ---------------------------------------------------------------- scans

const scans = { run: -1, next: 0, rows: [], polling: false, formFilled: false };
kvDashboard.scanRows = () => scans.rows;

function scanKey(row) {
  return row.channel === null ? row.source : `ch ${row.channel} ctl ${row.control}`;
}

function setUpScanForm() {
  const table = document.getElementById('scan-channels');
  const codes = Array.from({ length: 16 }, (_, i) => i);
  for (let k = 0; k < 6; k++) {
    const row = table.insertRow();
    row.insertCell().textContent = String(k);
    const on = document.createElement('input');
    on.type = 'checkbox'; on.id = `scan-on-${k}`;
    row.insertCell().append(on);
    for (const end of ['from', 'to']) {
      const select = document.createElement('select');
      select.id = `scan-${end}-${k}`;
      codes.forEach(c => select.add(new Option(String(c), String(c))));
      row.insertCell().append(select);
    }
  }
  fillSelect('scan-single-channel', [0, 1, 2, 3, 4, 5]);
  fillSelect('scan-single-code', codes);
  document.getElementById('scan-start').addEventListener('click', async () => {
    const channels = [];
    for (let k = 0; k < 6; k++) {
      channels.push(document.getElementById(`scan-on-${k}`).checked
        ? [Number(document.getElementById(`scan-from-${k}`).value), Number(document.getElementById(`scan-to-${k}`).value)]
        : null);
    }
    const body = {
      type: document.getElementById('scan-type').value, channels,
      single: [Number(document.getElementById('scan-single-channel').value), Number(document.getElementById('scan-single-code').value)],
      scans: Number(document.getElementById('scan-count').value),
    };
    const interval = document.getElementById('scan-interval').value;
    if (interval !== '') body.interval = Number(interval);
    if (await post('scan', body)) { scans.rows = []; scans.next = 0; pollScan(); }
  });
  document.getElementById('scan-stop').addEventListener('click', () => post('scanstop'));
}

function fillScanForm(configuration) {
  if (scans.formFilled || !configuration) return;
  scans.formFilled = true;
  document.getElementById('scan-type').value = configuration.type;
  configuration.channels.forEach((codes, k) => {
    document.getElementById(`scan-on-${k}`).checked = codes !== null;
    if (codes) { document.getElementById(`scan-from-${k}`).value = codes[0]; document.getElementById(`scan-to-${k}`).value = codes[1]; }
  });
  document.getElementById('scan-single-channel').value = configuration.single[0];
  document.getElementById('scan-single-code').value = configuration.single[1];
  document.getElementById('scan-interval').value = Number(configuration.intervalSeconds.toFixed(4));
}

function showScan(scan) {
  const progress = document.getElementById('scan-progress');
  if (scan.running) {
    progress.textContent = `${scan.stopping ? 'stopping' : 'running'}: ${scan.read} of ${scan.wanted} scans read, ` +
      `${scan.elapsedSeconds.toFixed(1)} s, every ${scan.intervalSeconds.toFixed(4)} s`;
    pollScan();
  } else if (scan.last) {
    progress.textContent = `last run: ${scan.last.scans} scans, ${scan.last.outcome}`;
    if (scans.polling === false && scans.lastOutcome !== scan.last.outcome + scan.last.scans) {
      scans.lastOutcome = scan.last.outcome + scan.last.scans;
      fetchScanRows();
    }
  }
}

function pollScan() {
  if (scans.polling) return;
  scans.polling = true;
  const tick = async () => {
    await fetchScanRows();
    if (moduleState && moduleState.scan && moduleState.scan.running) setTimeout(tick, 500);
    else { scans.polling = false; fetchScanRows(); }
  };
  tick();
}

async function fetchScanRows() {
  try {
    const since = scans.next;
    const answer = await (await fetch('/api/scan?since=' + since)).json();
    if (answer.run !== scans.run) {
      // A new run: its rows from the first.
      scans.run = answer.run; scans.rows = []; scans.next = 0;
      if (since > 0) return fetchScanRows();
    }
    scans.rows.push(...answer.rows);
    scans.next = answer.next;
    drawScans();
  } catch (error) { /* tried again at the next state */ }
}

const SCAN_COLOURS = ['#1565c0', '#c62828', '#2e7d32', '#6a1b9a', '#ef6c00', '#00838f', '#5d4037', '#ad1457'];

// One scan channel's chart: a line per control code, volts against the
// scan number, on the channel's own scale.
function drawScanChannel(p, title, lines, last) {
  let vmin = Infinity, vmax = -Infinity;
  lines.forEach(l => l.points.forEach(([, v]) => { vmin = Math.min(vmin, v); vmax = Math.max(vmax, v); }));
  if (!(vmax > vmin)) { const mid = Number.isFinite(vmin) ? vmin : 0; vmin = mid - 1e-4; vmax = mid + 1e-4; }
  const pad = (vmax - vmin) * 0.08; vmin -= pad; vmax += pad;
  const vt = linearTicks(vmin, vmax, 4), labels = axisLabels(vt.ticks, vt.step, 'V');
  const box = plotBox(p, Math.max(...labels.map(textWidth), 30) + 10, 30, 18, 70);
  const x = n => box.left + (last > 1 ? (n - 1) / (last - 1) : 0.5) * box.w;
  const y = v => box.top + (vmax - v) / (vmax - vmin) * box.h;
  const st = linearTicks(1, Math.max(2, last), Math.max(2, Math.floor(box.w / 60)));
  const scanTicks = st.ticks.filter(n => Number.isInteger(Math.round(n * 1e6) / 1e6) && n >= 1 && n <= last);
  p.path(vt.ticks.map(v => [[box.left, y(v)], [box.left + box.w, y(v)]]), { stroke: '#eceef3' });
  p.path([[[box.left, box.top], [box.left, box.top + box.h], [box.left + box.w, box.top + box.h]]], { stroke: '#889' });
  vt.ticks.forEach((v, i) => p.text(labels[i], box.left - 4, y(v) + 4, { align: 'right', colour: '#334' }));
  scanTicks.forEach(n => p.text(String(Math.round(n)), x(n), box.top + box.h + 14, { align: 'center', colour: '#334' }));
  p.text('scan', box.left + box.w, box.top + box.h + 27, { align: 'right' });
  p.text(title, box.left + 2, box.top - 6, { colour: '#1d2330', weight: 'bold' });
  lines.forEach((line, i) => {
    const colour = SCAN_COLOURS[i % SCAN_COLOURS.length];
    p.path([line.points.map(([n, v]) => [x(n), y(v)])], { stroke: colour, width: 1.2 });
    line.points.forEach(([n, v]) => p.rect(x(n) - 1.5, y(v) - 1.5, 3, 3, colour));
    p.text(line.label, box.left + box.w + 8, box.top + 10 + 13 * i, { colour });
  });
}

function drawScans() {
  const keys = [];
  const byScan = new Map();
  for (const row of scans.rows) {
    const key = scanKey(row);
    if (!keys.includes(key)) keys.push(key);
    if (!byScan.has(row.scan)) byScan.set(row.scan, { time: row.time, values: {} });
    byScan.get(row.scan).values[key] = row;
  }
  const table = document.getElementById('scan-table');
  table.tHead.innerHTML = '';
  const head = table.tHead.insertRow();
  ['scan', 'time', ...keys].forEach(text => { const th = document.createElement('th'); th.textContent = text; head.append(th); });
  const body = table.tBodies[0];
  body.innerHTML = '';
  for (const [number, scan] of byScan) {
    const row = body.insertRow();
    row.insertCell().textContent = String(number);
    row.insertCell().textContent = scan.time.slice(11, 23);
    keys.forEach(key => { row.insertCell().textContent = scan.values[key] ? scan.values[key].volts : ''; });
  }
  // A chart per scan channel, each on its own scale.
  const channels = new Map();
  for (const row of scans.rows) {
    const name = row.channel === null ? row.source : `scan channel ${row.channel}`;
    if (!channels.has(name)) channels.set(name, new Map());
    const label = row.channel === null ? row.source : `code ${row.control}`;
    if (!channels.get(name).has(label)) channels.get(name).set(label, []);
    channels.get(name).get(label).push([row.scan, Number(row.volts)]);
  }
  const box = document.getElementById('scan-charts');
  const last = byScan.size ? Math.max(...byScan.keys()) : 1;
  const names = [...channels.keys()];
  while (box.children.length > names.length) box.lastChild.remove();
  names.forEach((name, i) => {
    let holder = box.children[i];
    if (!holder) {
      holder = document.createElement('div'); holder.className = 'chart chart-scan';
      holder.append(document.createElement('canvas')); box.append(holder);
    }
    const lines = [...channels.get(name)].map(([label, points]) => ({ label, points }));
    drawScanChannel(canvasPainter(holder.firstChild), name, lines, last);
  });
}

// ---------------------------------------------------------------- the stream

function connect() {
  if (stream) stream.close();
  stream = new EventSource('/api/stream?since=' + data.lastSeq);
  stream.addEventListener('open', () => { link.unreachable = false; view.dirty = true; });
  stream.addEventListener('state', e => { link.unreachable = false; showState(JSON.parse(e.data)); });
  stream.addEventListener('readings', e => {
    const batch = JSON.parse(e.data);
    data.skipped += batch.skipped;
    batch.readings.forEach(addReading);
    if (data.latest) link.clockOffset = data.latest.t - Date.now() / 1000;
  });
  stream.onerror = () => {
    link.unreachable = true;
    const badge = document.getElementById('connection');
    badge.textContent = 'program not reachable, reconnecting';
    badge.className = 'connection lost';
    view.dirty = true;
    // The browser retries by itself; a restarted program is found again.
  };
}

async function start() {
  setUpControls();
  setUpScanForm();
  try {
    const state = await (await fetch('/api/state')).json();
    showState(state);
    const batch = await (await fetch('/api/readings?since=' + Math.max(0, state.latest - 5000))).json();
    batch.readings.forEach(addReading);
    if (data.latest) link.clockOffset = data.latest.t - Date.now() / 1000;
  } catch (error) { /* the stream reconnects */ }
  connect();
  requestAnimationFrame(frame);
}

document.addEventListener('DOMContentLoaded', start);
