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
