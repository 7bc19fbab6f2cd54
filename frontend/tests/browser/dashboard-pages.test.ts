// Home, history, settings and hotword pages against the scripted core.
import { describe, expect, it } from 'vitest';
import { coreState, defaultSettings, demoUser, type DashboardPage } from './dashboard-harness';
import { openDashboard, useDashboard } from './dashboard-setup';

useDashboard();

const entry = (id: number, polished: string, created_at: string, raw = `raw ${polished}`, context = 'chat') => ({
  id, created_at, raw_text: raw, polished_text: polished, context,
});
// The page's clock stands at 2026-01-05 09:00 UTC, the context's time zone.
const history = [
  entry(4, 'Morning notes about the Quilnex launch', '2026-01-05 08:12:00', 'morning notes', 'document'),
  entry(3, 'Shortly after midnight', '2026-01-05 00:03:00'),
  entry(2, 'Late evening message', '2026-01-04 23:58:00', 'late evening', ''),
  entry(1, 'An older email to the team', '2025-12-28 10:00:00', 'older email', 'email'),
];

describe('home page', () => {
  it.each([
    ['en-US', 'light'], ['zh-CN', 'light'], ['en-US', 'dark'],
  ] as const)('shows the figures (%s, %s)', async (locale, colorScheme) => {
    const p = await openDashboard({ core: coreState({ history }), locale, colorScheme });
    await p.page.locator('.saved-value').waitFor();
    if (locale === 'en-US') {
      expect(await p.page.locator('.home-heading').innerText()).toBe('Good morning, Ada');
      // 106 characters: 159 s saved = 2 min.
      expect(await p.page.locator('.saved-value').innerText()).toBe('2');
      expect(await p.page.locator('.metric-figure').allInnerTexts()).toEqual(['4', '424', '106 chars', '2 min']);
    }
    await p.screenshot(`home-${locale}-${colorScheme}`);
  });

  it('greets without a name, shows a name with markup as text, and the empty state with zeros', async () => {
    const p = await openDashboard({ core: coreState({ user: { ...demoUser, display_name: '<b>Eve</b>' } }) });
    await p.page.getByText('Good morning, <b>Eve</b>').waitFor();
    await p.page.getByText('Start using voice input').waitFor();
    expect(await p.page.locator('.metric-figure').allInnerTexts()).toEqual(['0', '0', '0 chars', '0 sec']);
    expect(await p.page.locator('.streak-badge').count()).toBe(0);
  });

  it('reads the figures again when it is opened', async () => {
    const p = await openDashboard({ core: coreState({ history: history.slice(0, 1) }) });
    await expect.poll(() => p.page.locator('.metric-figure').first().innerText()).toBe('1');
    // A stored command result announces nothing; the figures are read when home opens again.
    await p.setCore({ history });
    await p.goto('/settings');
    await p.page.locator('.settings-page').waitFor();
    await p.goto('/');
    await expect.poll(() => p.page.locator('.metric-figure').first().innerText()).toBe('4');
  });

  it('the summary card opens the history', async () => {
    const p = await openDashboard({ core: coreState({ history }) });
    await p.page.locator('.summary-card').click();
    await expect.poll(() => p.route()).toBe('/history');
  });
});

describe('history page', () => {
  const cards = (p: DashboardPage) => p.page.locator('.entry-polished').allInnerTexts();

  it('groups by day around midnight, newest first', async () => {
    const p = await openDashboard({ core: coreState({ history }), route: '/history' });
    await p.page.locator('.entry-card').first().waitFor();
    expect(await p.page.locator('.day-divider').allInnerTexts()).toEqual(['Today', 'Yesterday', 'Dec 28']);
    expect(await p.page.locator('.entry-time').allInnerTexts()).toEqual(['08:12 AM', '12:03 AM', '11:58 PM', '10:00 AM']);
    expect(await p.page.locator('.context-badge').allInnerTexts()).toEqual(['document', 'chat', 'email']);
    await p.screenshot('history-light');
  });

  it('shows what the core found, case-insensitively, with its count', async () => {
    const p = await openDashboard({ core: coreState({ history }), route: '/history' });
    await p.page.locator('.entry-card').first().waitFor();
    await p.page.getByPlaceholder('Search...').fill('quilnex');
    await expect.poll(() => cards(p)).toEqual(['Morning notes about the Quilnex launch']);
    expect(await p.page.locator('.history-count').innerText()).toBe('1 entries');
    expect((await p.called('get_history')).at(-1)).toEqual({ search: 'quilnex', limit: 100, offset: 0 });
    await p.page.getByPlaceholder('Search...').fill('nothing like this');
    await p.page.getByText('No history yet').waitFor();
    // A new dictation reloads with the search still in the field.
    await p.page.getByPlaceholder('Search...').fill('email');
    await expect.poll(() => cards(p)).toEqual(['An older email to the team']);
    await p.setCore({ history: [entry(5, 'Another email draft', '2026-01-05 08:59:00'), ...history] });
    await p.emit('history-added', null);
    await expect.poll(() => cards(p)).toEqual(['Another email draft', 'An older email to the team']);
    expect(await p.page.getByPlaceholder('Search...').inputValue()).toBe('email');
  });

  it('deletes an entry with its day divider and refreshes the statistics', async () => {
    const p = await openDashboard({ core: coreState({ history }), route: '/history' });
    await p.page.locator('.entry-card').first().waitFor();
    await p.clearCalls();
    await p.page.locator('.entry-card[data-id="1"]').hover();
    await p.page.locator('.entry-card[data-id="1"]').getByRole('button', { name: 'Delete this entry' }).click();
    await expect.poll(() => p.page.locator('.day-divider').allInnerTexts()).toEqual(['Today', 'Yesterday']);
    expect(await p.page.locator('.history-count').innerText()).toBe('3 entries');
    expect(await p.names()).toEqual(['delete_history_entry', 'get_stats_summary']);
  });

  it.each([[false], [true]])('clear all asks first (accepted: %s)', async (accept) => {
    const p = await openDashboard({ core: coreState({ history }), route: '/history' });
    await p.page.locator('.entry-card').first().waitFor();
    await p.page.getByPlaceholder('Search...').fill('email');
    await expect.poll(() => cards(p)).toHaveLength(1);
    p.acceptDialogs = accept;
    await p.page.getByRole('button', { name: 'Clear all' }).click();
    await expect.poll(() => p.dialogs).toEqual(['Clear all history? This cannot be undone.']);
    if (accept) {
      await p.page.getByText('No history yet').waitFor();
      expect((await p.core()).history).toEqual([]);
      await expect.poll(() => p.called('get_stats_summary')).toHaveLength(2);
    } else {
      await p.tick(50);
      expect(await p.called('clear_history')).toEqual([]);
      expect((await p.core()).history).toHaveLength(4);
    }
  });

  it('shows only the newest search\'s answer when the answers come out of order', async () => {
    const p = await openDashboard({ core: coreState({ history }), route: '/history' });
    await p.page.locator('.entry-card').first().waitFor();
    await p.hold('get_history');
    await p.page.getByPlaceholder('Search...').fill('quilnex');
    await p.page.getByPlaceholder('Search...').fill('email');
    await expect.poll(() => p.heldCount('get_history')).toBe(2);
    await p.release('get_history', undefined, undefined, true);
    await expect.poll(() => cards(p)).toEqual(['An older email to the team']);
    await p.release('get_history');
    await p.tick(50);
    expect(await cards(p)).toEqual(['An older email to the team']);
    expect(await p.page.locator('.history-count').innerText()).toBe('1 entries');
  });

  it.each([
    ['en-US', 'light'], ['en-US', 'dark'], ['zh-CN', 'light'], ['zh-CN', 'dark'],
  ] as const)('keeps a long unbroken word inside its card (%s, %s)', async (locale, colorScheme) => {
    const word = 'Supercalifragilistic'.repeat(15);
    const long = [entry(9, `Polished ${word}`, '2026-01-05 08:30:00', word, `scene-${word.slice(0, 60)}`), ...history.slice(0, 2)];
    const p = await openDashboard({ core: coreState({ history: long }), route: '/history', locale, colorScheme });
    const card = p.page.locator('.entry-card[data-id="9"]');
    await card.waitFor();
    const widths = await card.evaluate((el) =>
      [el, ...el.querySelectorAll('.entry-head, .entry-polished, .entry-raw')].map((e) => [e.className, e.scrollWidth, e.clientWidth] as const),
    );
    for (const [name, scroll, client] of widths) expect(scroll, name).toBeLessThanOrEqual(client);
    await p.screenshot(`history-long-word-${locale}-${colorScheme}`);
  });

  it('shows where the keyboard focus is in the search field', async () => {
    const p = await openDashboard({ core: coreState({ history }), route: '/history' });
    const field = p.page.locator('.search-field');
    const look = () => field.evaluate((el) => {
      const style = getComputedStyle(el);
      return `${style.borderColor} ${style.boxShadow} ${style.outlineStyle}`;
    });
    const before = await look();
    await p.page.getByPlaceholder('Search...').focus();
    expect(await look()).not.toBe(before);
  });

  it('coming back shows the full list under an empty search', async () => {
    const p = await openDashboard({ core: coreState({ history }), route: '/history' });
    await p.page.getByPlaceholder('Search...').fill('email');
    await expect.poll(() => cards(p)).toHaveLength(1);
    await p.goto('/');
    await p.page.locator('.home-page').waitFor();
    await p.goto('/history');
    await expect.poll(() => cards(p)).toHaveLength(4);
    expect(await p.page.getByPlaceholder('Search...').inputValue()).toBe('');
  });
});

describe('settings page', () => {
  const saves = (p: DashboardPage) => p.called('save_settings');
  const open = async (settings = defaultSettings()) => {
    const p = await openDashboard({ core: coreState({ settings }), route: '/settings' });
    await p.page.locator('.settings-page').waitFor();
    await p.tick(20);
    return p;
  };

  it('loading saves nothing; three toggles within 300 ms save once, the final value', async () => {
    const p = await open();
    await p.tick(2000);
    expect(await saves(p)).toEqual([]);
    const toggle = p.page.getByRole('switch', { name: 'Command Mode' });
    for (let i = 0; i < 3; ++i) {
      await toggle.click();
      await p.tick(100);
    }
    await p.tick(400);
    await expect.poll(() => saves(p)).toHaveLength(1);
    expect((await saves(p))[0].newSettings.command_mode_enabled).toBe(false);
    await p.page.locator('.save-status.saved').waitFor();
    await p.screenshot('settings-light');
    await p.tick(2100);
    await p.page.locator('.save-status.idle').waitFor();
  });

  it('keeps a change made elsewhere and a stored "strict" policy the user did not touch', async () => {
    const p = await open({ ...defaultSettings(), activation_policy: 'strict' });
    expect(await p.page.getByRole('radio', { name: /Smart/ }).isChecked()).toBe(true);
    const layout = { mode: 'freeform', dock_edge: 'top', dock_offset: 0, freeform_position: { x: 5, y: 6 }, snap_enabled: true };
    const words = [{ id: 'h1', term: 'Quilnex', category: 'other', scenes: ['general'], enabled: true }];
    await p.setCore({ settings: { ...(await p.core()).settings, island_layout: layout, user_hotwords: words } });
    await p.page.getByRole('switch', { name: 'Command Mode' }).click();
    await p.tick(600);
    await expect.poll(() => saves(p)).toHaveLength(1);
    const saved = (await saves(p))[0].newSettings;
    expect(saved).toEqual({ ...defaultSettings(), activation_policy: 'strict', island_layout: layout, user_hotwords: words, command_mode_enabled: false });
    await p.page.getByRole('radio', { name: /Always On/ }).check();
    await p.tick(600);
    await expect.poll(() => saves(p)).toHaveLength(2);
    expect((await saves(p))[1].newSettings.activation_policy).toBe('relaxed');
  });

  it('a change less than 500 ms before leaving is saved on leaving', async () => {
    const p = await open();
    await p.page.getByRole('switch', { name: 'Command Mode' }).click();
    await p.tick(100);
    await p.page.getByRole('link', { name: 'Home' }).click();
    await p.page.locator('.home-page').waitFor();
    await expect.poll(() => saves(p)).toHaveLength(1);
    expect((await p.core()).settings.command_mode_enabled).toBe(false);
  });

  it('captures keys: Esc cancels, other keys are ignored, table keys are taken', async () => {
    const p = await open();
    const trigger = p.page.getByTestId('trigger-row');
    await trigger.getByRole('button', { name: 'Right Alt' }).click();
    await trigger.getByText('Press a key...').waitFor();
    await p.screenshot('settings-capturing');
    for (const key of ['Tab', 'Enter', 'KeyA', 'MetaRight']) await p.page.keyboard.press(key);
    await trigger.getByText('Press a key...').waitFor();
    await p.page.keyboard.press('Escape');
    await trigger.getByRole('button', { name: 'Right Alt' }).waitFor();
    await trigger.getByRole('button', { name: 'Right Alt' }).click();
    await p.page.keyboard.press('F8');
    await trigger.getByRole('button', { name: 'F8' }).waitFor();
    await p.page.getByText('Double-tap F8 to enter', { exact: false }).waitFor();
    const long = p.page.getByTestId('long-record-row');
    await long.getByRole('button', { name: 'Space', exact: true }).click();
    await p.page.keyboard.press('AltRight');
    await long.getByRole('button', { name: 'Right Alt' }).waitFor();
    await p.tick(600);
    await expect.poll(() => saves(p)).toHaveLength(1);
    const saved = (await saves(p))[0].newSettings;
    expect([saved.hotkey_trigger, saved.long_record_key]).toEqual(['F8', 'AltRight']);
  });

  it('while capturing with a non-default trigger, Tab and Enter neither move the focus nor press a button', async () => {
    const p = await open({ ...defaultSettings(), hotkey_trigger: 'F8', long_record_key: 'F9' });
    const trigger = p.page.getByTestId('trigger-row');
    // Started from the keyboard, as a keyboard user would.
    await trigger.getByRole('button', { name: 'F8' }).focus();
    await p.page.keyboard.press('Enter');
    await trigger.getByText('Press a key...').waitFor();
    const focused = () => p.page.evaluate(() => {
      const el = document.activeElement;
      return el ? `${el.tagName} ${el.className} ${el.textContent}` : '';
    });
    const before = await focused();
    for (const key of ['Tab', 'Enter', 'Tab', 'Enter']) {
      await p.page.keyboard.press(key);
      expect(await focused(), key).toBe(before);
    }
    await trigger.getByText('Press a key...').waitFor();
    expect(await p.page.locator('.chip.capturing').count()).toBe(1);
    await p.tick(600);
    expect(await saves(p)).toEqual([]);
    await p.page.keyboard.press('Escape');
    await trigger.getByRole('button', { name: 'F8' }).waitFor();
    expect(await p.page.getByTestId('long-record-row').getByRole('button', { name: 'F9' }).count()).toBe(1);
  });

  it('names its ✕ buttons', async () => {
    const p = await open({ ...defaultSettings(), hotkey_trigger: 'F8' });
    await p.page.getByRole('button', { name: 'Reset to default', exact: true }).click();
    await p.page.getByTestId('trigger-row').getByRole('button', { name: 'Right Alt' }).waitFor();
    await p.page.getByRole('button', { name: 'Reset to default (Space)' }).waitFor();
    await p.page.getByTestId('trigger-row').getByRole('button', { name: 'Right Alt' }).click();
    await p.page.getByRole('button', { name: 'Stop recording a key' }).dispatchEvent('mousedown');
    await p.page.getByTestId('trigger-row').getByRole('button', { name: 'Right Alt' }).waitFor();
  });

  it.each(['dark', 'light'] as const)('draws the unselected radio as the chips are, not as the toolkit\'s control (%s)', async (colorScheme) => {
    const p = await openDashboard({ core: coreState(), route: '/settings', colorScheme });
    await p.page.locator('.settings-page').waitFor();
    const look = (selector: string) => p.page.locator(selector).first().evaluate((e) => {
      const s = getComputedStyle(e);
      return { appearance: s.appearance, background: s.backgroundColor, border: s.borderTopColor };
    });
    const chip = await look('.chip');
    const unselected = await look('.radio-option:not(.selected) input');
    expect(unselected).toEqual({ appearance: 'none', background: chip.background, border: chip.border });
    const selected = await p.page.locator('.radio-option.selected input').evaluate((e) => getComputedStyle(e).borderTopColor);
    expect(selected).not.toBe(chip.border);
    await p.page.locator('.radio-option').first().scrollIntoViewIfNeeded();
    await p.screenshot(`settings-radio-${colorScheme}`);
  });

  it.each([
    ['en-US', 'light', 'Old Headset (not connected)', 'Old Headset is not connected. Voice input uses the system default until it is connected again.'],
    ['zh-CN', 'dark', 'Old Headset (未连接)', 'Old Headset 未连接，重新连接前语音输入使用系统默认麦克风。'],
  ] as const)('shows a saved microphone that is not connected as not connected (%s, %s), and the system default can be chosen', async (locale, colorScheme, option, warning) => {
    const p = await openDashboard({
      core: coreState({ settings: { ...defaultSettings(), selected_microphone: 'Old Headset' } }), route: '/settings', locale, colorScheme, hold: ['list_audio_devices'],
    });
    await p.page.locator('.settings-page').waitFor();
    const select = p.page.getByRole('combobox');
    // Until the devices are listed, nothing is known to be missing.
    expect(await select.locator('option').allInnerTexts()).toContain('Old Headset');
    expect(await p.page.locator('.mic-missing').count()).toBe(0);
    await p.hold('list_audio_devices', false);
    await p.release('list_audio_devices');
    await expect.poll(() => select.locator('option').allInnerTexts()).toHaveLength(4);
    const texts = await select.locator('option').allInnerTexts();
    expect(texts[1]).toBe(option);
    expect(await select.inputValue()).toBe('Old Headset');
    expect(await select.locator('option').nth(1).isDisabled()).toBe(true);
    expect(await p.page.locator('.mic-missing').innerText()).toBe(warning);
    await p.page.locator('.mic-missing').scrollIntoViewIfNeeded();
    await p.screenshot(`settings-mic-not-connected-${locale}-${colorScheme}`);
    // Nothing was saved by showing it; the user's choice of the system default is.
    await p.tick(600);
    expect(await saves(p)).toEqual([]);
    await select.selectOption('');
    await p.tick(600);
    await expect.poll(async () => (await p.core()).settings.selected_microphone).toBeNull();
    expect((await select.locator('option').allInnerTexts()).join('|')).not.toContain('Old Headset');
    expect(await p.page.locator('.mic-missing').count()).toBe(0);
  });

  it('lists microphones; the system default stores null; an empty list warns and refreshes', async () => {
    const p = await open({ ...defaultSettings(), selected_microphone: 'USB Headset' });
    const select = p.page.getByRole('combobox', { name: 'Microphone' });
    expect(await select.locator('option').allInnerTexts()).toEqual([
      'System default (Built-in Microphone)', 'Built-in Microphone (Default)', 'USB Headset',
    ]);
    expect(await select.inputValue()).toBe('USB Headset');
    await select.selectOption('');
    await p.tick(600);
    await expect.poll(async () => (await p.core()).settings.selected_microphone).toBeNull();
    await p.setCore({ devices: [] });
    await p.page.getByRole('button', { name: 'Refresh devices' }).click();
    await p.page.getByText('No microphone detected', { exact: false }).waitFor();
  });

  it('a failed save shows the error for 3 s and the next change saves again', async () => {
    const p = await open();
    await p.fail('save_settings', 'IO error: disk full');
    await p.page.getByRole('switch', { name: 'Command Mode' }).click();
    await p.tick(600);
    await p.page.locator('.save-status.error').waitFor();
    await p.tick(3100);
    await p.page.locator('.save-status.idle').waitFor();
    await p.fail('save_settings', null);
    await p.page.getByRole('switch', { name: 'Command Mode' }).click();
    await p.tick(600);
    await p.page.locator('.save-status.saved').waitFor();
    p.errors.length = 0;
  });

  it('the link cards open the hotwords and the feedback form', async () => {
    const p = await open();
    await p.page.getByRole('button', { name: /Personal Hotwords/ }).click();
    await expect.poll(() => p.route()).toBe('/hotwords');
    await p.goto('/settings');
    await p.page.getByRole('button', { name: /Feedback/ }).focus();
    await p.page.keyboard.press('Enter');
    await expect.poll(() => p.route()).toBe('/feedback');
  });
});

describe('hotword pages', () => {
  const words = [
    { id: 'h1', term: 'Quilnex', category: 'company_product', scenes: ['general'], enabled: true, created_at: 'c', updated_at: 'u', needs_sync: false },
    { id: 'h2', term: 'Ada Lovelace', category: 'person', scenes: [], enabled: false, created_at: 'c', updated_at: 'u', needs_sync: false },
    { id: 'h3', term: 'zork', category: 'made_up', scenes: ['gaming'], enabled: true },
  ];

  it('lists the entries, switches one optimistically and rolls back on failure', async () => {
    const p = await openDashboard({ core: coreState({ hotwords: words }), route: '/hotwords' });
    await p.page.getByText('3 / 200 hotwords, 2 enabled').waitFor();
    expect(await p.page.locator('.hotword-table .badge').allInnerTexts()).toEqual(['Company / Product', 'Person', 'made_up']);
    await p.screenshot('hotwords-light');
    await p.hold('update_hotword');
    await p.page.getByRole('switch', { name: 'Quilnex' }).click();
    expect(await p.page.getByRole('switch', { name: 'Quilnex' }).getAttribute('aria-checked')).toBe('false');
    await p.release('update_hotword', undefined, '热词不存在: h1');
    await expect.poll(() => p.page.getByRole('switch', { name: 'Quilnex' }).getAttribute('aria-checked')).toBe('true');
    await p.page.getByText('热词不存在: h1').waitFor();
    expect(await p.called('update_hotword')).toEqual([{ hotword: { ...words[0], enabled: false } }]);
    expect(await p.called('sync_hotwords')).toEqual([]);
  });

  it('deletes with a success note for 3 s', async () => {
    const p = await openDashboard({ core: coreState({ hotwords: words }), route: '/hotwords' });
    await p.page.locator('tr[data-id="h3"]').getByRole('button', { name: 'Delete' }).click();
    await p.page.getByText('Hotword deleted').waitFor();
    await p.tick(2000);
    await p.page.locator('tr[data-id="h2"]').getByRole('button', { name: 'Delete' }).click();
    await p.tick(2000);
    expect(await p.page.getByText('Hotword deleted').count()).toBe(1);
    await p.tick(1100);
    await expect.poll(() => p.page.getByText('Hotword deleted').count()).toBe(0);
  });

  it('adds: validates the term, keeps the scene order, saves trimmed and then syncs', async () => {
    const p = await openDashboard({ core: coreState({ hotwords: [] }), route: '/hotwords/edit' });
    const save = p.page.getByRole('button', { name: 'Save' });
    const input = p.page.getByPlaceholder('Enter a term, e.g. Quilnex');
    expect(await p.page.getByRole('radio', { name: 'Other' }).getAttribute('aria-checked')).toBe('true');
    expect(await p.page.getByRole('switch').count()).toBe(0);
    await input.fill('   ');
    expect(await save.isDisabled()).toBe(true);
    await input.fill('x'.repeat(70));
    expect((await input.inputValue()).length).toBe(64);
    expect(await save.isEnabled()).toBe(true);
    await input.fill('  Kubernetes  ');
    expect(await p.page.locator('.term-counter').innerText()).toBe('14 / 64');
    await p.page.getByRole('button', { name: 'General', exact: true }).click(); // the last one stays
    await p.page.getByRole('button', { name: 'Coding' }).click();
    await p.page.getByRole('button', { name: 'Office' }).click();
    await p.page.getByRole('radio', { name: 'Tech term' }).click();
    await p.screenshot('hotword-edit-light');
    await input.press('Enter');
    await expect.poll(() => p.route()).toBe('/hotwords');
    expect(await p.called('add_hotword')).toEqual([{ term: 'Kubernetes', category: 'tech_term', scenes: ['general', 'coding', 'office'] }]);
    expect(await p.names()).toContain('sync_hotwords');
    await p.page.getByText('1 / 200 hotwords, 1 enabled').waitFor();
  });

  it('edits an entry without scenes as "general", then updates and syncs', async () => {
    const p = await openDashboard({ core: coreState({ hotwords: words }), route: '/hotwords' });
    await p.page.getByRole('button', { name: 'Ada Lovelace' }).click();
    await p.page.getByRole('heading', { name: 'Edit Hotword' }).waitFor();
    expect(await p.page.getByRole('button', { name: 'General', exact: true }).getAttribute('aria-pressed')).toBe('true');
    await p.page.getByRole('switch', { name: 'Enabled' }).click();
    await p.page.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => p.route()).toBe('/hotwords');
    expect(await p.called('update_hotword')).toEqual([{ hotword: { ...words[1], scenes: ['general'], enabled: true } }]);
    expect(await p.names()).toContain('sync_hotwords');
  });

  it('each chip row is one Tab stop, moved through with the arrow keys', async () => {
    const p = await openDashboard({ core: coreState({ hotwords: [] }), route: '/hotwords/edit' });
    const input = p.page.getByPlaceholder('Enter a term, e.g. Quilnex');
    await input.fill('Ada');
    const focused = () => p.page.evaluate(() => document.activeElement?.textContent ?? '');
    const checked = () => p.page.getByRole('radio', { checked: true }).innerText();
    // Tab from the term lands on the chosen category; the arrows choose as they move.
    await input.press('Tab');
    expect(await focused()).toBe('Other');
    await p.page.keyboard.press('ArrowRight');
    expect([await focused(), await checked()]).toEqual(['Person', 'Person']);
    await p.page.keyboard.press('ArrowLeft');
    expect([await focused(), await checked()]).toEqual(['Other', 'Other']);
    await p.page.keyboard.press('Home');
    await p.page.keyboard.press('ArrowDown');
    expect([await focused(), await checked()]).toEqual(['Company / Product', 'Company / Product']);
    // One Tab leaves the row for the scenes, where the arrows move without choosing and Space toggles.
    await p.page.keyboard.press('Tab');
    expect(await focused()).toBe('General');
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('ArrowRight');
    expect(await focused()).toBe('Coding');
    await p.page.keyboard.press('Space');
    await p.page.keyboard.press('End');
    expect(await focused()).toBe('Gaming');
    await p.page.keyboard.press('ArrowRight');
    expect(await focused()).toBe('General');
    await p.page.keyboard.press('Enter');
    const pressed = await p.page.locator('.chip-row[role="group"] [aria-pressed="true"]').allInnerTexts();
    expect(pressed).toEqual(['Coding']);
    // Back into the row, Tab returns to the chip last focused; one more Tab leaves the row.
    await p.page.keyboard.press('Shift+Tab');
    await p.page.keyboard.press('Tab');
    expect(await focused()).toBe('General');
    await p.page.keyboard.press('Tab');
    expect(await focused()).not.toMatch(/^(Office|Coding|Finance|Medical|Gaming)$/);
    await p.page.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => p.called('add_hotword')).toEqual([{ term: 'Ada', category: 'company_product', scenes: ['coding'] }]);
  });

  it('Enter that ends an input method composition does not save', async () => {
    const p = await openDashboard({ core: coreState({ hotwords: [] }), route: '/hotwords/edit' });
    const input = p.page.getByPlaceholder('Enter a term, e.g. Quilnex');
    await input.fill('北京');
    // Chromium marks that Enter as composing; WebKit sends it after the composition ended,
    // with the input method's key code 229 alone.
    await input.evaluate((el) => {
      for (const marks of [{ isComposing: true }, { isComposing: false, keyCode: 229 }]) {
        el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', ...marks, bubbles: true, cancelable: true }));
      }
    });
    await p.tick(50);
    expect(await p.called('add_hotword')).toEqual([]);
    expect(await p.route()).toBe('/hotwords/edit');
    await input.press('Enter');
    await expect.poll(() => p.route()).toBe('/hotwords');
    expect(await p.called('add_hotword')).toEqual([{ term: '北京', category: 'other', scenes: ['general'] }]);
  });

  it('an unknown id replaces the editor with the list', async () => {
    const p = await openDashboard({ core: coreState({ hotwords: words }), route: '/hotwords' });
    await p.page.getByText('3 / 200 hotwords, 2 enabled').waitFor();
    await p.goto('/hotwords/edit?id=nope');
    await p.page.getByText('3 / 200 hotwords, 2 enabled').waitFor();
    expect(await p.route()).toBe('/hotwords');
    await p.page.goBack();
    // The editor's entry was replaced: back goes to the entry before it, the list.
    await expect.poll(() => p.route()).toBe('/hotwords');
  });

  it('shows a refused save and keeps the form; a full list disables adding', async () => {
    const many = Array.from({ length: 200 }, (_, i) => ({ id: `w${i}`, term: `t${i}`, category: 'other', scenes: ['general'], enabled: true }));
    const p = await openDashboard({ core: coreState({ hotwords: many }), route: '/hotwords' });
    await p.page.getByText('200 / 200 hotwords, 200 enabled').waitFor();
    expect(await p.page.getByRole('button', { name: 'Add Hotword' }).isDisabled()).toBe(true);
    await p.goto('/hotwords/edit');
    await p.fail('add_hotword', '最多支持 200 个热词');
    await p.page.getByPlaceholder('Enter a term, e.g. Quilnex').fill('one more');
    await p.page.getByRole('button', { name: 'Save' }).click();
    await p.page.getByText('最多支持 200 个热词').waitFor();
    expect(await p.page.getByPlaceholder('Enter a term, e.g. Quilnex').inputValue()).toBe('one more');
    expect(await p.called('sync_hotwords')).toEqual([]);
  });
});
