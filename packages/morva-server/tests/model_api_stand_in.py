"""A stand-in for the model API that the coding agent's command-line program
talks to, so the agent runs fully offline in tests.

`POST /v1/messages` answers from a script of turns: each request of the
agent's main loop (one that offers tools) gets the next scripted answer,
chosen by how many tool results the conversation holds so far; any other
request (titles, summaries) gets a short text. Answers are streamed as the
API streams them (message_start, content blocks with text_delta or
input_json_delta, message_delta with the stop reason, message_stop) or sent
whole when the request does not ask for a stream.

    server = StandInModelApi([tool_use("Bash", {"command": "ls"}), text("Done.")])
    server.start()  # server.base_url, server.requests
    ...
    server.stop()
"""

import itertools
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL = "claude-sonnet-4-5-20250929"


def tool_use(name, tool_input):
    return {"type": "tool_use", "name": name, "input": tool_input}


def text(words):
    return {"type": "text", "text": words}


def _sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data)}\n\n".encode()


class StandInModelApi:
    def __init__(self, turns):
        self.turns = list(turns)
        self.requests = []  # every request body, parsed
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self._send(200, b"", "text/plain")

            def do_GET(self):
                self._send(404, json.dumps({"type": "error", "error": {"type": "not_found_error",
                                                                       "message": "not here"}}).encode())

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw or b"{}")
                except ValueError:
                    body = {}
                path = self.path.split("?", 1)[0]
                if path.endswith("/count_tokens"):
                    self._send(200, json.dumps({"input_tokens": 100}).encode())
                    return
                if not path.endswith("/v1/messages"):
                    self.do_GET()
                    return
                with stand_in._lock:
                    stand_in.requests.append(body)
                block = stand_in.answer_for(body)
                message_id = f"msg_stand_in_{next(stand_in._ids)}"
                if body.get("stream"):
                    self._stream(message_id, block)
                else:
                    self._send(200, json.dumps(stand_in.whole_message(message_id, block)).encode())

            def _send(self, status, payload, content_type="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def _stream(self, message_id, block):
                events = [
                    _sse("message_start", {"type": "message_start", "message": {
                        "id": message_id, "type": "message", "role": "assistant", "model": MODEL, "content": [],
                        "stop_reason": None, "stop_sequence": None,
                        "usage": {"input_tokens": 120, "output_tokens": 1}}}),
                ]
                if block["type"] == "tool_use":
                    events += [
                        _sse("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
                            "type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}}),
                        _sse("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                            "type": "input_json_delta", "partial_json": json.dumps(block["input"])}}),
                    ]
                    stop = "tool_use"
                else:
                    events += [
                        _sse("content_block_start", {"type": "content_block_start", "index": 0,
                                                     "content_block": {"type": "text", "text": ""}}),
                        _sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                     "delta": {"type": "text_delta", "text": block["text"]}}),
                    ]
                    stop = "end_turn"
                events += [
                    _sse("content_block_stop", {"type": "content_block_stop", "index": 0}),
                    _sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop,
                                                                              "stop_sequence": None},
                                           "usage": {"output_tokens": 12}}),
                    _sse("message_stop", {"type": "message_stop"}),
                ]
                payload = b"".join(events)
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = None

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def main_loop_requests(self):
        return [body for body in self.requests if body.get("tools")]

    def answer_for(self, body):
        """The next scripted turn for a main-loop request; a short text for
        the agent's side requests."""
        if not body.get("tools"):
            return {"type": "text", "text": "Stand-in"}
        results = sum(1 for message in body.get("messages", []) if isinstance(message.get("content"), list)
                      for part in message["content"] if isinstance(part, dict) and part.get("type") == "tool_result")
        turn = dict(self.turns[min(results, len(self.turns) - 1)])
        if turn["type"] == "tool_use":
            turn["id"] = f"toolu_stand_in_{results + 1:04d}"
        return turn

    @staticmethod
    def whole_message(message_id, block):
        content = dict(block)
        stop = "tool_use" if block["type"] == "tool_use" else "end_turn"
        return {"id": message_id, "type": "message", "role": "assistant", "model": MODEL, "content": [content],
                "stop_reason": stop, "stop_sequence": None, "usage": {"input_tokens": 120, "output_tokens": 12}}

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
