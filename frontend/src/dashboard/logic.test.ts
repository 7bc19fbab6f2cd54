import { describe, expect, it } from 'vitest';
import { lengthProblem, sniffImageType, storagePath } from './feedback';
import { dayLabel, formatDuration, greetingKey, groupByDay, parseCreatedAt } from './format';
import { guardDecision, safeAvatarUrl, sidebarName, siteAddress } from './guardlib';
import { formValid, toggleScene, validTerm } from './hotwords';
import { isCapturable, onboardingKeyLabel, settingsKeyLabel } from './keys';
import { barTarget, bottomRow, demoReduce, FALLBACK, initialDemo, keyTestAction, nextBars, showsPlaceholder } from './onboarding/logic';
import { captureOutcome, displayCopy, mergeEdits } from './settingsSave';
import type { HistoryEntry, Settings } from './types';

describe('route guard', () => {
  it.each([
    [{ isLoading: true, isLoggedIn: true, onboardingCompleted: true }, 'waiting'],
    [{ isLoading: false, isLoggedIn: true, onboardingCompleted: null }, 'waiting'],
    [{ isLoading: false, isLoggedIn: false, onboardingCompleted: null }, 'waiting'],
    [{ isLoading: false, isLoggedIn: true, onboardingCompleted: true }, 'page'],
    [{ isLoading: false, isLoggedIn: true, onboardingCompleted: false }, 'onboarding'],
    [{ isLoading: false, isLoggedIn: false, onboardingCompleted: false }, 'login'],
    [{ isLoading: false, isLoggedIn: false, onboardingCompleted: true }, 'login'],
  ] as const)('%j → %s', (state, decision) => {
    expect(guardDecision(state)).toBe(decision);
  });

  it('shows avatars only from https addresses', () => {
    expect(safeAvatarUrl('https://cdn.example.com/a.png')).toBe('https://cdn.example.com/a.png');
    for (const bad of ['http://cdn.example.com/a.png', 'javascript:alert(1)', 'file:///etc/passwd', 'data:image/png;base64,AA', 'nonsense', '', null]) {
      expect(safeAvatarUrl(bad)).toBeNull();
    }
  });

  it('names the user and the site pages', () => {
    expect(sidebarName({ display_name: null, email: 'ada@example.com' })).toBe('ada');
    expect(sidebarName({ display_name: 'Ada L.', email: 'ada@example.com' })).toBe('Ada L.');
    expect(siteAddress('https://quilnex.example/', '/terms')).toBe('https://quilnex.example/terms');
  });
});

describe('home figures', () => {
  it.each([
    [0, '0', 'home.timeSeconds'],
    [59, '59', 'home.timeSeconds'],
    [60, '1', 'home.timeMinutes'],
    [90, '1', 'home.timeMinutes'],
    [3599, '59', 'home.timeMinutes'],
    [3600, '1.0', 'home.timeHours'],
    [5400, '1.5', 'home.timeHours'],
    [7200, '2.0', 'home.timeHours'],
    [123456, '34.3', 'home.timeHours'],
  ])('%i s → %s %s', (s, value, unit) => {
    expect(formatDuration(s)).toEqual({ value, unit });
  });

  it.each([
    [0, 'lateNight'], [5, 'lateNight'], [6, 'morning'], [11, 'morning'], [12, 'noon'], [13, 'noon'],
    [14, 'afternoon'], [17, 'afternoon'], [18, 'evening'], [21, 'evening'], [22, 'night'], [23, 'night'],
  ])('hour %i greets with %s', (hour, key) => {
    expect(greetingKey(hour)).toBe(`home.greeting.${key}`);
  });
});

describe('history dates', () => {
  const entry = (id: number, created_at: string): HistoryEntry => ({ id, created_at, raw_text: 'r', polished_text: 'p', context: '' });

  it('reads the stored local time by its fields', () => {
    const d = parseCreatedAt('2026-03-05 00:04:09');
    expect(d && [d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()]).toEqual([2026, 2, 5, 0, 4, 9]);
    for (const bad of ['', 'yesterday', '2026-13-01 10:00:00', '2026-02-30 10:00:00', '05.03.2026 10:00']) {
      expect(parseCreatedAt(bad), bad).toBeNull();
    }
  });

  it('groups around midnight: today, yesterday and an older day, each with one divider', () => {
    const now = new Date(2026, 2, 5, 0, 30);
    const items = groupByDay(
      [entry(5, '2026-03-05 00:04:09'), entry(4, '2026-03-05 00:00:00'), entry(3, '2026-03-04 23:59:59'),
        entry(2, '2026-03-04 20:00:00'), entry(1, '2026-02-28 09:00:00')],
      now, 'en-US',
    );
    expect(items.map((i) => i.divider)).toEqual([
      { key: 'history.today' }, null, { key: 'history.yesterday' }, null, { text: 'Feb 28' },
    ]);
  });

  it('labels the day before a month start as yesterday', () => {
    expect(dayLabel(new Date(2026, 1, 28, 23, 0), new Date(2026, 2, 1, 0, 1), 'en-US')).toEqual({ key: 'history.yesterday' });
  });

  it('gives an unreadable time its own divider rather than failing', () => {
    const items = groupByDay([entry(1, 'garbage')], new Date(2026, 2, 5), 'en-US');
    expect(items[0].date).toBeNull();
    expect(items[0].divider).not.toBeNull();
  });
});

describe('onboarding', () => {
  it('bars aim at 4 in silence and at 56 from a level of 0.14', () => {
    for (const r of [0, 0.5, 0.999]) {
      expect(barTarget(0, r)).toBe(4);
      expect(barTarget(0.14, r)).toBe(56);
      expect(barTarget(1, r)).toBe(56);
    }
    expect(barTarget(0.05, 0)).toBe(20);
    expect(barTarget(Number.NaN, 0.5)).toBe(4);
    let bars = new Array(16).fill(4);
    for (let i = 0; i < 40; ++i) bars = nextBars(bars, 0.2, () => 0.5);
    expect(bars.every((h) => Math.abs(h - 56) < 0.01)).toBe(true);
  });

  it.each([
    ['AltRight', [false, false, true, false, true, false], ['Ctrl', 'Win', 'Alt', 'Space', 'Alt', 'Ctrl']],
    ['ControlLeft', [true, false, true, false, true, true], ['Ctrl', 'Win', 'Ctrl', 'Space', 'Ctrl', 'Ctrl']],
    ['MetaLeft', [false, true, true, false, false, false], ['Ctrl', 'Win', 'Win', 'Space', 'Alt', 'Ctrl']],
    ['Space', [false, false, false, false, false, false], ['Ctrl', 'Win', 'Alt', 'Space', 'Alt', 'Ctrl']],
    ['AltAny', [false, false, false, false, false, false], ['Ctrl', 'Win', 'Alt', 'Space', 'Alt', 'Ctrl']],
  ])('the keyboard drawing for %s', (key, lit, labels) => {
    expect(bottomRow(key, true).map((k) => k.lit)).toEqual(lit);
    expect(bottomRow(key, true).map((k) => k.label)).toEqual(labels);
    expect(bottomRow(key, false).some((k) => k.lit)).toBe(false);
  });

  it('labels keys', () => {
    expect(onboardingKeyLabel('MetaLeft')).toBe('Win');
    expect(onboardingKeyLabel('AltAny')).toBe('AltAny');
    expect(settingsKeyLabel('AltAny')).toBe('Alt');
    expect(settingsKeyLabel('Backquote')).toBe('`');
    expect(settingsKeyLabel('F8')).toBe('F8');
  });

  const result = { result_text: 'Hello' };
  it.each([
    ['polish', 'polish-done', 'polished', 'polished'],
    ['command', 'polish-done', 'polished', 'polished'],
    ['polish', 'command-result', result, null],
    ['command', 'command-result', result, 'Hello'],
    ['translation', 'command-result', result, 'Hello'],
    ['translation', 'command-result', { result_text: '' }, null],
    ['command', 'recording-error', 'boom', FALLBACK.command],
    ['translation', 'recording-error', 'boom', FALLBACK.translation],
    ['polish', 'timeout', null, FALLBACK.polish],
  ] as const)('%s step: %s gives %j', (kind, name, payload, shown) => {
    const started = demoReduce(kind, initialDemo, { name: 'recording-started' });
    const processing = demoReduce(kind, started, { name: 'processing-started' });
    const s = demoReduce(kind, processing, { name, payload } as never);
    expect(s.done).toBe(shown !== null);
    expect(showsPlaceholder(s) ? null : s.result).toBe(shown);
  });

  it('a cancel after a new start keeps the placeholder even after an earlier result', () => {
    let s = demoReduce('polish', initialDemo, { name: 'polish-done', payload: 'first' });
    s = demoReduce('polish', s, { name: 'recording-started' });
    s = demoReduce('polish', s, { name: 'recording-cancelled' });
    expect(showsPlaceholder(s)).toBe(true);
    expect(s.done).toBe(false);
    expect(demoReduce('polish', { ...s, done: true, result: 'x' }, { name: 'timeout' }).result).toBe('x');
  });

  it.each([
    // code, listening, trigger, repeat, on a control, action
    ['Tab', false, 'AltRight', false, true, 'pass'],
    ['Enter', false, 'AltRight', false, true, 'pass'],
    ['NumpadEnter', false, 'AltRight', false, true, 'pass'],
    ['Space', false, 'AltRight', false, true, 'pass'],
    ['AltRight', false, 'AltRight', false, false, 'press'],
    ['Space', false, 'Space', false, true, 'press'],
    ['KeyA', false, 'AltRight', false, false, 'withhold'],
    ['Escape', false, 'AltRight', false, false, 'withhold'],
    ['F10', false, 'AltRight', false, false, 'withhold'],
    ['Tab', true, 'AltRight', false, false, 'pass'],
    ['Tab', true, 'AltRight', false, true, 'pass'],
    ['Escape', true, 'AltRight', false, false, 'cancel'],
    ['Escape', true, 'AltRight', false, true, 'cancel'],
    ['Enter', true, 'AltRight', false, true, 'pass'],
    ['Space', true, 'AltRight', false, true, 'pass'],
    ['Enter', true, 'AltRight', false, false, 'withhold'],
    ['Space', true, 'AltRight', false, false, 'take'],
    ['Space', true, 'AltRight', true, false, 'withhold'],
    ['ShiftLeft', true, 'AltRight', false, true, 'take'],
    ['F9', true, 'AltRight', true, false, 'withhold'],
    ['KeyA', true, 'AltRight', false, false, 'withhold'],
  ] as const)('the key test: %s (listening %s, trigger %s, repeat %s, on a control %s): %s', (code, listening, trigger, repeat, onControl, action) => {
    expect(keyTestAction({ code, repeat, onControl }, listening, trigger, isCapturable)).toBe(action);
  });

  it('the command fallback keeps its four lines', () => {
    expect(FALLBACK.command.split('\n')).toEqual(['1、椅子', '2、露营车', '3、桌子', '零食']);
  });
});

describe('settings', () => {
  const stored: Settings = {
    hotkey_trigger: 'AltRight', long_record_key: 'Space', command_mode_enabled: true, activation_policy: 'strict',
    selected_microphone: 'USB', island_layout: { mode: 'docked' }, user_hotwords: [{ id: 'a' }],
  };

  it('applies only the edited fields onto the current settings', () => {
    const merged = mergeEdits(stored, { command_mode_enabled: false, selected_microphone: null });
    expect(merged).toEqual({ ...stored, command_mode_enabled: false, selected_microphone: null });
    expect(merged.activation_policy).toBe('strict');
  });

  it('shows a policy it does not offer as smart without changing the stored one', () => {
    expect(displayCopy(stored).activation_policy).toBe('smart');
    expect(stored.activation_policy).toBe('strict');
    expect(displayCopy({ ...stored, activation_policy: 'relaxed' }).activation_policy).toBe('relaxed');
  });

  it.each([
    ['Escape', 'Escape', { kind: 'cancel' }],
    ['Tab', 'Tab', { kind: 'ignore' }],
    ['Enter', 'Enter', { kind: 'ignore' }],
    ['KeyA', 'a', { kind: 'ignore' }],
    ['MetaRight', 'Meta', { kind: 'ignore' }],
    ['AltRight', 'Alt', { kind: 'take', key: 'AltRight' }],
    ['F12', 'F12', { kind: 'take', key: 'F12' }],
    ['Backquote', '`', { kind: 'take', key: 'Backquote' }],
    ['MetaLeft', 'Meta', { kind: 'take', key: 'MetaLeft' }],
  ])('key %s while capturing', (code, key, outcome) => {
    expect(captureOutcome(code, key)).toEqual(outcome);
  });
});

describe('hotwords', () => {
  it.each([
    ['', false], ['   ', false], ['a', true], ['  a  ', true], ['x'.repeat(64), true], ['x'.repeat(65), false],
    [`  ${'x'.repeat(64)}  `, true],
  ])('term %j valid: %s', (term, ok) => {
    expect(validTerm(term)).toBe(ok);
  });

  it('keeps the last scene selected and the order of selection', () => {
    expect(toggleScene(['general'], 'general')).toEqual(['general']);
    expect(toggleScene(['general'], 'coding')).toEqual(['general', 'coding']);
    expect(toggleScene(['general', 'coding'], 'general')).toEqual(['coding']);
    expect(toggleScene(['coding'], 'office')).toEqual(['coding', 'office']);
    expect(formValid('term', [])).toBe(false);
  });
});

describe('feedback', () => {
  const bytes = (...b: number[]) => new Uint8Array([...b, ...new Array(16).fill(0)].slice(0, 16));
  it.each([
    [bytes(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a), 'png'],
    [bytes(0xff, 0xd8, 0xff, 0xe0), 'jpg'],
    [bytes(0x47, 0x49, 0x46, 0x38, 0x39, 0x61), 'gif'],
    [bytes(0x47, 0x49, 0x46, 0x38, 0x37, 0x61), 'gif'],
    [bytes(0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50), 'webp'],
    [bytes(0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x41, 0x56, 0x45), null],
    [new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg"/>'), null],
    [new TextEncoder().encode('<html><script>'), null],
    [new Uint8Array([0x89, 0x50]), null],
  ])('sniffs %#', (head, ext) => {
    expect(sniffImageType(head)?.ext ?? null).toBe(ext);
  });

  it('encodes every path segment', () => {
    expect(storagePath('user-1', 1700000000000, 2, 'png')).toBe('user-1/1700000000000-2.png');
    expect(storagePath('../a b/?#', 5, 0, 'jpg')).toBe('..%2Fa%20b%2F%3F%23/5-0.jpg');
  });

  it.each([
    ['   123456789   ', 'short'], ['1234567890', null], [`  ${'x'.repeat(2000)}  `, null], ['x'.repeat(2001), 'long'],
  ])('length of %#', (text, problem) => {
    expect(lengthProblem(text)).toBe(problem);
  });
});
