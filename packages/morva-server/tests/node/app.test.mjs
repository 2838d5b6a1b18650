// The dashboard script's pure parts, run in a vm context with a stub document
// (no browser): the shared text and number rules and the markup of the
// Monitor and Sessions views for fixed answers.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import vm from "node:vm";

import { ASSET_DIR } from "./built_assets.mjs";

const SOURCE = readFileSync(join(ASSET_DIR, "app.js"), "utf8");

function loadScript() {
  const document = {
    readyState: "loading",
    addEventListener() {},
    getElementById() { return null; },
    querySelectorAll() { return []; },
  };
  const context = vm.createContext({ document, window: { location: {} }, console });
  vm.runInContext(SOURCE, context);
  return (name) => vm.runInContext(name, context);
}

const app = loadScript();

test("escapeHtml: the five characters, numbers, missing and empty values", () => {
  const escapeHtml = app("escapeHtml");
  const rows = [
    [`&<>"'`, "&amp;&lt;&gt;&quot;&#39;"],
    ["<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"],
    [0, "0"],
    [12.5, "12.5"],
    [null, ""],
    [undefined, ""],
    ["", ""],
    ["plain é", "plain é"],
  ];
  for (const [input, expected] of rows) assert.equal(escapeHtml(input), expected, String(input));
});

test("cut counts code points", () => {
  const cut = app("cut");
  assert.equal(cut("😀😀😀", 2), "😀😀");
  assert.equal(cut("abc", 12), "abc");
  assert.equal(cut(undefined, 3), "");
  assert.equal(cut(123456, 3), "123");
});

test("formatDuration", () => {
  const formatDuration = app("formatDuration");
  const rows = [[0, "0s"], [59, "59s"], [60, "1m 0s"], [125, "2m 5s"], [3599, "59m 59s"], [3600, "1h 0m"],
    [3660, "1h 1m"], [-5, "-5s"]];
  for (const [seconds, expected] of rows) assert.equal(formatDuration(seconds), expected, String(seconds));
});

test("tokens: '-' for none, plain below 1000, thousands with one decimal", () => {
  const formatTokens = app("formatTokens");
  const rows = [[0, "-"], [undefined, "-"], [999, "999"], [1000, "1.0k"], [1500, "1.5k"], [12000, "12.0k"]];
  for (const [n, expected] of rows) assert.equal(formatTokens(n), expected, String(n));
});

test("health cell: strict bounds 0.8 and 0.5, '-' without a score", () => {
  const healthCell = app("healthCell");
  const rows = [
    [{ overall: 0.5 }, "red", "50%"],
    [{ overall: 0.51 }, "yellow", "51%"],
    [{ overall: 0.8 }, "yellow", "80%"],
    [{ overall: 0.81 }, "green", "81%"],
  ];
  for (const [health, colour, text] of rows) {
    assert.equal(healthCell(health), `<b style="color: var(--accent-${colour})">${text}</b>`, String(health.overall));
  }
  assert.equal(healthCell(null), "-");
  assert.equal(healthCell({}), "-");
});

test("Monitor presence on an empty store: three open marks, zero totals, no link", () => {
  const html = app("presenceHtml")({ sessions: [] });
  assert.equal((html.match(/○/g) || []).length, 3);
  assert.equal((html.match(/\(not detected\)/g) || []).length, 3);
  assert.match(html, /<b>0<\/b> total sessions · <b>0<\/b> active · /);
  assert.ok(!html.includes("View all sessions"));
  assert.ok(html.includes('<span style="color: var(--accent-red)">○</span> Claude Code (not detected)'));
  assert.ok(html.includes('<span style="color: var(--text-secondary)">○</span> Cursor (not detected)'));
});

test("Monitor presence counts by kind and running status", () => {
  const sessions = [
    { agent_type: "claude-code", status: "running" }, { agent_type: "claude-code", status: "completed" },
    { agent_type: "cursor", status: "running" }, { agent_type: "other", status: "failed" },
  ];
  const html = app("presenceHtml")({ sessions });
  assert.ok(html.includes('<span style="color: var(--accent-green)">●</span> Claude Code (2)'));
  assert.ok(html.includes('<span style="color: var(--accent-purple)">●</span> Cursor (1)'));
  assert.ok(html.includes('<span style="color: var(--text-secondary)">○</span> Antigravity (not detected)'));
  assert.match(html, /<b>4<\/b> total sessions · <b>2<\/b> active/);
  assert.ok(html.includes('<a href="#" data-page="sessions">View all sessions →</a>'));
});

test("Sessions: the empty row, and a row's cells with escaping after the cut", () => {
  const sessionsHtml = app("sessionsHtml");
  assert.ok(sessionsHtml({ sessions: [] }).includes(
    '<td colspan="9" style="text-align: center; color: var(--text-secondary)">No sessions yet — sessions appear ' +
    "automatically when you use Claude Code or other agents</td>"));
  const row = app("sessionRow")({
    id: `x');window.__xss=1;//`, task: "<img src=x onerror=alert(1)> and a long tail", agent_type: "cursor",
    status: "cancelled", health_score: null, total_tokens: 12000, model: "claude-sonnet-4-5-20250929",
    pipeline: { observation_count: 3, detection_count: 1 },
  });
  assert.ok(row.includes("<code>x&#39;);window._</code>"), row);
  assert.ok(row.includes("<td>&lt;img src=x onerror=alert(1)&gt; a</td>"), row);
  assert.ok(row.includes('<span class="badge badge-cancelled">cancelled</span>'));
  assert.ok(row.includes("<td>12.0k</td>"));
  assert.ok(row.includes("<td>claude-sonnet-4</td>"));
  assert.ok(row.includes("<td>3/1/0</td>"));
  assert.ok(row.includes(`data-action="analysis" data-id="x&#39;);window.__xss=1;//"`));
  const bare = app("sessionRow")({ id: "s" });
  assert.ok(bare.includes('<span class="badge badge-running"></span>'));
  assert.ok(bare.includes("<td>?</td>") && bare.includes("<td>-</td>") && bare.includes("<td>0/0/0</td>"));
});

// ---- the analysis view and the views after it --------------------------------------

const FULL = {
  task: "Fix the parser", agent_type: "claude-code", status: "completed", duration_secs: 3660,
  model: "claude-sonnet-4-5", token_analysis: { total_tokens: 1234567, input_tokens: 1200000, output_tokens: 34567,
    effective_cost_usd: 1.234567, data_source: "transcript", cache_hit_pct: 42.6, is_estimated: true },
  prompt_history: [{ index: 1, estimated_tokens: 12, text: "first <b>line</b>\nsecond line" },
    { index: 2, text: "again" }],
  detection_details: [{ category: "loop", severity: "Warning", confidence: 0.876, description: "same call 5x" }],
  intervention_details: [{ strategy: "nudge", action: "hinted at progress" }],
  recommendations: ["Split the task", "Cache the reads"],
};

test("report: the full answer as golden text", () => {
  assert.equal(app("buildReport")(FULL), [
    "# Morva Harness Report",
    "",
    "**Session:** Fix the parser",
    "**Agent:** claude-code | **Status:** completed | **Duration:** 1h 1m",
    "**Model:** claude-sonnet-4-5 (auto-detected)",
    "",
    "## Token Analysis",
    "- Total: 1,234,567 (input: 1,200,000, output: 34,567)",
    "- Est. Cost: $1.23457",
    "- Data Source: transcript",
    "- Cache: 43% hit rate",
    "",
    "## Prompt History",
    "### Prompt #1 (~12 tokens)",
    "first <b>line</b>\nsecond line",
    "",
    "### Prompt #2 (~0 tokens)",
    "again",
    "",
    "## Detections",
    "- **loop** [Warning] 88%: same call 5x",
    "",
    "## Interventions",
    "- nudge: hinted at progress",
    "",
    "## Recommendations",
    "- Split the task",
    "- Cache the reads",
    "",
    "---",
    "*Generated by Morva v0.3.0*",
  ].join("\n"));
});

test("report: an empty answer says so in each part, ends without a line end", () => {
  assert.equal(app("buildReport")({}), [
    "# Morva Harness Report",
    "",
    "**Session:** Untitled",
    "**Agent:**  | **Status:**  | **Duration:** 0s",
    "**Model:** ?",
    "",
    "## Token Analysis",
    "- Total: 0 (input: 0, output: 0)",
    "- Est. Cost: $0.00000",
    "- Data Source: unknown",
    "- Cache: 0% hit rate",
    "",
    "## Prompt History",
    "No prompts captured",
    "",
    "## Detections",
    "No issues detected",
    "",
    "## Interventions",
    "No interventions",
    "",
    "## Recommendations",
    "",
    "---",
    "*Generated by Morva v0.3.0*",
  ].join("\n"));
});

test("report file name: the first 8 characters of the id", () => {
  assert.equal(app("reportFileName")("0f3c2a9e-1234-4abc-8def-000000000000"), "morva-report-0f3c2a9e.md");
  assert.equal(app("reportFileName")("ab"), "morva-report-ab.md");
});

test("hook trace: 10 events shown, then how many more; details cut after JSON", () => {
  const events = Array.from({ length: 12 }, (_, i) => ({ seq: i + 1, tool: `t${i + 1}` }));
  const lines = app("hookEventLines")(events);
  assert.equal(lines.length, 11);
  assert.equal(lines[0], "#1 t1");
  assert.equal(lines[9], "#10 t10");
  assert.equal(lines[10], "... and 2 more");
  assert.deepEqual(Array.from(app("hookEventLines")([{ detail: { a: 1 } }, { text: "x".repeat(130), task: "no" }, {}])),
    ['#? {"a":1}', `#? ${"x".repeat(120)}`, "#? "]);
});

test("timeline time: hour to second, or dashes", () => {
  const timelineTime = app("timelineTime");
  assert.equal(timelineTime("2026-01-02T03:04:05.678Z"), "03:04:05");
  assert.equal(timelineTime(""), "--:--:--");
  assert.equal(timelineTime(undefined), "--:--:--");
});

test("analysis header health: 100 without a score, strict bounds; a missing dimension is whole", () => {
  const overview = app("overviewTab");
  const header = (data) => overview(data, "id").head;
  assert.ok(header({ health_score: { overall: 0.8 } }).includes('color: var(--accent-yellow)">80%'));
  assert.ok(header({ health_score: { overall: 0.81 } }).includes('color: var(--accent-green)">81%'));
  assert.ok(header({}).includes('color: var(--accent-green)">100%'));
  const body = overview({ health_score: { overall: 0.5, dimensions: { latency: 0, cost: null } } }, "id").body;
  assert.ok(body.includes('latency</div><div style="font-weight: 700; color: var(--accent-red)">0%'));
  assert.ok(body.includes('cost</div><div style="font-weight: 700; color: var(--accent-green)">100%'));
  assert.ok(body.includes('compliance</div><div style="font-weight: 700; color: var(--accent-green)">100%'));
  assert.ok(overview({}, "id").body.includes("No health data"));
});

test("weakness cards: frequency counts the findings of one pattern", () => {
  const html = app("weaknessCards")([
    { pattern: "tool_errors", agent_type: "claude-code", detail: "3 tool errors across 2 tools" },
    { pattern: "tool_errors", detail: "1 tool errors across 1 tools" },
    { pattern: "context_pressure_spike", agent_type: "cursor", detail: "<b>hi</b>" },
  ]);
  assert.equal((html.match(/Frequency: 2 \| Agent: /g) || []).length, 2);
  assert.ok(html.includes("Frequency: 1 | Agent: cursor"));
  assert.ok(html.includes("Frequency: 2 | Agent: all"));
  assert.ok(html.includes("&lt;b&gt;hi&lt;/b&gt;"));
});

test("settings: a missing list checks every box; a list checks its members", () => {
  const isEnabled = app("isEnabled");
  assert.equal(isEnabled({}, "observers", "token"), true);
  assert.equal(isEnabled({ observers: ["cost"] }, "observers", "token"), false);
  assert.equal(isEnabled({ observers: ["cost"] }, "observers", "cost"), true);
  const counts = app("CATALOGUES").map((c) => c.entries.length);
  assert.equal(JSON.stringify(counts), "[12,16,14]");
});

// The keys come from the rule table at build time and the labels from the
// script: a rule added to the table without a label, or a label left behind
// by a removed rule, shows here.
test("settings: every rule key has a label, every label a rule key", () => {
  const keys = app("RULE_KEYS");
  const labels = app("RULE_LABELS");
  assert.deepEqual(Object.keys(keys).sort(), ["detectors", "observers", "strategies"]);
  for (const kind of Object.keys(keys)) {
    assert.deepEqual([...keys[kind]].sort(), Object.keys(labels[kind]).sort(), kind);
  }
  const catalogues = app("CATALOGUES");
  for (const { key, entries } of catalogues) {
    assert.deepEqual([...entries].map(([id]) => id), [...keys[key]], key);
  }
});
