// The Morva dashboard: one plain script, no modules, build step or library.
//
// Every view replaces the content of #content with markup built as text.
// Texts from the server are cut first (a cut of escaped text could split an
// entity), then escaped; they never enter script: actions are data-*
// attributes read by one delegated click listener, and ids become request
// path segments only through encodeURIComponent.
"use strict";

const API_BASE = "/api";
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
  const status = s.status === undefined || s.status === null ? null : String(s.status);
  const odi = [pipeline.observation_count, pipeline.detection_count, pipeline.intervention_count].map(num).join("/");
  return `<tr><td><code>${escapeHtml(cut(s.id, 12))}</code></td>` +
    `<td>${escapeHtml(cut(s.task, 30))}</td>` +
    `<td>${escapeHtml(s.agent_type)}</td>` +
    `<td><span class="badge badge-${escapeHtml(status === null ? "running" : status)}">${escapeHtml(status)}</span></td>` +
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

// ---- session analysis -------------------------------------------------------------

function showAnalysis(id) {
  currentPage = "sessions";
  const token = beginShowing();
  content().innerHTML = `<div style="max-width: 1200px; margin: 0 auto"><div id="ana-header">` +
    `${card("Loading harness analysis...")}</div><div id="ana-tabs"></div><div id="ana-body"></div></div>`;
  api(`/v1/sessions/${encodeURIComponent(id)}/analysis`).then((data) => {
    if (!isCurrent(token)) return;
    if (data && data.error) {
      content().innerHTML = card(`<h2>Error</h2>${escapeHtml(data.error)}`);
      return;
    }
    draw(token, "ana-header", card(`<h2>${escapeHtml(data && data.task)}</h2>`));
  }, (error) => {
    if (isCurrent(token)) content().innerHTML = card(`<h2>Error</h2>${escapeHtml(error && error.message)}`);
  });
}

// ---- actions ----------------------------------------------------------------------

// What a click on an element with data-action does; `el.dataset` holds the
// element's own texts, already unescaped by the browser.
const ACTIONS = {
  analysis: (el) => showAnalysis(el.dataset.id),
};

function onClick(event) {
  const target = event.target && event.target.closest ? event.target.closest("[data-page], [data-action]") : null;
  if (!target) return;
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
