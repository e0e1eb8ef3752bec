// The page of smote-job serve: edits of the record go to the server, which
// answers with what smote-job would print for them; nothing is computed here.
"use strict";

const $ = (id) => document.getElementById(id);
let state = null;      // the record as the server started with it
let sequence = 0;      // the latest preview asked for; older answers are dropped
let timer = null;

// The token comes in the address's fragment, which no browser sends to a
// server; it is kept for this tab only and sent as a header, never a cookie.
const TOKEN_KEY = "smote-serve-token";

function token() {
  const given = new URLSearchParams(location.hash.slice(1)).get("token");
  if (given) {
    sessionStorage.setItem(TOKEN_KEY, given);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

function api(path, options = {}) {
  const headers = Object.assign({ Authorization: `Bearer ${token()}` }, options.headers || {});
  return fetch(path, Object.assign({}, options, { headers: headers, credentials: "omit" }));
}

function post(path, body) {
  return api(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

// A value as typed, or the record's own value where the text shows it unchanged
// (so that an untouched record keeps its numbers and texts as written).
function kept(original, text) {
  if (original !== null && original !== undefined && String(original) === text) return original;
  return text;
}

function edits() {
  const rows = state.rows.map((row, i) => {
    const tr = document.querySelector(`#points tr[data-row="${i}"]`);
    const checked = tr.querySelector(".checked").checked;
    return {
      pointId: row.pointId,
      LAY_CHECKED: checked === Boolean(row.LAY_CHECKED) ? row.LAY_CHECKED : checked,
      number: kept(row.number, tr.querySelector(".bins").value.trim()),
      min: kept(row.min, tr.querySelector(".low").value.trim()),
      max: kept(row.max, tr.querySelector(".high").value.trim()),
    };
  });
  const lines = $("time").value.split("\n").map((l) => l.trim()).filter((l) => l !== "");
  const time = lines.length ? kept(state.time, lines.join(";")) : null;
  const intervalText = $("interval").value.trim();
  const interval = intervalText === "" ? null
    : /^[0-9]+$/.test(intervalText) ? Number(intervalText) : intervalText;
  const condition = $("condition").value;
  return {
    smote_config: rows,
    time: time,
    interval: state.interval !== null && String(state.interval) === intervalText ? state.interval : interval,
    conditon: condition.trim() === "" ? null : kept(state.conditon, condition),
  };
}

function text(value) {
  return value === null || value === undefined ? "" : String(value);
}

function cell(tr, content, className) {
  const td = tr.insertCell();
  if (content instanceof Node) td.appendChild(content); else td.textContent = content;
  if (className) td.className = className;
  return td;
}

function input(className, value, label) {
  const el = document.createElement("input");
  el.type = "text";
  el.className = className;
  el.value = text(value);
  el.setAttribute("aria-label", label);
  el.addEventListener("input", schedule);
  return el;
}

function buildPoints() {
  const body = $("points").tBodies[0];
  body.textContent = "";
  state.rows.forEach((row, i) => {
    const tr = body.insertRow();
    tr.dataset.row = i;
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "checked";
    box.checked = row.LAY_CHECKED === true || row.LAY_CHECKED === 1;
    box.setAttribute("aria-label", `grid ${row.pointId}`);
    box.addEventListener("change", schedule);
    cell(tr, box);
    cell(tr, row.pointId, "point");
    cell(tr, "", "range");
    cell(tr, "", "missing");
    cell(tr, input("bins", row.number, `bins of ${row.pointId}`));
    cell(tr, input("low", row.min, `low of ${row.pointId}`));
    cell(tr, input("high", row.max, `high of ${row.pointId}`));
    const message = body.insertRow();
    message.className = "row-message-line";
    const td = message.insertCell();
    td.colSpan = 7;
    td.className = "row-message";
    td.dataset.row = i;
  });
}

function fmt(v) {
  if (v === null || v === undefined) return "–";
  return Math.abs(v) >= 1e5 || (v !== 0 && Math.abs(v) < 1e-3) ? v.toExponential(3) : String(+v.toFixed(4));
}

function showPoints(points) {
  const byId = new Map(points.map((p) => [p.pointId, p]));
  const body = $("points").tBodies[0];
  state.rows.forEach((row, i) => {
    const tr = body.querySelector(`tr[data-row="${i}"]`);
    const p = byId.get(row.pointId);
    tr.querySelector(".range").textContent = p ? `${fmt(p.low)} … ${fmt(p.high)}` : "not in the job's points";
    tr.querySelector(".missing").textContent = p ? `${(100 * p.missing).toFixed(1)} %` : "";
  });
}

function clearMessages() {
  $("message").hidden = true;
  $("message").textContent = "";
  document.querySelectorAll(".field-message, .row-message").forEach((el) => { el.textContent = ""; });
  document.querySelectorAll(".invalid").forEach((el) => el.classList.remove("invalid"));
}

const FIELD_INPUTS = { "Train_Data.time": "time", "Train_Data.interval": "interval", conditon: "condition" };

function showProblem(answer) {
  const field = answer.field;
  if (answer.row !== null && answer.row !== undefined) {
    const where = document.querySelector(`.row-message[data-row="${answer.row}"]`);
    where.textContent = answer.error;
    const tr = document.querySelector(`#points tr[data-row="${answer.row}"]`);
    const key = field.split(".").pop();
    const cls = { number: "bins", min: "low", max: "high", LAY_CHECKED: "checked" }[key];
    (cls ? tr.querySelectorAll(`.${cls}`) : tr.querySelectorAll("input")).forEach((el) => el.classList.add("invalid"));
  } else if (field && FIELD_INPUTS[field]) {
    document.querySelector(`.field-message[data-field="${field}"]`).textContent = answer.error;
    $(FIELD_INPUTS[field]).classList.add("invalid");
  } else {
    $("message").textContent = answer.error;
    $("message").hidden = false;
  }
}

function showCounts(counts) {
  const body = $("counts").tBodies[0];
  body.textContent = "";
  counts.forEach(([label, value]) => {
    const tr = body.insertRow();
    cell(tr, label);
    cell(tr, String(value));
  });
}

const AFTER = "#ff7f0e";
const LEFT_ALONE = "#d62728";
// A chart of at most NAMED_SLOTS slots names each by its value range; a
// larger one names at most NUMBERED_TICKS of its cells by number (the range
// on hover), few enough to stay apart on a narrow chart.
const NAMED_SLOTS = 40;
const NUMBERED_TICKS = 20;

function showCells(cells, chart) {
  const body = $("cells").tBodies[0];
  body.textContent = "";
  const fullest = Math.max(0, ...cells.after);
  cells.cell.forEach((c, i) => {
    const tr = body.insertRow();
    if (cells.after[i] === cells.before[i] && cells.before[i] < fullest) tr.className = "left";
    if (cells.before[i] > 0 && cells.after[i] / cells.before[i] > cells.growth_warning) tr.classList.add("grown");
    cell(tr, String(c));
    cell(tr, cells.range[i], "range");
    cell(tr, String(cells.before[i]));
    cell(tr, String(cells.after[i]));
    cell(tr, cells.growth[i], "growth");
  });
  const foot = $("cells").tFoot;
  foot.textContent = "";
  const tr = foot.insertRow();
  cell(tr, "");
  cell(tr, cells.count > cells.cell.length ? `all cells (${cells.count} in all, the first ${cells.cell.length} shown)`
    : "all cells");
  cell(tr, String(cells.total[0]));
  cell(tr, String(cells.total[1]));
  cell(tr, cells.total_growth, "growth");

  const x = chart.labels.map((_, i) => i);
  // Cells left alone are a trace of their own in the same slot as "after":
  // each legend swatch then has the colour of its bars.
  const alone = chart.kinds.map((k) => k === "left alone");
  const data = [
    { type: "bar", name: "before", x: x, y: chart.before, offsetgroup: "before", marker: { color: "#1f77b4" },
      customdata: chart.labels, hovertemplate: "%{customdata}<br>before: %{y}<extra></extra>" },
    { type: "bar", name: "after", x: x, y: chart.after.map((v, i) => (alone[i] ? null : v)), offsetgroup: "after",
      marker: { color: AFTER }, customdata: chart.labels,
      hovertemplate: "%{customdata}<br>after: %{y}<extra></extra>" },
    { type: "bar", name: "left alone (under 10 rows)", x: x, y: chart.after.map((v, i) => (alone[i] ? v : null)),
      offsetgroup: "after", marker: { color: LEFT_ALONE }, customdata: chart.labels, showlegend: alone.some(Boolean),
      hovertemplate: "%{customdata}<br>left alone: %{y}<extra></extra>" },
    { type: "bar", name: "outside the range: kept, not balanced", x: ["outside"], y: [chart.outside],
      xaxis: "x2", yaxis: "y2", marker: { color: "#aaaaaa", pattern: { shape: "/" } },
      hovertemplate: "outside the range: %{y}<extra></extra>" },
  ];
  let ticks;
  if (x.length <= NAMED_SLOTS) {
    ticks = { tickvals: x, ticktext: chart.labels, tickangle: -50 };
  } else {
    // Cell numbers, evenly spread over the slots that are cells (a run of empty cells has none).
    const named = x.filter((i) => chart.kinds[i] !== "skipped");
    const step = Math.max(1, Math.ceil(named.length / NUMBERED_TICKS));
    const shown = named.filter((_, k) => k % step === 0);
    ticks = { tickvals: shown, ticktext: shown.map((i) => String(chart.cells[i])), tickangle: 0,
      title: { text: "cell (its value range on hover)", font: { size: 10 } } };
  }
  const layout = {
    barmode: "group",
    margin: { t: 50, r: 50, b: x.length <= NAMED_SLOTS ? 110 : 50, l: 50 },
    legend: { orientation: "h", x: 0, y: 1.02, yanchor: "bottom" },
    xaxis: Object.assign({ domain: [0, 0.88], tickfont: { size: 9 } }, ticks),
    yaxis: { title: { text: "rows" }, rangemode: "tozero" },
    xaxis2: { domain: [0.91, 1], anchor: "y2" },
    yaxis2: { anchor: "x2", side: "right", rangemode: "tozero" },
  };
  Plotly.react($("cells-chart"), data, layout, { displaylogo: false, responsive: true });
}

function showSeries(series) {
  const shapes = series.ranges.map(([a, b]) => ({
    type: "rect", xref: "x", yref: "paper", x0: a, x1: b, y0: 0, y1: 1,
    fillcolor: "rgba(31,119,180,0.08)", line: { width: 0 }, layer: "below",
  }));
  for (const y of [series.low, series.high]) {
    shapes.push({ type: "line", xref: "paper", x0: 0, x1: 1, y0: y, y1: y, line: { dash: "dash", color: "#d62728", width: 1 } });
  }
  const data = [{ type: "scatter", mode: "markers", name: series.pointId, x: series.time, y: series.value,
    marker: { size: 3, color: "#1f77b4" } }];
  const layout = {
    margin: { t: 20, r: 20, b: 40, l: 60 },
    shapes: shapes,
    // Wall-clock time, in the record's zone when it names one (as its time ranges are written).
    xaxis: { type: "date", title: { text: series.timezone ? `time (${series.timezone})` : "", font: { size: 10 } } },
    yaxis: { title: { text: series.pointId, font: { size: 10 } } },
    showlegend: false,
  };
  Plotly.react($("series-chart"), data, layout, { displaylogo: false, responsive: true });
  const select = $("shown");
  if (select.dataset.grid !== JSON.stringify(preview.grid)) {
    select.textContent = "";
    preview.grid.forEach((g, i) => select.add(new Option(g.pointId, String(i))));
    select.dataset.grid = JSON.stringify(preview.grid);
  }
  select.value = String(series.index);
}

let preview = null;

function render(answer) {
  clearMessages();
  if (!answer.ok) {
    showProblem(answer);
    document.body.dataset.state = "error";
    return;
  }
  preview = answer;
  showPoints(answer.points);
  showCounts(answer.counts);
  showCells(answer.cells, answer.chart);
  showSeries(answer.series);
  const notes = $("notes");
  notes.textContent = "";
  answer.notes.forEach((n) => { const li = document.createElement("li"); li.textContent = n; notes.appendChild(li); });
  document.body.dataset.state = "ready";
}

async function refresh() {
  const mine = ++sequence;
  document.body.dataset.state = "busy";
  let answer;
  const body = Object.assign(edits(), { shown: Number($("shown").value || 0) });
  try {
    const response = await post("/api/preview", body);
    answer = await response.json();
  } catch (error) {
    answer = { ok: false, error: `the server did not answer (${error.message}); is smote-job serve still running?` };
  }
  if (mine !== sequence) return;
  render(answer);
  document.body.dataset.previews = String(mine);
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(refresh, 120);
}

// Saves a blob under its name, as a download link would.
function save(blob, name) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// A link that fetches a run's file with the token (a plain link could not send it).
function link(path, name, label) {
  const a = document.createElement("a");
  a.href = "#";
  a.textContent = label;
  a.className = "download";
  a.addEventListener("click", async (event) => {
    event.preventDefault();
    const response = await api(path);
    if (!response.ok) {
      $("run-message").className = "failed";
      $("run-message").textContent = (await response.text()).trim();
      return;
    }
    save(await response.blob(), name);
  });
  return a;
}

async function run() {
  const message = $("run-message");
  message.className = "";
  message.textContent = "running…";
  $("run").disabled = true;
  $("downloads").textContent = "";
  try {
    const body = Object.assign(edits(), { seed: $("seed").value.trim() || null, format: $("format").value });
    const response = await post("/api/run", body);
    const answer = await response.json();
    if (!answer.ok) {
      message.className = "failed";
      message.textContent = answer.error;
      return;
    }
    message.textContent = answer.seed === null ? "done (no seed: the synthetic rows differ from run to run)"
      : `done with seed ${answer.seed}`;
    const labels = { table: "balanced table", result: "job result (JSON)", chart: "chart (SVG)", record: "record" };
    for (const kind of ["table", "result", "chart", "record"]) {
      if (!answer.files[kind]) continue;
      const li = document.createElement("li");
      const a = link(answer.files[kind], answer.names[kind], `${labels[kind]}: ${answer.names[kind]}`);
      a.id = `download-${kind}`;
      li.appendChild(a);
      $("downloads").appendChild(li);
    }
  } catch (error) {
    message.className = "failed";
    message.textContent = `the server did not answer (${error.message})`;
  } finally {
    $("run").disabled = false;
  }
}

async function downloadRecord() {
  const response = await post("/api/record", edits());
  save(await response.blob(), state.name);
}

async function start() {
  const response = await api("/api/state");
  if (!response.ok) {
    $("message").textContent = (await response.text()).trim();
    $("message").hidden = false;
    document.body.dataset.state = "error";
    return;
  }
  state = await response.json();
  $("job-name").textContent = state.name;
  $("source").textContent = state.source;
  if (state.source_note) {
    $("source-note").textContent = state.source_note;
    $("source-note").hidden = false;
  }
  document.title = `${state.name} – smote-job serve`;
  buildPoints();
  $("time").value = state.time === null || state.time === undefined ? "" : String(state.time).split(";").join("\n");
  $("interval").value = text(state.interval);
  $("condition").value = text(state.conditon);
  for (const id of ["time", "interval", "condition"]) $(id).addEventListener("input", schedule);
  $("shown").addEventListener("change", refresh);
  $("run").addEventListener("click", run);
  $("download-record").addEventListener("click", downloadRecord);
  await refresh();
}

// The address opened again in this tab moves within the page: take its token too.
window.addEventListener("hashchange", token);
document.addEventListener("DOMContentLoaded", start);
