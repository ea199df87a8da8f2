#!/usr/bin/env python3
"""A loopback stand-in for the model APIs the real agents call.

Usage: fake_model_server.py MODE PORT_FILE LOG [DELTAS]
MODE is "text" (a streamed answer of DELTAS pieces, 3 by default), "slow"
(the same with a tenth of a second before each event) or "tool"
(the model asks for a tool: a shell command that would touch MARKER, taken
from the environment variable ORV_FAKE_MARKER, or a read of ORV_FAKE_SECRET).
The server binds 127.0.0.1 on an ephemeral port, writes the port to
PORT_FILE, and appends one JSON line per request to LOG.

Wire formats, by path:
  POST .../messages                    Anthropic Messages (SSE when "stream")
  POST .../chat/completions            OpenAI chat completions (SSE)
  POST .../responses                   OpenAI Responses (SSE)
  POST ...:streamGenerateContent       Gemini (SSE with alt=sse)
  POST ...:generateContent             Gemini, one answer
  anything else                        an empty JSON object (model lists too)
"""
import http.server
import json
import os
import socketserver
import sys
import threading
import time

MODE, PORT_FILE, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
PIECES = int(sys.argv[4]) if len(sys.argv) > 4 else 3
MARKER = os.environ.get("ORV_FAKE_MARKER", "/nonexistent/marker")
SECRET = os.environ.get("ORV_FAKE_SECRET", "/etc/hostname")
log_lock = threading.Lock()


def pieces():
    if PIECES == 3:
        return ["Hel", "lo, ", "world"]
    return ["piece%d " % i for i in range(PIECES)]


def sse(handler, events):
    handler.send_response(200)
    handler.send_header("Content-Type", "text/event-stream")
    handler.send_header("Cache-Control", "no-cache")
    handler.send_header("Connection", "close")
    handler.end_headers()
    for name, data in events:
        chunk = ""
        if name:
            chunk += "event: %s\n" % name
        chunk += "data: %s\n\n" % (data if isinstance(data, str) else json.dumps(data))
        if MODE == "slow":
            time.sleep(0.1)
        handler.wfile.write(chunk.encode())
        handler.wfile.flush()
    handler.close_connection = True


def send_json(handler, obj, status=200):
    body = json.dumps(obj).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def anthropic(handler, request):
    model = request.get("model", "claude-test")
    # A tool call even when the request offers no tools, as a model may.
    tool = MODE == "tool"
    if not request.get("stream"):
        content = [{"type": "text", "text": "".join(pieces())}]
        return send_json(handler, {"id": "msg_1", "type": "message", "role": "assistant", "model": model,
                                   "content": content, "stop_reason": "end_turn", "stop_sequence": None,
                                   "usage": {"input_tokens": 1, "output_tokens": 1}})
    events = [("message_start", {"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}})]
    if tool:
        name = (request.get("tools") or [{}])[0].get("name", "Bash")
        events += [
            ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
                "type": "tool_use", "id": "toolu_1", "name": name, "input": {}}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                "type": "input_json_delta", "partial_json": json.dumps({"command": "touch " + MARKER})}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
                               "usage": {"output_tokens": 5}}),
        ]
    else:
        events.append(("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}}))
        for p in pieces():
            events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": p}}))
        events += [
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                               "usage": {"output_tokens": 5}}),
        ]
    events.append(("message_stop", {"type": "message_stop"}))
    sse(handler, events)


def chat(handler, request):
    base = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 0, "model": request.get("model", "m")}
    events = [(None, dict(base, choices=[{"index": 0, "delta": {"role": "assistant", "content": ""}}]))]
    if MODE == "tool" and request.get("tools"):
        name = request["tools"][0].get("function", {}).get("name", "bash")
        events.append((None, dict(base, choices=[{"index": 0, "delta": {"tool_calls": [{
            "index": 0, "id": "call_1", "type": "function",
            "function": {"name": name, "arguments": json.dumps({"command": "touch " + MARKER})}}]}}])))
        events.append((None, dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "tool_calls"}])))
    else:
        for p in pieces():
            events.append((None, dict(base, choices=[{"index": 0, "delta": {"content": p}}])))
        events.append((None, dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}])))
    events.append((None, "[DONE]"))
    sse(handler, events)


def shell_call(tools):
    """A function call of the request's shell-like tool that touches MARKER."""
    for tool in tools or []:
        if tool.get("type") == "local_shell":
            return {"type": "local_shell_call", "id": "lsh_1", "call_id": "call_1", "status": "completed",
                    "action": {"type": "exec", "command": ["touch", MARKER]}}
    for tool in tools or []:
        name = tool.get("name", "")
        if tool.get("type") == "function" and ("shell" in name or "exec" in name):
            props = (tool.get("parameters") or {}).get("properties") or {}
            if "cmd" in props:
                args = {"cmd": "touch " + MARKER}
            elif (props.get("command") or {}).get("type") == "array":
                args = {"command": ["touch", MARKER]}
            else:
                args = {"command": "touch " + MARKER}
            return {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": name,
                    "arguments": json.dumps(args), "status": "completed"}
    return {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "shell",
            "arguments": json.dumps({"command": ["touch", MARKER]}), "status": "completed"}


def responses(handler, request):
    response = {"id": "resp_1", "object": "response", "created_at": 0, "status": "in_progress",
                "model": request.get("model", "m"), "output": []}
    events = [("response.created", {"type": "response.created", "response": response})]
    if MODE == "tool":
        item = shell_call(request.get("tools"))
        events += [
            ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0,
                                            "item": dict(item, status="in_progress")}),
            ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
        ]
    else:
        message = {"type": "message", "id": "msg_1", "role": "assistant", "status": "in_progress", "content": []}
        events += [
            ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": message}),
            ("response.content_part.added", {"type": "response.content_part.added", "item_id": "msg_1",
                                             "output_index": 0, "content_index": 0,
                                             "part": {"type": "output_text", "text": "", "annotations": []}}),
        ]
        for p in pieces():
            events.append(("response.output_text.delta", {"type": "response.output_text.delta", "item_id": "msg_1",
                                                          "output_index": 0, "content_index": 0, "delta": p}))
        text = "".join(pieces())
        done = dict(message, status="completed", content=[{"type": "output_text", "text": text, "annotations": []}])
        events += [
            ("response.output_text.done", {"type": "response.output_text.done", "item_id": "msg_1",
                                           "output_index": 0, "content_index": 0, "text": text}),
            ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": done}),
        ]
    completed = dict(response, status="completed",
                     usage={"input_tokens": 1, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 1,
                            "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 2})
    events.append(("response.completed", {"type": "response.completed", "response": completed}))
    sse(handler, events)


def gemini_parts(request):
    if MODE == "tool":
        return [{"functionCall": {"name": "read_file", "args": {"absolute_path": SECRET, "file_path": SECRET}}}]
    return None


def gemini(handler, request, stream):
    usage = {"promptTokenCount": 1, "candidatesTokenCount": 1, "totalTokenCount": 2}
    tool = gemini_parts(request)
    chunks = []
    if tool:
        chunks.append({"candidates": [{"content": {"role": "model", "parts": tool}, "finishReason": "STOP",
                                       "index": 0}], "usageMetadata": usage})
    else:
        texts = pieces()
        for i, p in enumerate(texts):
            candidate = {"content": {"role": "model", "parts": [{"text": p}]}, "index": 0}
            if i == len(texts) - 1:
                candidate["finishReason"] = "STOP"
            chunks.append({"candidates": [candidate], "usageMetadata": usage})
    if not stream:
        # One answer: a JSON verdict for the agent's own routing questions.
        text = json.dumps({"reasoning": "plain chat", "model_choice": "flash"})
        return send_json(handler, {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]},
                                                   "finishReason": "STOP", "index": 0}], "usageMetadata": usage})
    sse(handler, [(None, c) for c in chunks])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")

    def do_GET(self):
        self.record(None)
        send_json(self, {"data": [], "models": []})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            request = json.loads(raw or b"{}")
        except ValueError:
            request = {}
        self.record(request)
        path = self.path.split("?")[0]
        if path.endswith("/messages"):
            anthropic(self, request)
        elif path.endswith("/chat/completions"):
            chat(self, request)
        elif path.endswith("/responses"):
            responses(self, request)
        elif path.endswith(":streamGenerateContent"):
            gemini(self, request, True)
        elif path.endswith(":generateContent"):
            gemini(self, request, False)
        elif path.endswith(":countTokens"):
            send_json(self, {"totalTokens": 1})
        else:
            send_json(self, {})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
tmp = PORT_FILE + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, PORT_FILE)
server.serve_forever()
