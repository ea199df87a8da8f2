#!/usr/bin/env python3
"""A scripted stand-in for Claude Code's stream-json print mode.

Usage: fake_claude.py SCENARIO. Most scenarios read their whole input first.
"""
import json
import sys

scenario = sys.argv[1]
out = sys.stdout.buffer


def send(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


def text_delta(text):
    send({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                            "delta": {"type": "text_delta", "text": text}}})


def assistant(*content, **extra):
    send({"type": "assistant", "message": {"role": "assistant", "content": list(content), **extra}})


def result(**fields):
    send({"type": "result", **fields})


if scenario == "flood":
    # Writes far more than a pipe holds before it looks at its input.
    for i in range(4000):
        send({"type": "system", "subtype": "status", "pad": "x" * 100, "n": i})
    prompt = sys.stdin.buffer.read()
    text_delta(str(len(prompt)))
    result(subtype="success", is_error=False, result="", stop_reason="end_turn")
    sys.exit(0)

prompt = sys.stdin.buffer.read().decode()

if scenario == "stream":
    out.write(b"Warning: a banner line\n\n[1,2]\n\"text\"\n{\"type\":5}\n")
    send({"type": "system", "subtype": "init", "tools": []})
    send({"type": "stream_event", "event": {"type": "message_start", "message": {}}})
    send({"type": "stream_event", "event": {"type": "content_block_start", "index": 0,
                                            "content_block": {"type": "text", "text": ""}}})
    text_delta("Hel")
    text_delta("")
    send({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                            "delta": {"type": "thinking_delta", "thinking": "hmm"}}})
    text_delta("lo")
    assistant({"type": "text", "text": "Hello"})
    result(subtype="success", is_error=False, result="Hello", stop_reason="max_tokens")
elif scenario == "echo":
    text_delta(prompt)
    result(subtype="success", is_error=False, result=prompt)
elif scenario == "whole":
    assistant({"type": "text", "text": "A"}, {"type": "thinking", "thinking": "t"}, {"type": "text", "text": ""},
              {"type": "text", "text": "B"})
    result(subtype="success", is_error=False)
elif scenario == "tool-stream":
    text_delta("Let me look")
    send({"type": "stream_event", "event": {"type": "content_block_start", "index": 1,
                                            "content_block": {"type": "tool_use", "id": "t", "name": "Bash"}}})
    result(subtype="success", is_error=False)
elif scenario == "tool-assistant":
    assistant({"type": "text", "text": "first"}, {"type": "server_tool_use", "id": "t", "name": "web_search"})
    result(subtype="success", is_error=False)
elif scenario == "no-subtype":
    result(is_error=False, result="something odd")
elif scenario == "rate-limit":
    result(subtype="success", is_error=True, result="API Error: rate limit reached for requests")
elif scenario == "max-turns":
    result(subtype="error_max_turns", is_error=True)
elif scenario == "not-logged-in":
    assistant({"type": "text", "text": "Not logged in · Please run /login"}, model="<synthetic>")
    result(subtype="success", is_error=True, result="Not logged in · Please run /login")
elif scenario == "exit":
    text_delta("partial")
elif scenario == "oversized":
    out.write(b"x" * 5000)
    out.flush()
