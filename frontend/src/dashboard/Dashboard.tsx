// The dashboard's root: the router, the three contexts and the route table.
import type { ReactNode } from 'react';
import { AuthProvider, HistoryProvider, StatusProvider } from './contexts';
import { FeedbackPage } from './FeedbackPage';
import { HistoryTimelinePage, HomePage } from './HomePages';
import { HotwordEditPage, HotwordListPage } from './HotwordPages';
import { AccountPage, RouteGuard } from './Layout';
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

export function Dashboard() {
  return (
    <Router>
      <AuthProvider>
        <StatusProvider>
          <HistoryProvider>
            <div className="dashboard">
              <Routes />
            </div>
          </HistoryProvider>
        </StatusProvider>
      </AuthProvider>
    </Router>
  );
}
