// The island card: follows the core's events, sizes its window to the card, drags the
// window, and answers Esc, Enter and a double click.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { appWindow, invoke, listen, type CommandName } from '../runtime/bridge';
import { language, t } from '../runtime/i18n';
import { describe, isRecordingState } from './describe';
import { DragController, exceedsThreshold } from './drag';
import { formatElapsed, WINDOW_WIDTH, windowHeightFor } from './geometry';
import { initialModel, islandEvents, reduce, type IslandAction, type IslandModel } from './state';
import { Waveform } from './Waveform';

/** Commands whose answers the island does not wait for; a refusal changes nothing. */
function fire(command: CommandName): void {
  invoke(command).catch((err: unknown) => console.debug(`${command} refused:`, err));
}

/** The state indicator and label at the head of the live and command cards. */
function StatePill({ label }: { label: string }) {
  return (
    <span className="island-state-pill">
      <span className="island-indicator" />
      <span className="island-state-label" role="status">{label}</span>
    </span>
  );
}

const isMac = typeof navigator !== 'undefined' && /mac/i.test(navigator.platform);

/**
 * A text shown with the "..." of a cut at its end kept on one line with the character before
 * it: a narrow box that breaks anywhere could otherwise leave a dot or two alone on the next
 * line.
 */
function KeepCutTogether({ text }: { text: string }) {
  if (!text.endsWith('...')) return <>{text}</>;
  const head = [...text.slice(0, -3)];
  const last = head.pop() ?? '';
  return (
    <>
      {head.join('')}
      <span className="island-keep-together">{last}...</span>
    </>
  );
}

/**
 * Appends to the text that `element` shows when `next` goes on from `shown` and the element
 * holds `shown` in its one text node; answers whether it did. Only the new characters are
 * appended, so the engine is told of those alone instead of a whole new text to lay out and
 * draw again.
 */
function appendShown(element: HTMLElement | null, shown: string, next: string): boolean {
  const node = element?.firstChild;
  if (!(node instanceof Text) || node !== element!.lastChild || node.data !== shown) return false;
  if (next.length <= shown.length || !next.startsWith(shown)) return false;
  node.appendData(next.slice(shown.length));
  return true;
}

/**
 * A text that grows while it streams in, held in one text node. When the new text goes on
 * from the shown one, only the new characters are appended to the node (a long polish costs
 * the web process about a third less); any other change replaces the node's text.
 */
function GrowingText({ className, text, elementRef }: { className: string; text: string; elementRef?: RefObject<HTMLDivElement | null> }) {
  const own = useRef<HTMLDivElement>(null);
  const ref = elementRef ?? own;
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const node = element.firstChild;
    if (!(node instanceof Text) || node !== element.lastChild) {
      element.textContent = text;
      return;
    }
    if (node.data !== text && !appendShown(element, node.data, text)) node.data = text;
    // After every render, not only when `text` changed since the last one: pieces of a
    // polish appended between renders leave the node ahead of the text last rendered, and a
    // final text equal to that one must still replace them.
  });
  return <div ref={ref} className={className} />;
}

export function IslandView() {
  // The model lives in a ref that every event updates at once, so a key pressed right after
  // an event sees that event's state even before React has rendered it. Every render shows
  // the model as it is then, whatever asked for the render.
  const modelRef = useRef<IslandModel>(initialModel);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const model = modelRef.current;
  // The polished text's element while the card shows it.
  const polishRef = useRef<HTMLDivElement>(null);
  const [elapsed, setElapsed] = useState(0);
  // Counts the recordings shown, so that the seconds start again with each one.
  const [recordingRun, setRecordingRun] = useState(0);
  const dispatch = useCallback((action: IslandAction) => {
    const previous = modelRef.current;
    const before = previous.state;
    modelRef.current = reduce(previous, action);
    const after = modelRef.current.state;
    // A new recording starts its time at 0:00 in the same render that shows it, never with
    // the previous recording's duration first. That holds too when it starts while the card
    // still shows the one before as recording (its processing not announced yet).
    const started = action.type === 'event' && action.name === 'recording-started';
    if (isRecordingState(after) && (after !== before || started)) {
      setElapsed(0);
      setRecordingRun((n) => n + 1);
    }
    // A piece of the polish while the card already shows the polish goes straight onto the
    // shown text: nothing else on the card changes, and rendering the whole card again for
    // each piece would cost the web process more than the text itself. Any later render
    // shows the same text, read from the model.
    if (action.type === 'event' && action.name === 'polish-streaming' && before === 'polishing' &&
        appendShown(polishRef.current, previous.polishText, modelRef.current.polishText)) {
      return;
    }
    rerender();
  }, []);
  const [dragging, setDragging] = useState(false);
  const cardRef = useRef<HTMLDivElement>(null);

  // The core's events, registered in table order.
  useEffect(() => {
    const stops = islandEvents.map((name) =>
      listen(name, (e) => dispatch({ type: 'event', name, payload: e.payload })),
    );
    return () => stops.forEach((stop) => stop());
  }, [dispatch]);

  // The one state timer.
  const timer = model.timer;
  useEffect(() => {
    if (!timer) return;
    const handle = setTimeout(() => dispatch({ type: 'timer', seq: timer.seq }), timer.ms);
    return () => clearTimeout(handle);
  }, [timer]);

  // Elapsed seconds count while recording and freeze afterwards.
  const recordingKey = isRecordingState(model.state) ? model.state : null;
  useEffect(() => {
    if (!recordingKey) return;
    const handle = setInterval(() => setElapsed((s) => s + 1), 1000);
    return () => clearInterval(handle);
  }, [recordingKey, recordingRun]);

  // The window follows the card's height; the remembered height is forgotten whenever the
  // window is shown again, because the program resets the window's size when it shows it.
  useEffect(() => {
    const card = cardRef.current;
    if (!card) return;
    let last = 0;
    const apply = (cardHeight: number) => {
      const height = windowHeightFor(cardHeight);
      if (height === last) return;
      last = height;
      appWindow.setSize(WINDOW_WIDTH, height).catch((err: unknown) => console.debug('set_size failed:', err));
    };
    const observer = new ResizeObserver((entries) => {
      const entry = entries[entries.length - 1];
      const box = entry.borderBoxSize?.[0];
      apply(box ? box.blockSize : card.getBoundingClientRect().height);
    });
    observer.observe(card);
    const onVisibility = () => {
      if (document.visibilityState !== 'visible') return;
      last = 0;
      apply(card.offsetHeight > 0 ? card.getBoundingClientRect().height : 0);
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      observer.disconnect();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);

  // Dragging.
  const dragRef = useRef<DragController | null>(null);
  const watchRef = useRef<(() => void) | null>(null);
  useEffect(() => {
    const drag = new DragController({
      startDragging: () => appWindow.startDragging(),
      isPrimaryButtonDown: () => appWindow.isPrimaryButtonDown(),
      captureLayout: () => invoke('capture_island_layout_from_window'),
      setDragging,
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h),
      warn: (message, err) => console.warn(message, err),
    });
    dragRef.current = drag;
    const stopMoved = appWindow.onMoved(() => drag.windowMoved());
    return () => {
      stopMoved();
      watchRef.current?.();
      drag.dispose();
      dragRef.current = null;
    };
  }, []);

  const onPointerDown = useCallback((e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    if ((e.target as Element).closest('button, a, input, textarea, select, [role="button"]')) return;
    watchRef.current?.();
    const x0 = e.clientX;
    const y0 = e.clientY;
    const stop = () => {
      window.removeEventListener('pointermove', onMove, true);
      window.removeEventListener('pointerup', onUp, true);
      window.removeEventListener('pointercancel', onUp, true);
      if (watchRef.current === stop) watchRef.current = null;
    };
    const onMove = (m: PointerEvent) => {
      if (!exceedsThreshold(m.clientX - x0, m.clientY - y0)) return;
      stop();
      dragRef.current?.begin();
    };
    const onUp = () => stop();
    window.addEventListener('pointermove', onMove, true);
    window.addEventListener('pointerup', onUp, true);
    window.addEventListener('pointercancel', onUp, true);
    watchRef.current = stop;
  }, []);

  // Keys, while the island window has the focus.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        fire('cancel_all');
        dispatch({ type: 'escape' });
      } else if (e.key === 'Enter' && modelRef.current.state === 'command-preview') {
        e.preventDefault();
        fire('command_accept');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const view = describe(model, language());
  const className = ['dynamic-island', model.state, dragging ? 'is-dragging' : ''].filter(Boolean).join(' ');

  return (
    <div
      ref={cardRef}
      className={className}
      onPointerDown={onPointerDown}
      onDoubleClick={() => fire('show_dashboard')}
    >
      {view.card === 'idle' && (
        <div className="island-pill">
          <span className="island-pill-dot" />
          <span className="island-pill-name">Quilnex</span>
        </div>
      )}

      {view.card === 'live' && (
        <div className="island-live">
          <div className="island-header">
            <div className="island-header-left">
              <StatePill label={view.label} />
              {isRecordingState(model.state) && (
                <span className="island-wave-slot">
                  <Waveform spectrum={model.spectrum} level={model.level} />
                </span>
              )}
            </div>
            <div className="island-badges">
              {view.badges.map((b) => (
                <span key={b.kind} className={`island-badge ${b.kind}`}>{b.text}</span>
              ))}
              {view.time && <span className="island-badge time">{formatElapsed(elapsed)}</span>}
            </div>
          </div>
          <div className="island-body">
            {view.mainText && (
              <GrowingText
                className="island-main-text"
                text={view.mainText}
                elementRef={model.state === 'polishing' ? polishRef : undefined}
              />
            )}
            {view.contextPreview && (
              <div className="island-context-preview">
                <div className="island-context-label">{view.contextPreview.label}</div>
                <div className="island-context-text">{view.contextPreview.text}</div>
              </div>
            )}
            {view.hint && model.state !== 'command-recording' && <div className="island-hint">{view.hint}</div>}
          </div>
          {model.state === 'command-recording' && (
            <div className="island-action-bar">
              <span className="island-action-hint">{view.hint}</span>
              <span className="island-action-keys">
                <span className="island-kbd">{isMac ? 'Option' : 'Alt'}</span>
                <span className="island-action-label">{t('island.finishRecording')}</span>
                <span className="island-kbd muted">Esc</span>
                <span className="island-action-label muted">{t('island.cancel')}</span>
              </span>
            </div>
          )}
        </div>
      )}

      {view.card === 'command' && (
        <div className="island-command">
          <div className="island-header">
            <div className="island-header-left">
              <StatePill label={view.label} />
            </div>
            <div className="island-badges">
              {view.targetBadge && <span className="island-badge target">{view.targetBadge}</span>}
            </div>
          </div>
          <div className="island-result">{view.mainText}</div>
          <div className="island-command-actions">
            <button type="button" className="island-btn discard" onClick={() => fire('command_discard')}>
              <span className="island-kbd">Esc</span>
              {t('island.cancel')}
            </button>
            <button type="button" className="island-btn accept" onClick={() => fire('command_accept')}>
              <span className="island-kbd">↵</span>
              {t('island.insert')}
            </button>
          </div>
        </div>
      )}

      {view.card === 'notice' && (
        <div className="island-notice">
          <span className="island-notice-dot" />
          <div className="island-notice-text">
            <div className="island-notice-title">{view.title}</div>
            <div className="island-notice-subtitle"><KeepCutTogether text={view.subtitle} /></div>
          </div>
        </div>
      )}
    </div>
  );
}
