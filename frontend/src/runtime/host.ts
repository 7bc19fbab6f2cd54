// The host object the desktop program gives every page before the page's own scripts run
// (`window.__quilnex`, see bridge.ts). The program injects the built form of
// host-script.ts at document start; this module is its logic, kept apart from the window so
// tests can drive it.
//
// Commands go as JSON text to the web view's "quilnex" message handler, whose reply is
// {"ok": true, "value": …} or {"ok": false, "error": "…"}. Events come from the program
// through `hand`, in the order the program sent them; those that arrive before the page has
// installed its receiver wait, and reach it once the script that installed it has run to its
// end.
import type { BridgeConfig, Host, HostMessage } from './bridge';

/** How many events wait for a page that has not installed its receiver. */
export const HELD_EVENTS_LIMIT = 4096;

/** One event as the program sends it: its name and its payload as JSON text. */
export type HeldEvent = readonly [name: string, payload: string];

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

  /** The oldest event, taken out. */
  shift(): HeldEvent | undefined {
    return this.events.shift();
  }
}

/** The host object as the program defines it: the page's `Host` and the program's own entry. */
export interface PageHost extends Host {
  /** Called by the program with one event. */
  hand(name: string, payload: string): void;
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
}

interface Reply {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

/** Makes the host object; its properties cannot be replaced or added to. */
export function createHost(env: HostEnvironment): PageHost {
  const config = Object.freeze(env.config);
  const held = new HeldEvents();
  let receiver: Host['receive'] = null;
  let flushing = false;
  const flush = () => {
    flushing = false;
    while (receiver && held.length) {
      const [name, payload] = held.shift()!;
      try {
        receiver(name, payload);
      } catch (err) {
        env.reportError(err);
      }
    }
  };
  const flushLater = () => {
    if (!receiver || !held.length || flushing) return;
    flushing = true;
    env.later(flush);
  };
  const host = {} as PageHost;
  Object.defineProperty(host, 'config', { value: config, enumerable: true });
  Object.defineProperty(host, 'post', {
    enumerable: true,
    value(message: HostMessage): Promise<unknown> {
      let text: string;
      try {
        text = JSON.stringify(message);
      } catch (err) {
        return Promise.reject(String(err));
      }
      return env.postMessage(text).then((answer) => {
        const reply = JSON.parse(answer) as Reply;
        if (reply.ok) return reply.value;
        throw reply.error;
      });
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
    value(name: string, payload: string): void {
      if (receiver && !held.length) return receiver(name, payload);
      held.push([name, payload]);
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
  });
  Object.defineProperty(target, '__quilnex', { value: host, writable: false, configurable: false });
}
