#!/usr/bin/env python3
"""A scripted Agent Client Protocol agent for the dialect's tests.

Usage: fake_agent.py SCENARIO LOG. Every line the engine writes is appended
to LOG as it arrives; the agent answers as the scenario says.
"""
import json
import sys

scenario, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, "ab", buffering=0)
out = sys.stdout.buffer


def send(obj):
    out.write(json.dumps(obj, separators=(",", ":")).encode() + b"\n")
    out.flush()


def read():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    log.write(line)
    return json.loads(line)


def answer(request, result):
    send({"jsonrpc": "2.0", "id": request["id"], "result": result})


def error(request, code, message):
    send({"jsonrpc": "2.0", "id": request["id"], "error": {"code": code, "message": message}})


def update(session, body):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": session, "update": body}})


def chunk(session, text):
    update(session, {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}})


init = read()
version = {"old": "1.5.0", "new": "1.10.0"}.get(scenario)
info = {"agentInfo": {"name": "fake", "version": version}} if version else {}
answer(init, {"protocolVersion": 1, "agentCapabilities": {}, "authMethods": [], **info})

new = read()
if scenario == "limit-exit":
    sys.stderr.write("Error: rate limit reached, try again later\n")
    sys.exit(3)
if scenario == "no-session":
    answer(new, {"sessionId": 7})
    sys.exit(0)
if scenario == "needs-sign-in":
    error(new, -32000, "Authentication required")
    sys.exit(0)
answer(new, {"sessionId": "s-1"})

request = read()
if request["method"] == "session/set_model":
    if scenario == "set-model-refused":
        error(request, -32601, "Method not found")
        sys.exit(0)
    answer(request, {})
    request = read()

session = request["params"]["sessionId"]
if scenario == "permission":
    send({"jsonrpc": "2.0", "id": "p1", "method": "session/request_permission",
          "params": {"sessionId": session, "toolCall": {"toolCallId": "t1"}, "options": []}})
    read()  # the engine's answer
    answer(request, {"stopReason": "end_turn"})
    sys.exit(0)
if scenario == "read-file":
    send({"jsonrpc": "2.0", "id": 9, "method": "fs/read_text_file",
          "params": {"sessionId": session, "path": "/etc/hostname"}})
    read()
    answer(request, {"stopReason": "end_turn"})
    sys.exit(0)
if scenario == "hang":
    # Streams, leaves a grandchild running, and never ends its turn.
    import subprocess
    chunk(session, "working")
    subprocess.Popen(["sleep", sys.argv[3]])
    while sys.stdin.buffer.readline():
        pass
    sys.exit(0)
if scenario == "tool-update":
    chunk(session, "before ")
    update(session, {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "in_progress"})
    chunk(session, "after")
    answer(request, {"stopReason": "end_turn"})
    sys.exit(0)

# The ordinary answer: text chunks among updates that carry no text.
update(session, {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "thinking"}})
chunk(session, "Hello")
update(session, {"sessionUpdate": "agent_message_chunk", "content": {"type": "image", "data": "AA==", "mimeType": "image/png"}})
chunk(session, "")
update(session, {"sessionUpdate": "plan", "entries": []})
chunk(session, ", world")
stop = {"cancelled": {"stopReason": "cancelled"}, "no-stop": {}}.get(scenario, {"stopReason": "end_turn"})
answer(request, stop)
# Stays until its input closes, as real agents do.
while sys.stdin.buffer.readline():
    pass
