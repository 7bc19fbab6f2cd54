// Numbers behind the island's drawing: window height, waveform layout and bars, timer text.

export const WINDOW_WIDTH = 428;
export const MIN_WINDOW_HEIGHT = 44;
export const MAX_WINDOW_HEIGHT = 500;

/** The window height for a card height: the card rounded up plus 8 px, within 44..500. */
export function windowHeightFor(cardHeight: number): number {
  return Math.min(Math.max(Math.ceil(cardHeight) + 8, MIN_WINDOW_HEIGHT), MAX_WINDOW_HEIGHT);
}

/** Elapsed seconds as m:ss, without an hour field. */
export function formatElapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const BAR_WIDTH = 2.5;
export const BAR_GAP = 2;
export const BAR_PITCH = BAR_WIDTH + BAR_GAP;
export const CANVAS_HEIGHT = 18;
export const MAX_BAR = 14;
export const MIN_BAR = 2;

export interface WaveformLayout {
  count: number;
  half: number;
  /** x of the first bar's left edge. */
  start: number;
}

export function waveformLayout(width: number): WaveformLayout {
  const count = Math.max(0, Math.floor(width / BAR_PITCH));
  return { count, half: Math.floor(count / 2), start: (width - count * BAR_PITCH + BAR_GAP) / 2 };
}

/** The band distance a bar shows: the two middle bars the lowest band, outward the highest. */
export function barDistance(i: number, half: number): number {
  return i < half ? half - 1 - i : i - half;
}

/** One frame of smoothing towards the latest spectrum, scaled by the level. */
export function smoothTowards(smooth: number[], spectrum: readonly number[], level: number): number[] {
  const bands = Math.max(1, spectrum.length);
  const next = smooth.length === bands ? smooth.slice() : new Array<number>(bands).fill(0);
  for (let b = 0; b < bands; b++) {
    const target = (spectrum[b] ?? 0) * (0.6 + 4.5 * level);
    next[b] += (target - next[b]) * 0.25;
  }
  return next;
}

/** Bar heights in px for a slot width and the smoothed bands. */
export function barHeights(width: number, smooth: readonly number[]): number[] {
  const { count, half } = waveformLayout(width);
  const bands = Math.max(1, smooth.length);
  const heights: number[] = [];
  for (let i = 0; i < count; i++) {
    const t = barDistance(i, half) / Math.max(half, 1);
    const falloff = 1 - 0.6 * t * t;
    const p = t * (bands - 1);
    const j = Math.floor(p);
    const k = Math.min(j + 1, bands - 1);
    const w = p - j;
    const v = (smooth[j] ?? 0) * (1 - w) + (smooth[k] ?? 0) * w;
    heights.push(Math.max(MIN_BAR, v * MAX_BAR * falloff));
  }
  return heights;
}
