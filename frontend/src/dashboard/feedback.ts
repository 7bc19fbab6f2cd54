// The feedback form's rules and its two requests to the backend: image uploads to the
// storage bucket, then the feedback function.

export const MIN_LENGTH = 10;
export const MAX_LENGTH = 2000;
export const MAX_IMAGES = 3;
export const MAX_IMAGE_BYTES = 5 * 1024 * 1024;

export type RasterType = { ext: 'png' | 'jpg' | 'webp' | 'gif'; mime: string };

/** The raster image type that a file's first bytes show, or null for anything else. */
export function sniffImageType(head: Uint8Array): RasterType | null {
  const at = (i: number, ...bytes: number[]) => bytes.every((b, k) => head[i + k] === b);
  if (at(0, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return { ext: 'png', mime: 'image/png' };
  if (at(0, 0xff, 0xd8, 0xff)) return { ext: 'jpg', mime: 'image/jpeg' };
  if (at(0, 0x47, 0x49, 0x46, 0x38) && (head[4] === 0x37 || head[4] === 0x39) && head[5] === 0x61) {
    return { ext: 'gif', mime: 'image/gif' };
  }
  if (at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50)) return { ext: 'webp', mime: 'image/webp' };
  return null;
}

/** The storage path of an image: user id, upload time, position and extension, each segment encoded. */
export function storagePath(userId: string, nowMs: number, position: number, ext: string): string {
  return `${encodeURIComponent(userId)}/${encodeURIComponent(`${nowMs}-${position}.${ext}`)}`;
}

/** The length rule for sending, on the trimmed text: null when it may be sent. */
export function lengthProblem(text: string): 'short' | 'long' | null {
  const n = text.trim().length;
  if (n < MIN_LENGTH) return 'short';
  if (n > MAX_LENGTH) return 'long';
  return null;
}

/** A failure whose message is shown to the user as it is. */
export class FeedbackError extends Error {}

export interface UploadImage {
  bytes: Blob;
  type: RasterType;
  name: string;
  uploaded: boolean;
  storagePath?: string;
}

export interface SubmitDeps {
  backendUrl: string;
  token: string;
  userId: string;
  content: string;
  platform: string;
  appVersion: string;
  images: UploadImage[];
  fetch: typeof fetch;
  now: () => number;
  /** Told when an image's upload starts, and when it ends (with its path on success). */
  onUpload: (index: number, state: { uploading: boolean; storagePath?: string }) => void;
  messages: { upload: (name: string) => string; submitFailed: string };
}

function endpoint(base: string, path: string): string {
  return base.replace(/\/+$/, '') + path;
}

/** Uploads the images not uploaded yet, in order, then sends the feedback; answers the reply's data. */
export async function submitFeedback(d: SubmitDeps): Promise<unknown> {
  const paths: string[] = [];
  for (let i = 0; i < d.images.length; ++i) {
    const image = d.images[i];
    if (image.uploaded && image.storagePath) {
      paths.push(image.storagePath);
      continue;
    }
    d.onUpload(i, { uploading: true });
    const path = storagePath(d.userId, d.now(), i, image.type.ext);
    try {
      const res = await d.fetch(endpoint(d.backendUrl, `/storage/v1/object/feedback-images/${path}`), {
        method: 'POST',
        headers: { Authorization: `Bearer ${d.token}`, 'Content-Type': image.type.mime },
        body: image.bytes,
      });
      if (!res.ok) throw new Error(`status ${res.status}`);
    } catch (err) {
      console.error('Failed to upload image:', err);
      d.onUpload(i, { uploading: false });
      throw new FeedbackError(d.messages.upload(image.name));
    }
    d.onUpload(i, { uploading: false, storagePath: path });
    paths.push(path);
  }

  const res = await d.fetch(endpoint(d.backendUrl, '/functions/v1/create-feedback'), {
    method: 'POST',
    headers: { Authorization: `Bearer ${d.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ content: d.content, platform: d.platform, app_version: d.appVersion, image_paths: paths }),
  });
  const text = await res.text();
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch (err) {
    throw new FeedbackError(err instanceof Error ? err.message : String(err));
  }
  const r = (reply && typeof reply === 'object' ? reply : {}) as { success?: unknown; error?: unknown; data?: unknown };
  if (!res.ok || r.success !== true) {
    throw new FeedbackError(typeof r.error === 'string' && r.error !== '' ? r.error : d.messages.submitFailed);
  }
  return r.data;
}
