// What the island shows for a model: which card, its label, texts, hint and badges.
import { translate, type Language, type TranslationKey } from '../runtime/i18n';
import type { IslandModel, IslandState } from './state';

export type Card = 'idle' | 'live' | 'command' | 'notice';

export interface Badge {
  kind: 'category' | 'long';
  text: string;
}

export interface IslandView {
  card: Card;
  /** The state pill's label (live and command cards). */
  label: string;
  mainText: string;
  /** The hint, or empty when none is shown. */
  hint: string;
  /** Badges in order: category, long recording; `time` says whether the time badge shows. */
  badges: Badge[];
  time: boolean;
  /** The selected-text context preview (command states), or null. */
  contextPreview: { label: string; text: string } | null;
  /** The selected-text badge of the command card, or empty. */
  targetBadge: string;
  /** Notice title and subtitle. */
  title: string;
  subtitle: string;
}

const liveStates: ReadonlySet<IslandState> = new Set([
  'recording', 'command-recording', 'processing', 'transcribing', 'polishing',
  'command-executing', 'done', 'injection-failed',
]);

export const isRecordingState = (s: IslandState): boolean =>
  s === 'recording' || s === 'command-recording';

const categoryKeys: Record<string, TranslationKey> = {
  Email: 'island.category.Email',
  Chat: 'island.category.Chat',
  Code: 'island.category.CodeEditor',
  Document: 'island.category.Document',
};

function cardOf(state: IslandState): Card {
  if (state === 'idle') return 'idle';
  if (state === 'command-preview') return 'command';
  return liveStates.has(state) ? 'live' : 'notice';
}

function labelKey(m: IslandModel): TranslationKey | null {
  switch (m.state) {
    case 'recording': return m.liveTranscript ? 'island.phase.realtime' : 'island.phase.listening';
    case 'command-recording': return 'island.phase.command';
    case 'processing': return 'island.phase.processing';
    case 'transcribing': return 'island.phase.transcribed';
    case 'polishing': return 'island.phase.polishing';
    case 'command-executing': return 'island.phase.generating';
    case 'done': return 'island.phase.inserted';
    case 'injection-failed': return 'island.phase.insertFailed';
    case 'command-preview': return 'island.phase.commandResult';
    default: return null;
  }
}

function mainTextOf(m: IslandModel): string {
  switch (m.state) {
    case 'recording':
    case 'command-recording':
    case 'processing':
      return m.liveTranscript;
    case 'transcribing':
      return m.transcript || m.liveTranscript;
    case 'polishing':
      return m.polishText;
    case 'done':
    case 'injection-failed':
      return m.finalText || m.polishText;
    default:
      return '';
  }
}

function hintKey(m: IslandModel): TranslationKey | null {
  switch (m.state) {
    case 'recording': return 'island.hint.listening';
    case 'command-recording':
      return m.targetSource === 'selected_text' ? 'island.hint.commandSelected' : 'island.hint.commandGeneral';
    case 'processing': return 'island.hint.processingAudio';
    case 'polishing': return 'island.hint.polishingText';
    case 'command-executing': return 'island.hint.generating';
    default: return null;
  }
}

export function describe(m: IslandModel, lang: Language): IslandView {
  const tr = (key: TranslationKey) => translate(lang, key);
  const card = cardOf(m.state);
  const mainText = mainTextOf(m);
  const key = labelKey(m);
  let hint = '';
  if (m.state === 'injection-failed') {
    // A failed insertion says why, below whatever text was produced.
    hint = m.injectionMessage ?? tr('island.injectionFallback');
  } else {
    const hk = hintKey(m);
    if (hk && !mainText) hint = tr(hk);
  }

  const badges: Badge[] = [];
  if (card === 'live') {
    if (m.category !== null) {
      badges.push({ kind: 'category', text: tr(Object.hasOwn(categoryKeys, m.category) ? categoryKeys[m.category] : 'island.category.General') });
    }
    if (m.longRecording) badges.push({ kind: 'long', text: tr('island.longRecord') });
  }

  const showsPreview =
    (m.state === 'command-recording' || m.state === 'command-executing') &&
    m.commandMode && m.targetSource === 'selected_text' && m.targetPreview !== '';

  let title = '';
  let subtitle = '';
  switch (m.state) {
    case 'busy':
      title = tr('island.busyTitle');
      subtitle = tr('island.busySubtitle');
      break;
    case 'blocked':
      title = tr('island.blockedTitle');
      subtitle = m.blockedReason || tr('island.blockedSubtitle');
      break;
    case 'error':
      title = tr('island.errorTitle');
      subtitle = m.message || tr('island.errorFallback');
      break;
    case 'no-speech':
      title = tr('island.noSpeechTitle');
      subtitle = tr('island.noSpeechSubtitle');
      break;
  }

  return {
    card,
    label: key ? tr(key) : '',
    mainText: card === 'command' ? m.commandResult : mainText,
    hint,
    badges,
    time: card === 'live' && m.state !== 'done' && m.state !== 'injection-failed',
    contextPreview: showsPreview ? { label: tr('island.contextSelectedText'), text: m.targetPreview } : null,
    targetBadge: card === 'command' && m.targetType === 'selected_text' ? tr('island.targetSelectedText') : '',
    title,
    subtitle,
  };
}
