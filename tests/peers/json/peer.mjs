// Node's own JSON and Buffer codecs as an independent peer for base/json and base/base64.
// One JSON request on stdin ({strings, ours, blobs}; texts and bytes as hex), one JSON reply on stdout.
import { readFileSync } from 'node:fs';

const fromHex = (hex) => Buffer.from(hex, 'hex');
const toHex = (text) => Buffer.from(text, 'utf8').toString('hex');

const request = JSON.parse(readFileSync(0, 'utf8'));
const strings = request.strings.map((hex) => fromHex(hex).toString('utf8'));
const reply = {
  stringified: JSON.stringify(strings),
  parsed_ours: JSON.parse(request.ours).map(toHex),
  base64: request.blobs.map((hex) => fromHex(hex).toString('base64')),
  base64url: request.blobs.map((hex) => fromHex(hex).toString('base64url')),
};
process.stdout.write(JSON.stringify(reply));
