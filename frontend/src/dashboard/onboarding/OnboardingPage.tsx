// The onboarding flow: microphone test, trigger-key test, three live demonstrations and the
// closing screen. Onboarding mode is on in the core while the page is shown.
import { useCallback, useEffect, useReducer, useRef, useState, type ReactNode } from 'react';
import { invoke, listen, MarkupText, t, type TranslationKey } from '../../runtime';
import { useAuth } from '../contexts';
import { CheckIcon, ChevronLeft, ClockIcon, SparkIcon } from '../icons';
import { isCapturable, onboardingKeyLabel } from '../keys';
import { startWindowDrag } from '../Layout';
import { navigate, Redirect } from '../router';
import type { MicrophoneInfo, Settings } from '../types';
import { errorText } from '../types';
import { usePageVisible } from '../visibility';
import {
  BAR_COUNT, BAR_MIN, bottomRow, DEMO_FALLBACK_MS, demoReduce, initialDemo, keyTestAction, nextBars, showsPlaceholder,
  type DemoEvent, type DemoKind,
} from './logic';

const LAST_STEP = 5;
// How often the microphone test asks for the input level: the level moves once per piece of
// audio the capture gets (about 50 ms), and a question every frame would keep the web view
// so busy answering that it stops drawing.
const LEVEL_POLL_MS = 50;
const phases: TranslationKey[] = ['onboarding.progress.register', 'onboarding.progress.setup', 'onboarding.progress.tryIt'];
const phaseOfStep = [1, 1, 2, 2, 2, 2];

/** Reads the settings, changes one field and stores them; failures are ignored. */
async function saveOneSetting(field: keyof Settings, value: unknown): Promise<void> {
  try {
    const s = await invoke<Settings>('get_settings');
    await invoke('save_settings', { newSettings: { ...s, [field]: value } });
  } catch (err) {
    console.warn('[onboarding] saving', String(field), 'failed:', errorText(err));
  }
}

/** Runs `on` while the dashboard is shown and `off` when it hides or the caller unmounts. */
function useWhileVisible(on: () => void, off: () => void) {
  const visible = usePageVisible();
  const onRef = useRef(on);
  const offRef = useRef(off);
  onRef.current = on;
  offRef.current = off;
  useEffect(() => {
    if (!visible) return;
    onRef.current();
    return () => offRef.current();
  }, [visible]);
}

export function OnboardingPage() {
  const { isLoading, onboardingCompleted, isLoggedIn } = useAuth();

  // Onboarding mode brackets the page, also when it redirects at once, and pauses while the
  // dashboard is hidden (it would otherwise keep every hotkey in its onboarding meaning).
  useWhileVisible(
    () => {
      console.log('[onboarding] OnboardingPage mounted, setting onboarding_active=true');
      invoke('set_onboarding_active', { active: true }).catch(() => {});
    },
    () => {
      console.log('[onboarding] OnboardingPage unmounting, setting onboarding_active=false');
      invoke('set_onboarding_active', { active: false }).catch(() => {});
    },
  );

  if (isLoading || onboardingCompleted === null) return <main className="onboarding-loading">{t('onboarding.loading')}</main>;
  if (!isLoggedIn) return <Redirect to="/login" />;
  if (onboardingCompleted) return <Redirect to="/" />;
  return <OnboardingFlow />;
}

function OnboardingFlow() {
  const { completeOnboarding } = useAuth();
  const [step, setStep] = useState(0);
  const go = (to: number) => {
    const next = Math.max(0, Math.min(LAST_STEP, to));
    console.log('[onboarding] step', step, '->', next);
    setStep(next);
  };
  const finish = async () => {
    console.log('[onboarding] finishing onboarding');
    try {
      await completeOnboarding();
      navigate('/', { replace: true });
    } catch (err) {
      console.error('[onboarding] completing failed:', errorText(err));
    }
  };
  const next = () => go(step + 1);
  const back = step > 0 ? () => go(step - 1) : undefined;
  return (
    <main className="onboarding">
      <div className="onboarding-progress" onMouseDown={startWindowDrag}>
        {phases.map((key, i) => (
          <span key={key} className="onboarding-phase-wrap">
            {i > 0 && <span className="onboarding-sep">&gt;</span>}
            <span
              className={
                i < phaseOfStep[step] ? 'onboarding-phase done' : i === phaseOfStep[step] ? 'onboarding-phase active' : 'onboarding-phase'
              }
            >
              {t(key)}
            </span>
          </span>
        ))}
      </div>
      <div className="onboarding-body" data-step={step}>
        {step === 0 && <MicTestStep onNext={next} />}
        {step === 1 && <HotkeyTestStep onNext={next} onBack={back} />}
        {step === 2 && <DemoStep kind="polish" onNext={next} onBack={back} />}
        {step === 3 && <DemoStep kind="command" onNext={next} onBack={back} />}
        {step === 4 && <DemoStep kind="translation" onNext={next} onBack={back} />}
        {step === 5 && <ReadyStep onFinish={finish} />}
      </div>
    </main>
  );
}

function StepLayout({ onBack, children, illustration }: { onBack?: () => void; children: ReactNode; illustration: ReactNode }) {
  return (
    <div className="step-layout">
      <div className="step-left">
        {onBack && (
          <button type="button" className="step-back" onClick={onBack}>
            <ChevronLeft size={14} />
            {t('onboarding.back')}
          </button>
        )}
        <div className="step-text">{children}</div>
      </div>
      <div className="step-right">
        <div className="step-illustration">{illustration}</div>
      </div>
    </div>
  );
}

/** The microphone test: live level bars, with one level request in flight at a time. */
export function MicTestStep({ onNext }: { onNext: () => void }) {
  const [devices, setDevices] = useState<MicrophoneInfo[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [selectorOpen, setSelectorOpen] = useState(false);
  const [bars, setBars] = useState<number[]>(() => new Array(BAR_COUNT).fill(BAR_MIN));

  useEffect(() => {
    invoke<MicrophoneInfo[]>('list_audio_devices')
      .then((list) => {
        setDevices(list);
        setSelected(list.find((d) => d.is_default)?.name ?? null);
      })
      .catch((err) => console.error('[onboarding] MicTestStep list_audio_devices error:', errorText(err)));
  }, []);

  useEffect(() => {
    let live = true;
    let timer = 0;
    const ask = () => {
      invoke<number>('get_audio_rms')
        .then((level) => {
          if (live && typeof level === 'number') setBars((b) => nextBars(b, level));
        })
        .catch(() => {})
        .finally(() => {
          if (live) timer = window.setTimeout(ask, LEVEL_POLL_MS);
        });
    };
    ask();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, []);

  const pick = (name: string) => {
    setSelected(name);
    setSelectorOpen(false);
    void saveOneSetting('selected_microphone', name);
  };

  return (
    <StepLayout
      illustration={
        <div className="level-card">
          {bars.map((h, i) => (
            <span key={i} className="level-bar" style={{ height: `${Math.max(6, h)}px` }} data-height={h.toFixed(2)} />
          ))}
        </div>
      }
    >
      <h1 className="step-title">{t('onboarding.mic.title')}</h1>
      <p className="step-desc">{t('onboarding.mic.desc')}</p>
      <p className="step-prompt">{t('onboarding.mic.prompt')}</p>
      {selectorOpen && (
        <ul className="device-list" role="listbox" aria-label={t('settings.microphone')}>
          {devices.map((d) => (
            <li key={d.name} role="none">
              <button
                type="button"
                role="option"
                aria-selected={d.name === selected}
                className={d.name === selected ? 'device selected' : 'device'}
                onClick={() => pick(d.name)}
              >
                {d.name}
                {d.is_default ? ` (${t('onboarding.mic.default')})` : ''}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="step-buttons">
        <button type="button" className="btn-outline" onClick={() => setSelectorOpen((o) => !o)}>
          {t('onboarding.mic.switchMic')}
        </button>
        <button type="button" className="btn-primary" onClick={onNext}>
          {t('onboarding.yesContinue')}
        </button>
      </div>
    </StepLayout>
  );
}

const letterRows = ['QWERTYUIOP', 'ASDFGHJKL', 'ZXCVBNM'];

/** The trigger-key test: hotkeys are suppressed while it shows; a new key is saved at once. */
export function HotkeyTestStep({ onNext, onBack }: { onNext: () => void; onBack?: () => void }) {
  const [key, setKey] = useState('AltRight');
  const [pressed, setPressed] = useState(false);
  const [listening, setListening] = useState(false);
  const keyRef = useRef(key);
  keyRef.current = key;
  const listeningRef = useRef(listening);
  listeningRef.current = listening;

  useWhileVisible(
    () => invoke('set_hotkey_suppressed', { suppressed: true }).catch(() => {}),
    () => invoke('set_hotkey_suppressed', { suppressed: false }).catch(() => {}),
  );

  useEffect(() => {
    invoke<Settings>('get_settings')
      .then((s) => setKey(s.hotkey_trigger))
      .catch((err) => console.error('[onboarding] HotkeyTestStep get_settings error:', errorText(err)));
  }, []);

  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      const onControl = e.target instanceof Element && e.target.closest('button, a[href]') !== null;
      const action = keyTestAction({ code: e.code, repeat: e.repeat, onControl }, listeningRef.current, keyRef.current, isCapturable);
      if (action === 'pass') return;
      e.preventDefault();
      if (action === 'take') {
        setKey(e.code);
        setListening(false);
        void saveOneSetting('hotkey_trigger', e.code);
      } else if (action === 'cancel') {
        setListening(false);
      } else if (action === 'press') {
        setPressed(true);
      }
    };
    const up = (e: KeyboardEvent) => {
      if (e.code === keyRef.current) setPressed(false);
    };
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
    };
  }, []);

  // While listening the focus rests on the listening box, where every key press is a choice
  // (Space too); Tab leads from there to the cancel button. When listening ends with the
  // focus still there, it goes back to the button that started it.
  const listeningBox = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const wasListening = useRef(false);
  useEffect(() => {
    if (listening) listeningBox.current?.focus();
    else if (wasListening.current && (document.activeElement === null || document.activeElement === document.body)) toggle.current?.focus();
    wasListening.current = listening;
  }, [listening]);

  const label = onboardingKeyLabel(key);
  return (
    <StepLayout
      onBack={onBack}
      illustration={
        <div className="keyboard" data-pressed={pressed}>
          {letterRows.map((row) => (
            <div key={row} className="kb-row">
              {[...row].map((c) => (
                <span key={c} className="kb-key">{c}</span>
              ))}
            </div>
          ))}
          <div className="kb-row">
            {bottomRow(key, pressed).map((k, i) => (
              <span key={i} className={`kb-key kb-wide${k.wide ? ' kb-space' : ''}${k.lit ? ' lit' : ''}`}>
                {k.label}
              </span>
            ))}
          </div>
        </div>
      }
    >
      <h1 className="step-title">{t('onboarding.hotkey.title')}</h1>
      <p className="step-desc">
        <MarkupText k="onboarding.hotkey.desc" values={{ key: label }} components={{ kbd: <span className="onboarding-kbd" /> }} />
      </p>
      <p className="step-prompt">{t('onboarding.hotkey.prompt')}</p>
      {listening && (
        <div className="listening-box" ref={listeningBox} tabIndex={-1} role="status">
          <ClockIcon />
          {t('onboarding.hotkey.listening')}
        </div>
      )}
      <div className="step-buttons">
        <button type="button" className="btn-outline" ref={toggle} onClick={() => setListening((l) => !l)}>
          {listening ? t('onboarding.hotkey.cancel') : t('onboarding.hotkey.switchKey')}
        </button>
        <button type="button" className="btn-primary" onClick={onNext}>
          {t('onboarding.yesContinue')}
        </button>
      </div>
    </StepLayout>
  );
}

const demoNames: Record<DemoKind, string> = {
  polish: 'PolishDemoStep',
  command: 'CommandDemoStep',
  translation: 'TranslationDemoStep',
};
const demoGlyph: Record<DemoKind, string> = { polish: '✉️', command: '🏆', translation: '🌐' };
const TRANSLATE_INSTRUCTION = '翻译成英文';

/** One live demonstration: the user dictates with the trigger key and sees the result. */
export function DemoStep({ kind, onNext, onBack }: { kind: DemoKind; onNext: () => void; onBack?: () => void }) {
  const [key, setKey] = useState('AltRight');
  const [state, dispatch] = useReducer(
    (s: typeof initialDemo, e: DemoEvent) => demoReduce(kind, s, e),
    initialDemo,
  );
  const name = demoNames[kind];

  useEffect(() => {
    invoke<Settings>('get_settings').then((s) => setKey(s.hotkey_trigger)).catch(() => {});
  }, []);

  // The onboarding instruction makes the command mode translate; the core clears it when
  // onboarding mode ends, so it is set again whenever the page is shown again.
  useWhileVisible(
    () => {
      if (kind === 'translation') invoke('set_onboarding_command_instruction', { instruction: TRANSLATE_INSTRUCTION }).catch(() => {});
    },
    () => {
      if (kind === 'translation') invoke('set_onboarding_command_instruction', { instruction: '' }).catch(() => {});
    },
  );

  const log = useCallback(
    (event: string, payload?: unknown) => {
      const text = typeof payload === 'string' ? payload.slice(0, 50) : undefined;
      if (text !== undefined) console.log(`[onboarding] ${name}: ${event}`, text);
      else console.log(`[onboarding] ${name}: ${event}`);
    },
    [name],
  );

  useEffect(() => {
    const simple = ['recording-started', 'recording-cancelled', 'processing-started', 'recording-error'] as const;
    const stops = simple.map((ev) =>
      listen(ev, (e) => {
        log(ev, e.payload);
        dispatch({ name: ev });
      }),
    );
    stops.push(
      listen('polish-done', (e) => {
        log('polish-done', e.payload);
        dispatch({ name: 'polish-done', payload: e.payload });
      }),
    );
    if (kind !== 'polish') {
      stops.push(
        listen('command-result', (e) => {
          const p = e.payload as { result_text?: unknown } | null;
          log('command-result', typeof p?.result_text === 'string' ? p.result_text : undefined);
          dispatch({ name: 'command-result', payload: e.payload });
        }),
      );
    }
    return () => {
      for (const stop of stops) stop();
    };
  }, [kind, log]);

  // While no result is in, the fallback is shown after 30 s.
  useEffect(() => {
    if (state.done) return;
    const timer = setTimeout(() => {
      log('fallback timeout triggered');
      dispatch({ name: 'timeout' });
    }, DEMO_FALLBACK_MS);
    return () => clearTimeout(timer);
  }, [state.done, log]);

  const label = onboardingKeyLabel(key);
  const cap = <span className="keycap">{label}</span>;
  const placeholder =
    kind === 'polish' ? t('onboarding.polish.holdToSpeak', { key: label }) : t(`onboarding.${kind}.doubleTapToSpeak`, { key: label });
  return (
    <StepLayout
      onBack={onBack}
      illustration={
        <div className="chat-card">
          <div className="chat-head">
            <span className="chat-glyph">{demoGlyph[kind]}</span>
            <span className="chat-title">{t(`onboarding.${kind}.chatTitle`)}</span>
            <span className="chat-subtitle">{t(`onboarding.${kind}.chatSubtitle`)}</span>
          </div>
          <div className={`chat-body${kind === 'command' ? ' keep-lines' : ''}`} data-testid="demo-result">
            {showsPlaceholder(state) ? <span className="chat-placeholder">{placeholder}</span> : state.result}
          </div>
        </div>
      }
    >
      <div className="demo-title-row">
        <h1 className="step-title">{t(`onboarding.${kind}.title`)}</h1>
        {cap}
        {kind !== 'polish' && (
          <>
            <span className="plus">+</span>
            {cap}
          </>
        )}
      </div>
      <p className="step-desc">{t(`onboarding.${kind}.desc`)}</p>
      <div className="instruction-box">
        <SparkIcon className="accent" />
        <span>
          <MarkupText k={`onboarding.${kind}.instruction`} values={{ key: label }} components={{ strong: <strong /> }} />
        </span>
      </div>
      <div className="sample-box">{t(`onboarding.${kind}.sample`)}</div>
      <div className="step-buttons">
        <button type="button" className="btn-primary" disabled={!state.done} onClick={onNext}>
          {t('onboarding.continue')}
        </button>
      </div>
    </StepLayout>
  );
}

function ReadyStep({ onFinish }: { onFinish: () => void }) {
  const tiles: [string, TranslationKey, TranslationKey][] = [
    ['✨', 'onboarding.ready.featurePolishLabel', 'onboarding.ready.featurePolishSub'],
    ['⭐', 'onboarding.ready.featureCommandLabel', 'onboarding.ready.featureCommandSub'],
    ['🌐', 'onboarding.ready.featureTranslationLabel', 'onboarding.ready.featureTranslationSub'],
  ];
  return (
    <div className="ready-step">
      <div className="ready-card">
        <span className="ready-check"><CheckIcon size={28} /></span>
        <h2 className="ready-heading">{t('onboarding.ready.heading')}</h2>
        <p className="ready-desc">{t('onboarding.ready.desc')}</p>
        <div className="ready-tiles">
          {tiles.map(([glyph, label, sub]) => (
            <div key={label} className="ready-tile">
              <span className="ready-tile-glyph">{glyph}</span>
              <span className="ready-tile-label">{t(label)}</span>
              <span className="ready-tile-sub">{t(sub)}</span>
            </div>
          ))}
        </div>
      </div>
      <button type="button" className="btn-primary ready-start" onClick={onFinish}>
        {t('onboarding.ready.startBtn')}
      </button>
    </div>
  );
}
