// Saving the settings page's changes without writing back fields it did not edit.
import { isCapturable } from './keys';
import type { Settings } from './types';

/** The fields the settings page edits. */
export type EditedField = 'hotkey_trigger' | 'long_record_key' | 'command_mode_enabled' | 'activation_policy' | 'selected_microphone';

export type Edits = Partial<Pick<Settings, EditedField>>;

/**
 * The object to store: the core's current settings with only the user's edits applied, so a
 * change made elsewhere meanwhile (island position, hotwords, a stored "strict") survives.
 */
export function mergeEdits(current: Settings, edits: Edits): Settings {
  return { ...current, ...edits };
}

/** What the page shows: the stored settings, with a policy it does not offer shown as "smart". */
export function displayCopy(s: Settings): Settings {
  return s.activation_policy === 'smart' || s.activation_policy === 'relaxed' ? s : { ...s, activation_policy: 'smart' };
}

/** The result of one key press while a chip waits for a key. */
export type CaptureOutcome = { kind: 'cancel' } | { kind: 'take'; key: string } | { kind: 'ignore' };

/** What a key press does while a chip waits: Escape cancels, a capturable key is taken. */
export function captureOutcome(code: string, key: string): CaptureOutcome {
  if (key === 'Escape' || code === 'Escape') return { kind: 'cancel' };
  if (isCapturable(code)) return { kind: 'take', key: code };
  return { kind: 'ignore' };
}
