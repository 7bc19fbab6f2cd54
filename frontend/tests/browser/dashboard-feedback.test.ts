// The feedback page against the real local backend server over HTTP from the page.
import { spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { coreState, type DashboardPage } from './dashboard-harness';
import { openDashboard, useDashboard } from './dashboard-setup';

const here = dirname(fileURLToPath(import.meta.url));
const serverPath = resolve(process.env.QUILNEX_BACKEND_SERVER ?? join(here, '../../../build/default/tests/quilnex_backend_server'));
const png = readFileSync(join(here, '../../public/app-icon.png'));

let server: ChildProcess;
let base = '';
let session: { token: string; userId: string };

async function control(body?: unknown): Promise<any> {
  const res = await fetch(`${base}/__test/feedback`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}

beforeAll(async () => {
  server = spawn(serverPath, ['--user', 'ada@example.com', 'secret'], { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await new Promise<string>((ok, fail) => {
    let out = '';
    server.stdout!.on('data', (d: Buffer) => {
      out += d.toString();
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) ok(m[1]);
    });
    server.on('exit', (code) => fail(new Error(`backend server ended with ${code}`)));
  });
  server.stdout!.resume();
  const res = await fetch(`${base}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: 'test-key', 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: 'ada@example.com', password: 'secret' }),
  });
  const body = (await res.json()) as { access_token: string; user: { id: string } };
  session = { token: body.access_token, userId: body.user.id };
});
afterAll(() => {
  server?.kill();
});

useDashboard({ connect: () => [base] });

beforeEach(async () => {
  await control({ reply: 'ok' });
});

async function openFeedback(opts: { token?: string } = {}): Promise<DashboardPage> {
  const user = { id: session.userId, email: 'ada@example.com', display_name: 'Ada', avatar_url: null };
  const p = await openDashboard({
    core: coreState({ user, onboarded: { [session.userId]: true }, token: opts.token ?? session.token }),
    route: '/feedback',
    config: { backendUrl: base },
  });
  await p.page.locator('.feedback-form').waitFor();
  return p;
}

const text = (p: DashboardPage) => p.page.getByPlaceholder('Describe the problem', { exact: false });
const submit = (p: DashboardPage) => p.page.getByRole('button', { name: 'Submit feedback' });
const errorBox = (p: DashboardPage) => p.page.locator('.error-box');
const image = (name: string, bytes: Buffer = png, mimeType = 'image/png') => ({ name, mimeType, buffer: bytes });
const choose = (p: DashboardPage, files: ReturnType<typeof image>[]) => p.page.getByTestId('file-chooser').setInputFiles(files);
const thumbs = (p: DashboardPage) => p.page.locator('.thumb img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('alt')));

/** Pastes into the text area; answers whether the paste went on as usual (not prevented). */
function paste(p: DashboardPage, what: { text?: string; png?: boolean }) {
  return p.page.evaluate(
    ([t, bytes]) => {
      const dt = new DataTransfer();
      if (t !== null) dt.setData('text/plain', t);
      if (bytes !== null) dt.items.add(new File([new Uint8Array(bytes)], 'image.png', { type: 'image/png' }));
      const area = document.querySelector('textarea')!;
      return area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    },
    [what.text ?? null, what.png ? [...png] : null] as const,
  );
}

/**
 * What the clipboard interface reads in the page: one PNG image an entry, the test image
 * followed by that many bytes more, or a refusal; counts the reads in `__clipboardReads`.
 */
function clipboardHolds(p: DashboardPage, images: number[] | 'refused') {
  return p.page.evaluate(([list, bytes]) => {
    (window as any).__clipboardReads = 0;
    Object.defineProperty(navigator.clipboard, 'read', {
      configurable: true,
      value: async () => {
        (window as any).__clipboardReads += 1;
        if (list === 'refused') throw new DOMException('Read permission denied.', 'NotAllowedError');
        return list.map((extra) => {
          const blob = new Blob([new Uint8Array(bytes), new Uint8Array(extra)], { type: 'image/png' });
          return new ClipboardItem({ 'image/png': blob });
        });
      },
    });
  }, [images, [...png]] as const);
}
const clipboardReads = (p: DashboardPage) => p.page.evaluate(() => (window as any).__clipboardReads as number);

describe('feedback form', () => {
  it('keeps submit disabled for 9 characters in blanks and refuses 2,001 without a request', async () => {
    const p = await openFeedback();
    await text(p).fill('   123456789   ');
    expect(await submit(p).isDisabled()).toBe(true);
    await text(p).fill('12345');
    await p.page.getByText('5 more characters needed').waitFor();
    await text(p).fill('x'.repeat(2001));
    expect(await p.page.locator('.counter.over').innerText()).toBe('2001 / 2000');
    await submit(p).click();
    await p.page.getByText('Feedback cannot exceed 2000 characters').waitFor();
    expect(await p.called('get_access_token')).toEqual([]);
    expect((await control()).submissions).toEqual([]);
  });

  it('keeps three of four chosen images, refuses a 6 MB one and a file that is not a raster image', async () => {
    const p = await openFeedback();
    const big = Buffer.concat([png, Buffer.alloc(6 * 1024 * 1024)]);
    await choose(p, [image('big.png', big), image('small.png')]);
    await expect.poll(() => thumbs(p)).toEqual(['small.png']);
    expect(await errorBox(p).innerText()).toBe('Image "big.png" exceeds 5MB limit');
    await choose(p, [image('fake.png', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><script/></svg>'))]);
    await p.page.getByText('File "fake.png" is not an image').waitFor();
    await p.page.locator('.thumb-remove').click();
    await choose(p, [image('a.png'), image('b.png'), image('c.png'), image('d.png')]);
    await expect.poll(() => thumbs(p)).toEqual(['a.png', 'b.png', 'c.png']);
    expect(await p.page.getByRole('button', { name: 'Upload images' }).count()).toBe(0);
    expect(await paste(p, { png: true })).toBe(true);
    await p.page.getByText('Maximum 3 images allowed').waitFor();
    expect(await thumbs(p)).toHaveLength(3);
  });

  it('lets pasted text through and takes a pasted screenshot with a hint for 2 s', async () => {
    const p = await openFeedback();
    expect(await paste(p, { text: 'plain words' })).toBe(true);
    expect(await paste(p, { png: true })).toBe(false);
    await expect.poll(() => thumbs(p)).toEqual(['image.png']);
    await p.page.getByText('✅ Pasted 1 image').waitFor();
    await p.tick(2100);
    await expect.poll(() => p.page.locator('.paste-hint').count()).toBe(0);
  });

  describe('a paste that carries nothing, as WebKitGTK hands over an image-only clipboard', () => {

    it('reads the screenshot from the clipboard, with the paste hint', async () => {
      const p = await openFeedback();
      await clipboardHolds(p, [0]);
      expect(await paste(p, {})).toBe(true);
      await expect.poll(() => thumbs(p)).toEqual(['image.png']);
      await p.page.getByText('✅ Pasted 1 image').waitFor();
      expect(await errorBox(p).count()).toBe(0);
      await p.tick(2100);
      await expect.poll(() => p.page.locator('.paste-hint').count()).toBe(0);
    });

    it.each([
      ['a screenshot over 5 MiB', [5 * 1024 * 1024], 0, 'Image "image.png" exceeds 5MB limit'],
      ['a fourth image', [0], 3, 'Maximum 3 images allowed'],
    ] as const)('refuses %s with its message', async (_what, held, before, message) => {
      const p = await openFeedback();
      if (before > 0) {
        await choose(p, Array.from({ length: before }, (_, i) => image(`chosen-${i}.png`)));
        await expect.poll(() => thumbs(p)).toHaveLength(before);
      }
      await clipboardHolds(p, [...held]);
      await paste(p, {});
      await errorBox(p).getByText(message).waitFor();
      expect(await thumbs(p)).toHaveLength(before);
      expect(await p.page.locator('.paste-hint').count()).toBe(0);
    });

    it('leaves a text paste and a refused clipboard alone', async () => {
      const p = await openFeedback();
      await clipboardHolds(p, [0]);
      expect(await paste(p, { text: 'plain words' })).toBe(true);
      await p.tick(50);
      expect(await clipboardReads(p)).toBe(0);
      await clipboardHolds(p, 'refused');
      await paste(p, {});
      await expect.poll(() => clipboardReads(p)).toBe(1);
      await p.tick(50);
      expect(await thumbs(p)).toEqual([]);
      expect(await errorBox(p).count()).toBe(0);
    });
  });

  it('uploads each image once: after the second upload fails, the retry uploads only it and sends both paths', async () => {
    const p = await openFeedback();
    await control({ reply: 'ok', fail_upload_at: 2 });
    await text(p).fill('  The island covers my editor  ');
    await choose(p, [image('one.png'), image('two.png')]);
    await expect.poll(() => thumbs(p)).toHaveLength(2);
    await p.screenshot('feedback-light');
    await submit(p).click();
    await p.page.getByText('Failed to upload image: two.png').waitFor();
    let seen = await control();
    expect(seen.uploads).toHaveLength(1);
    expect(seen.submissions).toEqual([]);
    await submit(p).click();
    await p.page.getByText("Thank you for your feedback! We've received your submission.").waitFor();
    seen = await control();
    expect(seen.uploads).toHaveLength(2);
    const paths = seen.uploads.map((u: any) => u.path);
    const now = Date.parse('2026-01-05T09:00:01Z');
    expect(paths[0]).toMatch(new RegExp(`^${session.userId}/\\d+-0\\.png$`));
    expect(paths[1]).toMatch(new RegExp(`^${session.userId}/\\d+-1\\.png$`));
    expect(Number(paths[0].split('/')[1].split('-')[0])).toBeGreaterThanOrEqual(now);
    for (const u of seen.uploads) {
      expect(u.authorization).toBe(`Bearer ${session.token}`);
      expect(u.content_type).toBe('image/png');
      expect(Buffer.from(u.body_base64, 'base64').equals(png)).toBe(true);
      expect(u.header_names.map((n: string) => n.toLowerCase())).not.toContain('apikey');
    }
    expect(seen.submissions.map((s: string) => JSON.parse(s))).toEqual([
      { content: 'The island covers my editor', platform: 'linux', app_version: '0.1.0', image_paths: paths },
    ]);
    // The form is emptied, the event reported, the banner gone after 5 s.
    expect(await text(p).inputValue()).toBe('');
    expect(await thumbs(p)).toEqual([]);
    expect(await p.called('track_analytics_event')).toEqual([
      { event: 'feedback_submitted', properties: { has_images: true, image_count: 2, content_length: 27 } },
    ]);
    await p.tick(5100);
    await expect.poll(() => p.page.locator('.success-banner').count()).toBe(0);
    // The refused upload went to the console.
    expect(p.errors.some((e) => e.startsWith('Failed to upload image:'))).toBe(true);
    p.errors.length = 0;
  });

  it.each([
    ['status_500', 'Internal error'],
    ['success_false', 'Feedback rejected by the server'],
    ['not_json', /JSON/],
  ] as const)('a reply of %s shows %s and keeps the form', async (reply, shown) => {
    const p = await openFeedback();
    await control({ reply });
    await text(p).fill('Something is not right here');
    await submit(p).click();
    await errorBox(p).waitFor();
    const message = await errorBox(p).innerText();
    if (typeof shown === 'string') expect(message).toBe(shown);
    else expect(message).toMatch(shown);
    expect(await text(p).inputValue()).toBe('Something is not right here');
    expect((await control()).submissions.map((s: string) => JSON.parse(s).image_paths)).toEqual([[]]);
    expect(await p.called('track_analytics_event')).toEqual([]);
    p.errors.length = 0;
  });

  it('disables the form while a slow reply is out', async () => {
    const p = await openFeedback();
    // Long enough for the checks below on a loaded machine.
    await control({ reply: 'ok', delay_ms: 3000 });
    await text(p).fill('Slow network feedback text');
    await submit(p).click();
    await p.page.getByRole('button', { name: 'Submitting...' }).waitFor();
    expect(await text(p).isDisabled()).toBe(true);
    expect(await p.page.getByRole('button', { name: 'Submitting...' }).isDisabled()).toBe(true);
    await p.page.locator('.success-banner').waitFor();
  });

  it('keeps every image and its remove button disabled while the report is being sent', async () => {
    const p = await openFeedback();
    await text(p).fill('Images stay while sending');
    await choose(p, [image('one.png'), image('two.png')]);
    await expect.poll(() => thumbs(p)).toHaveLength(2);
    await p.hold('get_access_token');
    await submit(p).click();
    await p.page.getByRole('button', { name: 'Submitting...' }).waitFor();
    const removes = p.page.getByRole('button', { name: 'Remove image' });
    expect(await removes.count()).toBe(2);
    for (const remove of await removes.all()) expect(await remove.isDisabled()).toBe(true);
    // A screenshot pasted meanwhile cannot be removed either until the report is out.
    expect(await paste(p, { png: true })).toBe(false);
    await expect.poll(() => thumbs(p)).toHaveLength(3);
    for (const remove of await removes.all()) expect(await remove.isDisabled()).toBe(true);
    await p.release('get_access_token');
    await p.page.locator('.success-banner').waitFor();
    // All three went with the report.
    expect((await control()).submissions.map((s: string) => JSON.parse(s).image_paths.length)).toEqual([3]);
    expect(await thumbs(p)).toEqual([]);
  });

  it('keeps a screenshot pasted while the report was being sent', async () => {
    const p = await openFeedback();
    await control({ reply: 'ok', delay_ms: 3000 });
    await text(p).fill('The paste lands while sending');
    await submit(p).click();
    await p.page.getByRole('button', { name: 'Submitting...' }).waitFor();
    expect(await paste(p, { png: true })).toBe(false);
    await expect.poll(() => thumbs(p)).toEqual(['image.png']);
    await p.page.locator('.success-banner').waitFor();
    // The report went without it; it stays in the form for the next one.
    expect((await control()).submissions.map((s: string) => JSON.parse(s).image_paths)).toEqual([[]]);
    expect(await thumbs(p)).toEqual(['image.png']);
    expect(await text(p).inputValue()).toBe('');
    await p.page.getByRole('button', { name: 'Remove image' }).click();
    await expect.poll(() => thumbs(p)).toEqual([]);
  });

  it.each([
    ['a refused token request', null, 'Submission failed, please try again'],
    ['an empty token', '', 'Failed to get access token'],
  ])('%s fails before any upload', async (_name, token, shown) => {
    const p = await openFeedback({ token: token ?? undefined });
    if (token === null) await p.fail('get_access_token', 'Not logged in');
    await text(p).fill('A report long enough');
    await choose(p, [image('one.png')]);
    await expect.poll(() => thumbs(p)).toHaveLength(1);
    await submit(p).click();
    await p.page.getByText(shown).waitFor();
    expect((await control()).uploads).toEqual([]);
    p.errors.length = 0;
  });
});
