// The sign-in page: both ways continue in the browser, and the page waits for the user.
import { useEffect, useState } from 'react';
import { invoke, listen, MarkupText, t, WindowEvents } from '../runtime';
import { useAuth } from './contexts';
import { EnvelopeIcon, GoogleMark } from './icons';
import { useSitePages } from './Layout';
import { navigate } from './router';
import { errorText } from './types';

type Provider = 'google' | 'email';
/** Why the core refused a sign-in link. */
type LinkRefusal = { reason: 'expired' | 'rejected' };

export function LoginPage() {
  const { isLoggedIn, startLogin } = useAuth();
  const [pending, setPending] = useState<Provider | null>(null);
  const [refused, setRefused] = useState<LinkRefusal['reason'] | null>(null);
  // The last press could not send the browser to the sign-in page (no browser registered).
  const [notOpened, setNotOpened] = useState(false);
  const site = useSitePages();

  // A link that signed nobody in ends the wait, with the reason.
  useEffect(
    () =>
      listen<LinkRefusal>('auth-link-refused', (e) => {
        setPending(null);
        setRefused(e.payload?.reason === 'expired' ? 'expired' : 'rejected');
      }),
    [],
  );

  useEffect(() => {
    invoke('track_analytics_event', { event: 'login_view_opened', properties: { entry: 'desktop_login_page' } }).catch(() => {});
  }, []);

  useEffect(() => {
    console.log('[login-page] isLoggedIn changed:', isLoggedIn);
    if (isLoggedIn) {
      console.log('[login-page] >>> navigating to /onboarding');
      navigate('/onboarding', { replace: true });
    }
  }, [isLoggedIn]);

  // Coming back to the window without a sign-in ends the wait, so an abandoned browser
  // sign-in does not leave both buttons disabled.
  useEffect(() => {
    if (pending === null) return;
    let blurred = false;
    const onBlur = () => {
      blurred = true;
    };
    const onFocus = () => {
      if (blurred) setPending(null);
    };
    window.addEventListener('blur', onBlur);
    window.addEventListener('focus', onFocus);
    const stops = [listen(WindowEvents.blur, onBlur), listen(WindowEvents.focus, onFocus)];
    return () => {
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('focus', onFocus);
      for (const stop of stops) stop();
    };
  }, [pending]);

  const press = async (provider: Provider) => {
    if (pending !== null) return;
    setRefused(null);
    setNotOpened(false);
    setPending(provider);
    try {
      await startLogin(provider);
    } catch (err) {
      console.error('Failed to start login:', errorText(err));
      setPending(null);
      setNotOpened(true);
    }
  };

  const spinner = <span className="spinner-ring" aria-hidden="true" />;
  return (
    <main className="login-page">
      <div className="login-glow login-glow-a" />
      <div className="login-glow login-glow-b" />
      <div className="login-card">
        <img className="login-icon" src="/app-icon.png" alt="" width={56} height={56} />
        <h1 className="login-title">{t('login.title')}</h1>
        <p className="login-subtitle">{t('login.subtitle')}</p>
        <div className="login-buttons">
          <button type="button" className="login-button" disabled={pending !== null} onClick={() => press('google')}>
            {pending === 'google' ? spinner : <GoogleMark />}
            <span>{t('login.google')}</span>
          </button>
          <button type="button" className="login-button" disabled={pending !== null} onClick={() => press('email')}>
            {pending === 'email' ? spinner : <EnvelopeIcon size={18} />}
            <span>{t('login.email')}</span>
          </button>
        </div>
        <p className="login-terms">
          <MarkupText
            k="login.terms"
            components={{
              termsLink: <a href="#/login" onClick={(e) => { e.preventDefault(); site.open('/terms'); }} />,
              privacyLink: <a href="#/login" onClick={(e) => { e.preventDefault(); site.open('/privacy-policy'); }} />,
            }}
          />
        </p>
        {refused !== null && (
          <p className="login-refused" role="alert">
            {t(refused === 'expired' ? 'login.linkExpired' : 'login.linkRejected')}
          </p>
        )}
        {notOpened && (
          <p className="login-refused" role="alert">
            {t('login.browserFailed')}
          </p>
        )}
        {site.failed && (
          <p className="login-refused" role="alert">
            {t('login.pageFailed')}
          </p>
        )}
        {pending !== null && (
          <p className="login-waiting">
            {t('login.waitingCallback')}{' '}
            <button type="button" className="text-link" onClick={() => setPending(null)}>
              {t('login.cancelWaiting')}
            </button>
          </p>
        )}
      </div>
    </main>
  );
}
