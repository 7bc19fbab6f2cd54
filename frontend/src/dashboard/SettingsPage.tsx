// The settings page: hotkeys, command mode, activation policy and microphone, each change
// saved 500 ms after the last one.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke, t } from '../runtime';
import { ChevronRight, RefreshIcon } from './icons';
import { settingsKeyLabel } from './keys';
import { navigate } from './router';
import { captureOutcome, displayCopy, mergeEdits, type EditedField, type Edits } from './settingsSave';
import { errorText, type MicrophoneInfo, type Settings } from './types';

export const SAVE_DELAY_MS = 500;
const SAVED_SHOWN_MS = 2000;
const ERROR_SHOWN_MS = 3000;

type SaveStatus = 'idle' | 'saving' | 'saved' | 'error';
type Target = 'trigger' | 'longRecord';

function HotkeyRow(props: {
  name: string;
  desc: string;
  capturing: boolean;
  onStart: () => void;
  onStop: () => void;
  onReset: () => void;
  resetTitle: string;
  label: string;
  before?: ReactNode;
  testId: string;
}) {
  return (
    <div className="settings-row" data-testid={props.testId}>
      <div className="row-text">
        <div className="row-name">{props.name}</div>
        <div className="row-desc">{props.desc}</div>
      </div>
      <div className="row-value">
        {props.before}
        {props.capturing ? (
          <span className="chip capturing">
            <span className="blink-dot" />
            {t('settings.pressKey')}
            <button
              type="button"
              className="chip-cancel"
              title={t('settings.cancelCapture')}
              aria-label={t('settings.cancelCapture')}
              onMouseDown={(e) => {
                e.preventDefault();
                e.stopPropagation();
                props.onStop();
              }}
            >
              <span aria-hidden="true">✕</span>
            </button>
          </span>
        ) : (
          <>
            <button type="button" className="chip" title={t('settings.clickToRecord')} onClick={props.onStart}>
              {props.label}
            </button>
            <button type="button" className="round-reset" title={props.resetTitle} aria-label={props.resetTitle} onClick={props.onReset}>
              <span aria-hidden="true">✕</span>
            </button>
          </>
        )}
      </div>
    </div>
  );
}

export function SettingsPage() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [capturing, setCapturing] = useState<Target | null>(null);
  const [devices, setDevices] = useState<MicrophoneInfo[]>([]);
  const [devicesLoading, setDevicesLoading] = useState(true);
  const [saveStatus, setSaveStatus] = useState<SaveStatus>('idle');
  const loaded = useRef(false);
  const mounted = useRef(true);
  const edits = useRef<Edits>({});
  const base = useRef<Settings | null>(null);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const showStatus = useCallback((status: SaveStatus, ms: number) => {
    if (!mounted.current) return;
    setSaveStatus(status);
    if (statusTimer.current) clearTimeout(statusTimer.current);
    statusTimer.current = setTimeout(() => {
      if (mounted.current) setSaveStatus('idle');
    }, ms);
  }, []);

  // Reads the core's settings again and stores them with the user's edits applied.
  const save = useCallback(async () => {
    saveTimer.current = null;
    const changes = { ...edits.current };
    if (mounted.current) setSaveStatus('saving');
    let current: Settings | null = null;
    try {
      current = await invoke<Settings>('get_settings');
    } catch (err) {
      console.warn('Reading the settings before a save failed:', errorText(err));
      current = base.current;
    }
    if (!current) return;
    try {
      await invoke('save_settings', { newSettings: mergeEdits(current, changes) });
      showStatus('saved', SAVED_SHOWN_MS);
    } catch (err) {
      console.error('Failed to save settings:', errorText(err));
      showStatus('error', ERROR_SHOWN_MS);
    }
  }, [showStatus]);

  const listDevices = useCallback(() => {
    setDevicesLoading(true);
    invoke<MicrophoneInfo[]>('list_audio_devices')
      .then((list) => {
        if (mounted.current) setDevices(Array.isArray(list) ? list : []);
      })
      .catch(() => {
        if (mounted.current) setDevices([]);
      })
      .finally(() => {
        if (mounted.current) setDevicesLoading(false);
      });
  }, []);

  useEffect(() => {
    mounted.current = true;
    let frame = 0;
    invoke<Settings>('get_settings')
      .then((s) => {
        if (!mounted.current) return;
        base.current = s;
        setSettings(displayCopy(s));
        frame = requestAnimationFrame(() => {
          loaded.current = true;
        });
      })
      .catch(() => {});
    listDevices();
    return () => {
      mounted.current = false;
      cancelAnimationFrame(frame);
      // A change still waiting for its save is written now rather than lost.
      if (saveTimer.current) {
        clearTimeout(saveTimer.current);
        void save();
      }
    };
  }, [listDevices, save]);

  const change = useCallback(
    <F extends EditedField>(field: F, value: Settings[F]) => {
      setSettings((s) => (s ? { ...s, [field]: value } : s));
      edits.current = { ...edits.current, [field]: value };
      if (!loaded.current) return;
      if (saveTimer.current) clearTimeout(saveTimer.current);
      saveTimer.current = setTimeout(() => void save(), SAVE_DELAY_MS);
    },
    [save],
  );

  // While a chip waits for a key, every key press goes to it and nowhere else.
  useEffect(() => {
    if (!capturing) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const outcome = captureOutcome(e.code, e.key);
      if (outcome.kind === 'cancel') setCapturing(null);
      else if (outcome.kind === 'take') {
        change(capturing === 'trigger' ? 'hotkey_trigger' : 'long_record_key', outcome.key);
        setCapturing(null);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [capturing, change]);

  if (!settings) return null;
  const triggerLabel = settingsKeyLabel(settings.hotkey_trigger);
  const defaultDevice = devices.find((d) => d.is_default);
  // A saved microphone that is not connected shows as itself, marked as not connected once a
  // listing has answered (the settings keep it; the core records from the system default
  // meanwhile), so that choosing the system default is a change the user can make.
  const saved = settings.selected_microphone;
  const missingDevice = saved !== null && saved !== '' && !devices.some((d) => d.name === saved) ? saved : null;
  const notConnected = missingDevice !== null && (!devicesLoading || devices.length > 0);
  const statusText = saveStatus === 'saving' ? t('settings.saving') : saveStatus === 'saved' ? t('settings.saved') : saveStatus === 'error' ? t('settings.saveError') : '';

  return (
    <div className="settings-page">
      <header className="page-header">
        <div className="title-row">
          <h1 className="page-title">{t('settings.title')}</h1>
          <span className={`save-status ${saveStatus}`} role="status">{statusText}</span>
        </div>
        <p className="page-subtitle">{t('settings.subtitle')}</p>
      </header>

      <section className="card">
        <div className="card-title">{t('settings.hotkeySection')}</div>
        <HotkeyRow
          testId="trigger-row"
          name={t('settings.voiceInput')}
          desc={t('settings.voiceInputDesc')}
          capturing={capturing === 'trigger'}
          onStart={() => setCapturing('trigger')}
          onStop={() => setCapturing(null)}
          onReset={() => change('hotkey_trigger', 'AltRight')}
          resetTitle={t('settings.resetTrigger')}
          label={triggerLabel}
        />
        <HotkeyRow
          testId="long-record-row"
          name={t('settings.longRecord')}
          desc={t('settings.longRecordDesc')}
          capturing={capturing === 'longRecord'}
          onStart={() => setCapturing('longRecord')}
          onStop={() => setCapturing(null)}
          onReset={() => change('long_record_key', 'Space')}
          resetTitle={t('settings.resetLongRecord')}
          label={settingsKeyLabel(settings.long_record_key)}
          before={
            <>
              <span className="chip readonly">{triggerLabel}</span>
              <span className="plus">+</span>
            </>
          }
        />
        <div className="settings-row">
          <div className="row-text">
            <div className="row-name">{t('settings.commandMode')}</div>
            <div className="row-desc">
              {settings.command_mode_enabled ? t('settings.commandModeOn', { key: triggerLabel }) : t('settings.commandModeOff')}
            </div>
          </div>
          <div className="row-value">
            <Toggle
              label={t('settings.commandMode')}
              checked={settings.command_mode_enabled}
              onChange={(v) => change('command_mode_enabled', v)}
            />
          </div>
        </div>
        <div className="card-hint">{t('settings.hotkeyHint')}</div>
      </section>

      <section className="card">
        <div className="card-title">{t('settings.activationSection')}</div>
        {(['smart', 'relaxed'] as const).map((policy) => (
          <label key={policy} className={settings.activation_policy === policy ? 'radio-option selected' : 'radio-option'}>
            <input
              type="radio"
              name="activation_policy"
              value={policy}
              checked={settings.activation_policy === policy}
              onChange={() => change('activation_policy', policy)}
            />
            <span className="radio-text">
              <span className="row-name">{policy === 'smart' ? t('settings.policySmart') : t('settings.policyRelaxed')}</span>
              <span className="row-desc">{policy === 'smart' ? t('settings.policySmartDesc') : t('settings.policyRelaxedDesc')}</span>
            </span>
          </label>
        ))}
        <div className="card-hint">{t('settings.policyHint')}</div>
      </section>

      <section className="card">
        <div className="card-title">{t('settings.audioSection')}</div>
        <div className="mic-label-row">
          <span className="row-name">{t('settings.microphone')}</span>
          <button
            type="button"
            className={devicesLoading ? 'icon-button spinning' : 'icon-button'}
            title={t('settings.refreshDevices')}
            aria-label={t('settings.refreshDevices')}
            disabled={devicesLoading}
            onClick={listDevices}
          >
            <RefreshIcon />
          </button>
        </div>
        {devices.length === 0 && !devicesLoading ? (
          <div className="warning-box">{t('settings.noMicWarning')}</div>
        ) : (
          <select
            className="device-select"
            aria-label={t('settings.microphone')}
            value={settings.selected_microphone ?? ''}
            onChange={(e) => change('selected_microphone', e.target.value === '' ? null : e.target.value)}
          >
            <option value="">
              {t('settings.systemDefault')}
              {defaultDevice ? ` (${defaultDevice.name})` : ''}
            </option>
            {missingDevice !== null && (
              <option key={`missing:${missingDevice}`} value={missingDevice} disabled>
                {missingDevice}
                {notConnected ? ` (${t('settings.micNotConnected')})` : ''}
              </option>
            )}
            {devices.map((d) => (
              <option key={d.name} value={d.name}>
                {d.name}
                {d.is_default ? ` (${t('settings.deviceDefault')})` : ''}
              </option>
            ))}
          </select>
        )}
        {notConnected && devices.length > 0 && (
          <div className="warning-box mic-missing">{t('settings.micNotConnectedHint', { name: missingDevice })}</div>
        )}
        <div className="card-hint">{t('settings.micHint')}</div>
      </section>

      <LinkCard to="/hotwords" title={t('settings.hotwordsTitle')} desc={t('settings.hotwordsDesc')} />
      <LinkCard to="/feedback" title={t('settings.feedbackTitle')} desc={t('settings.feedbackDesc')} />
    </div>
  );
}

export function Toggle({ checked, onChange, label, disabled }: { checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={checked ? 'toggle on' : 'toggle'}
      onClick={() => onChange(!checked)}
    >
      <span className="toggle-knob" />
    </button>
  );
}

function LinkCard({ to, title, desc }: { to: string; title: string; desc: string }) {
  return (
    <div
      className="card clickable link-card"
      role="button"
      tabIndex={0}
      onClick={() => navigate(to)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') navigate(to);
      }}
    >
      <div>
        <div className="link-title">{title}</div>
        <div className="row-desc">{desc}</div>
      </div>
      <ChevronRight />
    </div>
  );
}
