// A loopback stand-in for the model service's messages endpoint, as the real Claude Code program
// calls it: POST /v1/messages answered with a streamed reply in server-sent events.
//
//   node claude/messages.mjs LOG
//
// Prints the port it listens on (127.0.0.1) and appends each request body as one line to LOG.
// It ends when its standard input does, so it never outlives the test that started it.
// The request's model picks the answer: "test-text" streams "Hel", "lo ", "there"; "test-tool"
// starts a tool_use block; "test-unauthorized" answers 401; "test-hang" never answers.
import { appendFileSync } from 'node:fs';
import http from 'node:http';

const [log] = process.argv.slice(2);

function event(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
}

function stream(res, mode) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  event(res, 'message_start', {
    message: {
      id: 'msg_test', type: 'message', role: 'assistant', model: 'test-model', content: [],
      stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 },
    },
  });
  let stop = 'end_turn';
  if (mode === 'tool') {
    event(res, 'content_block_start', {
      index: 0, content_block: { type: 'tool_use', id: 'toolu_test', name: 'Bash', input: {} },
    });
    event(res, 'content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: '{"command":"ls"}' } });
    stop = 'tool_use';
  } else {
    event(res, 'content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
    for (const text of ['Hel', 'lo ', 'there']) {
      event(res, 'content_block_delta', { index: 0, delta: { type: 'text_delta', text } });
    }
  }
  event(res, 'content_block_stop', { index: 0 });
  event(res, 'message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 3 } });
  event(res, 'message_stop', {});
  res.end();
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"type":"error","error":{"type":"not_found_error","message":"not found"}}');
      return;
    }
    const request = JSON.parse(body);
    appendFileSync(log, JSON.stringify(request) + '\n');
    const mode = String(request.model).replace(/^test-/, '');
    if (mode === 'hang') return;
    if (mode === 'unauthorized') {
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end('{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}');
      return;
    }
    stream(res, mode);
  });
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
