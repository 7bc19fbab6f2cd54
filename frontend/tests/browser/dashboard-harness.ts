// The dashboard in Chromium against a scripted core: the fake host of harness.ts, with a
// stateful core layered over its `post` (user, onboarding flags per user, settings, history,
// hotwords, devices, level), answers that can be held back and released by the test, and
// the page's clock under the test's control.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { artifactPath, installFakeHost } from './harness';

export interface CoreState {
  user: Record<string, unknown> | null;
  onboarded: Record<string, boolean>;
  settings: Record<string, unknown>;
  history: { id: number; created_at: string; raw_text: string; polished_text: string; context: string }[];
  hotwords: Record<string, unknown>[];
  devices: { name: string; is_default: boolean }[];
  rms: number;
  token: string;
}

export const demoUser = {
  id: 'user-1', email: 'ada@example.com', display_name: 'Ada', avatar_url: null, account_state: 'registered',
};

export function defaultSettings(): Record<string, unknown> {
  return {
    api_mode: 'quilnex', quilnex_server_url: 'http://127.0.0.1:9', silence_threshold_ms: 700, api_timeout_secs: 30,
    hotkey_trigger: 'AltRight', long_record_key: 'Space', command_activation: 'double_tap', command_key: 'MetaLeft',
    command_mode_enabled: true, selected_microphone: null, device_id: 'dev-1', analytics_enabled: true,
    activation_policy: 'smart',
    island_layout: { mode: 'top-center', dock_edge: 'top', dock_offset: 0, freeform_position: null, snap_enabled: true },
    onboarding_completed_users: {}, user_hotwords: [],
  };
}

export function coreState(patch: Partial<CoreState> = {}): CoreState {
  return {
    user: demoUser,
    onboarded: { [demoUser.id]: true },
    settings: defaultSettings(),
    history: [],
    hotwords: [],
    devices: [{ name: 'Built-in Microphone', is_default: true }, { name: 'USB Headset', is_default: false }],
    rms: 0,
    token: 'test-token',
    ...patch,
  };
}

// Runs in the page after the fake host is installed. Must be self-contained.
function installFakeCore(initial: CoreState | null, hold: string[] = []) {
  if (!initial) return;
  const w = window as any;
  const fake = w.__fake;
  const host = w.__quilnex;
  const core = initial;
  fake.core = core;
  fake.held = {} as Record<string, { args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void }[]>;
  fake.holding = Object.fromEntries(hold.map((name) => [name, true])) as Record<string, boolean>;
  fake.release = (name: string, value?: unknown, error?: string, newest = false) => {
    const queue = fake.held[name] ?? [];
    const call = newest ? queue.pop() : queue.shift();
    if (!call) return false;
    if (error !== undefined) call.reject(error);
    else if (value !== undefined) call.resolve(value);
    else Promise.resolve(answer(name, call.args)).then(call.resolve, call.reject);
    return true;
  };
  const clone = (v: unknown) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const stats = () => {
    const chars = core.history.reduce((n, h) => n + [...h.polished_text].length, 0);
    return {
      total_usage_count: core.history.length, total_char_count: chars, streak_days: core.history.length > 0 ? 1 : 0,
      saved_keystrokes: chars * 4, saved_time_seconds: Math.floor((chars * 3) / 2),
    };
  };
  const asciiLower = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
  let nextId = 1;
  const handlers: Record<string, (args: any) => unknown> = {
    auth_get_current_user: () => clone(core.user),
    get_onboarding_completed: () => (core.user ? core.onboarded[core.user.id as string] === true : false),
    set_onboarding_completed: ({ completed }) => {
      if (core.user) core.onboarded[core.user.id as string] = completed;
      return null;
    },
    get_stats_summary: () => stats(),
    get_history: ({ search }) => {
      const q = search ? asciiLower(search) : '';
      const rows = core.history.filter((h) => !q || asciiLower(h.raw_text).includes(q) || asciiLower(h.polished_text).includes(q));
      return { entries: clone(rows.slice(0, 100)), total: rows.length };
    },
    delete_history_entry: ({ id }) => {
      const before = core.history.length;
      core.history = core.history.filter((h) => h.id !== id);
      return core.history.length < before;
    },
    clear_history: () => {
      core.history = [];
      return null;
    },
    get_settings: () => clone(core.settings),
    save_settings: ({ newSettings }) => {
      core.settings = clone(newSettings);
      return null;
    },
    list_audio_devices: () => clone(core.devices),
    get_audio_rms: () => core.rms,
    get_hotwords: () => clone(core.hotwords),
    add_hotword: ({ term, category, scenes }) => {
      const h = { id: `hw-${nextId++}`, term: term.trim(), category, scenes: scenes?.length ? scenes : ['general'], enabled: true,
        created_at: '2026-01-05T09:00:00Z', updated_at: '2026-01-05T09:00:00Z', needs_sync: true };
      core.hotwords.push(h);
      return clone(h);
    },
    update_hotword: ({ hotword }) => {
      const i = core.hotwords.findIndex((h) => h.id === hotword.id);
      if (i < 0) throw `热词不存在: ${hotword.id}`;
      core.hotwords[i] = { ...core.hotwords[i], term: hotword.term, category: hotword.category, scenes: hotword.scenes, enabled: hotword.enabled, needs_sync: true };
      return null;
    },
    delete_hotword: ({ id }) => {
      const before = core.hotwords.length;
      core.hotwords = core.hotwords.filter((h) => h.id !== id);
      if (core.hotwords.length === before) throw `热词不存在: ${id}`;
      return null;
    },
    sync_hotwords: () => ({ pushed: 0, pulled: 0 }),
    auth_logout: () => {
      core.user = null;
      return null;
    },
    get_access_token: () => core.token,
    check_permissions: () => ({ accessibility: true, is_macos: false }),
  };
  function answer(name: string, args: unknown): unknown {
    return Object.hasOwn(handlers, name) ? handlers[name](args) : null;
  }
  const original = host.post.bind(host);
  host.post = (message: { kind: string; name: string; args: Record<string, unknown> }) => {
    if (message.kind !== 'command' || !Object.hasOwn(handlers, message.name)) return original(message);
    fake.commands.push({ name: message.name, args: message.args });
    if (Object.hasOwn(fake.failures, message.name)) return Promise.reject(fake.failures[message.name]);
    if (fake.holding[message.name]) {
      return new Promise((resolve, reject) => {
        (fake.held[message.name] ??= []).push({ args: message.args, resolve, reject });
      });
    }
    try {
      return Promise.resolve(answer(message.name, message.args));
    } catch (err) {
      return Promise.reject(err);
    }
  };
}

export interface OpenOptions {
  route?: string;
  locale?: string;
  colorScheme?: 'light' | 'dark';
  core?: CoreState;
  config?: Record<string, string>;
  /** Commands whose answers wait for `release` from the first call on. */
  hold?: string[];
}

// Each load reads the fake host's configuration and the fake core's first state from the
// tab's session storage, which the test fills before loading the document.
function installFromSession() {
  const raw = sessionStorage.getItem('quilnex-test-setup');
  if (!raw) return;
  const setup = JSON.parse(raw) as { config: Record<string, string>; core: unknown; hold: string[] };
  (window as any).__installFakeHost('dashboard', setup.config);
  (window as any).__installFakeCore(setup.core, setup.hold);
}

export class DashboardPage {
  readonly errors: string[] = [];
  /** The messages of the confirmation dialogs shown, and whether the next ones are accepted. */
  readonly dialogs: string[] = [];
  acceptDialogs = false;
  constructor(readonly page: Page) {}

  emit(name: string, payload?: unknown) {
    return this.page.evaluate(([n, p]) => (window as any).__fake.emit(n, p), [name, payload ?? null] as const);
  }
  /** The commands called so far, with their arguments. */
  calls(): Promise<{ name: string; args: any }[]> {
    return this.page.evaluate(() => JSON.parse(JSON.stringify((window as any).__fake.commands)));
  }
  async called(name: string): Promise<any[]> {
    return (await this.calls()).filter((c) => c.name === name).map((c) => c.args);
  }
  async names(): Promise<string[]> {
    return (await this.calls()).map((c) => c.name);
  }
  clearCalls() {
    return this.page.evaluate(() => {
      (window as any).__fake.commands.length = 0;
    });
  }
  fail(name: string, error: string | null) {
    return this.page.evaluate(([n, e]) => {
      if (e === null) delete (window as any).__fake.failures[n as string];
      else (window as any).__fake.failures[n as string] = e;
    }, [name, error] as const);
  }
  /** Answers of `name` wait until released. */
  hold(name: string, on = true) {
    return this.page.evaluate(([n, o]) => {
      (window as any).__fake.holding[n as string] = o;
    }, [name, on] as const);
  }
  /**
   * Answers the oldest (or with `newest` the latest) held call of `name`: with `value`, the
   * core's own answer, or `error`.
   */
  release(name: string, value?: unknown, error?: string, newest = false): Promise<boolean> {
    return this.page.evaluate(
      ([n, v, e, last]) => (window as any).__fake.release(n, v ?? undefined, e ?? undefined, last),
      [name, value ?? null, error ?? null, newest] as const,
    );
  }
  heldCount(name: string): Promise<number> {
    return this.page.evaluate((n) => ((window as any).__fake.held[n] ?? []).length, name);
  }
  /** The fake core's state. */
  core(): Promise<CoreState> {
    return this.page.evaluate(() => JSON.parse(JSON.stringify((window as any).__fake.core)));
  }
  setCore(patch: Partial<CoreState>) {
    return this.page.evaluate((p) => {
      Object.assign((window as any).__fake.core, p);
    }, patch as Record<string, unknown>);
  }
  tick(ms: number) {
    return this.page.clock.runFor(ms);
  }
  route(): Promise<string> {
    return this.page.evaluate(() => window.location.hash.slice(1));
  }
  goto(route: string) {
    return this.page.evaluate((r) => {
      window.location.hash = r;
    }, route);
  }
  /** Makes the document hidden or visible, as hiding and showing the window does. */
  setVisible(visible: boolean) {
    return this.page.evaluate((v) => {
      Object.defineProperty(document, 'visibilityState', { value: v ? 'visible' : 'hidden', configurable: true });
      Object.defineProperty(document, 'hidden', { value: !v, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, visible);
  }
  async screenshot(name: string) {
    await this.page.screenshot({ path: await artifactPath(`${name}.png`) });
  }
}

/**
 * Dashboard documents, one tab per locale, reused across tests: opening a tab costs seconds
 * on a busy machine, a fresh load of the document well under one. Each `open` loads the
 * document anew, so the page's state, the fake core and its log start afresh.
 */
export class DashboardPages {
  private readonly tabs = new Map<string, { context: BrowserContext; dash: DashboardPage }>();
  private loads = 0;
  constructor(private readonly browser: Browser, private readonly origin: string) {}

  async open(opts: OpenOptions = {}): Promise<DashboardPage> {
    const locale = opts.locale ?? 'en-US';
    let tab = this.tabs.get(locale);
    if (!tab) {
      tab = await this.create(locale);
      this.tabs.set(locale, tab);
    }
    const { dash } = tab;
    const page = dash.page;
    const setup = JSON.stringify({ config: opts.config ?? {}, core: opts.core ?? coreState(), hold: opts.hold ?? [] });
    await page.evaluate((s) => sessionStorage.setItem('quilnex-test-setup', s), setup);
    await page.emulateMedia({ colorScheme: opts.colorScheme ?? 'light' });
    dash.errors.length = 0;
    dash.dialogs.length = 0;
    dash.acceptDialogs = false;
    await page.goto(`${this.origin}/index.html?load=${++this.loads}#${opts.route ?? '/'}`);
    await page.locator('.dashboard').waitFor();
    const deadline = Date.now() + 10_000;
    while (!(await page.evaluate(() => (window as any).__quilnex.receive !== null))) {
      if (Date.now() > deadline) throw new Error('The page never started listening');
      await new Promise((ok) => setTimeout(ok, 10));
    }
    return dash;
  }

  async close(): Promise<void> {
    for (const tab of this.tabs.values()) await tab.context.close();
    this.tabs.clear();
  }

  private async create(locale: string) {
    const context = await this.browser.newContext({ locale, timezoneId: 'UTC', viewport: { width: 920, height: 640 } });
    const page = await context.newPage();
    const dash = new DashboardPage(page);
    page.on('console', (m) => {
      if (m.type() === 'error') dash.errors.push(m.text());
    });
    page.on('pageerror', (e) => dash.errors.push(String(e)));
    page.on('dialog', (d) => {
      dash.dialogs.push(d.message());
      void (dash.acceptDialogs ? d.accept() : d.dismiss());
    });
    // Time moves only when a test advances it.
    await page.clock.install({ time: new Date('2026-01-05T09:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-05T09:00:01Z'));
    await page.addInitScript({
      content: `window.__installFakeHost = ${installFakeHost.toString()};
window.__installFakeCore = ${installFakeCore.toString()};
(${installFromSession.toString()})();`,
    });
    // A document of the pages' origin, so its session storage can be filled before each load.
    await page.goto(`${this.origin}/app-icon.png`);
    return { context, dash };
  }
}
