import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DragController, exceedsThreshold } from './drag';

// A scripted window: start-dragging and capture answers, the button state, a call log.
function setup(opts: { startFails?: boolean; captureFails?: boolean } = {}) {
  const log: string[] = [];
  let held = false;
  const drag = new DragController({
    startDragging: async () => {
      log.push('start');
      if (opts.startFails) throw new Error('no button down');
    },
    isPrimaryButtonDown: async () => held,
    captureLayout: async () => {
      log.push('capture');
      if (opts.captureFails) throw new Error('save failed');
    },
    setDragging: (on) => log.push(on ? 'dragging' : 'not-dragging'),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h),
    warn: (message) => log.push(`warn ${message}`),
  });
  return { drag, log, hold: (on: boolean) => (held = on) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('drag threshold', () => {
  it.each([[3.9, 0, false], [4, 0, true], [2.82, 2.82, false], [2.83, 2.83, true]])(
    'a move of (%d, %d) drags: %s', (dx, dy, drags) => expect(exceedsThreshold(dx, dy)).toBe(drags),
  );
});

describe('DragController', () => {
  it('captures at the first pause and ends when the button is already up', async () => {
    const { drag, log } = setup();
    drag.begin();
    await vi.advanceTimersByTimeAsync(0);
    drag.windowMoved();
    await vi.advanceTimersByTimeAsync(100);
    drag.windowMoved();
    await vi.advanceTimersByTimeAsync(179);
    expect(log).not.toContain('capture');
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toEqual(['dragging', 'start', 'capture', 'not-dragging']);
    drag.windowMoved(); // the program snapping the window: not a drag any more
    await vi.advanceTimersByTimeAsync(500);
    expect(log.filter((l) => l === 'capture')).toHaveLength(1);
  });

  it('captures again after every pause while the button is held, and once after the release', async () => {
    const { drag, log, hold } = setup();
    hold(true);
    drag.begin();
    drag.windowMoved();
    await vi.advanceTimersByTimeAsync(180);
    expect(log.filter((l) => l === 'capture')).toHaveLength(1);
    expect(drag.dragging).toBe(true);
    await vi.advanceTimersByTimeAsync(1000); // held still: nothing new to save
    expect(log.filter((l) => l === 'capture')).toHaveLength(1);
    drag.windowMoved();
    await vi.advanceTimersByTimeAsync(180);
    expect(log.filter((l) => l === 'capture')).toHaveLength(2);
    hold(false);
    await vi.advanceTimersByTimeAsync(180);
    expect(log.filter((l) => l === 'capture')).toHaveLength(3);
    expect(drag.dragging).toBe(false);
    expect(log.at(-1)).toBe('not-dragging');
  });

  it('ends a drag without any window move 250 ms after the start answered', async () => {
    const { drag, log } = setup();
    drag.begin();
    await vi.advanceTimersByTimeAsync(249);
    expect(drag.dragging).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(drag.dragging).toBe(false);
    expect(log).toEqual(['dragging', 'start', 'not-dragging']);
  });

  it('clears the flag at once when the start fails, and warns', async () => {
    const { drag, log } = setup({ startFails: true });
    drag.begin();
    await vi.advanceTimersByTimeAsync(0);
    expect(drag.dragging).toBe(false);
    expect(log).toEqual(['dragging', 'start', 'warn Failed to drag island window:', 'not-dragging']);
    await vi.advanceTimersByTimeAsync(500);
    expect(log).toHaveLength(4);
  });

  it('warns about a failed capture and still ends the drag', async () => {
    const { drag, log } = setup({ captureFails: true });
    drag.begin();
    drag.windowMoved();
    await vi.advanceTimersByTimeAsync(180);
    expect(log).toEqual(['dragging', 'start', 'capture', 'warn Failed to persist island layout:', 'not-dragging']);
  });

  it('captures nothing after it is disposed', async () => {
    const { drag, log } = setup();
    drag.begin();
    drag.windowMoved();
    drag.dispose();
    await vi.advanceTimersByTimeAsync(1000);
    expect(log).not.toContain('capture');
  });
});
