// The translator: two tables, a language chosen once from the system's language, texts
// looked up by dotted key with English as the fallback, placeholders filled as plain text.
import { en, type TranslationTable } from './locales/en';
import { zh } from './locales/zh';

export type Language = 'zh' | 'en';

type Leaves<T, Prefix extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : Leaves<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

/** Every translation key, as a dotted path. */
export type TranslationKey = Leaves<TranslationTable>;

/** Values filled into `{{name}}` placeholders. */
export type Values = Record<string, string | number>;

export const tables: Record<Language, TranslationTable> = { zh, en };

/** Every Chinese variant gets the Chinese table; anything else, or nothing, English. */
export function chooseLanguage(reported: string | null | undefined): Language {
  return (reported ?? '').toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

/** The document language tag for a table language. */
export function documentLanguage(lang: Language): string {
  return lang === 'zh' ? 'zh-CN' : 'en';
}

let current: Language = 'en';

/** The language chosen for this document. */
export function language(): Language {
  return current;
}

/** Chooses the language for this document and tells the document (fonts pick glyph forms by it). */
export function initLanguage(reported: string | null | undefined): Language {
  current = chooseLanguage(reported);
  if (typeof document !== 'undefined') document.documentElement.lang = documentLanguage(current);
  return current;
}

initLanguage(typeof navigator === 'undefined' ? '' : navigator.language);

/** Every key of a table, in table order. */
export function keysOf(table: unknown, prefix = ''): string[] {
  const out: string[] = [];
  for (const [k, v] of Object.entries(table as Record<string, unknown>)) {
    if (typeof v === 'string') out.push(prefix + k);
    else out.push(...keysOf(v, `${prefix}${k}.`));
  }
  return out;
}

function lookup(table: unknown, key: string): string | undefined {
  let node: unknown = table;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return typeof node === 'string' ? node : undefined;
}

/** The raw text of a key in a language, English when the language lacks it, else the key. */
export function template(lang: Language, key: string): string {
  return lookup(tables[lang], key) ?? lookup(tables.en, key) ?? key;
}

const placeholder = /\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;

/** Fills placeholders in one pass, so a value that looks like a placeholder stays as written. */
export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(placeholder, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

/** The text of a key in a given language with its placeholders filled. */
export function translate(lang: Language, key: TranslationKey, values?: Values): string {
  return fill(template(lang, key), values);
}

/** The text of a key in this document's language. */
export function t(key: TranslationKey, values?: Values): string {
  return translate(current, key, values);
}

/** A piece of a markup text: plain text, or text enclosed by a named tag. */
export type Piece = { text: string; tag?: undefined } | { text: string; tag: string };

const tagPattern = /<([A-Za-z][A-Za-z0-9]*)>([\s\S]*?)<\/\1>/g;

/**
 * Splits a text into plain and tagged pieces. Only the table's own text is parsed for tags;
 * placeholders are filled afterwards inside each piece, so markup inside a value stays text.
 */
export function markupPieces(text: string, values?: Values): Piece[] {
  const pieces: Piece[] = [];
  let last = 0;
  for (const m of text.matchAll(tagPattern)) {
    const at = m.index ?? 0;
    if (at > last) pieces.push({ text: fill(text.slice(last, at), values) });
    pieces.push({ tag: m[1], text: fill(m[2], values) });
    last = at + m[0].length;
  }
  if (last < text.length) pieces.push({ text: fill(text.slice(last), values) });
  return pieces;
}
