// Which screen a guarded route shows for the account state.

export type GuardDecision = 'waiting' | 'page' | 'onboarding' | 'login';

export function guardDecision(s: { isLoading: boolean; isLoggedIn: boolean; onboardingCompleted: boolean | null }): GuardDecision {
  if (s.isLoading || s.onboardingCompleted === null) return 'waiting';
  if (s.isLoggedIn && s.onboardingCompleted) return 'page';
  if (s.isLoggedIn) return 'onboarding';
  return 'login';
}

/** The routes the dashboard knows; any other goes to "/". */
export const knownRoutes = [
  '/login', '/onboarding', '/', '/history', '/settings', '/account', '/hotwords', '/hotwords/edit', '/feedback',
] as const;

/** An address of the web site, from the configured site address and a path. */
export function siteAddress(siteUrl: string, path: string): string {
  return siteUrl.replace(/\/+$/, '') + path;
}

/** Only pictures served over https are shown as avatars. */
export function safeAvatarUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    return new URL(url).protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

/** The sidebar's name of a user: the display name, else the e-mail before its at sign. */
export function sidebarName(user: { display_name: string | null; email: string }): string {
  if (user.display_name) return user.display_name;
  const at = user.email.indexOf('@');
  return at < 0 ? user.email : user.email.slice(0, at);
}

/** Whether `path` is `base` or lies below it. */
export function isAtOrBelowPath(path: string, base: string): boolean {
  return path === base || path.startsWith(`${base}/`);
}
