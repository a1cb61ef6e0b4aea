// A fake chat server for the relay's end-to-end tests, written on libraries nobody here wrote
// (ws, jose, @hpke/core): it pairs devices, verifies their DPoP proofs, accepts or refuses the
// relay websocket, seals requests to the device's HPKE key, and opens and sequence-checks the
// device's answers. It serves TLS on 127.0.0.1 from a certificate authority it makes at start.
//
// Control: one JSON command per line on stdin ({"n": 7, "op": "...", ...}), answered by
// {"event": "done", "n": 7} (or "failed" with an error). Everything the server sees is reported
// as one JSON event per line on stdout; the first is {"event": "listening", "port", "ca"}.
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { CipherSuite, DhkemX25519HkdfSha256, HkdfSha256 } from '@hpke/core';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';
import * as jose from 'jose';
import { WebSocketServer } from 'ws';

const REQUEST_INFO = 'quorvel-desktop-relay/v1 request ';
const ANSWER_CONTEXT = 'quorvel-desktop-relay/v1 answer';
const DEVICE_NAME = 'Компьютер с macOS';

const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Chacha20Poly1305() });
const te = new TextEncoder();
const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
const buf = (u8) => u8.buffer.slice(u8.byteOffset, u8.byteOffset + u8.byteLength);

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

// ---- Certificates: a CA and a leaf for the names given with --names (openssl's command line) ----

function makeCertificates(names) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-chat-ca-'));
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
      '-subj', '/CN=Quorvel test CA', '-keyout', 'ca.key', '-out', 'ca.pem',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=chat test server',
      '-keyout', 'leaf.key', '-out', 'leaf.csr');
    fs.writeFileSync(path.join(dir, 'leaf.ext'),
      `subjectAltName=${names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
    run('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
      '-extfile', 'leaf.ext', '-out', 'leaf.pem');
    const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
    return { ca: read('ca.pem'), cert: read('leaf.pem'), key: read('leaf.key') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const namesArg = process.argv.indexOf('--names');
const names = namesArg > 0 ? process.argv[namesArg + 1] : 'DNS:localhost,IP:127.0.0.1';
const certificates = makeCertificates(names);

// ---- State ----

const devices = new Map();     // device id -> { publicKey, x }
const pairingReplies = [];     // scripted answers to the next pairings
const relayActions = [];       // scripted answers to the next relay handshakes
const stalled = [];            // sockets of handshakes left unanswered
const held = [];               // handshakes accepted only on "release_held"
let clockOffset = 0;           // seconds added to the real clock when proofs are checked
let attempts = 0;
let pairings = 0;
let conn = null;               // the current relay connection

const now = () => Math.floor(Date.now() / 1000) + clockOffset;

function lowerHeaders(req) {
  const out = {};
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    const name = req.rawHeaders[i].toLowerCase();
    out[name] = name in out ? `${out[name]}, ${req.rawHeaders[i + 1]}` : req.rawHeaders[i + 1];
  }
  return out;
}

// RFC 9449 section 4.3; `x`, when given, is the key registered at pairing.
async function verifyDpop(proof, htm, htu, x) {
  if (typeof proof !== 'string') throw new Error('no DPoP header');
  const header = jose.decodeProtectedHeader(proof);
  if (header.typ !== 'dpop+jwt') throw new Error('typ is not dpop+jwt');
  if (header.alg !== 'EdDSA') throw new Error('alg is not EdDSA');
  const jwk = header.jwk;
  if (!jwk || jwk.kty !== 'OKP' || jwk.crv !== 'Ed25519') throw new Error('no Ed25519 jwk');
  if ('d' in jwk) throw new Error('the jwk carries a private key');
  if (x !== undefined && jwk.x !== x) throw new Error('the jwk is not the registered key');
  const key = await jose.importJWK(jwk, 'EdDSA');
  const { payload } = await jose.jwtVerify(proof, key, {
    typ: 'dpop+jwt', algorithms: ['EdDSA'], currentDate: new Date(now() * 1000), maxTokenAge: 60,
    clockTolerance: 5, requiredClaims: ['htm', 'htu', 'iat', 'jti'],
  });
  if (payload.htm !== htm) throw new Error(`htm ${payload.htm} is not ${htm}`);
  if (payload.htu !== htu) throw new Error(`htu ${payload.htu} is not ${htu}`);
  if (typeof payload.jti !== 'string' || payload.jti.length !== 43) throw new Error('the jti is not 32 random bytes');
  return jwk.x;
}

// ---- Pairing ----

async function pairing(req, res, body) {
  const n = ++pairings;
  const headers = lowerHeaders(req);
  const report = { event: 'pairing', n, headers, body };
  try {
    const x = await verifyDpop(headers.dpop, 'POST', `https://${headers.host}/desktop/pairings`);
    if (headers['content-type'] !== 'application/json') throw new Error('not application/json');
    const parsed = JSON.parse(body);
    const expected = JSON.stringify({ hpke_public_key: parsed.hpke_public_key, name: DEVICE_NAME, platform: 'macos' });
    if (body !== expected) throw new Error('the body is not the expected compact object');
    const publicKey = Buffer.from(parsed.hpke_public_key, 'base64url');
    if (publicKey.length !== 32 || b64u(publicKey) !== parsed.hpke_public_key) throw new Error('not a 32-byte key');
    const reply = pairingReplies.shift() ?? {};
    const deviceId = reply.device_id ?? `dev-${n}`;
    const status = reply.status ?? 201;
    const code = { device_id: deviceId, code: `CODE-${n}`, expires_at: '2030-01-01T00:00:00Z' };
    let text = reply.body;
    if (text === undefined) text = reply.form === 'array' ? JSON.stringify(Object.values(code)) : JSON.stringify(code);
    if (status >= 200 && status < 300) devices.set(deviceId, { publicKey: parsed.hpke_public_key, x });
    emit({ ...report, ok: true, status, device_id: deviceId });
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(status === 204 ? undefined : text);
  } catch (error) {
    emit({ ...report, ok: false, error: String(error.message ?? error) });
    res.writeHead(400);
    res.end();
  }
}

// ---- The relay websocket ----

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 64 << 20 });

function refuse(socket, status, reason) {
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
}

async function upgrade(req, socket, head) {
  const n = ++attempts;
  const headers = lowerHeaders(req);
  const url = new URL(req.url, `https://${headers.host}`);
  const deviceId = url.searchParams.get('device_id');
  const device = devices.get(deviceId);
  const report = { event: 'attempt', n, target: req.url, device_id: deviceId, headers };
  let dpop = 'ok';
  try {
    if (url.pathname !== '/desktop/relay') throw new Error(`path ${url.pathname}`);
    if (!device) throw new Error('unknown device');
    await verifyDpop(headers.dpop, 'GET', `https://${headers.host}/desktop/relay`, device.x);
  } catch (error) {
    dpop = String(error.message ?? error);
  }
  const action = relayActions.shift() ?? 'accept';
  emit({ ...report, dpop, action });
  switch (action) {
    case 'stall': stalled.push(socket); return;
    case 'hold': held.push({ socket, accept: () => accept(n, req, socket, head, deviceId, device) }); return;
    case '403': refuse(socket, 403, 'Forbidden'); return;
    case '426': refuse(socket, 426, 'Upgrade Required'); return;
    case '500': refuse(socket, 500, 'Internal Server Error'); return;
  }
  if (dpop !== 'ok') { refuse(socket, 401, 'Unauthorized'); return; }
  accept(n, req, socket, head, deviceId, device);
}

function accept(n, req, socket, head, deviceId, device) {
  wss.handleUpgrade(req, socket, head, (ws) => {
    const c = { n, ws, deviceId, device, frames: new Map(), keys: new Map(), seqs: new Map() };
    conn = c;
    emit({ event: 'connected', n });
    ws.on('message', (data, isBinary) => received(c, data, isBinary));
    ws.on('pong', (data) => emit({ event: 'pong', n, payload: data.toString('utf8') }));
    ws.on('close', (code) => {
      if (conn === c) conn = null;
      emit({ event: 'closed', n, code });
    });
    ws.on('error', (error) => emit({ event: 'socket_error', n, error: String(error.message ?? error) }));
  });
}

function openAnswer(key, id, seq, ct) {
  const sealed = Buffer.from(ct, 'base64url');
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64BE(BigInt(seq), 4);
  const aad = Buffer.concat([Buffer.from(id, 'utf8'), nonce.subarray(4)]);
  const decipher = crypto.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  decipher.setAAD(aad);
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]).toString('utf8');
  } catch {
    return null;
  }
}

function received(c, data, isBinary) {
  const raw = data.toString('utf8');
  let frame;
  try {
    if (isBinary) throw new Error('binary');
    frame = JSON.parse(raw);
  } catch {
    emit({ event: 'unreadable', n: c.n, raw });
    return;
  }
  if (frame.type === 'suppliers' && raw === JSON.stringify({ type: 'suppliers', providers: frame.providers })) {
    emit({ event: 'suppliers', n: c.n, providers: frame.providers });
    return;
  }
  if (frame.type === 'answer' &&
      raw === JSON.stringify({ type: 'answer', id: frame.id, seq: frame.seq, ct: frame.ct })) {
    const key = c.keys.get(frame.id);
    const expected = (c.seqs.get(frame.id) ?? -1) + 1;
    c.seqs.set(frame.id, frame.seq);
    const text = key ? openAnswer(key, frame.id, frame.seq, frame.ct) : null;
    emit({ event: 'answer', n: c.n, id: frame.id, seq: frame.seq, seq_ok: frame.seq === expected, text });
    return;
  }
  emit({ event: 'unreadable', n: c.n, raw });
}

// A text frame the server masks, which no server may send.
function maskedFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  if (payload.length > 125) throw new Error('keep masked frames short');
  const mask = crypto.randomBytes(4);
  const out = Buffer.alloc(6 + payload.length);
  out[0] = 0x81;
  out[1] = 0x80 | payload.length;
  mask.copy(out, 2);
  for (let i = 0; i < payload.length; i++) out[6 + i] = payload[i] ^ mask[i % 4];
  return out;
}

function current() {
  if (!conn) throw new Error('no relay connection');
  return conn;
}

async function sealRequest(c, id, plaintext) {
  const recipientPublicKey = await suite.kem.deserializePublicKey(buf(Buffer.from(c.device.publicKey, 'base64url')));
  const ctx = await suite.createSenderContext({ recipientPublicKey, info: buf(te.encode(REQUEST_INFO + id)) });
  const ct = await ctx.seal(buf(te.encode(plaintext)), buf(te.encode(id)));
  c.keys.set(id, Buffer.from(await ctx.export(buf(te.encode(ANSWER_CONTEXT)), 32)));
  return { enc: b64u(new Uint8Array(ctx.enc)), ct: b64u(new Uint8Array(ct)) };
}

const ops = {
  // A device paired earlier: its id, HPKE public key and DPoP key (x), all as the device has them.
  register_device: ({ device_id, hpke_public_key, x }) => { devices.set(device_id, { publicKey: hpke_public_key, x }); },
  pairing_replies: ({ replies }) => { pairingReplies.push(...replies); },
  relay_actions: ({ actions }) => { relayActions.push(...actions); },
  set_clock_offset: ({ seconds }) => { clockOffset = seconds; },
  release_stalled: () => { for (const s of stalled.splice(0)) s.destroy(); },
  release_held: () => { for (const h of held.splice(0)) h.accept(); },
  // Back to the state at start, but for the devices known: a test's leftovers end here.
  reset: () => {
    relayActions.length = 0;
    pairingReplies.length = 0;
    for (const s of stalled.splice(0)) s.destroy();
    for (const h of held.splice(0)) h.socket.destroy();
    if (conn) conn.ws.terminate();
    conn = null;
    clockOffset = 0;
  },
  // A sealed request; `tamper` damages it after sealing: "flip_ct" flips one bit of the
  // ciphertext. The frame text is kept so that `replay` can send it again, byte for byte.
  send_request: async ({ id, plaintext, tamper }) => {
    const c = current();
    const { enc, ct } = await sealRequest(c, id, plaintext);
    let sent = ct;
    if (tamper === 'flip_ct') {
      const bytes = Buffer.from(ct, 'base64url');
      bytes[bytes.length - 20] ^= 0x01;
      sent = b64u(bytes);
    }
    const text = JSON.stringify({ type: 'request', id, enc, ct: sent });
    if (!tamper) c.frames.set(id, text);
    c.ws.send(text);
  },
  replay: ({ id }) => {
    const c = current();
    const text = c.frames.get(id);
    if (!text) throw new Error(`no frame sent for ${id}`);
    c.ws.send(text);
  },
  send_cancel: ({ id }) => { current().ws.send(JSON.stringify({ type: 'cancel', id })); },
  send_text: ({ text }) => { current().ws.send(text); },
  send_binary: ({ text }) => { current().ws.send(Buffer.from(text, 'utf8'), { binary: true }); },
  send_large: ({ bytes }) => { current().ws.send('x'.repeat(bytes)); },
  send_masked: ({ text }) => { current().ws._socket.write(maskedFrame(text)); },
  ping: ({ payload }) => { current().ws.ping(Buffer.from(payload, 'utf8')); },
  close: ({ code, reason }) => { current().ws.close(code, reason ?? ''); },
  drop: () => { current().ws.terminate(); },
  quit: () => { setImmediate(() => process.exit(0)); },
};

// ---- Serving and control ----

const server = https.createServer({ cert: certificates.cert, key: certificates.key, minVersion: 'TLSv1.2' });
server.on('request', (req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    if (req.method === 'POST' && req.url === '/desktop/pairings') {
      pairing(req, res, body);
    } else {
      emit({ event: 'http', method: req.method, url: req.url });
      res.writeHead(404);
      res.end();
    }
  });
});
server.on('upgrade', (req, socket, head) => { upgrade(req, socket, head); });
server.on('tlsClientError', (error) => emit({ event: 'tls_error', error: String(error.message ?? error) }));

// Commands run one after another, in the order they came.
let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  queue = queue.then(async () => {
    try {
      const op = ops[command.op];
      if (!op) throw new Error(`unknown op ${command.op}`);
      await op(command);
      emit({ event: 'done', n: command.n });
    } catch (error) {
      emit({ event: 'failed', n: command.n, error: String(error.message ?? error) });
    }
  });
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => {
  emit({ event: 'listening', port: server.address().port, ca: certificates.ca });
});
