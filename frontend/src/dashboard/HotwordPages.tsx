// The hotword list and the editor that adds or edits one entry.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { invoke, t, template, language } from '../runtime';
import { BinIcon, CheckIcon, ChevronLeft, PencilIcon, PlusIcon, WarningIcon } from './icons';
import { CATEGORIES, chipStep, formValid, MAX_HOTWORDS, MAX_TERM_LENGTH, SCENES, toggleScene } from './hotwords';
import { navigate, useLocation } from './router';
import { Toggle } from './SettingsPage';
import { errorText, type Hotword } from './types';

const SUCCESS_SHOWN_MS = 3000;

/** The category's translated name, or the raw name when the tables have none. */
export function categoryLabel(category: string): string {
  const key = `hotwords.category.${category}`;
  const text = template(language(), key);
  return text === key ? category : text;
}

function ErrorBox({ text }: { text: string }) {
  return (
    <div className="error-box" role="alert">
      <WarningIcon />
      <span>{text}</span>
    </div>
  );
}

export function HotwordListPage() {
  const [entries, setEntries] = useState<Hotword[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const successTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    invoke<Hotword[]>('get_hotwords')
      .then((list) => {
        if (live) setEntries(list);
      })
      .catch((err) => {
        if (live) setError(errorText(err));
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
      if (successTimer.current) clearTimeout(successTimer.current);
    };
  }, []);

  const showSuccess = (text: string) => {
    setSuccess(text);
    if (successTimer.current) clearTimeout(successTimer.current);
    successTimer.current = setTimeout(() => setSuccess(null), SUCCESS_SHOWN_MS);
  };

  const remove = async (id: string) => {
    setError(null);
    try {
      await invoke('delete_hotword', { id });
      setEntries((list) => list.filter((h) => h.id !== id));
      showSuccess(t('hotwords.successDeleted'));
    } catch (err) {
      setError(errorText(err));
    }
  };

  const setEnabled = async (entry: Hotword, enabled: boolean) => {
    const copy = { ...entry, enabled };
    setEntries((list) => list.map((h) => (h.id === entry.id ? copy : h)));
    try {
      await invoke('update_hotword', { hotword: copy });
    } catch (err) {
      setEntries((list) => list.map((h) => (h === copy ? entry : h)));
      setError(errorText(err));
    }
  };

  const edit = (id: string) => navigate(`/hotwords/edit?id=${encodeURIComponent(id)}`);
  const enabledCount = entries.filter((h) => h.enabled).length;
  return (
    <div className="hotwords-page">
      <button type="button" className="back-button" onClick={() => navigate('/settings')}>
        <ChevronLeft size={14} />
        {t('hotwords.backToSettings')}
      </button>
      <header className="page-header">
        <h1 className="page-title">{t('hotwords.title')}</h1>
        <p className="page-subtitle">{t('hotwords.description')}</p>
      </header>
      {success && (
        <div className="success-banner" role="status">
          <CheckIcon />
          <span>{success}</span>
        </div>
      )}
      {error && <ErrorBox text={error} />}
      <div className="hotwords-toolbar">
        <span className="hotwords-stats">
          {loading ? t('hotwords.loading') : t('hotwords.statsCount', { count: entries.length, max: MAX_HOTWORDS, enabled: enabledCount })}
        </span>
        <button type="button" className="btn-primary small" disabled={entries.length >= MAX_HOTWORDS} onClick={() => navigate('/hotwords/edit')}>
          <PlusIcon size={14} />
          {t('hotwords.addBtn')}
        </button>
      </div>
      {!loading && entries.length === 0 && (
        <div className="empty-state">
          <div className="empty-title">{t('hotwords.emptyTitle')}</div>
          <div className="empty-hint">{t('hotwords.emptyHint')}</div>
        </div>
      )}
      {entries.length > 0 && (
        <table className="hotword-table">
          <colgroup>
            <col />
            <col style={{ width: 130 }} />
            <col style={{ width: 60 }} />
            <col style={{ width: 80 }} />
          </colgroup>
          <thead>
            <tr>
              <th>{t('hotwords.colTerm')}</th>
              <th>{t('hotwords.colCategory')}</th>
              <th>{t('hotwords.colEnabled')}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {entries.map((h) => (
              <tr key={h.id} data-id={h.id}>
                <td>
                  <button type="button" className={h.enabled ? 'term' : 'term disabled'} title={t('hotwords.editTitle')} onClick={() => edit(h.id)}>
                    {h.term}
                  </button>
                </td>
                <td><span className="badge">{categoryLabel(h.category)}</span></td>
                <td><Toggle label={h.term} checked={h.enabled} onChange={(v) => void setEnabled(h, v)} /></td>
                <td className="actions">
                  <button type="button" className="icon-button" title={t('hotwords.editBtn')} aria-label={t('hotwords.editBtn')} onClick={() => edit(h.id)}>
                    <PencilIcon size={14} />
                  </button>
                  <button type="button" className="icon-button danger" title={t('hotwords.deleteBtn')} aria-label={t('hotwords.deleteBtn')} onClick={() => void remove(h.id)}>
                    <BinIcon size={14} />
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <p className="footer-hint">{t('hotwords.footerHint')}</p>
    </div>
  );
}

export function HotwordEditPage() {
  const { query } = useLocation();
  const id = query.get('id') || null;
  const [term, setTerm] = useState('');
  const [category, setCategory] = useState('other');
  const [scenes, setScenes] = useState<string[]>(['general']);
  const [enabled, setEnabled] = useState(true);
  const [loading, setLoading] = useState(id !== null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [entry, setEntry] = useState<Hotword | null>(null);
  // The scene chip that the Tab key reaches: the one last focused.
  const [sceneStop, setSceneStop] = useState(0);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (id === null) return;
    let live = true;
    invoke<Hotword[]>('get_hotwords')
      .then((list) => {
        if (!live) return;
        const found = list.find((h) => h.id === id);
        if (!found) {
          navigate('/hotwords', { replace: true });
          return;
        }
        setEntry(found);
        setTerm(found.term);
        setCategory(found.category);
        setEnabled(found.enabled);
        const chosen = found.scenes.length > 0 ? [...found.scenes] : ['general'];
        setScenes(chosen);
        setSceneStop(Math.max(0, SCENES.findIndex((scene) => chosen.includes(scene))));
      })
      .catch(() => {
        if (live) navigate('/hotwords', { replace: true });
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [id]);

  useEffect(() => {
    if (!loading) input.current?.focus();
  }, [loading]);

  const valid = formValid(term, scenes);
  const save = async () => {
    if (!valid || saving) return;
    setSaving(true);
    setError(null);
    try {
      if (id !== null && entry) {
        await invoke('update_hotword', { hotword: { ...entry, term: term.trim(), category, scenes: [...scenes], enabled } });
      } else {
        await invoke('add_hotword', { term: term.trim(), category, scenes: [...scenes] });
      }
      invoke('sync_hotwords').catch(() => {});
      navigate('/hotwords');
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
    }
  };

  if (loading) return <div className="hotword-edit-page">{t('hotwords.loading')}</div>;
  const editMode = id !== null;
  return (
    <div className="hotword-edit-page">
      <button type="button" className="back-button" onClick={() => navigate('/hotwords')}>
        <ChevronLeft size={14} />
        {t('hotwords.edit.backToList')}
      </button>
      <header className="page-header">
        <h1 className="page-title">{editMode ? t('hotwords.edit.titleEdit') : t('hotwords.edit.titleAdd')}</h1>
      </header>
      <div className="card">
        <label className="field-label" htmlFor="hotword-term">{t('hotwords.edit.fieldTerm')}</label>
        <input
          id="hotword-term"
          ref={input}
          className="text-input"
          value={term}
          maxLength={MAX_TERM_LENGTH}
          placeholder={t('hotwords.edit.placeholder')}
          disabled={saving}
          onChange={(e) => setTerm(e.target.value)}
          onKeyDown={(e) => {
            // An Enter that confirms an input method's composition is not a save.
            if (e.key === 'Enter' && !e.nativeEvent.isComposing && e.keyCode !== 229) void save();
          }}
        />
        <div className="term-counter">{term.length} / {MAX_TERM_LENGTH}</div>

        <div className="field-label" id="hotword-category-label">{t('hotwords.edit.fieldCategory')}</div>
        <ChipGroup
          role="radiogroup"
          labelledBy="hotword-category-label"
          count={CATEGORIES.length}
          stop={Math.max(0, CATEGORIES.indexOf(category as (typeof CATEGORIES)[number]))}
          onMove={(i) => setCategory(CATEGORIES[i])}
          chip={(i, props) => {
            const c = CATEGORIES[i];
            return (
              <button
                key={c}
                {...props}
                type="button"
                role="radio"
                aria-checked={c === category}
                className={c === category ? 'select-chip selected' : 'select-chip'}
                disabled={saving}
                onClick={() => setCategory(c)}
              >
                {t(`hotwords.category.${c}`)}
              </button>
            );
          }}
        />

        <div className="field-label" id="hotword-scenes-label">{t('hotwords.edit.fieldScenes')}</div>
        <div className="field-hint" id="hotword-scenes-hint">{t('hotwords.edit.scenesHint')}</div>
        <ChipGroup
          role="group"
          labelledBy="hotword-scenes-label"
          describedBy="hotword-scenes-hint"
          count={SCENES.length}
          stop={sceneStop}
          onFocusChip={setSceneStop}
          chip={(i, props) => {
            const s = SCENES[i];
            return (
              <button
                key={s}
                {...props}
                type="button"
                aria-pressed={scenes.includes(s)}
                className={scenes.includes(s) ? 'select-chip selected' : 'select-chip'}
                disabled={saving}
                onClick={() => setScenes((list) => toggleScene(list, s))}
              >
                {t(`hotwords.edit.scene.${s}`)}
              </button>
            );
          }}
        />

        {editMode && (
          <div className="settings-row">
            <div className="row-text">
              <div className="row-name">{t('hotwords.edit.fieldEnabled')}</div>
              <div className="row-desc">{t('hotwords.edit.enabledHint')}</div>
            </div>
            <Toggle label={t('hotwords.edit.fieldEnabled')} checked={enabled} disabled={saving} onChange={setEnabled} />
          </div>
        )}
        {error && <ErrorBox text={error} />}
        <p className="footer-hint">{t('hotwords.edit.privacyNote')}</p>
        <button type="button" className="btn-primary" disabled={saving || !valid} onClick={() => void save()}>
          {saving ? t('hotwords.edit.savingBtn') : t('hotwords.edit.saveBtn')}
        </button>
      </div>
    </div>
  );
}

interface ChipProps {
  ref: (el: HTMLButtonElement | null) => void;
  tabIndex: number;
  onKeyDown: (e: KeyboardEvent<HTMLButtonElement>) => void;
  onFocus: () => void;
}

/**
 * A row of chips that is one Tab stop: Tab reaches the chip `stop`, the arrow keys (and
 * Home, End) move the focus through the row; `onMove` follows the focus (a radio group
 * chooses as it moves), Space and Enter press the focused chip.
 */
function ChipGroup(props: {
  role: 'radiogroup' | 'group';
  labelledBy: string;
  describedBy?: string;
  count: number;
  stop: number;
  onMove?: (index: number) => void;
  onFocusChip?: (index: number) => void;
  chip: (index: number, props: ChipProps) => ReactNode;
}) {
  const chips = useRef<(HTMLButtonElement | null)[]>([]);
  const chipProps = (i: number): ChipProps => ({
    ref: (el) => {
      chips.current[i] = el;
    },
    tabIndex: i === props.stop ? 0 : -1,
    onKeyDown: (e) => {
      const to = chipStep(e.key, i, props.count);
      if (to === null) return;
      e.preventDefault();
      chips.current[to]?.focus();
      props.onMove?.(to);
    },
    onFocus: () => props.onFocusChip?.(i),
  });
  return (
    <div className="chip-row" role={props.role} aria-labelledby={props.labelledBy} aria-describedby={props.describedBy}>
      {Array.from({ length: props.count }, (_, i) => props.chip(i, chipProps(i)))}
    </div>
  );
}
