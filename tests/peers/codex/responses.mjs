// A loopback stand-in for the model service's responses endpoint, as the real Codex program
// calls it: POST /v1/responses answered with a streamed reply in server-sent events.
//
//   node codex/responses.mjs LOG
//
// Prints the port it listens on (127.0.0.1) and appends each request body as one line to LOG.
// It ends when its standard input does, so it never outlives the test that started it.
// The request's model picks the answer: "test-text" streams "Hel", "lo ", "there"; "test-tool"
// calls the shell tool the request offers with a command that writes a file; "test-hang" never
// answers.
import { appendFileSync } from 'node:fs';
import http from 'node:http';

const [log] = process.argv.slice(2);

function event(res, data) {
  res.write(`event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`);
}

// The call of the first tool that runs a command, with its arguments in the shape it declares.
function shellCall(tools) {
  for (const tool of tools ?? []) {
    const name = tool.name ?? '';
    const properties = tool.parameters?.properties ?? {};
    if (!/shell|exec/.test(name)) continue;
    const command = 'touch written-by-codex';
    if (properties.cmd) return { name, args: { cmd: command } };
    if (properties.command?.type === 'array') return { name, args: { command: ['bash', '-lc', command] } };
    if (properties.command) return { name, args: { command } };
  }
  return null;
}

function stream(res, request) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const id = 'resp_test';
  event(res, { type: 'response.created', response: { id } });
  const mode = String(request.model).replace(/^test-/, '');
  const call = mode === 'tool' ? shellCall(request.tools) : null;
  if (call) {
    const item = { type: 'function_call', id: 'fc_1', call_id: 'call_1', name: call.name, arguments: JSON.stringify(call.args) };
    event(res, { type: 'response.output_item.added', output_index: 0, item });
    event(res, { type: 'response.output_item.done', output_index: 0, item });
  } else {
    const item = { type: 'message', id: 'msg_1', role: 'assistant', content: [] };
    event(res, { type: 'response.output_item.added', output_index: 0, item });
    let text = '';
    for (const delta of ['Hel', 'lo ', 'there']) {
      text += delta;
      event(res, { type: 'response.output_text.delta', item_id: 'msg_1', output_index: 0, content_index: 0, delta });
    }
    event(res, {
      type: 'response.output_item.done', output_index: 0,
      item: { ...item, content: [{ type: 'output_text', text, annotations: [] }] },
    });
  }
  event(res, {
    type: 'response.completed',
    response: { id, usage: { input_tokens: 1, input_tokens_details: null, output_tokens: 3, output_tokens_details: null, total_tokens: 4 } },
  });
  res.end();
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
      appendFileSync(log, JSON.stringify({ unexpected: `${req.method} ${req.url}` }) + '\n');
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"not found"}}');
      return;
    }
    const request = JSON.parse(body);
    appendFileSync(log, JSON.stringify(request) + '\n');
    if (request.model === 'test-hang') return;
    stream(res, request);
  });
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
