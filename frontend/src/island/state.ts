// The island's state machine: a pure reducer over the core's events, Esc and the state
// timer. The view runs the timer the model asks for and feeds its expiry back in.
import type { CoreEventName } from '../runtime/bridge';

export type IslandState =
  | 'idle' | 'recording' | 'command-recording' | 'processing' | 'transcribing' | 'polishing'
  | 'command-executing' | 'command-preview' | 'done' | 'injection-failed'
  | 'busy' | 'blocked' | 'error' | 'no-speech';

type TimerExpiry = 'idle' | 'busy-end';

export interface IslandModel {
  state: IslandState;
  liveTranscript: string;
  transcript: string;
  polishText: string;
  finalText: string;
  /** The failure message, trimmed and cut; empty means the fallback text. */
  message: string;
  blockedReason: string;
  /** The category of the detected context, or null while none is known. */
  category: string | null;
  longRecording: boolean;
  commandMode: boolean;
  commandPending: boolean;
  targetSource: string;
  targetType: string;
  targetPreview: string;
  commandResult: string;
  /** The message of a failed insertion; null means the fallback text. */
  injectionMessage: string | null;
  spectrum: number[];
  level: number;
  /** The one pending state timer; a new one replaces it. */
  timer: { seq: number; ms: number; expiry: TimerExpiry } | null;
  timerSeq: number;
  /** The state that "busy" interrupted, restored when the busy notice ends. */
  busyReturn: IslandState | null;
}

export type IslandAction =
  | { type: 'event'; name: CoreEventName; payload: unknown }
  | { type: 'timer'; seq: number }
  | { type: 'escape' };

/** The events the island listens to, in the order it registers them. */
export const islandEvents = [
  'recording-started', 'recording-cancelled', 'recording-error', 'no-speech-detected',
  'processing-started', 'transcription-streaming', 'transcription-done', 'polish-streaming',
  'polish-done', 'injection-done', 'context-detected', 'audio-visualizer-update',
  'still-processing', 'recording-blocked', 'long-record-started', 'command-mode-started',
  'command-mode-cancelled', 'command-executing', 'command-result', 'command-accepted',
  'command-discarded',
] as const satisfies readonly CoreEventName[];

export const ERROR_MS = 3000;
export const NO_SPEECH_MS = 2000;
export const BLOCKED_MS = 1500;
export const BUSY_MS = 2000;
export const MESSAGE_LIMIT = 44;

export const initialModel: IslandModel = {
  state: 'idle',
  liveTranscript: '', transcript: '', polishText: '', finalText: '',
  message: '', blockedReason: '', category: null,
  longRecording: false, commandMode: false, commandPending: false,
  targetSource: '', targetType: '', targetPreview: '', commandResult: '',
  injectionMessage: null,
  spectrum: [], level: 0,
  timer: null, timerSeq: 0, busyReturn: null,
};

/**
 * The failure message as shown: trimmed, and when longer than 44 UTF-16 units cut to its
 * first 44 followed by "..."; the cut steps back rather than split a surrogate pair.
 * Empty when nothing is left (the view shows the fallback text).
 */
export function cutMessage(raw: string): string {
  const text = raw.trim();
  if (text.length <= MESSAGE_LIMIT) return text;
  let end = MESSAGE_LIMIT;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${text.slice(0, end)}...`;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const field = (payload: unknown, name: string): unknown =>
  payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>)[name] : undefined;

const clearTexts = (m: IslandModel): IslandModel => ({
  ...m, liveTranscript: '', transcript: '', polishText: '', finalText: '', commandResult: '',
});

const stopTimer = (m: IslandModel): IslandModel => ({ ...m, timer: null });

const arm = (m: IslandModel, ms: number, expiry: TimerExpiry): IslandModel => ({
  ...m, timer: { seq: m.timerSeq + 1, ms, expiry }, timerSeq: m.timerSeq + 1,
});

/** Back to the resting pill; spectrum, level and the timer sequence stay. */
function returnToIdle(m: IslandModel): IslandModel {
  return {
    ...clearTexts(m),
    state: 'idle',
    message: '', blockedReason: '', targetSource: '', targetType: '', targetPreview: '',
    category: null, longRecording: false, commandMode: false, commandPending: false,
    injectionMessage: null, busyReturn: null,
  };
}

/** States whose own timer "busy" stopped: they are not brought back after the notice. */
const timedNotices: ReadonlySet<IslandState> = new Set(['error', 'no-speech', 'blocked']);

function onEvent(m: IslandModel, name: CoreEventName, payload: unknown): IslandModel {
  switch (name) {
    case 'recording-started': {
      const base: IslandModel = {
        ...clearTexts(stopTimer(m)),
        message: '', blockedReason: '', category: null, longRecording: false,
        injectionMessage: null, busyReturn: null,
      };
      return base.commandPending
        ? { ...base, commandPending: false, state: 'command-recording' }
        : { ...base, commandMode: false, state: 'recording' };
    }
    case 'recording-cancelled':
    case 'command-mode-cancelled':
    case 'command-discarded':
      return returnToIdle(stopTimer(m));
    case 'recording-error':
      return arm(
        { ...stopTimer(m), longRecording: false, message: cutMessage(str(payload)), state: 'error' },
        ERROR_MS, 'idle',
      );
    case 'no-speech-detected':
      return arm(
        { ...stopTimer(m), longRecording: false, commandMode: false, state: 'no-speech' },
        NO_SPEECH_MS, 'idle',
      );
    case 'processing-started':
      return { ...m, state: 'processing', transcript: '', polishText: '' };
    case 'transcription-streaming':
      return { ...m, liveTranscript: str(payload) };
    case 'transcription-done':
      return { ...m, transcript: str(payload), state: 'transcribing' };
    case 'polish-streaming':
      return { ...m, polishText: m.polishText + str(payload), state: 'polishing' };
    case 'polish-done':
      return { ...m, finalText: str(payload), polishText: str(payload), state: 'polishing' };
    case 'injection-done': {
      const stopped = stopTimer(m);
      if (field(payload, 'success') === true) return { ...stopped, state: 'done' };
      const message = field(payload, 'message');
      return {
        ...stopped,
        state: 'injection-failed',
        injectionMessage: typeof message === 'string' && message.trim() !== '' ? message : null,
      };
    }
    case 'context-detected': {
      const category = field(payload, 'category');
      return { ...m, category: typeof category === 'string' ? category : payload == null ? null : '' };
    }
    case 'audio-visualizer-update': {
      const spectrum = field(payload, 'spectrum');
      const rms = field(payload, 'rms');
      return {
        ...m,
        spectrum: Array.isArray(spectrum)
          ? spectrum.map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0))
          : [],
        level: typeof rms === 'number' && Number.isFinite(rms) ? rms : 0,
      };
    }
    case 'still-processing': {
      const interrupted = m.state === 'busy' ? m.busyReturn : m.state;
      return arm({ ...stopTimer(m), busyReturn: interrupted, state: 'busy' }, BUSY_MS, 'busy-end');
    }
    case 'recording-blocked':
      return arm(
        { ...stopTimer(m), blockedReason: str(payload), state: 'blocked' },
        BLOCKED_MS, 'idle',
      );
    case 'long-record-started':
      return { ...m, longRecording: true };
    case 'command-mode-started': {
      const source = str(field(payload, 'target_source'));
      return {
        ...clearTexts(stopTimer(m)),
        commandMode: true, commandPending: true,
        targetSource: source, targetType: source,
        targetPreview: str(field(payload, 'target_text_preview')),
      };
    }
    case 'command-executing':
      return { ...m, state: 'command-executing' };
    case 'command-result':
      return {
        ...stopTimer(m),
        commandResult: str(field(payload, 'result_text')),
        targetType: str(field(payload, 'target_type')),
        state: 'command-preview',
      };
    case 'command-accepted':
      return { ...stopTimer(m), commandMode: false, finalText: m.commandResult, state: 'done' };
    default:
      return m;
  }
}

function onTimer(m: IslandModel, seq: number): IslandModel {
  if (!m.timer || m.timer.seq !== seq) return m;
  const expiry = m.timer.expiry;
  const stopped = stopTimer(m);
  if (expiry === 'idle') return returnToIdle(stopped);
  // The busy notice ends: bring back what it interrupted, unless an event moved on meanwhile.
  if (stopped.state !== 'busy') return { ...stopped, busyReturn: null };
  const back = stopped.busyReturn ?? 'idle';
  if (back === 'idle' || timedNotices.has(back)) return returnToIdle(stopped);
  return { ...stopped, state: back, busyReturn: null };
}

export function reduce(m: IslandModel, action: IslandAction): IslandModel {
  switch (action.type) {
    case 'event':
      return onEvent(m, action.name, action.payload);
    case 'timer':
      return onTimer(m, action.seq);
    case 'escape':
      return returnToIdle(stopTimer(m));
  }
}
