import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Host, HostMessage } from './bridge';

// The bridge reads the host object from `window`; give the module a scripted one.
type Reply = (message: HostMessage) => Promise<unknown>;
let reply: Reply;
const posted: HostMessage[] = [];
const host: Host = {
  config: { label: 'island', backendUrl: 'http://127.0.0.1:1', backendKey: 'k', siteUrl: 's', version: '0.1.0', platform: 'linux' },
  post: (m) => {
    posted.push(m);
    return reply(m);
  },
  receive: null,
};
(globalThis as unknown as { window: { __quilnex: Host } }).window = { __quilnex: host };
const bridge = await import('./bridge');

beforeEach(() => {
  posted.length = 0;
  reply = async () => null;
});
afterEach(() => {
  reply = async () => null;
});

describe('commands', () => {
  it('posts the command with its arguments and answers its result', async () => {
    reply = async (m) => ({ echoed: m.args });
    await expect(bridge.invoke('get_history', { limit: 5 })).resolves.toEqual({ echoed: { limit: 5 } });
    await bridge.invoke('cancel_all');
    expect(posted).toEqual([
      { kind: 'command', name: 'get_history', args: { limit: 5 } },
      { kind: 'command', name: 'cancel_all', args: {} },
    ]);
  });

  it('rejects with the core error text', async () => {
    reply = async () => Promise.reject('No pending command result');
    const err = await bridge.invoke('command_accept').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(bridge.BridgeError);
    expect(String(err)).toBe('No pending command result');
  });

  it('sends window operations and URLs as their own kinds', async () => {
    await bridge.appWindow.setSize(428, 96);
    await bridge.openUrl('https://example.invalid/terms');
    expect(posted).toEqual([
      { kind: 'window', name: 'set_size', args: { width: 428, height: 96 } },
      { kind: 'open', name: 'open_url', args: { url: 'https://example.invalid/terms' } },
    ]);
  });

  it('reads the injected configuration', () => {
    expect(bridge.config().backendUrl).toBe('http://127.0.0.1:1');
  });
});

describe('events', () => {
  it('delivers payloads in order to every listener until it stops', () => {
    const seen: unknown[] = [];
    const stopA = bridge.listen('transcription-streaming', (e) => seen.push(['a', e.payload]));
    const stopB = bridge.listen('transcription-streaming', (e) => seen.push(['b', e.payload]));
    host.receive!('transcription-streaming', '"hel"');
    stopA();
    host.receive!('transcription-streaming', '"hello"');
    host.receive!('recording-started', 'null');
    stopB();
    host.receive!('transcription-streaming', '"gone"');
    expect(seen).toEqual([['a', 'hel'], ['b', 'hel'], ['b', 'hello']]);
  });

  it('hears a once-listener a single time', () => {
    const seen: unknown[] = [];
    bridge.once('injection-done', (e) => seen.push(e.payload));
    host.receive!('injection-done', '{"success":true,"message":null}');
    host.receive!('injection-done', '{"success":false,"message":"x"}');
    expect(seen).toEqual([{ success: true, message: null }]);
  });

  it('drops a malformed payload and survives a failing listener', () => {
    const seen: unknown[] = [];
    const warn = console.warn;
    const error = console.error;
    console.warn = () => {};
    console.error = () => {};
    try {
      const stop1 = bridge.listen('polish-streaming', () => {
        throw new Error('boom');
      });
      const stop2 = bridge.listen('polish-streaming', (e) => seen.push(e.payload));
      host.receive!('polish-streaming', '{not json');
      host.receive!('polish-streaming', '"ok"');
      stop1();
      stop2();
    } finally {
      console.warn = warn;
      console.error = error;
    }
    expect(seen).toEqual(['ok']);
  });

  it('routes the window-moved event to the window helper', () => {
    const moves: unknown[] = [];
    const stop = bridge.appWindow.onMoved((p) => moves.push(p));
    host.receive!('window:moved', '{"x":10,"y":20}');
    stop();
    expect(moves).toEqual([{ x: 10, y: 20 }]);
  });

  it('tells the host each name it listens to once, the names of one task in one message', async () => {
    const stops = [
      bridge.listen('command-result', () => {}),
      bridge.listen('command-accepted', () => {}),
      bridge.listen('command-result', () => {}),
    ];
    await Promise.resolve();
    stops.forEach((stop) => stop());
    // Listening again later, after the last listener stopped, tells nothing new.
    bridge.listen('command-accepted', () => {})();
    bridge.listen('command-discarded', () => {})();
    await Promise.resolve();
    expect(posted).toEqual([
      { kind: 'listen', name: 'events', args: { names: ['command-result', 'command-accepted'] } },
      { kind: 'listen', name: 'events', args: { names: ['command-discarded'] } },
    ]);
  });
});
