// The dashboard's root: the router, the three contexts and the route table.
import { useEffect, useState, type ReactNode } from 'react';
import { listen, t } from '../runtime';
import { AuthProvider, HistoryProvider, StatusProvider, useAuth } from './contexts';
import { FeedbackPage } from './FeedbackPage';
import { HistoryTimelinePage, HomePage } from './HomePages';
import { HotwordEditPage, HotwordListPage } from './HotwordPages';
import { AccountPage, DismissButton, RouteGuard } from './Layout';
import { LoginPage } from './LoginPage';
import { OnboardingPage } from './onboarding/OnboardingPage';
import { Redirect, Router, useLocation } from './router';
import { SettingsPage } from './SettingsPage';

const guarded: Record<string, () => ReactNode> = {
  '/': () => <HomePage />,
  '/history': () => <HistoryTimelinePage />,
  '/settings': () => <SettingsPage />,
  '/account': () => <AccountPage />,
  '/hotwords': () => <HotwordListPage />,
  '/hotwords/edit': () => <HotwordEditPage />,
  '/feedback': () => <FeedbackPage />,
};

function Routes() {
  const { path } = useLocation();
  if (path === '/login') return <LoginPage />;
  if (path === '/onboarding') return <OnboardingPage />;
  const page = Object.hasOwn(guarded, path) ? guarded[path] : undefined;
  if (!page) return <Redirect to="/" />;
  // Keyed by route so each page starts afresh when it is entered.
  return <RouteGuard key="guard"><PageKey path={path}>{page()}</PageKey></RouteGuard>;
}

function PageKey({ path, children }: { path: string; children: ReactNode }) {
  return <div className="page" key={path}>{children}</div>;
}

/** A sign-in the core could not store lasts only this run: says so until the user signs out. */
function SessionNotKeptNotice() {
  const { isLoggedIn } = useAuth();
  const [notKept, setNotKept] = useState(false);
  useEffect(() => listen('auth-session-not-kept', () => setNotKept(true)), []);
  useEffect(() => {
    if (!isLoggedIn) setNotKept(false);
  }, [isLoggedIn]);
  if (!notKept || !isLoggedIn) return null;
  return (
    <div className="permission-banner session-notice" role="alert">
      <div className="permission-text">{t('account.sessionNotKept')}</div>
      <DismissButton onClick={() => setNotKept(false)} />
    </div>
  );
}

export function Dashboard() {
  return (
    <Router>
      <AuthProvider>
        <StatusProvider>
          <HistoryProvider>
            <div className="dashboard">
              <SessionNotKeptNotice />
              <Routes />
            </div>
          </HistoryProvider>
        </StatusProvider>
      </AuthProvider>
    </Router>
  );
}
