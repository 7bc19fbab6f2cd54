// The dashboard's frame: guard, account context, layout, account page and login page.
import { describe, expect, it } from 'vitest';
import { coreState, demoUser, type DashboardPage } from './dashboard-harness';
import { openDashboard, useDashboard } from './dashboard-setup';

useDashboard();

const signedOut = () => coreState({ user: null });
const routeIs = (p: DashboardPage, route: string) => expect.poll(() => p.route()).toBe(route);
const entry = (id: number, text: string, created_at = '2026-01-05 08:30:00') => ({
  id, created_at, raw_text: `raw ${text}`, polished_text: text, context: 'email',
});

describe('route guard', () => {
  it('waits while the first user check runs', async () => {
    const q = await openDashboard({ core: coreState(), route: '/settings', hold: ['auth_get_current_user'] });
    await q.page.getByText('Verifying login status').waitFor();
    expect(await q.route()).toBe('/settings');
    await q.hold('auth_get_current_user', false);
    while (await q.release('auth_get_current_user'));
    await q.page.locator('.settings-page').waitFor();
  });

  it.each([
    ['signed out', '/history', '/login', signedOut()],
    ['not onboarded', '/history', '/onboarding', coreState({ onboarded: {} })],
    ['onboarded', '/history', '/history', coreState()],
    ['unknown route, signed out', '/templates', '/login', signedOut()],
    ['unknown route, onboarded', '/templates', '/', coreState()],
  ])('%s: %s ends at %s', async (_name, from, to, core) => {
    const p = await openDashboard({ core, route: from });
    await routeIs(p, to);
  });

  it('redirects replace the history entry', async () => {
    const p = await openDashboard({ core: signedOut(), route: '/templates' });
    await routeIs(p, '/login');
    const load = new URL(p.page.url()).search;
    await p.page.goBack();
    // Back leads out of this document (to the tab's previous one), not to "/templates" or "/".
    expect(new URL(p.page.url()).search).not.toBe(load);
  });

  it('a user who already dictated is marked onboarded and lands at home', async () => {
    const p = await openDashboard({ core: coreState({ onboarded: {}, history: [entry(1, 'hello')] }), route: '/' });
    await p.page.locator('.home-page').waitFor();
    expect(await p.called('set_onboarding_completed')).toEqual([{ completed: true }]);
  });
});

describe('account context', () => {
  it('ignores "auth-user-ready" after a logout until a new sign-in starts', async () => {
    const p = await openDashboard({ route: '/account' });
    await p.page.getByRole('button', { name: 'Log out' }).click();
    await routeIs(p, '/login');
    await p.emit('auth-user-ready', demoUser);
    await p.tick(6000);
    await p.emit('auth-restored');
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    expect(await p.route()).toBe('/login');
    await p.page.getByRole('button', { name: 'Continue with Google' }).click();
    expect(await p.called('auth_start_login')).toEqual([{ provider: 'google' }]);
    await p.setCore({ user: demoUser });
    await p.emit('auth-user-ready', demoUser);
    await routeIs(p, '/');
  });

  it('says a sign-in that could not be stored lasts only this run, until the user signs out', async () => {
    const p = await openDashboard({ route: '/account' });
    await p.emit('auth-session-not-kept', null);
    await p.page.getByRole('alert').getByText('you will have to sign in again after Quilnex restarts').waitFor();
    await p.screenshot('session-not-kept');
    await p.page.getByRole('button', { name: 'Log out' }).click();
    await routeIs(p, '/login');
    await expect.poll(() => p.page.getByRole('alert').count()).toBe(0);
  });

  it('determines onboarding again for each user who signs in, and marks nothing while signed out', async () => {
    const second = { ...demoUser, id: 'user-2', email: 'bob@example.com', display_name: null };
    const p = await openDashboard({
      core: coreState({ user: null, onboarded: { 'user-2': true }, history: [entry(1, 'hi')] }),
      route: '/',
    });
    await routeIs(p, '/login');
    expect(await p.called('set_onboarding_completed')).toEqual([]);
    // A returning user who finished onboarding before goes straight home.
    await p.setCore({ user: second });
    await p.emit('auth-user-ready', second);
    await p.page.locator('.home-page').waitFor();
    await p.page.getByText('Good morning, bob').waitFor();
    // Signed out and a new user with no flag and no history: onboarding.
    await p.goto('/account');
    await p.page.getByRole('button', { name: 'Log out' }).click();
    await routeIs(p, '/login');
    await p.setCore({ user: demoUser, onboarded: {}, history: [] });
    await p.page.getByRole('button', { name: 'Continue with Email' }).click();
    await p.emit('auth-user-ready', demoUser);
    await routeIs(p, '/onboarding');
  });

  it('picks up a sign-in that completed before the page listened, and re-checks on focus', async () => {
    const p = await openDashboard({ core: signedOut(), route: '/' });
    await routeIs(p, '/login');
    await p.setCore({ user: demoUser });
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await routeIs(p, '/');
  });

  it('runs a hotword sync on "hotword-sync-needed" and logs a failure as a warning', async () => {
    const p = await openDashboard();
    await p.page.locator('.home-page').waitFor();
    await p.fail('sync_hotwords', 'Not logged in');
    await p.emit('hotword-sync-needed');
    await expect.poll(() => p.called('sync_hotwords')).toHaveLength(1);
  });

  it('"history-added" reloads the history and the statistics', async () => {
    const p = await openDashboard();
    await p.page.locator('.home-page').waitFor();
    await p.clearCalls();
    await p.setCore({ history: [entry(1, 'fresh text')] });
    await p.emit('history-added', entry(1, 'fresh text'));
    await p.page.getByText('Typing time saved').waitFor();
    expect((await p.names()).sort()).toEqual(['get_history', 'get_stats_summary']);
  });
});

describe('layout', () => {
  it('polls the permissions every 2 s while a guarded page shows, and never shows the banner here', async () => {
    const p = await openDashboard();
    await p.page.locator('.home-page').waitFor();
    const before = (await p.called('check_permissions')).length;
    await p.tick(6000);
    expect((await p.called('check_permissions')).length - before).toBe(3);
    expect(await p.page.locator('.permission-banner').count()).toBe(0);
  });

  it('highlights the sidebar entry of the route and shows the user', async () => {
    const p = await openDashboard({
      core: coreState({ user: { ...demoUser, display_name: null, avatar_url: 'http://evil.example/a.png' } }),
      route: '/settings',
    });
    await p.page.locator('.settings-page').waitFor();
    expect(await p.page.locator('.sidebar-entry.active').innerText()).toBe('Settings');
    expect(await p.page.locator('.sidebar-user-name').innerText()).toBe('ada');
    // An address that is not https is not loaded.
    expect(await p.page.locator('.sidebar img').count()).toBe(0);
    expect(await p.page.locator('.avatar-letter').innerText()).toBe('A');
  });

  it('the account page opens the terms and privacy pages in the browser', async () => {
    const p = await openDashboard({ route: '/account', config: { siteUrl: 'https://site.example/' } });
    await p.page.getByRole('button', { name: 'Terms of Service' }).click();
    await p.page.getByRole('button', { name: 'Privacy Policy' }).click();
    expect(await p.called('open_url')).toEqual([{ url: 'https://site.example/terms' }, { url: 'https://site.example/privacy-policy' }]);
    await p.screenshot('account-light');
  });

  // Where no browser takes the address, the terms and privacy links say so on the page (in
  // the page's language) instead of doing nothing; a link that opens clears the line.
  it.each([
    ['/account', 'button', 'en-US', 'Terms of Service', 'Privacy Policy', 'The page could not be opened in a web browser. Set a default web browser, then try again.'],
    ['/account', 'button', 'zh-CN', '服务条款', '隐私政策', '无法在网页浏览器中打开该页面。请设置默认浏览器后重试。'],
    ['/login', 'link', 'en-US', 'Terms of Service', 'Privacy Policy', 'The page could not be opened in a web browser. Set a default web browser, then try again.'],
    ['/login', 'link', 'zh-CN', '服务条款', '隐私政策', '无法在网页浏览器中打开该页面。请设置默认浏览器后重试。'],
  ] as const)('on %s the %s to a site page says when no browser opens (%s)', async (route, role, locale, terms, privacy, text) => {
    const core = route === '/login' ? signedOut() : undefined;
    const p = await openDashboard({ route, locale, core });
    await p.fail('open_url', 'no handler for https');
    await p.page.getByRole(role, { name: terms }).click();
    await p.page.getByRole('alert').getByText(text).waitFor();
    expect(await p.route()).toBe(route);
    if (locale === 'en-US') await p.screenshot(`site-page-failed${route.replace('/', '-')}`);
    p.errors.length = 0; // the failure goes to the console too
    await p.fail('open_url', null);
    await p.page.getByRole(role, { name: privacy }).click();
    await expect.poll(() => p.page.getByRole('alert').count()).toBe(0);
    expect((await p.called('open_url')).map((a) => new URL(a.url).pathname)).toEqual(['/terms', '/privacy-policy']);
  });

  it('a failed logout leaves the account page as it was', async () => {
    const p = await openDashboard({ route: '/account' });
    await p.fail('auth_logout', 'Could not remove the stored session');
    await p.page.getByRole('button', { name: 'Log out' }).click();
    await expect.poll(() => p.called('auth_logout')).toHaveLength(1);
    expect(await p.route()).toBe('/account');
    await p.page.getByText('ada@example.com').waitFor();
    p.errors.length = 0;
  });
});

describe('login page', () => {
  const buttons = (p: DashboardPage) => p.page.locator('.login-button');
  const disabled = async (p: DashboardPage) => Promise.all((await buttons(p).all()).map((b) => b.isDisabled()));

  it('reports the visit, waits with both buttons disabled, and ignores a second press', async () => {
    const p = await openDashboard({ core: signedOut(), route: '/login' });
    await expect.poll(() => p.called('track_analytics_event')).toEqual([
      { event: 'login_view_opened', properties: { entry: 'desktop_login_page' } },
    ]);
    await p.page.getByRole('button', { name: 'Continue with Google' }).click();
    expect(await disabled(p)).toEqual([true, true]);
    await p.page.getByText('Complete login in browser to continue').waitFor();
    await p.page.getByRole('button', { name: 'Continue with Email' }).click({ force: true });
    expect(await p.called('auth_start_login')).toEqual([{ provider: 'google' }]);
    await p.screenshot('login-waiting');
  });

  it.each([
    ['en-US', 'Continue with Email', 'The sign-in page could not be opened in a web browser. Set a default web browser, then try again.'],
    ['zh-CN', '使用电子邮件继续', '无法在网页浏览器中打开登录页面。请设置默认浏览器后重试。'],
  ] as const)('a start that cannot open the browser says so (%s) and enables the buttons again', async (locale, button, text) => {
    const p = await openDashboard({ core: signedOut(), route: '/login', locale });
    await p.fail('auth_start_login', 'no browser');
    await p.page.getByRole('button', { name: button }).click();
    await p.page.getByRole('alert').getByText(text).waitFor();
    await expect.poll(() => disabled(p)).toEqual([false, false]);
    expect(await p.page.getByText('Complete login in browser to continue').count()).toBe(0);
    if (locale === 'zh-CN') await p.screenshot('login-browser-failed-zh');
    p.errors.length = 0; // the failure goes to the console too
    // Pressing again clears the line; this time the browser opens.
    await p.fail('auth_start_login', null);
    await p.page.getByRole('button', { name: button }).click();
    await expect.poll(() => p.page.getByRole('alert').count()).toBe(0);
  });

  it('ends the wait when the window gets the focus back without a sign-in, or on cancel', async () => {
    const p = await openDashboard({ core: signedOut(), route: '/login' });
    await p.page.getByRole('button', { name: 'Continue with Google' }).click();
    await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await p.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => disabled(p)).toEqual([false, false]);
    await p.page.getByRole('button', { name: 'Continue with Email' }).click();
    await p.page.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => disabled(p)).toEqual([false, false]);
  });

  it('the terms link opens the browser and does not navigate', async () => {
    const p = await openDashboard({ core: signedOut(), route: '/login' });
    await p.page.getByRole('button', { name: 'Continue with Google' }).click();
    await p.page.getByRole('link', { name: 'Terms of Service' }).click();
    await p.page.getByRole('link', { name: 'Privacy Policy' }).click();
    expect((await p.called('open_url')).map((a) => a.url)).toEqual(['http://127.0.0.1:9/terms', 'http://127.0.0.1:9/privacy-policy']);
    expect(await p.route()).toBe('/login');
    expect(await disabled(p)).toEqual([true, true]);
  });

  it.each([
    ['expired', 'This sign-in link has expired or was already used. Please continue again.'],
    ['rejected', 'The sign-in could not be completed. Please try again.'],
  ] as const)('a refused sign-in link (%s) ends the wait with its message', async (reason, text) => {
    const p = await openDashboard({ core: signedOut(), route: '/login' });
    await p.page.getByRole('button', { name: 'Continue with Google' }).click();
    await p.emit('auth-link-refused', { reason });
    await p.page.getByRole('alert').getByText(text).waitFor();
    await expect.poll(() => disabled(p)).toEqual([false, false]);
    expect(await p.page.getByText('Complete login in browser to continue').count()).toBe(0);
    if (reason === 'expired') await p.screenshot('login-link-refused');
    // Starting again clears the message.
    await p.page.getByRole('button', { name: 'Continue with Email' }).click();
    await expect.poll(() => p.page.getByRole('alert').count()).toBe(0);
  });

  it('moves on when a user arrives', async () => {
    const p = await openDashboard({ core: signedOut(), route: '/login' });
    await p.page.getByRole('button', { name: 'Continue with Google' }).click();
    await p.setCore({ user: demoUser });
    await p.emit('auth-user-ready', demoUser);
    await routeIs(p, '/');
  });

  it.each([
    ['en-US', 'light'], ['zh-CN', 'light'], ['en-US', 'dark'],
  ] as const)('screenshot in %s, %s', async (locale, colorScheme) => {
    const p = await openDashboard({ core: signedOut(), route: '/login', locale, colorScheme });
    await p.page.locator('.login-card').waitFor();
    await p.tick(500);
    await p.page.waitForTimeout(450);
    await p.screenshot(`login-${locale}-${colorScheme}`);
  });
});
