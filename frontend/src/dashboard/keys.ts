// The trigger keys a user may pick, by the keyboard event's physical key code, and their labels.

/** The 22 key codes that may be chosen; each names the trigger key of the same name. */
export const CAPTURABLE_KEYS: readonly string[] = [
  'AltLeft', 'AltRight', 'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'CapsLock', 'Space', 'Backquote',
  'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12', 'MetaLeft',
];

export function isCapturable(code: string): boolean {
  return CAPTURABLE_KEYS.includes(code);
}

const commonLabels: Record<string, string> = {
  AltLeft: 'Left Alt',
  AltRight: 'Right Alt',
  ControlLeft: 'Left Ctrl',
  ControlRight: 'Right Ctrl',
  ShiftLeft: 'Left Shift',
  ShiftRight: 'Right Shift',
  MetaLeft: 'Win',
};

/** The label the onboarding steps give a key; any other value is shown as it is. */
export function onboardingKeyLabel(key: string): string {
  return Object.hasOwn(commonLabels, key) ? commonLabels[key] : key;
}

/** The label of a key chip on the settings page. */
export function settingsKeyLabel(key: string): string {
  if (key === 'AltAny') return 'Alt';
  if (key === 'Backquote') return '`';
  return onboardingKeyLabel(key);
}
