// The onboarding flow against the scripted core.
import { describe, expect, it } from 'vitest';
import { coreState, type DashboardPage } from './dashboard-harness';
import { drawnLines } from './harness';
import { openDashboard, useDashboard } from './dashboard-setup';

useDashboard();

const fresh = () => coreState({ onboarded: {} });
const activeCalls = async (p: DashboardPage) => (await p.called('set_onboarding_active')).map((a) => a.active);
const suppressedCalls = async (p: DashboardPage) => (await p.called('set_hotkey_suppressed')).map((a) => a.suppressed);
const next = (p: DashboardPage, name = /Yes, continue|^Continue$/) => p.page.getByRole('button', { name }).click();

async function toStep(p: DashboardPage, step: number) {
  for (let i = 0; i < step; ++i) {
    await p.page.locator(`.onboarding-body[data-step="${i}"]`).waitFor();
    if (i >= 2) {
      await p.emit('polish-done', 'done');
    }
    await next(p);
  }
  await p.page.locator(`.onboarding-body[data-step="${step}"]`).waitFor();
}

describe('onboarding mode', () => {
  it('brackets the page, also when it redirects at once', async () => {
    const p = await openDashboard({ route: '/onboarding' });
    await expect.poll(() => p.route()).toBe('/');
    await p.page.locator('.home-page').waitFor();
    expect(await activeCalls(p)).toEqual([true, false]);
  });

  it('is switched off while the dashboard is hidden and on again when it shows', async () => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding' });
    await toStep(p, 1);
    expect(await activeCalls(p)).toEqual([true]);
    expect(await suppressedCalls(p)).toEqual([true]);
    await p.setVisible(false);
    await expect.poll(() => activeCalls(p)).toEqual([true, false]);
    expect(await suppressedCalls(p)).toEqual([true, false]);
    await p.setVisible(true);
    await expect.poll(() => activeCalls(p)).toEqual([true, false, true]);
    expect(await suppressedCalls(p)).toEqual([true, false, true]);
    // The step and its state are kept.
    expect(await p.page.locator('.onboarding-body').getAttribute('data-step')).toBe('1');
  });

  it('sets the translation instruction while its step shows, again after a hide, and clears it on leaving', async () => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding' });
    await toStep(p, 4);
    const instructions = async () => (await p.called('set_onboarding_command_instruction')).map((a) => a.instruction);
    expect(await instructions()).toEqual(['翻译成英文']);
    await p.setVisible(false);
    await p.setVisible(true);
    await expect.poll(instructions).toEqual(['翻译成英文', '', '翻译成英文']);
    await p.page.getByRole('button', { name: 'Back' }).click();
    await expect.poll(instructions).toEqual(['翻译成英文', '', '翻译成英文', '']);
  });

  it('finishing records the completion and opens home; leaving switches onboarding off', async () => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding' });
    await toStep(p, 5);
    await p.screenshot('onboarding-5-ready');
    await p.page.getByRole('button', { name: 'Start using Quilnex' }).click();
    await p.page.locator('.home-page').waitFor();
    expect(await p.called('set_onboarding_completed')).toEqual([{ completed: true }]);
    expect(await activeCalls(p)).toEqual([true, false]);
    expect(await p.route()).toBe('/');
  });
});

describe('microphone test', () => {
  it('keeps one level request in flight and moves the bars', async () => {
    const p = await openDashboard({ core: coreState({ onboarded: {}, rms: 0.2 }), route: '/onboarding', hold: ['get_audio_rms'] });
    await p.page.locator('.level-card').waitFor();
    await p.tick(200); // about twelve display frames
    expect(await p.heldCount('get_audio_rms')).toBe(1);
    expect((await p.called('get_audio_rms')).length).toBe(1);
    await p.release('get_audio_rms');
    await p.tick(50);
    expect((await p.called('get_audio_rms')).length).toBe(2);
    await p.hold('get_audio_rms', false);
    while (await p.release('get_audio_rms'));
    await p.tick(2000);
    const heights = async () => p.page.locator('.level-bar').evaluateAll((bars) => bars.map((b) => Number(b.getAttribute('data-height'))));
    await expect.poll(async () => (await heights()).every((h) => h > 55.9)).toBe(true);
    await p.screenshot('onboarding-0-mic-loud');
    await p.setCore({ rms: 0 });
    await p.tick(2000);
    await expect.poll(async () => (await heights()).every((h) => h < 4.01)).toBe(true);
    // The drawn height follows the level through a short style transition.
    const drawn = () => p.page.locator('.level-bar').first().evaluate((b) => b.getBoundingClientRect().height);
    await expect.poll(drawn).toBe(6);
  });

  it('starts the selector at the default device and saves a pick by name', async () => {
    const p = await openDashboard({
      core: coreState({ onboarded: {}, settings: { ...coreState().settings, selected_microphone: 'USB Headset' } }),
      route: '/onboarding',
    });
    await p.page.getByRole('button', { name: 'No, switch microphone' }).click();
    const selected = p.page.getByRole('option', { selected: true });
    expect(await selected.innerText()).toBe('Built-in Microphone (Default)');
    await p.screenshot('onboarding-0-mic-selector');
    await p.page.getByRole('option', { name: 'USB Headset' }).click();
    await expect.poll(async () => (await p.core()).settings.selected_microphone).toBe('USB Headset');
    await p.page.getByRole('button', { name: 'No, switch microphone' }).click();
    await p.page.getByRole('option', { name: /Built-in/ }).click();
    await expect.poll(async () => (await p.core()).settings.selected_microphone).toBe('Built-in Microphone');
  });
});

describe('trigger-key test', () => {
  it('lights the key while held, takes only table keys while listening and saves only the trigger key', async () => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding' });
    await toStep(p, 1);
    const lit = () => p.page.locator('.kb-key.lit').allInnerTexts();
    await p.page.keyboard.down('AltRight');
    await expect.poll(lit).toEqual(['Alt', 'Alt']);
    await p.screenshot('onboarding-1-hotkey-pressed');
    await p.page.keyboard.up('AltRight');
    await expect.poll(lit).toEqual([]);

    await p.page.getByRole('button', { name: 'No, change hotkey' }).click();
    await p.page.getByText('Press the key you want to use...').waitFor();
    // Somebody else changes the island layout meanwhile; the save keeps it.
    const layout = { mode: 'docked', dock_edge: 'left', dock_offset: 12, freeform_position: null, snap_enabled: false };
    await p.setCore({ settings: { ...(await p.core()).settings, island_layout: layout } });
    for (const key of ['KeyA', 'MetaRight', 'Tab']) await p.page.keyboard.press(key);
    expect(await p.called('save_settings')).toEqual([]);
    expect(await p.page.locator('.listening-box').count()).toBe(1);
    await p.page.keyboard.press('ControlLeft');
    await expect.poll(() => p.called('save_settings')).toHaveLength(1);
    const saved = (await p.called('save_settings'))[0].newSettings;
    expect(saved).toEqual({ ...coreState().settings, island_layout: layout, hotkey_trigger: 'ControlLeft' });
    await p.page.keyboard.down('ControlLeft');
    await expect.poll(lit).toEqual(['Ctrl', 'Ctrl', 'Ctrl', 'Ctrl']);
    await p.page.keyboard.up('ControlLeft');
  });

  it('shows a trigger key outside the table by its name and lights nothing', async () => {
    const p = await openDashboard({
      core: coreState({ onboarded: {}, settings: { ...coreState().settings, hotkey_trigger: 'AltAny' } }),
      route: '/onboarding',
    });
    await toStep(p, 1);
    await p.page.locator('.onboarding-kbd', { hasText: 'AltAny' }).waitFor();
    await p.page.keyboard.down('AltLeft');
    await p.tick(50);
    expect(await p.page.locator('.kb-key.lit').count()).toBe(0);
    await p.page.keyboard.up('AltLeft');
  });
});

describe('trigger-key test by keyboard', () => {
  const focusedIs = (p: DashboardPage, selector: string) =>
    p.page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector);
  /** Presses Tab until `selector` has the focus; fails when it never gets it. */
  async function tabTo(p: DashboardPage, selector: string) {
    for (let i = 0; i < 12; ++i) {
      if (await focusedIs(p, selector)) return;
      await p.page.keyboard.press('Tab');
    }
    expect(await focusedIs(p, selector), `focus on ${selector}`).toBe(true);
  }

  it.each([
    ['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark'],
  ] as const)('is finished with the keyboard alone (%s, %s)', async (locale, colorScheme) => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding', locale, colorScheme });
    await p.page.locator('.onboarding-body[data-step="0"] .step-buttons .btn-primary').click();
    await p.page.locator('.onboarding-body[data-step="1"]').waitFor();
    await tabTo(p, '.step-buttons .btn-outline');
    await p.page.keyboard.press('Space');
    await p.page.locator('.listening-box').waitFor();
    // Listening: Tab reaches the cancel button and Enter presses it, choosing nothing.
    await expect.poll(() => focusedIs(p, '.listening-box')).toBe(true);
    await p.page.keyboard.press('Tab');
    expect(await focusedIs(p, '.step-buttons .btn-outline')).toBe(true);
    await p.screenshot(`onboarding-1-hotkey-cancel-focused-${locale}-${colorScheme}`);
    await p.page.keyboard.press('Enter');
    await expect.poll(() => p.page.locator('.listening-box').count()).toBe(0);
    expect(await p.called('save_settings')).toEqual([]);
    // Started again from the keyboard, the next key pressed is the choice.
    expect(await focusedIs(p, '.step-buttons .btn-outline')).toBe(true);
    await p.page.keyboard.press('Enter');
    await p.page.locator('.listening-box').waitFor();
    await p.page.keyboard.press('F9');
    await expect.poll(() => p.page.locator('.listening-box').count()).toBe(0);
    await expect.poll(async () => (await p.core()).settings.hotkey_trigger).toBe('F9');
    await tabTo(p, '.step-buttons .btn-primary');
    await p.screenshot(`onboarding-1-hotkey-keyboard-${locale}-${colorScheme}`);
    await p.page.keyboard.press('Enter');
    await p.page.locator('.onboarding-body[data-step="2"]').waitFor();
    for (let step = 2; step < 5; ++step) {
      await p.emit('polish-done', 'done');
      // The step's Next is disabled, and skipped by Tab, until the page has taken the event.
      await expect.poll(() => p.page.locator('.step-buttons .btn-primary').isEnabled()).toBe(true);
      await tabTo(p, '.step-buttons .btn-primary');
      await p.page.keyboard.press('Enter');
      await p.page.locator(`.onboarding-body[data-step="${step + 1}"]`).waitFor();
    }
    // The closing tiles: every Chinese sub-label on one line, no character left alone on a second.
    if (locale === 'zh-CN') {
      const lines = await p.page.locator('.ready-tile-sub').evaluateAll((subs) =>
        subs.map((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight))),
      );
      expect(lines).toEqual([1, 1, 1]);
    }
    await p.screenshot(`onboarding-5-ready-${locale}-${colorScheme}`);
  });

  it('withholds the trigger key and every other key but Tab, Enter and Space; while listening all but Tab', async () => {
    const p = await openDashboard({
      core: coreState({ onboarded: {}, settings: { ...coreState().settings, hotkey_trigger: 'Space' } }),
      route: '/onboarding',
    });
    await toStep(p, 1);
    await p.page.evaluate(() => {
      (document.activeElement as HTMLElement | null)?.blur();
      const seen: [string, boolean][] = [];
      (window as any).__keys = seen;
      window.addEventListener('keydown', (e) => seen.push([e.code, e.defaultPrevented]));
    });
    const seen = () => p.page.evaluate(() => (window as any).__keys.splice(0));
    for (const key of ['Space', 'Enter', 'AltRight', 'KeyA', 'Escape', 'Tab']) await p.page.keyboard.press(key);
    expect(await seen()).toEqual([
      ['Space', true], ['Enter', false], ['AltRight', true], ['KeyA', true], ['Escape', true], ['Tab', false],
    ]);
    await p.page.getByRole('button', { name: 'No, change hotkey' }).click();
    await p.page.locator('.listening-box').waitFor();
    for (const key of ['Enter', 'KeyA']) await p.page.keyboard.press(key);
    await p.page.keyboard.press('Tab');
    expect(await seen()).toEqual([['Enter', true], ['KeyA', true], ['Tab', false]]);
    expect(await p.called('save_settings')).toEqual([]);
  });

  it.each([
    ['Esc, wherever the focus is', async (p: DashboardPage) => p.page.keyboard.press('Escape')],
    ['Space on the cancel button', async (p: DashboardPage) => {
      await p.page.keyboard.press('Tab');
      await p.page.keyboard.press('Space');
    }],
    ['Enter on the cancel button', async (p: DashboardPage) => {
      await p.page.keyboard.press('Tab');
      await p.page.keyboard.press('Enter');
    }],
  ] as const)('listening is cancelled by %s, and no key is chosen by it', async (_how, cancel) => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding' });
    await toStep(p, 1);
    await p.page.getByRole('button', { name: 'No, change hotkey' }).click();
    await p.page.locator('.listening-box').waitFor();
    await cancel(p);
    await expect.poll(() => p.page.locator('.listening-box').count()).toBe(0);
    await p.page.getByRole('button', { name: 'No, change hotkey' }).waitFor();
    // The focus is back on the button that started listening, not lost to the page's body
    // with the listening box that held it.
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.textContent ?? null)).toBe('No, change hotkey');
    expect(await p.called('save_settings')).toEqual([]);
    expect(await p.page.locator('.onboarding-kbd').innerText()).toBe('Right Alt');
    // Space is still a key one can choose, once listening again.
    await p.page.getByRole('button', { name: 'No, change hotkey' }).click();
    await p.page.locator('.listening-box').waitFor();
    await p.page.keyboard.press('Space');
    await expect.poll(async () => (await p.core()).settings.hotkey_trigger).toBe('Space');
  });

  it('a key held down since before listening is not chosen by its repeats', async () => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding' });
    await toStep(p, 1);
    await p.page.getByRole('button', { name: 'No, change hotkey' }).click();
    await p.page.locator('.listening-box').waitFor();
    await p.page.evaluate(() => {
      const box = document.querySelector('.listening-box')!;
      box.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', repeat: true, bubbles: true, cancelable: true }));
    });
    await p.tick(50);
    expect(await p.page.locator('.listening-box').count()).toBe(1);
    expect(await p.called('save_settings')).toEqual([]);
    await p.page.keyboard.press('F7');
    await expect.poll(async () => (await p.core()).settings.hotkey_trigger).toBe('F7');
  });
});

describe('demonstrations', () => {
  const card = (p: DashboardPage) => p.page.getByTestId('demo-result');
  const continueEnabled = (p: DashboardPage) => p.page.getByRole('button', { name: /^Continue$/ }).isEnabled();

  it.each([
    [2, 'polish-done', 'Dear boss, I am unwell today.', 'Dear boss, I am unwell today.'],
    [2, 'command-result', { result_text: 'ignored' }, null],
    [3, 'command-result', { result_text: '1. Tent\n2. Stove' }, '1. Tent\n2. Stove'],
    [3, 'polish-done', 'plain dictation', 'plain dictation'],
    [3, 'recording-error', 'STT 失败: x', '1、椅子\n2、露营车\n3、桌子\n零食'],
    [4, 'command-result', { result_text: 'See you Monday' }, 'See you Monday'],
    [4, 'recording-error', 'boom', "Let's sync up on this proposal again next Monday"],
  ])('step %i: %s shows %j', async (step, event, payload, shown) => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding' });
    await toStep(p, step);
    expect(await continueEnabled(p)).toBe(false);
    await p.emit('recording-started');
    await p.emit('processing-started');
    expect(await card(p).locator('.chat-placeholder').count()).toBe(1);
    await p.emit(event, payload);
    if (shown === null) {
      await p.tick(50);
      expect(await card(p).locator('.chat-placeholder').count()).toBe(1);
      expect(await continueEnabled(p)).toBe(false);
    } else {
      await expect.poll(() => card(p).innerText()).toBe(shown);
      expect(await continueEnabled(p)).toBe(true);
    }
  });

  it('falls back after 30 s without a result, counted again from a new start', async () => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding' });
    await toStep(p, 2);
    await p.tick(29_000);
    expect(await continueEnabled(p)).toBe(false);
    await p.emit('polish-done', 'first');
    await expect.poll(() => card(p).innerText()).toBe('first');
    await p.emit('recording-started');
    await p.emit('recording-cancelled');
    await expect.poll(() => continueEnabled(p)).toBe(false);
    await p.tick(29_900);
    expect(await continueEnabled(p)).toBe(false);
    await p.tick(200);
    await expect.poll(() => card(p).innerText()).toBe('老板您好，今日身体不适，希望可以请假一天');
    expect(await continueEnabled(p)).toBe(true);
  });

  it('names the trigger key from the settings', async () => {
    const p = await openDashboard({
      core: coreState({ onboarded: {}, settings: { ...coreState().settings, hotkey_trigger: 'F8' } }),
      route: '/onboarding',
    });
    await toStep(p, 3);
    await p.page.getByText('Double-tap F8 and start speaking...').waitFor();
    expect(await p.page.locator('.demo-title-row .keycap').allInnerTexts()).toEqual(['F8', 'F8']);
  });
});

describe('texts', () => {
  it.each([['zh-CN'], ['en-US']])('no step leaves a character or two alone on a last line, nor starts a line with punctuation (%s)', async (locale) => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding', locale });
    for (let step = 0; step < 6; ++step) {
      await p.page.locator(`.onboarding-body[data-step="${step}"]`).waitFor();
      const texts = p.page.locator('.step-title, .step-desc, .step-prompt, .instruction-box, .sample-box, .ready-desc, .ready-tile-sub');
      for (const text of await texts.all()) {
        const lines = (await drawnLines(text)).map((line) => line.trim());
        if (lines.length > 1) expect([...lines[lines.length - 1]].length, `step ${step}: ${JSON.stringify(lines)}`).toBeGreaterThan(2);
        // Nor does a line begin with the punctuation that ends the one before.
        for (const line of lines.slice(1)) expect(line, `step ${step}: ${JSON.stringify(lines)}`).not.toMatch(/^[,.;:!?，。；：！？、]/);
      }
      if (step >= 2 && step <= 4) await p.emit('polish-done', 'done');
      if (step < 5) await p.page.locator('.step-buttons .btn-primary').click();
    }
  });
});

describe('screenshots', () => {
  it.each([['light'], ['dark']] as const)('every step, %s', async (colorScheme) => {
    const p = await openDashboard({ core: fresh(), route: '/onboarding', colorScheme });
    const names = ['mic', 'hotkey', 'polish', 'command', 'translation', 'ready'];
    for (let step = 0; step < 6; ++step) {
      await p.page.locator(`.onboarding-body[data-step="${step}"]`).waitFor();
      if (step === 3) await p.emit('command-result', { result_text: '1、帐篷\n2、睡袋\n3、炉具' });
      if (step >= 2 && step <= 4) await p.emit('polish-done', step === 3 ? undefined : 'Boss, I am not feeling well today and would like a day off.');
      await p.tick(100);
      await p.screenshot(`onboarding-${step}-${names[step]}-${colorScheme}`);
      if (step < 5) await next(p);
    }
  });
});
