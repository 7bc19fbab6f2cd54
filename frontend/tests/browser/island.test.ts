import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { artifactPath, drawnLines, IslandPages, launch, serveDist, type IslandPage } from './harness';

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let pages: IslandPages;
let island: IslandPage | null = null;

beforeAll(async () => {
  server = await serveDist();
  browser = await launch();
  pages = new IslandPages(browser, server.origin);
});
afterAll(async () => {
  await pages?.close();
  await browser?.close();
  await server?.close();
});
afterEach(() => {
  // No page error and no console error (a refused script or style shows up here too).
  if (island) expect(island.errors).toEqual([]);
  island = null;
});

async function open(opts?: Parameters<IslandPages['open']>[0]): Promise<IslandPage> {
  island = await pages.open(opts);
  return island;
}

const cardClass = (p: IslandPage) => p.page.locator('.dynamic-island').getAttribute('class');
const commands = async (p: IslandPage) => (await p.log()).commands.map((c) => c.name);
const sizes = async (p: IslandPage) =>
  (await p.log()).windowOps.filter((o) => o.name === 'set_size').map((o) => [o.args.width, o.args.height]);

/** A desktop behind the transparent window, for the pictures only. */
function desktopBehind(p: IslandPage, scheme: 'dark' | 'light') {
  return p.page.evaluate((dark) => {
    document.documentElement.style.background = dark
      ? 'linear-gradient(135deg, #1f2b3a, #3a2f4a)'
      : 'linear-gradient(135deg, #dfe9f3, #f3e7e9)';
  }, scheme === 'dark');
}

const preview = {
  result_text: 'Bonjour le monde', raw_command: 'translate to French', intent: 'translate', target_type: 'selected_text',
};

async function toPreview(p: IslandPage) {
  await p.emit('command-mode-started', { has_target_text: true, target_text_preview: 'hello world', target_source: 'selected_text' });
  await p.emit('recording-started');
  await p.emit('processing-started');
  await p.emit('command-executing');
  await p.emit('command-result', preview);
}

/** An island whose dictation is being polished, the polish's `pieces` streamed in so far. */
async function polishing(...pieces: string[]) {
  const p = await open({ locale: 'en-US' });
  await p.emit('recording-started');
  await p.emit('processing-started');
  await p.emit('transcription-done', 'x');
  for (const piece of pieces) await p.emit('polish-streaming', piece);
  return { p, text: () => p.page.locator('.island-main-text').textContent() };
}

describe('island keys and clicks', () => {
  it('Esc cancels everything and shows idle at once, even when the core refuses', async () => {
    const p = await open();
    await p.fail('cancel_all', 'nothing to cancel');
    await p.emit('recording-started');
    await p.emit('transcription-streaming', 'hello');
    expect(await cardClass(p)).toContain('recording');
    await p.page.keyboard.press('Escape');
    expect(await commands(p)).toContain('cancel_all');
    expect(await cardClass(p)).toBe('dynamic-island idle');
  });

  it('Enter accepts only in the command preview', async () => {
    const p = await open();
    await p.emit('recording-started');
    await p.page.keyboard.press('Enter');
    expect(await commands(p)).not.toContain('command_accept');
    await toPreview(p);
    await p.page.keyboard.press('Enter');
    expect(await commands(p)).toEqual(['command_accept']);
    expect(await cardClass(p)).toContain('command-preview'); // moves only with the core's events
  });

  it('the preview buttons accept and discard', async () => {
    const p = await open();
    await toPreview(p);
    await p.page.getByRole('button', { name: /Insert/ }).click();
    await p.page.getByRole('button', { name: /Cancel/ }).click();
    expect(await commands(p)).toEqual(['command_accept', 'command_discard']);
  });

  it('a double click opens the dashboard', async () => {
    const p = await open();
    await p.page.locator('.dynamic-island').dblclick();
    expect(await commands(p)).toEqual(['show_dashboard']);
    expect(await cardClass(p)).toBe('dynamic-island idle');
  });
});

describe('island window size', () => {
  it('sizes the window from the card, only when the height changes, and again after a re-show', async () => {
    const p = await open();
    await expect.poll(() => sizes(p)).toEqual([[428, 44]]);
    await p.emit('recording-started');
    await expect.poll(() => sizes(p)).toEqual([[428, 44], [428, 96]]);
    // Level updates and a repeated start keep the card's height: no new size.
    await p.emit('audio-visualizer-update', { rms: 0.3, spectrum: new Array(24).fill(0.5) });
    await p.emit('recording-started');
    await p.tick(1100);
    await p.page.waitForTimeout(100); // a few real frames for any resize to be seen
    expect(await sizes(p)).toHaveLength(2);
    // The program hides the window and shows it again at 428 x 200; the page sets it back.
    for (const state of ['hidden', 'visible']) {
      await p.page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    }
    expect(await sizes(p)).toEqual([[428, 44], [428, 96], [428, 96]]);
  });

  it('grows with a long text and stops at 500 px', async () => {
    const p = await open();
    await p.emit('recording-started');
    await p.emit('processing-started');
    await p.emit('transcription-done', 'x');
    await p.emit('polish-streaming', 'A fairly long polished sentence that wraps. '.repeat(60));
    await expect.poll(async () => (await sizes(p)).at(-1)).toEqual([428, 500]);
  });
});

describe('island dragging', () => {
  async function pressOnCard(p: IslandPage) {
    const box = (await p.page.locator('.dynamic-island').boundingBox())!;
    const x = box.x + 30;
    const y = box.y + box.height / 2;
    await p.page.mouse.move(x, y);
    await p.page.mouse.down();
    return { x, y };
  }
  const dragStarts = async (p: IslandPage) =>
    (await p.log()).windowOps.filter((o) => o.name === 'start_dragging').length;

  it('starts a drag at 4 px, not before', async () => {
    const p = await open();
    await p.emit('recording-started');
    const { x, y } = await pressOnCard(p);
    await p.page.mouse.move(x + 3.9, y);
    expect(await dragStarts(p)).toBe(0);
    await p.page.mouse.move(x + 4, y);
    expect(await dragStarts(p)).toBe(1);
    expect(await cardClass(p)).toContain('is-dragging');
  });

  it('a release before 4 px is a click, and a press on a button never drags', async () => {
    const p = await open();
    const { x, y } = await pressOnCard(p);
    await p.page.mouse.move(x + 2, y);
    await p.page.mouse.up();
    await p.page.mouse.move(x + 40, y);
    expect(await dragStarts(p)).toBe(0);
    await toPreview(p);
    const accept = (await p.page.getByRole('button', { name: /Insert/ }).boundingBox())!;
    await p.page.mouse.move(accept.x + 5, accept.y + 5);
    await p.page.mouse.down();
    await p.page.mouse.move(accept.x + 60, accept.y + 30);
    await p.page.mouse.up();
    expect(await dragStarts(p)).toBe(0);
  });

  it('captures the place at each pause while the button is held, and once after the release', async () => {
    const p = await open();
    await p.answer('primary_button_down', true);
    const { x, y } = await pressOnCard(p);
    await p.page.mouse.move(x + 10, y);
    const captures = async () => (await commands(p)).filter((c) => c === 'capture_island_layout_from_window').length;
    await p.emit('window:moved', { x: 100, y: 20 });
    await p.tick(100);
    await p.emit('window:moved', { x: 120, y: 20 });
    await p.tick(179);
    expect(await captures()).toBe(0);
    await p.tick(1);
    expect(await captures()).toBe(1);
    await p.emit('window:moved', { x: 300, y: 20 });
    await p.tick(180);
    expect(await captures()).toBe(2);
    expect(await cardClass(p)).toContain('is-dragging');
    await p.answer('primary_button_down', false);
    await p.tick(180);
    expect(await captures()).toBe(3);
    expect(await cardClass(p)).not.toContain('is-dragging');
    // The program placing the window afterwards is no drag.
    await p.emit('window:moved', { x: 0, y: 0 });
    await p.tick(500);
    expect(await captures()).toBe(3);
  });

  it('a drag without any window move captures nothing and clears its flag 250 ms after the start answered', async () => {
    const p = await open();
    const { x, y } = await pressOnCard(p);
    await p.page.mouse.move(x + 8, y);
    await p.tick(249);
    expect(await cardClass(p)).toContain('is-dragging');
    await p.tick(1);
    expect(await cardClass(p)).not.toContain('is-dragging');
    expect(await commands(p)).not.toContain('capture_island_layout_from_window');
  });

  it('a failed start of a drag clears the flag and warns', async () => {
    const p = await open();
    await p.fail('start_dragging', 'no button is down');
    const warnings: string[] = [];
    p.page.on('console', (m) => {
      if (m.type() === 'warning') warnings.push(m.text());
    });
    const { x, y } = await pressOnCard(p);
    await p.page.mouse.move(x + 8, y);
    await p.tick(0);
    expect(await cardClass(p)).not.toContain('is-dragging');
    await p.tick(300);
    await p.emit('window:moved', { x: 5, y: 5 });
    await p.tick(300);
    expect(await commands(p)).not.toContain('capture_island_layout_from_window');
    expect(warnings.some((w) => w.startsWith('Failed to drag island window:'))).toBe(true);
  });
});

describe('island texts', () => {
  it('shows Chinese texts for a Chinese system and keeps values as text', async () => {
    const p = await open({ locale: 'zh-CN' });
    expect(await p.page.evaluate(() => document.documentElement.lang)).toBe('zh-CN');
    await p.emit('recording-started');
    await p.emit('context-detected', { window_info: null, category: 'Code' });
    expect(await p.page.locator('.island-state-label').textContent()).toBe('聆听中');
    expect(await p.page.locator('.island-badge.category').textContent()).toBe('代码');
    await p.emit('transcription-streaming', '<b>bold</b> & <img src=x>');
    expect(await p.page.locator('.island-main-text').textContent()).toBe('<b>bold</b> & <img src=x>');
    expect(await p.page.locator('.island-main-text b, .island-main-text img').count()).toBe(0);
  });

  it('a streamed text grows in its one text node; any other change replaces the text', async () => {
    const p = await open();
    await p.emit('recording-started');
    await p.emit('transcription-streaming', 'hello');
    await p.emit('processing-started');
    await p.emit('transcription-done', 'hello there');
    expect(await p.page.locator('.island-main-text').textContent()).toBe('hello there');
    await p.emit('polish-streaming', 'Hello');
    expect(await p.page.locator('.island-main-text').textContent()).toBe('Hello');
    // A live range inside the text: appending keeps it where it is, replacing the text's data
    // moves it to the start, so the engine is told only of the characters that came.
    await p.page.evaluate(() => {
      const node = document.querySelector('.island-main-text')!.firstChild as Text;
      const range = document.createRange();
      range.setStart(node, 3);
      Object.assign(window, { streamed: { node, range } });
    });
    const streamed = () =>
      p.page.evaluate(() => {
        const { node, range } = (window as any).streamed as { node: Text; range: Range };
        const box = document.querySelector('.island-main-text')!;
        return { same: box.firstChild === node && box.childNodes.length === 1, at: range.startOffset, text: box.textContent };
      });
    for (const piece of [', ', 'wor', 'ld', '! 你好']) await p.emit('polish-streaming', piece);
    expect(await streamed()).toEqual({ same: true, at: 3, text: 'Hello, world! 你好' });
    await p.emit('polish-done', 'Hello, world.');
    expect(await streamed()).toEqual({ same: true, at: 0, text: 'Hello, world.' });
    await p.emit('injection-done', { success: true });
    expect(await p.page.locator('.island-main-text').textContent()).toBe('Hello, world.');
  });

  it('a final text equal to the one before the last pieces replaces the pieces shown', async () => {
    const { p, text } = await polishing('One', ' two ');
    expect(await text()).toBe('One two ');
    await p.emit('polish-done', 'One');
    expect(await text()).toBe('One');
    await p.emit('injection-done', { success: true });
    expect(await text()).toBe('One');
  });

  it('a card drawn again while the polish streams shows the whole text so far, and the window grows with it', async () => {
    const { p, text } = await polishing('One', ' two');
    expect(await text()).toBe('One two');
    // The drag's flag and a context draw the card again between the pieces.
    const box = (await p.page.locator('.dynamic-island').boundingBox())!;
    await p.page.mouse.move(box.x + 30, box.y + box.height / 2);
    await p.page.mouse.down();
    await p.page.mouse.move(box.x + 40, box.y + box.height / 2);
    expect(await cardClass(p)).toContain('is-dragging');
    await p.emit('polish-streaming', ' three');
    await p.emit('context-detected', { window_info: null, category: 'Email' });
    expect(await p.page.locator('.island-badge.category').textContent()).toBe('Email');
    expect(await text()).toBe('One two three');
    await p.page.mouse.up();
    const line = ' and a sentence long enough to wrap the card onto one more line';
    for (let i = 0; i < 40; i++) await p.emit('polish-streaming', line);
    expect(await text()).toBe('One two three' + line.repeat(40));
    expect(await p.page.locator('.island-state-label').textContent()).toBe('Polishing');
    expect(await p.page.locator('.island-hint').count()).toBe(0);
    await expect.poll(async () => (await sizes(p)).at(-1)).toEqual([428, 500]);
    // It grew, never shrinking on the way; in how many steps depends on how the pieces fell
    // into the engine's frames, which a busy machine makes fewer.
    const heights = (await sizes(p)).map(([, h]) => h as number);
    expect(heights.length).toBeGreaterThan(1);
    expect([...heights].sort((a, b) => a - b)).toEqual(heights);
    await p.emit('polish-done', 'One two three.');
    expect(await text()).toBe('One two three.');
  });

  it('uses English elsewhere and counts the recording time', async () => {
    const p = await open({ locale: 'en-US' });
    expect(await p.page.evaluate(() => document.documentElement.lang)).toBe('en');
    await p.emit('recording-started');
    await p.tick(5_000);
    expect(await p.page.locator('.island-badge.time').textContent()).toBe('0:05');
    await p.emit('processing-started');
    await p.tick(5_000);
    expect(await p.page.locator('.island-badge.time').textContent()).toBe('0:05');
  });

  it('starts a new recording at 0:00, never showing the previous duration first', async () => {
    const p = await open();
    await p.emit('recording-started');
    await p.tick(7_000);
    await p.emit('processing-started');
    expect(await p.page.locator('.island-badge.time').textContent()).toBe('0:07');
    // What the time badge reads when the card first turns into the recording card.
    await p.page.evaluate(() => {
      const card = document.querySelector('.dynamic-island')!;
      const seen: string[] = [];
      (window as any).__firstTime = seen;
      new MutationObserver(() => {
        if (card.classList.contains('recording') && seen.length === 0) {
          seen.push(card.querySelector('.island-badge.time')?.textContent ?? '');
        }
      }).observe(card, { attributes: true, attributeFilter: ['class'] });
    });
    await p.emit('recording-started');
    await expect.poll(() => p.page.evaluate(() => (window as any).__firstTime)).toEqual(['0:00']);
    await p.tick(1_000);
    expect(await p.page.locator('.island-badge.time').textContent()).toBe('0:01');
  });

  it('starts the time again for a recording that begins while the one before still shows as recording', async () => {
    const p = await open();
    await p.emit('recording-started');
    await p.tick(7_500);
    expect(await p.page.locator('.island-badge.time').textContent()).toBe('0:07');
    await p.emit('recording-started');
    await expect.poll(() => p.page.locator('.island-badge.time').textContent()).toBe('0:00');
    await p.tick(999);
    expect(await p.page.locator('.island-badge.time').textContent()).toBe('0:00');
    await p.tick(1);
    expect(await p.page.locator('.island-badge.time').textContent()).toBe('0:01');
  });

  it('returns from an error to idle after 3 s', async () => {
    const p = await open();
    await p.emit('recording-error', 'STT 失败: connection reset by peer while streaming the recording');
    expect(await p.page.locator('.island-notice-subtitle').textContent()).toBe('STT 失败: connection reset by peer while strea...');
    await p.tick(2999);
    expect(await cardClass(p)).toContain('error');
    await p.tick(1);
    expect(await cardClass(p)).toBe('dynamic-island idle');
  });
});

describe('island notices', () => {
  const zhFailure = '语音服务器无法连接：连接被拒绝，请检查网络设置或代理配置后再试一次，如果问题仍然存在请联系我们的支持团队';
  const notices: [string, string, [string, unknown?][], string][] = [
    ['error-long', 'en-US', [['recording-error', 'Speech server unreachable: connection refused by 127.0.0.1:8443']],
      'Speech server unreachable: connection refuse...'],
    ['error-long', 'zh-CN', [['recording-error', zhFailure]], `${zhFailure.slice(0, 44)}...`],
    ['no-speech', 'en-US', [['no-speech-detected']], 'Move closer to the microphone and try again'],
    ['no-speech', 'zh-CN', [['no-speech-detected']], '请靠近麦克风，再试一次'],
    ['blocked', 'en-US', [['recording-blocked', '未检测到可编辑的输入框']], '未检测到可编辑的输入框'],
    ['blocked', 'zh-CN', [['recording-blocked', '未检测到可编辑的输入框']], '未检测到可编辑的输入框'],
    ['busy', 'en-US', [['still-processing']], 'Please wait a moment before starting again'],
    ['busy', 'zh-CN', [['still-processing']], '请稍候片刻再开始下一次输入'],
  ];

  for (const scheme of ['dark', 'light'] as const) {
    it.each(notices)(`shows the %s notice whole (%s, ${scheme})`, async (name, locale, events, subtitle) => {
      const p = await open({ locale, colorScheme: scheme });
      await desktopBehind(p, scheme);
      for (const [event, payload] of events) await p.emit(event, payload);
      await p.tick(20);
      expect(await p.page.locator('.island-notice-subtitle').textContent()).toBe(subtitle);
      // Neither line is cut: nothing overflows its box, sideways or below.
      const boxes = await p.page.locator('.island-notice-title, .island-notice-subtitle').evaluateAll((els) =>
        els.map((el) => [el.className, el.scrollWidth, el.clientWidth, el.scrollHeight, el.clientHeight] as const),
      );
      for (const [cls, sw, cw, sh, ch] of boxes) {
        expect(sw, cls).toBeLessThanOrEqual(cw);
        expect(sh, cls).toBeLessThanOrEqual(ch);
      }
      const card = (await p.page.locator('.dynamic-island').boundingBox())!;
      await p.page.screenshot({
        path: await artifactPath(`island-notice-${name}-${scheme}-${locale}.png`),
        clip: { x: 0, y: 0, width: 428, height: Math.ceil(card.height) + 8 },
      });
    });
  }
});

describe('island texts that wrap', () => {
  it('keeps the "..." of a cut failure on one line with the character before it', async () => {
    const p = await open({ locale: 'zh-CN' });
    // Cut messages of many widths, so that some of them end right at a line's end.
    const messages: string[] = [];
    for (let n = 0; n <= 44; ++n) messages.push('语'.repeat(n) + 'i'.repeat(50 - n), 'W'.repeat(n) + 'i'.repeat(50 - n));
    for (const message of messages) {
      await p.emit('recording-error', message);
      const subtitle = p.page.locator('.island-notice-subtitle');
      await expect.poll(() => subtitle.textContent()).toBe(`${message.slice(0, 44)}...`);
      const lines = await drawnLines(subtitle);
      const last = lines[lines.length - 1];
      expect(last.length >= 4 && last.endsWith('...'), `${message}: ${JSON.stringify(lines)}`).toBe(true);
    }
  });

  it.each([
    ['en-US', 'selected_text', 'Say an action, e.g.: translate to English, make it formal, summarize'],
    ['en-US', 'none', 'Say a command, e.g.: write a leave request, draft a summary'],
    ['zh-CN', 'selected_text', '说出操作，如：翻成英文、改正式一点、总结'],
    ['zh-CN', 'none', '说出命令，如：写一封请假邮件、帮我写个总结'],
  ] as const)('shows the command hint whole beside the keys (%s, target %s)', async (locale, source, hint) => {
    const p = await open({ locale });
    const selected = source === 'selected_text';
    await p.emit('command-mode-started', { has_target_text: selected, target_text_preview: selected ? 'hello world' : '', target_source: source });
    await p.emit('recording-started');
    const shown = p.page.locator('.island-action-hint');
    await expect.poll(() => shown.textContent()).toBe(hint);
    const [sw, cw, sh, ch] = await shown.evaluate((el) => [el.scrollWidth, el.clientWidth, el.scrollHeight, el.clientHeight]);
    expect(sw).toBeLessThanOrEqual(cw);
    expect(sh).toBeLessThanOrEqual(ch);
    // The keys stay whole inside the card.
    const card = (await p.page.locator('.dynamic-island').boundingBox())!;
    const keys = (await p.page.locator('.island-action-keys').boundingBox())!;
    expect(keys.x + keys.width).toBeLessThanOrEqual(card.x + card.width);
    await p.page.screenshot({
      path: await artifactPath(`island-command-hint-${locale}-${source}.png`),
      clip: { x: 0, y: 0, width: 428, height: Math.ceil(card.height) + 8 },
    });
  });
});

describe('island fade of the final states', () => {
  const done: [string, unknown?][] = [['recording-started'], ['polish-done', 'Done text.'], ['injection-done', { success: true, message: null }]];
  const failed: [string, unknown?][] = [['recording-started'], ['polish-done', 'Kept text.'], ['injection-done', { success: false, message: null }]];
  // The fade is read at chosen moments of its own timeline, not waited for.
  const lookAt = (p: IslandPage, ms: number) =>
    p.page.evaluate((t) => {
      const card = document.querySelector('.dynamic-island')!;
      const fade = card.getAnimations().find((a) => a instanceof CSSAnimation && a.animationName.startsWith('island-fade'));
      if (!fade) return null;
      fade.pause();
      fade.currentTime = t;
      const style = getComputedStyle(card);
      return { opacity: Number(style.opacity), transform: style.transform };
    }, ms);

  it.each([
    ['done', 1550, 1870, 2000, 'no-preference', done],
    ['injection-failed', 2750, 3110, 3200, 'no-preference', failed],
    ['done', 1550, 1870, 2000, 'reduce', done],
    ['injection-failed', 2750, 3110, 3200, 'reduce', failed],
  ] as const)('%s shows whole until %i ms and is gone at %i ms, before the window hides at %i ms (motion: %s)', async (state, start, end, hide, reducedMotion, events) => {
    const p = await open();
    await p.page.emulateMedia({ reducedMotion });
    for (const [event, payload] of events) await p.emit(event, payload);
    await p.page.locator(`.dynamic-island.${state}`).waitFor();
    expect(end).toBeLessThan(hide);
    for (const ms of [0, start / 2, start - 20]) expect((await lookAt(p, ms))?.opacity, `at ${ms} ms`).toBe(1);
    const halfway = (await lookAt(p, (start + end) / 2))!;
    expect(halfway.opacity).toBeGreaterThan(0);
    expect(halfway.opacity).toBeLessThan(1);
    // Without motion the card fades where it stands; otherwise it rises a little as it goes.
    if (reducedMotion === 'reduce') expect(halfway.transform).toBe('none');
    else expect(halfway.transform).not.toBe('none');
    expect((await lookAt(p, end))?.opacity).toBe(0);
    await p.page.emulateMedia({ reducedMotion: 'no-preference' });
  });
});

describe('island for a screen reader and without motion', () => {
  it('the state is a live region that a screen reader hears change', async () => {
    const p = await open({ locale: 'en-US' });
    await p.emit('recording-started');
    const status = p.page.getByRole('status');
    await expect.poll(() => status.count()).toBe(1);
    const recording = await status.textContent();
    expect(recording).toBe(await p.page.locator('.island-state-label').textContent());
    expect(recording).not.toBe('');
    await p.emit('processing-started');
    await expect.poll(() => status.textContent()).not.toBe(recording);
  });

  const animationOf = (p: IslandPage, selector: string) =>
    p.page.locator(selector).first().evaluate((el) => getComputedStyle(el).animationName);
  it.each([
    ['the idle pill', [], '.island-pill', 'island-breathe'],
    ['the recording indicator', ['recording-started'], '.island-indicator', 'island-pulse'],
    ['the command recording indicator', ['command-mode-started', 'recording-started'], '.island-indicator', 'island-pulse'],
  ] as const)('%s moves only when motion is welcome', async (_what, events, selector, animation) => {
    for (const reducedMotion of ['reduce', 'no-preference'] as const) {
      const p = await open();
      await p.page.emulateMedia({ reducedMotion });
      for (const event of events) {
        await p.emit(event, event === 'command-mode-started' ? { has_target_text: false, target_text_preview: null, target_source: 'none' } : undefined);
      }
      await p.page.locator(selector).first().waitFor();
      expect(await animationOf(p, selector), reducedMotion).toBe(reducedMotion === 'reduce' ? 'none' : animation);
      await p.page.emulateMedia({ reducedMotion: 'no-preference' });
    }
  });

  it('the working spinner keeps turning without motion: it says that work goes on', async () => {
    const p = await open();
    await p.page.emulateMedia({ reducedMotion: 'reduce' });
    await p.emit('recording-started');
    await p.emit('processing-started');
    expect(await animationOf(p, '.island-indicator')).toBe('island-spin');
    await p.page.emulateMedia({ reducedMotion: 'no-preference' });
  });
});

describe('island under the program\'s content policy', () => {
  it('may not connect to its own origin, and may show https images', async () => {
    const p = await open();
    const fetched = await p.page.evaluate(async () => {
      const violations: string[] = [];
      (window as any).__violations = violations;
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const outcome = await fetch('/island.html').then(() => 'loaded', () => 'refused');
      await new Promise<void>((done) => {
        const img = new Image();
        img.onload = img.onerror = () => done();
        img.src = 'https://127.0.0.1:9/avatar.png';
      });
      return outcome;
    });
    expect(fetched).toBe('refused');
    await expect.poll(() => p.page.evaluate(() => (window as any).__violations)).toEqual(['connect-src']);
    await p.page.waitForTimeout(200); // no late report for the image
    expect(await p.page.evaluate(() => (window as any).__violations)).toEqual(['connect-src']);
    p.errors.length = 0; // the refusal is reported on the console
  });
});

// Without a compositing manager nothing behind the window shows: the page paints the whole
// window in the card's colour of its theme, with square corners, so no black rectangle
// frames a light card. With one (or when the host does not say) the window stays clear.
describe('island without a compositing manager', () => {
  const look = (p: IslandPage) =>
    p.page.evaluate(() => {
      const card = document.querySelector('.dynamic-island') as HTMLElement;
      return {
        page: getComputedStyle(document.body).backgroundColor,
        root: getComputedStyle(document.documentElement).backgroundColor,
        corners: getComputedStyle(card).borderTopLeftRadius,
      };
    });
  it.each([
    ['dark', { composited: false }, { page: 'rgb(16, 18, 24)', root: 'rgb(16, 18, 24)', corners: '0px' }],
    ['light', { composited: false }, { page: 'rgb(255, 255, 255)', root: 'rgb(255, 255, 255)', corners: '0px' }],
    ['dark', { composited: true }, { page: 'rgba(0, 0, 0, 0)', root: 'rgba(0, 0, 0, 0)', corners: '26px' }],
    ['light', {}, { page: 'rgba(0, 0, 0, 0)', root: 'rgba(0, 0, 0, 0)', corners: '26px' }],
  ] as const)('%s, %j', async (scheme, config, want) => {
    const p = await open({ colorScheme: scheme, config });
    await p.emit('recording-started');
    await p.emit('transcription-streaming', 'Let me check the numbers');
    await p.tick(500);
    expect(await look(p)).toEqual(want);
    if ('composited' in config && !config.composited) {
      await p.page.screenshot({ path: await artifactPath(`island-not-composited-${scheme}.png`), clip: { x: 0, y: 0, width: 428, height: 140 } });
    }
  });
});

describe('island screenshots', () => {
  const states: [string, (p: IslandPage) => Promise<void>][] = [
    ['idle', async () => {}],
    ['recording', async (p) => {
      await p.emit('recording-started');
      await p.emit('context-detected', { window_info: null, category: 'Chat' });
      await p.emit('long-record-started');
      await p.emit('transcription-streaming', 'Let me check the numbers and get back to you');
      for (let i = 0; i < 12; i++) {
        const spectrum = Array.from({ length: 24 }, (_, b) => Math.max(0, 0.9 - b * 0.035) * (0.6 + 0.4 * Math.sin(i + b)));
        await p.emit('audio-visualizer-update', { rms: 0.12, spectrum });
        await p.tick(50);
      }
      await p.tick(2000);
    }],
    ['processing', async (p) => {
      await p.emit('recording-started');
      await p.emit('context-detected', { window_info: null, category: 'Email' });
      await p.tick(4000);
      await p.emit('processing-started');
    }],
    ['polishing', async (p) => {
      await p.emit('recording-started');
      await p.emit('processing-started');
      await p.emit('transcription-done', 'tell the boss im not feeling well today');
      await p.emit('polish-streaming', "Hi, I'm not feeling well today and would like to take the day off.");
    }],
    ['done', async (p) => {
      await p.emit('recording-started');
      await p.emit('context-detected', { window_info: null, category: 'Document' });
      await p.emit('polish-done', 'The quarterly report is attached; please review it before Friday.');
      await p.emit('injection-done', { success: true, message: null });
    }],
    ['injection-failed', async (p) => {
      await p.emit('recording-started');
      await p.emit('polish-done', 'See you at the station at seven.');
      await p.emit('injection-done', { success: false, message: null });
    }],
    ['command-preview', toPreview],
    ['command-recording', async (p) => {
      await p.emit('command-mode-started', { has_target_text: true, target_text_preview: 'The meeting is moved to Thursday afternoon.', target_source: 'selected_text' });
      await p.emit('recording-started');
      await p.tick(3000);
    }],
    ['error', async (p) => {
      await p.emit('recording-error', 'WS 连接超时 (10s)');
    }],
  ];

  const runs = [['en-US', 'dark'], ['en-US', 'light'], ['zh-CN', 'dark']] as const;
  for (const [locale, scheme] of runs) {
    {
      it(`saves the main states in ${scheme} (${locale})`, async () => {
        const p = await open({ locale, colorScheme: scheme });
        await desktopBehind(p, scheme);
        for (const [name, reach] of states) {
          await p.emit('recording-cancelled');
          await reach(p);
          await p.tick(20);
          // Freeze the animations at their start, so the final states' delayed fade and the
          // pulsing dots are pictured as they first appear.
          await p.page.evaluate(() => document.getAnimations().forEach((a) => {
            a.pause();
            a.currentTime = 0;
          }));
          const card = (await p.page.locator('.dynamic-island').boundingBox())!;
          await p.page.screenshot({
            path: await artifactPath(`island-${name}-${scheme}-${locale}.png`),
            clip: { x: 0, y: 0, width: 428, height: Math.min(500, Math.ceil(card.height) + 8) },
          });
        }
      });
    }
  }
});
