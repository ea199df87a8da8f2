#!/usr/bin/env python3
"""A scripted Codex app server for the dialect's tests.

Usage: fake_codex.py SCENARIO LOG. Every line the engine writes is appended
to LOG as it arrives.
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


def note(method, params):
    send({"jsonrpc": "2.0", "method": method, "params": params})


def delta(text):
    note("item/agentMessage/delta", {"threadId": "th-1", "turnId": "tu-1", "itemId": "i1", "delta": text})


def completed(status, error=None):
    turn = {"id": "tu-1", "status": status, "items": []}
    if error is not None:
        turn["error"] = error
    note("turn/completed", {"threadId": "th-1", "turn": turn})


answer(read(), {"userAgent": "fake-codex/0.0.0"})
read()  # initialized
thread = read()
if scenario == "no-thread":
    answer(thread, {"thread": {"id": 5}})
    sys.exit(0)
if scenario == "early":
    # Events while thread/start is outstanding are served at once.
    delta("early ")
    completed("completed")
answer(thread, {"thread": {"id": "th-1"}, "model": "gpt-test"})
turn = read()
answer(turn, {"turn": {"id": "tu-1", "status": "inProgress", "items": []}})

if scenario == "early":
    pass
elif scenario == "text":
    note("item/started", {"item": {"type": "userMessage", "id": "u"}})
    note("item/started", {"item": {"type": "reasoning", "id": "r"}})
    note("item/started", {"item": {"type": "plan", "id": "p"}})
    note("item/started", {"item": {"type": "agentMessage", "id": "i1"}})
    delta("Hel")
    delta("")
    note("error", {"error": {"message": "stream disconnected, retrying"}, "willRetry": True})
    delta("lo")
    note("thread/tokenUsage/updated", {"usage": {}})
    completed("completed")
elif scenario == "interrupted":
    completed("interrupted")
elif scenario == "failed":
    completed("failed")
elif scenario == "failed-limit":
    completed("failed", {"message": "stopped", "codexErrorInfo": "usageLimitExceeded", "detail": "rate limit reached"})
elif scenario == "error-then-completed":
    note("error", {"error": {"message": "the model is overloaded"}, "willRetry": False})
    completed("completed")
elif scenario == "command":
    note("item/started", {"item": {"type": "commandExecution", "id": "c", "command": "touch marker"}})
    completed("completed")
elif scenario == "approval":
    send({"jsonrpc": "2.0", "id": 0, "method": "item/commandExecution/requestApproval",
          "params": {"itemId": "c", "command": "touch marker"}})
    read()
    completed("completed")
elif scenario == "other-request":
    send({"jsonrpc": "2.0", "id": 0, "method": "item/tool/call", "params": {}})
    read()
    completed("completed")
elif scenario == "exit":
    delta("partial")
    sys.exit(0)

while sys.stdin.buffer.readline():
    pass
