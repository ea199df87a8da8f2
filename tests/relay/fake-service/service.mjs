// A stand-in for the Chat service, written apart from the desktop's code on
// ws, jose and @hpke/*: the pairing endpoint and the relay WebSocket.
//
//   node service.mjs [--tls CERT_FILE KEY_FILE]
//
// It listens on 127.0.0.1 at a free port and reports on standard output, one
// JSON object per line ({"event":"listening","port":N} first). Commands come
// on standard input, one JSON object per line:
//   {"cmd":"pairing","status":201,"raw":TEXT?,"device_id":ID?}  next pairing answers
//   {"cmd":"upgrade","statuses":[403,426]}   the next upgrades are answered so
//   {"cmd":"request","name":N,"body":{...}|"raw":TEXT,"to":"other"?,
//         "id":ID?,"skew_ms":MS?,"tamper":"ct"|"id"|"enc"?}   a sealed request
//   {"cmd":"replay","name":N}                the same frame once more
//   {"cmd":"cancel","name":N}
//   {"cmd":"ping"} {"cmd":"binary"} {"cmd":"text","text":T} {"cmd":"close","code":C} {"cmd":"drop"}
// Every answer is opened with the key exported from the request's own HPKE
// context and reported with its body; a gap in the sequence numbers, an
// answer after the final one, or one that does not open is a "violation".
import { CipherSuite, HkdfSha256 } from "@hpke/core";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";
import * as jose from "jose";
import { WebSocketServer } from "ws";
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { createInterface } from "node:readline";

const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Chacha20Poly1305() });
const utf8 = new TextEncoder();
const report = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
const be64 = (seq) => {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(seq));
  return out;
};
const concat = (a, b) => {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
};

const args = process.argv.slice(2);
const tls = args[0] === "--tls" ? { cert: readFileSync(args[1]), key: readFileSync(args[2]) } : null;
const scheme = tls ? "https" : "http";

const devices = new Map(); // device id -> { x, hpke }
let pairingAnswer = { status: 201 };
let pairingCount = 0;
let upgradeStatuses = [];
let socket = null;
const requests = new Map(); // request id -> { name, aead, next, finished }
const frames = new Map(); // name -> frame text

function uuidv7(skewMs) {
  const ms = BigInt(Date.now() + (skewMs ?? 0));
  const t = ms.toString(16).padStart(12, "0");
  const r = randomBytes(10).toString("hex");
  const variant = ((parseInt(r[3], 16) & 3) | 8).toString(16);
  return `${t.slice(0, 8)}-${t.slice(8, 12)}-7${r.slice(0, 3)}-${variant}${r.slice(4, 7)}-${r.slice(8, 20)}`;
}

async function checkProof(token, method, url, key) {
  const problems = [];
  try {
    const { payload, protectedHeader } = await jose.jwtVerify(token, jose.EmbeddedJWK, {
      typ: "dpop+jwt",
      algorithms: ["EdDSA"],
    });
    if (payload.htm !== method) problems.push(`htm ${payload.htm}`);
    if (payload.htu !== url) problems.push(`htu ${payload.htu}`);
    if (!Number.isInteger(payload.iat) || Math.abs(payload.iat - Date.now() / 1000) > 300) problems.push("iat");
    if (typeof payload.jti !== "string" || payload.jti.length !== 43) problems.push("jti");
    if (Object.keys(payload).sort().join(",") !== "htm,htu,iat,jti") problems.push("claims");
    if (key !== undefined && protectedHeader.jwk?.x !== key) problems.push("not the paired key");
    return { ok: problems.length === 0, problems, x: protectedHeader.jwk?.x };
  } catch (error) {
    return { ok: false, problems: [String(error)] };
  }
}

async function pairing(request, body) {
  const proof = await checkProof(request.headers.dpop ?? "", "POST", `${scheme}://${request.headers.host}/desktop/pairings`);
  const problems = [...proof.problems];
  let parsed = null;
  try {
    parsed = JSON.parse(body);
  } catch {
    problems.push("body is not JSON");
  }
  if (parsed) {
    const keys = Object.keys(parsed);
    if (keys.join(",") !== "hpke_public_key,name,platform") problems.push(`keys ${keys}`);
    if (JSON.stringify(parsed) !== body) problems.push("body is not compact sorted JSON");
    if (Buffer.from(parsed.hpke_public_key ?? "", "base64url").length !== 32) problems.push("hpke key");
    if (request.headers["content-type"] !== "application/json") problems.push("content type");
  }
  const answer = pairingAnswer;
  const deviceId = answer.device_id ?? `device-${++pairingCount}`;
  const ok = problems.length === 0;
  if (ok && answer.status >= 200 && answer.status < 300) devices.set(deviceId, { x: proof.x, hpke: parsed.hpke_public_key });
  report({ event: "pairing", ok, problems, body, user_agent: request.headers["user-agent"] ?? null, device_id: deviceId, status: answer.status });
  if (!ok) return { status: 400, text: "" };
  const text = answer.raw ?? JSON.stringify({ device_id: deviceId, code: "ABCD-1234", expires_at: "2030-01-01T00:00:00Z" });
  return { status: answer.status, text };
}

const handle = async (request, response) => {
  let body = "";
  request.setEncoding("utf8");
  for await (const chunk of request) body += chunk;
  if (request.method === "POST" && request.url === "/desktop/pairings") {
    const { status, text } = await pairing(request, body);
    response.writeHead(status, { "content-type": "application/json" });
    response.end(text);
    return;
  }
  response.writeHead(404);
  response.end();
};
const server = tls ? createHttpsServer(tls, handle) : createHttpServer(handle);

const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
server.on("upgrade", async (request, stream, head) => {
  const here = `${scheme}://${request.headers.host}`;
  const url = new URL(request.url, here);
  const deviceId = url.searchParams.get("device_id");
  const device = devices.get(deviceId);
  const proof = await checkProof(request.headers.dpop ?? "", "GET", `${here}/desktop/relay`, device?.x);
  const status = upgradeStatuses.length > 0 ? upgradeStatuses.shift() : proof.ok && url.pathname === "/desktop/relay" ? 101 : 401;
  report({
    event: "upgrade",
    device_id: deviceId,
    raw_target: request.url,
    proof_ok: proof.ok,
    problems: proof.problems,
    user_agent: request.headers["user-agent"] ?? null,
    status,
  });
  if (status !== 101) {
    stream.end(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(request, stream, head, (ws) => {
    socket = ws;
    report({ event: "connected", device_id: deviceId });
    // The moment of arrival is taken here, before the message waits in the queue.
    ws.on("message", (data, binary) => {
      const received = process.hrtime.bigint();
      queue(() => incoming(data, binary, received));
    });
    ws.on("pong", () => report({ event: "pong" }));
    ws.on("close", (code) => {
      if (socket === ws) socket = null;
      report({ event: "closed", code });
    });
  });
});

async function incoming(data, binary, received) {
  if (binary) return report({ event: "violation", what: "a binary message from the desktop" });
  const text = data.toString("utf8");
  let frame;
  try {
    frame = JSON.parse(text);
  } catch {
    return report({ event: "violation", what: `not JSON: ${text.slice(0, 200)}` });
  }
  if (frame.type === "suppliers") return report({ event: "suppliers", providers: frame.providers });
  if (frame.type !== "answer") return report({ event: "violation", what: `unknown frame ${text.slice(0, 200)}` });
  const entry = requests.get(frame.id);
  if (!entry) return report({ event: "violation", what: `answer to an unknown request ${frame.id}` });
  const nonce = concat(new Uint8Array(4), be64(frame.seq));
  const aad = concat(utf8.encode(frame.id), be64(frame.seq));
  let body;
  try {
    body = JSON.parse(new TextDecoder().decode(await entry.aead.open(nonce, Buffer.from(frame.ct, "base64url"), aad)));
  } catch {
    return report({ event: "violation", id: frame.id, what: "an answer that does not open" });
  }
  if (entry.finished) report({ event: "violation", id: frame.id, what: "an answer after the final one" });
  if (frame.seq !== entry.next) report({ event: "violation", id: frame.id, what: `seq ${frame.seq} where ${entry.next} was due` });
  entry.next = frame.seq + 1;
  const final = !("delta" in body);
  if (final) entry.finished = true;
  report({ event: "answer", name: entry.name, id: frame.id, seq: frame.seq, final, body, received_ns: received.toString() });
}

async function seal(command) {
  let publicKey;
  if (command.to === "other") {
    const pair = await suite.kem.generateKeyPair();
    publicKey = pair.publicKey;
  } else {
    const device = [...devices.values()].at(-1);
    publicKey = await suite.kem.deserializePublicKey(new Uint8Array(Buffer.from(device.hpke, "base64url")).buffer);
  }
  const id = command.id ?? uuidv7(command.skew_ms);
  const sender = await suite.createSenderContext({
    recipientPublicKey: publicKey,
    info: utf8.encode(`orvesta-desktop-relay/v1 request ${id}`).buffer,
  });
  const plaintext = command.raw ?? JSON.stringify(command.body);
  const ct = new Uint8Array(await sender.seal(utf8.encode(plaintext).buffer, utf8.encode(id).buffer));
  const key = await sender.export(utf8.encode("orvesta-desktop-relay/v1 answer").buffer, 32);
  requests.set(id, { name: command.name, aead: new Chacha20Poly1305().createEncryptionContext(key), next: 0, finished: false });
  let frame = { type: "request", id, enc: Buffer.from(sender.enc).toString("base64url"), ct: Buffer.from(ct).toString("base64url") };
  if (command.tamper === "ct") {
    ct[0] ^= 1;
    frame.ct = Buffer.from(ct).toString("base64url");
  } else if (command.tamper === "id") {
    frame.id = uuidv7(0);
  } else if (command.tamper === "enc") {
    frame.enc = Buffer.from(sender.enc).subarray(0, 31).toString("base64url");
  }
  return { id: frame.id, text: JSON.stringify(frame) };
}

async function run(command) {
  switch (command.cmd) {
    case "pairing":
      pairingAnswer = command;
      return;
    case "upgrade":
      upgradeStatuses = [...command.statuses];
      return;
    case "request": {
      const { id, text } = await seal(command);
      frames.set(command.name, { id, text });
      socket?.send(text);
      return report({ event: "sent", name: command.name, id, sent_ns: process.hrtime.bigint().toString() });
    }
    case "replay":
      socket?.send(frames.get(command.name).text);
      return report({ event: "sent", name: command.name, id: frames.get(command.name).id });
    case "cancel":
      socket?.send(JSON.stringify({ type: "cancel", id: frames.get(command.name)?.id ?? command.id }));
      return report({ event: "sent", name: command.name });
    case "ping":
      socket?.ping();
      return report({ event: "pinged" });
    case "binary":
      return socket?.send(Buffer.from([1, 2, 3]), { binary: true });
    case "text":
      return socket?.send(command.text);
    case "close":
      return socket?.close(command.code);
    case "drop":
      return socket?.terminate();
    default:
      return report({ event: "violation", what: `unknown command ${command.cmd}` });
  }
}

// Commands and incoming messages are handled one at a time, in order.
let chain = Promise.resolve();
const queue = (job) => {
  chain = chain.then(job).catch((error) => report({ event: "violation", what: String(error?.stack ?? error) }));
};

server.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  report({ event: "listening", port });
});
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() !== "") queue(() => run(JSON.parse(line)));
}
await chain;
process.exit(0);
