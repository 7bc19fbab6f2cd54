// The hotword pages' limits, vocabularies and rules.

export const MAX_HOTWORDS = 200;
export const MAX_TERM_LENGTH = 64;
export const CATEGORIES = [
  'person', 'company_product', 'project', 'client', 'tool', 'tech_term', 'finance_term', 'medical_term', 'game_term', 'other',
] as const;
export const SCENES = ['general', 'office', 'coding', 'finance', 'medical', 'gaming'] as const;

/** A term is valid when, trimmed, it has 1 to 64 characters. */
export function validTerm(term: string): boolean {
  const n = term.trim().length;
  return n >= 1 && n <= MAX_TERM_LENGTH;
}

export function formValid(term: string, scenes: readonly string[]): boolean {
  return validTerm(term) && scenes.length > 0;
}

/** Toggles a scene, keeping the order of selection; the last selected scene stays selected. */
export function toggleScene(scenes: readonly string[], scene: string): string[] {
  if (scenes.includes(scene)) return scenes.length === 1 ? [...scenes] : scenes.filter((s) => s !== scene);
  return [...scenes, scene];
}

/**
 * Where an arrow key moves the focus in a group of chips that is one Tab stop: the next or
 * the previous chip (round the ends), the first (Home) or the last (End); null for any
 * other key.
 */
export function chipStep(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
