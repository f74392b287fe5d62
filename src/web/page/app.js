// The dashboard's page: the readings from the stream, a chart drawn on a
// canvas (at most ~30 frames a second, thinned to one min/max pair per pixel
// column on screen, never in the data), the histogram and the noise spectrum
// of the window, and the controls, each sent to the API and answered with
// the module's state after it.
'use strict';

const MAX_POINTS = 1 << 20;     // readings kept in the page (about 12 MB)
const FRAME_MS = 33;            // draw at most ~30 times a second
const NOISE_MS = 250;           // the histogram and the spectrum at most 4 times a second
const SPECTRUM_MAX = 4096;      // the most readings one spectrum segment takes
const SPECTRUM_SEGMENTS = 8;    // the most segments one spectrum averages

const data = {
  seq: new Float64Array(MAX_POINTS), t: new Float64Array(MAX_POINTS),
  volts: new Float64Array(MAX_POINTS), count: new Float64Array(MAX_POINTS),
  start: 0, length: 0,           // a ring: index i is (start + i) % MAX_POINTS
  lastSeq: 0, received: 0, skipped: 0,
};
const view = { windowSeconds: 10, paused: false, pausedAt: 0, zoom: 1, dirty: true, lastDraw: 0, lastNoise: 0 };
let moduleState = null;
let instance = null;
let stream = null;
// What the tests read back: the figures the page shows, as numbers.
const kvDashboard = { histogram: null, spectrum: null, window: null, shownFrom: 0, shownTo: 0 };
window.kvDashboard = kvDashboard;
kvDashboard.latestChannel = () => (data.latest ? data.latest.channel : null);
// The readings in the window shown, oldest first, as [sequence, count].
kvDashboard.readingsShown = () => {
  const range = windowRange(), shown = [];
  for (let i = range.from; i < range.to; i++) shown.push([at(data.seq, i), at(data.count, i)]);
  return shown;
};

function at(array, i) { return array[(data.start + i) % MAX_POINTS]; }

function addReading(r) {
  if (r.seq <= data.lastSeq) return;
  let index;
  if (data.length < MAX_POINTS) { index = (data.start + data.length) % MAX_POINTS; data.length++; }
  else { index = data.start; data.start = (data.start + 1) % MAX_POINTS; }
  data.seq[index] = r.seq; data.t[index] = r.t; data.volts[index] = r.volts; data.count[index] = r.count;
  data.lastSeq = r.seq;
  data.received++;
  data.latest = r;
  view.dirty = true;
}

function clearReadings() { data.start = 0; data.length = 0; data.lastSeq = 0; view.dirty = true; }

// ---------------------------------------------------------------- the window

// Indices [from, to) of the readings in the time window shown.
function windowRange() {
  if (data.length === 0) return { from: 0, to: 0, t0: 0, t1: 1 };
  const end = view.paused ? view.pausedAt : at(data.t, data.length - 1);
  let to = data.length;
  if (view.paused) { while (to > 0 && at(data.t, to - 1) > end) to--; }
  const span = view.windowSeconds > 0 ? view.windowSeconds / view.zoom
                                      : (end - at(data.t, 0)) / view.zoom;
  const begin = end - Math.max(span, 1e-3);
  let lo = 0, hi = to;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (at(data.t, mid) < begin) lo = mid + 1; else hi = mid; }
  return { from: lo, to: to, t0: begin, t1: end };
}

// ---------------------------------------------------------------- drawing

function niceStep(span, ticks) {
  const raw = span / ticks, power = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
  return 10 * power;
}

function drawChart() {
  const canvas = document.getElementById('chart');
  const g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, left = 70, bottom = 24, plotW = w - left - 10, plotH = h - bottom - 10;
  g.clearRect(0, 0, w, h);
  const range = windowRange();
  kvDashboard.window = range;
  const n = range.to - range.from;
  if (n > 0) { kvDashboard.shownFrom = at(data.seq, range.from); kvDashboard.shownTo = at(data.seq, range.to - 1); }
  let vmin = Infinity, vmax = -Infinity;
  for (let i = range.from; i < range.to; i++) { const v = at(data.volts, i); if (v < vmin) vmin = v; if (v > vmax) vmax = v; }
  if (!(vmax >= vmin)) { vmin = -1; vmax = 1; }
  if (vmax - vmin < 1e-6) { vmin -= 5e-7; vmax += 5e-7; }
  const pad = (vmax - vmin) * 0.05; vmin -= pad; vmax += pad;
  const x = t => left + (t - range.t0) / (range.t1 - range.t0) * plotW;
  const y = v => 10 + (vmax - v) / (vmax - vmin) * plotH;
  g.strokeStyle = '#dde'; g.fillStyle = '#556'; g.font = '11px sans-serif'; g.lineWidth = 1;
  const vstep = niceStep(vmax - vmin, 5);
  const digits = Math.max(0, -Math.floor(Math.log10(vstep)));
  for (let v = Math.ceil(vmin / vstep) * vstep; v <= vmax; v += vstep) {
    g.beginPath(); g.moveTo(left, y(v)); g.lineTo(left + plotW, y(v)); g.stroke();
    g.fillText(v.toFixed(Math.min(digits, 7)) + ' V', 2, y(v) + 4);
  }
  const tstep = niceStep(range.t1 - range.t0, 6);
  for (let t = Math.ceil((range.t0 - range.t1) / tstep) * tstep; t <= 0; t += tstep) {
    g.beginPath(); g.moveTo(x(range.t1 + t), 10); g.lineTo(x(range.t1 + t), 10 + plotH); g.stroke();
    g.fillText(t.toFixed(tstep < 1 ? 1 : 0) + ' s', x(range.t1 + t) - 12, h - 6);
  }
  // One vertical min/max stroke per pixel column: the screen thins, the data stays whole.
  g.strokeStyle = '#1565c0'; g.beginPath();
  let column = -1, cmin = 0, cmax = 0, first = true;
  const flush = () => {
    if (column < 0) return;
    if (first) { g.moveTo(column, y(cmin)); first = false; } else g.lineTo(column, y(cmin));
    g.lineTo(column, y(cmax));
  };
  for (let i = range.from; i < range.to; i++) {
    const px = Math.round(x(at(data.t, i))), v = at(data.volts, i);
    if (px !== column) { flush(); column = px; cmin = v; cmax = v; }
    else { if (v < cmin) cmin = v; if (v > cmax) cmax = v; }
  }
  flush(); g.stroke();
  if (view.paused) { g.fillStyle = '#c62828'; g.fillText('paused', left + 6, 22); }
  return range;
}

function windowCounts(range) {
  const counts = [];
  for (let i = range.from; i < range.to; i++) counts.push(at(data.count, i));
  return counts;
}

function drawHistogram(range) {
  const canvas = document.getElementById('histogram');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  const counts = windowCounts(range);
  const text = document.getElementById('histogram-stats');
  if (counts.length < 2) { text.textContent = 'waiting for readings'; kvDashboard.histogram = null; return; }
  let sum = 0, min = Infinity, max = -Infinity;
  for (const c of counts) { sum += c; if (c < min) min = c; if (c > max) max = c; }
  const mean = sum / counts.length;
  let squares = 0;
  for (const c of counts) squares += (c - mean) * (c - mean);
  const sd = Math.sqrt(squares / (counts.length - 1));
  const latest = data.latest;
  const bits = latest ? latest.wordBits : 24;
  const voltsPerCount = (latest && latest.count !== 0 && latest.volts !== undefined) ? countVolts(latest) : 0;
  const effective = sd > 0 ? bits - Math.log2(sd) : bits;
  const noiseFree = max > min ? bits - Math.log2(max - min) : bits;
  const bins = Math.max(1, Math.min(64, max - min + 1));
  const histogram = new Array(bins).fill(0);
  for (const c of counts) histogram[Math.min(bins - 1, Math.floor((c - min) / (max - min + 1) * bins))]++;
  const peak = Math.max(...histogram);
  const w = canvas.width, h = canvas.height - 20, barW = w / bins;
  g.fillStyle = '#6a1b9a';
  histogram.forEach((n, i) => g.fillRect(i * barW + 1, h - n / peak * (h - 10), Math.max(1, barW - 2), n / peak * (h - 10)));
  g.fillStyle = '#556'; g.font = '11px sans-serif';
  g.fillText(String(min), 2, canvas.height - 4);
  g.fillText(String(max), w - 8 * String(max).length, canvas.height - 4);
  const meanVolts = meanVoltsOf(range);
  kvDashboard.histogram = { n: counts.length, mean, sd, peakToPeak: max - min, effectiveBits: effective,
                            noiseFreeBits: noiseFree, meanVolts, sdVolts: sd * voltsPerCount };
  text.textContent = `n ${counts.length}  mean ${mean.toFixed(1)} counts (${meanVolts.toFixed(6)} V)  ` +
    `sd ${sd.toFixed(2)} counts (${(sd * voltsPerCount * 1e6).toFixed(2)} µV)  p-p ${max - min} counts  ` +
    `effective resolution ${effective.toFixed(1)} bits  noise-free ${noiseFree.toFixed(1)} bits`;
}

// Volts per count under the settings of a reading: 10 V bipolar or 5 V
// unipolar over the word, divided by the gain.
function countVolts(r) {
  return (r.unipolar ? 5 : 10) / Math.pow(2, r.wordBits) / r.gain;
}

function meanVoltsOf(range) {
  let sum = 0;
  for (let i = range.from; i < range.to; i++) sum += at(data.volts, i);
  return range.to > range.from ? sum / (range.to - range.from) : 0;
}

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = -2 * Math.PI / len, wr = Math.cos(angle), wi = Math.sin(angle);
    for (let i = 0; i < n; i += len) {
      let cr = 1, ci = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k, b = a + len / 2;
        const tr = re[b] * cr - im[b] * ci, ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr; im[b] = im[a] - ti; re[a] += tr; im[a] += ti;
        const next = cr * wr - ci * wi; ci = cr * wi + ci * wr; cr = next;
      }
    }
  }
}

// Welch's estimate: Hann-windowed segments with half overlap, one-sided
// power spectral density, its square root in V/√Hz. The rate is the
// readings' own (the line paces them, not only the converter).
function spectrumOf(range) {
  const n = range.to - range.from;
  if (n < 16) return null;
  const seconds = at(data.t, range.to - 1) - at(data.t, range.from);
  if (!(seconds > 0)) return null;
  const rate = (n - 1) / seconds;
  let size = 1;
  while (size * 2 <= Math.min(n, SPECTRUM_MAX)) size *= 2;
  const hann = new Float64Array(size);
  let windowPower = 0;
  for (let i = 0; i < size; i++) { hann[i] = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / size); windowPower += hann[i] * hann[i]; }
  const psd = new Float64Array(size / 2 + 1);
  let segments = 0;
  for (let start = range.from + n - size; start >= range.from; start -= size / 2) {
    let mean = 0;
    for (let i = 0; i < size; i++) mean += at(data.volts, start + i);
    mean /= size;
    const re = new Float64Array(size), im = new Float64Array(size);
    for (let i = 0; i < size; i++) re[i] = (at(data.volts, start + i) - mean) * hann[i];
    fft(re, im);
    for (let k = 0; k <= size / 2; k++) {
      const p = (re[k] * re[k] + im[k] * im[k]) / (rate * windowPower);
      psd[k] += (k === 0 || k === size / 2) ? p : 2 * p;
    }
    segments++;
    if (segments >= SPECTRUM_SEGMENTS) break;
  }
  const asd = Array.from(psd, p => Math.sqrt(p / segments));
  let peak = 1;
  for (let k = 2; k < asd.length; k++) if (asd[k] > asd[peak]) peak = k;
  return { rate, size, segments, asd, binHz: rate / size, peakHz: peak * rate / size, peakAsd: asd[peak] };
}

function drawSpectrum(range) {
  const canvas = document.getElementById('spectrum');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  const text = document.getElementById('spectrum-stats');
  const s = spectrumOf(range);
  kvDashboard.spectrum = s && { rate: s.rate, size: s.size, segments: s.segments, peakHz: s.peakHz, peakAsd: s.peakAsd, binHz: s.binHz };
  if (!s) { text.textContent = 'waiting for readings'; return; }
  const w = canvas.width, h = canvas.height - 20;
  const logs = s.asd.slice(1).map(a => Math.log10(Math.max(a, 1e-12)));
  const top = Math.max(...logs), low = Math.min(...logs);
  const span = Math.max(top - low, 1e-3);
  g.strokeStyle = '#00838f'; g.beginPath();
  logs.forEach((l, i) => {
    const px = (i + 1) / (s.asd.length - 1) * w, py = 5 + (top - l) / span * (h - 10);
    if (i === 0) g.moveTo(px, py); else g.lineTo(px, py);
  });
  g.stroke();
  g.fillStyle = '#556'; g.font = '11px sans-serif';
  g.fillText('0 Hz', 2, canvas.height - 4);
  g.fillText((s.rate / 2).toFixed(1) + ' Hz', w - 60, canvas.height - 4);
  g.fillText(Math.pow(10, top).toExponential(1) + ' V/√Hz', 4, 14);
  text.textContent = `peak ${s.peakHz.toFixed(2)} Hz at ${s.peakAsd.toExponential(2)} V/√Hz  ` +
    `(${s.size} readings a segment, ${s.segments} segment(s), ${s.rate.toFixed(1)} readings/s, ` +
    `${s.binHz.toFixed(3)} Hz a bin)`;
}

function drawFigures() {
  const r = data.latest;
  document.getElementById('reading-count').textContent = String(data.received);
  if (!r) return;
  document.getElementById('value').textContent = r.volts.toFixed(6) + ' V';
  document.getElementById('count').textContent = String(r.count);
  document.getElementById('channel').textContent = r.channel + ' (ext ' + r.ext + ')';
  document.getElementById('rate').textContent = r.sampleRateHz.toFixed(1) + ' Hz';
  document.getElementById('averaging-shown').textContent = String(r.averaging);
  const range = kvDashboard.window;
  if (range && range.to - range.from > 1) {
    const seconds = at(data.t, range.to - 1) - at(data.t, range.from);
    if (seconds > 0) document.getElementById('reading-rate').textContent = ((range.to - range.from - 1) / seconds).toFixed(1);
  }
}

function frame(now) {
  requestAnimationFrame(frame);
  if (!view.dirty || now - view.lastDraw < FRAME_MS) return;
  view.lastDraw = now; view.dirty = false;
  const range = drawChart();
  // The noise views change slowly and cost more: a few times a second.
  if (now - view.lastNoise >= NOISE_MS || view.paused) {
    view.lastNoise = now;
    drawHistogram(range);
    drawSpectrum(range);
  }
  drawFigures();
  const csv = document.getElementById('download-csv');
  csv.href = `/api/readings.csv?from=${kvDashboard.shownFrom}&to=${kvDashboard.shownTo}`;
}

// ---------------------------------------------------------------- state

function showState(state) {
  moduleState = state;
  if (instance !== null && state.instance !== instance) clearReadings();
  instance = state.instance;
  const badge = document.getElementById('connection');
  badge.textContent = state.connection === 'module lost' ? 'module lost, reconnecting' : state.connection;
  badge.className = 'connection ' + ({ 'signed on': 'signed-on', 'signing on': 'signing-on', 'module lost': 'lost' }[state.connection] || '');
  document.getElementById('connection-message').textContent = state.message || '';
  document.getElementById('port').textContent = `${state.port} ${state.device} ${state.baud} baud, version ${state.firmwareVersion}`;
  const s = state.settings;
  if (!s) return;
  setValue('set-channel', s.channel); setValue('set-ext', s.ext); setValue('set-gain', s.gain);
  setValue('set-wordBits', s.wordBits); setValue('set-polarity', s.polarity);
  setValue('set-averaging', s.averaging); setValue('set-filter', s.filter);
  const filter = document.getElementById('set-filter');
  (state.filters || []).forEach((label, i) => { if (filter.options[i]) filter.options[i].textContent = label; });
  const rate = document.getElementById('set-sampleRateHz');
  if (document.activeElement !== rate) rate.value = Number(s.sampleRateHz.toFixed(3));
  document.getElementById('set-standby').checked = s.standby;
  document.getElementById('asleep').textContent = s.asleep ? 'asleep' : 'awake';
  const dacSelect = document.getElementById('dac-output');
  if (dacSelect.options.length !== state.dacs.length) {
    dacSelect.innerHTML = '';
    state.dacs.forEach(d => dacSelect.add(new Option(String(d.output), String(d.output))));
  }
  document.getElementById('dac-values').textContent =
    state.dacs.map(d => `DAC ${d.output}: ${d.volts.toFixed(3)} V`).join('  ');
  if (state.outputCode !== null && document.activeElement !== document.getElementById('output-code'))
    document.getElementById('output-code').value = state.outputCode;
  if (state.digitalInputs !== null) {
    document.getElementById('digital-inputs').textContent =
      `${state.digitalInputs} (${state.digitalInputs.toString(2).padStart(8, '0')}, bits 7..0)`;
  }
  fillScanForm(state.scanConfiguration);
  if (state.scan) showScan(state.scan);
  if (state.noise) {
    document.getElementById('spread').textContent = state.noise.spreadVolts === null ? '–' : state.noise.spreadVolts.toFixed(6) + ' V';
    document.getElementById('resolution').textContent = state.noise.resolutionBits + ' bits';
  }
}

function setValue(id, value) {
  const element = document.getElementById(id);
  if (document.activeElement !== element) element.value = String(value);
}

// ---------------------------------------------------------------- actions

async function post(action, body) {
  document.querySelectorAll('.refusal').forEach(e => { e.textContent = ''; });
  let response;
  try {
    response = await fetch('/api/' + action, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}),
    });
  } catch (error) {
    document.getElementById('action-result').textContent = 'the program does not answer';
    return null;
  }
  const answer = await response.json().catch(() => ({ error: 'unreadable answer' }));
  if (!response.ok) {
    const next = answer.field && document.querySelector(`.refusal[data-for="${answer.field}"]`);
    (next || document.getElementById('action-result')).textContent = answer.error +
      (answer.advice && answer.advice.length ? ' (' + answer.advice.join(' ') + ')' : '');
    if (moduleState) showState(moduleState);
    return null;
  }
  showState(answer);
  return answer;
}

function fillSelect(id, values, label) {
  const select = document.getElementById(id);
  values.forEach(v => select.add(new Option(label ? label(v) : String(v), String(v))));
}

function setUpControls() {
  fillSelect('set-channel', [0, 1, 2, 3, 4, 5, 6, 7]);
  fillSelect('set-ext', Array.from({ length: 16 }, (_, i) => i));
  fillSelect('set-gain', [1, 2, 4, 8, 16, 32, 64, 128]);
  fillSelect('set-averaging', Array.from({ length: 16 }, (_, i) => 1 << i));
  fillSelect('set-filter', [0, 1, 2]);
  const numeric = new Set(['channel', 'ext', 'gain', 'wordBits', 'averaging', 'filter']);
  document.querySelectorAll('select[data-setting]').forEach(select => {
    select.addEventListener('change', () => {
      const name = select.dataset.setting;
      post('settings', { [name]: numeric.has(name) ? Number(select.value) : select.value });
    });
  });
  document.getElementById('set-standby').addEventListener('change', e => post('settings', { standby: e.target.checked }));
  document.getElementById('apply-rate').addEventListener('click', () =>
    post('settings', { sampleRateHz: Number(document.getElementById('set-sampleRateHz').value) }));
  document.getElementById('apply-output').addEventListener('click', () =>
    post('output', { code: Number(document.getElementById('output-code').value) }));
  document.getElementById('apply-dac').addEventListener('click', () =>
    post('dac', { output: Number(document.getElementById('dac-output').value), volts: Number(document.getElementById('dac-volts').value) }));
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

  document.getElementById('window').addEventListener('change', e => { view.windowSeconds = Number(e.target.value); view.zoom = 1; view.dirty = true; });
  document.getElementById('pause').addEventListener('click', e => {
    view.paused = !view.paused;
    if (view.paused && data.length) view.pausedAt = at(data.t, data.length - 1);
    e.target.textContent = view.paused ? 'resume' : 'pause';
    view.dirty = true;
  });
  document.getElementById('zoom-reset').addEventListener('click', () => { view.zoom = 1; view.dirty = true; });
  document.getElementById('chart').addEventListener('wheel', e => {
    e.preventDefault();
    view.zoom = Math.min(1000, Math.max(1, view.zoom * (e.deltaY < 0 ? 1.25 : 0.8)));
    view.dirty = true;
  }, { passive: false });
  document.getElementById('download-png').addEventListener('click', e => {
    e.currentTarget.href = document.getElementById('chart').toDataURL('image/png');
  });
  document.getElementById('download-svg').addEventListener('click', e => {
    e.currentTarget.href = URL.createObjectURL(new Blob([chartSvg()], { type: 'image/svg+xml' }));
  });
}

// The chart as drawn, as an SVG polyline of the same min/max columns.
function chartSvg() {
  const w = 900, h = 300, range = windowRange();
  let vmin = Infinity, vmax = -Infinity;
  for (let i = range.from; i < range.to; i++) { const v = at(data.volts, i); vmin = Math.min(vmin, v); vmax = Math.max(vmax, v); }
  if (!(vmax > vmin)) { vmin -= 1e-6; vmax += 1e-6; }
  const points = [];
  for (let i = range.from; i < range.to; i++) {
    const x = (at(data.t, i) - range.t0) / (range.t1 - range.t0) * w;
    const y = (vmax - at(data.volts, i)) / (vmax - vmin) * h;
    points.push(x.toFixed(1) + ',' + y.toFixed(1));
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">` +
    `<rect width="100%" height="100%" fill="white"/><polyline fill="none" stroke="#1565c0" points="${points.join(' ')}"/>` +
    `<text x="4" y="12" font-size="11">${vmax.toFixed(6)} V</text><text x="4" y="${h - 4}" font-size="11">${vmin.toFixed(6)} V</text></svg>`;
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
  // One line per channel and code: volts against the scan number.
  const canvas = document.getElementById('scan-chart');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (byScan.size === 0) return;
  let vmin = Infinity, vmax = -Infinity;
  for (const row of scans.rows) { const v = Number(row.volts); if (v < vmin) vmin = v; if (v > vmax) vmax = v; }
  if (!(vmax > vmin)) { vmin -= 0.5; vmax += 0.5; }
  const last = Math.max(...byScan.keys()), left = 70, w = canvas.width - left - 90, h = canvas.height - 30;
  const x = n => left + (last > 1 ? (n - 1) / (last - 1) : 0.5) * w;
  const y = v => 10 + (vmax - v) / (vmax - vmin) * h;
  g.font = '11px sans-serif'; g.fillStyle = '#556';
  g.fillText(vmax.toFixed(4) + ' V', 2, 14); g.fillText(vmin.toFixed(4) + ' V', 2, h + 10);
  g.fillText('scan 1', left, canvas.height - 4); g.fillText('scan ' + last, left + w - 30, canvas.height - 4);
  const colours = ['#1565c0', '#c62828', '#2e7d32', '#6a1b9a', '#ef6c00', '#00838f', '#5d4037', '#ad1457'];
  keys.forEach((key, i) => {
    g.strokeStyle = colours[i % colours.length]; g.fillStyle = g.strokeStyle; g.beginPath();
    let first = true;
    for (const [number, scan] of byScan) {
      if (!scan.values[key]) continue;
      const px = x(number), py = y(Number(scan.values[key].volts));
      if (first) { g.moveTo(px, py); first = false; } else g.lineTo(px, py);
      g.fillRect(px - 1.5, py - 1.5, 3, 3);
    }
    g.stroke();
    g.fillText(key, left + w + 8, 14 + 13 * i);
  });
}

// ---------------------------------------------------------------- the stream

function connect() {
  if (stream) stream.close();
  stream = new EventSource('/api/stream?since=' + data.lastSeq);
  stream.addEventListener('state', e => showState(JSON.parse(e.data)));
  stream.addEventListener('readings', e => {
    const batch = JSON.parse(e.data);
    data.skipped += batch.skipped;
    batch.readings.forEach(addReading);
  });
  stream.onerror = () => {
    const badge = document.getElementById('connection');
    badge.textContent = 'program not reachable, reconnecting';
    badge.className = 'connection lost';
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
  } catch (error) { /* the stream reconnects */ }
  connect();
  requestAnimationFrame(frame);
}

document.addEventListener('DOMContentLoaded', start);
