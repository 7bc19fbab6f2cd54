// The host object the desktop program gives every page before the page's own scripts run
// (`window.__quilnex`, see bridge.ts). The program injects the built form of
// host-script.ts at document start; this module is its logic, kept apart from the window so
// tests can drive it.
//
// Commands go as JSON text to the web view's "quilnex" message handler, whose reply is
// {"ok": true, "value": …} or {"ok": false, "error": "…"}. Events come from the program
// through `hand`, in the order the program sent them, each with its number in that order;
// those that arrive before the page has installed its receiver wait, and reach it once the
// script that installed it has run to its end.
//
// A page that has said which events it listens to is sent only those. When it begins to
// listen to another (a "listen" message), the events of that name the program sends before
// the message reaches it are not sent to the page; the program keeps them and answers the
// message with those sent since the page began to listen. Until that answer has come every
// event waits here, so that they all reach the receiver in the order they were sent.
import type { BridgeConfig, Host, HostMessage } from './bridge';

/** How many events wait for a page that has not installed its receiver. */
export const HELD_EVENTS_LIMIT = 4096;

/** One event as the program sends it: its name, its payload as JSON text and its number. */
export type HeldEvent = readonly [name: string, payload: string, seq: number];

/**
 * Events waiting for the page's receiver, oldest first. A page that takes long to listen
 * must show the state as it is now, so when the room runs out the oldest event goes, never
 * the newest.
 */
export class HeldEvents {
  private readonly events: HeldEvent[] = [];

  constructor(readonly limit: number = HELD_EVENTS_LIMIT) {}

  get length(): number {
    return this.events.length;
  }

  /** Keeps the event behind the others, dropping the oldest when full; answers whether one was dropped. */
  push(event: HeldEvent): boolean {
    if (this.limit <= 0) return true;
    const dropped = this.events.length >= this.limit;
    if (dropped) this.events.shift();
    this.events.push(event);
    return dropped;
  }

  /** Puts events that were sent earlier than some kept ones in their places by number; the oldest go past the limit. */
  merge(events: readonly HeldEvent[]): void {
    if (!events.length) return;
    this.events.push(...events);
    this.events.sort((a, b) => a[2] - b[2]);
    if (this.events.length > this.limit) this.events.splice(0, this.events.length - this.limit);
  }

  /** The oldest event, taken out. */
  shift(): HeldEvent | undefined {
    return this.events.shift();
  }
}

/** The host object as the program defines it: the page's `Host` and the program's own entry. */
export interface PageHost extends Host {
  /** Called by the program with one event and its number among those it sent the page. */
  hand(name: string, payload: string, seq: number): void;
}

/** What the host needs of its surroundings. */
export interface HostEnvironment {
  config: BridgeConfig;
  /** Sends a message's JSON text to the program; resolves with the reply's JSON text. */
  postMessage(text: string): Promise<string>;
  /** Runs `fn` once the current task has ended. */
  later(fn: () => void): void;
  /** Where a receiver's failure is told. */
  reportError(err: unknown): void;
  /** The wall clock in milliseconds, as the program's is. */
  now(): number;
}

interface Reply {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

/** The events a "listen" answer hands over, those that are well formed. */
function missedEvents(value: unknown): HeldEvent[] {
  const missed = (value as { missed?: unknown } | null)?.missed;
  if (!Array.isArray(missed)) return [];
  const out: HeldEvent[] = [];
  for (const e of missed) {
    const { name, payload, seq } = (e ?? {}) as Record<string, unknown>;
    if (typeof name === 'string' && typeof payload === 'string' && typeof seq === 'number') out.push([name, payload, seq]);
  }
  return out;
}

/** Makes the host object; its properties cannot be replaced or added to. */
export function createHost(env: HostEnvironment): PageHost {
  const config = Object.freeze(env.config);
  const held = new HeldEvents();
  let receiver: Host['receive'] = null;
  let flushing = false;
  // The number of the last event the program sent, and how many "listen" answers are awaited.
  let lastSeq = 0;
  let listening = 0;
  const flush = () => {
    flushing = false;
    while (receiver && held.length && !listening) {
      const [name, payload] = held.shift()!;
      try {
        receiver(name, payload);
      } catch (err) {
        env.reportError(err);
      }
    }
  };
  const flushLater = () => {
    if (!receiver || !held.length || flushing || listening) return;
    flushing = true;
    env.later(flush);
  };
  const host = {} as PageHost;
  Object.defineProperty(host, 'config', { value: config, enumerable: true });
  Object.defineProperty(host, 'post', {
    enumerable: true,
    value(message: HostMessage): Promise<unknown> {
      const listen = message?.kind === 'listen';
      let text: string;
      try {
        text = JSON.stringify(listen ? { ...message, args: { ...message.args, since: env.now() } } : message);
      } catch (err) {
        return Promise.reject(String(err));
      }
      const answered = env.postMessage(text).then((answer) => JSON.parse(answer) as Reply);
      if (!listen) {
        return answered.then((reply) => {
          if (reply.ok) return reply.value;
          throw reply.error;
        });
      }
      // Everything the program sent before this moment has been handed here already.
      const seen = lastSeq;
      listening++;
      const settle = (missed: HeldEvent[]) => {
        listening--;
        held.merge(missed.filter((e) => e[2] > seen));
        flushLater();
      };
      return answered.then(
        (reply) => {
          settle(reply.ok ? missedEvents(reply.value) : []);
          if (reply.ok) return null;
          throw reply.error;
        },
        (err: unknown) => {
          settle([]);
          throw err;
        },
      );
    },
  });
  Object.defineProperty(host, 'receive', {
    enumerable: true,
    get: () => receiver,
    set(fn: unknown) {
      receiver = typeof fn === 'function' ? (fn as Host['receive']) : null;
      flushLater();
    },
  });
  Object.defineProperty(host, 'hand', {
    value(name: string, payload: string, seq: number): void {
      if (typeof seq === 'number' && seq > lastSeq) lastSeq = seq;
      if (receiver && !held.length && !listening) return receiver(name, payload);
      held.push([name, payload, seq]);
      flushLater();
    },
  });
  return Object.seal(host);
}

/** The web view's message handler that the program registers. */
interface MessageHandler {
  postMessage(text: string): Promise<string>;
}

/** Defines `window.__quilnex` for good, talking to the program's "quilnex" message handler. */
export function installHost(target: Window, config: BridgeConfig): void {
  const handler = (target as unknown as { webkit: { messageHandlers: { quilnex: MessageHandler } } }).webkit
    .messageHandlers.quilnex;
  const host = createHost({
    config,
    postMessage: (text) => handler.postMessage(text),
    later: (fn) => setTimeout(fn, 0),
    reportError: (err) => console.error(err),
    now: () => Date.now(),
  });
  Object.defineProperty(target, '__quilnex', { value: host, writable: false, configurable: false });
}
