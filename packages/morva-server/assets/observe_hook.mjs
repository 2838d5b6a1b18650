// Morva hook for Claude Code: posts one hook event to the Morva server.
//
//   node observe_hook.mjs [--port <port>] [--url <server address>]
//
// Claude Code runs this for each hook event with the event's JSON document on
// standard input. The script turns it into an envelope, posts it to the
// server's ingest route and ends. It never fails the hook: every path ends
// with exit code 0, and what happened goes to ~/.morva/hook.log.
//
// Written for Node.js 18 and later, standard library only. Importing the file
// runs nothing: the pure parts are exported for the tests. The build fills in
// the server's version (cmake/MorvaAssets.cmake), which the requests name.

import { appendFileSync, mkdirSync, readFileSync, realpathSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { homedir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const USER_AGENT = "Morva-Observe/@MORVA_VERSION@";
export const INGEST_PATH = "/api/v1/ingest/event";
export const DEFAULT_PORT = 3000;
// The agent waits for the hook: input is read for at most this long ...
export const STDIN_TIMEOUT_MS = 3000;
// ... and the post gives up after this long without activity.
export const POST_IDLE_TIMEOUT_MS = 5000;
// Base64 blobs (screenshots, files) above this many characters are not sent.
export const REDACT_ABOVE_CHARS = 100000;
// Cut of an error answer's body in the log.
const LOGGED_BODY_CHARS = 200;

export const MODEL_VARIABLES = [
  "CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL",
  "OPENAI_MODEL", "DEEPSEEK_MODEL", "GEMINI_MODEL",
];

// "--port" and "--url", each followed by a non-empty value, left to right;
// the value is consumed, everything else is ignored.
export function parseArgs(argv) {
  const args = { port: undefined, url: undefined };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    if ((name === "--port" || name === "--url") && i + 1 < argv.length && argv[i + 1] !== "") {
      const value = argv[++i];
      if (name === "--port") args.port = parseInt(value, 10);
      else args.url = value;
    }
  }
  return args;
}

// A port read as base 10, or undefined when that gives no non-zero number.
function usablePort(value) {
  const port = typeof value === "number" ? value : parseInt(String(value ?? ""), 10);
  return Number.isFinite(port) && port !== 0 ? port : undefined;
}

// The scheme an address names ("ws://..."); an address without one is a
// host (and port) of plain HTTP.
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

// Where the envelope goes: `--url`, else MORVA_SERVER_URL (trailing "/"
// removed), else 127.0.0.1 at the command-line port, else the port file's
// (3000 when it holds no number; the variable is then not read), else
// MORVA_SERVER_PORT, else 3000. `readPortFile` gives the file's text or
// undefined when there is none.
export function resolveIngestUrl(args, env, readPortFile) {
  const address = args.url || env.MORVA_SERVER_URL || "";
  if (address) {
    const full = SCHEME.test(address) ? address : `http://${address}`;
    return full.replace(/\/+$/, "") + INGEST_PATH;
  }
  let port = usablePort(args.port);
  if (port === undefined) {
    const text = readPortFile();
    if (text !== undefined) port = usablePort(text.trim()) ?? DEFAULT_PORT;
    else port = usablePort(env.MORVA_SERVER_PORT) ?? DEFAULT_PORT;
  }
  return `http://127.0.0.1:${port}${INGEST_PATH}`;
}

// How the post reaches an ingest address: TLS for https (never downgraded to
// plain text), plain HTTP for every other scheme, to the address's host and
// the port it names (else 80, 443 for https), its path without the query.
// Throws for an address that is no URL.
export function requestTarget(url) {
  const secure = /^https:\/\//i.test(url);
  // Read as http: the URL parser drops a port that is its scheme's default
  // ("wss://h:443", "ftp://h:21"), and that port is the one meant here.
  const target = new URL(secure ? url : url.replace(SCHEME, "http://"));
  return {
    secure,
    hostname: target.hostname.replace(/^\[(.*)\]$/, "$1"),
    port: Number(target.port) || (secure ? 443 : 80),
    path: target.pathname,
  };
}

export function flagsFor(hookName) {
  if (hookName === "SessionStart") return { startsSession: true, clearsNotification: true };
  if (hookName === "SessionEnd" || hookName === "Stop") return { stopsSession: true };
  return {};
}

// Large base64 sources in a tool response become "[REDACTED]", in place.
export function redactLargeBase64(hook) {
  if (!Array.isArray(hook.tool_response)) return;
  for (const item of hook.tool_response) {
    const source = item && typeof item === "object" ? item.source : undefined;
    if (source && typeof source === "object" && source.type === "base64" &&
        typeof source.data === "string" && source.data.length > REDACT_ABOVE_CHARS) {
      source.data = "[REDACTED]";
    }
  }
}

// A document without a model takes the first model variable that is set.
export function fillModel(hook, env) {
  if (hook.model) return;
  for (const name of MODEL_VARIABLES) {
    if (env[name]) {
      hook.model = env[name];
      return;
    }
  }
}

// The envelope for one input text, or an error: { envelope } or
// { failure: "BUILD_ERR: ..." | undefined }. Members count as present when
// truthy. The keys are built in the order the server's log readers expect.
export function buildEnvelope(text, env, cwd, now) {
  let hook;
  try {
    hook = JSON.parse(text);
  } catch (error) {
    // The parser's message may quote the input: only its name is logged.
    return { failure: `BUILD_ERR: ${error && error.name ? error.name : "Error"}` };
  }
  if (!hook || typeof hook !== "object" || Array.isArray(hook) || !hook.hook_event_name) return {};
  redactLargeBase64(hook);
  const flags = flagsFor(hook.hook_event_name);
  fillModel(hook, env);
  const envelope = {
    agentClass: "claude-code",
    sessionId: hook.session_id || env.CLAUDE_SESSION_ID || "unknown",
    agentId: hook.agent_id || hook.subagent_id || "root",
    hookName: hook.hook_event_name,
    toolName: hook.tool_name || "",
    payload: hook,
    cwd: hook.cwd || cwd,
    timestamp: now,
    flags,
  };
  return { envelope };
}

// Control characters would split or forge log lines: they are written as
// \n, \r, \t or \u00XX.
export function escapeControls(text) {
  return String(text).replace(/[\u0000-\u001f\u007f\u2028\u2029]/g, (c) => {
    if (c === "\n") return "\\n";
    if (c === "\r") return "\\r";
    if (c === "\t") return "\\t";
    return "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0");
  });
}

export function logLine(message, date) {
  return `[${date.toISOString()}] ${escapeControls(message)}\n`;
}

function morvaFolder() {
  return join(homedir(), ".morva");
}

// One append per line, so parallel runs never interleave inside a line. A
// log that cannot be written is given up silently.
function log(message) {
  try {
    mkdirSync(morvaFolder(), { recursive: true, mode: 0o700 });
    appendFileSync(join(morvaFolder(), "hook.log"), logLine(message, new Date()), { mode: 0o600 });
  } catch {
    // nowhere left to report it
  }
}

function readPortFile() {
  try {
    return readFileSync(join(morvaFolder(), "port"), "utf8");
  } catch {
    return undefined;
  }
}

// Standard input as text: what came before its end, or before the time-out.
function readStdin(timeoutMs) {
  return new Promise((resolve) => {
    const stdin = process.stdin;
    if (stdin.isTTY) {
      resolve("");
      return;
    }
    const chunks = [];
    let settled = false;
    let timer;
    const finish = (text) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      stdin.removeAllListeners("data");
      stdin.destroy();
      resolve(text);
    };
    // Decoded once at the end, so a character split across chunks stays whole.
    const received = () => Buffer.concat(chunks).toString("utf8").replace(/^\uFEFF/, "");
    try {
      timer = setTimeout(() => finish(received()), timeoutMs);
      stdin.on("data", (chunk) => chunks.push(chunk));
      stdin.on("end", () => finish(received()));
      stdin.on("error", (error) => {
        log(`STDIN_ERR: ${error.message}`);
        finish("");
      });
    } catch (error) {
      log(`STDIN_SETUP_ERR: ${error && error.message}`);
      finish("");
    }
  });
}

// One post; resolves once it has ended one way or the other, after logging
// how it ended.
export function post(url, envelope) {
  return new Promise((resolve) => {
    const hookName = envelope.hookName;
    let ended = false;
    const end = (message) => {
      if (ended) return;
      ended = true;
      log(message);
      resolve();
    };
    try {
      const target = requestTarget(url);
      const body = JSON.stringify(envelope);
      const request = (target.secure ? https : http).request({
        method: "POST",
        hostname: target.hostname,
        port: target.port,
        path: target.path,
        headers: {
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body, "utf8"),
          "User-Agent": USER_AGENT,
        },
      }, (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => { text += chunk; });
        response.on("end", () => {
          if (response.statusCode === 200) end(`OK ${hookName} session=${envelope.sessionId}`);
          else end(`HTTP ${response.statusCode} ${hookName}: ${text.slice(0, LOGGED_BODY_CHARS)}`);
        });
        response.on("error", (error) => end(`ERR ${hookName}: ${error.message}`));
      });
      request.setTimeout(POST_IDLE_TIMEOUT_MS, () => {
        end(`TIMEOUT ${hookName}`);
        request.destroy();
      });
      request.on("error", (error) => end(`ERR ${hookName}: ${error.message}`));
      request.end(body);
    } catch (error) {
      end(`EXCEPTION: ${error && error.message}`);
    }
  });
}

export async function main(argv, env) {
  const url = resolveIngestUrl(parseArgs(argv), env, readPortFile);
  const input = await readStdin(STDIN_TIMEOUT_MS);
  if (input.trim() === "") return;
  const { envelope, failure } = buildEnvelope(input, env, process.cwd(), Date.now());
  if (!envelope) {
    if (failure) log(failure);
    // The input itself may hold prompts or secrets: only its size is logged.
    log(`PARSE_FAIL: ${input.length} characters`);
    return;
  }
  await post(url, envelope);
}

function startedAsProgram() {
  try {
    return process.argv[1] !== undefined &&
      realpathSync(process.argv[1]) === realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (startedAsProgram()) {
  process.on("uncaughtException", (error) => {
    log(`FATAL: ${error && error.message}`);
    process.exit(0);
  });
  main(process.argv.slice(2), process.env)
    .catch((error) => log(`FATAL: ${error && error.message}`))
    .finally(() => process.exit(0));
}
