// The three contexts every dashboard page reads: the account (signed-in user and the
// onboarding flag), the usage statistics and the dictation history.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke, listen, WindowEvents } from '../runtime';
import { errorText, type HistoryEntry, type HistoryPage, type StatsSummary, type UserInfo } from './types';

/** A logout less than this long ago keeps events and re-checks from signing the user in again. */
export const RECENT_LOGOUT_MS = 5000;

export interface AuthContextValue {
  user: UserInfo | null;
  isLoggedIn: boolean;
  isLoading: boolean;
  onboardingCompleted: boolean | null;
  startLogin(provider: string): Promise<void>;
  logout(): Promise<void>;
  completeOnboarding(): Promise<void>;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth outside AuthProvider');
  return value;
}

interface OnboardingFlag {
  /** The user the flag was determined for (null: nobody signed in). */
  userId: string | null;
  completed: boolean;
}

/**
 * Whether onboarding is complete for a user. A user who already has dictations is marked
 * as onboarded. Any failure counts as "not completed".
 */
async function determineOnboarding(): Promise<boolean> {
  try {
    if (await invoke<boolean>('get_onboarding_completed')) return true;
  } catch {
    return false;
  }
  try {
    const stats = await invoke<StatsSummary>('get_stats_summary');
    if (stats && stats.total_usage_count > 0) {
      await invoke('set_onboarding_completed', { completed: true });
      return true;
    }
  } catch {
    // counts as not completed
  }
  return false;
}

export function AuthProvider({ children, now = Date.now }: { children: ReactNode; now?: () => number }) {
  const [user, setUser] = useState<UserInfo | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [flag, setFlag] = useState<OnboardingFlag | null>(null);
  const loggedOut = useRef(false);
  const lastLogoutAt = useRef(0);
  const userRef = useRef<UserInfo | null>(null);
  userRef.current = user;
  const recentLogout = useCallback(() => now() - lastLogoutAt.current < RECENT_LOGOUT_MS, [now]);

  // The first user check, the listeners and the catch-up check, once per document.
  useEffect(() => {
    let live = true;
    invoke<UserInfo | null>('auth_get_current_user')
      .then((u) => {
        if (live) setUser(u ?? null);
      })
      .catch((err) => {
        console.error('[auth-ctx] Auth check failed:', errorText(err));
        if (live) setUser(null);
      })
      .finally(() => {
        if (live) setIsLoading(false);
      });

    const fetchUser = (onlyWhile: () => boolean) => {
      invoke<UserInfo | null>('auth_get_current_user')
        .then((u) => {
          if (live && u && onlyWhile()) {
            setUser(u);
            setIsLoading(false);
          }
        })
        .catch(() => {});
    };
    const stops = [
      listen('auth-restored', () => {
        if (!loggedOut.current) fetchUser(() => !loggedOut.current);
      }),
      listen<UserInfo>('auth-user-ready', (e) => {
        if (loggedOut.current || !e.payload) return;
        setUser(e.payload);
        setIsLoading(false);
      }),
      listen('hotword-sync-needed', () => {
        invoke('sync_hotwords').catch((err) => console.warn('[hotword] sync failed', errorText(err)));
      }),
    ];
    // Picks up a sign-in that completed before the listeners existed.
    if (!recentLogout()) fetchUser(() => !loggedOut.current);

    // Re-check when the user comes back to the window.
    const recheck = () => {
      if (document.visibilityState !== 'visible') return;
      if (recentLogout()) {
        console.log('[auth-ctx] Skipping auto-restore - recent logout detected');
        return;
      }
      if (userRef.current === null && !loggedOut.current) fetchUser(() => !loggedOut.current);
    };
    window.addEventListener('focus', recheck);
    document.addEventListener('visibilitychange', recheck);
    stops.push(listen(WindowEvents.focus, recheck));
    return () => {
      live = false;
      for (const stop of stops) stop();
      window.removeEventListener('focus', recheck);
      document.removeEventListener('visibilitychange', recheck);
    };
  }, [recentLogout]);

  // The onboarding flag belongs to the signed-in user: it is determined again whenever that
  // user changes. Without a user nothing is asked (and nothing marked) on anyone's behalf.
  const userId = user?.id ?? null;
  useEffect(() => {
    if (isLoading) return;
    if (userId === null) {
      setFlag({ userId: null, completed: false });
      return;
    }
    let current = true;
    determineOnboarding().then((completed) => {
      if (current) setFlag({ userId, completed });
    });
    return () => {
      current = false;
    };
  }, [isLoading, userId]);

  const onboardingCompleted = flag !== null && flag.userId === userId ? flag.completed : null;

  const startLogin = useCallback(async (provider: string) => {
    loggedOut.current = false;
    await invoke('auth_start_login', { provider });
  }, []);

  const logout = useCallback(async () => {
    loggedOut.current = true;
    await invoke('auth_logout');
    lastLogoutAt.current = now();
    setUser(null);
  }, [now]);

  const completeOnboarding = useCallback(async () => {
    await invoke('set_onboarding_completed', { completed: true });
    setFlag({ userId: userRef.current?.id ?? null, completed: true });
  }, []);

  const value = useMemo<AuthContextValue>(
    () => ({
      user,
      isLoggedIn: user !== null,
      isLoading,
      onboardingCompleted,
      startLogin,
      logout,
      completeOnboarding,
    }),
    [user, isLoading, onboardingCompleted, startLogin, logout, completeOnboarding],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export interface StatusContextValue {
  stats: StatsSummary | null;
  refreshStats(): Promise<void>;
}

const StatusContext = createContext<StatusContextValue | null>(null);

export function useStatus(): StatusContextValue {
  const value = useContext(StatusContext);
  if (!value) throw new Error('useStatus outside StatusProvider');
  return value;
}

export function StatusProvider({ children }: { children: ReactNode }) {
  const [stats, setStats] = useState<StatsSummary | null>(null);
  const refreshStats = useCallback(async () => {
    try {
      setStats(await invoke<StatsSummary>('get_stats_summary'));
    } catch (err) {
      console.error('Failed to fetch stats:', errorText(err));
    }
  }, []);
  useEffect(() => {
    void refreshStats();
    return listen('history-added', () => void refreshStats());
  }, [refreshStats]);
  const value = useMemo(() => ({ stats, refreshStats }), [stats, refreshStats]);
  return <StatusContext.Provider value={value}>{children}</StatusContext.Provider>;
}

export interface HistoryContextValue {
  entries: HistoryEntry[];
  total: number;
  loading: boolean;
  reload(search?: string | null): Promise<void>;
  deleteEntry(id: number): Promise<void>;
  clearAll(): Promise<void>;
  /** Forgets the search of the last load, so the next dictation reloads the full list. */
  forgetSearch(): void;
}

const HistoryContext = createContext<HistoryContextValue | null>(null);

export function useHistory(): HistoryContextValue {
  const value = useContext(HistoryContext);
  if (!value) throw new Error('useHistory outside HistoryProvider');
  return value;
}

export function HistoryProvider({ children }: { children: ReactNode }) {
  const { refreshStats } = useStatus();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const search = useRef<string | null>(null);
  const seq = useRef(0);

  const reload = useCallback(async (text?: string | null) => {
    const wanted = text ? text : null;
    search.current = wanted;
    const mine = ++seq.current;
    setLoading(true);
    try {
      const page = await invoke<HistoryPage>('get_history', { search: wanted, limit: 100, offset: 0 });
      // Answers come in the order asked; only the newest request's answer is shown.
      if (mine === seq.current) {
        setEntries(page.entries);
        setTotal(page.total);
      }
    } catch (err) {
      console.error('Failed to load history:', errorText(err));
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }, []);

  const deleteEntry = useCallback(async (id: number) => {
    try {
      await invoke('delete_history_entry', { id });
      setEntries((list) => list.filter((e) => e.id !== id));
      setTotal((n) => Math.max(0, n - 1));
      void refreshStats();
    } catch (err) {
      console.error('Failed to delete history entry:', errorText(err));
    }
  }, [refreshStats]);

  const clearAll = useCallback(async () => {
    try {
      await invoke('clear_history');
      setEntries([]);
      setTotal(0);
      void refreshStats();
    } catch (err) {
      console.error('Failed to clear history:', errorText(err));
    }
  }, [refreshStats]);

  const forgetSearch = useCallback(() => {
    search.current = null;
  }, []);

  useEffect(() => {
    void reload(null);
    return listen('history-added', () => void reload(search.current));
  }, [reload]);

  const value = useMemo(
    () => ({ entries, total, loading, reload, deleteEntry, clearAll, forgetSearch }),
    [entries, total, loading, reload, deleteEntry, clearAll, forgetSearch],
  );
  return <HistoryContext.Provider value={value}>{children}</HistoryContext.Provider>;
}

/** Opens an address in the user's browser. */
export { openUrl as openExternalUrl } from '../runtime';
