import { describe as group, expect, it } from 'vitest';
import type { CoreEventName } from '../runtime/bridge';
import { describe, type IslandView } from './describe';
import { cutMessage, initialModel, reduce, type IslandModel, type IslandState } from './state';

// A step is an event (with its payload), the pending timer firing, or Esc.
type Step = [CoreEventName, unknown?] | 'timer' | 'escape';

function run(steps: Step[], from: IslandModel = initialModel): IslandModel {
  return steps.reduce<IslandModel>((m, step) => {
    if (step === 'escape') return reduce(m, { type: 'escape' });
    if (step === 'timer') {
      if (!m.timer) throw new Error(`no timer pending in ${m.state}`);
      return reduce(m, { type: 'timer', seq: m.timer.seq });
    }
    return reduce(m, { type: 'event', name: step[0], payload: step[1] ?? null });
  }, from);
}

interface Shown {
  state: IslandState;
  label?: string;
  main?: string;
  hint?: string;
  badges?: string[];
  time?: boolean;
  title?: string;
  subtitle?: string;
}

function shown(m: IslandModel): IslandView & { state: IslandState } {
  return { state: m.state, ...describe(m, 'en') };
}

function expectShown(m: IslandModel, want: Shown) {
  const v = shown(m);
  expect(v.state).toBe(want.state);
  if (want.label !== undefined) expect(v.label).toBe(want.label);
  if (want.main !== undefined) expect(v.mainText).toBe(want.main);
  if (want.hint !== undefined) expect(v.hint).toBe(want.hint);
  if (want.badges !== undefined) expect(v.badges.map((b) => b.text)).toEqual(want.badges);
  if (want.time !== undefined) expect(v.time).toBe(want.time);
  if (want.title !== undefined) expect(v.title).toBe(want.title);
  if (want.subtitle !== undefined) expect(v.subtitle).toBe(want.subtitle);
}

const dictation: Step[] = [
  ['recording-started'],
  ['context-detected', { window_info: { process_name: 'thunderbird', title: 'Compose' }, category: 'Email' }],
];
const commandStart: Step[] = [
  ['command-mode-started', { has_target_text: true, target_text_preview: 'hello world', target_source: 'selected_text' }],
  ['recording-started'],
];
const result = { result_text: 'Bonjour le monde', raw_command: 'translate', intent: 'translate', target_type: 'selected_text' };

const cases: [string, Step[], Shown][] = [
  ['idle at start', [], { state: 'idle' }],
  ['recording listens', dictation,
    { state: 'recording', label: 'Listening', main: '', hint: 'Listening, start speaking…', badges: ['Email'], time: true }],
  ['a partial transcript replaces the hint and the label', [...dictation, ['transcription-streaming', 'hel'], ['transcription-streaming', 'hello']],
    { state: 'recording', label: 'Live', main: 'hello', hint: '' }],
  ['long recording adds its badge', [...dictation, ['long-record-started']],
    { state: 'recording', badges: ['Email', 'Long'] }],
  ['processing keeps the live transcript', [...dictation, ['transcription-streaming', 'hello'], ['processing-started']],
    { state: 'processing', label: 'Processing', main: 'hello', hint: '' }],
  ['processing without a transcript hints', [...dictation, ['processing-started']],
    { state: 'processing', main: '', hint: 'Processing audio…', time: true }],
  ['the final transcript shows while transcribing', [...dictation, ['transcription-streaming', 'helo'], ['processing-started'], ['transcription-done', 'hello there']],
    { state: 'transcribing', label: 'Transcribed', main: 'hello there' }],
  ['polish pieces are appended', [...dictation, ['processing-started'], ['transcription-done', 'x'], ['polish-streaming', 'Hello'], ['polish-streaming', ', there.']],
    { state: 'polishing', label: 'Polishing', main: 'Hello, there.', hint: '' }],
  ['a dictation ends inserted', [...dictation, ['processing-started'], ['transcription-done', 'x'], ['polish-streaming', 'Hel'], ['polish-done', 'Hello.'], ['injection-done', { success: true, message: null }]],
    { state: 'done', label: 'Inserted', main: 'Hello.', badges: ['Email'], time: false }],
  ['a failed insertion shows why', [...dictation, ['polish-done', 'Hello.'], ['injection-done', { success: false, message: 'Clipboard is busy' }]],
    { state: 'injection-failed', label: 'Insert failed', main: 'Hello.', hint: 'Clipboard is busy', time: false }],
  ['a failed insertion without a message shows the fallback', [...dictation, ['polish-done', 'Hello.'], ['injection-done', { success: false, message: null }]],
    { state: 'injection-failed', hint: 'Text generated but could not be inserted' }],
  ['a category outside the five is General', [['recording-started'], ['context-detected', { category: 'Browser' }]],
    { state: 'recording', badges: ['General'] }],
  ['Code is shown as Code', [['recording-started'], ['context-detected', { category: 'Code' }]],
    { state: 'recording', badges: ['Code'] }],
  ['a context before the start is cleared by it', [['context-detected', { category: 'Chat' }], ['recording-started']],
    { state: 'recording', badges: [] }],

  ['command recording with selected text', commandStart,
    { state: 'command-recording', label: 'Command', hint: 'Say an action, e.g.: translate to English, make it formal, summarize' }],
  ['command recording without a target', [['command-mode-started', { has_target_text: false, target_text_preview: null, target_source: 'none' }], ['recording-started']],
    { state: 'command-recording', hint: 'Say a command, e.g.: write a leave request, draft a summary' }],
  ['the command is generating', [...commandStart, ['processing-started'], ['transcription-done', 'translate to French'], ['command-executing']],
    { state: 'command-executing', label: 'Generating', main: '', hint: 'Generating result…', time: true }],
  ['the command result is previewed', [...commandStart, ['processing-started'], ['command-executing'], ['command-result', result]],
    { state: 'command-preview', label: 'Command Result', main: 'Bonjour le monde' }],
  ['automatic insertion of a command result', [...commandStart, ['command-executing'], ['command-result', result], ['command-accepted'], ['injection-done', { success: true, message: null }]],
    { state: 'done', main: 'Bonjour le monde' }],
  ['a failed automatic insertion has no main text', [...commandStart, ['command-executing'], ['command-result', result], ['injection-done', { success: false, message: null }]],
    { state: 'injection-failed', label: 'Insert failed', main: '' }],
  ['the onboarding preview stays until discarded', [...commandStart, ['command-result', result], ['command-discarded']],
    { state: 'idle' }],
  ['two starts after one command start: the second is a dictation', [...commandStart, ['recording-started']],
    { state: 'recording', label: 'Listening' }],

  ['no speech', [...dictation, ['processing-started'], ['no-speech-detected']],
    { state: 'no-speech', title: 'No speech detected', subtitle: 'Move closer to the microphone and try again' }],
  ['no speech returns to idle', [...dictation, ['no-speech-detected'], 'timer'], { state: 'idle' }],
  ['an error shows its message', [...dictation, ['recording-error', '  STT 失败: timeout  ']],
    { state: 'error', title: 'Processing failed', subtitle: 'STT 失败: timeout' }],
  ['a blank error shows the fallback', [['recording-error', '   ']], { state: 'error', subtitle: 'Something went wrong' }],
  ['an error returns to idle', [['recording-error', 'x'], 'timer'], { state: 'idle' }],
  ['blocked shows the reason', [['recording-blocked', 'Desktop is focused']],
    { state: 'blocked', title: 'Not in an input context', subtitle: 'Desktop is focused' }],
  ['blocked without a reason', [['recording-blocked', '']], { state: 'blocked', subtitle: 'Focus on a text field first' }],
  ['blocked returns to idle', [['recording-blocked', 'x'], 'timer'], { state: 'idle' }],
  ['cancel returns to idle', [...dictation, ['transcription-streaming', 'x'], ['recording-cancelled']], { state: 'idle' }],
  ['command cancel returns to idle', [...commandStart, ['command-mode-cancelled']], { state: 'idle' }],
  ['Esc returns to idle at once', [...dictation, ['processing-started'], 'escape'], { state: 'idle' }],

  ['busy shows its notice', [...dictation, ['still-processing']],
    { state: 'busy', title: 'Still processing previous input', subtitle: 'Please wait a moment before starting again' }],
  ['busy restores polishing with its text', [...dictation, ['polish-streaming', 'Hello'], ['still-processing'], 'timer'],
    { state: 'polishing', main: 'Hello' }],
  ['busy restores a command preview', [...commandStart, ['command-result', result], ['still-processing'], 'timer'],
    { state: 'command-preview', main: 'Bonjour le monde' }],
  ['busy restores done', [...dictation, ['polish-done', 'Hi.'], ['injection-done', { success: true, message: null }], ['still-processing'], 'timer'],
    { state: 'done', main: 'Hi.' }],
  ['busy twice restores what the first interrupted', [...dictation, ['processing-started'], ['still-processing'], ['still-processing'], 'timer'],
    { state: 'processing' }],
  ['an event during busy moves on and the timer keeps it', [...dictation, ['processing-started'], ['still-processing'], ['polish-streaming', 'Hi'], 'timer'],
    { state: 'polishing', main: 'Hi' }],
  ['busy over an error ends in idle', [['recording-error', 'x'], ['still-processing'], 'timer'], { state: 'idle' }],
];

group('island state machine', () => {
  it.each(cases)('%s', (_name, steps, want) => {
    expectShown(run(steps), want);
  });

  it('resets texts, badges and flags for a fresh recording but keeps the spectrum', () => {
    const m = run([
      ...dictation, ['long-record-started'], ['audio-visualizer-update', { rms: 0.2, spectrum: [0.5, 0.25] }],
      ['polish-done', 'Hi.'], ['injection-done', { success: true, message: null }], ['recording-started'],
    ]);
    expect(m).toMatchObject({
      state: 'recording', liveTranscript: '', polishText: '', finalText: '', category: null,
      longRecording: false, spectrum: [0.5, 0.25], level: 0.2,
    });
  });

  it('keeps only one timer, and a stale expiry changes nothing', () => {
    const blocked = run([['recording-blocked', 'x']]);
    const stale = blocked.timer!.seq;
    const recording = run([['recording-started']], blocked);
    expect(recording.timer).toBeNull();
    expect(reduce(recording, { type: 'timer', seq: stale }).state).toBe('recording');
    const error = run([['recording-error', 'x']], recording);
    expect(reduce(error, { type: 'timer', seq: stale }).state).toBe('error');
  });

  it('a command start stops a pending notice timer, so the command is not sent back to idle', () => {
    const error = run([['recording-error', 'boom']]);
    const expiry = error.timer!.seq;
    const started = run(commandStart, error);
    expect(started.timer).toBeNull();
    // The error's expiry, had it been left pending, would end the command recording.
    const command = run([['command-mode-started', { has_target_text: false, target_text_preview: null, target_source: 'none' }]], error);
    expect(command.timer).toBeNull();
    expect(reduce(run([['recording-started']], command), { type: 'timer', seq: expiry }).state).toBe('command-recording');
  });

  it('an error clears the long-recording flag, so the next card has no long badge', () => {
    const failed = run([...dictation, ['long-record-started'], ['recording-error', 'boom']]);
    expect(failed.longRecording).toBe(false);
    // A command after the failure starts without "recording-started" clearing the flag first.
    const commandRecording = run([['command-mode-started', { has_target_text: false, target_text_preview: null, target_source: 'none' }], ['command-executing']], failed);
    expect(describe(commandRecording, 'en').badges.map((b) => b.kind)).not.toContain('long');
  });

  it('arms the delays of the notices', () => {
    expect(run([['recording-error', 'x']]).timer?.ms).toBe(3000);
    expect(run([['no-speech-detected']]).timer?.ms).toBe(2000);
    expect(run([['recording-blocked', 'x']]).timer?.ms).toBe(1500);
    expect(run([['still-processing']]).timer?.ms).toBe(2000);
  });

  it('tolerates malformed payloads', () => {
    const m = run([
      ['recording-started'], ['transcription-streaming', 42], ['context-detected', { category: 7 }],
      ['audio-visualizer-update', { rms: 'loud', spectrum: [1, null, Number.NaN] }],
      ['command-result', null],
    ]);
    expect(m).toMatchObject({ liveTranscript: '', category: '', level: 0, spectrum: [1, 0, 0], commandResult: '' });
  });

  it('shows the selected text only while a command with a target records or runs', () => {
    const recording = run(commandStart);
    expect(describe(recording, 'en').contextPreview).toEqual({ label: 'Target: selected text', text: 'hello world' });
    expect(describe(run([['command-executing']], recording), 'en').contextPreview).not.toBeNull();
    expect(describe(run([['processing-started']], recording), 'en').contextPreview).toBeNull();
    const preview = run([['command-result', result]], recording);
    expect(describe(preview, 'en').targetBadge).toBe('Selected text');
    expect(describe(preview, 'zh').targetBadge).toBe('已选内容');
  });
});

group('failure message cut', () => {
  const ascii44 = 'a'.repeat(44);
  it.each([
    ['exactly 44 stays whole', ascii44, ascii44],
    ['45 is cut to 44 and ...', `${ascii44}b`, `${ascii44}...`],
    ['white space is trimmed before counting', `  ${ascii44}\n`, ascii44],
    ['blank leaves nothing', ' \t\n', ''],
    ['an emoji at the cut is not split', `${'a'.repeat(43)}😀tail`, `${'a'.repeat(43)}...`],
    ['an emoji ending at the cut stays', `${'a'.repeat(42)}😀tail`, `${'a'.repeat(42)}😀...`],
  ])('%s', (_name, raw, want) => {
    expect(cutMessage(raw)).toBe(want);
  });
});
