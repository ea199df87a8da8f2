#!/usr/bin/env python3
"""A scripted JSON-RPC agent for the channel's tests.

Usage: agent.py SCENARIO. It reads the engine's lines from standard input and
writes its own to standard output, one scenario per test.
"""
import json
import sys

out = sys.stdout.buffer
inp = sys.stdin.buffer


def send(data: bytes):
    out.write(data)
    out.flush()


def send_obj(obj):
    send(json.dumps(obj, separators=(",", ":")).encode() + b"\n")


def read_line():
    line = inp.readline()
    if not line:
        sys.exit(0)
    return line


def answer(request_line, result):
    request = json.loads(request_line)
    send_obj({"jsonrpc": "2.0", "id": request["id"], "result": result})


scenario = sys.argv[1]

if scenario == "banner":
    # Stray output before the answer; then a second request gets id 2.
    send(b"Agent v1.2 starting up\n\n   \n[1,2,3]\n\"text\"\nnot json {\n")
    first = read_line()
    answer(first, {"seen": first.decode()})
    second = read_line()
    send(b"\r\n")
    answer(second, {"seen": second.decode()})
    read_line()

elif scenario == "odd_ids":
    request = json.loads(read_line())
    send(b'{"jsonrpc":"2.0","id":1.0,"result":"float"}\n')
    send(b'{"jsonrpc":"2.0","id":"1","result":"string"}\n')
    send(b'{"jsonrpc":"2.0","id":-1,"result":"negative"}\n')
    send(b'{"jsonrpc":"2.0","id":2,"result":"other"}\n')
    # Then the agent exits without a real answer.

elif scenario == "error_null":
    read_line()
    send(b'{"jsonrpc":"2.0","id":1,"error":null,"result":5}\n')
    read_line()

elif scenario == "error_answer":
    # Answers every request with the error given in its params.
    while True:
        request = json.loads(read_line())
        send(b'{"id":%d,"error":{"code":%s,"message":%s}}\n' % (
            request["id"], request["params"]["code"].encode(), json.dumps(request["params"]["message"]).encode()))

elif scenario == "agent_requests":
    # Before answering, the agent asks things of its own and tells things.
    request = read_line()
    seen = []
    for own in (b'{"jsonrpc":"2.0","id":null,"method":"fs/write_text_file","params":{"path":"/etc/x"}}\n',
                b'{"jsonrpc":"2.0","id":"abc","method":"session/request_permission"}\n',
                b'{"id":{"n":1.50},"method":7}\n',
                b'{"jsonrpc":"2.0","method":"session/update","params":{"text":"hi"}}\n'):
        send(own)
        if b'"id"' in own:
            seen.append(read_line().decode())
    answer(request, {"answers": seen})
    read_line()

elif scenario == "long_lines":
    read_line()
    head = b'{"id":1,"jsonrpc":"2.0","result":"'
    tail = b'"}'
    size = int(sys.argv[2])  # bytes before the line feed
    send(head + b"x" * (size - len(head) - len(tail)) + tail + b"\n")
    read_line()

elif scenario == "unfinished_line":
    read_line()
    send(b"y" * int(sys.argv[2]))
    read_line()

elif scenario == "no_newline":
    read_line()
    send(b'{"id":1,"jsonrpc":"2.0","result":"last"}')

elif scenario == "invalid_utf8":
    read_line()
    send(b'{"id":1,"jsonrpc":"2.0","result":"a\xffb\xc3"}\n')
    read_line()

elif scenario == "exit_now":
    sys.exit(0)

elif scenario == "notify_fail":
    read_line()
    send(b'{"jsonrpc":"2.0","method":"fail/now","params":{}}\n')
    read_line()

elif scenario == "record":
    # Writes every line it receives to the file in argv[2].
    with open(sys.argv[2], "wb") as f:
        while True:
            line = inp.readline()
            if not line:
                break
            f.write(line)
            f.flush()

else:
    sys.stderr.write("unknown scenario\n")
    sys.exit(2)
