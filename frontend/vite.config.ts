import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Two documents share one runtime chunk. File names are stable (no content hash) so the
// executable's asset table and the documents always agree on them.
const here = dirname(fileURLToPath(import.meta.url));
const outDir = process.env.QUILNEX_PAGES_OUT_DIR ?? resolve(here, 'dist');

// The program's version is the project version of the top CMakeLists.txt: the CMake build
// hands it over; Vite run on its own (the unit tests, a development server) reads it there.
function programVersion(): string {
  if (process.env.QUILNEX_VERSION) return process.env.QUILNEX_VERSION;
  const project = readFileSync(resolve(here, '..', 'CMakeLists.txt'), 'utf8');
  const found = /project\(quilnex VERSION ([0-9.]+)/.exec(project);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1];
}

export default defineConfig({
  plugins: [react()],
  define: { __QUILNEX_VERSION__: JSON.stringify(programVersion()) },
  base: '/',
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(here, 'index.html'),
        island: resolve(here, 'island.html'),
      },
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
