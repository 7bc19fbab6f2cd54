// A small hash router: the route is the URL fragment ("index.html#/settings" is "/settings",
// with an optional query after "?"). Redirects replace the current history entry.
import { createContext, useContext, useEffect, useSyncExternalStore, type ReactNode } from 'react';

export interface Location {
  /** The path of the route, always beginning with "/". */
  path: string;
  /** The query parameters of the route. */
  query: URLSearchParams;
}

export function parseHash(hash: string): Location {
  const raw = hash.startsWith('#') ? hash.slice(1) : hash;
  const q = raw.indexOf('?');
  let path = q < 0 ? raw : raw.slice(0, q);
  if (!path.startsWith('/')) path = `/${path}`;
  return { path, query: new URLSearchParams(q < 0 ? '' : raw.slice(q + 1)) };
}

const subscribers = new Set<() => void>();
function notify() {
  for (const s of [...subscribers]) s();
}
if (typeof window !== 'undefined') window.addEventListener('hashchange', notify);

function subscribe(cb: () => void) {
  subscribers.add(cb);
  return () => {
    subscribers.delete(cb);
  };
}

/** Goes to a route; `replace` swaps the current history entry instead of adding one. */
export function navigate(to: string, opts: { replace?: boolean } = {}): void {
  const target = `#${to}`;
  if (window.location.hash === target) return;
  if (opts.replace) {
    const url = new URL(window.location.href);
    url.hash = target;
    window.history.replaceState(window.history.state, '', url);
    notify();
  } else {
    window.location.hash = target;
  }
}

const LocationContext = createContext<Location>({ path: '/', query: new URLSearchParams() });

export function Router({ children }: { children: ReactNode }) {
  const hash = useSyncExternalStore(subscribe, () => window.location.hash, () => '');
  return <LocationContext.Provider value={parseHash(hash)}>{children}</LocationContext.Provider>;
}

export function useLocation(): Location {
  return useContext(LocationContext);
}

/** Renders nothing and replaces the current entry with `to`. */
export function Redirect({ to }: { to: string }) {
  useEffect(() => {
    navigate(to, { replace: true });
  }, [to]);
  return null;
}
