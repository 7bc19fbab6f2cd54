// Figures, durations, greetings and dates as the home and history pages show them.
import type { TranslationKey } from '../runtime';
import type { HistoryEntry } from './types';

export interface Duration {
  value: string;
  unit: TranslationKey;
}

/** Seconds as a whole number of seconds, whole minutes, or hours to one decimal. */
export function formatDuration(seconds: number): Duration {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  if (s < 60) return { value: String(Math.floor(s)), unit: 'home.timeSeconds' };
  if (s < 3600) return { value: String(Math.floor(s / 60)), unit: 'home.timeMinutes' };
  return { value: (Math.round(s / 360) / 10).toFixed(1), unit: 'home.timeHours' };
}

/** A count with the locale's digit grouping. */
export function formatCount(n: number, locale?: string): string {
  return new Intl.NumberFormat(locale).format(Number.isFinite(n) ? n : 0);
}

export function greetingKey(hour: number): TranslationKey {
  if (hour < 6) return 'home.greeting.lateNight';
  if (hour < 12) return 'home.greeting.morning';
  if (hour < 14) return 'home.greeting.noon';
  if (hour < 18) return 'home.greeting.afternoon';
  if (hour < 22) return 'home.greeting.evening';
  return 'home.greeting.night';
}

/** The name a user is greeted by, or null for none. */
export function greetingName(user: { display_name: string | null; email: string } | null): string | null {
  if (!user) return null;
  if (user.display_name) return user.display_name;
  const local = user.email.split('@')[0] ?? '';
  return local === '' ? null : local;
}

/**
 * Reads the stored local time "YYYY-MM-DD HH:MM:SS" by its fields (a date-time text is
 * read differently by different engines). Answers null for any other form.
 */
export function parseCreatedAt(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map((v) => (v === undefined ? 0 : Number(v)));
  const date = new Date(y, mo - 1, d, h, mi, s);
  return Number.isNaN(date.getTime()) || date.getMonth() !== mo - 1 ? null : date;
}

export function dayKeyOf(d: Date): string {
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

export type DayLabel = { key: 'history.today' | 'history.yesterday' } | { text: string };

export function dayLabel(d: Date, now: Date, locale?: string): DayLabel {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  const key = dayKeyOf(d);
  if (key === dayKeyOf(today)) return { key: 'history.today' };
  if (key === dayKeyOf(yesterday)) return { key: 'history.yesterday' };
  return { text: new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric' }).format(d) };
}

export function timeLabel(d: Date, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(d);
}

export interface TimelineItem {
  entry: HistoryEntry;
  date: Date | null;
  /** Set on the first entry of each day. */
  divider: DayLabel | null;
}

/** The entries in order, each first entry of a day carrying that day's divider. */
export function groupByDay(entries: readonly HistoryEntry[], now: Date, locale?: string): TimelineItem[] {
  const seen = new Set<string>();
  return entries.map((entry) => {
    const date = parseCreatedAt(entry.created_at);
    const key = date ? dayKeyOf(date) : `?${entry.created_at.slice(0, 10)}`;
    let divider: DayLabel | null = null;
    if (!seen.has(key)) {
      seen.add(key);
      divider = date ? dayLabel(date, now, locale) : { text: entry.created_at.slice(0, 10) };
    }
    return { entry, date, divider };
  });
}
