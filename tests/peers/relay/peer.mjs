// The chat server's side of the relay's end-to-end sealing, written on libraries nobody here wrote:
// it seals requests to a device's HPKE key, opens the device's sealed answers, and verifies DPoP
// proofs as RFC 9449 section 4.3 checks them. One JSON request on stdin, one JSON reply on stdout.
import crypto from 'node:crypto';
import { CipherSuite, DhkemX25519HkdfSha256, HkdfSha256 } from '@hpke/core';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';
import * as jose from 'jose';

const REQUEST_INFO = 'quorvel-desktop-relay/v1 request ';
const ANSWER_CONTEXT = 'quorvel-desktop-relay/v1 answer';

const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Chacha20Poly1305(),
});
const te = new TextEncoder();
const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64u = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const buf = (u8) => u8.buffer.slice(u8.byteOffset, u8.byteOffset + u8.byteLength);

async function senderContext(publicKey, id, ikmE) {
  const recipientPublicKey = await suite.kem.deserializePublicKey(buf(unb64u(publicKey)));
  const ekm = await suite.kem.deriveKeyPair(buf(ikmE));
  return suite.createSenderContext({ recipientPublicKey, info: buf(te.encode(REQUEST_INFO + id)), ekm });
}

function be64(seq) {
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(BigInt(seq));
  return out;
}

// Seals each plaintext as message 0 of a fresh context, with the id as additional data. The
// ephemeral ikm goes back so that a later call can rebuild the context and open the answers.
async function sealRequests({ public_key, requests }) {
  const out = [];
  for (const { id, plaintext } of requests) {
    const ikmE = crypto.randomBytes(32);
    const ctx = await senderContext(public_key, id, ikmE);
    const ct = await ctx.seal(buf(te.encode(plaintext)), buf(te.encode(id)));
    out.push({ id, enc: b64u(new Uint8Array(ctx.enc)), ct: b64u(new Uint8Array(ct)), ikm_e: b64u(ikmE) });
  }
  return { requests: out };
}

// Opens answer frames with the exported key: nonce 0^4 || be64(seq), aad id || be64(seq).
async function openAnswers({ public_key, id, ikm_e, answers }) {
  const ctx = await senderContext(public_key, id, unb64u(ikm_e));
  const key = Buffer.from(await ctx.export(buf(te.encode(ANSWER_CONTEXT)), 32));
  const texts = [];
  for (const { seq, ct } of answers) {
    const sealed = Buffer.from(ct, 'base64url');
    const decipher = crypto.createDecipheriv('chacha20-poly1305', key,
      Buffer.concat([Buffer.alloc(4), be64(seq)]), { authTagLength: 16 });
    decipher.setAAD(Buffer.concat([Buffer.from(id, 'utf8'), be64(seq)]));
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    try {
      texts.push(Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]).toString('utf8'));
    } catch {
      texts.push(null);
    }
  }
  return { texts };
}

// RFC 9449 section 4.3, plus the check that the proof's key is the one registered at pairing.
async function verifyDpop({ proof, htm, htu, x, now }) {
  const header = jose.decodeProtectedHeader(proof);
  if (header.typ !== 'dpop+jwt') throw new Error('typ is not dpop+jwt');
  if (header.alg !== 'EdDSA') throw new Error('alg is not EdDSA');
  const jwk = header.jwk;
  if (!jwk || jwk.kty !== 'OKP' || jwk.crv !== 'Ed25519') throw new Error('no Ed25519 jwk');
  if ('d' in jwk) throw new Error('the jwk carries a private key');
  if (jwk.x !== x) throw new Error('the jwk is not the registered key');
  const key = await jose.importJWK(jwk, 'EdDSA');
  const { payload, protectedHeader } = await jose.jwtVerify(proof, key, {
    typ: 'dpop+jwt',
    algorithms: ['EdDSA'],
    currentDate: new Date(now * 1000),
    maxTokenAge: 60,
    requiredClaims: ['htm', 'htu', 'iat', 'jti'],
  });
  if (payload.htm !== htm) throw new Error('htm differs');
  const url = new URL(payload.htu);
  if (url.search !== '' || url.hash !== '') throw new Error('htu has a query or fragment');
  if (payload.htu !== htu) throw new Error('htu differs');
  if (typeof payload.jti !== 'string' || payload.jti.length < 16) throw new Error('weak jti');
  return { ok: true, header: protectedHeader, payload };
}

const ops = { seal_requests: sealRequests, open_answers: openAnswers, verify_dpop: verifyDpop };

let input = '';
for await (const chunk of process.stdin) input += chunk;
const request = JSON.parse(input);
try {
  const op = ops[request.op];
  if (!op) throw new Error(`unknown op ${request.op}`);
  process.stdout.write(JSON.stringify(await op(request)));
} catch (error) {
  process.stdout.write(JSON.stringify({ ok: false, error: String(error.message ?? error) }));
}
