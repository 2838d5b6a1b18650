// The Node.js hook script: its pure parts as tables, and the script as Claude
// Code runs it (a child process with the hook document on standard input and
// a fresh HOME) against a capture server, for what only the wire shows.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";

import { ASSET_DIR } from "./built_assets.mjs";

const SCRIPT = join(ASSET_DIR, "observe_hook.mjs");
const {
  buildEnvelope, escapeControls, flagsFor, parseArgs, requestTarget, resolveIngestUrl,
} = await import(pathToFileURL(SCRIPT).href);
const LOG_LINE = /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] (.*)$/;

// ---- pure parts ----------------------------------------------------------------

test("the address: --url, MORVA_SERVER_URL, then a port from the command line, port file, variable or 3000", () => {
  const rows = [
    // [name, argv, env, port file text (undefined: none), expected]
    ["--url wins", ["--url", "http://h:1/", "--port", "9"], { MORVA_SERVER_URL: "http://e:2" }, "7",
      "http://h:1/api/v1/ingest/event"],
    ["variable, every trailing slash removed", ["--port", "9"], { MORVA_SERVER_URL: "http://e:2//" }, undefined,
      "http://e:2/api/v1/ingest/event"],
    ["an empty variable is no address", ["--port", "9"], { MORVA_SERVER_URL: "" }, undefined,
      "http://127.0.0.1:9/api/v1/ingest/event"],
    ["command-line port beats the port file", ["--port", "3000"], {}, "3001",
      "http://127.0.0.1:3000/api/v1/ingest/event"],
    ["leading digits", ["--port", "4321abc"], {}, undefined, "http://127.0.0.1:4321/api/v1/ingest/event"],
    ["port 0 falls through to the file", ["--port", "0"], {}, " 3005\r\n",
      "http://127.0.0.1:3005/api/v1/ingest/event"],
    ["an empty --port value is not consumed", ["--port", "", "--url", "http://u"], {}, undefined,
      "http://u/api/v1/ingest/event"],
    ["a file without a number: 3000, the variable unread", [], { MORVA_SERVER_PORT: "4000" }, "abc",
      "http://127.0.0.1:3000/api/v1/ingest/event"],
    ["no file: the variable", [], { MORVA_SERVER_PORT: "4001" }, undefined,
      "http://127.0.0.1:4001/api/v1/ingest/event"],
    ["no file, a variable without a number: 3000", [], { MORVA_SERVER_PORT: "x" }, undefined,
      "http://127.0.0.1:3000/api/v1/ingest/event"],
    ["nothing at all: 3000", ["stray", "--other"], {}, undefined, "http://127.0.0.1:3000/api/v1/ingest/event"],
  ];
  for (const [name, argv, env, file, expected] of rows) {
    assert.equal(resolveIngestUrl(parseArgs(argv), env, () => file), expected, name);
  }
});

test("the server address: TLS only for https, plain HTTP for any other scheme or none", () => {
  const path = "/api/v1/ingest/event";
  const rows = [
    // [address, secure, hostname, port, path]
    ["http://h:1/", false, "h", 1, path],
    ["http://h", false, "h", 80, path],
    ["https://h", true, "h", 443, path],
    ["HTTPS://H:8443/base/", true, "h", 8443, "/base" + path],
    ["ws://127.0.0.1:4250", false, "127.0.0.1", 4250, path],
    ["ws://h", false, "h", 80, path],
    ["wss://h:443/", false, "h", 443, path],
    ["ftp://h:21/x", false, "h", 21, "/x" + path],
    ["custom+x://h:9", false, "h", 9, path],
    ["127.0.0.1:4250", false, "127.0.0.1", 4250, path],
    ["localhost:4250//", false, "localhost", 4250, path],
    ["h", false, "h", 80, path],
    ["[::1]:5", false, "::1", 5, path],
  ];
  for (const [address, secure, hostname, port, expectedPath] of rows) {
    const url = resolveIngestUrl(parseArgs(["--url", address]), {}, () => undefined);
    assert.deepEqual(requestTarget(url), { secure, hostname, port, path: expectedPath }, address);
  }
  assert.throws(() => requestTarget(resolveIngestUrl({ url: "h:99999" }, {}, () => undefined)), /Invalid URL/);
});

test("flags by exact hook name", () => {
  const rows = [
    ["SessionStart", { startsSession: true, clearsNotification: true }],
    ["Stop", { stopsSession: true }],
    ["SessionEnd", { stopsSession: true }],
    ["SubagentStop", {}],
    ["sessionstart", {}],
  ];
  for (const [name, flags] of rows) assert.deepEqual(flagsFor(name), flags, name);
});

test("envelope: keys in order, fallbacks for members that are not truthy", () => {
  const rows = [
    ["all present", { hook_event_name: "PreToolUse", session_id: "s", agent_id: "a", tool_name: "Bash", cwd: "/w" },
      { CLAUDE_SESSION_ID: "env" }, { sessionId: "s", agentId: "a", toolName: "Bash", cwd: "/w" }],
    ["session from the variable, agent from subagent_id", { hook_event_name: "Stop", subagent_id: "sub", session_id: "" },
      { CLAUDE_SESSION_ID: "env" }, { sessionId: "env", agentId: "sub", toolName: "", cwd: "/here" }],
    ["nothing: unknown and root", { hook_event_name: "Stop", agent_id: 0, tool_name: null },
      { CLAUDE_SESSION_ID: "" }, { sessionId: "unknown", agentId: "root", toolName: "", cwd: "/here" }],
  ];
  for (const [name, hook, env, expected] of rows) {
    const { envelope } = buildEnvelope(JSON.stringify(hook), env, "/here", 1234);
    assert.deepEqual(Object.keys(envelope),
      ["agentClass", "sessionId", "agentId", "hookName", "toolName", "payload", "cwd", "timestamp", "flags"], name);
    assert.equal(envelope.agentClass, "claude-code", name);
    assert.equal(envelope.hookName, hook.hook_event_name, name);
    assert.equal(envelope.timestamp, 1234, name);
    for (const [key, value] of Object.entries(expected)) assert.equal(envelope[key], value, `${name}: ${key}`);
  }
});

test("envelope refused: no hook name, not an object, not JSON (only the error's name)", () => {
  const rows = [
    ['{"session_id": "s"}', undefined],
    ['{"hook_event_name": ""}', undefined],
    ["[1]", undefined],
    ["null", undefined],
    ["5", undefined],
    ['{"hook_event_name": "Stop", "secret": "sk-1', "BUILD_ERR: SyntaxError"],
  ];
  for (const [text, failure] of rows) {
    const result = buildEnvelope(text, {}, "/", 1);
    assert.equal(result.envelope, undefined, text);
    assert.equal(result.failure, failure, text);
  }
});

test("model: the document's own, else the first variable set", () => {
  const all = { CLAUDE_MODEL: "c", ANTHROPIC_MODEL: "a", ANTHROPIC_DEFAULT_MODEL: "ad", OPENAI_MODEL: "o",
    DEEPSEEK_MODEL: "d", GEMINI_MODEL: "g" };
  const rows = [
    ["own model kept", { model: "mine" }, all, "mine"],
    ["first variable", {}, all, "c"],
    ["empty variables skipped, an empty model filled", { model: "" }, { CLAUDE_MODEL: "", ANTHROPIC_MODEL: "a" }, "a"],
    ["the last of six", {}, { GEMINI_MODEL: "g" }, "g"],
    ["none: no member", {}, {}, undefined],
  ];
  for (const [name, extra, env, model] of rows) {
    const { envelope } = buildEnvelope(JSON.stringify({ hook_event_name: "Stop", ...extra }), env, "/", 1);
    assert.equal(envelope.payload.model, model, name);
    if (model === undefined) assert.ok(!("model" in envelope.payload), name);
  }
});

test("base64 data above 100000 characters is redacted, nothing else", () => {
  const data = (n) => "A".repeat(n);
  const response = [
    { type: "image", source: { type: "base64", data: data(100000) } },
    { type: "image", source: { type: "base64", data: data(100001) } },
    { type: "image", source: { type: "url", data: data(100001) } },
    "text",
    null,
  ];
  const { envelope } = buildEnvelope(JSON.stringify({ hook_event_name: "PostToolUse", tool_response: response }),
    {}, "/", 1);
  const out = envelope.payload.tool_response;
  assert.equal(out[0].source.data.length, 100000);
  assert.equal(out[1].source.data, "[REDACTED]");
  assert.equal(out[2].source.data.length, 100001);
  assert.deepEqual(out.slice(3), ["text", null]);
  const notArray = { hook_event_name: "PostToolUse", tool_response: { source: { type: "base64", data: data(100001) } } };
  assert.equal(buildEnvelope(JSON.stringify(notArray), {}, "/", 1).envelope.payload.tool_response.source.data.length,
    100001);
});

test("log texts keep to one line", () => {
  assert.equal(escapeControls("a\nb\rc\td\u0000e\u001b\u2028"), "a\\nb\\rc\\td\\u0000e\\u001b\\u2028");
});

// ---- the script as a program ---------------------------------------------------------

function freshHome() {
  return mkdtempSync(join(tmpdir(), "morva-hook-home-"));
}

// Runs the script; resolves with its exit code and its log lines (messages).
async function runHook({ home = freshHome(), args = [], env = {}, input = "", keepOpen = false } = {}) {
  const environment = { ...process.env, HOME: home, ...env };
  delete environment.USERPROFILE;
  for (const name of ["MORVA_SERVER_URL", "MORVA_SERVER_PORT", "CLAUDE_SESSION_ID", "CLAUDE_MODEL", "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL", "DEEPSEEK_MODEL", "GEMINI_MODEL"]) {
    if (!(name in env)) delete environment[name];
  }
  const child = spawn(process.execPath, [SCRIPT, ...args], { env: environment, cwd: home, stdio: ["pipe", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => { stderr += chunk; });
  if (keepOpen) child.stdin.write(input);
  else child.stdin.end(input);
  const [code] = await once(child, "exit");
  if (keepOpen) child.stdin.destroy();
  assert.equal(code, 0, `exit code; stderr: ${stderr}`);
  return { home, lines: logLines(home) };
}

function logLines(home) {
  const path = join(home, ".morva", "hook.log");
  if (!existsSync(path)) return [];
  const text = readFileSync(path, "utf8");
  assert.ok(text === "" || text.endsWith("\n"), "whole lines");
  return text.split("\n").slice(0, -1).map((line) => {
    const match = LOG_LINE.exec(line);
    assert.ok(match, `log line ${JSON.stringify(line)}`);
    return match[1];
  });
}

// A server that records each request and answers as told.
async function captureServer(answer = (request, response) => response.end("{}")) {
  const requests = [];
  const sockets = [];
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      requests.push({ method: request.method, url: request.url, headers: request.headers,
        body: Buffer.concat(chunks) });
      answer(request, response);
    });
  });
  const rawBytes = [];
  server.on("connection", (socket) => {
    sockets.push(socket);
    socket.on("data", (chunk) => rawBytes.push(chunk));
  });
  server.on("clientError", (error, socket) => socket.destroy());
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    requests,
    rawBytes,
    port: server.address().port,
    async close() {
      for (const socket of sockets) socket.destroy();
      server.close();
      await once(server, "close");
    },
  };
}

const HOOK = { hook_event_name: "PreToolUse", session_id: "s-1", tool_name: "Bash", cwd: "/w",
  tool_input: { command: "ls \u00e9" } };

test("the post: method, path, headers and body bytes; OK line", async () => {
  const server = await captureServer();
  try {
    const { home, lines } = await runHook({ args: ["--port", String(server.port)], input: JSON.stringify(HOOK),
      env: { CLAUDE_MODEL: "m" } });
    assert.deepEqual(lines, ["OK PreToolUse session=s-1"]);
    // The log holds prompts and tool input: private to the user.
    assert.equal(statSync(join(home, ".morva")).mode & 0o777, 0o700);
    assert.equal(statSync(join(home, ".morva", "hook.log")).mode & 0o777, 0o600);
    assert.equal(server.requests.length, 1);
    const [request] = server.requests;
    assert.equal(request.method, "POST");
    assert.equal(request.url, "/api/v1/ingest/event");
    assert.equal(request.headers["content-type"], "application/json");
    assert.equal(request.headers["user-agent"], "Morva-Observe/0.3.0");
    assert.equal(Number(request.headers["content-length"]), request.body.length);
    const body = request.body.toString("utf8");
    const sent = JSON.parse(body);
    assert.ok(Number.isInteger(sent.timestamp));
    const expected = { agentClass: "claude-code", sessionId: "s-1", agentId: "root", hookName: "PreToolUse",
      toolName: "Bash", payload: { ...HOOK, model: "m" }, cwd: "/w", timestamp: sent.timestamp, flags: {} };
    assert.equal(body, JSON.stringify(expected));
  } finally {
    await server.close();
  }
});

test("input with a byte-order mark, and the address from the port file", async () => {
  const server = await captureServer();
  const home = freshHome();
  mkdirSync(join(home, ".morva"));
  writeFileSync(join(home, ".morva", "port"), String(server.port));
  try {
    const { lines } = await runHook({ home, input: "\uFEFF" + JSON.stringify({ hook_event_name: "Stop" }) });
    assert.deepEqual(lines, ["OK Stop session=unknown"]);
    assert.deepEqual(JSON.parse(server.requests[0].body).flags, { stopsSession: true });
  } finally {
    await server.close();
  }
});

test("answers and failures each give their one log line", async (t) => {
  const failing = await captureServer((request, response) => {
    response.statusCode = 500;
    response.end("boom\n" + "x".repeat(300));
  });
  const closed = await captureServer();
  const closedPort = closed.port;
  await closed.close();
  try {
    const rows = [
      ["500", ["--port", String(failing.port)], `HTTP 500 Stop: boom\\n${"x".repeat(195)}`],
      ["nothing listening", ["--port", String(closedPort)], /^ERR Stop: .*ECONNREFUSED/],
      ["an address that is no URL", ["--url", "http://127.0.0.1:99999"], /^EXCEPTION: Invalid URL/],
    ];
    for (const [name, args, expected] of rows) {
      const { lines } = await runHook({ args, input: '{"hook_event_name":"Stop"}' });
      assert.equal(lines.length, 1, name);
      if (expected instanceof RegExp) assert.match(lines[0], expected, name);
      else assert.equal(lines[0], expected, name);
    }
  } finally {
    await failing.close();
  }
});

test("another scheme or none: a plain HTTP post to the address's host and port", async () => {
  const server = await captureServer();
  try {
    const rows = [
      ["ws://", { args: ["--url", `ws://127.0.0.1:${server.port}`] }],
      ["no scheme", { env: { MORVA_SERVER_URL: `127.0.0.1:${server.port}/` } }],
    ];
    for (const [name, run] of rows) {
      const before = server.requests.length;
      const { lines } = await runHook({ ...run, input: JSON.stringify(HOOK) });
      assert.deepEqual(lines, ["OK PreToolUse session=s-1"], name);
      assert.equal(server.requests.length, before + 1, name);
      const request = server.requests.at(-1);
      assert.equal(request.method, "POST", name);
      assert.equal(request.url, "/api/v1/ingest/event", name);
      assert.equal(JSON.parse(request.body).sessionId, "s-1", name);
    }
  } finally {
    await server.close();
  }
});

test("https:// goes through TLS: a plain listener gets no plaintext request", async () => {
  const server = await captureServer();
  try {
    const { lines } = await runHook({ args: ["--url", `https://127.0.0.1:${server.port}/`],
      input: JSON.stringify(HOOK) });
    assert.equal(server.requests.length, 0);
    const raw = Buffer.concat(server.rawBytes);
    assert.ok(raw.length > 0 && raw[0] === 0x16, "a TLS handshake record arrived");
    assert.ok(!raw.includes(Buffer.from("ingest")), "nothing of the request in clear");
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^ERR PreToolUse: /);
  } finally {
    await server.close();
  }
});

test("no input, blank input: no post, no log", async () => {
  for (const input of ["", "  \r\n\t"]) {
    const { home, lines } = await runHook({ args: ["--port", "1"], input });
    assert.deepEqual(lines, []);
    assert.ok(!existsSync(join(home, ".morva", "hook.log")), JSON.stringify(input));
  }
});

test("secrets in input that is refused never reach the log", async () => {
  const rows = [
    ['{"hook_event_name": "Stop", "prompt": "sk-SECRET-1', ["BUILD_ERR: SyntaxError", "PARSE_FAIL: 50 characters"]],
    ['{"prompt": "sk-SECRET-2"}', ["PARSE_FAIL: 25 characters"]],
  ];
  for (const [input, expected] of rows) {
    const { home, lines } = await runHook({ args: ["--port", "1"], input });
    assert.deepEqual(lines, expected);
    assert.ok(!readFileSync(join(home, ".morva", "hook.log"), "utf8").includes("SECRET"));
  }
});

test("control characters from the hook document cannot forge log lines", async () => {
  const server = await captureServer((request, response) => { response.statusCode = 404; response.end("no\r\n"); });
  try {
    const { lines } = await runHook({ args: ["--port", String(server.port)],
      input: JSON.stringify({ hook_event_name: "Stop\n[2020-01-01T00:00:00.000Z] OK forged" }) });
    assert.deepEqual(lines, ["HTTP 404 Stop\\n[2020-01-01T00:00:00.000Z] OK forged: no\\r\\n"]);
  } finally {
    await server.close();
  }
});

test("20 runs at once: 20 whole lines", async () => {
  const server = await captureServer();
  const home = freshHome();
  try {
    await Promise.all(Array.from({ length: 20 }, (_, i) => runHook({ home, args: ["--port", String(server.port)],
      input: JSON.stringify({ hook_event_name: "Notification", session_id: `session-${i}` }) })));
    const lines = logLines(home);
    assert.equal(lines.length, 20);
    assert.deepEqual(lines.sort(), Array.from({ length: 20 }, (_, i) => `OK Notification session=session-${i}`).sort());
  } finally {
    await server.close();
  }
});

test("input still open after 3000 ms: what came so far is posted", async () => {
  const server = await captureServer();
  try {
    const started = Date.now();
    const { lines } = await runHook({ args: ["--port", String(server.port)], keepOpen: true,
      input: JSON.stringify({ hook_event_name: "Stop", session_id: "open" }) });
    assert.ok(Date.now() - started >= 2900);
    assert.deepEqual(lines, ["OK Stop session=open"]);
  } finally {
    await server.close();
  }
});

test("a server that never answers: TIMEOUT after 5000 ms idle", async () => {
  const server = await captureServer(() => { /* silent */ });
  try {
    const { lines } = await runHook({ args: ["--port", String(server.port)], input: '{"hook_event_name":"Stop"}' });
    assert.deepEqual(lines, ["TIMEOUT Stop"]);
  } finally {
    await server.close();
  }
});

// ---- against the real server -------------------------------------------------------

// `serve(0)` in its own process on a fresh HOME; resolves with its port once
// the banner is out (the hooks are installed by then).
async function startServer(home) {
  const python = process.env.MORVA_PYTHON;
  const environment = { ...process.env, HOME: home, NO_COLOR: "1" };
  delete environment.USERPROFILE;
  const child = spawn(python, ["-u", "-c", "import _morva_sdk as m; m.serve(0)"],
    { env: environment, cwd: home, stdio: ["ignore", "pipe", "inherit"] });
  let output = "";
  const port = await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const match = /\n {2}http:\/\/127\.0\.0\.1:(\d+)\n/.exec(output);
      if (match) resolve(Number(match[1]));
    });
    child.on("exit", () => reject(new Error(`server ended: ${output}`)));
  });
  return { port, stop: () => child.kill("SIGKILL") };
}

async function getJson(port, path) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path }, (response) => {
      let text = "";
      response.on("data", (chunk) => { text += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, body: text ? JSON.parse(text) : null }));
    }).on("error", reject);
  });
}

test("standard input to a stored session on the real server, through the installed script",
  { skip: !process.env.MORVA_PYTHON && "MORVA_PYTHON (the wheel's python) not set; run through make nodetest" },
  async (t) => {
    const home = freshHome();
    const server = await startServer(home);
    try {
      const installed = join(home, ".morva", "observe_hook.mjs");
      const port = readFileSync(join(home, ".morva", "port"), "utf8");
      assert.equal(port, String(server.port));
      // A body that is not JSON: an existing route refuses it (415) without
      // storing anything; a missing one gives the JSON 404 of unknown API paths.
      const probe = await new Promise((resolve, reject) => {
        const request = http.request({ host: "127.0.0.1", port: server.port, path: "/api/v1/ingest/event",
          method: "POST", headers: { "Content-Type": "text/plain" } }, (response) => {
          response.resume();
          response.on("end", () => resolve(response.statusCode));
        });
        request.on("error", reject);
        request.end("x");
      });
      if (probe === 404) {
        t.skip("no ingest route in this build yet");
        return;
      }
      for (const hook of [
        { hook_event_name: "SessionStart", session_id: "node-real", cwd: home },
        { hook_event_name: "UserPromptSubmit", session_id: "node-real", prompt: "list the files" },
        { hook_event_name: "Stop", session_id: "node-real" },
      ]) {
        const child = spawn(process.execPath, [installed, "--port", port],
          { env: { ...process.env, HOME: home }, stdio: ["pipe", "ignore", "inherit"] });
        child.stdin.end(JSON.stringify(hook));
        const [code] = await once(child, "exit");
        assert.equal(code, 0);
      }
      assert.deepEqual(logLines(home), ["OK SessionStart session=node-real", "OK UserPromptSubmit session=node-real",
        "OK Stop session=node-real"]);
      const listed = await getJson(server.port, "/api/v1/sessions");
      if (listed.status === 404) {
        t.skip("no session list in this build yet: the stored session is not checked");
        return;
      }
      assert.equal(listed.status, 200);
      const session = listed.body.sessions.find((row) => row.id === "node-real");
      assert.ok(session, JSON.stringify(listed.body));
      assert.equal(session.agent_type, "claude-code");
    } finally {
      server.stop();
    }
  });
