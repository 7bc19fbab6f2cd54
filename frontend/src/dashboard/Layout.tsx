// The frame of the signed-in dashboard: the guard, the layout with its sidebar and
// permission banner, and the account page.
import { useEffect, useState, type MouseEvent, type ReactNode } from 'react';
import { appWindow, config, invoke, t, type TranslationKey } from '../runtime';
import { openExternalUrl, useAuth } from './contexts';
import { guardDecision, isAtOrBelowPath, safeAvatarUrl, sidebarName, siteAddress } from './guardlib';
import { ClockIcon, GearIcon, HouseIcon, PersonIcon, BoltIcon, WarningIcon } from './icons';
import { navigate, Redirect, useLocation } from './router';
import type { PermissionStatus } from './types';

export function WaitingScreen() {
  return (
    <main className="waiting-screen">
      <div className="waiting-title">{t('guard.loading')}</div>
      <div className="waiting-sub">{t('guard.verifying')}</div>
    </main>
  );
}

export function RouteGuard({ children }: { children: ReactNode }) {
  const auth = useAuth();
  switch (guardDecision(auth)) {
    case 'waiting':
      return <WaitingScreen />;
    case 'onboarding':
      return <Redirect to="/onboarding" />;
    case 'login':
      return <Redirect to="/login" />;
    default:
      return <DashboardLayout>{children}</DashboardLayout>;
  }
}

/** Moves the window while the pointer drags this element. */
export function startWindowDrag(e: MouseEvent) {
  if (e.button !== 0) return;
  appWindow.startDragging().catch(() => {});
}

const entries: { route: string; label: TranslationKey; icon: ReactNode; exact?: boolean }[] = [
  { route: '/', label: 'sidebar.home', icon: <HouseIcon />, exact: true },
  { route: '/history', label: 'sidebar.history', icon: <ClockIcon /> },
  { route: '/settings', label: 'sidebar.settings', icon: <GearIcon /> },
  { route: '/account', label: 'sidebar.account', icon: <PersonIcon /> },
];

function Avatar({ url, email, size }: { url: string | null; email: string; size: number }) {
  const safe = safeAvatarUrl(url);
  if (safe) return <img className="avatar" src={safe} alt="" width={size} height={size} referrerPolicy="no-referrer" />;
  return <span className="avatar avatar-letter" style={{ width: size, height: size }}>{email ? email[0].toUpperCase() : ''}</span>;
}

export function Sidebar() {
  const { path } = useLocation();
  const { user } = useAuth();
  return (
    <nav className="sidebar">
      <div className="brand" onMouseDown={startWindowDrag}>
        <span className="brand-mark"><BoltIcon size={16} /></span>
        <span className="brand-name">Quilnex</span>
      </div>
      <div className="sidebar-entries">
        {entries.map((e) => {
          const active = e.exact ? path === e.route : isAtOrBelowPath(path, e.route);
          return (
            <a
              key={e.route}
              href={`#${e.route}`}
              className={active ? 'sidebar-entry active' : 'sidebar-entry'}
              aria-current={active ? 'page' : undefined}
            >
              {e.icon}
              <span>{t(e.label)}</span>
            </a>
          );
        })}
      </div>
      <div className="sidebar-foot">
        {user && (
          <div className="sidebar-user">
            <Avatar url={user.avatar_url} email={user.email} size={28} />
            <span className="sidebar-user-name">{sidebarName(user)}</span>
          </div>
        )}
        <div className="sidebar-version">v{config().version || __QUILNEX_VERSION__}</div>
      </div>
    </nav>
  );
}

export const PERMISSION_POLL_MS = 2000;

/** The round ✕ that puts a banner away. */
export function DismissButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      className="round-close"
      title={t('permission.dismiss')}
      aria-label={t('permission.dismiss')}
      onClick={onClick}
    >
      <span aria-hidden="true">✕</span>
    </button>
  );
}

export function PermissionBanner() {
  const [status, setStatus] = useState<PermissionStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    let live = true;
    const check = () =>
      invoke<PermissionStatus>('check_permissions')
        .then((s) => {
          if (live) setStatus(s);
        })
        .catch(() => {});
    void check();
    const timer = setInterval(check, PERMISSION_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  if (!status || !status.is_macos || status.accessibility || dismissed) return null;
  return (
    <div className="permission-banner" role="alert">
      <WarningIcon />
      <div className="permission-text">
        <div className="permission-title">{t('permission.title')}</div>
        <div>{t('permission.desc')}</div>
      </div>
      <button type="button" className="btn-secondary" onClick={() => invoke('open_accessibility_settings').catch(() => {})}>
        {t('permission.openSettings')}
      </button>
      <DismissButton onClick={() => setDismissed(true)} />
    </div>
  );
}

export function DashboardLayout({ children }: { children: ReactNode }) {
  return (
    <div className="dashboard-layout">
      <Sidebar />
      <main className="main-area">
        <PermissionBanner />
        {children}
      </main>
    </div>
  );
}

/** Opens one of the web site's pages in the browser: false when no browser took it. */
export function openSitePage(path: string): Promise<boolean> {
  return openExternalUrl(siteAddress(config().siteUrl, path)).then(
    () => true,
    (err) => {
      console.warn('Failed to open', path, err);
      return false;
    },
  );
}

/**
 * The site's pages for a page's links: `open` opens one, `failed` is true while the last
 * one opened no browser (the page says so, as the sign-in buttons do).
 */
export function useSitePages() {
  const [failed, setFailed] = useState(false);
  const open = (path: string) => {
    setFailed(false);
    void openSitePage(path).then((opened) => setFailed(!opened));
  };
  return { open, failed };
}

export function AccountPage() {
  const { user, logout } = useAuth();
  const name = user?.display_name || user?.email || 'Quilnex';
  const site = useSitePages();
  const onLogout = async () => {
    try {
      await logout();
      navigate('/');
    } catch (err) {
      console.error('[auth-ctx] Logout failed:', err);
    }
  };
  return (
    <div className="account-page">
      <div className="card account-card">
        <span className="account-avatar">👤</span>
        <div className="account-names">
          <div className="account-name">{name}</div>
          {user?.display_name && user.email && <div className="account-email">{user.email}</div>}
        </div>
        <button type="button" className="btn-destructive" onClick={onLogout}>
          {t('account.logout')}
        </button>
      </div>
      <div className="account-links">
        <button type="button" className="text-link" onClick={() => site.open('/terms')}>
          {t('account.termsOfService')}
        </button>
        <span>·</span>
        <button type="button" className="text-link" onClick={() => site.open('/privacy-policy')}>
          {t('account.privacyPolicy')}
        </button>
      </div>
      {site.failed && (
        <p className="account-link-failed" role="alert">
          {t('login.pageFailed')}
        </p>
      )}
    </div>
  );
}
