// What the dashboard offers people who use a screen reader, the keyboard alone or no motion.
import { describe, expect, it } from 'vitest';
import { coreState, type DashboardPage } from './dashboard-harness';
import { openDashboard, useDashboard } from './dashboard-setup';

useDashboard();

const animationOf = (p: DashboardPage, selector: string) =>
  p.page.locator(selector).first().evaluate((el) => getComputedStyle(el).animationName);

describe('motion', () => {
  // What moves on its own in each page, found by the page's own state.
  const cases: [string, string, (p: DashboardPage) => Promise<void>, string, string][] = [
    ['the sign-in card', '/login', async () => {}, '.login-card', 'rise'],
    ['the key being captured', '/settings', async (p) => {
      await p.page.getByTestId('trigger-row').getByRole('button', { name: 'Right Alt' }).click();
    }, '.chip.capturing', 'border-pulse'],
    ['the capture dot', '/settings', async (p) => {
      await p.page.getByTestId('trigger-row').getByRole('button', { name: 'Right Alt' }).click();
    }, '.blink-dot', 'blink'],
  ];

  it.each(cases)('%s moves only when motion is welcome', async (_what, route, act, selector, animation) => {
    for (const reducedMotion of ['reduce', 'no-preference'] as const) {
      const user = route === '/login' ? null : coreState().user;
      const p = await openDashboard({ core: coreState({ user }), route });
      await p.page.emulateMedia({ reducedMotion });
      await act(p);
      await p.page.locator(selector).first().waitFor();
      expect(await animationOf(p, selector), reducedMotion).toBe(reducedMotion === 'reduce' ? 'none' : animation);
    }
  });

  it('a spinner keeps turning without motion: it says that work goes on', async () => {
    const p = await openDashboard({ core: coreState({ user: null }), route: '/login', hold: ['auth_start_login'] });
    await p.page.emulateMedia({ reducedMotion: 'reduce' });
    await p.page.getByRole('button', { name: 'Continue with Email' }).click();
    expect(await animationOf(p, '.spinner-ring')).toBe('spin');
    await p.page.emulateMedia({ reducedMotion: 'no-preference' });
  });
});

describe('landmarks', () => {
  it.each([
    ['/login', coreState({ user: null })],
    ['/onboarding', coreState({ onboarded: {} })],
    ['/', coreState()],
    ['/feedback', coreState()],
  ] as const)('%s has one main landmark', async (route, core) => {
    const p = await openDashboard({ core, route });
    await expect.poll(() => p.page.getByRole('main').count()).toBe(1);
  });

  it('the waiting screen is a main landmark too', async () => {
    const p = await openDashboard({ route: '/', hold: ['auth_get_current_user'] });
    await p.page.locator('.waiting-screen').waitFor();
    expect(await p.page.getByRole('main').count()).toBe(1);
  });
});
