// axe-core's checks of every dashboard page, in both colour schemes: nothing serious or
// critical, except the contrast of colours that the pages' design fixes (listed below).
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { coreState, defaultSettings, type CoreState, type DashboardPage } from './dashboard-harness';
import { openDashboard, useDashboard } from './dashboard-setup';
import { artifactPath } from './harness';

useDashboard();

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

interface Finding {
  rule: string;
  impact: string;
  target: string;
  html: string;
  color?: string;
  classes?: string;
  fg?: string;
  bg?: string;
  ratio?: number;
}

/** The serious and critical findings of axe-core on the page as it stands. */
async function audit(p: DashboardPage): Promise<Finding[]> {
  await p.page.evaluate(axeSource);
  return p.page.evaluate(async () => {
    const axe = (window as any).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    const found: Finding[] = [];
    for (const v of result.violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue;
      for (const n of v.nodes) {
        const data = n.any?.[0]?.data ?? {};
        const el = document.querySelector(n.target[n.target.length - 1]);
        found.push({
          rule: v.id, impact: v.impact, target: n.target.join(' '), html: n.html.slice(0, 200),
          color: el ? getComputedStyle(el).color : undefined, classes: el?.className ?? '', fg: data.fgColor, bg: data.bgColor, ratio: data.contrastRatio,
        });
      }
    }
    return found;
  });
}

const user = coreState().user;
const history = [
  { id: 2, created_at: '2026-01-05T08:30:00Z', raw_text: 'tell the boss im sick', polished_text: 'Boss, I am unwell today.', context: 'Email' },
  { id: 1, created_at: '2026-01-04T18:00:00Z', raw_text: 'see you', polished_text: 'See you at seven.', context: 'Chat' },
];
const hotwords = [
  { id: 'h1', term: 'Quilnex', category: 'company_product', scenes: ['general'], enabled: true, created_at: 'c', updated_at: 'u', needs_sync: false },
  { id: 'h2', term: 'Ada Lovelace', category: 'person', scenes: ['office'], enabled: false, created_at: 'c', updated_at: 'u', needs_sync: false },
];

// Each page in the states that show the most of it.
const pages: [string, string, Partial<CoreState>, string[], (p: DashboardPage) => Promise<void>][] = [
  ['sign-in', '/login', { user: null }, ['auth_start_login'], async (p) => {
    await p.page.getByRole('button', { name: 'Continue with Email' }).click();
    await p.page.locator('.login-waiting').waitFor();
  }],
  ['waiting', '/', {}, ['auth_get_current_user'], async (p) => { await p.page.locator('.waiting-screen').waitFor(); }],
  ['onboarding microphone', '/onboarding', { onboarded: {} }, [], async (p) => {
    await p.page.getByRole('button', { name: 'No, switch microphone' }).click();
  }],
  ['onboarding trigger key', '/onboarding', { onboarded: {} }, [], async (p) => {
    await p.page.getByRole('button', { name: 'Yes, continue' }).click();
    await p.page.getByRole('button', { name: 'No, change hotkey' }).click();
    await p.page.locator('.listening-box').waitFor();
  }],
  ['onboarding demonstration', '/onboarding', { onboarded: {} }, [], async (p) => {
    await p.page.getByRole('button', { name: 'Yes, continue' }).click();
    await p.page.getByRole('button', { name: 'Yes, continue' }).click();
    await p.page.locator('.onboarding-body[data-step="2"]').waitFor();
    await p.emit('polish-done', 'Boss, I am not feeling well today.');
    await p.page.getByText('Boss, I am not feeling well today.').waitFor();
  }],
  ['home', '/', { history }, [], async (p) => { await p.page.locator('.home-page').waitFor(); }],
  ['history', '/history', { history }, [], async (p) => { await p.page.getByText('See you at seven.').waitFor(); }],
  ['settings', '/settings', { settings: { ...defaultSettings(), selected_microphone: 'Old Headset' } }, [], async (p) => {
    await p.page.locator('.mic-missing').waitFor();
    await p.page.getByTestId('trigger-row').getByRole('button', { name: 'Right Alt' }).click();
  }],
  ['hotwords', '/hotwords', { hotwords }, [], async (p) => { await p.page.getByText('Ada Lovelace').waitFor(); }],
  ['hotword editor', '/hotwords/edit?id=h1', { hotwords }, [], async (p) => { await p.page.getByRole('radio', { name: 'Company / Product' }).waitFor(); }],
  ['feedback', '/feedback', {}, [], async (p) => {
    await p.page.getByRole('textbox').fill('short');
    await p.page.getByTestId('file-chooser').setInputFiles([{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
    await p.page.locator('.error-box').waitFor();
  }],
  ['account', '/account', {}, [], async (p) => { await p.page.getByRole('button', { name: 'Log out' }).waitFor(); }],
];

const findings: Record<string, Finding[]> = {};

describe('axe-core', () => {
  for (const colorScheme of ['light', 'dark'] as const) {
    it.each(pages)(`finds nothing serious on %s (${colorScheme})`, async (name, route, core, hold, show) => {
      const p = await openDashboard({ core: coreState({ user, ...core }), route, hold, colorScheme });
      await p.page.clock.resume();
      await show(p);
      const found = await audit(p);
      findings[`${name} (${colorScheme})`] = found;
      await writeFileSync(await artifactPath('axe-findings.json'), JSON.stringify(findings, null, 2));
      expect(found.filter((f) => !designed(f))).toEqual([]);
    });
  }
});

/**
 * The contrast the pages' design fixes, kept as it is; every finding on it is written to
 * axe-findings.json. Accent, warning, destructive, success and secondary text are the
 * theme's colours wherever they show; the tertiary colour is fixed for a page's subtitle, the
 * waiting screen's second line, the onboarding's later phases and its demonstration
 * placeholder, and a switched-off hotword; the read-only trigger chip is drawn at half
 * opacity.
 */
const themeColours = new Set([
  'rgb(110, 110, 115)', 'rgba(235, 235, 245, 0.55)', // secondary
  'rgb(0, 122, 255)', 'rgb(10, 132, 255)', // accent
  'rgb(230, 138, 0)', 'rgb(255, 159, 10)', // warning
  'rgb(229, 57, 53)', 'rgb(255, 69, 58)', // destructive
  'rgb(39, 174, 96)', 'rgb(48, 209, 88)', // success
]);
const tertiary = new Set(['rgb(174, 174, 178)', 'rgba(235, 235, 245, 0.35)']);
const tertiaryBy = /\b(page-subtitle|waiting-sub|onboarding-phase|chat-placeholder|disabled)\b/;

/** A contrast finding on a colour that the pages' design fixes; nothing else is. */
function designed(f: Finding): boolean {
  if (f.rule !== 'color-contrast') return false;
  const classes = f.classes ?? '';
  if (/\breadonly\b/.test(classes)) return true;
  if (tertiary.has(f.color ?? '')) return tertiaryBy.test(classes);
  return themeColours.has(f.color ?? '');
}
