// The Morva dashboard: one plain script, no modules or library. The build
// fills in the two @MORVA_...@ placeholders (cmake/MorvaAssets.cmake).
//
// Every view replaces the content of #content with markup built as text.
// Texts from the server are cut first (a cut of escaped text could split an
// entity), then escaped; they never enter script: actions are data-*
// attributes read by one delegated click listener, and ids become request
// path segments only through encodeURIComponent.
"use strict";

const API_BASE = "/api";
const VERSION = "@MORVA_VERSION@";
let currentPage = "run";

// Every showing of a view gets a number; an answer draws only while its
// showing is still the current one, so a late answer never paints over the
// view the user went on to.
let showing = 0;
// The Monitor's one poll timer; ended by any new showing.
let presenceTimer = null;

const PRESENCE_POLL_MS = 5000;

// ---- requests ---------------------------------------------------------------

async function api(path, opts) {
  const options = Object.assign({}, opts || {});
  const method = (options.method || "GET").toUpperCase();
  if (method === "POST" || method === "PUT") {
    options.headers = Object.assign({ "Content-Type": "application/json" }, options.headers || {});
  }
  const response = await fetch(API_BASE + path, options);
  return response.json();
}

// ---- texts and numbers ------------------------------------------------------

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeHtml(value) {
  if (value === undefined || value === null || value === "") return "";
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// The first n characters (code points, so no surrogate pair is split).
function cut(value, n) {
  if (value === undefined || value === null) return "";
  return Array.from(String(value)).slice(0, n).join("");
}

function num(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function formatDuration(seconds) {
  const s = num(seconds);
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${Math.floor(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

function formatTokens(total) {
  const n = num(total);
  if (n === 0) return "-";
  if (n < 1000) return String(n);
  return `${(n / 1000).toFixed(1)}k`;
}

function colour(name) {
  return `var(--${name === "secondary" ? "text-secondary" : "accent-" + name})`;
}

// Health as a fraction: green above 0.8, yellow above 0.5, else red.
function healthColour(overall) {
  if (overall > 0.8) return colour("green");
  if (overall > 0.5) return colour("yellow");
  return colour("red");
}

// ---- page switching -----------------------------------------------------------

function content() {
  return document.getElementById("content");
}

function card(inner) {
  return `<div class="card">${inner}</div>`;
}

// Starts a new showing: earlier answers and the Monitor's poll end here.
function beginShowing() {
  showing += 1;
  if (presenceTimer !== null) {
    clearTimeout(presenceTimer);
    presenceTimer = null;
  }
  return showing;
}

function isCurrent(token) {
  return token === showing;
}

// Fills `element` (an element or an id) only while `token` is current.
function draw(token, id, html) {
  if (!isCurrent(token)) return;
  const element = document.getElementById(id);
  if (element) element.innerHTML = html;
}

const VIEWS = {
  run: renderMonitor,
  sessions: renderSessions,
  audit: renderAudit,
  analytics: renderAnalytics,
  meta: renderMeta,
  settings: renderSettings,
};

function showPage(page) {
  currentPage = page;
  const token = beginShowing();
  for (const link of document.querySelectorAll("#nav-tabs [data-page]")) {
    link.classList.toggle("active", link.dataset.page === page);
  }
  content().innerHTML = card("Loading...");
  const renderer = Object.prototype.hasOwnProperty.call(VIEWS, page) ? VIEWS[page] : null;
  if (!renderer) return;
  try {
    renderer(token);
  } catch (error) {
    content().innerHTML = card(`Error: ${escapeHtml(error && error.message)}`);
  }
}

// ---- Monitor --------------------------------------------------------------------

const AGENT_KINDS = [
  { kind: "claude-code", label: "Claude Code", found: "green", missing: "red" },
  { kind: "cursor", label: "Cursor", found: "purple", missing: "secondary" },
  { kind: "antigravity", label: "Antigravity", found: "green", missing: "secondary" },
];

function renderMonitor(token) {
  content().innerHTML =
    `<div class="card" style="border-left: 3px solid var(--accent-green)"><h2>Live Monitoring</h2>` +
    `<div id="presence">Checking for agent activity...</div></div>` +
    `<div class="card"><h2>☁️ Cloud Session Setup</h2><div id="connection">Loading connection info...</div></div>` +
    `<div class="card"><h2>Quick Stats</h2><div id="quick-stats">Loading stats...</div></div>`;
  pollPresence(token);
  draw(token, "connection", connectionCard(window.location));
  loadQuickStats(token);
}

function pollPresence(token) {
  if (!isCurrent(token) || currentPage !== "run") return;
  const answer = api("/v1/sessions");
  presenceTimer = setTimeout(() => pollPresence(token), PRESENCE_POLL_MS);
  answer.then(
    (data) => draw(token, "presence", presenceHtml(data)),
    () => draw(token, "presence", `<span style="color: ${colour("secondary")}">Connecting...</span>`));
}

function presenceHtml(data) {
  const sessions = data && Array.isArray(data.sessions) ? data.sessions : [];
  const active = sessions.filter((s) => s && s.status === "running").length;
  const cards = AGENT_KINDS.map(({ kind, label, found, missing }) => {
    const count = sessions.filter((s) => s && s.agent_type === kind).length;
    const mark = count > 0 ? "●" : "○";
    const suffix = count > 0 ? ` (${count})` : " (not detected)";
    return `<div class="stat-card"><span style="color: ${colour(count > 0 ? found : missing)}">${mark}</span> ` +
      `${escapeHtml(label + suffix)}</div>`;
  }).join("");
  let html = `<div class="stats-grid" style="grid-template-columns: repeat(3, 1fr)">${cards}</div>` +
    `<p style="color: ${colour("secondary")}; margin-top: 12px"><b>${sessions.length}</b> total sessions · ` +
    `<b>${active}</b> active · Events auto-detected from Claude Code hooks. ` +
    `Cursor/Antigravity: POST to ingest endpoint to connect.</p>`;
  if (active > 0) html += `<p><a href="#" data-page="sessions">View all sessions →</a></p>`;
  return html;
}

function connectionCard(location) {
  const ingest = `${location.origin}/api/v1/ingest/event`;
  const port = location.port || (location.protocol === "https:" ? "443" : "80");
  const small = (border, title, body) =>
    `<div class="card" style="border-left: 3px solid ${colour(border)}; margin-bottom: 0"><h3>${title}</h3>${body}</div>`;
  return `<div style="background: #1e1e2e; border-radius: 8px; padding: 12px; margin-bottom: 12px">` +
    `<div style="color: ${colour("blue")}; font-weight: 700">Universal Ingest Endpoint:</div>` +
    `<code style="color: ${colour("green")}; word-break: break-all">${escapeHtml(ingest)}</code></div>` +
    `<div class="grid-3 mb">` +
    small("blue", "🔧 Claude Code",
      `<p style="color: ${colour("green")}">✅ Auto-connected</p>` +
      `<p>Hooks registered in settings.json. Local sessions appear automatically.</p>` +
      `<p>Remote: <code>export MORVA_SERVER_URL=...</code></p>`) +
    small("purple", "🖥️ Cursor / VS Code",
      `<p style="color: ${colour("yellow")}">⚡ Via REST</p>` +
      `<p>POST session events to the ingest endpoint. Use the Morva VS Code extension or curl.</p>` +
      `<p><code>curl -X POST ${escapeHtml(cut(ingest, 40))}...</code></p>`) +
    small("green", "🌐 Any Agent",
      `<p style="color: ${colour("green")}">✅ Universal API</p>` +
      `<p>Antigravity, LangGraph, CrewAI, AutoGen, etc. — POST events with <code>agentClass</code> field.</p>` +
      `<p>All 31 agent types supported.</p>`) +
    `</div>` +
    `<p style="color: ${colour("secondary")}">Cloud/remote: <code>ngrok http ${escapeHtml(port)}</code> → ` +
    `<code>MORVA_SERVER_URL=https://your-tunnel.ngrok-free.app</code> on remote machine.</p>`;
}

const QUICK_STATS = [
  ["totalSessions", "Sessions", null],
  ["activeSessions", "Active", "green"],
  ["totalObservations", "Observations", "yellow"],
  ["totalDetections", "Detections", "red"],
  ["totalInterventions", "Interventions", "blue"],
  ["totalEventsInRing", "Events", null],
];

function statCard(value, label, colourName) {
  const style = colourName ? ` style="color: ${colour(colourName)}"` : "";
  return `<div class="stat-card"><div class="stat-value"${style}>${escapeHtml(String(value))}</div>` +
    `<div class="stat-label">${escapeHtml(label)}</div></div>`;
}

function loadQuickStats(token) {
  api("/v1/ingest/status").then((data) => {
    const cards = QUICK_STATS.map(([key, label, c]) => statCard(num(data && data[key]), label, c)).join("");
    draw(token, "quick-stats", `<div class="stats-grid">${cards}</div>`);
  }, () => {});
}

// ---- Sessions -----------------------------------------------------------------------

const EMPTY_SESSIONS = "No sessions yet — sessions appear automatically when you use Claude Code or other agents";

function healthCell(health) {
  if (!health || typeof health.overall !== "number") return "-";
  return `<b style="color: ${healthColour(health.overall)}">${Math.round(health.overall * 100)}%</b>`;
}

function sessionRow(s) {
  const pipeline = s.pipeline || {};
  const odi = [pipeline.observation_count, pipeline.detection_count, pipeline.intervention_count].map(num).join("/");
  return `<tr><td><code>${escapeHtml(cut(s.id, 12))}</code></td>` +
    `<td>${escapeHtml(cut(s.task, 30))}</td>` +
    `<td>${escapeHtml(s.agent_type)}</td>` +
    `<td>${badge(s.status)}</td>` +
    `<td>${healthCell(s.health_score)}</td>` +
    `<td>${escapeHtml(formatTokens(s.total_tokens))}</td>` +
    `<td>${s.model ? escapeHtml(cut(s.model, 15)) : "?"}</td>` +
    `<td>${odi}</td>` +
    `<td><a href="#" data-action="analysis" data-id="${escapeHtml(s.id)}">Analysis</a></td></tr>`;
}

function sessionsHtml(data) {
  const sessions = data && Array.isArray(data.sessions) ? data.sessions : [];
  const rows = sessions.length
    ? sessions.map((s) => sessionRow(s || {})).join("")
    : `<tr><td colspan="9" style="text-align: center; color: ${colour("secondary")}">${EMPTY_SESSIONS}</td></tr>`;
  return `<div class="card"><h2>Sessions</h2>` +
    `<p style="color: ${colour("secondary")}" class="mb">O/D/I = Observations / Detections / Interventions</p>` +
    `<table><thead><tr><th>ID</th><th>Task</th><th>Agent</th><th>Status</th><th>Health</th><th>Tokens</th>` +
    `<th>Model</th><th>O/D/I</th><th></th></tr></thead><tbody>${rows}</tbody></table></div>`;
}

function renderSessions(token) {
  api("/v1/sessions").then((data) => {
    if (isCurrent(token)) content().innerHTML = sessionsHtml(data);
  }, () => {});
}

// ---- shared pieces of the views ---------------------------------------------------

function txt(value) {
  return value === undefined || value === null ? "" : String(value);
}

// n decimals.
function fixed(value, n) {
  return num(value).toFixed(n);
}

// The browser's own grouped form (1,234 in English).
function grouped(value) {
  return num(value).toLocaleString();
}

// A percentage 0..100: green above 80, yellow above 50, else red.
function pctColour(pct) {
  if (pct > 80) return colour("green");
  if (pct > 50) return colour("yellow");
  return colour("red");
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

function obj(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

function errorCard(message) {
  content().innerHTML = card(`<h2>Error</h2>${escapeHtml(message)}`);
}

function badge(status) {
  const word = status === undefined || status === null ? null : String(status);
  return `<span class="badge badge-${escapeHtml(word === null ? "running" : word)}">${escapeHtml(word)}</span>`;
}

// The analysis of one session. "." and ".." cannot travel as a path segment
// (the URL parser folds them away), so they are not asked for.
function requestAnalysis(id) {
  const text = txt(id);
  if (text === "." || text === "..") return Promise.resolve({ error: "session not found", id: text });
  return api(`/v1/sessions/${encodeURIComponent(text)}/analysis`);
}

// ---- session analysis -------------------------------------------------------------

// The answer shown by the analysis view and its session's id.
let analysis = null;
let analysisId = null;

const ANALYSIS_TABS = [
  ["overview", "📊", "Overview"],
  ["timeline", "📋", "Timeline"],
  ["toolsprompts", "🛠", "Tools & Prompts"],
  ["detections", "⚠", "Detections"],
  ["hooks", "🔗", "Hooks & Context"],
];

function showAnalysis(id) {
  currentPage = "sessions";
  const token = beginShowing();
  content().innerHTML = `<div style="max-width: 1200px; margin: 0 auto"><div id="ana-header">` +
    `${card("Loading harness analysis...")}</div><div id="ana-tabs" class="flex-row mb"></div>` +
    `<div id="ana-body"></div></div>`;
  requestAnalysis(id).then((data) => {
    if (!isCurrent(token)) return;
    if (!data || data.error) {
      errorCard(data ? data.error : "no answer");
      return;
    }
    analysis = data;
    analysisId = txt(id);
    switchAnaTab("overview");
  }, (error) => {
    if (isCurrent(token)) errorCard(error && error.message);
  });
}

function tabBar(active) {
  const buttons = ANALYSIS_TABS.map(([id, icon, label]) => {
    const style = id === active ? `background: ${colour("blue")}; color: #fff`
      : "background: var(--bg-secondary); color: var(--text-primary)";
    return `<button data-action="ana-tab" data-tab="${id}" style="${style}">${icon} ${escapeHtml(label)}</button>`;
  }).join("");
  return buttons +
    `<button class="success" data-action="report" data-id="${escapeHtml(analysisId)}" style="margin-left: auto">` +
    `📥 Download Report</button><button data-page="sessions">← Back</button>`;
}

const TAB_RENDERERS = {
  overview: overviewTab,
  timeline: timelineTab,
  toolsprompts: toolsPromptsTab,
  detections: detectionsTab,
  hooks: hooksTab,
};

function switchAnaTab(tab) {
  const render = Object.prototype.hasOwnProperty.call(TAB_RENDERERS, tab) ? TAB_RENDERERS[tab] : null;
  const header = document.getElementById("ana-header");
  if (!render || !analysis || !header) return;
  const { head, body } = render(analysis, analysisId);
  header.innerHTML = head;
  document.getElementById("ana-tabs").innerHTML = tabBar(tab);
  document.getElementById("ana-body").innerHTML = body;
}

function statGrid(cards, columns) {
  const style = columns ? ` style="grid-template-columns: repeat(${columns}, 1fr)"` : "";
  return `<div class="stats-grid mb"${style}>${cards.join("")}</div>`;
}

function secondary(html, size) {
  return `<span style="color: ${colour("secondary")}${size ? `; font-size: ${size}px` : ""}">${html}</span>`;
}

function healthPct(data) {
  const health = obj(data.health_score);
  return data.health_score ? Math.round(num(health.overall) * 100) : 100;
}

const DIMENSIONS = ["token_efficiency", "latency", "cost", "accuracy", "orchestration", "security", "reliability",
  "context_quality", "compliance"];

// A dimension missing from the answer (or null) counts as whole.
function dimensionPct(dimensions, name) {
  const value = obj(dimensions)[name];
  return Math.round((value === undefined || value === null ? 1 : num(value)) * 100);
}

function overviewTab(data, id) {
  const tk = obj(data.token_analysis);
  const ss = obj(data.session_summary);
  const ts = obj(data.tool_summary);
  const ctx = obj(data.context_analysis);
  const pct = healthPct(data);
  const head = `<div class="card" style="display: flex; justify-content: space-between; align-items: center">` +
    `<div><h2>${escapeHtml(cut(data.task || "Untitled", 80))}</h2>` +
    `<div><b>${escapeHtml(data.agent_type)}</b> · ${escapeHtml(data.status)} · ` +
    `${escapeHtml(data.duration_display || "?")} · <code>${escapeHtml(cut(id, 12))}</code></div>` +
    `<div>${escapeHtml(data.stop_analysis)}</div></div>` +
    `<div style="text-align: center"><div style="font-size: 36px; font-weight: 700; color: ${pctColour(pct)}">` +
    `${pct}%</div>${secondary("Health Score")}</div></div>`;

  const toolRows = list(ts.by_tool).map((row) => {
    const r = obj(row);
    const errors = num(r.errors) > 0 ? `<span style="color: ${colour("red")}">${num(r.errors)}</span>` : "0";
    return `<tr><td><b>${escapeHtml(r.tool)}</b></td><td>${num(r.calls)}</td><td>${errors}</td>` +
      `<td>${fixed(r.error_rate_pct, 0)}%</td><td>${fixed(r.pct_of_total, 0)}%</td></tr>`;
  }).join("");
  const tools = toolRows
    ? `<table><thead><tr><th>Tool</th><th>Calls</th><th>Errors</th><th>Error Rate</th><th>% of Total</th></tr>` +
      `</thead><tbody>${toolRows}</tbody></table>`
    : secondary("No tools used");

  let dimensions = `<p class="mb">${secondary(escapeHtml(data.health_verdict || "No health data"))}</p>`;
  if (data.health_score) {
    const dims = obj(data.health_score).dimensions;
    dimensions += `<div class="grid-3">${DIMENSIONS.map((name) => {
      const p = dimensionPct(dims, name);
      return `<div class="stat-card"><div class="stat-label">${name.replace(/_/g, " ")}</div>` +
        `<div style="font-weight: 700; color: ${pctColour(p)}">${p}%</div></div>`;
    }).join("")}</div>`;
  } else {
    dimensions += "<p>No health data</p>";
  }

  const history = list(ctx.pressure_history);
  const peak = num(ctx.max_pressure_pct);
  const pressure = `<p><b>Readings:</b> ${num(ctx.pressure_readings)}</p>` +
    `<p><b>Average:</b> ${fixed(ctx.avg_pressure_pct, 0)}%</p>` +
    `<p><b>Peak:</b> <span style="color: ${colour(peak > 85 ? "red" : "yellow")}">${fixed(peak, 0)}%</span></p>` +
    `<p><b>Status:</b> ${escapeHtml(ctx.status || "healthy")}</p>` +
    (history.length ? `<p><b>History:</b> [${history.map((v) => escapeHtml(txt(v))).join("%, ")}%]</p>` : "");

  const recommendations = list(data.recommendations);
  const body =
    statGrid([
      statCard(`$${fixed(tk.effective_cost_usd, 4)}`, `Cost${tk.is_estimated ? " (est.)" : ""}`, "green"),
      statCard(grouped(tk.total_tokens), `Tokens (in:${grouped(tk.input_tokens)} / out:${grouped(tk.output_tokens)})`),
      statCard(data.model_family || data.model || "?", `Model · ${data.model || "?"}`),
      statCard(`${fixed(tk.cache_hit_pct, 0)}%`, `Cache Hit · ${tk.data_source || "?"}`),
    ]) +
    `<div class="card flex-row" style="gap: 24px">` +
    `<span>📊 <b>Pricing:</b> $${fixed(tk.input_price_per_1m, 2)}/1M in · $${fixed(tk.output_price_per_1m, 2)}/1M out</span>` +
    `<span>📐 <b>Tokens/event:</b> ${fixed(tk.tokens_per_event, 0)}</span>` +
    `<span>📤 <b>Output:Input ratio:</b> ${fixed(tk.output_to_input_ratio, 2)}</span>` +
    `<span>💰 <b>Gross:</b> $${fixed(tk.gross_cost_usd, 4)} · <b>Saved:</b> $${fixed(tk.cache_savings_usd, 4)}</span>` +
    `</div>` +
    statGrid([
      statCard(num(ss.total_events), "Total Events"),
      statCard(num(ss.user_prompts), "User Prompts", "green"),
      statCard(num(ts.total_calls), `Tool Calls (${num(ts.total_errors)} errors)`),
      statCard(num(ss.subagents_spawned), "Subagents"),
    ]) +
    card(`<h2>🛠 Tool Usage</h2>${tools}`) +
    card(`<h2>❤ Health Dimensions</h2>${dimensions}`) +
    card(`<h2>📐 Context Pressure</h2>${pressure}`) +
    `<div class="card" style="border-left: 3px solid ${colour("purple")}"><h2>🧠 Recommendations</h2>` +
    (recommendations.length ? recommendations.map((r) => `<p>💡 ${escapeHtml(r)}</p>`).join("")
      : secondary("No recommendations")) + `</div>`;
  return { head, body };
}

// Hour, minute and second of a date-time text.
function timelineTime(time) {
  return (time ? String(time).slice(11, 19) : "") || "--:--:--";
}

const TIMELINE_COLOURS = {
  tool_end: "blue", user_prompt: "purple", tool_start: "blue", session_start: "green", context_pressure: "yellow",
  token_usage: "green", subagent_fork: "yellow", session_end: "green", session_failed: "red",
};

function monoBox(text, height) {
  return `<pre style="font-family: monospace; white-space: pre-wrap; max-height: ${height}px; overflow: auto; ` +
    `background: var(--bg-primary); padding: 6px; border-radius: 4px; margin-top: 4px">${escapeHtml(text)}</pre>`;
}

function timelineDetail(row) {
  switch (row.type) {
    case "tool_end":
      return `<b>${escapeHtml(row.tool || "?")}</b>` +
        (row.is_error ? `<span style="color: ${colour("red")}"> FAILED</span>`
          : `<span style="color: ${colour("green")}"> ok</span>`) +
        (num(row.duration_ms) > 0 ? ` · ${num(row.duration_ms)}ms` : "") +
        (num(row.token_count) > 0 ? ` · ${num(row.token_count)} tokens` : "") +
        (row.result !== undefined && row.result !== null && row.result !== "" ? monoBox(txt(row.result), 200) : "");
    case "user_prompt":
      return `<div style="white-space: pre-wrap">${escapeHtml(row.text)}</div>` +
        `<div style="font-size: 11px; color: ${colour("secondary")}">${num(row.text_len)} chars · ~` +
        `${num(row.estimated_tokens)} tokens</div>`;
    case "tool_start":
      return `<b>${escapeHtml(row.tool || "?")}</b>: ${escapeHtml(row.args_display)}`;
    case "session_start":
      return `Task: ${escapeHtml(row.task)}`;
    case "context_pressure":
      return `Pressure: ${escapeHtml(txt(row.pressure_pct))}% · Trend: ${fixed(row.trend, 2)}`;
    case "token_usage":
      return `Input: ${grouped(row.input_tokens)} · Output: ${grouped(row.output_tokens)} · ` +
        `Cache: ${grouped(row.cache_read)} · Model: ${escapeHtml(row.model || "?")}`;
    case "subagent_fork":
      return `<b>Subagent: ${escapeHtml(row.child || "?")}</b> — ${escapeHtml(row.task)}`;
    default:
      return "";
  }
}

function timelineTab(data) {
  const rows = list(data.event_log);
  const head = card(`<h2>📋 Event Timeline</h2>${secondary(`${rows.length} events captured — every agent action ` +
    "in sequence")}`);
  const lines = rows.map((raw) => {
    const row = obj(raw);
    const kind = txt(row.type || "?");
    const label = kind.replace(/_/g, " ").toUpperCase();
    const c = colour(TIMELINE_COLOURS[row.type] || "secondary");
    return `<div style="display: flex; gap: 10px; padding: 6px 0; border-bottom: 1px solid var(--border)">` +
      `<code>${escapeHtml(timelineTime(row.time))}</code><span>${escapeHtml(row.icon || "●")}</span>` +
      `<b style="color: ${c}; min-width: 140px">${escapeHtml(label)}</b>` +
      `<div style="flex: 1">${timelineDetail(row)}</div>` +
      `${secondary(`#${escapeHtml(txt(row.seq === undefined || row.seq === null ? "?" : row.seq))}`)}</div>`;
  }).join("");
  return { head, body: card(`<div style="max-height: 600px; overflow: auto">${lines}</div>`) };
}

function toolsPromptsTab(data) {
  const tools = list(data.tool_instances);
  const prompts = list(data.prompt_instances);
  const head = card(`<h2>🛠 Tools & Prompts</h2>${secondary(`${tools.length} tool calls · ${prompts.length} prompts`)}`);
  const toolBoxes = tools.map((raw) => {
    const t = obj(raw);
    const state = t.is_error ? `<span style="color: ${colour("red")}">FAILED</span>`
      : `<span style="color: ${colour("green")}">ok</span>`;
    return `<div class="card" style="border-left: 3px solid ${colour(t.is_error ? "red" : "green")}; padding: 10px">` +
      `<div style="display: flex; justify-content: space-between"><b>${escapeHtml(t.tool)}</b>` +
      `<span>${state} · ${num(t.duration_ms)}ms · ${num(t.token_count)} tokens</span></div>` +
      `<div>Args: ${escapeHtml(t.args_display)}</div>` +
      (t.result !== undefined && t.result !== null && t.result !== "" ? monoBox(txt(t.result), 150) : "") + `</div>`;
  }).join("");
  const promptBoxes = prompts.map((raw) => {
    const p = obj(raw);
    const after = list(p.tools_after).map((raw2) => {
      const a = obj(raw2);
      return `${escapeHtml(a.tool)}${a.is_error ? " (FAILED)" : ""} ${num(a.duration_ms)}ms`;
    });
    return `<div class="card" style="border-left: 3px solid ${colour("purple")}; padding: 10px">` +
      `<div style="display: flex; justify-content: space-between"><b>Prompt #${escapeHtml(txt(p.index))}</b>` +
      `${secondary(`~${num(p.estimated_input_tokens)} tokens · ${num(p.following_tool_calls)} tools after · ` +
        `${num(p.first_response_latency_ms)}ms latency`)}</div>` +
      `<div style="white-space: pre-wrap">${escapeHtml(p.text)}</div>` +
      (after.length ? `<div>Following tools: ${after.join(", ")}</div>` : "") + `</div>`;
  }).join("");
  const body = card(`<h2>🛠 Every Tool Call</h2>${toolBoxes || secondary("No tool calls recorded")}`) +
    card(`<h2>💬 Every Prompt</h2>${promptBoxes || secondary("No prompts captured")}`);
  return { head, body };
}

function severityColour(severity) {
  if (severity === "Critical" || severity === "Error") return colour("red");
  if (severity === "Warning") return colour("yellow");
  return colour("blue");
}

function detectionsTab(data) {
  const report = obj(data.detector_report);
  const head = card(`<h2>⚠ Detections & Interventions</h2>${secondary(`${num(report.total_detections)} detections · ` +
    `${num(report.total_interventions)} interventions · ${num(report.total_strategies)} strategies`)}`);
  const categories = list(report.by_category).map((raw) => {
    const c = obj(raw);
    const tone = severityColour(c.severity);
    const instances = list(c.instances).map((i) => `<div class="card" style="padding: 6px; margin: 4px 0">` +
      `${escapeHtml(obj(i).description)}</div>`).join("");
    return `<div class="card" style="border-left: 3px solid ${tone}; padding: 10px">` +
      `<b>${escapeHtml(c.category || "?")}</b> <span class="badge" style="background: ${tone}; color: #000">` +
      `${escapeHtml(c.severity)} · ${num(c.count)}x · ${Math.round(num(c.avg_confidence) * 100)}% conf</span>` +
      `${instances}</div>`;
  }).join("");
  const interventions = list(report.interventions).map((raw) => {
    const i = obj(raw);
    return `<div class="mb"><b>${escapeHtml(i.strategy || "intervention")}</b><div>${escapeHtml(i.action)}</div></div>`;
  }).join("");
  const strategies = list(report.strategies).map((raw) => {
    const st = obj(raw);
    return `<div><b>${escapeHtml(st.strategy || "?")}</b> → ${escapeHtml(st.detection)}: ${escapeHtml(st.intervention)}</div>`;
  }).join("");
  const body = card(`<h2>⚠ Detections by Category</h2>${categories ||
      `<span style="color: ${colour("green")}">✅ No issues detected — agent is running clean</span>`}`) +
    card(`<h2>🔧 Interventions Applied</h2>${interventions || secondary("No interventions needed")}`) +
    (strategies ? card(`<h2>📋 Strategy Evaluations</h2>${strategies}`) : "");
  return { head, body };
}

const HOOK_EVENTS_SHOWN = 10;
const HOOK_DETAIL_CHARS = 120;

// The detail of one hook-trace event: the first of its tool, detail, text
// and task that is there, objects as JSON text, cut (then escaped by the
// caller).
function hookEventDetail(event) {
  for (const key of ["tool", "detail", "text", "task"]) {
    const value = event[key];
    if (value === undefined || value === null) continue;
    return cut(typeof value === "object" ? JSON.stringify(value) : String(value), HOOK_DETAIL_CHARS);
  }
  return "";
}

function hookEventLines(events) {
  const all = list(events);
  const lines = all.slice(0, HOOK_EVENTS_SHOWN).map((raw) => {
    const e = obj(raw);
    return `#${txt(e.seq === undefined || e.seq === null ? "?" : e.seq)} ${hookEventDetail(e)}`;
  });
  if (all.length > HOOK_EVENTS_SHOWN) lines.push(`... and ${all.length - HOOK_EVENTS_SHOWN} more`);
  return lines;
}

function hooksTab(data) {
  const trace = list(data.hook_trace);
  const ctx = obj(data.context_analysis);
  const head = card(`<h2>🔗 Hook Trace & Context</h2>${secondary(`${trace.length} hook types detected · ` +
    `${num(ctx.pressure_readings)} context readings`)}`);
  const hooks = trace.map((raw) => {
    const h = obj(raw);
    const lines = hookEventLines(h.events).map((line) => `<div><code>${escapeHtml(line)}</code></div>`).join("");
    return `<div class="card" style="padding: 10px"><div style="display: flex; justify-content: space-between">` +
      `<span><b>${escapeHtml(h.hook)}</b> — ${escapeHtml(h.description)}</span>` +
      `${secondary(`${num(h.count)} event(s)`)}</div>` +
      `<div style="max-height: 200px; overflow: auto">${lines}</div></div>`;
  }).join("");
  const avg = num(ctx.avg_pressure_pct);
  const peak = num(ctx.max_pressure_pct);
  const status = ctx.status || "healthy";
  const statusColour = colour(status === "critical" ? "red" : status === "warning" ? "yellow" : "green");
  const history = list(ctx.pressure_history);
  const chips = history.map((v) => {
    const n = num(v);
    const c = colour(n > 85 ? "red" : n > 60 ? "yellow" : "green");
    return `<code style="border: 1px solid ${c}; border-radius: 4px; padding: 2px 6px">${escapeHtml(txt(v))}%</code>`;
  }).join(" ");
  const body = card(`<h2>🔗 Hook Events by Type</h2>${hooks || secondary("No hooks traced yet")}`) +
    card(`<h2>📐 Context Pressure Analysis</h2>` +
      statGrid([
        statCard(num(ctx.pressure_readings), "Readings"),
        statCard(`${fixed(avg, 0)}%`, "Average Pressure", avg > 75 ? "red" : "yellow"),
        statCard(`${fixed(peak, 0)}%`, "Peak Pressure", peak > 85 ? "red" : "yellow"),
      ], 3) +
      `<p><b>Status:</b> <span style="color: ${statusColour}">${escapeHtml(status)}</span></p>` +
      (history.length ? `<p><b>Pressure History:</b></p><div class="flex-row">${chips}</div>` : ""));
  return { head, body };
}

// ---- the Markdown report ------------------------------------------------------------

function reportFileName(id) {
  return `morva-report-${cut(id, 8)}.md`;
}

// The report's text: LF line ends, no line end after the last line, texts as
// they come (it is a file, not markup).
function buildReport(data) {
  const tk = obj(data.token_analysis);
  const lines = [
    "# Morva Harness Report", "",
    `**Session:** ${txt(data.task || "Untitled")}`,
    `**Agent:** ${txt(data.agent_type)} | **Status:** ${txt(data.status)} | **Duration:** ` +
      formatDuration(num(data.duration_secs)),
    `**Model:** ${txt(data.model || "?")}${tk.is_estimated ? " (auto-detected)" : ""}`, "",
    "## Token Analysis",
    `- Total: ${grouped(tk.total_tokens)} (input: ${grouped(tk.input_tokens)}, output: ${grouped(tk.output_tokens)})`,
    `- Est. Cost: $${fixed(tk.effective_cost_usd, 5)}`,
    `- Data Source: ${txt(tk.data_source || "unknown")}`,
    `- Cache: ${fixed(tk.cache_hit_pct, 0)}% hit rate`, "",
    "## Prompt History",
  ];
  const prompts = list(data.prompt_history);
  for (const raw of prompts) {
    const p = obj(raw);
    lines.push(`### Prompt #${txt(p.index)} (~${num(p.estimated_tokens)} tokens)`, txt(p.text), "");
  }
  if (!prompts.length) lines.push("No prompts captured", "");
  lines.push("## Detections");
  const detections = list(data.detection_details);
  for (const raw of detections) {
    const d = obj(raw);
    lines.push(`- **${txt(d.category)}** [${txt(d.severity)}] ${Math.round(num(d.confidence) * 100)}%: ` +
      txt(d.description));
  }
  if (!detections.length) lines.push("No issues detected");
  lines.push("", "## Interventions");
  const interventions = list(data.intervention_details);
  for (const raw of interventions) {
    const i = obj(raw);
    lines.push(`- ${txt(i.strategy)}: ${txt(i.action)}`);
  }
  if (!interventions.length) lines.push("No interventions");
  lines.push("", "## Recommendations");
  for (const r of list(data.recommendations)) lines.push(`- ${txt(r)}`);
  lines.push("", "---", `*Generated by Morva v${VERSION}*`);
  return lines.join("\n");
}

// Fetches the analysis again and saves the report; an answer with an error
// or a failed request saves nothing.
function generateReport(id) {
  requestAnalysis(id).then((data) => {
    if (!data || data.error) return;
    const url = URL.createObjectURL(new Blob([buildReport(data)], { type: "text/markdown" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = reportFileName(id);
    document.body.appendChild(link);
    link.click();
    link.remove();
    // Kept a while: revoking at once can cancel the download before it starts.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }, () => {});
}

// ---- Audit ------------------------------------------------------------------------

function renderAudit(token) {
  api("/v1/sessions").then((data) => {
    if (!isCurrent(token)) return;
    const sessions = list(data && data.sessions);
    const rows = sessions.length ? sessions.map((raw) => {
      const s = obj(raw);
      return `<tr><td><code>${escapeHtml(cut(s.id, 12))}</code></td><td>${escapeHtml(cut(s.task, 40))}</td>` +
        `<td>${escapeHtml(s.agent_type)}</td><td>${badge(s.status)}</td>` +
        `<td><a href="#" data-action="audit-detail" data-id="${escapeHtml(s.id)}">View Trail</a></td></tr>`;
    }).join("") : `<tr><td colspan="5" style="text-align: center; color: ${colour("secondary")}">No sessions</td></tr>`;
    content().innerHTML = card(`<h2>Audit Trail</h2><p class="mb">${secondary("Complete event-by-event audit for " +
      "every session. All events, detections, and interventions are recorded.")}</p>` +
      `<table><thead><tr><th>ID</th><th>Task</th><th>Agent</th><th>Status</th><th></th></tr></thead>` +
      `<tbody>${rows}</tbody></table>`);
  }, () => {});
}

// The audit summary of one session; the page name (and the navigation mark)
// stays on Audit.
function showAuditDetail(id) {
  const token = beginShowing();
  requestAnalysis(id).then((data) => {
    if (!isCurrent(token)) return;
    if (!data || data.error) {
      errorCard(data ? data.error : "no answer");
      return;
    }
    const ss = obj(data.session_summary);
    const ts = obj(data.tool_summary);
    const tk = obj(data.token_analysis);
    const pair = (l1, v1, l2, v2) => `<tr><td>${l1}</td><td><b>${v1}</b></td><td>${l2}</td><td><b>${v2}</b></td></tr>`;
    content().innerHTML = card(`<h2>Audit: ${escapeHtml(cut(id, 12))}</h2>` +
      `<p class="mb">${secondary(`${escapeHtml(data.task)} · ${escapeHtml(data.status)} · ` +
        `${escapeHtml(formatDuration(num(data.duration_secs)))}`)}</p>` +
      `<h3>Event Summary</h3><table class="mb"><tbody>` +
      pair("Total Events", num(ss.total_events), "User Prompts", num(ss.user_prompts)) +
      pair("Tool Calls", num(ts.total_calls), "Tool Errors", num(ts.total_errors)) +
      pair("Subagents", num(ss.subagents_spawned), "Interventions", num(ss.total_interventions)) +
      pair("Detections", num(ss.total_detections), "Observations", num(ss.total_observations)) +
      pair("Tokens", escapeHtml(grouped(tk.total_tokens)), "Est. Cost", `$${fixed(tk.effective_cost_usd, 5)}`) +
      `</tbody></table><p><b>Stop Reason:</b> ${escapeHtml(data.stop_analysis || "N/A")}</p>` +
      `<p class="mb">${secondary("Audit trail captures every event with full traceability — all data is stored " +
        "in-memory per session.", 12)}</p>` +
      `<div class="flex-row"><button data-action="analysis" data-id="${escapeHtml(txt(id))}">Full Analysis</button>` +
      `<button data-page="sessions">← Sessions</button></div>`);
  }, () => {});
}

// ---- Analytics --------------------------------------------------------------------

const ANALYTICS_STATS = [
  ["totalSessions", "Total Sessions", null],
  ["activeSessions", "Active", "green"],
  ["totalObservations", "Observations", "yellow"],
  ["totalDetections", "Detections", "red"],
  ["totalInterventions", "Interventions", "blue"],
  ["totalEventsInRing", "Events Ingested", null],
];

function renderAnalytics(token) {
  api("/v1/ingest/status").then((data) => {
    if (!isCurrent(token)) return;
    const d = obj(data);
    content().innerHTML = card(`<h2>Analytics</h2>` +
      statGrid(ANALYTICS_STATS.map(([key, label, c]) => statCard(num(d[key]), label, c))) +
      `<p>${secondary(escapeHtml(d.message))}</p>` +
      `<p>${secondary("12 observers · 16 detectors · 14 strategies running on every event", 13)}</p>`);
  }, () => {});
}

// ---- Meta -------------------------------------------------------------------------

// One card per finding: its frequency is the number of listed findings with
// its pattern, its description the finding's detail.
function weaknessCards(weaknesses) {
  const all = list(weaknesses).map(obj);
  return all.map((w) => {
    const frequency = all.filter((other) => other.pattern === w.pattern).length;
    return `<div class="card" style="padding: 12px"><h3>${escapeHtml(w.pattern)}</h3>` +
      `<div>Frequency: ${frequency} | Agent: ${escapeHtml(w.agent_type || "all")}</div>` +
      `<div style="font-size: 12px; color: ${colour("secondary")}">${escapeHtml(w.detail)}</div></div>`;
  }).join("");
}

function metaHtml(weaknesses, edits) {
  const cards = weaknessCards(obj(weaknesses).weaknesses);
  const rows = list(obj(edits).edits).map((raw) => {
    const e = obj(raw);
    const id = escapeHtml(txt(e.id));
    return `<tr><td><code>${escapeHtml(cut(e.id, 8))}</code></td><td>${escapeHtml(e.rule)}</td>` +
      `<td>${escapeHtml(e.change)}</td><td class="flex-row">` +
      `<button class="success" data-action="accept-edit" data-id="${id}">Accept</button>` +
      `<button class="danger" data-action="reject-edit" data-id="${id}">Reject</button></td></tr>`;
  }).join("");
  return `<div class="card" style="border-left: 4px solid ${colour("purple")}">` +
    `<h2>🧠 META — Self-Improving Harness</h2><p class="mb">${secondary("Mines weakness patterns across ALL " +
      "sessions and proposes harness rule improvements. No minimum session limit — runs with whatever data is " +
      "available.")}</p><div class="flex-row"><button data-action="improve">Run Improvement Cycle</button>` +
    `<button data-page="meta">🔄 Refresh</button></div></div>` +
    card(`<h2>Weakness Patterns</h2>${cards ||
      secondary("No patterns mined yet. Run an improvement cycle to analyze sessions.")}`) +
    card(`<h2>Proposed Rule Changes</h2><table><thead><tr><th>ID</th><th>Rule</th><th>Change</th><th></th></tr>` +
      `</thead><tbody>${rows || `<tr><td colspan="4" style="text-align: center; color: ${colour("secondary")}">` +
      "No pending proposals — run improvement cycle</td></tr>"}</tbody></table>`);
}

function renderMeta(token) {
  api("/v1/meta/weaknesses").then((weaknesses) => api("/v1/meta/edits").then((edits) => {
    if (isCurrent(token)) content().innerHTML = metaHtml(weaknesses, edits);
  })).catch(() => {});
}

const EMPTY_BODY = { method: "POST", body: "{}" };

function runImprovement() {
  api("/v1/meta/improve", EMPTY_BODY).then((data) => {
    window.alert(`Improvement cycle started: ${txt(obj(data).message)}`);
    showPage("meta");
  }, () => {});
}

function decideEdit(id, decision) {
  api(`/v1/meta/edits/${encodeURIComponent(txt(id))}/${decision}`, EMPTY_BODY).then(() => showPage("meta"), () => {});
}

// ---- Settings -------------------------------------------------------------------------

// The keys of each kind in the order the harness routes list them, from the
// harness's rule table.
const RULE_KEYS = @MORVA_RULE_KEYS@;

// The name and description the Settings page shows for each rule key.
const RULE_LABELS = {
  observers: {
    token: ["Token Watcher", "Token efficiency, cache hit rate, waste detection"],
    latency: ["Latency Watcher", "Response time, p50/p95, slow tool detection"],
    cost: ["Cost Watcher", "Per-turn cost tracking, budget monitoring"],
    accuracy: ["Accuracy Watcher", "Output quality, lint errors, test pass rate"],
    security: ["Security Watcher", "Secret leaks, prompt injection, unsafe patterns"],
    reliability: ["Reliability Watcher", "Error rates, success ratios, retry patterns"],
    context_quality: ["Context Quality", "Context pressure, redundancy, compaction need"],
    orch: ["Orchestration Watcher", "Multi-agent coordination, fork/join health"],
    comm: ["Communication Watcher", "Agent-to-agent message efficiency"],
    compliance: ["Compliance Watcher", "Rules alignment, policy violations"],
    memory: ["Memory Watcher", "Memory usage, retention, context window pressure"],
    diversity: ["Diversity Watcher", "Output variety, mode collapse detection"],
  },
  detectors: {
    loop: ["Loop Detector", "Repeated tool calls with no progress"],
    stale_context: ["Stale Context", "Re-reading same files, context bloat"],
    cost_anomaly: ["Cost Anomaly", "Unexpected cost spikes vs baseline"],
    deadlock: ["Deadlock", "Agents waiting on each other indefinitely"],
    hallucination: ["Hallucination", "Referencing non-existent symbols/files"],
    prompt_injection: ["Prompt Injection", "Injection patterns in user input"],
    secret_leak: ["Secret Leak", "API keys, tokens, passwords in output"],
    variety_collapse: ["Variety Collapse", "Output becoming too similar"],
    conversation_stall: ["Conversation Stall", "Agent stops making progress"],
    goal_drift: ["Goal Drift", "Task divergence from original intent"],
    model_mismatch: ["Model Mismatch", "Task too complex for current model"],
    accuracy_risk: ["Accuracy Risk", "Generated code without tests"],
    runaway_cost: ["Runaway Cost", "Cost accelerating beyond threshold"],
    resource_exhaustion: ["Resource Exhaustion", "CPU, memory, disk limits"],
    output_degradation: ["Output Degradation", "Quality declining over time"],
    compliance_gap: ["Compliance Gap", "Missing required compliance steps"],
  },
  strategies: {
    nudge: ["Nudge", "Inject hint into agent context"],
    compact: ["Compact", "Trigger context compaction"],
    pause: ["Pause", "Pause agent, wait for human review"],
    escalate: ["Escalate", "Upgrade model or expand budget"],
    fork: ["Fork", "Split into parallel sub-agents"],
    reroute: ["Reroute", "Redirect to different tool/path"],
    rollback: ["Rollback", "Restore from last checkpoint"],
    diversify: ["Diversify", "Increase output variety"],
    isolate: ["Isolate", "Quarantine suspicious agent"],
    circuit_break: ["Circuit Break", "Stop all operations immediately"],
    replace: ["Replace", "Swap model or tool mid-session"],
    interject: ["Interject", "Insert message as user"],
    degrade: ["Degrade", "Gracefully reduce capability"],
    quarantine: ["Quarantine", "Isolate and audit agent output"],
  },
};

// [key, name, description] of every rule of a kind; a key without a label
// shows as itself.
function catalogueEntries(key) {
  return RULE_KEYS[key].map((id) => [id, ...(RULE_LABELS[key][id] || [id, ""])]);
}

const CATALOGUES = [
  { type: "observer", key: "observers", title: "🔍 Observers", entries: catalogueEntries("observers") },
  { type: "detector", key: "detectors", title: "⚠ Detectors", entries: catalogueEntries("detectors") },
  { type: "strategy", key: "strategies", title: "🔧 Strategies", entries: catalogueEntries("strategies") },
];

// Checked when the answer's list holds the id, or has no list at all.
function isEnabled(harness, key, id) {
  const names = obj(harness)[key];
  return !Array.isArray(names) || names.includes(id);
}

function settingsHtml(harness, location) {
  const h = obj(harness);
  const catalogueCards = CATALOGUES.map(({ type, key, title, entries }) => card(
    `<h2>${title} (${entries.length})</h2><div class="flex-row mb">` +
    `<button data-action="check-all" data-type="${type}" data-state="on">Select All</button>` +
    `<button data-action="check-all" data-type="${type}" data-state="off">Deselect All</button></div>` +
    entries.map(([id, name, description]) => `<label class="toggle mb">` +
      `<input type="checkbox" data-switch="${type}" data-id="${id}"${isEnabled(h, key, id) ? " checked" : ""}>` +
      `<span><span style="font-size: 13px; font-weight: 700">${escapeHtml(name)}</span><br>` +
      `<span style="font-size: 11px; color: ${colour("secondary")}">${escapeHtml(description)}</span></span>` +
      `</label>`).join(""))).join("");
  return card(`<h2>⚙ Harness Settings</h2><label class="toggle mb"><input type="checkbox" ` +
      `data-switch="intervention" data-id="enabled"${h.dry_run === true ? "" : " checked"}>` +
      `<b>Auto-Intervention</b></label><p>Preset: <b>${escapeHtml(h.preset || "claude-code")}</b> | v${VERSION}</p>`) +
    catalogueCards +
    card(`<h2>Server Info</h2><p>Ingest: <code>${escapeHtml(`${location.origin}/api/v1/ingest/event`)}</code></p>` +
      `<p>API: <a href="/api/v1/health" target="_blank" rel="noopener">/api/v1/health</a></p>`);
}

function renderSettings(token) {
  api("/v1/harness").then((harness) => {
    if (isCurrent(token)) content().innerHTML = settingsHtml(harness, window.location);
  }, () => {});
}

// One switch; members in the order type, id, enabled. The answer goes to
// the console only.
function toggleSetting(type, id, enabled) {
  api("/v1/harness", { method: "PUT", body: JSON.stringify({ type, id, enabled }) })
    .then((answer) => console.log("Settings updated:", answer), () => {});
}

// Every box of one catalogue to `state`, one switch each, without waiting.
function checkAll(type, state) {
  const catalogue = CATALOGUES.find((c) => c.type === type);
  if (!catalogue) return;
  const boxes = Array.from(document.querySelectorAll("input[data-switch]"));
  for (const [id] of catalogue.entries) {
    const box = boxes.find((b) => b.dataset.switch === type && b.dataset.id === id);
    if (box) box.checked = state;
    toggleSetting(type, id, state);
  }
}

// ---- actions ----------------------------------------------------------------------

// What a click on an element with data-action does; `el.dataset` holds the
// element's own texts, already unescaped by the browser.
const ACTIONS = {
  "analysis": (el) => showAnalysis(el.dataset.id),
  "ana-tab": (el) => switchAnaTab(el.dataset.tab),
  "report": (el) => generateReport(el.dataset.id),
  "audit-detail": (el) => showAuditDetail(el.dataset.id),
  "improve": () => runImprovement(),
  "accept-edit": (el) => decideEdit(el.dataset.id, "accept"),
  "reject-edit": (el) => decideEdit(el.dataset.id, "reject"),
  "check-all": (el) => checkAll(el.dataset.type, el.dataset.state === "on"),
};


// The page's one listener. A click on a Settings check box arrives after the
// box has changed (also when its label or the keyboard changed it), so it
// sends the box's new state.
function onClick(event) {
  const target = event.target && event.target.closest
    ? event.target.closest("[data-page], [data-action], [data-switch]") : null;
  if (!target) return;
  if (target.dataset.switch !== undefined) {
    toggleSetting(target.dataset.switch, target.dataset.id, target.checked);
    return;
  }
  if (target.tagName === "A") event.preventDefault();
  if (target.dataset.page !== undefined) {
    showPage(target.dataset.page);
    return;
  }
  const action = Object.prototype.hasOwnProperty.call(ACTIONS, target.dataset.action)
    ? ACTIONS[target.dataset.action] : null;
  if (action) action(target);
}

function start() {
  document.addEventListener("click", onClick);
  showPage("run");
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", start);
} else {
  start();
}
