import { describe, expect, it } from 'vitest';
import { chooseLanguage, fill, keysOf, markupPieces, tables, template, translate, type TranslationKey } from './i18n';

describe('language choice', () => {
  it.each([
    ['zh-CN', 'zh'], ['zh-TW', 'zh'], ['zh-HK', 'zh'], ['zh', 'zh'], ['zh-Hant-TW', 'zh'], ['ZH-cn', 'zh'],
    ['', 'en'], ['en-US', 'en'], ['en-GB', 'en'], ['ja-JP', 'en'], ['ko-KR', 'en'], ['z', 'en'],
  ])('%j gives %s', (reported, lang) => {
    expect(chooseLanguage(reported)).toBe(lang);
  });

  it('treats a missing language as English', () => {
    expect(chooseLanguage(undefined)).toBe('en');
    expect(chooseLanguage(null)).toBe('en');
  });
});

describe('translation tables', () => {
  const zhKeys = keysOf(tables.zh);
  const enKeys = keysOf(tables.en);

  // The specified 237 keys, plus the dashboard's texts that had none: the login page's
  // cancel control, browser failure line and site page failure line, the settings page's hotword card, capture cancel button and a microphone
  // that is not connected, the feedback
  // paste hints, errors and image removal button, and the notice of a sign-in kept for this run only.
  it('hold the same 253 keys in the same order', () => {
    expect(enKeys).toHaveLength(253);
    expect(zhKeys).toEqual(enKeys);
  });

  it('hold the group sizes of the key list', () => {
    const sizes = new Map<string, number>();
    for (const k of enKeys) sizes.set(k.split('.')[0], (sizes.get(k.split('.')[0]) ?? 0) + 1);
    expect(Object.fromEntries(sizes)).toEqual({
      login: 11, onboarding: 48, guard: 2, permission: 4, sidebar: 4, home: 24, history: 13,
      settings: 38, account: 4, island: 36, hotwords: 45, feedback: 24,
    });
  });

  it('have a text for every key in both languages', () => {
    for (const lang of ['zh', 'en'] as const) {
      for (const key of enKeys) expect(template(lang, key).trim(), `${lang} ${key}`).not.toBe('');
    }
  });

  it('use the same placeholders and tags in both languages', () => {
    const marks = (s: string) => [...s.matchAll(/\{\{\w+\}\}|<\/?\w+>/g)].map((m) => m[0]).sort();
    for (const key of enKeys) expect(marks(template('zh', key)), key).toEqual(marks(template('en', key)));
  });

  it('keep the texts the pages rely on', () => {
    expect(translate('en', 'history.count', { count: 1 })).toBe('1 entries');
    expect(translate('zh', 'home.headingWithName', { greeting: '早上好', name: '小王' })).toBe('早上好，小王');
    expect(translate('en', 'home.headingWithName', { greeting: 'Good morning', name: 'Ann' })).toBe('Good morning, Ann');
    for (const lang of ['zh', 'en'] as const) {
      expect(template(lang, 'onboarding.translation.instruction')).toBe(template(lang, 'onboarding.command.instruction'));
      expect(template(lang, 'onboarding.polish.instruction')).not.toBe(template(lang, 'onboarding.command.instruction'));
      expect(template(lang, 'island.hint.listening').endsWith('…')).toBe(true);
      expect(template(lang, 'settings.saving').endsWith('...')).toBe(true);
    }
  });
});

describe('lookup and placeholders', () => {
  it('falls back to English, then to the key itself', () => {
    expect(template('zh', 'island.cancel')).toBe('取消');
    expect(template('zh', 'no.such.key')).toBe('no.such.key');
    expect(template('en', 'island')).toBe('island'); // a group is not a text
    expect(template('en', 'island.toString')).toBe('island.toString');
  });

  it.each([
    ['{{count}} entries', { count: 3 }, '3 entries'],
    ['{{count}} entries', { count: 0.5 }, '0.5 entries'],
    ['{{a}} and {{a}}', { a: 'x' }, 'x and x'],
    ['{{ a }}!', { a: 'x' }, 'x!'],
    ['{{a}}{{b}}', { a: '{{b}}', b: 'B' }, '{{b}}B'],
    ['{{a}} {{missing}}', { a: '$&' }, '$& {{missing}}'],
    ['no placeholders', undefined, 'no placeholders'],
  ])('fill(%j, %j) = %j', (text, values, expected) => {
    expect(fill(text, values)).toBe(expected);
  });

  it('fills values as plain text', () => {
    const name = '<img src=x onerror=alert(1)>';
    expect(translate('en', 'home.headingWithName', { greeting: 'Hi', name })).toBe(`Hi, ${name}`);
  });
});

describe('markup pieces', () => {
  it('splits tags of the template and fills values inside the pieces', () => {
    expect(markupPieces(template('en', 'onboarding.command.instruction'), { key: 'Alt' })).toEqual([
      { text: 'Double-tap ' },
      { tag: 'strong', text: 'Alt' },
      { text: ', read the text below, then tap ' },
      { tag: 'strong', text: 'Alt' },
      { text: ' once more to insert' },
    ]);
    expect(markupPieces(template('zh', 'login.terms'))).toEqual([
      { text: '注册即表示您同意' },
      { tag: 'termsLink', text: '服务条款' },
      { text: '和' },
      { tag: 'privacyLink', text: '隐私政策' },
    ]);
  });

  it('never reads markup out of a value', () => {
    const key = '<strong>x</strong><kbd>y</kbd>';
    expect(markupPieces(template('en', 'onboarding.hotkey.desc'), { key })).toEqual([
      { text: 'We recommend using ' },
      { tag: 'kbd', text: key },
      { text: ', located at the bottom of your keyboard.' },
    ]);
    expect(markupPieces('Hello {{name}}', { name: '<b>bold</b>' })).toEqual([{ text: 'Hello <b>bold</b>' }]);
  });

  it('leaves unmatched tags as text', () => {
    expect(markupPieces('a <b>c')).toEqual([{ text: 'a <b>c' }]);
    expect(markupPieces('<a>x</b>')).toEqual([{ text: '<a>x</b>' }]);
  });
});

// Every key a page names is checked at compile time; this keeps the type honest.
const _typed: TranslationKey = 'island.phase.listening';
void _typed;
