// The feedback form: a written report with up to three screenshots, sent to our backend.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { config, invoke, t } from '../runtime';
import { useAuth } from './contexts';
import {
  FeedbackError, lengthProblem, MAX_IMAGE_BYTES, MAX_IMAGES, MAX_LENGTH, MIN_LENGTH, sniffImageType, submitFeedback,
  type RasterType,
} from './feedback';
import { CheckIcon, ImageIcon, WarningIcon } from './icons';

interface FeedbackImage {
  file: File;
  type: RasterType;
  preview: string;
  uploading: boolean;
  uploaded: boolean;
  storagePath?: string;
}

const PASTE_HINT_MS = 2000;
const SUCCESS_MS = 5000;

/** Checks a file: its size, then its bytes. Answers its raster type or the refusal text. */
async function checkFile(file: File): Promise<{ type: RasterType } | { refusal: string }> {
  if (file.size > MAX_IMAGE_BYTES) return { refusal: t('feedback.fileSizeError', { name: file.name }) };
  const refused = { refusal: t('feedback.fileTypeError', { name: file.name }) };
  if (!file.type.startsWith('image/')) return refused;
  try {
    const head = new Uint8Array(await file.slice(0, 16).arrayBuffer());
    const type = sniffImageType(head);
    return type ? { type } : refused;
  } catch {
    return refused;
  }
}

/**
 * The images on the clipboard, read through the clipboard interface: one file a clipboard
 * item, in its PNG form where it has one, named as a pasted screenshot is ("image.png").
 * None when the clipboard cannot be read.
 */
async function clipboardImages(): Promise<File[]> {
  if (!navigator.clipboard?.read) return [];
  try {
    const files: File[] = [];
    for (const item of await navigator.clipboard.read()) {
      const type = item.types.includes('image/png') ? 'image/png' : item.types.find((t) => t.startsWith('image/'));
      if (!type) continue;
      const blob = await item.getType(type);
      files.push(new File([blob], `image.${type.slice('image/'.length).replace(/[^a-z0-9]+/gi, '')}`, { type }));
    }
    return files;
  } catch (err) {
    console.debug('The clipboard could not be read:', err);
    return [];
  }
}

export function FeedbackPage({ now = Date.now }: { now?: () => number }) {
  const { user } = useAuth();
  const [text, setText] = useState('');
  const [images, setImages] = useState<FeedbackImage[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState(false);
  const [pasteHint, setPasteHint] = useState<string | null>(null);
  const chooser = useRef<HTMLInputElement>(null);
  const imagesRef = useRef(images);
  imagesRef.current = images;
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(
    () => () => {
      for (const timer of timers.current) clearTimeout(timer);
      for (const image of imagesRef.current) URL.revokeObjectURL(image.preview);
    },
    [],
  );

  const later = (fn: () => void, ms: number) => {
    timers.current.push(setTimeout(fn, ms));
  };

  /** Checks and appends files; answers how many were added. The last refusal becomes the error. */
  const addFiles = async (files: File[]): Promise<number> => {
    const room = MAX_IMAGES - imagesRef.current.length;
    const taken = files.slice(0, Math.max(0, room));
    let refusal: string | null = null;
    const accepted: FeedbackImage[] = [];
    for (const file of taken) {
      const checked = await checkFile(file);
      if ('refusal' in checked) refusal = checked.refusal;
      else accepted.push({ file, type: checked.type, preview: URL.createObjectURL(file), uploading: false, uploaded: false });
    }
    setImages((list) => {
      const fit = accepted.slice(0, MAX_IMAGES - list.length);
      for (const dropped of accepted.slice(fit.length)) URL.revokeObjectURL(dropped.preview);
      return [...list, ...fit];
    });
    setError(refusal);
    return accepted.length;
  };

  const onChoose = async (list: FileList | null) => {
    const files = list ? [...list] : [];
    if (chooser.current) chooser.current.value = '';
    if (imagesRef.current.length >= MAX_IMAGES) {
      setError(t('feedback.maxImagesError'));
      return;
    }
    await addFiles(files);
  };

  /** Adds pasted images and shows the paste hint when any was added. */
  const takePasted = (files: File[]) =>
    addFiles(files).then((added) => {
      if (added === 0) return;
      setPasteHint(added === 1 ? t('feedback.pastedOne') : t('feedback.pastedMany', { count: added }));
      later(() => setPasteHint(null), PASTE_HINT_MS);
    });

  // Pasted screenshots become images; a paste without an image goes on as usual.
  useEffect(() => {
    const onPaste = (e: ClipboardEvent) => {
      const data = e.clipboardData;
      const items = [...(data?.items ?? [])].filter((i) => i.type.startsWith('image/'));
      if (items.length === 0) {
        // WebKitGTK hands a paste of an image-only clipboard over with nothing in it: the
        // clipboard itself is read then. A paste that carries text is a text paste.
        if (!data || ![...data.types].includes('text/plain')) void pasteFromClipboard();
        return;
      }
      if (images.length >= MAX_IMAGES) {
        setError(t('feedback.maxImagesError'));
        return;
      }
      const files = items.map((i) => i.getAsFile()).filter((f): f is File => f !== null);
      if (files.length === 0) return;
      e.preventDefault();
      void takePasted(files);
    };
    const pasteFromClipboard = async () => {
      const files = await clipboardImages();
      if (files.length === 0) return;
      if (imagesRef.current.length >= MAX_IMAGES) {
        setError(t('feedback.maxImagesError'));
        return;
      }
      await takePasted(files);
    };
    document.addEventListener('paste', onPaste);
    return () => document.removeEventListener('paste', onPaste);
  }, [images.length]);

  const removeImage = (index: number) => {
    setImages((list) => {
      const gone = list[index];
      if (gone) URL.revokeObjectURL(gone.preview);
      return list.filter((_, i) => i !== index);
    });
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!user) {
      setError(t('feedback.loginRequired'));
      return;
    }
    const problem = lengthProblem(text);
    if (problem) {
      setError(problem === 'short' ? t('feedback.minLengthError') : t('feedback.maxLengthError'));
      return;
    }
    setSubmitting(true);
    setError(null);
    const content = text.trim();
    try {
      let token: string;
      try {
        token = await invoke<string>('get_access_token');
      } catch (err) {
        console.error('Submit error:', err);
        setError(t('feedback.submitError'));
        return;
      }
      if (!token) throw new FeedbackError(t('feedback.tokenError'));
      const current = imagesRef.current;
      const cfg = config();
      const data = await submitFeedback({
        backendUrl: cfg.backendUrl,
        token,
        userId: user.id,
        content,
        platform: cfg.platform || 'linux',
        appVersion: cfg.version || __QUILNEX_VERSION__,
        images: current.map((i) => ({ bytes: i.file, type: i.type, name: i.file.name, uploaded: i.uploaded, storagePath: i.storagePath })),
        fetch: (input, init) => window.fetch(input, init),
        now,
        onUpload: (index, state) => {
          const target = current[index];
          setImages((list) =>
            list.map((img) =>
              img === target || img.file === target.file
                ? { ...img, uploading: state.uploading, ...(state.storagePath ? { uploaded: true, storagePath: state.storagePath } : {}) }
                : img,
            ),
          );
          if (state.storagePath) {
            target.uploaded = true;
            target.storagePath = state.storagePath;
          }
        },
        messages: { upload: (name) => t('feedback.uploadError', { name }), submitFailed: t('feedback.submitFailed') },
      });
      console.log('Feedback submitted:', data);
      invoke('track_analytics_event', {
        event: 'feedback_submitted',
        properties: { has_images: current.length > 0, image_count: current.length, content_length: content.length },
      }).catch(() => {});
      // Only what was sent leaves the form: a screenshot pasted while the request was out stays.
      const sent = new Set(current.map((image) => image.preview));
      for (const preview of sent) URL.revokeObjectURL(preview);
      setText('');
      setImages((list) => list.filter((image) => !sent.has(image.preview)));
      setSuccess(true);
      later(() => setSuccess(false), SUCCESS_MS);
    } catch (err) {
      console.error('Submit error:', err);
      setError(err instanceof FeedbackError || (err instanceof Error && err.message) ? (err as Error).message : t('feedback.submitError'));
    } finally {
      setSubmitting(false);
    }
  };

  const short = text.length < MIN_LENGTH;
  return (
    <div className="feedback-page">
      <header className="page-header">
        <h1 className="page-title">{t('feedback.title')}</h1>
        <p className="page-subtitle">{t('feedback.description')}</p>
      </header>
      {success && (
        <div className="success-banner" role="status">
          <CheckIcon />
          <span>{t('feedback.successMessage')}</span>
        </div>
      )}
      <form className="card feedback-form" onSubmit={submit}>
        <label className="field-label" htmlFor="feedback-text">
          {t('feedback.contentLabel')} <span className="required">*</span>
        </label>
        <textarea
          id="feedback-text"
          className="text-area"
          rows={8}
          value={text}
          placeholder={t('feedback.contentPlaceholder')}
          disabled={submitting}
          onChange={(e) => setText(e.target.value)}
        />
        <div className="hint-row">
          <span className="min-hint">{short ? t('feedback.minCharsRemaining', { count: MIN_LENGTH - text.length }) : ''}</span>
          <span className={text.length > MAX_LENGTH ? 'counter over' : 'counter'}>{text.length} / {MAX_LENGTH}</span>
        </div>
        <div className="field-label">
          {t('feedback.imagesLabel')} ({t('feedback.optional')})
        </div>
        {pasteHint && <div className="paste-hint">{pasteHint}</div>}
        <div className="thumbs">
          {images.map((image, i) => (
            <div key={image.preview} className="thumb" data-uploaded={image.uploaded}>
              <img src={image.preview} alt={image.file.name} />
              {image.uploading ? (
                <span className="thumb-spinner spinner-ring" />
              ) : (
                <button
                  type="button"
                  className="thumb-remove"
                  disabled={submitting}
                  title={t('feedback.removeImage')}
                  aria-label={t('feedback.removeImage')}
                  onClick={() => removeImage(i)}
                >
                  <span aria-hidden="true">✕</span>
                </button>
              )}
            </div>
          ))}
        </div>
        {images.length < MAX_IMAGES && (
          <>
            <input
              ref={chooser}
              type="file"
              accept="image/png,image/jpeg,image/webp,image/gif"
              multiple
              hidden
              data-testid="file-chooser"
              onChange={(e) => void onChoose(e.target.files)}
            />
            <button type="button" className="btn-outline" disabled={submitting} onClick={() => chooser.current?.click()}>
              <ImageIcon size={14} />
              {t('feedback.uploadButton')}
            </button>
          </>
        )}
        {error && (
          <div className="error-box" role="alert">
            <WarningIcon />
            <span>{error}</span>
          </div>
        )}
        <button type="submit" className="btn-primary submit" disabled={submitting || text.trim().length < MIN_LENGTH}>
          {submitting ? (
            <>
              <span className="spinner-ring" />
              {t('feedback.submitting')}
            </>
          ) : (
            t('feedback.submitButton')
          )}
        </button>
      </form>
    </div>
  );
}
