// An independent peer for the relay tests: the service's side of the HPKE
// exchange and of the answer channel on @hpke/*, and a DPoP check on jose.
//
//   node peer.mjs rfc IKM_R IKM_E INFO PT          (hex arguments)
//     Runs a sender context with a derived ephemeral key and prints the
//     recipient key, enc, the ciphertexts with aad "Count-<seq>" for the
//     sequence numbers 0, 1, 2, 4, 255 and 256, and three exports.
//   node peer.mjs relay PUBLIC_KEY ID BODY         (key in base64url)
//     Prints one request frame sealed to the key, then reads answer frames,
//     one per line, until the end of its input, opens them with the key
//     exported from its own context and prints a report.
//   node peer.mjs dpop TOKEN METHOD URL
//     Verifies the token with the key embedded in its header and prints what
//     it found.
import { CipherSuite, HkdfSha256 } from "@hpke/core";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";
import * as jose from "jose";
import { createInterface } from "node:readline";

const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Chacha20Poly1305(),
});
const enc = new TextEncoder();
const hex = (bytes) => Buffer.from(bytes).toString("hex");
const fromHex = (text) => new Uint8Array(Buffer.from(text, "hex"));
const b64url = (bytes) => Buffer.from(bytes).toString("base64url");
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

async function rfc([ikmR, ikmE, info, pt]) {
  const recipient = await suite.kem.deriveKeyPair(fromHex(ikmR).buffer);
  const pkR = await suite.kem.serializePublicKey(recipient.publicKey);
  const sender = await suite.createSenderContext({
    recipientPublicKey: recipient.publicKey,
    ekm: fromHex(ikmE).buffer,
    info: fromHex(info).buffer,
  });
  const wanted = new Set([0, 1, 2, 4, 255, 256]);
  const cts = {};
  for (let seq = 0; seq <= 256; seq++) {
    const ct = await sender.seal(fromHex(pt).buffer, enc.encode(`Count-${seq}`).buffer);
    if (wanted.has(seq)) cts[seq] = hex(ct);
  }
  const exports = [];
  for (const context of ["", "00", hex(enc.encode("TestContext"))]) {
    exports.push([context, hex(await sender.export(fromHex(context).buffer, 32))]);
  }
  console.log(JSON.stringify({ pkR: hex(pkR), enc: hex(sender.enc), cts, exports }));
}

async function relay([publicKey, id, body]) {
  const recipientPublicKey = await suite.kem.deserializePublicKey(
    new Uint8Array(Buffer.from(publicKey, "base64url")).buffer,
  );
  const sender = await suite.createSenderContext({
    recipientPublicKey,
    info: enc.encode(`orvesta-desktop-relay/v1 request ${id}`).buffer,
  });
  const ct = await sender.seal(enc.encode(body).buffer, enc.encode(id).buffer);
  console.log(JSON.stringify({ type: "request", id, enc: b64url(sender.enc), ct: b64url(ct) }));

  const key = await sender.export(enc.encode("orvesta-desktop-relay/v1 answer").buffer, 32);
  const aead = new Chacha20Poly1305().createEncryptionContext(key);
  const open = async (frameId, seq, sealed) => {
    const nonce = concat(new Uint8Array(4), be64(seq));
    const aad = concat(enc.encode(frameId), be64(seq));
    try {
      return new TextDecoder().decode(await aead.open(nonce, sealed, aad));
    } catch {
      return null;
    }
  };
  const report = { seqs: [], bodies: [], relabelled_seq_opened: false, relabelled_id_opened: false };
  for await (const line of createInterface({ input: process.stdin })) {
    if (line.trim() === "") continue;
    const frame = JSON.parse(line);
    if (frame.type !== "answer" || frame.id !== id) throw new Error(`unexpected frame ${line}`);
    const sealed = new Uint8Array(Buffer.from(frame.ct, "base64url"));
    report.seqs.push(frame.seq);
    report.bodies.push(await open(frame.id, frame.seq, sealed));
    if ((await open(frame.id, frame.seq + 1, sealed)) !== null) report.relabelled_seq_opened = true;
    if ((await open(`${frame.id}x`, frame.seq, sealed)) !== null) report.relabelled_id_opened = true;
  }
  console.log(JSON.stringify(report));
}

async function dpop([token, method, url]) {
  try {
    const { payload, protectedHeader } = await jose.jwtVerify(token, jose.EmbeddedJWK, { typ: "dpop+jwt" });
    const now = Math.floor(Date.now() / 1000);
    console.log(
      JSON.stringify({
        ok: true,
        alg: protectedHeader.alg,
        typ: protectedHeader.typ,
        htm_matches: payload.htm === method,
        htu_matches: payload.htu === url,
        iat: payload.iat,
        iat_is_now: Number.isInteger(payload.iat) && Math.abs(payload.iat - now) <= 300,
        jti_length: typeof payload.jti === "string" ? payload.jti.length : -1,
      }),
    );
  } catch (error) {
    console.log(JSON.stringify({ ok: false, error: String(error) }));
  }
}

const [command, ...args] = process.argv.slice(2);
const commands = { rfc, relay, dpop };
if (!commands[command]) {
  console.error(`unknown command ${command}`);
  process.exit(2);
}
await commands[command](args);
