// The dashboard script's pure parts, run in a vm context with a stub document
// (no browser): the shared text and number rules and the markup of the
// Monitor and Sessions views for fixed answers.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const SOURCE = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "assets", "app.js"), "utf8");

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
