// The home page (greeting and usage figures) and the history timeline.
import { useEffect, type ReactNode } from 'react';
import { t, type TranslationKey } from '../runtime';
import { useAuth, useHistory, useStatus } from './contexts';
import { formatCount, formatDuration, greetingKey, greetingName, groupByDay, timeLabel } from './format';
import { ClockIcon, CrossIcon, KeyboardIcon, MicIcon, SearchIcon, BoltIcon, ChatIcon } from './icons';
import { navigate } from './router';
import type { StatsSummary } from './types';
import { useState } from 'react';

const zeros: StatsSummary = {
  total_usage_count: 0, total_char_count: 0, streak_days: 0, saved_keystrokes: 0, saved_time_seconds: 0,
};

function ClickCard({ className, children, to }: { className: string; children: ReactNode; to: string }) {
  return (
    <div
      className={`card clickable ${className}`}
      role="link"
      tabIndex={0}
      onClick={() => navigate(to)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') navigate(to);
      }}
    >
      {children}
    </div>
  );
}

export function HomePage({ now = () => new Date() }: { now?: () => Date }) {
  const { stats, refreshStats } = useStatus();
  const { user } = useAuth();
  // Command results are stored without a "history-added" event, so the figures are read
  // again whenever the page is opened.
  useEffect(() => {
    void refreshStats();
  }, [refreshStats]);
  const s = stats ?? zeros;
  const hasData = s.total_usage_count > 0;
  const saved = formatDuration(s.saved_time_seconds);
  const greeting = t(greetingKey(now().getHours()));
  const name = greetingName(user);
  const metrics: { figure: string; unit?: string; label: TranslationKey; colour: string; icon: ReactNode }[] = [
    { figure: formatCount(s.total_usage_count), label: 'home.metricUsage', colour: '#0A84FF', icon: <ChatIcon /> },
    { figure: formatCount(s.saved_keystrokes), label: 'home.metricKeystrokes', colour: '#30D158', icon: <KeyboardIcon /> },
    { figure: formatCount(s.total_char_count), unit: t('home.unitChars'), label: 'home.metricChars', colour: '#FF9F0A', icon: <BoltIcon /> },
    { figure: saved.value, unit: t(saved.unit), label: 'home.metricTime', colour: '#AF52DE', icon: <ClockIcon /> },
  ];
  return (
    <div className="home-page">
      <header className="page-header home-header">
        <h1 className="home-heading">{name ? t('home.headingWithName', { greeting, name }) : greeting}</h1>
        <p className="page-subtitle">
          {hasData ? t('home.subTextWithData', { value: saved.value, unit: t(saved.unit) }) : t('home.subTextEmpty')}
        </p>
      </header>
      <ClickCard className="summary-card" to="/history">
        <div className="summary-head">
          <span className="card-title">{t('home.statsTitle')}</span>
          {hasData && s.streak_days > 0 && (
            <span className="streak-badge">{s.streak_days >= 3 ? t('home.streakActive') : t('home.streakBadge')}</span>
          )}
        </div>
        {hasData ? (
          <div className="summary-body">
            <div className="saved-time">
              <span className="saved-value">{saved.value}</span>
              <span className="saved-unit">{t(saved.unit)}</span>
            </div>
            <div className="saved-label">{t('home.savedTimeLabel')}</div>
            <div className="saved-detail">
              {t('home.savedTimeDetail', { chars: formatCount(s.total_char_count), keystrokes: formatCount(s.saved_keystrokes) })}
            </div>
          </div>
        ) : (
          <div className="empty-state">
            <MicIcon size={32} />
            <div className="empty-title">{t('home.emptyTitle')}</div>
            <div className="empty-hint">{t('home.emptyHint')}</div>
          </div>
        )}
      </ClickCard>
      <div className="metric-grid">
        {metrics.map((m) => (
          <ClickCard key={m.label} className="metric-card" to="/history">
            <span className="metric-icon" style={{ color: m.colour, background: `${m.colour}1a` }}>{m.icon}</span>
            <div className="metric-figure">
              {m.figure}
              {m.unit && <span className="metric-unit"> {m.unit}</span>}
            </div>
            <div className="metric-label">{t(m.label)}</div>
          </ClickCard>
        ))}
      </div>
    </div>
  );
}

export function HistoryTimelinePage({ now = () => new Date() }: { now?: () => Date }) {
  const { entries, total, loading, reload, deleteEntry, clearAll, forgetSearch } = useHistory();
  const [search, setSearch] = useState('');

  useEffect(() => {
    void reload(null);
    return () => forgetSearch();
  }, [reload, forgetSearch]);

  const onSearch = (text: string) => {
    setSearch(text);
    void reload(text);
  };
  const onClear = () => {
    if (window.confirm(t('history.clearConfirm'))) void clearAll();
  };
  const items = groupByDay(entries, now());
  return (
    <div className="history-page">
      <header className="page-header history-header">
        <div>
          <h1 className="page-title">{t('history.title')}</h1>
          <p className="page-subtitle">{t('history.subtitle')}</p>
        </div>
        {entries.length > 0 && (
          <button type="button" className="btn-outline btn-danger-text" onClick={onClear}>
            {t('history.clearAll')}
          </button>
        )}
      </header>
      <div className="history-toolbar">
        <label className="search-field">
          <SearchIcon />
          <input
            type="search"
            value={search}
            placeholder={t('history.searchPlaceholder')}
            onChange={(e) => onSearch(e.target.value)}
          />
        </label>
        <span className="history-count">{t('history.count', { count: total })}</span>
      </div>
      {loading && entries.length === 0 ? (
        <div className="history-loading">
          <span className="dots"><i /><i /><i /></span>
          {t('history.loading')}
        </div>
      ) : entries.length === 0 ? (
        <div className="empty-state">
          <MicIcon size={32} />
          <div className="empty-title">{t('history.emptyTitle')}</div>
          <div className="empty-hint">{t('history.emptyHint')}</div>
        </div>
      ) : (
        <div className="timeline">
          {items.map(({ entry, date, divider }) => (
            <div key={entry.id} className="timeline-item">
              {divider && (
                <div className="day-divider">{'key' in divider ? t(divider.key) : divider.text}</div>
              )}
              <div className="timeline-row">
                <span className="rail"><span className="rail-dot" /></span>
                <div className="card entry-card" data-id={entry.id}>
                  <div className="entry-head">
                    <span className="entry-time">{date ? timeLabel(date) : entry.created_at}</span>
                    {entry.context && <span className="context-badge">{entry.context}</span>}
                    <button
                      type="button"
                      className="entry-delete"
                      title={t('history.deleteEntry')}
                      aria-label={t('history.deleteEntry')}
                      onClick={() => void deleteEntry(entry.id)}
                    >
                      <CrossIcon size={14} />
                    </button>
                  </div>
                  <div className="entry-polished">{entry.polished_text}</div>
                  <div className="entry-raw">
                    <span className="entry-raw-label">{t('history.rawLabel')}</span>
                    <div>{entry.raw_text}</div>
                  </div>
                </div>
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
