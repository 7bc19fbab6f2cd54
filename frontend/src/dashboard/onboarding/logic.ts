// The onboarding flow's rules: level bars, the keyboard drawing and the demonstrations.

export const BAR_COUNT = 16;
export const BAR_MIN = 4;
export const BAR_MAX = 56;

/** The height a bar moves towards for level `level` and a random number `r` in [0, 1). */
export function barTarget(level: number, r: number): number {
  const l = Number.isFinite(level) ? level : 0;
  return Math.max(BAR_MIN, Math.min(BAR_MAX, l * 400 + r * l * 120));
}

/** One easing step of a bar towards its target. */
export function easeBar(height: number, target: number): number {
  return height + (target - height) * 0.35;
}

/** The bars after one level answer. */
export function nextBars(bars: readonly number[], level: number, random: () => number = Math.random): number[] {
  return bars.map((h) => easeBar(h, barTarget(level, random())));
}

/** The two modifier labels of the keyboard drawing that a trigger key belongs to. */
export function modifierPair(key: string): [string, string] | null {
  if (key === 'AltLeft' || key === 'AltRight') return ['Alt', 'Alt'];
  if (key === 'ControlLeft' || key === 'ControlRight') return ['Ctrl', 'Ctrl'];
  if (key === 'MetaLeft') return ['Win', ''];
  return null;
}

/** The bottom row of the keyboard drawing, and which of its keys light while `key` is held. */
export function bottomRow(key: string, pressed: boolean): { label: string; lit: boolean; wide?: boolean }[] {
  const pair = modifierPair(key);
  const ctrl = key.startsWith('Control');
  const left = pair && pair[0] ? pair[0] : 'Alt';
  const right = pair && pair[1] ? pair[1] : 'Alt';
  return [
    { label: 'Ctrl', lit: pressed && ctrl },
    { label: 'Win', lit: pressed && key === 'MetaLeft' },
    { label: left, lit: pressed && pair !== null && pair[0] !== '' },
    { label: 'Space', lit: false, wide: true },
    { label: right, lit: pressed && pair !== null && pair[1] !== '' },
    { label: 'Ctrl', lit: pressed && ctrl },
  ];
}

/** Keys that move the focus or press the focused control: the key test leaves them alone. */
const KEYBOARD_USE: ReadonlySet<string> = new Set(['Tab', 'Enter', 'NumpadEnter', 'Space']);
const PRESS_KEYS: ReadonlySet<string> = new Set(['Enter', 'NumpadEnter', 'Space']);

/** What the trigger-key test does with one key press. */
export type KeyTestAction =
  /** The key becomes the trigger key (listening ends). */
  | 'take'
  /** Listening ends without a change. */
  | 'cancel'
  /** The key does what it does on the page: moves the focus or presses the focused control. */
  | 'pass'
  /** The key's default action is withheld and nothing else happens. */
  | 'withhold'
  /** The trigger key is held (not listening): it lights the drawing, its default withheld. */
  | 'press';

export interface KeyTestPress {
  code: string;
  /** A repeat of a key held down. */
  repeat: boolean;
  /** The press is aimed at a control of the page (a button that has the focus). */
  onControl: boolean;
}

/**
 * What a key press does in the trigger-key test. While it listens for a new key, a key of
 * the table is taken, Esc cancels, Tab moves the focus (so that the cancel button can be
 * reached), and Enter and Space press the focused button instead of being taken; a key held
 * down and repeating is never taken. Otherwise the trigger key is tried, Tab, Enter and
 * Space work as usual (the step can be finished with the keyboard alone) and every other
 * key is withheld, so that nothing opens a menu or scrolls while a key is tried.
 */
export function keyTestAction(press: KeyTestPress, listening: boolean, trigger: string, capturable: (code: string) => boolean): KeyTestAction {
  const { code } = press;
  if (listening) {
    if (code === 'Escape') return 'cancel';
    if (code === 'Tab') return 'pass';
    if (press.onControl && PRESS_KEYS.has(code)) return 'pass';
    if (press.repeat || !capturable(code)) return 'withhold';
    return 'take';
  }
  if (code === trigger) return 'press';
  return KEYBOARD_USE.has(code) ? 'pass' : 'withhold';
}

export type DemoKind = 'polish' | 'command' | 'translation';

export const FALLBACK: Record<DemoKind, string> = {
  polish: '老板您好，今日身体不适，希望可以请假一天',
  command: '1、椅子\n2、露营车\n3、桌子\n零食',
  translation: "Let's sync up on this proposal again next Monday",
};

export const DEMO_FALLBACK_MS = 30000;

export interface DemoState {
  recording: boolean;
  result: string | null;
  done: boolean;
}

export const initialDemo: DemoState = { recording: false, result: null, done: false };

export type DemoEvent =
  | { name: 'recording-started' }
  | { name: 'recording-cancelled' }
  | { name: 'processing-started' }
  | { name: 'polish-done'; payload: unknown }
  | { name: 'command-result'; payload: unknown }
  | { name: 'recording-error' }
  | { name: 'timeout' };

/** The demonstration's state after an event. */
export function demoReduce(kind: DemoKind, s: DemoState, e: DemoEvent): DemoState {
  switch (e.name) {
    case 'recording-started':
      return { recording: true, result: null, done: false };
    case 'recording-cancelled':
    case 'processing-started':
      return { ...s, recording: false };
    case 'polish-done':
      return typeof e.payload === 'string' ? { ...s, result: e.payload, done: true } : s;
    case 'command-result': {
      if (kind === 'polish') return s;
      const text = e.payload && typeof e.payload === 'object' ? (e.payload as { result_text?: unknown }).result_text : undefined;
      return typeof text === 'string' && text !== '' ? { ...s, result: text, done: true } : s;
    }
    case 'recording-error':
      return { recording: false, result: FALLBACK[kind], done: true };
    case 'timeout':
      return s.done ? s : { ...s, result: FALLBACK[kind], done: true };
  }
}

/** Whether the card shows the placeholder instead of the result. */
export function showsPlaceholder(s: DemoState): boolean {
  return s.recording || s.result === null;
}
