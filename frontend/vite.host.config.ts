import { defineConfig } from 'vite';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// The host script of the pages (src/runtime/host-script.ts) as one classic script, which the
// program embeds and injects into every page before the page's own scripts. Not minified, so
// a web inspector shows it as written.
const here = dirname(fileURLToPath(import.meta.url));
const outDir = process.env.QUILNEX_PAGE_HOST_OUT_DIR ?? resolve(here, 'dist-host');

export default defineConfig({
  publicDir: false,
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    minify: false,
    lib: {
      entry: resolve(here, 'src/runtime/host-script.ts'),
      formats: ['iife'],
      name: 'quilnexHostScript',
      fileName: () => 'host.js',
    },
  },
});
