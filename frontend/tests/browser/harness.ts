// Runs the built pages in Debian's Chromium against a scripted host: a local static server
// with the program's own content policy, and a fake `window.__quilnex` installed before any
// page script (a command table with failure injection, a call log, recorded window
// operations and `emit()` for events).
import { createServer, type Server } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = resolve(process.env.QUILNEX_PAGES_DIST ?? join(here, '../../../build/default/pages'));
export const artifactsDir = resolve(
  process.env.QUILNEX_TEST_ARTIFACTS ?? join(here, '../../../build/default/test-artifacts/pages'),
);

// The program's own content policy, read from the file the program is built with;
// `connect` names the origins the page may reach (the program names its backend's).
export const policyFile = resolve(here, '../../../src/app/content_policy.txt');
export function policy(connect: string[]): string {
  const template = readFileSync(policyFile, 'utf8').trim();
  return template.replaceAll('{connect}', connect.length > 0 ? connect.join(' ') : "'none'");
}
const types: Record<string, string> = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml',
};

export async function serveDist(opts: { connect?: string[] } = {}): Promise<{ origin: string; close: () => Promise<void> }> {
  const csp = policy(opts.connect ?? []);
  if (!existsSync(join(distDir, 'island.html'))) throw new Error(`The pages are not built in ${distDir}`);
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(distDir + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': types[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': csp,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const address = server.address();
  if (address === null || typeof address === 'string') throw new Error('no port');
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.QUILNEX_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

/** What the fake host recorded. */
export interface FakeLog {
  commands: { name: string; args: unknown }[];
  windowOps: { name: string; args: Record<string, number> }[];
}

// Runs in the page before its scripts. Must be self-contained. `config` overrides parts of
// the injected configuration.
export function installFakeHost(label: string, config: Record<string, unknown> = {}) {
  type Msg = { kind: string; name: string; args: Record<string, unknown> };
  const fake = {
    commands: [] as { name: string; args: unknown }[],
    windowOps: [] as { name: string; args: unknown }[],
    // The events the page has told the host it listens to.
    listening: [] as string[],
    // Answers by name; a string in `failures` rejects the call with that text.
    answers: {
      capture_island_layout_from_window: { mode: 'freeform', dock_edge: 'top', dock_offset: 0, free_position: { x: 10, y: 10 }, snap: true },
      primary_button_down: false,
    } as Record<string, unknown>,
    failures: {} as Record<string, string>,
    emit(name: string, payload: unknown) {
      host.receive?.(name, JSON.stringify(payload ?? null));
    },
  };
  const host = {
    config: Object.freeze({
      label, backendUrl: 'http://127.0.0.1:9', backendKey: 'test-key', siteUrl: 'http://127.0.0.1:9',
      version: '0.1.0', platform: 'linux', ...config,
    }),
    post(message: Msg): Promise<unknown> {
      const entry = { name: message.name, args: message.args };
      if (message.kind === 'listen') {
        fake.listening.push(...(message.args.names as string[]));
        return Promise.resolve(null);
      }
      if (message.kind === 'window') fake.windowOps.push(entry);
      else fake.commands.push(entry);
      if (Object.hasOwn(fake.failures, message.name)) return Promise.reject(fake.failures[message.name]);
      return Promise.resolve(Object.hasOwn(fake.answers, message.name) ? fake.answers[message.name] : null);
    },
    receive: null as null | ((name: string, payload: string) => void),
  };
  Object.defineProperty(window, '__quilnex', { value: host });
  Object.defineProperty(window, '__fake', { value: fake });
}

export interface IslandPage {
  page: Page;
  context: BrowserContext;
  emit(name: string, payload?: unknown): Promise<void>;
  log(): Promise<FakeLog>;
  clearLog(): Promise<void>;
  answer(name: string, value: unknown): Promise<void>;
  fail(name: string, error: string | null): Promise<void>;
  /** Advances the page's fake clock, running its timers and frames. */
  tick(ms: number): Promise<void>;
  errors: string[];
}

/**
 * Island pages, one per locale, reused across tests: opening a page costs seconds on a busy
 * machine, a fresh load of the document well under one. Each `open` loads the document anew,
 * so the page's state, the fake host and its log start empty.
 */
export class IslandPages {
  private readonly pages = new Map<string, IslandPage>();

  constructor(private readonly browser: Browser, private readonly origin: string) {}

  /** `config` overrides parts of the host's configuration (such as `composited`). */
  async open(
    opts: { locale?: string; colorScheme?: 'light' | 'dark'; config?: Record<string, unknown> } = {},
  ): Promise<IslandPage> {
    const locale = opts.locale ?? 'en-US';
    const key = `${locale} ${JSON.stringify(opts.config ?? {})}`;
    let island = this.pages.get(key);
    if (!island) {
      island = await this.create(locale, opts.config ?? {});
      this.pages.set(key, island);
    }
    island.errors.length = 0;
    await island.page.emulateMedia({ colorScheme: opts.colorScheme ?? 'dark' });
    await island.page.goto(`${this.origin}/island.html`);
    await island.page.locator('.dynamic-island').waitFor();
    // The page listens from its first effects, which run after the first paint; all of them
    // run together, so once the host's receiver is set the keys are heard too.
    const deadline = Date.now() + 10_000;
    while (!(await island.page.evaluate(() => (window as any).__quilnex.receive !== null))) {
      if (Date.now() > deadline) throw new Error('The page never started listening');
      await new Promise((ok) => setTimeout(ok, 10));
    }
    return island;
  }

  async close(): Promise<void> {
    for (const island of this.pages.values()) await island.context.close();
    this.pages.clear();
  }

  private async create(locale: string, config: Record<string, unknown>): Promise<IslandPage> {
    const context = await this.browser.newContext({ locale, viewport: { width: 428, height: 520 } });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    page.on('pageerror', (e) => errors.push(String(e)));
    // Time moves only when a test advances it.
    await page.clock.install({ time: new Date('2026-01-05T09:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-05T09:00:01Z'));
    await page.addInitScript({ content: `(${installFakeHost.toString()})('island', ${JSON.stringify(config)});` });
    return {
      page,
      context,
      errors,
      emit: (name, payload) => page.evaluate(([n, p]) => (window as any).__fake.emit(n, p), [name, payload ?? null] as const),
      log: () => page.evaluate(() => ({ commands: (window as any).__fake.commands, windowOps: (window as any).__fake.windowOps })),
      clearLog: () => page.evaluate(() => {
        (window as any).__fake.commands.length = 0;
        (window as any).__fake.windowOps.length = 0;
      }),
      answer: (name, value) => page.evaluate(([n, v]) => {
        (window as any).__fake.answers[n as string] = v;
      }, [name, value] as const),
      fail: (name, error) => page.evaluate(([n, e]) => {
        if (e === null) delete (window as any).__fake.failures[n as string];
        else (window as any).__fake.failures[n as string] = e;
      }, [name, error] as const),
      tick: (ms) => page.clock.runFor(ms),
    };
  }
}

export async function artifactPath(name: string): Promise<string> {
  await mkdir(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}

/**
 * The lines an element's text is drawn on, as the texts of each line in order: every
 * character is placed by its own box, so a line break made by the layout shows as it is.
 */
export function drawnLines(locator: Locator): Promise<string[]> {
  return locator.evaluate((el) => {
    const lines: { top: number; text: string }[] = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? '';
      for (let i = 0; i < text.length; ) {
        const width = text.codePointAt(i)! > 0xffff ? 2 : 1;
        range.setStart(node, i);
        range.setEnd(node, i + width);
        const box = [...range.getClientRects()].find((r) => r.width > 0);
        if (box) {
          const line = lines.find((l) => Math.abs(l.top - box.top) < box.height / 2);
          if (line) line.text += text.slice(i, i + width);
          else lines.push({ top: box.top, text: text.slice(i, i + width) });
        }
        i += width;
      }
    }
    return lines.sort((a, b) => a.top - b.top).map((l) => l.text);
  });
}
