// An agent of the Agent Client Protocol built on the protocol's own SDK, for the ACP driver's
// tests: the client side is checked against an agent side written by others.
//
//   node acp/agent.mjs LOG
//
// Appends one JSON line per message it gets ({method, params}) and per thing it does to LOG.
// The prompt's text picks the turn: "stream" answers in three chunks; "permission" asks for a
// permission first; "hang" starts a sleeping child in a session of its own (its pid goes to
// LOG), sends one chunk and never answers.
import { spawn } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';
import { agent, ndJsonStream } from '@agentclientprotocol/sdk';

const [log] = process.argv.slice(2);
const note = (entry) => appendFileSync(log, JSON.stringify(entry) + '\n');

async function say(client, sessionId, update) {
  await client.notify('session/update', { sessionId, update });
}
const text = (t) => ({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: t } });

const app = agent()
  .onRequest('initialize', ({ params }) => {
    note({ method: 'initialize', params });
    return {
      protocolVersion: 1,
      agentInfo: { name: 'sdk-agent', version: '1.0.0' },
      agentCapabilities: { loadSession: false },
      authMethods: [],
    };
  })
  .onRequest('session/new', ({ params }) => {
    note({ method: 'session/new', params });
    return { sessionId: 'sdk-session-1' };
  })
  .onRequest('session/prompt', async ({ params, client }) => {
    note({ method: 'session/prompt', params });
    const { sessionId } = params;
    const asked = params.prompt.map((block) => block.text ?? '').join('');
    if (asked === 'permission') {
      const answer = await client.request('session/request_permission', {
        sessionId,
        toolCall: { toolCallId: 'call-1', title: 'Delete the files', kind: 'delete', status: 'pending' },
        options: [
          { optionId: 'yes', name: 'Allow', kind: 'allow_once' },
          { optionId: 'no', name: 'Reject', kind: 'reject_once' },
        ],
      });
      note({ did: 'permission', answer });
      return { stopReason: 'end_turn' };
    }
    if (asked === 'hang') {
      const child = spawn('sleep', ['1000'], { detached: true, stdio: 'ignore' });
      note({ did: 'spawn', pid: child.pid, self: process.pid });
      await say(client, sessionId, text('waiting'));
      return new Promise(() => {});
    }
    await say(client, sessionId, { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: 'hmm' } });
    for (const piece of ['Hel', 'lo ', 'there']) await say(client, sessionId, text(piece));
    return { stopReason: 'end_turn' };
  })
  .onNotification('*', ({ method, params }) => note({ method, params }));

app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
