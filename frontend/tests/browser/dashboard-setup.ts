// The shared set-up of the dashboard's browser tests: one static server, one browser.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { DashboardPages, type DashboardPage, type OpenOptions } from './dashboard-harness';
import { launch, serveDist } from './harness';

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let pages: DashboardPages;
let current: DashboardPage[] = [];

/** Registers the suite's hooks; `connect` names further origins the page may reach. */
export function useDashboard(opts: { connect?: () => string[] } = {}) {
  beforeAll(async () => {
    server = await serveDist({ connect: opts.connect?.() ?? [] });
    browser = await launch();
    pages = new DashboardPages(browser, server.origin);
  });
  afterAll(async () => {
    await pages?.close();
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    const open = current;
    current = [];
    for (const p of open) {
      // No page error and no console error (a refused script or style shows up here too).
      expect(p.errors).toEqual([]);
    }
  });
}

export async function openDashboard(opts?: OpenOptions): Promise<DashboardPage> {
  const p = await pages.open(opts);
  current.push(p);
  return p;
}
