// The one place where the pages meet the desktop program. Everything the pages ask of the
// core (commands, events, their own window, the URL opener, the injected configuration)
// goes through this module, so the same pages run against the real web-view host and
// against the scripted host that the browser tests install.
//
// The host object `window.__quilnex` is defined by the program before any page script runs:
//   config   the program's configuration for this window
//   post     sends {kind, name, args} and resolves with the JSON answer or rejects with the
//            error text
//   receive  set by this module; the host calls it with (event name, payload as JSON text),
//            holding the events that came before it was set
//
// The host sends a page only the events it has said it listens to: the first listener of
// each name tells the host (the names of one task in one message), and a name once told
// stays told, so a listener that comes and goes misses nothing in between.

/** Every command the core answers. */
export type CommandName =
  | 'get_settings' | 'save_settings'
  | 'get_island_layout' | 'save_island_layout' | 'reset_island_layout' | 'capture_island_layout_from_window'
  | 'get_hotwords' | 'add_hotword' | 'update_hotword' | 'delete_hotword' | 'sync_hotwords'
  | 'get_onboarding_completed' | 'set_onboarding_completed' | 'set_onboarding_active'
  | 'set_hotkey_suppressed' | 'set_onboarding_command_instruction'
  | 'check_permissions' | 'request_accessibility_permission' | 'open_accessibility_settings'
  | 'start_recording' | 'stop_recording' | 'get_recording_status' | 'get_app_context'
  | 'cancel_all' | 'command_accept' | 'command_discard' | 'command_get_state'
  | 'get_audio_rms' | 'list_audio_devices'
  | 'show_dashboard' | 'hide_dashboard'
  | 'get_templates' | 'update_template' | 'reset_template' | 'preview_full_prompt'
  | 'get_history' | 'delete_history_entry' | 'clear_history' | 'get_stats_summary'
  | 'auth_is_logged_in' | 'auth_get_current_user' | 'auth_account_state' | 'auth_start_login'
  | 'auth_login_google' | 'auth_login_email' | 'auth_login_password' | 'auth_sign_up'
  | 'auth_sign_in_anonymous' | 'auth_logout' | 'get_access_token'
  | 'track_analytics_event' | 'get_log_path' | 'open_log_dir';

/** Every event the core sends to the pages. */
export type CoreEventName =
  | 'recording-started' | 'recording-stopped' | 'recording-cancelled' | 'recording-error'
  | 'recording-blocked' | 'long-record-started' | 'still-processing' | 'no-speech-detected'
  | 'processing-started' | 'transcription-streaming' | 'transcription-done'
  | 'polish-streaming' | 'polish-done' | 'injection-done' | 'context-detected'
  | 'audio-visualizer-update' | 'history-added'
  | 'command-mode-started' | 'command-mode-cancelled' | 'command-executing'
  | 'command-result' | 'command-accepted' | 'command-discarded'
  | 'auth-user-ready' | 'auth-restored' | 'auth-link-refused' | 'auth-session-not-kept'
  | 'hotword-sync-needed';

/** Events about the page's own window, sent only to that window. */
export const WindowEvents = {
  moved: 'window:moved',
  resized: 'window:resized',
  focus: 'window:focus',
  blur: 'window:blur',
} as const;
export type WindowEventName = (typeof WindowEvents)[keyof typeof WindowEvents];

export type EventName = CoreEventName | WindowEventName;

/** Operations on the page's own window. */
export type WindowOperation =
  | 'set_size' | 'set_position' | 'start_dragging' | 'primary_button_down'
  | 'show' | 'hide' | 'set_focus' | 'center'
  | 'outer_position' | 'inner_size' | 'scale_factor';

export interface BridgeConfig {
  /** This window's label: "island" or "dashboard". */
  label: string;
  /** Address of the hosted backend. */
  backendUrl: string;
  /** The backend's publishable key. */
  backendKey: string;
  /** Address of the web site. */
  siteUrl: string;
  version: string;
  platform: string;
  /**
   * Whether a window's transparent parts show what is behind it (a compositing manager
   * runs). Absent: they do.
   */
  composited?: boolean;
}

export interface HostMessage {
  kind: 'command' | 'window' | 'open' | 'listen';
  name: string;
  args: Record<string, unknown>;
}

export interface Host {
  config: BridgeConfig;
  post(message: HostMessage): Promise<unknown>;
  receive: ((name: string, payloadJson: string) => void) | null;
}

declare global {
  interface Window {
    __quilnex?: Host;
  }
}

/** A failed command or window operation; its message is the core's error text. */
export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BridgeError';
  }
  override toString(): string {
    return this.message;
  }
}

export interface BridgeEvent<T> {
  event: EventName;
  payload: T;
}
export type Unlisten = () => void;
type Handler = (event: BridgeEvent<unknown>) => void;

const emptyConfig: BridgeConfig = {
  label: '', backendUrl: '', backendKey: '', siteUrl: '', version: '', platform: '',
};

function host(): Host | undefined {
  return typeof window === 'undefined' ? undefined : window.__quilnex;
}

const listeners = new Map<string, Set<Handler>>();
let receiverInstalled = false;
const told = new Set<string>();
let telling: string[] = [];

/** Tells the host, once per name, that this page listens to the event. */
function tell(name: string): void {
  const h = host();
  if (!h || told.has(name)) return;
  told.add(name);
  telling.push(name);
  if (telling.length > 1) return;
  queueMicrotask(() => {
    const names = telling;
    telling = [];
    h.post({ kind: 'listen', name: 'events', args: { names } })
      .catch((err: unknown) => console.warn('The program did not take the events this page listens to:', err));
  });
}

function deliver(name: string, payloadJson: string): void {
  const set = listeners.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch (err) {
    console.warn(`Dropped event ${name} with a malformed payload:`, err);
    return;
  }
  // A copy, so a handler that stops listening does not disturb this delivery.
  for (const handler of [...set]) {
    try {
      handler({ event: name as EventName, payload });
    } catch (err) {
      console.error(`Listener for ${name} failed:`, err);
    }
  }
}

function ensureReceiver(): void {
  if (receiverInstalled) return;
  const h = host();
  if (!h) return;
  h.receive = deliver;
  receiverInstalled = true;
}

async function post(kind: HostMessage['kind'], name: string, args: Record<string, unknown>): Promise<unknown> {
  const h = host();
  if (!h) throw new BridgeError('The desktop program is not available');
  try {
    return await h.post({ kind, name, args });
  } catch (err) {
    throw new BridgeError(typeof err === 'string' ? err : err instanceof Error ? err.message : String(err));
  }
}

/** Calls one of the core's commands; resolves with its answer, rejects with a BridgeError. */
export function invoke<T = unknown>(command: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  return post('command', command, args) as Promise<T>;
}

/** Listens to an event until the returned function is called. */
export function listen<T = unknown>(event: EventName, handler: (event: BridgeEvent<T>) => void): Unlisten {
  ensureReceiver();
  tell(event);
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const h = handler as Handler;
  set.add(h);
  return () => {
    listeners.get(event)?.delete(h);
  };
}

/** Listens to the next delivery of an event only. */
export function once<T = unknown>(event: EventName, handler: (event: BridgeEvent<T>) => void): Unlisten {
  const stop = listen<T>(event, (e) => {
    stop();
    handler(e);
  });
  return stop;
}

/** Opens an https, http, mailto or tel address in the user's default handler. */
export function openUrl(url: string): Promise<void> {
  return post('open', 'open_url', { url }) as Promise<void>;
}

/** The program's configuration for this window. */
export function config(): BridgeConfig {
  return { ...emptyConfig, ...(host()?.config ?? {}) };
}

function windowOp<T = void>(name: WindowOperation, args: Record<string, unknown> = {}): Promise<T> {
  return post('window', name, args) as Promise<T>;
}

export interface Position { x: number; y: number }
export interface Size { width: number; height: number }

/** Operations on the page's own window. */
export const appWindow = {
  /** Sets the inner size in logical pixels. */
  setSize: (width: number, height: number) => windowOp('set_size', { width, height }),
  setPosition: (x: number, y: number) => windowOp('set_position', { x, y }),
  /** Hands the window to the window manager's move loop for the pressed button. */
  startDragging: () => windowOp('start_dragging'),
  /** Whether the primary mouse button is held down now, anywhere on the screen. */
  isPrimaryButtonDown: () => windowOp<boolean>('primary_button_down'),
  show: () => windowOp('show'),
  hide: () => windowOp('hide'),
  setFocus: () => windowOp('set_focus'),
  center: () => windowOp('center'),
  outerPosition: () => windowOp<Position>('outer_position'),
  innerSize: () => windowOp<Size>('inner_size'),
  scaleFactor: () => windowOp<number>('scale_factor'),
  onMoved: (handler: (position: Position) => void): Unlisten =>
    listen<Position>(WindowEvents.moved, (e) => handler(e.payload)),
  onResized: (handler: (size: Size) => void): Unlisten =>
    listen<Size>(WindowEvents.resized, (e) => handler(e.payload)),
};
