import { describe, expect, it } from 'vitest';
import type { BridgeConfig } from './bridge';
import { createHost, HELD_EVENTS_LIMIT, HeldEvents, type HostEnvironment } from './host';

const config: BridgeConfig = {
  label: 'island', backendUrl: 'http://127.0.0.1:1', backendKey: 'k', siteUrl: 's', version: '0.1.0', platform: 'linux',
};

/** A host whose later-tasks run when the test says, and whose program answers as scripted. */
function scripted(answer: (text: string) => Promise<string> = async () => '{"ok":true,"value":null}') {
  const tasks: Array<() => void> = [];
  const errors: unknown[] = [];
  const sent: string[] = [];
  const env: HostEnvironment = {
    config: { ...config },
    postMessage: (text) => {
      sent.push(text);
      return answer(text);
    },
    later: (fn) => tasks.push(fn),
    reportError: (err) => errors.push(err),
    now: () => 1700000000123,
  };
  const runTasks = () => {
    while (tasks.length) tasks.shift()!();
  };
  return { host: createHost(env), tasks, errors, sent, runTasks };
}

describe('held events', () => {
  it('keep the newest in order when more came than fit', () => {
    const held = new HeldEvents(3);
    const dropped = ['a', 'b', 'c', 'd', 'e'].map((n, i) => held.push([n, 'null', i + 1]));
    expect(dropped).toEqual([false, false, false, true, true]);
    const out: string[] = [];
    for (let e = held.shift(); e; e = held.shift()) out.push(e[0]);
    expect(out).toEqual(['c', 'd', 'e']);
  });

  it('hold none when they have no room', () => {
    const held = new HeldEvents(0);
    expect(held.push(['a', 'null', 1])).toBe(true);
    expect(held.length).toBe(0);
  });

  it('wait for a page that listens late, the oldest going first past the limit', () => {
    const { host, tasks, runTasks } = scripted();
    const total = HELD_EVENTS_LIMIT + 10;
    for (let i = 0; i < total; i++) host.hand('n', String(i), i + 1);
    const got: string[] = [];
    host.receive = (_name, payload) => got.push(payload);
    // Not in the task that installs the receiver: after it.
    expect(got).toEqual([]);
    expect(tasks.length).toBe(1);
    runTasks();
    expect(got.length).toBe(HELD_EVENTS_LIMIT);
    expect(got[0]).toBe('10');
    expect(got[got.length - 1]).toBe(String(total - 1));
  });
});

describe('held events merged', () => {
  it('take their places by number, the oldest going past the limit', () => {
    const held = new HeldEvents(4);
    held.push(['y', '1', 1]);
    held.push(['y', '4', 4]);
    held.push(['y', '6', 6]);
    held.merge([['x', '2', 2], ['x', '3', 3], ['x', '5', 5]]);
    const out: number[] = [];
    for (let e = held.shift(); e; e = held.shift()) out.push(e[2]);
    expect(out).toEqual([3, 4, 5, 6]);
  });
});

describe('the host object', () => {
  it('hands events straight to a receiver with nothing held, and behind held ones otherwise', () => {
    const { host, runTasks } = scripted();
    const got: string[] = [];
    host.hand('early', '1', 1);
    host.receive = (name) => got.push(name);
    // Arrives before the held one went: it waits behind it.
    host.hand('next', '2', 2);
    runTasks();
    host.hand('now', '3', 3);
    expect(got).toEqual(['early', 'next', 'now']);
  });

  it('keeps delivering when a receiver throws, and tells the failure', () => {
    const { host, errors, runTasks } = scripted();
    const got: string[] = [];
    host.hand('a', '1', 1);
    host.hand('b', '2', 2);
    host.receive = (name) => {
      got.push(name);
      if (name === 'a') throw new Error('boom');
    };
    runTasks();
    expect(got).toEqual(['a', 'b']);
    expect(errors.map(String)).toEqual(['Error: boom']);
  });

  it('holds events again while no receiver is set', () => {
    const { host, runTasks } = scripted();
    const got: string[] = [];
    host.receive = (name) => got.push(name);
    host.receive = null;
    host.hand('a', '1', 1);
    expect(got).toEqual([]);
    host.receive = (name) => got.push(name);
    runTasks();
    expect(got).toEqual(['a']);
  });

  it('posts JSON text and answers the reply value or rejects with its error', async () => {
    const { host, sent } = scripted(async (text) =>
      JSON.parse(text).name === 'bad' ? '{"ok":false,"error":"nope"}' : '{"ok":true,"value":{"x":1}}');
    await expect(host.post({ kind: 'command', name: 'good', args: { a: 1 } })).resolves.toEqual({ x: 1 });
    await expect(host.post({ kind: 'command', name: 'bad', args: {} })).rejects.toBe('nope');
    expect(sent[0]).toBe('{"kind":"command","name":"good","args":{"a":1}}');
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(host.post({ kind: 'command', name: 'c', args: cyclic })).rejects.toMatch(/TypeError/);
    expect(sent.length).toBe(2);
  });

  it('cannot be changed by the page', () => {
    const { host } = scripted();
    expect(Object.isFrozen(host.config)).toBe(true);
    expect(Object.isSealed(host)).toBe(true);
    expect(() => {
      (host as unknown as { post: unknown }).post = null;
    }).toThrow(TypeError);
    expect(Object.keys(host)).toEqual(['config', 'post', 'receive']);
  });

  it('holds every event while a listen is answered, then puts the missed ones in their places', async () => {
    let answer!: (text: string) => void;
    const { host, sent, runTasks } = scripted((text) =>
      JSON.parse(text).kind === 'listen' ? new Promise((resolve) => { answer = resolve; }) : Promise.resolve('{"ok":true,"value":null}'));
    const got: string[] = [];
    host.receive = (name, payload) => got.push(`${name} ${payload}`);
    host.hand('y', '1', 1);
    const listened = host.post({ kind: 'listen', name: 'events', args: { names: ['x'] } });
    expect(JSON.parse(sent[0])).toEqual({ kind: 'listen', name: 'events', args: { names: ['x'], since: 1700000000123 } });
    // Sent before and after the program heard of the listen: both wait for its answer.
    host.hand('y', '3', 3);
    host.hand('x', '5', 5);
    runTasks();
    expect(got).toEqual(['y 1']);
    // The answer holds what the page was not sent; number 1 it had already.
    answer(JSON.stringify({ ok: true, value: { missed: [
      { name: 'x', payload: '0', seq: 1 }, { name: 'x', payload: '2', seq: 2 }, { name: 'x', payload: '4', seq: 4 }, { bad: 1 },
    ] } }));
    await expect(listened).resolves.toBeNull();
    runTasks();
    expect(got).toEqual(['y 1', 'x 2', 'y 3', 'x 4', 'x 5']);
    host.hand('y', '6', 6);
    expect(got[got.length - 1]).toBe('y 6');
  });

  it('lets the held events go when a listen is refused', async () => {
    const { host, runTasks } = scripted(async (text) =>
      JSON.parse(text).kind === 'listen' ? '{"ok":false,"error":"listen needs event names of 1 to 64 bytes"}' : '{"ok":true,"value":null}');
    const got: string[] = [];
    host.receive = (name) => got.push(name);
    const listened = host.post({ kind: 'listen', name: 'events', args: { names: [''] } });
    host.hand('y', '1', 1);
    await expect(listened).rejects.toBe('listen needs event names of 1 to 64 bytes');
    runTasks();
    expect(got).toEqual(['y']);
  });
});
