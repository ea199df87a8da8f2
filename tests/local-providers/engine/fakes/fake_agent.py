#!/usr/bin/python3
"""A stand-in for the provider agents' odd answers during probes and sign-ins.

Copied into the test's program folder as "codex", "claude" or "agy"; it reads
its scenario from "scenario.json" beside itself (the folder is readable inside
the sandbox). Keys: "version" (text printed for --version), "version_exit",
"version_sleep", "mcp_exit", "mcp_output", "initialize" ("answer" or
"silent"), "initialize_result", "account" (the account/read result),
"rate_limits" (the rateLimits/read result, or the text "error"),
"login_status_exit", "status_output", "status_exit", "authenticate" ("answer"
or "silent").
"""
import json
import os
import sys
import time

here = os.path.dirname(os.path.realpath(__file__))
with open(os.path.join(here, "scenario.json")) as f:
    scenario = json.load(f)
args = sys.argv[1:]
# Codex's "--config" switches come first.
while len(args) >= 2 and args[0] == "--config":
    args = args[2:]


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def requests():
    for line in sys.stdin:
        line = line.strip()
        if line:
            yield json.loads(line)


if args == ["--version"]:
    time.sleep(scenario.get("version_sleep", 0))
    sys.stdout.write(scenario.get("version", "") + "\n")
    sys.exit(scenario.get("version_exit", 0))

if args[:2] == ["mcp", "list"]:
    sys.stdout.write(scenario.get("mcp_output", "[]") + "\n")
    sys.exit(scenario.get("mcp_exit", 0))

if args[:2] == ["login", "status"]:
    sys.exit(scenario.get("login_status_exit", 1))

if args[:3] == ["auth", "status", "--json"]:
    sys.stdout.write(scenario.get("status_output", ""))
    sys.exit(scenario.get("status_exit", 0))

if args and args[0] in ("app-server", "acp"):
    for request in requests():
        method = request.get("method")
        if "id" not in request:
            continue
        if method == "initialize":
            if scenario.get("initialize", "answer") == "silent":
                continue
            result = scenario.get("initialize_result", {})
        elif method == "account/read":
            result = scenario.get("account", {"account": None, "requiresOpenaiAuth": True})
        elif method == "account/rateLimits/read":
            limits = scenario.get("rate_limits", {})
            if limits == "error":
                send({"jsonrpc": "2.0", "id": request["id"], "error": {"code": -32600, "message": "no limits"}})
                continue
            result = limits
        elif method == "authenticate":
            if scenario.get("authenticate", "silent") == "silent":
                continue
            result = {}
        else:
            send({"jsonrpc": "2.0", "id": request["id"], "error": {"code": -32601, "message": "unknown"}})
            continue
        send({"jsonrpc": "2.0", "id": request["id"], "result": result})
    sys.exit(0)

sys.exit(2)
