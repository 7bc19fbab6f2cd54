import { describe, expect, it } from 'vitest';
import { barDistance, barHeights, formatElapsed, smoothTowards, waveformLayout, windowHeightFor } from './geometry';

describe('window height', () => {
  it.each([
    [36, 44], [88, 96], [30, 44], [88.2, 97], [492, 500], [900, 500], [0, 44],
  ])('a card of %d px gives %d px', (card, height) => {
    expect(windowHeightFor(card)).toBe(height);
  });
});

describe('elapsed time', () => {
  it.each([[0, '0:00'], [7, '0:07'], [59, '0:59'], [60, '1:00'], [65, '1:05'], [3600, '60:00'], [4500, '75:00']])(
    '%d s shows %s', (s, text) => expect(formatElapsed(s)).toBe(text),
  );
});

describe('waveform', () => {
  it.each([
    [180, 40, 20],
    [60, 13, 6],
  ])('a %d px slot holds %d bars, %d left of the middle', (width, count, half) => {
    const layout = waveformLayout(width);
    expect(layout.count).toBe(count);
    expect(layout.half).toBe(half);
    expect(layout.start).toBeCloseTo((width - count * 4.5 + 2) / 2);
  });

  it('mirrors the bands from the middle outward', () => {
    const d = Array.from({ length: 13 }, (_, i) => barDistance(i, 6));
    expect(d).toEqual([5, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6]);
  });

  it('shows the highest band at fall-off 0.4 on the outermost bar of a 60 px slot', () => {
    const smooth = Array.from({ length: 24 }, (_, b) => (b === 23 ? 1 : 0));
    const heights = barHeights(60, smooth);
    expect(heights[12]).toBeCloseTo(14 * 0.4);
  });

  it('never draws a bar below 2 px; an empty spectrum draws every bar at 2 px', () => {
    expect(barHeights(180, smoothTowards([], [], 0))).toEqual(new Array(40).fill(2));
    expect(Math.min(...barHeights(180, new Array(24).fill(0.01)))).toBe(2);
  });

  it('tends to band × 0.6 × 14 × fall-off at level 0', () => {
    let smooth: number[] = [];
    const spectrum = new Array(24).fill(1);
    for (let i = 0; i < 200; i++) smooth = smoothTowards(smooth, spectrum, 0);
    expect(smooth[0]).toBeCloseTo(0.6);
    expect(barHeights(180, smooth)[20]).toBeCloseTo(0.6 * 14);
  });

  it('smooths a quarter of the way each frame and restarts when the band count changes', () => {
    expect(smoothTowards([0, 0], [1, 2], 0)).toEqual([0.15, 0.3]);
    expect(smoothTowards([0.5, 0.5], [1, 1, 1], 0)).toHaveLength(3);
  });
});
