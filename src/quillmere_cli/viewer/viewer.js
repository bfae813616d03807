// The viewer's page: the field tree, linked plots, the map, the spectrum and
// the parameters, all drawn from the local server's API. Text from a log only
// ever reaches the page as textContent, never as markup.
"use strict";

const SETTINGS = JSON.parse(document.getElementById("settings").textContent);
const state = { logs: [], types: [], plots: [], active: null, offsets: [], flights: [],
                syncing: false, requests: [] };
window.viewerRequests = state.requests;  // the series windows asked for, newest last

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "dataset") Object.assign(e.dataset, v);
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

function pending(delta) {
  const body = document.body;
  body.dataset.pending = String(Number(body.dataset.pending || 0) + delta);
}

async function api(path, params) {
  const query = new URLSearchParams(Object.assign({}, params, { token: SETTINGS.token }));
  pending(1);
  try {
    const r = await fetch(`/api/${path}?${query}`);
    if (!r.ok) throw new Error((await r.text()).trim());
    return await r.json();
  } finally {
    pending(-1);
  }
}

// ------------------------------------------------------------------ tree

function buildTree() {
  const log = Number(document.getElementById("tree-log").value || 0);
  const filter = document.getElementById("search").value.trim().toLowerCase();
  const tree = document.getElementById("tree");
  tree.replaceChildren();
  for (const type of state.types[log] || []) {
    const typeHit = type.name.toLowerCase().includes(filter);
    const fields = type.fields.filter(f => !filter || typeHit ||
      `${type.name}.${f.name}`.toLowerCase().includes(filter));
    if (!fields.length) continue;
    const select = el("select", { class: "selector", title: `which ${type.select || ""}` });
    if (type.select) for (const s of type.selectors) select.append(el("option", { value: s }, s));
    const list = el("ul");
    for (const f of fields) {
      list.append(el("li", {
        dataset: { field: `${type.name}.${f.name}`, log: String(log) },
        title: `${f.count} samples`,
        onclick: () => addTrace(activePlot(), { log, type: type.name, field: f.name,
                                                select: type.select ? select.value : "",
                                                unit: f.unit }),
      }, f.name, " ", el("span", { class: "unit" }, f.unit ? `(${f.unit})` : "")));
    }
    const summary = el("summary", {}, type.name, " ", el("span", { class: "type-count" }, `${type.count}`));
    if (type.select) summary.append(" ", select);
    tree.append(el("details", filter ? { open: "" } : {}, summary, list));
  }
}

// ------------------------------------------------------------------ plots

function activePlot() {
  if (!state.active) addPlot();
  return state.active;
}

function setActive(plot) {
  for (const p of state.plots) p.box.classList.toggle("active", p === plot);
  state.active = plot;
}

function addPlot() {
  const area = el("div", { class: "plot-area" });
  const head = el("div", { class: "plot-head" });
  const box = el("div", { class: "plot", "data-plot": String(state.plots.length) }, head, area);
  const plot = { box, head, area, traces: [] };
  head.append(el("button", { type: "button", title: "remove this plot", onclick: () => removePlot(plot) }, "✕ plot"));
  box.addEventListener("click", () => setActive(plot));
  document.getElementById("plots").append(box);
  state.plots.push(plot);
  setActive(plot);
  Plotly.newPlot(area, [], layout(), { responsive: true, displaylogo: false });
  area.on("plotly_relayout", ev => onRelayout(plot, ev));
  area.on("plotly_hover", ev => readout(ev.points[0].x));
  return plot;
}

function removePlot(plot) {
  Plotly.purge(plot.area);
  plot.box.remove();
  state.plots = state.plots.filter(p => p !== plot);
  if (state.active === plot) state.active = state.plots[0] || null;
}

function clockName() {
  return state.logs.length > 1 ? "seconds since arming" : "seconds since boot";
}

function layout(plot) {
  const range = currentRange();
  return {
    margin: { l: 60, r: 20, t: 10, b: 36 }, showlegend: true,
    legend: { orientation: "h", y: 1.12 }, hovermode: "x",
    xaxis: Object.assign({ title: { text: clockName() } }, range ? { range, autorange: false } : {}),
    yaxis: { title: { text: plot ? axisUnits(plot) : "" } },
    // The events' row along the top of each plot, on an axis of its own.
    yaxis2: { overlaying: "y", range: [0, 1], visible: false, fixedrange: true },
    shapes: modeBands().concat(eventLines()),
  };
}

// The units of a plot's traces, as its y axis title ("m/s", "m/s · m").
function axisUnits(plot) {
  const units = [...new Set(plot.traces.map(t => t.unit).filter(u => u))];
  return units.join(" · ");
}

const EVENT_COLOURS = { failsafe: "#d00", error: "#d00", failure: "#d00", "first sign": "#e67e00",
                        impact: "#d00", armed: "#000", disarmed: "#000", takeoff: "#1f5fbf",
                        landed: "#1f5fbf", event: "#777" };
const LINED = new Set(["armed", "disarmed", "failsafe", "error", "failure", "impact"]);

function flightEvents() {
  const flight = state.flights[0];
  return flight && flight.events ? flight.events : [];
}

function eventLines() {
  const off = state.offsets[0] || 0;
  return flightEvents().filter(e => LINED.has(e.kind)).map(e => ({
    type: "line", xref: "x", yref: "paper", x0: e.time - off, x1: e.time - off, y0: 0, y1: 1,
    line: { color: EVENT_COLOURS[e.kind] || "#777", width: 1, dash: "dot" }, layer: "below" }));
}

function eventTrace() {
  const events = flightEvents();
  const off = state.offsets[0] || 0;
  return { x: events.map(e => e.time - off), y: events.map(() => 0.96), yaxis: "y2",
           type: "scatter", mode: "markers", name: "events", hoverinfo: "x+text",
           text: events.map(e => `${e.kind}: ${e.text}`),
           marker: { symbol: "diamond", size: 8, color: events.map(e => EVENT_COLOURS[e.kind] || "#777") } };
}

function currentRange() {
  for (const p of state.plots) {
    const xa = p.area.layout && p.area.layout.xaxis;
    if (xa && !xa.autorange && xa.range) return xa.range.slice();
  }
  return null;
}

const MODE_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#17becf"];
function modeColour(name) {
  let h = 0;
  for (const c of String(name)) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return MODE_COLOURS[h % MODE_COLOURS.length];
}

function modeBands() {
  const flight = state.flights[0];
  if (!flight) return [];
  const off = state.offsets[0] || 0;
  return flight.modes.map(m => ({ type: "rect", xref: "x", yref: "paper", x0: m.start - off,
    x1: m.end - off, y0: 0, y1: 1, fillcolor: modeColour(m.name), opacity: 0.08, line: { width: 0 },
    layer: "below" }));
}

function traceLabel(t) {
  const what = t.expr ? t.expr : `${t.type}.${t.field}`;
  const log = state.logs.length > 1 ? `${state.logs[t.log].name}: ` : "";
  return log + what + (t.select ? ` [${t.select}]` : "") + (t.unit ? ` (${t.unit})` : "");
}

async function addTrace(plot, trace) {
  plot.traces.push(trace);
  const chip = el("span", { class: "chip" }, traceLabel(trace),
    el("button", { type: "button", title: "remove", onclick: ev => {
      ev.stopPropagation();
      plot.traces = plot.traces.filter(t => t !== trace);
      chip.remove();
      redraw(plot);
    } }, "✕"));
  plot.head.append(chip);
  await redraw(plot);
}

function envelope(series, offset) {
  // Each bucket drawn from its minimum to its maximum; a gap five times the
  // usual step apart stays a gap.
  const x = [], y = [];
  const t = series.time;
  const steps = [];
  for (let i = 1; i < t.length; i++) steps.push(t[i] - t[i - 1]);
  steps.sort((a, b) => a - b);
  const usual = steps.length ? steps[Math.floor(steps.length / 2)] : Infinity;
  for (let i = 0; i < t.length; i++) {
    if (i && t[i] - t[i - 1] > 5 * usual && usual > 0) { x.push(null); y.push(null); }
    x.push(t[i] - offset); y.push(series.min[i]);
    if (series.max[i] !== series.min[i]) { x.push(t[i] - offset); y.push(series.max[i]); }
  }
  return { x, y };
}

async function fetchTrace(plot, trace, range) {
  const off = state.offsets[trace.log] || 0;
  const params = { log: trace.log, points: Math.min(4000, Math.max(200, 2 * plot.area.clientWidth)) };
  if (trace.type) params.type = trace.type;
  if (trace.expr) params.expr = trace.expr; else params.field = trace.field;
  if (trace.select) params.select = trace.select;
  if (range) { params.start = range[0] + off; params.end = range[1] + off; }
  state.requests.push(Object.assign({}, params));
  const series = await api("series", params);
  trace.unit = trace.unit || series.unit;
  trace.data = series;
  return Object.assign(envelope(series, off), { name: traceLabel(trace), type: "scatter",
    mode: "lines", line: { width: 1 }, connectgaps: false });
}

async function redraw(plot, range) {
  range = range || currentRange();
  try {
    const data = await Promise.all(plot.traces.map(t => fetchTrace(plot, t, range)));
    if (flightEvents().length) data.push(eventTrace());
    const lay = layout(plot);
    if (range) lay.xaxis.range = range;
    await Plotly.react(plot.area, data, lay);
    document.getElementById("expr-error").textContent = "";
  } catch (e) {
    document.getElementById("expr-error").textContent = e.message;
  }
}

let refetchTimer = null;
function onRelayout(source, ev) {
  if (state.syncing) return;
  let range = null;
  if (ev["xaxis.range[0]"] !== undefined) range = [ev["xaxis.range[0]"], ev["xaxis.range[1]"]];
  else if (ev["xaxis.range"]) range = ev["xaxis.range"].slice();
  else if (!ev["xaxis.autorange"]) return;
  state.syncing = true;
  const others = state.plots.filter(p => p !== source).map(p =>
    Plotly.relayout(p.area, range ? { "xaxis.range": range, "xaxis.autorange": false }
                                  : { "xaxis.autorange": true }));
  Promise.all(others).finally(() => { state.syncing = false; });
  clearTimeout(refetchTimer);
  refetchTimer = setTimeout(() => {
    state.syncing = true;
    Promise.all(state.plots.map(p => redraw(p, range))).finally(() => { state.syncing = false; });
  }, 120);
}

function valueAt(series, time) {
  const t = series.time;
  let lo = 0, hi = t.length - 1;
  if (hi < 0 || time < t[0]) return null;
  while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (t[mid] <= time) lo = mid; else hi = mid - 1; }
  return series.min[lo] === series.max[lo] ? `${series.min[lo]}` : `${series.min[lo]}…${series.max[lo]}`;
}

function readout(x) {
  const lines = [`${clockName()}: ${Number(x).toFixed(3)}`];
  for (const p of state.plots) for (const t of p.traces) {
    if (!t.data) continue;
    const v = valueAt(t.data, x + (state.offsets[t.log] || 0));
    lines.push(`${traceLabel(t)} = ${v === null ? "–" : v}`);
  }
  const near = flightEvents().filter(e => Math.abs(e.time - (x + (state.offsets[0] || 0))) < 1);
  for (const e of near) lines.push(`${e.time.toFixed(2)} s ${e.kind}: ${e.text}`);
  document.getElementById("readout").textContent = lines.join("\n");
  moveMapCursor(x + (state.offsets[0] || 0));
}

// ------------------------------------------------------------------ map

const mapState = { map: null, cursor: null, track: null };

function drawMap() {
  const flight = state.flights[0];
  const note = document.getElementById("map-note");
  const track = flight && flight.track && flight.track.lat.length ? flight.track : null;
  const mission = flight && flight.mission;
  const planned = mission && (mission.waypoints.length || mission.polygons.length || mission.circles.length);
  if (!track && !planned) { note.textContent = "no GPS fixes and no mission in this log"; return; }
  const map = L.map("map", { preferCanvas: false, attributionControl: true });
  mapState.map = map;
  mapState.track = track;
  const online = SETTINGS.tiles && navigator.onLine;
  if (online) {
    L.tileLayer(SETTINGS.tiles, { attribution: SETTINGS.attribution, maxZoom: 19,
                                  referrerPolicy: "no-referrer" }).addTo(map);
    note.textContent = "";
  } else {
    note.textContent = SETTINGS.tiles ? "offline: the track on a plain projection, no tiles"
                                      : "no map tiles set: the track on a plain projection";
  }
  if (!track) note.textContent += (note.textContent ? "; " : "") + "no GPS fixes: the mission only";
  const all = track ? track.lat.map((lat, i) => [lat, track.lon[i]]) : [];
  const pieces = [];
  if (track) {
    // One line per flight-mode span, coloured by mode.
    const modes = flight.modes;
    let start = 0;
    const modeAt = t => { const m = modes.find(m => m.start <= t && t < m.end); return m ? m.name : ""; };
    for (let i = 1; i <= track.time.length; i++) {
      if (i === track.time.length || modeAt(track.time[i]) !== modeAt(track.time[start])) {
        const pts = [];
        for (let j = start; j < Math.min(i + 1, track.time.length); j++) pts.push([track.lat[j], track.lon[j]]);
        const name = modeAt(track.time[start]);
        pieces.push(L.polyline(pts, { color: name ? modeColour(name) : "#444", weight: 3 })
          .bindTooltip(name || "no mode").addTo(map));
        start = i;
      }
    }
  }
  const drawn = drawMission(map, mission);
  map.fitBounds(L.latLngBounds(all.concat(drawn)), { padding: [20, 20] });
  if (track) mapState.cursor = L.circleMarker(all[0], { radius: 6, color: "#000", fillOpacity: 0.8 }).addTo(map);
  document.getElementById("map").dataset.trackPoints = String(all.length);
  document.getElementById("map").dataset.trackPieces = String(pieces.length);
}

// The mission's waypoints joined in order (home marked), and the fence:
// inclusion areas outlined in green, exclusion areas filled red. Returns
// every position drawn, for the map's bounds.
function drawMission(map, mission) {
  const points = [];
  if (!mission) return points;
  const mapEl = document.getElementById("map");
  const route = mission.waypoints.filter(w => w.seq !== 0).map(w => [w.lat, w.lon]);
  if (route.length > 1) L.polyline(route, { color: "#6a1b9a", weight: 2, dashArray: "6 4" }).addTo(map);
  for (const w of mission.waypoints) {
    const home = w.seq === 0;
    L.circleMarker([w.lat, w.lon], { radius: home ? 7 : 5, color: home ? "#000" : "#6a1b9a",
                                     fillColor: home ? "#ffd600" : "#fff", fillOpacity: 1, weight: 2,
                                     className: "waypoint" })
      .bindTooltip(home ? "home" : `${w.seq} ${w.name}` + (w.alt === null ? "" : ` ${w.alt} m`))
      .addTo(map);
    points.push([w.lat, w.lon]);
  }
  for (const p of mission.polygons) {
    L.polygon(p.points, p.inclusion ? { color: "#2e7d32", weight: 2, fill: false, className: "fence" }
                                    : { color: "#c62828", weight: 1, fillOpacity: 0.25, className: "fence" })
      .bindTooltip(p.inclusion ? "fence: stay inside" : "fence: keep out").addTo(map);
    points.push(...p.points);
  }
  for (const c of mission.circles) {
    L.circle([c.lat, c.lon], c.inclusion
      ? { radius: c.radius_m, color: "#2e7d32", weight: 2, fill: false, className: "fence" }
      : { radius: c.radius_m, color: "#c62828", weight: 1, fillOpacity: 0.25, className: "fence" })
      .bindTooltip(`fence circle ${c.radius_m} m: ` + (c.inclusion ? "stay inside" : "keep out")).addTo(map);
    // Its bounds by hand: the map has no view to project with yet.
    const dLat = c.radius_m / 111320, dLon = dLat / Math.max(0.01, Math.cos(c.lat * Math.PI / 180));
    points.push([c.lat - dLat, c.lon - dLon], [c.lat + dLat, c.lon + dLon]);
  }
  mapEl.dataset.waypoints = String(mission.waypoints.length);
  mapEl.dataset.fences = String(mission.polygons.length + mission.circles.length);
  return points;
}

function moveMapCursor(time) {
  const track = mapState.track;
  if (!mapState.cursor || !track) return;
  let i = track.time.findIndex(t => t > time);
  i = i < 0 ? track.time.length - 1 : Math.max(0, i - 1);
  mapState.cursor.setLatLng([track.lat[i], track.lon[i]]);
}

// ------------------------------------------------------------------ spectrum

const AXIS_COLOURS = { x: "#d62728", y: "#2ca02c", z: "#1f77b4" };

function spectrumParams() {
  const params = { log: 0, sensor: document.getElementById("sp-sensor").value,
                   instance: document.getElementById("sp-instance").value,
                   nperseg: document.getElementById("sp-nperseg").value };
  // The plots' zoom, when asked for: the spectrum of the flight's part shown.
  const range = currentRange();
  if (document.getElementById("sp-window").checked && range) {
    const off = state.offsets[0] || 0;
    params.start = range[0] + off;
    params.end = range[1] + off;
  }
  return params;
}

// Every axis as logged (solid) and as estimated after the log's filters
// (dashed), with its peaks; then the spectrogram of the chosen axis.
async function drawSpectrum() {
  const note = document.getElementById("sp-note");
  const filters = document.getElementById("sp-filters");
  const params = spectrumParams();
  try {
    const s = await api("spectrum", params);
    const traces = [];
    const peakText = [];
    for (const [axis, a] of Object.entries(s.axes)) {
      const colour = AXIS_COLOURS[axis];
      traces.push({ x: s.freq_hz, y: a.psd, name: `${axis} (${s.logged})`, mode: "lines",
                    line: { color: colour, width: 1 } });
      if (a.filtered_psd) traces.push({ x: s.freq_hz, y: a.filtered_psd, name: `${axis} after filters (estimate)`,
                                        mode: "lines", line: { color: colour, width: 1, dash: "dash" } });
      traces.push({ x: a.peaks.map(p => p.freq_hz), y: a.peaks.map(p => p.psd), mode: "markers",
                    name: `${axis} peaks`, marker: { color: colour, size: 7, symbol: "triangle-down" } });
      peakText.push(`${axis}: ` + (a.peaks.map(p => `${p.freq_hz.toFixed(1)} Hz`).join(", ") || "none"));
    }
    const span = params.start === undefined ? "the whole log"
      : `${params.start.toFixed(1)} to ${params.end.toFixed(1)} s since boot`;
    // The peaks PX4's in-flight FFT logged, as dotted lines at their frequencies.
    const fft = s.logged_fft_peaks || [];
    const shapes = fft.map(p => ({ type: "line", xref: "x", yref: "paper", x0: p.freq_hz, x1: p.freq_hz,
      y0: 0, y1: 1, line: { color: AXIS_COLOURS[p.axis], width: 1, dash: "dot" } }));
    const fftText = fft.length ? `; PX4's in-flight FFT logged ` +
      fft.map(p => `${p.axis} ${p.freq_hz.toFixed(1)} Hz`).join(", ") : "";
    note.textContent = `${s.source} at ${s.rate_hz.toFixed(1)} Hz, ${span}, ${s.segments} windows averaged; ` +
      `peaks ${peakText.join("; ")}` + (s.shows_motor_noise ? "" :
      `. Too slow for motor noise: nothing above ${(s.rate_hz / 2).toFixed(0)} Hz shows`) + fftText;
    filters.replaceChildren(...(s.filters.length ? s.filters : [s.logged === "post-filter"
      ? "samples logged after the filters: no estimate needed" : "no IMU filter parameters in the log"])
      .map(f => el("li", {}, f)));
    document.getElementById("spectrum").dataset.axes = Object.keys(s.axes).join(",");
    // The range of the logged densities, and three decades below: an
    // estimate's zero at half the rate would squash them to a line.
    const logged = Object.values(s.axes).flatMap(a => a.psd.slice(1)).filter(v => v > 0);
    const top = Math.log10(Math.max(...logged)), bottom = Math.log10(Math.min(...logged));
    await Plotly.react("spectrum", traces,
      { margin: { l: 70, r: 20, t: 10, b: 40 }, legend: { orientation: "h", y: 1.15 }, shapes,
        xaxis: { title: { text: "frequency (Hz)" } },
        yaxis: Object.assign({ type: "log", title: { text: `(${s.unit})²/Hz` } },
                             logged.length ? { range: [bottom - 3, top + 0.5] } : {}) },
      { displaylogo: false });
    const axis = document.getElementById("sp-axis").value;
    const g = await api("spectrogram", Object.assign({ axis }, params));
    await Plotly.react("spectrogram", [{ type: "heatmap", x: g.time_s, y: g.freq_hz, z: g.db,
        colorscale: "Viridis", colorbar: { title: { text: "dB" } },
        hovertemplate: "%{x:.1f} s, %{y:.1f} Hz: %{z:.1f} dB<extra></extra>" }],
      { margin: { l: 70, r: 20, t: 24, b: 40 },
        title: { text: `spectrogram, ${params.sensor} ${axis} (${g.source}` +
                        (g.windows_per_column > 1 ? `, ${g.windows_per_column} windows a column)` : ")"),
                 font: { size: 12 } },
        xaxis: { title: { text: "seconds since boot" } },
        yaxis: { title: { text: "frequency (Hz)" } } }, { displaylogo: false });
  } catch (e) {
    note.textContent = e.message;
  }
}

// ------------------------------------------------------------------ parameters and messages

// One row per parameter: each log's value and default, each parameter
// file's value; the server compares them as the autopilot stores them.
function drawParams(table) {
  state.paramTable = table;
  const filter = document.getElementById("param-search").value.trim().toUpperCase();
  const onlyChanged = document.getElementById("param-changed").checked;
  const withMissing = document.getElementById("param-missing").checked;
  const head = el("tr", {}, el("th", {}, "name"));
  table.sources.forEach(src => {
    head.append(el("th", { class: src.kind === "log" ? "" : "file" }, src.name));
    if (src.kind === "log") head.append(el("th", {}, "default"));
  });
  document.querySelector("#params thead").replaceChildren(head);
  const body = document.querySelector("#params tbody");
  body.replaceChildren();
  let differing = 0;
  for (const row of table.rows) {
    const changed = row.changed.some(c => c);
    if (row.differs || changed) differing++;
    if (filter && !row.name.includes(filter)) continue;
    if (onlyChanged && !row.differs && !changed && !(withMissing && row.missing)) continue;
    const tr = el("tr", { class: row.differs ? "differs" : changed ? "changed" : row.missing ? "missing" : "",
                          dataset: { param: row.name } },
                  el("td", {}, row.name));
    table.sources.forEach((src, i) => {
      tr.append(el("td", { class: row.changed[i] ? "not-default" : "" }, row.values[i] === null ? "–" : row.values[i]));
      if (src.kind === "log") tr.append(el("td", { class: "default" }, row.defaults[i] === null ? "" : row.defaults[i]));
    });
    body.append(tr);
  }
  document.getElementById("param-count").textContent =
    `${table.rows.length} parameters, ${differing} differ between the sources or from their defaults, ` +
    `${table.rows.filter(r => r.missing).length} missing from a source`;
}

async function addParamFile(file) {
  const note = document.getElementById("param-error");
  note.textContent = "";
  pending(1);  // from the start: reading the file is part of the request
  try {
    const text = await file.text();
    const query = new URLSearchParams({ token: SETTINGS.token, name: file.name });
    const r = await fetch(`/api/paramfile?${query}`, { method: "POST", body: text,
                                                        headers: { "Content-Type": "text/plain" } });
    if (!r.ok) throw new Error((await r.text()).trim());
    drawParams(await r.json());
  } catch (e) {
    note.textContent = e.message;
  } finally {
    pending(-1);
  }
}

function drawMessages(lists) {
  const ol = document.getElementById("messages");
  const items = [];
  lists.forEach((list, i) => list.forEach(m => items.push(el("li", {},
    state.logs.length > 1 ? `${state.logs[i].name}  ` : "",
    m.time === null ? "" : `${m.time.toFixed(2)} s  `, m.text))));
  ol.replaceChildren(...items);
}

// ------------------------------------------------------------------ start

async function start() {
  state.logs = await api("logs", {});
  state.offsets = state.logs.map(l => state.logs.length > 1 && l.arming !== null ? l.arming : 0);
  document.getElementById("clock").textContent = `time: ${clockName()}`;
  const choose = document.getElementById("tree-log");
  state.logs.forEach((l, i) => {
    choose.append(el("option", { value: String(i) }, l.name));
    document.getElementById("logs").append(el("div", {}, `${i + 1}. ${l.name} (${l.format})` +
      (state.logs.length > 1 ? `, armed at ${l.arming === null ? "–" : l.arming.toFixed(1) + " s"}` : "")));
  });
  state.types = await Promise.all(state.logs.map((_, i) => api("types", { log: i })));
  state.flights = await Promise.all(state.logs.map((_, i) => api("flight", { log: i })));
  buildTree();
  choose.addEventListener("change", buildTree);
  document.getElementById("search").addEventListener("input", buildTree);
  document.getElementById("add-plot").addEventListener("click", () => addPlot());
  const addExpr = () => {
    const expr = document.getElementById("expr").value.trim();
    if (expr) addTrace(activePlot(), { log: Number(choose.value || 0), expr, select: "" });
  };
  document.getElementById("add-expr").addEventListener("click", addExpr);
  document.getElementById("expr").addEventListener("keydown", ev => { if (ev.key === "Enter") addExpr(); });
  addPlot();
  drawMap();
  drawParams(await api("paramtable", {}));
  document.getElementById("param-search").addEventListener("input", () => drawParams(state.paramTable));
  document.getElementById("param-changed").addEventListener("change", () => drawParams(state.paramTable));
  document.getElementById("param-missing").addEventListener("change", () => drawParams(state.paramTable));
  document.getElementById("param-file").addEventListener("change", ev => {
    for (const f of ev.target.files) addParamFile(f);
  });
  drawMessages(await Promise.all(state.logs.map((_, i) => api("messages", { log: i }))));
  document.getElementById("sp-go").addEventListener("click", drawSpectrum);
  document.body.dataset.ready = "1";
}

start().catch(e => {
  document.body.dataset.ready = "failed";
  document.getElementById("side").append(el("p", { class: "error" }, e.message));
});
